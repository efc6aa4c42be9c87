/*
 * Keeps a writer's failures since start as atomic counts plus the text of each kind's first
 * occurrence, and joins them into one report for stop. Each noting method tells the first
 * occurrence by a count or an empty text before changing it. clear resets everything at start, and
 * forget_in_child abandons the texts after a fork instead of freeing them.
 */
#include "qvprof/io/qvpwriterfailures.h"

#include "qvprof/io/qvpfilenames.h"
#include "qvprof/utils/forkrebuild.h"
#include "qvprof/utils/logging.h"
#include "qvprof/utils/quoted.h"

namespace qvprofiler {

void QVPWriterFailures::clear() {
  m_lost_buckets = 0;
  m_lost_records = 0;
  m_first_loss.clear();
  m_flush_failure.clear();
  m_failed_renames = 0;
  m_first_rename_failure.clear();
  m_failed_flushes = 0;
  m_first_flush_failure.clear();
  m_removed_files = 0;
  m_first_removal.clear();
}

void QVPWriterFailures::note_lost(uint64_t records, const std::string& why) {
  ++m_lost_buckets;
  m_lost_records += records;
  if (m_first_loss.empty()) m_first_loss = why;
}

void QVPWriterFailures::note_removed(const std::string& shown_name, uint64_t buckets) {
  const std::string lost =
      " was removed while it was written; its " + std::to_string(buckets) + " buckets are lost";
  LOG(ERROR) << "Trace file " << quoted_text(shown_name) << lost;
  // Statuses show a file's name between quotes, as every other one does.
  if (m_removed_files++ == 0) m_first_removal = "Trace file " + file_ref(shown_name) + lost;
}

void QVPWriterFailures::note_failed_rename(const std::string& tmp, const std::string& err) {
  if (m_failed_renames++ == 0) m_first_rename_failure = file_ref(tmp) + ": " + err;
}

void QVPWriterFailures::note_failed_rotation_flush(const std::string& message) {
  if (m_failed_flushes++ == 0) m_first_flush_failure = message;
}

void QVPWriterFailures::note_flush_failure(const std::string& name, const std::string& why) {
  // Keyed on an empty text rather than a count, so no number of these failures is kept.
  if (m_flush_failure.empty()) m_flush_failure = file_ref(name) + ": " + why;
}

std::string QVPWriterFailures::incomplete_work() const {
  std::string out;
  // Joins parts with "; ", with nothing before the first, e.g. "A; B".
  auto add = [&out](const std::string& what) { out += (out.empty() ? "" : "; ") + what; };
  if (m_lost_buckets != 0) {
    add("Lost " + std::to_string(m_lost_buckets.load()) + " buckets with " +
        std::to_string(m_lost_records.load()) + " records that could not be written" +
        m_first_loss);
  }
  if (m_failed_renames != 0) {
    add(std::to_string(m_failed_renames.load()) +
        " trace files could not be renamed to their final names and keep their temporary "
        "names: " +
        m_first_rename_failure);
  }
  if (m_failed_flushes != 0) {
    add(std::to_string(m_failed_flushes.load()) +
        " rotated trace files could not be flushed to disk: " + m_first_flush_failure);
  }
  if (m_removed_files != 0) {
    // Three removals give the first text plus " (and 2 more trace files were removed)"; one adds
    // nothing.
    const uint64_t more = m_removed_files.load() - 1;
    add(m_first_removal + (more == 0 ? std::string() : " (and " + std::to_string(more) +
                                                          " more trace files were removed)"));
  }
  return out;
}

void QVPWriterFailures::forget_in_child() {
  for (std::string* text : {&m_first_loss, &m_flush_failure, &m_first_rename_failure,
                            &m_first_flush_failure, &m_first_removal}) {
    abandon_in_child(*text);
  }
  m_lost_buckets = 0;
  m_lost_records = 0;
  m_failed_renames = 0;
  m_failed_flushes = 0;
  m_removed_files = 0;
}

}  // namespace qvprofiler
