#include "qvprof/io/qvpwriterfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "qvprof/io/qvpfilenames.h"
#include "qvprof/io/qvpheaderio.h"
#include "qvprof/io/qvpwriterstats.h"
#include "qvprof/utils/forkrebuild.h"
#include "qvprof/utils/logging.h"
#include "qvprof/utils/ownfds.h"
#include "qvprof/utils/quoted.h"
#include "qvprof/utils/utils.h"

namespace qvprofiler {

namespace {
// How many taken names are skipped before opening a new file gives up.
constexpr int kMaxNameAttempts = 10000;
}  // namespace

QVPWriterFile::QVPWriterFile(const QVPQueue<QVPBuffer>* to_fill, const JobMetadata& metadata,
                             uint32_t compression, Env* env, QVPWriterFailures* failures)
    : m_to_fill(to_fill),
      m_failures(failures),
      m_env(env),
      m_metadata(metadata),
      m_compression(compression) {
  if (m_metadata.hostname.empty()) m_metadata.hostname = "Unknown_host";
  m_is_quivane = getenv("QV_CURRENT_HOST") != nullptr;
}

std::string QVPWriterFile::filename() const {
  std::lock_guard<std::mutex> lock(m_name_mutex);
  return m_filename;
}

void QVPWriterFile::set_filename(const std::string& name) {
  std::lock_guard<std::mutex> lock(m_name_mutex);
  m_filename = name;
}

bool QVPWriterFile::made_by_this_process() const {
  return m_hdr && m_hdr->pid == static_cast<uint32_t>(getpid());
}

std::string QVPWriterFile::parse_file_pattern(const std::string& file_pattern) {
  return expand_file_pattern(file_pattern, m_env, m_metadata.hostname, m_rotation_count.load());
}

std::string QVPWriterFile::get_tmp_filename(const std::string& filename) const {
  return tmp_file_name(filename, m_is_quivane);
}

Status QVPWriterFile::construct_header() {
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

Status QVPWriterFile::create_file() {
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
      // The name tried: under the hosted service the temporary one.
      LOG(ERROR) << "Failed to open file " << quoted_text(tmp) << " error was " << err;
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

Status QVPWriterFile::open_file(const std::string& filename, bool old_file) {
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

void QVPWriterFile::discard_new_file() {
  // A file without a complete header is of no use to anyone.
  close_own_fd(m_file_handle);
  m_file_handle = -1;
  ::unlink(get_tmp_filename(m_filename).c_str());
  set_filename("");
}

Status QVPWriterFile::reopen_file(const std::string& filename) {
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

Status QVPWriterFile::read_header() {
  if (m_file_handle < 0) return Status(error::FAILED_PRECONDITION, "No file is Open");
  return read_file_header(m_file_handle, &m_hdr);
}

Status QVPWriterFile::write_header() {
  if (m_file_handle < 0 || !m_hdr) return Status(error::FAILED_PRECONDITION, "No file is Open");
  Status s = write_file_header(m_file_handle, m_hdr.get(), m_env);
  if (s.ok()) return s;
  return Status(error::FAILURE, "Couldn't write the header! " +
                                    file_ref(get_tmp_filename(m_filename)) + ": " + s.message());
}

Status QVPWriterFile::close_file() {
  if (m_file_handle < 0) return Status(error::FAILED_PRECONDITION, "No file is open!");
  Status s = sync_and_close();
  // A removed file has nothing left to remove; its name may belong to
  // another file by now.
  if (m_hdr && m_hdr->num_buckets == 0 && !m_file_removed) {
    ::unlink(get_tmp_filename(m_filename).c_str());
  }
  return s;
}

bool QVPWriterFile::open_file_removed() const {
  struct stat st;
  if (fstat(m_file_handle, &st) != 0 || st.st_nlink != 0) return false;
  // No link left. The name must not lead to this file either: a file
  // system that reports no link count must not make a sound file "removed".
  struct stat named;
  const std::string name = get_tmp_filename(m_filename);
  return stat(name.c_str(), &named) != 0 || named.st_dev != st.st_dev ||
         named.st_ino != st.st_ino;
}

Status QVPWriterFile::sync_and_close() {
  // Checked while the descriptor still holds the file: once it is closed, a
  // file that lost its name (it or its directory was removed while it was
  // written) is gone with everything written into it.
  if (open_file_removed()) {
    m_file_removed = true;
    if (m_hdr && m_hdr->num_buckets != 0) {
      m_failures->note_removed(get_tmp_filename(m_filename), m_hdr->num_buckets);
    }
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
  m_failures->note_flush_failure(m_filename, why);
  return Status(error::FAILURE,
                "Failed to flush trace file " + file_ref(m_filename) + " to disk: " + why);
}

void QVPWriterFile::rename_to_final(const std::string& final_name) {
  const std::string tmp = get_tmp_filename(final_name);
  LOG(INFO) << "Rename " << quoted_text(tmp) << " to " << quoted_text(final_name);
  // Outside the hosted service both names are the same: nothing to do.
  if (tmp == final_name) return;
  if (m_env->Rename(tmp.c_str(), final_name.c_str()) != 0) {
    const std::string err = strerror(errno);
    LOG(ERROR) << "Can't rename " << quoted_text(tmp) << " to " << quoted_text(final_name) << ": "
                 << err;
    m_failures->note_failed_rename(tmp, err);
  }
}

void QVPWriterFile::clear_for_start() {
  m_open_failure.clear();
  m_file_pending = false;
}

Status QVPWriterFile::name_pending_file(const std::string& pattern) {
  if (m_file_handle >= 0) close_file();
  m_filepattern = pattern;
  set_filename(parse_file_pattern(pattern));
  // A directory the file can never be created in fails the start, as
  // when the file is created at once.
  const std::string dir = directory_of(m_filename);
  if (access(dir.c_str(), W_OK | X_OK) != 0) {
    const std::string err = strerror(errno);
    const std::string tmp = get_tmp_filename(m_filename);
    LOG(ERROR) << "Failed to open file " << quoted_text(tmp) << " error was " << err;
    set_filename("");
    return Status(error::FAILURE, "Failed to open file " + file_ref(tmp) + ": " + err);
  }
  construct_header();
  m_file_pending = true;
  return Status::OK();
}

Status QVPWriterFile::create_pending_file() {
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

Status QVPWriterFile::continue_file() {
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
          m_failures->note_removed(get_tmp_filename(m_filename), m_hdr->num_buckets);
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
  return s;
}

Status QVPWriterFile::complete(bool header_written) {
  const std::string final_name = m_filename;
  const bool kept = m_hdr && m_hdr->num_buckets != 0;
  Status c = close_file();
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
  return c;
}

QVPBucketWriter* QVPWriterFile::new_bucket_writer() {
  if (m_file_handle < 0 || !m_hdr) return nullptr;
  return new QVPBucketWriter(m_file_handle, static_cast<int>(m_hdr->compression % 1000000),
                             m_env, m_to_fill->buffer_size());
}

void QVPWriterFile::add_to_header(const QVPBucketWriter& writer, uint32_t buckets) {
  m_hdr->max_bucket_size = std::max(m_hdr->max_bucket_size, writer.get_max_compressed_size());
  m_hdr->max_uncompressed_size =
      std::max(m_hdr->max_uncompressed_size, writer.get_max_bucket_size());
  m_hdr->num_buckets += buckets;
}

void QVPWriterFile::checkpoint_header(const QVPBucketWriter& writer, uint32_t buckets,
                                      uint64_t now) {
  QVPFileHeader& h = *m_hdr;
  const uint64_t end_time = h.end_time;
  const uint32_t max_bucket = h.max_bucket_size;
  const uint32_t max_uncompressed = h.max_uncompressed_size;
  const uint32_t num_buckets = h.num_buckets;
  add_to_header(writer, buckets);
  h.end_time = now;
  write_header();
  h.end_time = end_time;
  h.max_bucket_size = max_bucket;
  h.max_uncompressed_size = max_uncompressed;
  h.num_buckets = num_buckets;
}

Status QVPWriterFile::rotate_file(QVPBucketWriter** writer, uint32_t num_buckets) {
  // A file still to be created has nothing to complete yet.
  if (m_file_pending) return Status::OK();
  QVPBucketWriter* w = *writer;
  if (w != nullptr) {
    log_rotation(m_filename, num_buckets, *w);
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
    if (!flushed.ok()) m_failures->note_failed_rotation_flush(flushed.message());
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

void QVPWriterFile::forget_in_child() {
  renew_in_child(m_name_mutex);
  if (m_file_handle >= 0) close_own_fd(m_file_handle);
  m_file_handle = -1;
  for (std::string* text : {&m_filename, &m_filepattern, &m_open_failure}) {
    abandon_in_child(*text);
  }
  m_file_pending = false;
  m_file_removed = false;
  m_last_open_errno = 0;
}

}  // namespace qvprofiler
