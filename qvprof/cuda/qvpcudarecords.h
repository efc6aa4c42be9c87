// Record conversion of the GPU collector: CUPTI activity records and traced
// driver API calls become GPU trace records (qvpcudastructs.h) through a
// record helper. Kernel and function names go through the process-wide
// name tables (qvpcudanames.h): a name record is written before the first
// record that refers to the name by id.
//
// Threads: activity buffers are walked on the rotator thread, or on the
// thread that stops or destroys the collector (with the collector's m_lock
// held); write_api_call runs on application threads, in the driver API
// callback. The process-wide helper and pid below are published by the
// collector and read here; a null helper makes a walk skip its records.
//
// Locks, in this order, never more than one at a time: a record helper's
// buff_mutex (inside new_record), a name table's lock (one lookup or
// change, never while a record is reserved), and, in convert_buffer, the
// free queue's queue_lock (one push).
#pragma once

#include <cupti.h>

#include <atomic>
#include <cstdint>

#include "qvprof/cuda/qvpactivitypool.h"
#include "qvprof/cuda/qvpcuptiapi.h"
#include "qvprof/io/qvpbufferrecordhelper.h"

namespace qvprofiler {

// Where converted records go: the collector's record helper and the
// process id written into them.
extern std::atomic<QVPBufferRecordHelper*> helper;
extern std::atomic<int32_t> pid;

// Return addresses kept of a driver API call's stack.
constexpr int kMaxFrames = 32;

// Converts one CUPTI activity record into zero, one or two GPU records
// through h (kernel names go through the process-wide kernel-name table).
void record_activity(QVPBufferRecordHelper* h, int32_t pid, const CUpti_Activity* record);

// Converts the records of one completed activity buffer through the
// process-wide helper and pid. A CUPTI error is retried once at the same
// position; a second one in a row ends the walk. Either way one ERROR line
// is written. A record pointer that does not move forward inside the valid
// bytes, or a record cut off at their end, also ends the walk.
void walk_activity_buffer(const CuptiApi* api, QVPCuptiActivityBuffer* b);

// Converts a completed buffer and returns it to the pool, emptied.
void convert_buffer(const CuptiApi* api, ActivityQueue* free_queue, QVPCuptiActivityBuffer* b);

// Writes the records of one traced driver API call: the function-name
// record when the name has not been written yet, then the CUDA_API record
// with the n return addresses (at most kMaxFrames) as its call chain.
void write_api_call(QVPBufferRecordHelper* h, int32_t pid, int32_t tid, uint32_t domain,
                    uint32_t cbid, const char* symbol_name, uint32_t correlation_id,
                    uint64_t entry_ts, uint64_t end_ts, const uint64_t* frames, int n);

}  // namespace qvprofiler
