/*
 * Writes one CONFIGURATION record for an opened perf event, stamped with the raw monotonic clock,
 * the current CPU and the process id.
 */
#include "qvprof/cpu/qvpperfevents.h"

#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "qvprof/cpu/perfsys.h"
#include "qvprof/utils/utils.h"

namespace qvprofiler {

using namespace perfevent;

// Copies the event's settings into the payload, then asks the kernel for the event's id through
// PERF_EVENT_IOC_ID on its descriptor.
void save_perf_config(QVPBufferRecordHelper* rh, const PerfConfFD& conf, PerfSys* sys) {
  if (rh == nullptr) return;
  const uint64_t now = raw_monotonic_ns();
  const int cpu = sched_getcpu();
  const int32_t pid = static_cast<int32_t>(getpid());
  auto w = rh->new_record(now, cpu_event_word(static_cast<uint32_t>(cpu), CONFIGURATION), pid,
                          pid, 0, sizeof(QVPPerfConfigData));
  if (!w) return;  // dropped and counted by the helper
  auto* p = static_cast<QVPPerfConfigData*>(w.get_payload_store());
  p->config = conf.config;
  p->config1 = conf.config1;
  p->config2 = conf.config2;
  p->type = conf.type;
  p->precise = conf.precise;
  p->sample_period = conf.sampling_rate;
  // A failed query leaves 0, never bytes of an earlier use of the buffer.
  uint64_t id = 0;
  // The record is already reserved at this point, so a failed query still leaves it written, with
  // format_id 0.
  if (sys->Ioctl(static_cast<int>(conf.fd), PERF_EVENT_IOC_ID,
                 reinterpret_cast<unsigned long>(&id)) != 0) {
    id = 0;
  }
  p->format_id = id;
}

}  // namespace qvprofiler
