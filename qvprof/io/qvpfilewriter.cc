#include "qvprof/io/qvpfilewriter.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "qvprof/utils/forkrebuild.h"
#include "qvprof/utils/ownfds.h"
#include "qvprof/utils/logging.h"
#include "qvprof/utils/quoted.h"
#include "qvprof/utils/threads.h"
#include "qvprof/utils/ownthreads.h"
#include "qvprof/utils/utils.h"

namespace qvprofiler {

namespace {

// Longest wait of one writer-thread turn for a buffer: the rotation time is
// looked at least this often.
constexpr std::chrono::seconds kTurnWait(1);
constexpr uint64_t kNanosPerSecond = 1000000000ull;
constexpr uint64_t kNanosPerMinute = 60 * kNanosPerSecond;
// How many taken names are skipped before opening a new file gives up.
constexpr int kMaxNameAttempts = 10000;

// The rotation period from QVP_FILE_ROTATION_DURATION_SECONDS, read like
// every other number ("60s", "+60" and "60 " are 60; text without digits
// keeps the default; a number beyond 32 bits is limited to 4294967295). A
// result of 0 (also from a negative number) would make every turn a
// rotation, so it falls back to the default, with one warning either way.
uint32_t read_rotation_duration() {
  const char* v = getenv("QVP_FILE_ROTATION_DURATION_SECONDS");
  std::string warning;
  const uint32_t n = get_env_value_as<uint32_t>("QVP_FILE_ROTATION_DURATION_SECONDS",
                                                kDefaultRotationSeconds, &warning);
  if (n != 0 && !warning.empty()) LOG(WARNING) << warning;
  if (n == 0) {
    LOG(WARNING) << "QVP_FILE_ROTATION_DURATION_SECONDS='" << quoted_text(v)
                 << "' is not a positive number of seconds; using the default of "
                 << kDefaultRotationSeconds << " s";
    return kDefaultRotationSeconds;
  }
  return n;
}

uint64_t steady_us() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Bytes per microsecond as mebibytes per second, cut after the third decimal.
double bandwidth(uint64_t bytes, uint64_t us) {
  if (us == 0) return 0.0;
  return static_cast<double>(static_cast<uint64_t>(bytes * 0.95367431640625 / us * 1000)) /
         1000.0;
}

// A trace file's name as statuses show it: escaped, between double quotes.
std::string file_ref(const std::string& name) { return "\"" + quoted_text(name) + "\""; }

double ratio(uint64_t a, uint64_t b) {
  return b == 0 ? 0.0 : static_cast<double>(a) / static_cast<double>(b) * 1000.0 / 1000.0;
}

}  // namespace

QVPFileWriter::QVPFileWriter(QVPQueue<QVPBuffer>* to_fill, QVPQueue<QVPBuffer>* to_write,
                             const JobMetadata& metadata, uint32_t compression, Env* env)
    : m_to_write(to_write),
      m_to_fill(to_fill),
      m_metadata(metadata),
      m_compression(compression),
      m_env(env != nullptr ? env : Env::Default()),
      m_prefault(to_fill) {
  if (m_metadata.hostname.empty()) m_metadata.hostname = "Unknown_host";
  m_rotation_duration_s = read_rotation_duration();
  VLOG(1) << "current host=" << quoted_text(m_metadata.hostname)
          << ", inst type=" << quoted_text(m_metadata.instance_type)
          << ", job_orl=" << quoted_text(m_metadata.job_orl)
          << ", rotation duration=" << m_rotation_duration_s << " s.";
  m_is_quivane = getenv("QV_CURRENT_HOST") != nullptr;
}

QVPFileWriter::~QVPFileWriter() { stop(); }

std::string QVPFileWriter::filename() const {
  std::lock_guard<std::mutex> lock(m_name_mutex);
  return m_filename;
}

void QVPFileWriter::set_filename(const std::string& name) {
  std::lock_guard<std::mutex> lock(m_name_mutex);
  m_filename = name;
}

std::string QVPFileWriter::parse_file_pattern(const std::string& file_pattern) {
  std::string name = file_pattern;
  size_t pos = name.find("%p");
  if (pos != std::string::npos) name.replace(pos, 2, std::to_string(getpid()));
  pos = name.find("%t");
  if (pos != std::string::npos) {
    name.replace(pos, 2, std::to_string(static_cast<int64_t>(m_env->NowWallNanos())));
  }
  pos = name.find("%h");
  if (pos != std::string::npos) {
    // The host name comes from the environment: it must stay one component.
    name.replace(pos, 2, sanitize_path_component(m_metadata.hostname));
  }
  name += "_" + std::to_string(m_rotation_count.load()) + ".qvpraw";
  VLOG(1) << " Filename \"" << quoted_text(file_pattern) << "\" converted to \""
          << quoted_text(name) << "\"";
  return name;
}

std::string QVPFileWriter::get_tmp_filename(const std::string& filename) const {
  return m_is_quivane ? filename + ".tmp" : filename;
}

Status QVPFileWriter::construct_header() {
  m_hdr = new_file_header(cpu_model_id(), m_metadata.job_orl, m_metadata.hostname,
                          m_metadata.instance_type);
  m_hdr->compression = m_compression;
  m_hdr->start_time = m_env->NowWallNanos();
  m_hdr->end_time = 0;
  m_hdr->clock_shift = get_clock_offset();
  m_hdr->pid = static_cast<uint32_t>(getpid());
  m_hdr->cpu_model = get_cpu_model();
  return Status::OK();
}

Status QVPFileWriter::create_file() {
  for (int attempt = 0;; ++attempt) {
    const std::string tmp = get_tmp_filename(m_filename);
    // Under the hosted service the finished name must be free as well, or
    // the final rename would replace an existing trace.
    bool taken = m_is_quivane && access(m_filename.c_str(), F_OK) == 0;
    int fd = -1;
    if (!taken) {
      fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0664);
      taken = fd < 0 && errno == EEXIST;
    }
    if (fd >= 0) {
      note_own_fd(fd);
      m_file_handle = fd;
      m_file_removed = false;
      m_open_failure.clear();
      return Status::OK();
    }
    if (!taken || attempt >= kMaxNameAttempts || m_filepattern.empty()) {
      const std::string err = taken ? "no free file name" : strerror(errno);
      LOG(ERROR) << "Failed to open file " << quoted_text(m_filename) << " error was " << err;
      set_filename("");
      m_open_failure = "Failed to open file " + file_ref(tmp) + ": " + err;
      return Status(error::FAILURE, m_open_failure);
    }
    const std::string taken_name = m_filename;
    ++m_rotation_count;
    set_filename(parse_file_pattern(m_filepattern));
    LOG(INFO) << "Trace file " << quoted_text(taken_name) << " already exists; writing "
              << quoted_text(m_filename) << " instead";
  }
}

