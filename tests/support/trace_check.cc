/*
 * Checks the traces written by the profiler-core tests. SmallConfig and AnnotatePair drive the
 * profiler, TraceFiles and PidTraceFile locate its output, and ReadAnnotations reads a finished
 * file into Annotation values. OfType, BeginTexts and BeginsMatchEnds work on that list, and
 * TraceFileHolds and ReadTwoTraces combine them into single gtest assertions whose failure carries
 * the path and reason.
 */
#include "tests/support/trace_check.h"

#include <algorithm>
#include <utility>
#include <cstring>
#include <unordered_map>

#include "qvprof/annotationstypes.h"
#include "qvprof/io/qvpfile.h"
#include "qvprof/io/qvprecord.h"
#include "qvprof/qvprof.h"
#include "tests/support/child.h"

namespace qvprof_test {

using qvprofiler::ConfigMap;
using qvprofiler::SectionedConfig;

SectionedConfig SmallConfig(const std::string& pattern, int bucket_count, const ConfigMap& extra) {
  ConfigMap section = {{"BucketCount", std::to_string(bucket_count)},
                       {"BucketSizeMB", "1"},
                       {"RecordFile", pattern}};
  // Extra keys are applied after the defaults, so they can override BucketCount, BucketSizeMB or
  // RecordFile as well.
  for (const auto& kv : extra) section[kv.first] = kv.second;
  return SectionedConfig{{"QVPROF", section}};
}

void AnnotatePair(const char* text) {
  qvprofiler::QVProf& p = qvprofiler::QVProf::instance();
  // The value annotate_begin returns is passed straight to annotate_end, so the pair is closed at
  // once on the calling thread.
  p.annotate_end(p.annotate_begin(text));
}

std::string PidTraceFile(const std::string& dir, uint64_t pid) {
  // E.g. dir "/tmp/x" and pid 42 give "/tmp/x/trace_42_0.qvpraw".
  return dir + "/trace_" + std::to_string(pid) + "_0.qvpraw";
}

std::vector<std::string> TraceFiles(const std::string& dir, bool with_tmp) {
  auto ends_with = [](const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  std::vector<std::string> out;
  for (const std::string& name : ListDir(dir)) {
    // A name ending in ".qvpraw.tmp" does not end in ".qvpraw", so temporary files are listed only
    // when with_tmp is set.
    if (ends_with(name, ".qvpraw") || (with_tmp && ends_with(name, ".qvpraw.tmp"))) {
      out.push_back(dir + "/" + name);
    }
  }
  return out;
}

::testing::AssertionResult ReadAnnotations(const std::string& path, std::vector<Annotation>* out) {
  qvprofiler::TraceFileContents contents;
  qvprofiler::Status s = qvprofiler::read_trace_file(path, &contents);
  if (!s.ok()) return ::testing::AssertionFailure() << path << ": " << s.message();
  // A header end time of 0, or one before the start time, is treated as an unfinished file.
  if (contents.header()->end_time == 0 ||
      contents.header()->end_time < contents.header()->start_time) {
    return ::testing::AssertionFailure() << path << ": header has no final end time";
  }
  out->clear();
  for (const auto& r : contents.records) {
    if (r.hw_type != qvprofiler::ANNOTATION) continue;
    Annotation a;
    a.type = r.event_type;
    a.pid = r.pid;
    a.tid = r.tid;
    a.device_id = r.device_id;
    a.timestamp = r.timestamp;
    a.payload = r.payload;
    // The first 8 payload bytes become the correlation id; a shorter payload leaves it 0.
    if (r.payload.size() >= 8) memcpy(&a.correlation, r.payload.data(), 8);
    if (a.type == qvprofiler::annotations::BEGIN || a.type == qvprofiler::annotations::MARKER) {
      // The text runs from offset 8 to the first NUL at or after it; a BEGIN or MARKER with no NUL
      // fails the read, and other types keep an empty text.
      const size_t end = r.payload.find('\0', 8);
      if (end == std::string::npos) {
        return ::testing::AssertionFailure() << path << ": annotation text without NUL";
      }
      a.text = r.payload.substr(8, end - 8);
    }
    out->push_back(std::move(a));
  }
  return ::testing::AssertionSuccess();
}

std::vector<Annotation> OfType(const std::vector<Annotation>& all, uint32_t type) {
  std::vector<Annotation> out;
  for (const auto& a : all) {
    if (a.type == type) out.push_back(a);
  }
  return out;
}

std::vector<std::string> BeginTexts(const std::vector<Annotation>& all) {
  std::vector<std::string> out;
  for (const auto& a : all) {
    if (a.type == qvprofiler::annotations::BEGIN) out.push_back(a.text);
  }
  return out;
}

::testing::AssertionResult BeginsMatchEnds(const std::vector<Annotation>& all,
                                           uint64_t allowed_unmatched) {
  // One pass over the records, one hash-table entry per id: linear in the
  // number of records, however large the trace.
  constexpr unsigned kBegun = 1, kEnded = 2;
  std::unordered_map<uint64_t, unsigned> seen;
  seen.reserve(all.size());
  uint64_t begins = 0, ends = 0;
  for (const auto& a : all) {
    unsigned bit = 0;
    if (a.type == qvprofiler::annotations::BEGIN) {
      bit = kBegun;
      ++begins;
    } else if (a.type == qvprofiler::annotations::END) {
      bit = kEnded;
      ++ends;
    } else {
      continue;
    }
    // A new id gets a zero state. Its state collects kBegun and kEnded, and seeing the same bit
    // twice fails at once; e.g. BEGIN 5, END 5, END 5 fails on the second END.
    unsigned& state = seen[a.correlation];
    if (state & bit) {
      return ::testing::AssertionFailure()
             << "id " << a.correlation << (bit == kBegun ? " begun twice" : " ended twice");
    }
    state |= bit;
  }
  uint64_t unmatched = 0;
  // This counts ids, not records: an id with only a BEGIN or only an END adds one, so BEGIN 1, END
  // 1, BEGIN 2 gives 1.
  for (const auto& kv : seen) unmatched += kv.second == (kBegun | kEnded) ? 0 : 1;
  if (unmatched > allowed_unmatched) {
    return ::testing::AssertionFailure()
           << unmatched << " begin/end records without their pair (" << begins << " begins, "
           << ends << " ends, " << allowed_unmatched << " allowed)";
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult TraceFileHolds(const std::string& path, pid_t pid,
                                          const std::vector<std::string>& begin_texts) {
  std::vector<Annotation> anns;
  ::testing::AssertionResult read = ReadAnnotations(path, &anns);
  if (!read) return read;
  const std::vector<std::string> texts = BeginTexts(anns);
  // Both order and count must match, and the message lists both sides.
  if (texts != begin_texts) {
    auto list = [](const std::vector<std::string>& v) {
      std::string out = "{";
      for (const auto& t : v) out += " \"" + t + "\"";
      return out + " }";
    };
    return ::testing::AssertionFailure()
           << path << ": BEGIN texts " << list(texts) << ", expected " << list(begin_texts);
  }
  for (const auto& a : anns) {
    // pid is compared as uint32_t, the width the records store.
    if (a.pid != static_cast<uint32_t>(pid)) {
      return ::testing::AssertionFailure()
             << path << ": an annotation of pid " << a.pid << ", not " << pid;
    }
  }
  ::testing::AssertionResult paired = BeginsMatchEnds(anns);
  // The default allowance of zero is used here, so a single unpaired id fails the file.
  if (!paired) return ::testing::AssertionFailure() << path << ": " << paired.message();
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult ReadTwoTraces(const std::string& dir, std::vector<Annotation>* more,
                                         std::vector<Annotation>* fewer) {
  const std::vector<std::string> files = TraceFiles(dir);
  // Exactly two finished files are required; .tmp files are not counted.
  if (files.size() != 2) {
    return ::testing::AssertionFailure() << files.size() << " trace files in " << dir;
  }
  auto r = ReadAnnotations(files[0], more);
  if (!r) return r;
  r = ReadAnnotations(files[1], fewer);
  if (!r) return r;
  // The files are ordered by BEGIN count; on a tie they keep their listing order.
  if (BeginTexts(*more).size() < BeginTexts(*fewer).size()) std::swap(*more, *fewer);
  return ::testing::AssertionSuccess();
}

}  // namespace qvprof_test
