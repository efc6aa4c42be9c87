// Activity records of the fake CUPTI: the size of each kind's record in a
// buffer, deterministic sample records, and the walk of a buffer.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace fake_cupti {

// Bytes a record of `kind` takes in a buffer (a multiple of 8).
size_t RecordSize(uint32_t kind);

// What cuptiActivityGetNextRecord returns for this buffer and position;
// *record is changed only on success.
uint32_t NextRecord(const uint8_t* buffer, size_t valid_size, uint8_t** record);

// Text of a CUPTI result, or nullptr for a code CUPTI does not define.
const char* ResultName(uint32_t result);

}  // namespace fake_cupti