Status QVPFileWriter::open_file(const std::string& filename, bool old_file) {
  if (m_file_handle >= 0) close_file();
  if (!old_file) {
    m_filepattern = filename;
    set_filename(parse_file_pattern(filename));
  } else {
    set_filename(filename);
  }
  VLOG(1) << "Opening " << quoted_text(m_filename) << " constructed from pattern "
          << quoted_text(m_filepattern);
  Status s = create_file();
  if (!s.ok()) return s;
  construct_header();
  s = write_header();
  if (!s.ok()) {
    LOG(ERROR) << "Failed to write the header of " << quoted_text(m_filename) << ": " << s;
    discard_new_file();
  }
  return s;
}

void QVPFileWriter::discard_new_file() {
  // A file without a complete header is of no use to anyone.
  close_own_fd(m_file_handle);
  m_file_handle = -1;
  ::unlink(get_tmp_filename(m_filename).c_str());
  set_filename("");
}

Status QVPFileWriter::reopen_file(const std::string& filename) {
  if (m_file_handle >= 0) close_file();
  const std::string tmp = get_tmp_filename(filename);
  const int fd = ::open(tmp.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    m_last_open_errno = errno;
    return Status(error::FAILURE, "Failed to open file " + file_ref(tmp) + ": " + strerror(errno));
  }
  m_last_open_errno = 0;
  note_own_fd(fd);
  m_file_handle = fd;
  Status s = read_header();
  ::lseek(m_file_handle, 0, SEEK_END);
  return s;
}

Status QVPFileWriter::read_header() {
  if (m_file_handle < 0) return Status(error::FAILED_PRECONDITION, "No file is Open");
  struct stat st;
  if (fstat(m_file_handle, &st) != 0 || st.st_size < static_cast<off_t>(kFileHeaderSize)) {
    return Status(error::FAILURE, "Not enough bytes to read the header!");
  }
  QVPFileHeader fixed;
  if (!read_exact_at(m_file_handle, &fixed, kFileHeaderSize, 0)) {
    return Status(error::FAILURE, "Couldn't read the header!");
  }
  if (std::memcmp(fixed.key, kFileMagic, sizeof(kFileMagic)) != 0) {
    return Status(error::FAILURE, "Not a trace file header!");
  }
  // The header's extent comes from all of its text lengths and must lie
  // inside the file.
  const size_t total = get_header_size(&fixed);
  if (static_cast<uint64_t>(st.st_size) < total) {
    return Status(error::FAILURE, "Not enough bytes to read the header!");
  }
  std::string bytes(total, '\0');
  if (!read_exact_at(m_file_handle, &bytes[0], total, 0)) {
    return Status(error::FAILURE, "Couldn't read the header!");
  }
  m_hdr = copy_file_header(bytes.data(), bytes.size());
  return Status::OK();
}

