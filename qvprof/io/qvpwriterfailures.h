// What a writer could not do since its last start, for stop to report: the
// buffers it could not write (lost buckets and their records), the files
// that kept their temporary name because a rename failed, the rotated-away
// files whose flush to disk failed, the first failed flush or close of any
// file, and the files that were removed while they were written. Each kind
// keeps its count and the words of its first occurrence.
//
// Threads: the writer thread notes while it runs; the controlling thread
// notes while no writer thread runs, clears at start and reads the report at
// stop, after the writer thread was joined. So the texts are never used by
// two threads at once; the counts are atomics that any thread may read
// through the accessors. No lock is taken. Noting the first occurrence of a
// kind allocates its text; later ones only count.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace qvprofiler {

class QVPWriterFailures {
 public:
  QVPWriterFailures() = default;
  QVPWriterFailures(const QVPWriterFailures&) = delete;
  QVPWriterFailures& operator=(const QVPWriterFailures&) = delete;

  // Forgets everything noted: a new start.
  void clear();

  // Counts one lost buffer holding `records` records; the first loss since
  // start keeps its reason (as m_first_loss holds it).
  void note_lost(uint64_t records, const std::string& why);
  // Logs that the file shown as `shown_name`, holding `buckets` buckets,
  // was removed while it was written, and counts it.
  void note_removed(const std::string& shown_name, uint64_t buckets);
  // A file whose temporary name `tmp` could not be renamed, for `err`.
  void note_failed_rename(const std::string& tmp, const std::string& err);
  // A file rotated away whose flush to disk failed; `message` says which.
  void note_failed_rotation_flush(const std::string& message);
  // A flush or close of the file `name` that failed for `why`.
  void note_flush_failure(const std::string& name, const std::string& why);

  // What stop reports beyond its own result: lost buckets, failed renames,
  // failed flushes of rotated files and files removed while they were
  // written, since start ("" when none).
  std::string incomplete_work() const;
  // The first failed flush or close since start ("" when none).
  const std::string& flush_failure() const { return m_flush_failure; }

  uint64_t lost_buckets() const { return m_lost_buckets.load(); }
  uint64_t lost_records() const { return m_lost_records.load(); }
  uint64_t failed_renames() const { return m_failed_renames.load(); }
  uint64_t failed_flushes() const { return m_failed_flushes.load(); }
  uint64_t removed_files() const { return m_removed_files.load(); }

  // In a forked child, whose only thread is the caller: the writer thread of
  // the parent may have been changing the texts at the fork. They are
  // abandoned (kept reachable, never read or freed) and made anew, and
  // every count starts from zero.
  void forget_in_child();

 private:
  std::atomic<uint64_t> m_lost_buckets{0};
  std::atomic<uint64_t> m_lost_records{0};
  // Where and why the first loss since start: " to <file>: <reason>", or
  // ": <reason>" when no file was open.
  std::string m_first_loss;
  std::string m_flush_failure;  // first failed flush or close since start
  std::atomic<uint64_t> m_failed_renames{0};
  std::string m_first_rename_failure;
  std::atomic<uint64_t> m_failed_flushes{0};
  std::string m_first_flush_failure;
  std::atomic<uint64_t> m_removed_files{0};
  std::string m_first_removal;
};

}  // namespace qvprofiler
