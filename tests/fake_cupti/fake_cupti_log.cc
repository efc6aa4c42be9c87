/*
 * Keeps a fixed-size call log in a shared memory mapping laid out as one header followed by entry
 * slots. The mapping is created when the library loads, so children forked later write into the
 * same memory. LogCall claims a slot by atomically bumping the header's next index, fills it, and
 * publishes it with a release store of ready; readers accept a slot only after an acquire load
 * sees ready set. Per-code counts grow on every call, while the mask only decides which codes also
 * get an entry. Claims past capacity are counted as dropped.
 */
#include "tests/fake_cupti/fake_cupti_log.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace fake_cupti {
namespace {

static_assert(sizeof(FakeCuptiCall) == 64, "log entry layout");
static_assert(sizeof(FakeCuptiLogFileHeader) == 256, "log header layout");

// With 64-byte entries this gives 262144 slots after the header.
constexpr uint64_t kCapacity = uint64_t{1} << 18;  // 16 MiB of entries

struct Region {
  FakeCuptiLogFileHeader* header = nullptr;
  FakeCuptiCall* entries = nullptr;
};

Region MapRegion() {
  const size_t bytes = sizeof(FakeCuptiLogFileHeader) + kCapacity * sizeof(FakeCuptiCall);
  void* mem = MAP_FAILED;
  const char* path = getenv("FAKE_CUPTI_LOG_FILE");
  // An unset or empty FAKE_CUPTI_LOG_FILE falls back to an anonymous shared mapping. So does any
  // failure to open, size or map the file.
  if (path != nullptr && *path != '\0') {
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      if (ftruncate(fd, static_cast<off_t>(bytes)) == 0) {
        mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      }
      // The mapping stays valid after the descriptor is closed.
      close(fd);
    }
  }
  if (mem == MAP_FAILED) {
    mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  }
  if (mem == MAP_FAILED) abort();  // a test library without its log is useless
  Region r;
  r.header = static_cast<FakeCuptiLogFileHeader*>(mem);
  // Entries begin right after the 256-byte header.
  r.entries = reinterpret_cast<FakeCuptiCall*>(r.header + 1);
  memcpy(r.header->magic, "FAKECUPT", 8);
  r.header->version = FAKE_CUPTI_CONTROL_VERSION;
  r.header->entry_size = sizeof(FakeCuptiCall);
  r.header->capacity = kCapacity;
  return r;
}

// Mapped when the library is loaded, before any fork of the test.
const Region& TheRegion() {
  // A function-local static, so the mapping is made exactly once, on first use, even if LogCall
  // runs before the load-time constructor below.
  static const Region region = MapRegion();
  return region;
}
// Mapping at load makes the region exist before any fork, so parent and children share one mapping
// instead of each making its own.
__attribute__((constructor)) void MapAtLoad() { TheRegion(); }

// All bits are set, so every code is logged until fake_cupti_set_log_mask narrows it. ResetLog
// sets it back to all bits.
std::atomic<uint64_t> g_mask{~uint64_t{0}};

}  // namespace

int32_t Tid() { return static_cast<int32_t>(syscall(SYS_gettid)); }

void LogCall(int code, uint32_t result, uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3) {
  const Region& r = TheRegion();
  if (code < 0 || code >= FAKE_CUPTI_NUM_CODES) return;
  // Counted before the mask check, so call counts stay complete even for codes left out of the
  // log.
  __atomic_fetch_add(&r.header->counts[code], 1, __ATOMIC_RELAXED);
  if ((g_mask.load(std::memory_order_relaxed) & (uint64_t{1} << code)) == 0) return;
  // The index is claimed before the capacity check, so next keeps growing past capacity. Readers
  // clamp it to capacity.
  const uint64_t i = __atomic_fetch_add(&r.header->next, 1, __ATOMIC_SEQ_CST);
  if (i >= r.header->capacity) {
    __atomic_fetch_add(&r.header->dropped, 1, __ATOMIC_RELAXED);
    return;
  }
  FakeCuptiCall& e = r.entries[i];
  e.seq = i;
  e.op = code;
  e.pid = static_cast<int32_t>(getpid());
  e.tid = Tid();
  e.result = result;
  e.arg[0] = a0;
  e.arg[1] = a1;
  e.arg[2] = a2;
  e.arg[3] = a3;
  e.reserved = 0;
  // ready is written last with release order, so a reader that sees 1 also sees every field
  // written above.
  __atomic_store_n(&e.ready, 1u, __ATOMIC_RELEASE);
}

void ResetLog() {
  const Region& r = TheRegion();
  uint64_t used = __atomic_load_n(&r.header->next, __ATOMIC_SEQ_CST);
  if (used > r.header->capacity) used = r.header->capacity;
  // Only claimed slots are cleared, at most capacity of them, and their ready goes back to 0
  // before next is reset.
  for (uint64_t i = 0; i < used; ++i) __atomic_store_n(&r.entries[i].ready, 0u, __ATOMIC_RELEASE);
  for (uint64_t& c : r.header->counts) __atomic_store_n(&c, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&r.header->dropped, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&r.header->next, 0, __ATOMIC_SEQ_CST);
  g_mask.store(~uint64_t{0});
}

}  // namespace fake_cupti

using fake_cupti::TheRegion;

extern "C" {

uint64_t fake_cupti_log_size(void) {
  const uint64_t n = __atomic_load_n(&TheRegion().header->next, __ATOMIC_SEQ_CST);
  return n < TheRegion().header->capacity ? n : TheRegion().header->capacity;
}

uint64_t fake_cupti_log_capacity(void) { return TheRegion().header->capacity; }

uint64_t fake_cupti_log_dropped(void) {
  return __atomic_load_n(&TheRegion().header->dropped, __ATOMIC_RELAXED);
}

int fake_cupti_log_get(uint64_t i, FakeCuptiCall* out) {
  if (out == nullptr || i >= fake_cupti_log_size()) return 0;
  const FakeCuptiCall& e = TheRegion().entries[i];
  // A claimed slot whose writer has not yet set ready reads as absent and returns 0, the same as
  // any index at or past the clamped size.
  if (__atomic_load_n(&e.ready, __ATOMIC_ACQUIRE) == 0) return 0;
  *out = e;
  return 1;
}

uint64_t fake_cupti_call_count(int op) {
  if (op < 0 || op >= FAKE_CUPTI_NUM_CODES) return 0;
  return __atomic_load_n(&TheRegion().header->counts[op], __ATOMIC_RELAXED);
}

void fake_cupti_set_log_mask(uint64_t mask) { fake_cupti::g_mask.store(mask); }

}  // extern "C"
