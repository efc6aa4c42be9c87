// The cgroup target ("CgroupDir"): which directories configure takes, how
// a refusal at start names the directory, and that its descriptor is
// closed again.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>

#include "qvprof/cpu/qvpperfcollector.h"
#include "qvprof/cpu/qvpperfhandler.h"
#include "qvprof/utils/quoted.h"
#include "tests/support/child.h"
#include "tests/support/fake_perf_kernel.h"
#include "tests/support/loglines.h"
#include "tests/support/perf_check.h"
#include "tests/support/perf_config_fakes.h"

namespace qvprofiler {
namespace {

using qvprof_test::CountOccurrences;
using qvprof_test::MapLimitSys;
using qvprof_test::Software;

// A directory of a cgroup file system (version 2 or 1) mounted here, or "".
std::string MountedCgroupDir() {
  std::istringstream in(qvprof_test::ReadFile("/proc/self/mounts"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string source, dir, type;
    fields >> source >> dir >> type;
    if (type == "cgroup2" || type == "cgroup") return dir;
  }
  return "";
}

TEST(PerfConfigureTest, CgroupDirectory) {
  qvprof_test::TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string file = dir.file("plain");
  qvprof_test::WriteFile(file, "x");
  struct Case {
    std::string path;
    bool real_fs_type;  // false: every directory counts as a cgroup
    bool ok;
    std::string message;  // part of the refusal
  } cases[] = {
      {dir.path() + "/missing", false, false, "Cannot open cgroup directory " + dir.path()},
      {fifo, false, false, "Cannot open cgroup directory " + fifo},
      {file, false, false, "Cannot open cgroup directory " + file},
      {dir.path(), false, true, ""},
      // A directory the kernel would refuse only at start, with a bare "Bad
      // file descriptor", is refused here, named.
      {dir.path(), true, false,
       "Cgroup directory " + dir.path() + " is not a cgroup the kernel accepts"},
      {"/tmp", true, false, "Cgroup directory /tmp is not a cgroup the kernel accepts"},
      {MountedCgroupDir(), true, true, ""},
  };
  for (const Case& c : cases) {
    if (c.path.empty()) continue;  // no cgroup file system mounted here
    // A FIFO must not block: the child is bounded.
    std::string err;
    ASSERT_TRUE(qvprof_test::RunInChildCapturingStderr(
        [&] {
          MapLimitSys sys(1u << 18);
          sys.real_fs_type = c.real_fs_type;
          QVPPerfHandler h(nullptr, nullptr, &sys);
          Status s = h.configure(Software({{"CgroupDir", c.path}}));
          if (c.ok) {
            EXPECT_TRUE(s.ok()) << s;
            EXPECT_GE(h.cgroup_fd(), 0);
            EXPECT_NE(fcntl(static_cast<int>(h.cgroup_fd()), F_GETFD) & FD_CLOEXEC, 0);
          } else {
            EXPECT_EQ(s.code(), error::INVALID_ARGUMENT) << c.path;
            EXPECT_NE(s.message().find(c.message), std::string::npos) << s;
            EXPECT_EQ(h.cgroup_fd(), -1);
            EXPECT_FALSE(h.configured());
          }
        },
        &err, 20))
        << c.path;
    if (c.real_fs_type && !c.ok) {
      EXPECT_EQ(CountOccurrences(err, "LOG(ERROR)"), 1u) << err;
      EXPECT_EQ(CountOccurrences(err, c.message), 1u) << err;
    }
  }
}

// A cgroup directory the kernel refuses when the capture starts (EBADF or
// ENOENT, as for a version-1 hierarchy without the perf_event controller):
// the failure names the directory. Other refusals name it too, and so does
// the ERROR line listing the refused attribute (not the descriptor that
// stood for the directory, as a "PID").
TEST(PerfConfigureTest, CgroupRefusedAtStartIsNamed) {
  qvprof_test::TempDir dir;
  struct Case {
    int err;
    std::string message;
  } cases[] = {
      {EBADF, "Cgroup directory " + dir.path() +
                  " is not a cgroup the kernel accepts for perf events: Bad file descriptor"},
      {ENOENT, "Cgroup directory " + dir.path() +
                   " is not a cgroup the kernel accepts for perf events: No such file or "
                   "directory"},
      {EACCES, "Permission denied (perf events of cgroup directory " + dir.path() + ")"},
  };
  for (const Case& c : cases) {
    // The process-wide probe of the first start is part of each scenario.
    std::string err;
    EXPECT_TRUE(qvprof_test::RunInChildCapturingStderr(
        [&] {
          qvprof_test::FakePerfKernel kernel;
          QVPQueue<QVPBuffer> fill(4, 1 << 16), write;
          QVPPerfCollector col("PERFCollector", &fill, &write, &kernel);
          ASSERT_TRUE(col.configure(Software({{"CgroupDir", dir.path()}})).ok());
          kernel.reset_counts();
          // The first start opens the probe event first; the next open is
          // the first event on the cgroup.
          kernel.fail_open_at = QVPPerfHandler::perf_init_done ? 0 : 1;
          kernel.fail_open_errno = c.err;
          Status s = col.start_profiling();
          EXPECT_EQ(s, Status(error::FAILURE, c.message));
          EXPECT_EQ(kernel.open_descriptors(), 0);
        },
        &err, 20))
        << c.err;
    EXPECT_EQ(CountOccurrences(err, "LOG(ERROR)"), 2u) << err;
    EXPECT_EQ(CountOccurrences(err, "| cgroup=" + quoted_text(dir.path()) + ", CPU="), 1u) << err;
    EXPECT_EQ(CountOccurrences(err, "PID="), 0u) << err;
  }
}

// The same with the real kernel: a cgroup directory of a version-1
// hierarchy without the perf_event controller passes configure (it is a
// cgroup) and is refused at start, named.
TEST(PerfConfigureTest, CgroupWithoutPerfEventsIsNamedByTheKernel) {
  QVP_REQUIRE_PERF();
  std::string path;
  std::istringstream in(qvprof_test::ReadFile("/proc/self/mounts"));
  std::string line;
  while (path.empty() && std::getline(in, line)) {
    std::istringstream fields(line);
    std::string source, dir, type, options;
    fields >> source >> dir >> type >> options;
    if (type == "cgroup" && options.find("perf_event") == std::string::npos) path = dir;
  }
  if (path.empty()) GTEST_SKIP() << "no version-1 cgroup hierarchy without perf_event here";
  ASSERT_TRUE(qvprof_test::RunInChild(
      [&] {
        QVPQueue<QVPBuffer> fill(4, 1 << 16), write;
        QVPPerfCollector col("PERFCollector", &fill, &write);
        ASSERT_TRUE(col.configure(Software({{"CgroupDir", path}})).ok());
        Status s = col.start_profiling();
        ASSERT_FALSE(s.ok());
        EXPECT_NE(s.message().find("Cgroup directory " + path +
                                   " is not a cgroup the kernel accepts for perf events"),
                  std::string::npos)
            << s;
        EXPECT_EQ(qvprof_test::CountPerfFds(), 0);
      },
      60));
}

// The cgroup directory's descriptor is closed when the handler is
// configured again (a refused configuration keeps none) and when it is
// destroyed: collectors configured and deleted over and over, as failed
// profiler configurations do, leave the process's descriptors as they were.
TEST(PerfConfigureTest, CgroupDescriptorIsClosedOnReconfigureAndDestruction) {
  qvprof_test::TempDir dir;
  ASSERT_TRUE(qvprof_test::RunInChild([&dir] {
    MapLimitSys sys(1u << 18);
    QVPQueue<QVPBuffer> fill(2, 4096), write;
    const ConfigMap good = Software({{"CgroupDir", dir.path()}});
    ConfigMap refused = good;
    refused["PerfSampleType"] = std::to_string(743 | PERF_SAMPLE_READ);
    const ConfigMap missing = Software({{"CgroupDir", dir.file("missing")}});
    const size_t before = qvprof_test::ListDir("/proc/self/fd").size();
    for (int i = 0; i < 5; ++i) {
      QVPPerfCollector col("PERFCollector", &fill, &write, &sys);
      ASSERT_TRUE(col.configure(good).ok());
      EXPECT_GE(col.handler()->cgroup_fd(), 0);
      EXPECT_FALSE(col.configure(refused).ok());
      EXPECT_EQ(col.handler()->cgroup_fd(), -1);
      ASSERT_TRUE(col.configure(good).ok());
      ASSERT_TRUE(col.configure(good).ok());
      EXPECT_EQ(qvprof_test::ListDir("/proc/self/fd").size(), before + 1);
      EXPECT_FALSE(col.configure(missing).ok());
      EXPECT_EQ(col.handler()->cgroup_fd(), -1);
      ASSERT_TRUE(col.configure(good).ok());
      // Without a directory the events follow "PID" again.
      ASSERT_TRUE(col.configure(Software()).ok());
      EXPECT_EQ(col.handler()->cgroup_fd(), -1);
      ASSERT_TRUE(col.configure(good).ok());
    }
    EXPECT_EQ(qvprof_test::ListDir("/proc/self/fd").size(), before);
  }));
}

}  // namespace
}  // namespace qvprofiler
