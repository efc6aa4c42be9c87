// The trace-file writer: names files from a pattern, creates, reopens and
// completes them, and runs the writer thread that turns full buffers of the
// write queue into buckets and rotates files on a wall-clock schedule.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "qvprof/io/qvpbuffer.h"
#include "qvprof/io/qvpfile.h"
#include "qvprof/io/qvpprefault.h"
#include "qvprof/io/qvpqueue.h"
#include "qvprof/status.h"
#include "qvprof/utils/env.h"
#include "qvprof/utils/qvpmetadata.h"

namespace qvprofiler {

// Rotation period used when QVP_FILE_ROTATION_DURATION_SECONDS is unset or
// unusable: 365 days.
constexpr uint32_t kDefaultRotationSeconds = 31536000;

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
  void set_checkpoint_when_idle(bool on) { m_checkpoint_when_idle = on; }

  // Whether every buffer queued for writing so far has been written (with
  // checkpointing on, and the header brought up to date). Any thread.
  bool written_through();

  // The current file's final name ("" when none).
  std::string filename() const;
  // Buckets and records that could not be written since the last start.
  uint64_t lost_buckets() const { return m_lost_buckets.load(); }
  uint64_t lost_records() const { return m_lost_records.load(); }
  // Files that kept their temporary name because the rename failed, and
  // rotated-away files whose flush to disk failed, since the last start.
  uint64_t failed_renames() const { return m_failed_renames.load(); }
  uint64_t failed_flushes() const { return m_failed_flushes.load(); }
  // Files that were removed (or whose directory was) while they were
  // written, since the last start.
  uint64_t removed_files() const { return m_removed_files.load(); }
  uint32_t rotation_duration_s() const { return m_rotation_duration_s; }
  bool is_hosted() const { return m_is_quivane; }
  // Whether a writer thread runs.
  bool recording() const { return m_writer_thread != nullptr; }

  // Internals, public for the tests.
  std::string parse_file_pattern(const std::string& file_pattern);
  std::string get_tmp_filename(const std::string& filename) const;
  Status open_file(const std::string& filename, bool old_file);
  Status reopen_file(const std::string& filename);
  Status close_file();
  Status read_header();
  Status write_header();
  Status construct_header();
  uint32_t get_cpu_model() const { return 0; }
  const QVPFileHeader* header() const { return m_hdr.get(); }
  uint64_t rotation_time() const { return m_rotation_time.load(); }
  uint32_t rotation_count() const { return m_rotation_count.load(); }

 private:
  // Flushes the open file to the device and closes it; a failure that may
  // have lost data is logged and returned. A file that lost its name while
  // it was written is noted for stop (m_file_removed, note_removed).
  Status sync_and_close();
  // Whether the open file has no name left: it, or its directory, was
  // removed while it was written.
  bool open_file_removed() const;
  // Logs that the current file, holding `buckets` buckets, was removed while
  // it was written, and counts it for stop.
  void note_removed(uint64_t buckets);
  Status start_internal();
  Status stop_internal();
  Status rotate_file(QVPBucketWriter** writer, uint32_t num_buckets);
  void writer_loop();

  // Creates m_filename anew, exclusively: when the name is taken, the
  // rotation number advances until a free name is found.
  Status create_file();
  // Finishes the closed current file: renames it from its temporary name.
  // A failure is logged and counted for stop.
  void rename_to_final(const std::string& final_name);
  // What stop reports beyond its own result: lost buckets, failed renames,
  // failed flushes of rotated files and files removed while they were
  // written, since start ("" when none).
  std::string incomplete_work() const;
  // Closes and removes a just created file whose header could not be
  // written, and clears m_filename.
  void discard_new_file();
  // Adds the buckets of the current file's bucket writer to the header's
  // count and folds its largest bucket sizes into the header's maxima.
  void add_to_header(const QVPBucketWriter& writer, uint32_t buckets);
  void set_filename(const std::string& name);
  // With checkpointing on and nothing left to write: writes the header as
  // stop would complete it now, counting the current bucket writer's
  // `buckets`, and leaves the header's own counts as they were.
  void checkpoint_if_idle(const QVPBucketWriter* writer, uint32_t buckets);
  // Counts one lost buffer holding `records` records; the first loss since
  // start keeps its reason (as m_first_loss holds it).
  void note_lost(uint64_t records, const std::string& why);
  // Writes one popped buffer; returns 1 when it became a bucket. Creates a
  // pending file (and its bucket writer) first.
  uint32_t write_buffer(QVPBucketWriter*& writer, QVPBuffer* buf);
  // Creates the pending file under its name and writes its header.
  Status create_pending_file();
  QVPBucketWriter* new_bucket_writer();
  // Advances m_rotation_time past now by whole periods.
  void advance_rotation_time(uint64_t now);
  // While the writer thread has nothing to write: prepares the pool buffers
  // that producers write next (QVPPoolPrefaulter), until a buffer arrives or
  // the run ends.
  void prepare_free_buffers();

  FileHeaderPtr m_hdr;
  QVPQueue<QVPBuffer>* m_to_write;
  QVPQueue<QVPBuffer>* m_to_fill;
  std::unique_ptr<std::thread> m_writer_thread;
  // The writer thread's bucket writer while it runs.
  QVPBucketWriter* m_loop_bucket_writer = nullptr;
  // Set by the writer thread once it runs.
  std::atomic<bool> m_writer_running{false};
  std::string m_filename;
  std::string m_filepattern;
  JobMetadata m_metadata;
  // Written by the writer thread, readable by tests at any time.
  std::atomic<uint64_t> m_rotation_time{0};
  uint32_t m_rotation_duration_s = kDefaultRotationSeconds;
  std::atomic<uint32_t> m_rotation_count{0};
  uint32_t m_compression;
  int m_file_handle = -1;
  std::atomic<bool> m_run_writer_loop{false};
  bool m_is_quivane = false;
  bool m_checkpoint_when_idle = false;
  // Buffers of the write queue this run has written, counted from the
  // queue's pops before it (written_through).
  std::atomic<uint64_t> m_completed{0};

  Env* m_env;
  mutable std::mutex m_name_mutex;  // guards m_filename for filename()
  bool m_suspended = false;
  // The current file is named and its header built, but it is created only
  // with its first bucket.
  bool m_file_pending = false;
  int m_last_open_errno = 0;  // errno of the last failed reopen
  std::atomic<uint64_t> m_lost_buckets{0};
  std::atomic<uint64_t> m_lost_records{0};
  // Where and why the first loss since start: " to <file>: <reason>", or
  // ": <reason>" when no file was open.
  std::string m_first_loss;
  // Why the last file could not be created, naming it; cleared when one is.
  std::string m_open_failure;
  std::string m_flush_failure;  // first failed flush or close since start
  std::atomic<uint64_t> m_failed_renames{0};
  std::string m_first_rename_failure;
  std::atomic<uint64_t> m_failed_flushes{0};
  std::string m_first_flush_failure;
  std::atomic<uint64_t> m_removed_files{0};
  std::string m_first_removal;
  // The current file lost its name while it was written (found when it was
  // closed); cleared when a file is created.
  bool m_file_removed = false;
  QVPPoolPrefaulter m_prefault;
};

}  // namespace qvprofiler
