#include "tests/support/trace_check.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "qvprof/annotationstypes.h"
#include "qvprof/io/qvpfile.h"
#include "qvprof/io/qvprecord.h"
#include "tests/support/child.h"

namespace qvprof_test {

using qvprofiler::ConfigMap;
using qvprofiler::SectionedConfig;

SectionedConfig SmallConfig(const std::string& pattern, int bucket_count, const ConfigMap& extra) {
  ConfigMap section = {{"BucketCount", std::to_string(bucket_count)},
                       {"BucketSizeMB", "1"},
                       {"RecordFile", pattern}};
  for (const auto& kv : extra) section[kv.first] = kv.second;
  return SectionedConfig{{"QVPROF", section}};
}

std::vector<std::string> TraceFiles(const std::string& dir, bool with_tmp) {
  auto ends_with = [](const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  std::vector<std::string> out;
  for (const std::string& name : ListDir(dir)) {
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
    if (r.payload.size() >= 8) memcpy(&a.correlation, r.payload.data(), 8);
    if (a.type == qvprofiler::annotations::BEGIN || a.type == qvprofiler::annotations::MARKER) {
      const size_t end = r.payload.find('\0', 8);
      if (end == std::string::npos) {
        return ::testing::AssertionFailure() << path << ": annotation text without NUL";
      }
      a.text = r.payload.substr(8, end - 8);
    }
    out->push_back(a);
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

::testing::AssertionResult BeginsMatchEnds(const std::vector<Annotation>& all,
                                           uint64_t allowed_unmatched) {
  std::map<uint64_t, int> begins, ends;
  for (const auto& a : all) {
    if (a.type == qvprofiler::annotations::BEGIN) {
      if (++begins[a.correlation] > 1) {
        return ::testing::AssertionFailure() << "id " << a.correlation << " begun twice";
      }
    } else if (a.type == qvprofiler::annotations::END) {
      if (++ends[a.correlation] > 1) {
        return ::testing::AssertionFailure() << "id " << a.correlation << " ended twice";
      }
    }
  }
  uint64_t unmatched = 0;
  for (const auto& b : begins) unmatched += ends.count(b.first) ? 0 : 1;
  for (const auto& e : ends) unmatched += begins.count(e.first) ? 0 : 1;
  if (unmatched > allowed_unmatched) {
    return ::testing::AssertionFailure()
           << unmatched << " begin/end records without their pair (" << begins.size() << " begins, "
           << ends.size() << " ends, " << allowed_unmatched << " allowed)";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace qvprof_test