Status QVPFileWriter::write_header() {
  if (m_file_handle < 0 || !m_hdr) return Status(error::FAILED_PRECONDITION, "No file is Open");
  const off_t pos = ::lseek(m_file_handle, 0, SEEK_CUR);
  const size_t n = get_header_size(m_hdr.get());
  size_t w = 0;
  int err = 0;
  if (::lseek(m_file_handle, 0, SEEK_SET) == 0) {
    w = m_env->WriteFully(m_file_handle, m_hdr.get(), n, &err);
  } else {
    err = errno;
  }
  if (w == n) {
    if (pos > static_cast<off_t>(n)) ::lseek(m_file_handle, pos, SEEK_SET);
    return Status::OK();
  }
  if (pos >= 0) ::lseek(m_file_handle, pos, SEEK_SET);
  return Status(error::FAILURE, "Couldn't write the header! " +
                                    file_ref(get_tmp_filename(m_filename)) + ": " +
                                    (err != 0 ? strerror(err) : "the write made no progress"));
}

Status QVPFileWriter::close_file() {
  if (m_file_handle < 0) return Status(error::FAILED_PRECONDITION, "No file is open!");
  if (m_writer_thread) {
    LOG(ERROR) << "[DEPRECATED][TODO] Should never be called!";
    stop_internal();
  }
  Status s = sync_and_close();
  // A removed file has nothing left to remove; its name may belong to
  // another file by now.
  if (m_hdr && m_hdr->num_buckets == 0 && !m_file_removed) {
    ::unlink(get_tmp_filename(m_filename).c_str());
  }
  return s;
}

bool QVPFileWriter::open_file_removed() const {
  struct stat st;
  if (fstat(m_file_handle, &st) != 0 || st.st_nlink != 0) return false;
  // No link left. The name must not lead to this file either: a file
  // system that reports no link count must not make a sound file "removed".
  struct stat named;
  const std::string name = get_tmp_filename(m_filename);
  return stat(name.c_str(), &named) != 0 || named.st_dev != st.st_dev ||
         named.st_ino != st.st_ino;
}

void QVPFileWriter::note_removed(uint64_t buckets) {
  const std::string what = "Trace file " + quoted_text(get_tmp_filename(m_filename)) +
                           " was removed while it was written; its " +
                           std::to_string(buckets) + " buckets are lost";
  LOG(ERROR) << what;
  if (m_removed_files++ == 0) m_first_removal = what;
}

Status QVPFileWriter::sync_and_close() {
  // Checked while the descriptor still holds the file: once it is closed, a
  // file that lost its name (it or its directory was removed while it was
  // written) is gone with everything written into it.
  if (open_file_removed()) {
    m_file_removed = true;
    if (m_hdr && m_hdr->num_buckets != 0) note_removed(m_hdr->num_buckets);
  }
  std::string why;
  // A file system that cannot flush this kind of file (EINVAL, EROFS) is
  // not a loss; an I/O error or a full disk is: the data may not be stored.
  if (m_env->Fsync(m_file_handle) != 0 && errno != EINVAL && errno != EROFS) {
    why = strerror(errno);
  }
  forget_own_fd(m_file_handle);
  if (m_env->Close(m_file_handle) != 0 && why.empty() && errno != EINTR) why = strerror(errno);
  m_file_handle = -1;
  if (why.empty()) return Status::OK();
  LOG(ERROR) << "Failed to flush trace file " << quoted_text(m_filename) << " to disk: " << why;
  // Reported again by stop: what was written may not be stored, also when
  // the failure came while suspending or rotating.
  if (m_flush_failure.empty()) m_flush_failure = file_ref(m_filename) + ": " + why;
  return Status(error::FAILURE,
                "Failed to flush trace file " + file_ref(m_filename) + " to disk: " + why);
}

