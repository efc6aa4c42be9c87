// Helpers of the profiler-core tests: a small configuration, annotating on
// the profiler, and the annotation records of a finished trace file.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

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

// Annotates one begin/end pair with `text` on the process-wide profiler.
void AnnotatePair(const char* text);

// The first trace file of process `pid` when recording to "<dir>/trace_%p".
std::string PidTraceFile(const std::string& dir, uint64_t pid);

// Full paths of the trace files (".qvpraw", and ".qvpraw.tmp" when
// with_tmp) of a directory, sorted.
std::vector<std::string> TraceFiles(const std::string& dir, bool with_tmp = false);

// Reads a finished trace file, checking its whole structure and header
// totals, and returns its annotation records in file order.
::testing::AssertionResult ReadAnnotations(const std::string& path, std::vector<Annotation>* out);

// Reads the two finished trace files of a directory (as ReadAnnotations):
// *more gets the one with more BEGIN records, *fewer the other.
::testing::AssertionResult ReadTwoTraces(const std::string& dir, std::vector<Annotation>* more,
                                         std::vector<Annotation>* fewer);

// The annotations of one type.
std::vector<Annotation> OfType(const std::vector<Annotation>& all, uint32_t type);

// The texts of the BEGIN annotations, in order.
std::vector<std::string> BeginTexts(const std::vector<Annotation>& all);

// Checks that ids of BEGIN records are unique and each has exactly one END
// (and no END lacks its BEGIN), allowing `allowed_unmatched` exceptions.
::testing::AssertionResult BeginsMatchEnds(const std::vector<Annotation>& all,
                                           uint64_t allowed_unmatched = 0);

// Reads a finished trace file (as ReadAnnotations) and checks that its BEGIN
// texts are `begin_texts`, that every annotation in it is from `pid`, and
// that every begin has its end.
::testing::AssertionResult TraceFileHolds(const std::string& path, pid_t pid,
                                          const std::vector<std::string>& begin_texts);

}  // namespace qvprof_test
