#include "qvprof/io/qvpfilewriter.h"

#include <unistd.h>

#include "qvprof/utils/logging.h"
#include "qvprof/utils/quoted.h"

namespace qvprofiler {

QVPFileWriter::QVPFileWriter(QVPQueue<QVPBuffer>* to_fill, QVPQueue<QVPBuffer>* to_write,
                             const JobMetadata& metadata, uint32_t compression, Env* env)
    : m_env(env != nullptr ? env : Env::Default()),
      m_file(to_fill, metadata, compression, m_env, &m_failures),
      m_thread(to_fill, to_write, m_env, &m_file, &m_failures, read_rotation_duration()) {
  VLOG(1) << "current host=" << quoted_text(m_file.metadata().hostname)
          << ", inst type=" << quoted_text(m_file.metadata().instance_type)
          << ", job_orl=" << quoted_text(m_file.metadata().job_orl)
          << ", rotation duration=" << m_thread.rotation_duration_s() << " s.";
}

QVPFileWriter::~QVPFileWriter() { stop(); }

Status QVPFileWriter::open_file(const std::string& filename, bool old_file) {
  if (m_file.is_open()) close_file();
  return m_file.open_file(filename, old_file);
}

Status QVPFileWriter::reopen_file(const std::string& filename) {
  if (m_file.is_open()) close_file();
  return m_file.reopen_file(filename);
}

Status QVPFileWriter::close_file() {
  if (!m_file.is_open()) return Status(error::FAILED_PRECONDITION, "No file is open!");
  if (m_thread.running()) {
    LOG(ERROR) << "[DEPRECATED][TODO] Should never be called!";
    stop_internal();
  }
  return m_file.close_file();
}

Status QVPFileWriter::start(const std::string& pattern, FileCreation creation) {
  if (m_thread.running()) {
    return Status(error::FAILED_PRECONDITION,
                  "Writer thread is already present! Please stop recording first!");
  }
  if (pattern.find('\0') != std::string::npos) {
    return Status(error::INVALID_ARGUMENT,
                  "A file name pattern must not contain a NUL character");
  }
  // A file this process suspended is completed before a new one begins. A
  // suspended file of another process (the parent, after fork) is not ours
  // to touch.
  if (m_suspended && m_file.made_by_this_process()) {
    LOG_IF_FAILED(WARNING, stop(), "Completing the suspended file before a new start");
  }
  m_suspended = false;
  m_failures.clear();
  m_file.clear_for_start();
  if (creation == FileCreation::kAtFirstBucket) {
    Status s = m_file.name_pending_file(pattern);
    if (!s.ok()) return s;
    s = start_internal();
    if (!s.ok()) m_file.forget_pending();
    return s;
  }
  Status s = open_file(pattern, false);
  if (!s.ok()) return s;
  s = start_internal();
  if (!s.ok()) {
    // No thread will write into the file just made: it is closed, and
    // removed, since it holds no bucket.
    LOG_IF_FAILED(WARNING, m_file.close_file(), "Closing the new trace file failed");
  }
  return s;
}

Status QVPFileWriter::stop() {
  if (!m_thread.running()) {
    const bool ours = m_file.made_by_this_process();
    if (!m_suspended || !ours) {
      m_suspended = false;
      return Status(error::FAILED_PRECONDITION, "There is no recording ongoing to stop!");
    }
    // Stopping a suspended recording completes its file: reopen it, write
    // what was queued meanwhile, then finish it as below.
    Status s = resume();
    if (!s.ok()) {
      m_suspended = false;
      // What was noted on the way (the file found removed) is not lost.
      const std::string more = m_failures.incomplete_work();
      return more.empty() ? s : Status(s.code(), more + "; " + s.message());
    }
  }
  // stop_internal's status is that of the final header write.
  Status result = stop_internal();
  const bool header_written = result.ok();
  if (m_file.is_open()) {
    Status c = m_file.complete(header_written);
    if (result.ok()) result = c;
  }
  m_suspended = false;
  m_file.forget_pending();  // never created: nothing was written
  const std::string more = m_failures.incomplete_work();
  if (!more.empty()) {
    return Status(error::FAILURE, result.ok() ? more : more + "; " + result.message());
  }
  if (result.ok() && !m_failures.flush_failure().empty()) {
    return Status(error::FAILURE,
                  "Failed to flush the trace file to disk since start: " +
                      m_failures.flush_failure());
  }
  return result;
}

Status QVPFileWriter::suspend() {
  if (!m_thread.running()) {
    return Status(error::FAILED_PRECONDITION, "There is no recording ongoing to stop!");
  }
  Status result = stop_internal();
  if (m_file.is_open()) {
    Status c = close_file();
    if (result.ok()) result = c;
  }
  m_suspended = true;
  return result;
}

Status QVPFileWriter::resume() {
  if (m_thread.running()) {
    return Status(error::FAILED_PRECONDITION,
                  "Writer thread is already present! Please stop recording first!");
  }
  Status s = m_file.continue_file();
  if (!s.ok()) return s;
  m_suspended = false;
  return start_internal();
}

Status QVPFileWriter::start_internal() {
  if (m_thread.running()) {
    return Status(error::FAILED_PRECONDITION,
                  "Writer thread is already present! Please stop recording first!");
  }
  return m_thread.start();
}

Status QVPFileWriter::stop_internal() {
  if (!m_thread.running()) {
    return Status(error::FAILED_PRECONDITION, "There is no recording ongoing to stop!");
  }
  m_thread.stop();
  if (m_file.pending()) return Status::OK();  // no bucket, no file, no header
  return m_file.write_header();
}

void QVPFileWriter::forget_in_child() {
  m_thread.forget_in_child();
  m_file.forget_in_child();
  m_failures.forget_in_child();
  m_suspended = false;
}

}  // namespace qvprofiler