void QVPFileWriter::rename_to_final(const std::string& final_name) {
  const std::string tmp = get_tmp_filename(final_name);
  LOG(INFO) << "Rename " << quoted_text(tmp) << " to " << quoted_text(final_name);
  // Outside the hosted service both names are the same: nothing to do.
  if (tmp == final_name) return;
  if (m_env->Rename(tmp.c_str(), final_name.c_str()) != 0) {
    const std::string err = strerror(errno);
    LOG(ERROR) << "Can't rename " << quoted_text(tmp) << " to " << quoted_text(final_name) << ": "
                 << err;
    if (m_failed_renames++ == 0) m_first_rename_failure = file_ref(tmp) + ": " + err;
  }
}

std::string QVPFileWriter::incomplete_work() const {
  std::string out;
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
    const uint64_t more = m_removed_files.load() - 1;
    add(m_first_removal + (more == 0 ? std::string() : " (and " + std::to_string(more) +
                                                          " more trace files were removed)"));
  }
  return out;
}

Status QVPFileWriter::start(const std::string& pattern, FileCreation creation) {
  if (m_writer_thread) {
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
  if (m_suspended && m_hdr && m_hdr->pid == static_cast<uint32_t>(getpid())) {
    LOG_IF_FAILED(WARNING, stop(), "Completing the suspended file before a new start");
  }
  m_suspended = false;
  m_lost_buckets = 0;
  m_lost_records = 0;
  m_first_loss.clear();
  m_open_failure.clear();
  m_flush_failure.clear();
  m_failed_renames = 0;
  m_first_rename_failure.clear();
  m_failed_flushes = 0;
  m_first_flush_failure.clear();
  m_removed_files = 0;
  m_first_removal.clear();
  m_file_pending = false;
  if (creation == FileCreation::kAtFirstBucket) {
    if (m_file_handle >= 0) close_file();
    m_filepattern = pattern;
    set_filename(parse_file_pattern(pattern));
    // A directory the file can never be created in fails the start, as
    // when the file is created at once.
    const size_t slash = m_filename.rfind('/');
    const std::string dir =
        slash == std::string::npos ? "." : slash == 0 ? "/" : m_filename.substr(0, slash);
    if (access(dir.c_str(), W_OK | X_OK) != 0) {
      const std::string err = strerror(errno);
      LOG(ERROR) << "Failed to open file " << quoted_text(m_filename) << " error was " << err;
      const std::string tmp = get_tmp_filename(m_filename);
      set_filename("");
      return Status(error::FAILURE, "Failed to open file " + file_ref(tmp) + ": " + err);
    }
    construct_header();
    m_file_pending = true;
    Status s = start_internal();
    if (!s.ok()) m_file_pending = false;
    return s;
  }
  Status s = open_file(pattern, false);
  if (!s.ok()) return s;
  return start_internal();
}

Status QVPFileWriter::create_pending_file() {
  m_file_pending = false;
  VLOG(1) << "Opening " << quoted_text(m_filename) << " constructed from pattern "
          << quoted_text(m_filepattern) << " for its first bucket";
  Status s = create_file();
  if (!s.ok()) return s;
  s = write_header();
  if (!s.ok()) {
    LOG(ERROR) << "Failed to write the header of " << quoted_text(m_filename) << ": " << s;
    discard_new_file();
  }
  return s;
}

Status QVPFileWriter::stop() {
  if (!m_writer_thread) {
    const bool ours = m_hdr && m_hdr->pid == static_cast<uint32_t>(getpid());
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
      const std::string more = incomplete_work();
      return more.empty() ? s : Status(s.code(), more + "; " + s.message());
    }
  }
  // stop_internal's status is that of the final header write.
  Status result = stop_internal();
  const bool header_written = result.ok();
  if (m_file_handle >= 0) {
    const std::string final_name = m_filename;
    const bool kept = m_hdr && m_hdr->num_buckets != 0;
    Status c = close_file();
    if (result.ok()) result = c;
    // A removed file has no temporary name left to rename.
    if (m_is_quivane && kept && !m_file_removed) {
      if (header_written) {
        rename_to_final(final_name);
      } else {
        // The temporary name is the hosted service's sign of an incomplete
        // file: a file with a stale header must keep it.
        LOG(ERROR) << "The final header of " << quoted_text(get_tmp_filename(final_name))
                   << " could not be written; it keeps its temporary name";
      }
    }
  }
  m_suspended = false;
  m_file_pending = false;  // never created: nothing was written
  const std::string more = incomplete_work();
  if (!more.empty()) {
    return Status(error::FAILURE, result.ok() ? more : more + "; " + result.message());
  }
  if (result.ok() && !m_flush_failure.empty()) {
    return Status(error::FAILURE,
                  "Failed to flush the trace file to disk since start: " + m_flush_failure);
  }
  return result;
}

