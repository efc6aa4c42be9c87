// qvprof-dump: prints the header of each trace file, counts its records per
// hardware type and kind, and checks its structure. Exits 1 when any file
// has a structural fault, 2 on bad usage.
//
//   qvprof-dump [--partial] [--per-tid] FILE...
//
// --partial is for a file that is still being written or whose writer was
// killed: it skips the comparison of the header's counts with the buckets,
// and a file that ends inside its last bucket is reported with its complete
// buckets and a "cut:" line; it is sound when everything before the cut is.
// --per-tid adds the CPU record counts of every thread.
//
// A file that is not a regular file (a FIFO, a device) is refused, and any
// failure while reading one file (also running out of memory) is reported
// as that file's FAULT before the next file is read.
//
// Output per file (one "key: value" per line after the header dump):
//   file: PATH
//   <header dump>
//   file_size: N
//   header_size: N
//   buckets: N
//   records: N
//   tmin: N / tmax: N / span_ns: N      (records other than CPU records,
//                                        when there are any: wall clock)
//   cpu_span_ns: N (perf clock)         (CPU records other than
//                                        CONFIGURATION, when there are any:
//                                        the kernel's perf clock)
//   HWTYPE/KIND: N                      (one line per kind, sorted)
//   cpu_lost_samples: N                 (sum of the LOST records' counts,
//                                        only when there is a LOST record)
//   tid T HWTYPE/KIND: N                (--per-tid: CPU records per thread)
//   cut: <where the file ends>          (only with --partial)
//   structure: OK | structure: FAULT <reason>
//
// Header texts and file names are printed with control characters and other
// bytes outside printable ASCII escaped (\n, \t, \xHH).
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <new>
#include <string>
#include <utility>

#include "qvprof/cpu/qvpperfevents.h"
#include "qvprof/io/qvpfile.h"
#include "qvprof/utils/quoted.h"

