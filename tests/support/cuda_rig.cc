/*
 * Reads the fake CUPTI's call log and the collector's captured stderr for assertions. ControlOps
 * keeps only this process's control calls, dropping entries from forked processes and frequent
 * query calls. ErrorLines keeps the messages of ERROR lines.
 */
#include "tests/support/cuda_rig.h"

#ifdef QVPROF_HAVE_CUDA

#include <unistd.h>

#include "tests/fake_cupti/fake_cupti.h"
#include "tests/support/loglines.h"

namespace qvprof_test {

std::vector<int> ControlOps(uint64_t from) {
  std::vector<int> ops;
  for (const FakeCuptiCall& c : fake_cupti::Log(from)) {
    if (c.pid != getpid() || c.op >= FAKE_CUPTI_NUM_OPS) continue;
    if (c.op == FAKE_CUPTI_OP_GET_TIMESTAMP || c.op == FAKE_CUPTI_OP_ACTIVITY_GET_NEXT_RECORD ||
        c.op == FAKE_CUPTI_OP_GET_RESULT_STRING) {
      continue;
    }
    ops.push_back(c.op);
  }
  return ops;
}

std::vector<std::string> ErrorLines(const std::string& err) {
  std::vector<std::string> out;
  // When err has no "Stalled", find gives npos and substr keeps the whole text.
  for (const auto& l : ParseLogLinesOrFail(err.substr(0, err.find("Stalled")))) {
    if (l.level == "ERROR") out.push_back(l.message);
  }
  return out;
}

}  // namespace qvprof_test

#endif  // QVPROF_HAVE_CUDA
