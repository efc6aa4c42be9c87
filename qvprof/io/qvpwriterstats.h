// What a run of the writer thread wrote and at what speed: the totals of the
// files it completed by rotation, and the lines it logs about a file it
// rotates away (VLOG 1) and about the whole run when it ends (INFO).
//
// Only the writer thread uses these, each run on its own stack: no state is
// shared and no lock is taken. The log lines allocate; nothing else here
// does.
#pragma once

#include <cstdint>
#include <string>

#include "qvprof/io/qvpfile.h"

namespace qvprofiler {

// Counts of what was written to one or more files.
struct RunTotals {
  uint64_t buckets = 0;
  uint64_t records = 0;
  uint64_t written = 0;       // bytes in the files
  uint64_t uncompressed = 0;  // record bytes before compression

  void add(const RunTotals& more);
};

// The counts of a bucket writer that wrote `buckets` buckets.
RunTotals run_totals(const QVPBucketWriter& writer, uint32_t buckets);

// The steady clock in microseconds, for a run's timings.
uint64_t steady_us();

// Logs (VLOG 1) what the file being rotated away received.
void log_rotation(const std::string& filename, uint32_t num_buckets, const QVPBucketWriter& w);

// Logs (INFO) the summary of a run that wrote at least one bucket, and
// nothing for one that wrote none. `rotated`: the files the run completed by
// rotation; `writer` and `buckets`: the current file's bucket writer (null
// when none) and the buckets it wrote; `start_us`: steady_us when the run's
// first buffer was written; `spin_us`: the time spent waiting for buffers
// since; `rotation_id`: the current rotation number.
void log_run_summary(const RunTotals& rotated, uint32_t buckets, const QVPBucketWriter* writer,
                     uint64_t start_us, uint64_t spin_us, uint32_t rotation_id);

}  // namespace qvprofiler