Status QVPFileWriter::suspend() {
  if (!m_writer_thread) {
    return Status(error::FAILED_PRECONDITION, "There is no recording ongoing to stop!");
  }
  Status result = stop_internal();
  if (m_file_handle >= 0) {
    Status c = close_file();
    if (result.ok()) result = c;
  }
  m_suspended = true;
  return result;
}

Status QVPFileWriter::resume() {
  if (m_writer_thread) {
    return Status(error::FAILED_PRECONDITION,
                  "Writer thread is already present! Please stop recording first!");
  }
  Status s;
  if (m_file_pending) {
    // Nothing to reopen: the file is still to be created by its first bucket.
  } else if (m_filename.empty()) {
    // The last file could not be created (a failed rotation): begin a new one.
    if (m_filepattern.empty()) {
      return Status(error::FAILED_PRECONDITION, "There is no recording to resume!");
    }
    s = open_file(m_filepattern, false);
  } else {
    s = reopen_file(m_filename);
    if (!s.ok()) {
      if (m_last_open_errno == ENOENT) {
        // Removed on suspend for holding no bucket: create it anew. A file
        // that held buckets was removed by someone else while suspended.
        if (m_hdr && m_hdr->num_buckets != 0 && !m_file_removed) {
          note_removed(m_hdr->num_buckets);
        }
        s = open_file(m_filename, true);
      } else {
        // The file exists but cannot be continued. It is left as it is
        // rather than truncated, and recording goes on in a new file.
        LOG(WARNING) << "Cannot continue " << quoted_text(get_tmp_filename(m_filename)) << ": " << s
                     << "; leaving it untouched and recording into a new file";
        if (m_file_handle >= 0) {
          close_own_fd(m_file_handle);
          m_file_handle = -1;
        }
        ++m_rotation_count;
        s = open_file(m_filepattern, false);
      }
    }
  }
  if (!s.ok()) return s;
  m_suspended = false;
  return start_internal();
}

Status QVPFileWriter::start_internal() {
  if (m_writer_thread) {
    return Status(error::FAILED_PRECONDITION,
                  "Writer thread is already present! Please stop recording first!");
  }
  if (m_rotation_time == 0) {
    // First start of this writer: the next whole minute plus one period.
    const uint64_t now = m_env->NowWallNanos();
    m_rotation_time = (now / kNanosPerMinute + 1) * kNanosPerMinute +
                      static_cast<uint64_t>(m_rotation_duration_s) * kNanosPerSecond;
    VLOG(1) << "Rotation timer set to " << as_timestr(m_rotation_time.load(), false);
  }
  m_run_writer_loop = true;
  // After a fork the pool's pages are copy-on-write: populate them again.
  m_prefault.reset();
  // Producers must see a consumer from the moment start returns, or a helper
  // that gave up waiting would drop records made right after a start.
  m_to_write->set_consumer_running(true);
  // What the thread needs is made here, and start returns once the thread
  // runs: from then on it allocates nothing until it rotates or creates a
  // file, so a fork right after a start finds no thread of the writer in
  // its start-up (which some runtimes, such as sanitizers', do not survive
  // in the child).
  m_loop_bucket_writer = new_bucket_writer();
  m_writer_running.store(false);
  // Every buffer popped before this run counts as written.
  m_completed.store(m_to_write->pops(), std::memory_order_release);
  try {
    m_writer_thread.reset(new std::thread(start_profiler_thread(&QVPFileWriter::writer_loop, this)));
  } catch (const std::system_error& e) {
    m_run_writer_loop = false;
    m_to_write->set_consumer_running(false);
    delete m_loop_bucket_writer;
    m_loop_bucket_writer = nullptr;
    return Status(error::FAILURE, std::string("Cannot start the writer thread: ") + e.what());
  }
  // Bounded: a thread that never gets to run leaves start to return anyway.
  for (int i = 0; i < 5000 && !m_writer_running.load(); ++i) m_env->SleepForMicroseconds(1000);
  return Status::OK();
}

Status QVPFileWriter::stop_internal() {
  if (!m_writer_thread) {
    return Status(error::FAILED_PRECONDITION, "There is no recording ongoing to stop!");
  }
  m_run_writer_loop = false;
  m_to_write->wake_waiters();
  m_writer_thread->join();
  m_writer_thread.reset();
  if (m_file_pending) return Status::OK();  // no bucket, no file, no header
  return write_header();
}

