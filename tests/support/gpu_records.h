// Helpers of the GPU tests: reading back the records a record helper wrote,
// and building CUPTI activity records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qvprof/io/qvpbufferrecordhelper.h"
#include "qvprof/io/qvpfile.h"
#include "qvprof/io/qvpqueue.h"

namespace qvprof_test {

// Hands the helper's partly filled buffer over (when h is not null), then
// reads every record waiting in `write`, in order, walking each buffer with
// the trace reader; the buffers go back to `fill`, emptied.
std::vector<qvprofiler::TraceRecord> TakeRecords(qvprofiler::QVPBufferRecordHelper* h,
                                                 qvprofiler::QVPQueue<qvprofiler::QVPBuffer>* fill,
                                                 qvprofiler::QVPQueue<qvprofiler::QVPBuffer>* write);

// The records of GPU hardware type with the given event word.
std::vector<qvprofiler::TraceRecord> WithWord(const std::vector<qvprofiler::TraceRecord>& all,
                                              uint32_t word);

// A payload viewed as T (copied out; payloads need not be aligned for T).
template <typename T>
T PayloadAs(const qvprofiler::TraceRecord& r) {
  T t{};
  __builtin_memcpy(&t, r.payload.data(), r.payload.size() < sizeof(T) ? r.payload.size() : sizeof(T));
  return t;
}

// The name text of a kernel_name payload (up to its NUL).
std::string NameOf(const qvprofiler::TraceRecord& r);

}  // namespace qvprof_test
