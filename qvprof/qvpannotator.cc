#include "qvprof/qvpannotator.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "qvprof/io/qvprecord.h"
#include "qvprof/utils/logging.h"

namespace qvprofiler {

namespace {

// The process id cannot change except across fork, and the thread id never
// changes for a thread: both are read once and cached, so an annotation
// costs one system query (the CPU number) besides the clock.
std::atomic<int32_t> g_pid{0};
thread_local int32_t t_tid = 0;

int32_t current_pid() {
  int32_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = static_cast<int32_t>(getpid());
    g_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

int32_t current_tid() {
  if (t_tid == 0) t_tid = static_cast<int32_t>(syscall(SYS_gettid));
  return t_tid;
}

QVPRecordEventType annotation_event(annotations::Types type) {
  const int cpu = sched_getcpu();
  QVPRecordEventType ev;
  ev.event_type = type;
  ev.device_id = cpu < 0 ? 255u : static_cast<uint32_t>(cpu) % 256u;
  ev.hw_type = ANNOTATION;
  return ev;
}

std::atomic<bool> g_cut_warned{false};

// Payloads up to this size are copied under the record helper's lock (see
// append_small_record); larger texts are written outside it.
constexpr uint64_t kSmallPayload = 128;

}  // namespace

std::atomic<uint64_t>& QVPAnnotator::counter() {
  static std::atomic<uint64_t> correlation{0};
  return correlation;
}

void QVPAnnotator::refresh_ids_after_fork() {
  g_pid.store(static_cast<int32_t>(getpid()), std::memory_order_relaxed);
  t_tid = 0;
}

QVPAnnotator::QVPAnnotator(const std::string& name, std::shared_ptr<QVPBufferRecordHelper> helper,
                           Env* env)
    : m_name(name), m_helper(std::move(helper)), m_env(env) {
  init_limits();
  generate_offset_record();
}

QVPAnnotator::QVPAnnotator(const std::string& name, QVPQueue<QVPBuffer>* to_fill,
                           QVPQueue<QVPBuffer>* to_write, Env* env)
    : m_name(name),
      m_to_fill(to_fill),
      m_to_write(to_write),
      m_helper(std::make_shared<QVPBufferRecordHelper>(to_fill, to_write, env)),
      m_env(env) {
  init_limits();
  generate_offset_record();
}

void QVPAnnotator::init_limits() {
  size_t max_record = m_helper->max_record_size();
  // 0: the buffers' size is not known (the fill queue owns no block); the
  // 16-bit payload size is then the only bound.
  if (max_record == 0) max_record = kRecordHeaderSize + annotations::kMaxPayloadSize;
  if (max_record < kRecordHeaderSize + 16) {
    m_max_text_len = -1;
    return;
  }
  uint64_t payload = (max_record - kRecordHeaderSize) & ~size_t{7};
  payload = std::min<uint64_t>(payload, annotations::kMaxPayloadSize);
  // payload = 8 + ((len + 8) rounded down to 8) is largest at len = payload - 9.
  m_max_text_len = static_cast<int64_t>(payload) - 9;
}

uint64_t QVPAnnotator::fit_text(uint64_t tag_len) const {
  // Not even an empty text fits: the helper refuses (and counts) the record.
  if (m_max_text_len < 0) return 0;
  if (tag_len <= static_cast<uint64_t>(m_max_text_len)) return tag_len;
  if (!g_cut_warned.exchange(true, std::memory_order_relaxed)) {
    LOG(WARNING) << "Annotation text of " << tag_len << " bytes does not fit one record; cut to "
                 << m_max_text_len << " bytes (this is reported once per process)";
  }
  return static_cast<uint64_t>(m_max_text_len);
}

// One routine for BEGIN and MARKER records. A BEGIN takes the next
// correlation id after the clock and id reads; a MARKER carries 0.
uint64_t QVPAnnotator::write_text_record(annotations::Types type, const char* tag,
                                         uint64_t tag_len) {
  const bool take_id = type == annotations::BEGIN;
  const uint64_t timestamp = m_env->NowWallNanos();
  const int32_t pid = current_pid();
  const int32_t tid = current_tid();
  const QVPRecordEventType ev = annotation_event(type);
  const uint64_t id = take_id ? counter().fetch_add(1) : 0;
  const uint64_t len = tag == nullptr ? 0 : fit_text(tag_len);
  const uint64_t payload = annotations::begin_payload_size(len);
  auto fill = [id, tag, len](void* payload_store) {
    auto* msg = static_cast<annotations::msg_begin*>(payload_store);
    msg->correlation = id;
    if (len != 0) memcpy(msg->msg, tag, len);
    msg->msg[len] = '\0';
  };
  if (payload <= kSmallPayload) {
    m_helper->append_small_record(timestamp, ev, pid, tid, static_cast<uint16_t>(payload), fill);
    return id;
  }
  auto rec = m_helper->new_record(timestamp, ev, pid, tid, 0, static_cast<uint16_t>(payload));
  if (rec.valid()) fill(rec.get_payload_store());
  return id;
}

uint64_t QVPAnnotator::annotate_begin(const char* tag, uint64_t tag_len) {
  return write_text_record(annotations::BEGIN, tag, tag_len);
}

void QVPAnnotator::annotate_marker(const char* tag, uint64_t tag_len) {
  write_text_record(annotations::MARKER, tag, tag_len);
}

void QVPAnnotator::annotate_end(uint64_t corr_id) {
  const uint64_t timestamp = m_env->NowWallNanos();
  const int32_t pid = current_pid();
  const int32_t tid = current_tid();
  const QVPRecordEventType ev = annotation_event(annotations::END);
  m_helper->append_small_record(timestamp, ev, pid, tid, sizeof(annotations::msg_end),
                                [corr_id](void* payload_store) {
                                  static_cast<annotations::msg_end*>(payload_store)->correlation =
                                      corr_id;
                                });
}

Status QVPAnnotator::flush() { return m_helper->flush(); }

void QVPAnnotator::generate_offset_record() {
  const uint64_t timestamp = m_env->NowWallNanos();
  annotations::time_marker tm;
  memset(&tm, 0, sizeof(tm));
  for (int i = 0; i <= 10; ++i) {
    tm.monotic[i] = m_env->NowRawMonotonicNanos();
    tm.realtime[i] = m_env->NowWallNanos();
  }
  for (int i = 11; i < 16; ++i) tm.monotic[i] = m_env->NowRawMonotonicNanos();
  for (int i = 11; i < 16; ++i) tm.realtime[i] = m_env->NowWallNanos();
  const int32_t pid = current_pid();
  const int32_t tid = current_tid();
  const QVPRecordEventType ev = annotation_event(annotations::TIME_MARKER);
  auto rec = m_helper->new_record(timestamp, ev, pid, tid, 0, sizeof(tm));
  if (!rec.valid()) return;
  memcpy(rec.get_payload_store(), &tm, sizeof(tm));
}

}  // namespace qvprofiler