namespace {

using qvprofiler::QVPBucketReader;
using qvprofiler::QVPRecordReader;
using qvprofiler::QVPTraceFileReader;
using qvprofiler::Status;

const char* hw_name(uint32_t hw) {
  static const char* const kNames[] = {"CPU", "GPU", "VELOK", "DORASK", "ZUMERIL", "ANNOTATION"};
  return hw < sizeof(kNames) / sizeof(kNames[0]) ? kNames[hw] : nullptr;
}

std::string kind_name(uint32_t hw, uint32_t kind) {
  if (hw == qvprofiler::ANNOTATION) {
    static const char* const kAnn[] = {"BEGIN", "END", "TIME_MARKER", "MARKER"};
    if (kind < 4) return kAnn[kind];
  }
  if (hw == qvprofiler::CPU) {
    static const char* const kCpu[] = {"CONFIGURATION", "SAMPLE", "THROTTLE",
                                       "UNTHROTTLE",    "LOST",   "READ",
                                       "MMAP",          "FORK",   "EXIT"};
    if (kind < sizeof(kCpu) / sizeof(kCpu[0])) return kCpu[kind];
  }
  return std::to_string(kind);
}

std::string kind_label(uint32_t hw, uint32_t kind) {
  const char* name = hw_name(hw);
  return (name ? std::string(name) : "HW" + std::to_string(hw)) + "/" + kind_name(hw, kind);
}

// Offset of the dropped-record count in a LOST payload.
constexpr size_t kLostCountOffset = offsetof(qvprofiler::perfevent::QVPPerfLost, lost);

// Dumps one file; false on a structural fault.
bool dump_file(const std::string& path, bool partial, bool per_tid) {
  std::cout << "file: " << qvprofiler::escape_text(path) << "\n";
  QVPTraceFileReader reader;
  Status s = reader.open(path);
  if (!s.ok()) {
    std::cout << "structure: FAULT " << s.message() << "\n";
    return false;
  }
  qvprofiler::dump_qvpfile_header(reader.header(), std::cout);
  std::map<std::pair<uint32_t, uint32_t>, uint64_t> kinds;
  // (tid, kind) of CPU records.
  std::map<std::pair<uint32_t, uint32_t>, uint64_t> cpu_by_tid;
  uint64_t lost_records = 0;
  uint64_t lost_samples = 0;
  uint64_t records = 0;
  // CPU records carry the kernel's perf clock (CONFIGURATION records the
  // raw monotonic clock, which no span uses), the others wall-clock times:
  // each clock gets its own span.
  uint64_t tmin = UINT64_MAX, tmax = 0, wall_records = 0;
  uint64_t cpu_tmin = UINT64_MAX, cpu_tmax = 0, perf_clock_records = 0;
  qvprofiler::TraceBucketInfo info;
  Status fault;
  std::string cut;
  try {
    std::string data;
    while ((s = reader.next_bucket(&info, &data)).ok()) {
      QVPBucketReader walk(data.data(), data.size());
      QVPRecordReader rec;
      while (walk.next(&rec)) {
        ++records;
        ++kinds[{rec.hw_type(), rec.event_type()}];
        if (rec.hw_type() == qvprofiler::CPU) {
          // CONFIGURATION records carry the raw monotonic clock, every
          // other CPU kind the kernel's perf clock.
          if (rec.event_type() != qvprofiler::perfevent::CONFIGURATION) {
            ++perf_clock_records;
            cpu_tmin = std::min(cpu_tmin, rec.timestamp());
            cpu_tmax = std::max(cpu_tmax, rec.timestamp());
          }
          if (per_tid) ++cpu_by_tid[{rec.tid(), rec.event_type()}];
          if (rec.event_type() == qvprofiler::perfevent::LOST &&
              rec.payload_size() >= kLostCountOffset + 8) {
            uint64_t lost;
            std::memcpy(&lost, rec.payload() + kLostCountOffset, sizeof(lost));
            ++lost_records;
            lost_samples += lost;
          }
        } else {
          ++wall_records;
          tmin = std::min(tmin, rec.timestamp());
          tmax = std::max(tmax, rec.timestamp());
        }
      }
    }
    if (s.code() == qvprofiler::error::END_OF_DATA) {
      if (!partial) fault = reader.check_header_totals();
    } else if (partial && reader.last_bucket_cut()) {
      cut = s.message();
    } else {
      fault = s;
    }
  } catch (const std::bad_alloc&) {
    fault = Status(qvprofiler::error::FAILURE,
                   "bucket " + std::to_string(reader.buckets_read()) +
                       ": not enough memory to decompress it");
  } catch (const std::exception& e) {
    fault = Status(qvprofiler::error::FAILURE, e.what());
  }

  std::cout << "file_size: " << reader.file_size() << "\n";
  std::cout << "header_size: " << qvprofiler::get_header_size(reader.header()) << "\n";
  std::cout << "buckets: " << reader.buckets_read() << "\n";
  std::cout << "records: " << records << "\n";
  if (wall_records != 0) {
    std::cout << "tmin: " << tmin << "\n";
    std::cout << "tmax: " << tmax << "\n";
    std::cout << "span_ns: " << (tmax - tmin) << "\n";
  }
  if (perf_clock_records != 0) {
    std::cout << "cpu_span_ns: " << (cpu_tmax - cpu_tmin) << " (perf clock)\n";
  }
  for (const auto& k : kinds) {
    std::cout << kind_label(k.first.first, k.first.second) << ": " << k.second << "\n";
  }
  if (lost_records != 0) std::cout << "cpu_lost_samples: " << lost_samples << "\n";
  for (const auto& k : cpu_by_tid) {
    std::cout << "tid " << k.first.first << " " << kind_label(qvprofiler::CPU, k.first.second)
              << ": " << k.second << "\n";
  }
  if (!cut.empty()) std::cout << "cut: the last bucket is incomplete: " << cut << "\n";
  if (fault.ok()) {
    std::cout << "structure: OK\n";
    return true;
  }
  std::cout << "structure: FAULT " << fault.message() << "\n";
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  bool partial = false;
  bool per_tid = false;
  int first = 1;
  for (; first < argc; ++first) {
    if (std::strcmp(argv[first], "--partial") == 0) {
      partial = true;
    } else if (std::strcmp(argv[first], "--per-tid") == 0) {
      per_tid = true;
    } else {
      break;
    }
  }
  if (first >= argc) {
    std::fprintf(stderr, "usage: %s [--partial] [--per-tid] FILE...\n", argv[0]);
    return 2;
  }
  bool ok = true;
  for (int i = first; i < argc; ++i) {
    if (i > first) std::cout << "\n";
    bool file_ok = false;
    try {
      file_ok = dump_file(argv[i], partial, per_tid);
    } catch (const std::exception& e) {
      std::cout << "structure: FAULT " << e.what() << "\n";
    }
    ok = file_ok && ok;
    std::cout.flush();  // what was found so far stays, whatever comes next
  }
  std::cout.flush();
  return ok ? 0 : 1;
}
