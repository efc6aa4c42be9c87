#include "qvprof/cuda/qvpcudafork.h"

#include "qvprof/cuda/qvpactivitypool.h"
#include "qvprof/cuda/qvpcudacallback.h"
#include "qvprof/cuda/qvpcudacollector.h"
#include "qvprof/cuda/qvpcudanames.h"
#include "qvprof/cuda/qvpcudarecords.h"
#include "qvprof/qvpfork.h"
#include "qvprof/utils/forkrebuild.h"
#include "qvprof/utils/logging.h"

namespace qvprofiler {

void gpu_atfork_child() {
  // What CUPTI's callbacks reach the collector through; the collector
  // itself is left as it is (see qvpcudafork.h).
  g_api.store(nullptr);
  qvprofiler::helper.store(nullptr);
  to_send.store(nullptr);
  to_parse.store(nullptr);
  g_pool.store(nullptr);
  rotator_switch.store(false);
}

namespace {

// Registered when the library is loaded, before the core's handlers; like
// them it stays registered until the process ends (see qvpfork.h).
const bool g_fork_handlers_registered =
    register_process_fork_handlers(nullptr, nullptr, gpu_atfork_child) == 0;

}  // namespace

void QVPCudaCollector::log_child_once() {
  if (m_child_logged) return;
  m_child_logged = true;
  LOG(INFO) << m_name << ": GPU activity is not recorded in forked children";
}

void QVPCudaCollector::forget_in_child() {
  // The child is single-threaded here; the parent's threads and CUPTI
  // session do not exist for it. Nothing is joined, disabled or freed.
  m_in_child.store(true);
  renew_name_locks_in_child();
  renew_in_child(m_lock);
  renew_in_child(m_time_limiter_mutex);
  renew_in_child(m_cv);
  if (m_to_send) m_to_send->rebuild_in_child([](QVPCuptiActivityBuffer* b) { b->valid_size = 0; });
  if (m_to_parse) m_to_parse->rebuild_in_child([](QVPCuptiActivityBuffer*) {});
  if (m_buffer_rotator != nullptr) keep_reachable(m_buffer_rotator.release());
  if (m_time_limiter != nullptr) keep_reachable(m_time_limiter.release());
  m_subscribed = false;
  m_domain_enabled = false;
  m_enabled_kinds = 0;
  m_subscriber = nullptr;
  rotator_switch.store(false);
  // The parent's refused requests are not the child's.
  m_refused_at_start.store(g_refused_total.load());
  g_api.store(nullptr);
  qvprofiler::helper.store(nullptr);
}

void QVPCudaCollector::after_fork_in_child() { forget_in_child(); }

}  // namespace qvprofiler
