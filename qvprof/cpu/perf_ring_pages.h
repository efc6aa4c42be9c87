// The size of the ring buffer each perf event of a capture is mapped with
// ("Log2NumPages"): a power of two of data pages, brought into the range
// the reader copes with, and down to what this kernel maps.
//
// Functions without state: no lock taken. They run on the thread that
// configures the capture, and reach the kernel only through the given
// PerfSys (one probe event, opened, mapped and closed again).
#pragma once

#include <cstdint>

namespace qvprofiler {

class PerfSys;

// Largest data-page count (a power of two, at most `pages`) whose ring the
// kernel maps, found by mapping a probe event (a software dummy for the
// calling thread) with ever smaller rings; `pages` when no probe event can
// be opened, or when a mapping fails for another reason than its size
// (permissions and limits are the capture's to report).
uint32_t mappable_pages(PerfSys* sys, uint32_t pages);

// The data pages per event for "Log2NumPages" = l2pages: 2^l2pages, raised
// to 128 (logged at ERROR) below that, 2^20 (logged at ERROR) for an
// exponent beyond 30, then brought down to mappable_pages (logged at
// WARNING). Sizes that may drop events (below 512 pages) or that take much
// memory (beyond 2^20 pages) are logged at WARNING.
uint32_t ring_pages_per_handle(uint32_t l2pages, PerfSys* sys);

}  // namespace qvprofiler
