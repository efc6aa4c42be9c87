// qvprof-dump: prints the header of each trace file, counts its records per
// hardware type and kind, and checks its structure. Exits 1 when any file
// has a structural fault, 2 on bad usage.
//
//   qvprof-dump [--partial] [--per-tid] FILE...
//
// --partial skips the comparison of the header's counts with the buckets
// (for a file that is still being written). --per-tid adds the CPU record
// counts of every thread.
//
// Output per file (one "key: value" per line after the header dump):
//   file: PATH
//   <header dump>
//   file_size: N
//   header_size: N
//   buckets: N
//   records: N
//   tmin: N / tmax: N / span_ns: N      (only when records > 0)
//   span_ns HWTYPE: N                   (per hardware type present: each
//                                        type has its own clock, e.g. the
//                                        perf clock for CPU records)
//   HWTYPE/KIND: N                      (one line per kind, sorted)
//   cpu_lost_samples: N                 (sum of the LOST records' counts,
//                                        only when there is a LOST record)
//   tid T HWTYPE/KIND: N                (--per-tid: CPU records per thread)
//   structure: OK | structure: FAULT <reason>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <utility>

#include "qvprof/io/qvpfile.h"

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

// CPU record kinds whose counts the dump reads from the payload.
constexpr uint32_t kCpuLost = 4;
// Offset of the dropped-record count in a LOST payload (after id and
// stream_id).
constexpr size_t kLostCountOffset = 16;

// Dumps one file; false on a structural fault.
bool dump_file(const std::string& path, bool partial, bool per_tid) {
  std::cout << "file: " << path << "\n";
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
  uint64_t tmin = UINT64_MAX;
  uint64_t tmax = 0;
  // Hardware type to its smallest and largest timestamp.
  std::map<uint32_t, std::pair<uint64_t, uint64_t>> hw_span;
  qvprofiler::TraceBucketInfo info;
  std::string data;
  while ((s = reader.next_bucket(&info, &data)).ok()) {
    QVPBucketReader walk(data.data(), data.size());
    QVPRecordReader rec;
    while (walk.next(&rec)) {
      ++records;
      ++kinds[{rec.hw_type(), rec.event_type()}];
      if (rec.hw_type() == qvprofiler::CPU) {
        if (per_tid) ++cpu_by_tid[{rec.tid(), rec.event_type()}];
        if (rec.event_type() == kCpuLost && rec.payload_size() >= kLostCountOffset + 8) {
          uint64_t lost;
          std::memcpy(&lost, rec.payload() + kLostCountOffset, sizeof(lost));
          ++lost_records;
          lost_samples += lost;
        }
      }
      if (rec.timestamp() < tmin) tmin = rec.timestamp();
      if (rec.timestamp() > tmax) tmax = rec.timestamp();
      auto span = hw_span.emplace(rec.hw_type(), std::make_pair(rec.timestamp(), rec.timestamp()));
      if (rec.timestamp() < span.first->second.first) span.first->second.first = rec.timestamp();
      if (rec.timestamp() > span.first->second.second) span.first->second.second = rec.timestamp();
    }
  }
  Status fault = s.code() == qvprofiler::error::END_OF_DATA ? Status::OK() : s;
  if (fault.ok() && !partial) fault = reader.check_header_totals();

  std::cout << "file_size: " << reader.file_size() << "\n";
  std::cout << "header_size: " << qvprofiler::get_header_size(reader.header()) << "\n";
  std::cout << "buckets: " << reader.buckets_read() << "\n";
  std::cout << "records: " << records << "\n";
  if (records != 0) {
    std::cout << "tmin: " << tmin << "\n";
    std::cout << "tmax: " << tmax << "\n";
    std::cout << "span_ns: " << (tmax - tmin) << "\n";
    for (const auto& h : hw_span) {
      const char* hw = hw_name(h.first);
      std::cout << "span_ns " << (hw ? std::string(hw) : "HW" + std::to_string(h.first)) << ": "
                << (h.second.second - h.second.first) << "\n";
    }
  }
  for (const auto& k : kinds) {
    std::cout << kind_label(k.first.first, k.first.second) << ": " << k.second << "\n";
  }
  if (lost_records != 0) std::cout << "cpu_lost_samples: " << lost_samples << "\n";
  for (const auto& k : cpu_by_tid) {
    std::cout << "tid " << k.first.first << " " << kind_label(qvprofiler::CPU, k.first.second)
              << ": " << k.second << "\n";
  }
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
    ok = dump_file(argv[i], partial, per_tid) && ok;
  }
  std::cout.flush();
  return ok ? 0 : 1;
}
