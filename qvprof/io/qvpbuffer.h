// A fixed-size record buffer: an 8-byte header followed by the records.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvprofiler {

struct QVPBuffer {
  uint32_t len_buffer;  // usable bytes of record_buffer
  uint32_t num_bytes;   // bytes reserved for records so far
  char record_buffer[];
};

static_assert(sizeof(QVPBuffer) == 8, "buffer header is 8 bytes");
static_assert(offsetof(QVPBuffer, num_bytes) == 4, "num_bytes offset");
static_assert(offsetof(QVPBuffer, record_buffer) == 8, "record_buffer offset");

}  // namespace qvprofiler