void QVPFileWriter::advance_rotation_time(uint64_t now) {
  const uint64_t period = static_cast<uint64_t>(m_rotation_duration_s) * kNanosPerSecond;
  if (now < m_rotation_time) return;
  // After a long pause, skip every period that has passed: one rotation,
  // not one per missed period.
  const uint64_t due = m_rotation_time.load();
  m_rotation_time = due + ((now - due) / period + 1) * period;
}

QVPBucketWriter* QVPFileWriter::new_bucket_writer() {
  if (m_file_handle < 0 || !m_hdr) return nullptr;
  return new QVPBucketWriter(m_file_handle, static_cast<int>(m_hdr->compression % 1000000),
                             m_env, m_to_fill->buffer_size());
}

void QVPFileWriter::note_lost(uint64_t records, const std::string& why) {
  ++m_lost_buckets;
  m_lost_records += records;
  if (m_first_loss.empty()) m_first_loss = why;
}

bool QVPFileWriter::written_through() {
  if (m_to_write->size() != 0) return false;
  // Read after the queue: every buffer popped by then is written when the
  // writer's count has caught up with the pops.
  const uint64_t done = m_completed.load(std::memory_order_acquire);
  return done == m_to_write->pops();
}

void QVPFileWriter::checkpoint_if_idle(const QVPBucketWriter* writer, uint32_t buckets) {
  if (!m_checkpoint_when_idle || writer == nullptr || m_to_write->size() != 0) return;
  QVPFileHeader& h = *m_hdr;
  const uint64_t end_time = h.end_time;
  const uint32_t max_bucket = h.max_bucket_size;
  const uint32_t max_uncompressed = h.max_uncompressed_size;
  const uint32_t num_buckets = h.num_buckets;
  add_to_header(*writer, buckets);
  h.end_time = m_env->NowWallNanos();
  // A failure here fails the header's completion at stop as well, which
  // reports it.
  write_header();
  h.end_time = end_time;
  h.max_bucket_size = max_bucket;
  h.max_uncompressed_size = max_uncompressed;
  h.num_buckets = num_buckets;
}

void QVPFileWriter::add_to_header(const QVPBucketWriter& writer, uint32_t buckets) {
  m_hdr->max_bucket_size = std::max(m_hdr->max_bucket_size, writer.get_max_compressed_size());
  m_hdr->max_uncompressed_size =
      std::max(m_hdr->max_uncompressed_size, writer.get_max_bucket_size());
  m_hdr->num_buckets += buckets;
}

uint32_t QVPFileWriter::write_buffer(QVPBucketWriter*& writer, QVPBuffer* buf) {
  uint32_t counted = 0;
  std::string no_file;  // why a pending file could not be created
  // Only a buffer its producers filled counts as filled: the idle flush of a
  // forked child hands over buffers that hold a few records, and an idle
  // worker would otherwise go on to prepare (and so copy) whole buffers.
  if (buf->num_bytes >= buf->len_buffer / 2) m_prefault.note_filled();
  if (writer == nullptr && m_file_pending && buf->num_bytes != 0) {
    Status s = create_pending_file();
    if (s.ok()) {
      writer = new_bucket_writer();
    } else {
      no_file = ": " + s.message();
    }
  }
  if (writer == nullptr) {
    if (buf->num_bytes != 0) {
      // The failure that left no file, if any, says which file it was.
      if (no_file.empty()) {
        no_file = ": no trace file is open" +
                  (m_open_failure.empty() ? std::string() : " (" + m_open_failure + ")");
      }
      uint64_t records = 0, tmin = 0, tmax = 0;
      QVPBucketReader::scan(buf->record_buffer, std::min(buf->num_bytes, buf->len_buffer),
                            &records, &tmin, &tmax);
      note_lost(records, no_file);
    }
  } else {
    const uint64_t lost_records = writer->get_lost_records();
    Status s = writer->write_bucket(buf);
    if (s.ok()) {
      counted = buf->num_bytes != 0 ? 1 : 0;
    } else {
      note_lost(writer->get_lost_records() - lost_records,
                " to " + file_ref(get_tmp_filename(m_filename)) + ": " + s.message());
    }
  }
  buf->num_bytes = 0;
  // The most recently emptied buffer is handed out first: its pages are
  // present, and the rest of the pool stays untouched.
  m_to_fill->push_front(buf);
  return counted;
}

void QVPFileWriter::prepare_free_buffers() {
  m_prefault.populate_ahead([this] { return !m_run_writer_loop || m_to_write->size() != 0; });
}

