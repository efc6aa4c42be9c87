// Helpers of the profiler-core tests: a small configuration and the
// annotation records of a finished trace file.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qvprof/qvpregistry.h"

namespace qvprof_test {

struct Annotation {
  uint32_t type = 0;  // annotations::Types
  uint64_t correlation = 0;
  std::string text;  // BEGIN and MARKER: the text up to its NUL
  uint32_t pid = 0;
  uint32_t tid = 0;
  uint32_t device_id = 0;
  uint64_t timestamp = 0;
  std::string payload;  // the whole payload
};

// A "QVPROF" section with small buffers (count x 1 MB) recording to
// `pattern`, plus the extra keys.
qvprofiler::SectionedConfig SmallConfig(const std::string& pattern, int bucket_count = 4,
                                        const qvprofiler::ConfigMap& extra = {});

// Full paths of the trace files (".qvpraw", and ".qvpraw.tmp" when
// with_tmp) of a directory, sorted.
std::vector<std::string> TraceFiles(const std::string& dir, bool with_tmp = false);

// Reads a finished trace file, checking its whole structure and header
// totals, and returns its annotation records in file order.
::testing::AssertionResult ReadAnnotations(const std::string& path, std::vector<Annotation>* out);

// The annotations of one type.
std::vector<Annotation> OfType(const std::vector<Annotation>& all, uint32_t type);

// Checks that ids of BEGIN records are unique and each has exactly one END
// (and no END lacks its BEGIN), allowing `allowed_unmatched` exceptions.
::testing::AssertionResult BeginsMatchEnds(const std::vector<Annotation>& all,
                                           uint64_t allowed_unmatched = 0);

}  // namespace qvprof_test
