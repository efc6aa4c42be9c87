// The trace-file writer: what the profiler starts, stops, suspends and
// resumes. It puts together the current trace file (QVPWriterFile: naming,
// creation, completion, rename, removal, rotation to the next file), the
// writer thread that turns full buffers of the write queue into buckets and
// rotates files on a wall-clock schedule (QVPWriterThread, qvprotation.h),
// and the account of what could not be done since start
// (QVPWriterFailures), which stop reports.
//
// Threads: start, stop, suspend, resume, recording and forget_in_child are
// called by one controlling thread at a time (the profiler's transitions);
// while the writer thread runs, the controlling thread leaves the file to it
// and only starts or joins it. filename(), rotation_time() and the counts
// may be read from any thread at any time. Locks: the file's name lock
// (QVPWriterFile) is the writer's only one, innermost; the queues' locks are
// taken inside their own calls. No lock is held across a call to the file
// system, the queues or the log.
#pragma once

#include <cstdint>
#include <string>

#include "qvprof/io/qvpbuffer.h"
#include "qvprof/io/qvpfile.h"
#include "qvprof/io/qvpqueue.h"
#include "qvprof/io/qvprotation.h"
#include "qvprof/io/qvpwriterfailures.h"
#include "qvprof/io/qvpwriterfile.h"
#include "qvprof/io/qvpwriterthread.h"
#include "qvprof/status.h"
#include "qvprof/utils/env.h"
#include "qvprof/utils/qvpmetadata.h"

namespace qvprofiler {

class QVPFileWriter {
 public:
  // A setting is a scheme plus a level; the zlib level of every bucket is
  // the setting modulo 1000000.
  enum Compression : uint32_t {
    NO_COMPRESSION = 0,
    LEVEL_1 = 1,
    LEVEL_2 = 2,
    LEVEL_3 = 3,
    LEVEL_4 = 4,
    LEVEL_5 = 5,
    LEVEL_6 = 6,
    LEVEL_7 = 7,
    LEVEL_8 = 8,
    LEVEL_9 = 9,
    ZLIB = 1000000,
    FORCE_DWORD = 2147483647,
  };

  // The environment (QV_CURRENT_HOST, QVP_FILE_ROTATION_DURATION_SECONDS) is
  // read here, once.
  QVPFileWriter(QVPQueue<QVPBuffer>* to_fill, QVPQueue<QVPBuffer>* to_write,
                const JobMetadata& metadata, uint32_t compression, Env* env = Env::Default());
  ~QVPFileWriter();
  QVPFileWriter(const QVPFileWriter&) = delete;
  QVPFileWriter& operator=(const QVPFileWriter&) = delete;

  // When the file of a start is created.
  enum class FileCreation {
    kNow,            // at start
    kAtFirstBucket,  // when its first bucket is written: no bucket, no file
  };

  // Opens a new file named from the pattern and starts the writer thread.
  // With kAtFirstBucket the file's name and header are made now and the
  // file itself (exclusively, as at once) when its first bucket is written,
  // also by the final drain of stop; a recording that never writes a bucket,
  // or whose process ends without stop, leaves no file.
  Status start(const std::string& pattern, FileCreation creation = FileCreation::kNow);
  // Ends the writer thread after it drained the write queue, completes the
  // file (final header, closed, renamed when hosted). Also completes a
  // suspended file. FAILURE when buckets were lost, a file could not be
  // renamed, a rotated file could not be flushed or a file was removed
  // while it was written, since start; then the stop has still done all of
  // its work. Under the hosted service a file
  // whose final header could not be written keeps its temporary name.
  Status stop();
  // Ends the writer thread and closes the file, keeping its name.
  Status suspend();
  // Reopens the suspended file and starts the writer thread again.
  Status resume();

  // In a forked child, whose only thread is the caller: the writer thread
  // exists only in the parent and may have been changing the writer's state
  // at the fork. Its thread object is let go without join, the child's copy
  // of the file descriptor is closed (the parent's file is left alone), and
  // the state the thread writes is made anew, so that start opens a trace
  // of the child's own. Nothing is written.
  void forget_in_child();

  // Whether the writer thread brings the file's header up to date (bucket
  // count, largest buckets, end time) whenever it has written what was
  // queued: the file on disk then reads as a complete trace of what it
  // holds, also when the process is killed before stop. Set before start;
  // for forked children, whose parents often end them so.
  void set_checkpoint_when_idle(bool on) { m_thread.set_checkpoint_when_idle(on); }
  // Whether every buffer queued for writing so far has been written (with
  // checkpointing on, and the header brought up to date). Any thread.
  bool written_through() { return m_thread.written_through(); }

  // The current file's final name ("" when none).
  std::string filename() const { return m_file.filename(); }
  // Buckets and records that could not be written since the last start.
  uint64_t lost_buckets() const { return m_failures.lost_buckets(); }
  uint64_t lost_records() const { return m_failures.lost_records(); }
  // Files that kept their temporary name because the rename failed, and
  // rotated-away files whose flush to disk failed, since the last start.
  uint64_t failed_renames() const { return m_failures.failed_renames(); }
  uint64_t failed_flushes() const { return m_failures.failed_flushes(); }
  // Files that were removed (or whose directory was) while they were
  // written, since the last start.
  uint64_t removed_files() const { return m_failures.removed_files(); }
  uint32_t rotation_duration_s() const { return m_thread.rotation_duration_s(); }
  bool is_hosted() const { return m_file.is_hosted(); }
  // Whether a writer thread runs.
  bool recording() const { return m_thread.running(); }

  // Internals, public for the tests.
  std::string parse_file_pattern(const std::string& file_pattern) {
    return m_file.parse_file_pattern(file_pattern);
  }
  std::string get_tmp_filename(const std::string& filename) const {
    return m_file.get_tmp_filename(filename);
  }
  Status open_file(const std::string& filename, bool old_file);
  Status reopen_file(const std::string& filename);
  Status close_file();
  Status read_header() { return m_file.read_header(); }
  Status write_header() { return m_file.write_header(); }
  Status construct_header() { return m_file.construct_header(); }
  uint32_t get_cpu_model() const { return m_file.get_cpu_model(); }
  const QVPFileHeader* header() const { return m_file.header(); }
  uint64_t rotation_time() const { return m_thread.rotation_time(); }
  uint32_t rotation_count() const { return m_file.rotation_count(); }

 private:
  Status start_internal();
  Status stop_internal();

  Env* m_env;
  QVPWriterFailures m_failures;
  QVPWriterFile m_file;
  QVPWriterThread m_thread;
  bool m_suspended = false;
};

}  // namespace qvprofiler