namespace {
struct RunTotals {
  uint64_t buckets = 0;
  uint64_t records = 0;
  uint64_t written = 0;
  uint64_t uncompressed = 0;
};
}  // namespace

void QVPFileWriter::writer_loop() {
  OwnThreadMark own_thread;
  // Named by itself: naming another thread goes through
  // /proc/self/task/<tid>/comm, whose entries make the process's exit
  // slower for its parent to reap (a forked child starts this thread).
  pthread_setname_np(pthread_self(), "qvp-writer");
  // A member, made by start, not a local: a forked child, in which this
  // thread does not exist, keeps what it points to reachable
  // (forget_in_child).
  QVPBucketWriter*& writer = m_loop_bucket_writer;
  m_writer_running.store(true);
  uint32_t buckets = 0;

  // First buffer of the run.
  QVPBuffer* buf = nullptr;
  m_to_write->pop(&buf);
  while (buf == nullptr && m_run_writer_loop) {
    prepare_free_buffers();
    m_to_write->pop_wait(&buf, kTurnWait);
    const uint64_t now = m_env->NowWallNanos();
    if (m_rotation_time < now) {
      LOG(INFO) << as_timestr(now, false) << " - rotation is up, no buffer received";
      advance_rotation_time(now);
    }
  }
  if (buf != nullptr) {
    buckets = write_buffer(writer, buf);
    checkpoint_if_idle(writer, buckets);
    m_completed.fetch_add(1, std::memory_order_release);
  }

  const uint64_t start_us = steady_us();
  uint64_t spin_us = 0;
  RunTotals totals;

  while (m_run_writer_loop) {
    buf = nullptr;
    m_to_write->pop(&buf);
    if (buf == nullptr && m_run_writer_loop) {
      // Nothing to write: prepare the buffers producers write next until a
      // buffer arrives, then wait for one.
      prepare_free_buffers();
      const uint64_t t0 = steady_us();
      m_to_write->pop_wait(&buf, kTurnWait);
      spin_us += steady_us() - t0;
    }
    if (buf != nullptr) {
      buckets += write_buffer(writer, buf);
      checkpoint_if_idle(writer, buckets);
      m_completed.fetch_add(1, std::memory_order_release);
    }

    const uint64_t now = m_env->NowWallNanos();
    if (now > m_rotation_time) {
      LOG(INFO) << as_timestr(now, false) << " - rotation is up"
                << "num_buckets=" << buckets << "num_total_records"
                << (writer != nullptr ? writer->get_total_records_written() : 0);
      advance_rotation_time(now);
      // A file is rotated only when it received buckets; with no file open
      // (an earlier rotation failed) the next file is tried.
      if (buckets != 0 || (writer == nullptr && !m_filepattern.empty())) {
        RunTotals old;
        if (writer != nullptr) {
          old.buckets = buckets;
          old.records = writer->get_total_records_written();
          old.written = writer->get_written_bytes();
          old.uncompressed = writer->get_uncompressed_bytes();
        }
        const bool had_writer = writer != nullptr;
        const uint32_t count_before = m_rotation_count;
        Status s = rotate_file(&writer, buckets);
        LOG_IF_FAILED(ERROR, s, "Failed to do file rotation!");
        // The old file was completed when the rotation number moved on.
        if (had_writer && m_rotation_count != count_before) {
          totals.buckets += old.buckets;
          totals.records += old.records;
          totals.written += old.written;
          totals.uncompressed += old.uncompressed;
          buckets = 0;
        }
      }
    }
  }

  // Drain what is queued now, and only that: producers that keep refilling
  // the returned buffers would otherwise keep this loop (and the stop or
  // suspend that waits for it) going for ever. Later buffers stay queued for
  // the next start.
  for (size_t n = m_to_write->size(); n > 0; --n) {
    buf = nullptr;
    m_to_write->pop(&buf);
    if (buf == nullptr) break;
    buckets += write_buffer(writer, buf);
  }

  const uint64_t end_wall = m_env->NowWallNanos();
  if (writer != nullptr) m_hdr->end_time = end_wall;

  const uint64_t b = totals.buckets + buckets;
  if (b >= 1) {
    const uint64_t elapsed = steady_us() - start_us;
    const uint64_t work = elapsed > spin_us ? elapsed - spin_us : 0;
    const uint64_t n = totals.records + (writer ? writer->get_total_records_written() : 0);
    const uint64_t c = totals.written + (writer ? writer->get_written_bytes() : 0);
    const uint64_t u = totals.uncompressed + (writer ? writer->get_uncompressed_bytes() : 0);
    LOG(INFO) << "Writer thread spin duration= " << spin_us << "us, number of buckets= " << b
              << ", number of records= " << n << ", total time= " << (elapsed / 1000) / 1000.0
              << "s, work time= " << (work / 1000) / 1000.0
              << "s, average buckets/s=" << (elapsed ? b * 1000000.0 / elapsed : 0.0)
              << "s, effective buckets/s=" << (work ? b * 1000000.0 / work : 0.0)
              << ", max uncompressed bucket size =" << (writer ? writer->get_max_bucket_size() : 0)
              << ", max compressed bucket size= "
              << (writer ? writer->get_max_compressed_size() : 0) << ", total written bytes= " << c
              << ", total uncompressed bytes= " << u << ", compression ratio= " << ratio(u, c)
              << ", average compressed bandwidth= " << bandwidth(c, elapsed)
              << " MB/s, effective compressed bandwidth= " << bandwidth(c, work)
              << " MB/s,  average uncompressed bandwidth= " << bandwidth(u, elapsed)
              << " MB/s. Last file rotation id= " << m_rotation_count.load();
  }

  if (writer != nullptr) add_to_header(*writer, buckets);
  delete writer;
  writer = nullptr;
  m_to_write->set_consumer_running(false);
}

