#include "qvprof/io/qvpwriterthread.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>

#include "qvprof/io/qvpfilenames.h"
#include "qvprof/io/qvprotation.h"
#include "qvprof/io/qvpwriterstats.h"
#include "qvprof/utils/forkrebuild.h"
#include "qvprof/utils/logging.h"
#include "qvprof/utils/ownthreads.h"
#include "qvprof/utils/threads.h"
#include "qvprof/utils/utils.h"

namespace qvprofiler {

namespace {
// Longest wait of one writer-thread turn for a buffer. A turn waits until
// the next rotation is due, so an idle writer does not wake for nothing;
// this bound only limits how late a rotation comes after the wall clock was
// set forward.
constexpr std::chrono::seconds kLongestTurnWait(60);
}  // namespace

QVPWriterThread::QVPWriterThread(QVPQueue<QVPBuffer>* to_fill, QVPQueue<QVPBuffer>* to_write,
                                 Env* env, QVPWriterFile* file, QVPWriterFailures* failures,
                                 uint32_t rotation_duration_s)
    : m_to_write(to_write),
      m_to_fill(to_fill),
      m_env(env),
      m_file(file),
      m_failures(failures),
      m_rotation_duration_s(rotation_duration_s),
      m_prefault(to_fill) {}

namespace {
std::atomic<bool> g_fail_next_start{false};
}  // namespace

void QVPWriterThread::fail_next_start_for_testing() { g_fail_next_start.store(true); }

Status QVPWriterThread::start() {
  if (m_rotation_time == 0) {
    // First start of this writer: the next whole minute plus one period.
    const uint64_t now = m_env->NowWallNanos();
    m_rotation_time = first_rotation_time(now, m_rotation_duration_s);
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
  m_loop_bucket_writer = m_file->new_bucket_writer();
  m_writer_running.store(false);
  // Every buffer popped before this run counts as written.
  m_completed.store(m_to_write->pops(), std::memory_order_release);
  try {
    if (g_fail_next_start.exchange(false)) {
      throw std::system_error(EAGAIN, std::generic_category(), "thread creation refused");
    }
    m_writer_thread.reset(
        new std::thread(start_profiler_thread(&QVPWriterThread::writer_loop, this)));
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

void QVPWriterThread::stop() {
  m_run_writer_loop = false;
  m_to_write->wake_waiters();
  m_writer_thread->join();
  m_writer_thread.reset();
}

void QVPWriterThread::advance_rotation_time(uint64_t now) {
  if (now < m_rotation_time) return;
  m_rotation_time = next_rotation_time(m_rotation_time.load(), now, m_rotation_duration_s);
}

uint32_t QVPWriterThread::write_buffer(QVPBucketWriter*& writer, QVPBuffer* buf) {
  uint32_t counted = 0;
  std::string no_file;  // why a pending file could not be created
  // Only a buffer its producers filled counts as filled: the idle flush of a
  // forked child hands over buffers that hold a few records, and an idle
  // worker would otherwise go on to prepare (and so copy) whole buffers.
  if (buf->num_bytes >= buf->len_buffer / 2) m_prefault.note_filled();
  if (writer == nullptr && m_file->pending() && buf->num_bytes != 0) {
    Status s = m_file->create_pending_file();
    if (s.ok()) {
      writer = m_file->new_bucket_writer();
    } else {
      no_file = ": " + s.message();
    }
  }
  if (writer == nullptr) {
    if (buf->num_bytes != 0) {
      // The failure that left no file, if any, says which file it was.
      if (no_file.empty()) {
        no_file = ": no trace file is open" +
                  (m_file->open_failure().empty() ? std::string()
                                                  : " (" + m_file->open_failure() + ")");
      }
      uint64_t records = 0, tmin = 0, tmax = 0;
      QVPBucketReader::scan(buf->record_buffer, std::min(buf->num_bytes, buf->len_buffer),
                            &records, &tmin, &tmax);
      m_failures->note_lost(records, no_file);
    }
  } else {
    const uint64_t lost_records = writer->get_lost_records();
    Status s = writer->write_bucket(buf);
    if (s.ok()) {
      counted = buf->num_bytes != 0 ? 1 : 0;
    } else {
      m_failures->note_lost(writer->get_lost_records() - lost_records,
                            " to " + file_ref(m_file->current_tmp_filename()) + ": " +
                                s.message());
    }
  }
  buf->num_bytes = 0;
  // The most recently emptied buffer is handed out first: its pages are
  // present, and the rest of the pool stays untouched.
  m_to_fill->push_front(buf);
  return counted;
}

bool QVPWriterThread::written_through() {
  if (m_to_write->size() != 0) return false;
  // Read after the queue: every buffer popped by then is written when the
  // thread's count has caught up with the pops.
  const uint64_t done = m_completed.load(std::memory_order_acquire);
  return done == m_to_write->pops();
}

void QVPWriterThread::checkpoint_if_idle(QVPBucketWriter* writer, uint32_t buckets) {
  if (!m_checkpoint_when_idle || writer == nullptr || m_to_write->size() != 0) return;
  m_file->checkpoint_header(*writer, buckets, m_env->NowWallNanos());
  // A forked child waits for its next records from here on, often for
  // long (a worker between batches): its compression state is not kept.
  writer->release_idle_pages();
}

std::chrono::nanoseconds QVPWriterThread::turn_wait() const {
  const uint64_t now = m_env->NowWallNanos();
  const uint64_t due = m_rotation_time.load();
  const uint64_t longest = std::chrono::nanoseconds(kLongestTurnWait).count();
  // Due already: one more short turn, and the loop rotates.
  if (due <= now) return std::chrono::milliseconds(1);
  return std::chrono::nanoseconds(std::min(due - now, longest));
}

void QVPWriterThread::prepare_free_buffers() {
  m_prefault.populate_ahead([this] { return !m_run_writer_loop || m_to_write->size() != 0; });
}

void QVPWriterThread::writer_loop() {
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
    m_to_write->pop_wait(&buf, turn_wait());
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
      m_to_write->pop_wait(&buf, turn_wait());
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
      if (buckets != 0 || (writer == nullptr && !m_file->pattern().empty())) {
        RunTotals old;
        if (writer != nullptr) old = run_totals(*writer, buckets);
        const bool had_writer = writer != nullptr;
        const uint32_t count_before = m_file->rotation_count();
        Status s = m_file->rotate_file(&writer, buckets);
        LOG_IF_FAILED(ERROR, s, "Failed to do file rotation!");
        // The old file was completed when the rotation number moved on.
        if (had_writer && m_file->rotation_count() != count_before) {
          totals.add(old);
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
  if (writer != nullptr) m_file->set_end_time(end_wall);

  log_run_summary(totals, buckets, writer, start_us, spin_us, m_file->rotation_count());

  if (writer != nullptr) m_file->add_to_header(*writer, buckets);
  delete writer;
  writer = nullptr;
  m_to_write->set_consumer_running(false);
}

void QVPWriterThread::forget_in_child() {
  if (m_writer_thread) keep_reachable(m_writer_thread.release());
  if (m_loop_bucket_writer != nullptr) keep_reachable(m_loop_bucket_writer);
  m_loop_bucket_writer = nullptr;
  m_run_writer_loop = false;
  m_prefault.reset();
}

}  // namespace qvprofiler
