// Annotation record kinds and payloads. These layouts are part of the
// trace-file format.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvprofiler {
namespace annotations {

enum Types : uint32_t {
  BEGIN = 0,
  END = 1,
  TIME_MARKER = 2,
  MARKER = 3,
  NUM_ANNOTATION_TYPES = 4,
};

// BEGIN and MARKER: the correlation id, then the text and its NUL, padded to
// a multiple of 8 (the padding bytes are not written).
struct msg_begin {
  uint64_t correlation;
  char msg[];
};

// END: the correlation id of the matching BEGIN.
struct msg_end {
  uint64_t correlation;
};

// TIME_MARKER: interleaved raw monotonic and wall-clock readings.
struct time_marker {
  uint64_t monotic[16];
  uint64_t realtime[16];
};

static_assert(sizeof(msg_begin) == 8, "msg_begin header is 8 bytes");
static_assert(offsetof(msg_begin, msg) == 8, "msg_begin text offset");
static_assert(sizeof(msg_end) == 8, "msg_end is 8 bytes");
static_assert(sizeof(time_marker) == 256, "time_marker is 256 bytes");
static_assert(offsetof(time_marker, realtime) == 128, "time_marker realtime offset");

// Largest payload a record can carry: payload_size is 16 bits and payloads
// are multiples of 8.
constexpr uint32_t kMaxPayloadSize = 65528;

// Payload bytes of a BEGIN or MARKER record with a text of text_len bytes.
constexpr uint64_t begin_payload_size(uint64_t text_len) {
  return sizeof(msg_begin) + ((text_len + 8) & ~uint64_t{7});
}

}  // namespace annotations
}  // namespace qvprofiler
