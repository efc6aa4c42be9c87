// Switching CUPTI on and off for the GPU collector. The capture flags of
// QVP_CUDA_CONFIG (read at every start; a warning about its text is not
// repeated while the text stays the same) select the activity kinds and
// whether driver API calls are traced. Switching on subscribes first (when
// another tool owns CUPTI, nothing of ours may be left in its session),
// then enables the driver API domain, registers the buffer callbacks
// (qvpactivitypool.h) and enables the selected activity kinds. Switching
// off turns the domain off, unsubscribes, disables the kinds whose enabling
// succeeded and forces a flush, which completes the buffers CUPTI still
// holds. Every failing call is logged with an ERROR line naming it; a
// failed subscription leaves CUPTI off until the next start tries again.
//
// The collector's members enable_cupti_locked and disable_cupti_locked are
// defined in qvpcuptisession.cc. Threads: the controlling thread (start,
// stop, destructor) or the time limiter ending the capture, always with the
// collector's m_lock held; they take no lock of their own, but CUPTI's
// forced flush may run the buffer callbacks on the calling thread (a
// queue's queue_lock, innermost). Never called in a forked child.
#pragma once

#include <cstdint>

namespace qvprofiler {

// Capture flags of QVP_CUDA_CONFIG.
enum QVP_CUDA_CONFIGS : uint64_t {
  A_KERNEL = 1,
  A_CONTEXT = 2,
  A_DRIVER = 4,
  A_RUNTIME = 8,
  A_MEMCOPY = 16,
  A_MEMSET = 32,
  A_NAME = 64,
  A_SYNC = 128,
  CB_DRIVER = 1ull << 32,
  CB_RUNTIME = 1ull << 33,
};

constexpr uint64_t DEFAULT_CUPTI_CONFIG = 0x3000000ffull;

}  // namespace qvprofiler
