// The trace file a writer writes now: its name, made from the pattern and
// the rotation number, its descriptor and its header. It creates files
// (exclusively: a taken name moves the rotation number on, no file is ever
// replaced), reopens a suspended one, completes one (final header, flushed
// to disk, closed, renamed from its temporary name under the hosted
// service), removes one that holds no bucket, notices one that was removed
// while it was written, and rotates from one file to the next. What fails
// on the way is noted in the writer's QVPWriterFailures.
//
// Threads: the controlling thread (the writer's start, stop, suspend and
// resume) uses it while no writer thread runs, the writer thread while it
// runs (it creates a pending file, rotates, and adds its buckets to the
// header at the end); starting and joining the writer thread hand it over,
// so no two threads use it at once. filename() and rotation_count() alone
// may be called from any thread at any time: the name is changed and read
// under m_name_mutex, the one lock here, innermost, held for the copy of a
// string only; the rotation number is an atomic.
//
// Allocation: creating, completing and rotating a file allocate (names,
// header, bucket writer); set_end_time and add_to_header, which the writer
// thread calls in between, allocate nothing. In a forked child,
// forget_in_child (below) makes anew what the parent's writer thread may
// have been changing.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "qvprof/io/qvpbuffer.h"
#include "qvprof/io/qvpfile.h"
#include "qvprof/io/qvpqueue.h"
#include "qvprof/io/qvpwriterfailures.h"
#include "qvprof/status.h"
#include "qvprof/utils/env.h"
#include "qvprof/utils/qvpmetadata.h"

namespace qvprofiler {

class QVPWriterFile {
 public:
  // to_fill: the record-buffer pool, whose buffer size the bucket writers
  // expect. failures: where failed flushes, renames and removed files are
  // noted. Neither is owned. A metadata without a host name gets
  // "Unknown_host"; the environment (QV_CURRENT_HOST) is read here, once.
  QVPWriterFile(const QVPQueue<QVPBuffer>* to_fill, const JobMetadata& metadata,
                uint32_t compression, Env* env, QVPWriterFailures* failures);
  QVPWriterFile(const QVPWriterFile&) = delete;
  QVPWriterFile& operator=(const QVPWriterFile&) = delete;

  // The current file's final name ("" when none), from any thread.
  std::string filename() const;
  const JobMetadata& metadata() const { return m_metadata; }
  bool is_hosted() const { return m_is_quivane; }
  bool is_open() const { return m_file_handle >= 0; }
  // The file is named and its header built, but it is created only with
  // its first bucket (create_pending_file).
  bool pending() const { return m_file_pending; }
  // Whether the current header was made by this process (not by the
  // parent of a fork).
  bool made_by_this_process() const;
  const std::string& pattern() const { return m_filepattern; }
  uint32_t rotation_count() const { return m_rotation_count.load(); }
  // Why the last file could not be created, naming it; "" once one was.
  const std::string& open_failure() const { return m_open_failure; }
  // The name the current file carries while it is written.
  std::string current_tmp_filename() const { return get_tmp_filename(m_filename); }
  const QVPFileHeader* header() const { return m_hdr.get(); }

  std::string parse_file_pattern(const std::string& file_pattern);
  std::string get_tmp_filename(const std::string& filename) const;
  uint32_t get_cpu_model() const { return 0; }
  Status construct_header();
  // Makes a file named from the pattern (old_file false) or by the given
  // name (old_file true) and writes its header; a file whose header cannot
  // be written is removed again.
  Status open_file(const std::string& filename, bool old_file);
  // Opens the existing file and reads its header, to continue it.
  Status reopen_file(const std::string& filename);
  // Flushes and closes the file; one that holds no bucket is removed.
  Status close_file();
  Status read_header();
  Status write_header();

  // For a new start: forgets why the last file could not be created and a
  // file that was still pending.
  void clear_for_start();
  // Names the file of a start from the pattern and builds its header now;
  // the file is created by its first bucket. Fails when its directory can
  // never take it.
  Status name_pending_file(const std::string& pattern);
  // The pending file will not be created: nothing was written.
  void forget_pending() { m_file_pending = false; }
  // For a resume: reopens the suspended file, or makes it anew when it was
  // removed, or goes on in a new file when it cannot be continued (or the
  // last one could not be created). Nothing to do for a pending file.
  Status continue_file();
  // For a stop, after the writer thread wrote the final header (or failed
  // to, as header_written says): closes the file and, under the hosted
  // service, gives a complete file holding buckets its final name. The
  // close's status.
  Status complete(bool header_written);

  // The writer thread's part.
  // Creates the pending file under its name and writes its header.
  Status create_pending_file();
  QVPBucketWriter* new_bucket_writer();
  // Completes the current file, which received num_buckets buckets through
  // *writer (deleted then), and creates the next; *writer becomes the new
  // file's bucket writer, or null when none could be made.
  Status rotate_file(QVPBucketWriter** writer, uint32_t num_buckets);
  void set_end_time(uint64_t end_time) { m_hdr->end_time = end_time; }
  // Adds the buckets of the current file's bucket writer to the header's
  // count and folds its largest bucket sizes into the header's maxima.
  void add_to_header(const QVPBucketWriter& writer, uint32_t buckets);
  // Writes the header as a completion now would (the bucket writer's
  // `buckets` added, end time `now`) and leaves the header in memory as it
  // was, so that the completion counts each bucket once. A failure also
  // fails the completion's own header write, which reports it.
  void checkpoint_header(const QVPBucketWriter& writer, uint32_t buckets, uint64_t now);

  // In a forked child, whose only thread is the caller: the child's copy of
  // the descriptor is closed (the parent's file is left alone), the name
  // lock is made anew and the names the writer thread may have been
  // changing are abandoned. Nothing is written.
  void forget_in_child();

 private:
  // Creates m_filename anew, exclusively: when the name is taken, the
  // rotation number advances until a free name is found.
  Status create_file();
  // Closes and removes a just created file whose header could not be
  // written, and clears m_filename.
  void discard_new_file();
  // Flushes the open file to the device and closes it; a failure that may
  // have lost data is logged and returned. A file that lost its name while
  // it was written is noted for stop (m_file_removed, note_removed).
  Status sync_and_close();
  // Whether the open file has no name left: it, or its directory, was
  // removed while it was written.
  bool open_file_removed() const;
  // Finishes the closed current file: renames it from its temporary name.
  // A failure is logged and counted for stop.
  void rename_to_final(const std::string& final_name);
  void set_filename(const std::string& name);

  const QVPQueue<QVPBuffer>* m_to_fill;
  QVPWriterFailures* m_failures;
  Env* m_env;
  JobMetadata m_metadata;
  uint32_t m_compression;
  bool m_is_quivane = false;
  FileHeaderPtr m_hdr;
  std::string m_filename;
  std::string m_filepattern;
  mutable std::mutex m_name_mutex;  // guards m_filename for filename()
  // Advanced by the writer thread, readable at any time.
  std::atomic<uint32_t> m_rotation_count{0};
  int m_file_handle = -1;
  bool m_file_pending = false;
  int m_last_open_errno = 0;  // errno of the last failed reopen
  // Why the last file could not be created, naming it; cleared when one is.
  std::string m_open_failure;
  // The current file lost its name while it was written (found when it was
  // closed); cleared when a file is created.
  bool m_file_removed = false;
};

}  // namespace qvprofiler
