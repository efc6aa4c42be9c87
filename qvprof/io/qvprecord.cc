/*
 * Packs return addresses two per CallChain entry, zero-filling the second half of an odd last
 * entry.
 */
#include "qvprof/io/qvprecord.h"

namespace qvprofiler {

void pack_callchain(const uint64_t* addrs, uint64_t n, CallChain* out) {
  const uint64_t entries = callchain_entries(n);
  for (uint64_t k = 0; k < entries; ++k) {
    out[k].from = addrs[2 * k];
    // n=3 gives the entries {a0,a1},{a2,0}.
    out[k].to = (2 * k + 1 < n) ? addrs[2 * k + 1] : 0;
  }
}

}  // namespace qvprofiler