Status QVPFileWriter::rotate_file(QVPBucketWriter** writer, uint32_t num_buckets) {
  // A file still to be created has nothing to complete yet.
  if (m_file_pending) return Status::OK();
  QVPBucketWriter* w = *writer;
  if (w != nullptr) {
    VLOG(1) << "Rotating file " << quoted_text(m_filename) << ", number of buckets= " << num_buckets
            << ", number of records= " << w->get_total_records_written()
            << ", max uncompressed bucket size =" << w->get_max_bucket_size()
            << ", max compressed bucket size= " << w->get_max_compressed_size()
            << ", total written bytes= " << w->get_written_bytes()
            << ", total uncompressed bytes= " << w->get_uncompressed_bytes()
            << ", compression ratio= "
            << ratio(w->get_uncompressed_bytes(), w->get_written_bytes());
    const uint32_t counted_before = m_hdr->num_buckets;
    add_to_header(*w, num_buckets);
    m_hdr->end_time = m_env->NowWallNanos();
    Status s = write_header();
    if (!s.ok()) {
      // The file stays current; its buckets are counted again at the end.
      m_hdr->num_buckets = counted_before;
      return s;
    }
    delete w;
    *writer = nullptr;
    // A failure is logged there and counted for stop; the rotation goes on
    // with the next file.
    Status flushed = sync_and_close();
    if (!flushed.ok() && m_failed_flushes++ == 0) m_first_flush_failure = flushed.message();
    // A removed file (noted by sync_and_close) has no name left to rename.
    if (!m_file_removed) rename_to_final(m_filename);
    ++m_rotation_count;
  }
  set_filename(parse_file_pattern(m_filepattern));
  Status s = create_file();
  if (!s.ok()) return s;
  construct_header();
  s = write_header();
  if (!s.ok()) {
    discard_new_file();
    return s;
  }
  *writer = new_bucket_writer();
  return Status::OK();
}

namespace {
// Abandons a string a thread of the parent may have been changing: its
// pointers are moved to a kept object, never read or freed.
void abandon_in_child(std::string& text) {
  keep_reachable(new std::string(std::move(text)));
  new (&text) std::string();
}
}  // namespace

void QVPFileWriter::forget_in_child() {
  if (m_writer_thread) keep_reachable(m_writer_thread.release());
  if (m_loop_bucket_writer != nullptr) keep_reachable(m_loop_bucket_writer);
  m_loop_bucket_writer = nullptr;
  m_run_writer_loop = false;
  renew_in_child(m_name_mutex);
  if (m_file_handle >= 0) close_own_fd(m_file_handle);
  m_file_handle = -1;
  for (std::string* text : {&m_filename, &m_filepattern, &m_first_loss, &m_flush_failure,
                            &m_first_rename_failure, &m_first_flush_failure, &m_first_removal}) {
    abandon_in_child(*text);
  }
  m_suspended = false;
  m_file_pending = false;
  m_file_removed = false;
  m_last_open_errno = 0;
  m_lost_buckets = 0;
  m_lost_records = 0;
  m_failed_renames = 0;
  m_failed_flushes = 0;
  m_removed_files = 0;
  m_prefault.reset();
}

}  // namespace qvprofiler
