// The writer thread: it takes full buffers off the write queue, writes each
// as one bucket of the current trace file (QVPWriterFile) and puts it back
// at the front of the pool; it rotates the file when the wall clock passes
// the rotation time (qvprotation.h), and while it has nothing to write it
// prepares the pool buffers producers write next (QVPPoolPrefaulter).
// Buffers it cannot write are counted in the writer's QVPWriterFailures.
//
// Threads: start, stop and forget_in_child are called by the controlling
// thread (the writer's start, stop, suspend, resume, and the fork child),
// one at a time; while the thread runs it alone uses the file, the bucket
// writer and the prefaulter, and the controlling thread only waits for it
// (stop joins). Locks: the queues' own, each taken inside one pop, push or
// wait and let go before it returns, and the file's name lock
// (QVPWriterFile), taken while no queue lock is held; never two at once.
// rotation_time() may be read from any thread.
//
// Allocation: start makes what the thread needs (its bucket writer) before
// it returns; from then on the thread allocates nothing until it rotates or
// creates a file, loses a buffer (the reason's text) or ends its run (log
// lines).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "qvprof/io/qvpbuffer.h"
#include "qvprof/io/qvpfile.h"
#include "qvprof/io/qvpprefault.h"
#include "qvprof/io/qvpqueue.h"
#include "qvprof/io/qvpwriterfailures.h"
#include "qvprof/io/qvpwriterfile.h"
#include "qvprof/status.h"
#include "qvprof/utils/env.h"

namespace qvprofiler {

class QVPWriterThread {
 public:
  // None of the pointers is owned; rotation_duration_s is the rotation
  // period (read_rotation_duration).
  QVPWriterThread(QVPQueue<QVPBuffer>* to_fill, QVPQueue<QVPBuffer>* to_write, Env* env,
                  QVPWriterFile* file, QVPWriterFailures* failures,
                  uint32_t rotation_duration_s);
  QVPWriterThread(const QVPWriterThread&) = delete;
  QVPWriterThread& operator=(const QVPWriterThread&) = delete;

  // Starts the thread, which must not run. The first start of this object
  // sets the rotation time. Returns once the thread runs (or after a bounded
  // wait for it); FAILURE when it cannot be started.
  Status start();
  // Ends the running thread after it drained what the write queue held, and
  // joins it. The thread has added its buckets to the file's header.
  void stop();
  // Whether a writer thread runs.
  bool running() const { return m_writer_thread != nullptr; }
  // Test seam: the next start of any writer thread fails as if the system
  // refused to create the thread.
  static void fail_next_start_for_testing();
  // See QVPFileWriter::set_checkpoint_when_idle; set while no thread runs.
  void set_checkpoint_when_idle(bool on) { m_checkpoint_when_idle = on; }
  // Whether every buffer queued so far has been written. Any thread.
  bool written_through();

  uint64_t rotation_time() const { return m_rotation_time.load(); }
  uint32_t rotation_duration_s() const { return m_rotation_duration_s; }

  // In a forked child, whose only thread is the caller: the thread exists
  // only in the parent and may have been changing this state at the fork.
  // Its thread object and bucket writer are let go without join (kept
  // reachable, never freed), and the prefaulter starts anew.
  void forget_in_child();

 private:
  void writer_loop();
  // Writes one popped buffer; returns 1 when it became a bucket. Creates a
  // pending file (and its bucket writer) first.
  uint32_t write_buffer(QVPBucketWriter*& writer, QVPBuffer* buf);
  // How long a turn waits for a buffer: until the next rotation is due,
  // within bounds.
  std::chrono::nanoseconds turn_wait() const;
  // Advances m_rotation_time past now by whole periods.
  void advance_rotation_time(uint64_t now);
  // While the writer thread has nothing to write: prepares the pool buffers
  // that producers write next (QVPPoolPrefaulter), until a buffer arrives or
  // the run ends.
  void prepare_free_buffers();
  // With checkpointing on and nothing left to write: the file's header is
  // brought up to date with the current bucket writer's `buckets`.
  void checkpoint_if_idle(QVPBucketWriter* writer, uint32_t buckets);

  QVPQueue<QVPBuffer>* m_to_write;
  QVPQueue<QVPBuffer>* m_to_fill;
  Env* m_env;
  QVPWriterFile* m_file;
  QVPWriterFailures* m_failures;
  std::unique_ptr<std::thread> m_writer_thread;
  // The writer thread's bucket writer while it runs.
  QVPBucketWriter* m_loop_bucket_writer = nullptr;
  // Set by the writer thread once it runs.
  std::atomic<bool> m_writer_running{false};
  std::atomic<bool> m_run_writer_loop{false};
  // Written by the writer thread, readable by tests at any time.
  std::atomic<uint64_t> m_rotation_time{0};
  uint32_t m_rotation_duration_s;
  QVPPoolPrefaulter m_prefault;
  bool m_checkpoint_when_idle = false;
  // Buffers of the write queue this run has written, counted from the
  // queue's pops before it (written_through).
  std::atomic<uint64_t> m_completed{0};
};

}  // namespace qvprofiler
