// Configuration of the process-wide profiler: defaults, keys, environment
// overrides and refused sizes. Each case runs in its own child process.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include "qvprof/qvpcollectors.h"
#include "qvprof/qvprof.h"
#include "tests/support/child.h"
#include "tests/support/loglines.h"
#include "tests/support/trace_check.h"

namespace qvprofiler {
namespace {

using qvprof_test::CountOccurrences;
using qvprof_test::RunInChild;
using qvprof_test::RunInChildCapturingStderr;
using qvprof_test::TempDir;

constexpr const char* kCountRule = "the number of record buffers must be between 1 and 2147483647";
constexpr const char* kSizeRule = "the record buffer size must be between 1 and 4095 MB";
constexpr const char* kLevelRule =
    "the compression level (setting modulo 1000000) must be between 0 and 9";

TEST(ProfilerConfigTest, DefaultsWithoutSection) {
  std::string err;
  ASSERT_TRUE(RunInChildCapturingStderr(
      [] {
        setenv("QV_CURRENT_HOST", "algo-1", 1);  // no section: the hosted pattern is not applied
        setenv("QVP_BUCKET_COUNT", "3", 1);      // the environment still is
        QVProf& p = QVProf::instance();
        EXPECT_FALSE(p.is_configured());
        ASSERT_TRUE(p.configure({}).ok());
        EXPECT_TRUE(p.is_configured());
        EXPECT_EQ(p.bucket_count(), 3u);
        EXPECT_EQ(p.bucket_size(), 64u << 20);
        EXPECT_EQ(p.compression(), 1000001u);
        EXPECT_EQ(p.output_pattern(), "qvprofiler_%h_%p_%t");
        EXPECT_FALSE(p.follows_forks());
        EXPECT_EQ(p.annotator()->name(), "SharedAnnotator");
        EXPECT_EQ(p.fill_queue()->buffer_size(), 64u << 20);
        EXPECT_FALSE(p.is_active());
        Status again = p.configure({});
        EXPECT_EQ(again.code(), error::FAILED_PRECONDITION);
        EXPECT_EQ(again.message(), "Already configured!");
      },
      &err));
  EXPECT_EQ(CountOccurrences(err, "Quivane"), 0u) << err;
}

TEST(ProfilerConfigTest, KeysAndEnvironment) {
  struct Case {
    const char* name;
    ConfigMap section;
    std::vector<std::pair<const char*, const char*>> env;
    void (*check)(QVProf&);
  } cases[] = {
      {"unshared",
       {{"SharedBuffers", "0"}, {"SharedAnnotations", "0"}, {"BucketSizeMB", "1"}},
       {},
       [](QVProf& p) { EXPECT_EQ(p.annotator()->name(), "Annotator"); }},
      {"shared buffers",
       {{"SharedBuffers", "1"}, {"SharedAnnotations", "0"}, {"BucketSizeMB", "1"}},
       {},
       [](QVProf& p) { EXPECT_EQ(p.annotator()->name(), "SharedAnnotator"); }},
      {"bucket size 1 MB, empty env keeps it",
       {{"BucketSizeMB", "1"}, {"BucketCount", "2"}},
       {{"QVP_BUCKET_SIZE_MB", ""}},
       [](QVProf& p) {
         EXPECT_EQ(p.bucket_size(), 1048576u);
         EXPECT_EQ(p.fill_queue()->buffer_size(), 1048576u);
         EXPECT_EQ(p.fill_queue()->size(), 1u);  // the shared helper holds the other
       }},
      {"env overrides",
       {{"BucketSizeMB", "1"}, {"BucketCount", "2"}, {"Compression", "1000009"}},
       {{"QVP_BUCKET_SIZE_MB", "2"},
        {"QVP_BUCKET_COUNT", "3"},
        {"QVP_BUCKET_COMPRESSION", "0"},
        {"QVP_OUTPUT_FILE_NAME", "/tmp/x_%p"}},
       [](QVProf& p) {
         EXPECT_EQ(p.bucket_size(), 2u << 20);
         EXPECT_EQ(p.bucket_count(), 3u);
         EXPECT_EQ(p.compression(), 0u);
         EXPECT_EQ(p.output_pattern(), "/tmp/x_%p");
       }},
      {"fork follow 'true' reads as false",
       {{"EnableForkFollow", "true"}, {"BucketSizeMB", "1"}},
       {},
       [](QVProf& p) { EXPECT_FALSE(p.follows_forks()); }},
      {"fork follow 1",
       {{"EnableForkFollow", "1"}, {"BucketSizeMB", "1"}},
       {},
       [](QVProf& p) { EXPECT_TRUE(p.follows_forks()); }},
      {"fork follow from env",
       {{"BucketSizeMB", "1"}},
       {{"QVP_ENABLE_FORK_FOLLOW", "1"}},
       [](QVProf& p) { EXPECT_TRUE(p.follows_forks()); }},
      {"record file",
       {{"RecordFile", "/tmp/rf_%p"}, {"BucketSizeMB", "1"}},
       {},
       [](QVProf& p) { EXPECT_EQ(p.output_pattern(), "/tmp/rf_%p"); }},
      {"hosted pattern",
       {{"RecordFile", "/tmp/rf_%p"}, {"BucketSizeMB", "1"}},
       {{"QV_CURRENT_HOST", ""}},
       [](QVProf& p) { EXPECT_EQ(p.output_pattern(), std::string(kHostedOutputPattern)); }},
      // A negative number for a count or size is no number of buffers or
      // megabytes: the setting keeps its default (with a warning) instead of
      // wrapping to 18446744073709551615 and being refused as that.
      {"negative counts keep their default",
       {{"BucketCount", "-1"}, {"BucketSizeMB", "1"}, {"Compression", "-5"}},
       {},
       [](QVProf& p) {
         EXPECT_EQ(p.bucket_count(), 32u);
         EXPECT_EQ(p.compression(), 1000001u);
       }},
      {"negative environment counts keep the section's",
       {{"BucketCount", "3"}, {"BucketSizeMB", "1"}},
       {{"QVP_BUCKET_COUNT", "-1"}, {"QVP_BUCKET_SIZE_MB", "-99999999999999999999"}},
       [](QVProf& p) {
         EXPECT_EQ(p.bucket_count(), 3u);
         EXPECT_EQ(p.bucket_size(), 1u << 20);
       }},
      // A flag is on or off by a number of 0 or more: a negative one keeps
      // the default instead of turning the flag off.
      {"negative flags keep their default",
       {{"SharedAnnotations", "-1"}, {"EnableForkFollow", "1"}, {"BucketSizeMB", "1"}},
       {{"QVP_ENABLE_FORK_FOLLOW", "-1"}},
       [](QVProf& p) {
         EXPECT_EQ(p.annotator()->name(), "SharedAnnotator");
         EXPECT_TRUE(p.follows_forks());
       }},
      // Blanks only are no value, as an empty text: every setting keeps its
      // default, text settings too.
      {"blank values are empty",
       {{"BucketCount", "  "}, {"BucketSizeMB", "1"}, {"RecordFile", "  "},
        {"Compression", "\t"}, {"SharedAnnotations", " "}},
       {{"QVP_OUTPUT_FILE_NAME", " "}, {"QVP_BUCKET_COUNT", " \t"}},
       [](QVProf& p) {
         EXPECT_EQ(p.bucket_count(), 32u);
         EXPECT_EQ(p.compression(), 1000001u);
         EXPECT_EQ(p.output_pattern(), "qvprofiler_%h_%p_%t");
         EXPECT_EQ(p.annotator()->name(), "SharedAnnotator");
       }},
      {"hosted pattern, env wins",
       {{"BucketSizeMB", "1"}},
       {{"QV_CURRENT_HOST", "algo-1"}, {"QVP_OUTPUT_FILE_NAME", "/tmp/env_%p"}},
       [](QVProf& p) { EXPECT_EQ(p.output_pattern(), "/tmp/env_%p"); }},
  };
  for (const Case& c : cases) {
    std::string err;
    EXPECT_TRUE(RunInChildCapturingStderr(
        [&c] {
          for (const auto& e : c.env) setenv(e.first, e.second, 1);
          QVProf& p = QVProf::instance();
          Status s = p.configure({{"QVPROF", c.section}, {"OTHER", {{"x", "y"}}}});
          ASSERT_TRUE(s.ok()) << s.message();
          c.check(p);
        },
        &err))
        << c.name;
    // Each negative setting above is warned about once.
    EXPECT_EQ(CountOccurrences(err, "cannot be negative"),
              std::string(c.name).find("negative") == 0 ? 2u : 0u)
        << c.name << "\n" << err;
    if (std::string(c.name).find("blank") == 0) {
      EXPECT_EQ(CountOccurrences(err, "LOG(WARNING)"), 0u) << c.name << "\n" << err;
    }
    // The warning says that the hosted pattern replaced the section's: only
    // when it did, not when QVP_OUTPUT_FILE_NAME gave the pattern.
    bool hosted = false, env_pattern = false;
    for (const auto& e : c.env) {
      if (std::string(e.first) == "QV_CURRENT_HOST") hosted = true;
      if (std::string(e.first) == "QVP_OUTPUT_FILE_NAME" && e.second[0] > ' ') env_pattern = true;
    }
    EXPECT_EQ(CountOccurrences(err, "Setting output file in Quivane environment is not allowed!"),
              hosted && !env_pattern ? 1u : 0u)
        << c.name;
  }
}

// Collectors that are not built in are reported once each and configuration
// goes on.
TEST(ProfilerConfigTest, UnavailableCollectorsWarnOnce) {
  std::string err;
  ASSERT_TRUE(RunInChildCapturingStderr(
      [] {
        set_collector_factory_for_testing(
            [](CollectorKind, const std::string&, const CollectorPlacement&) {
              return static_cast<QVPDataCollectorBase*>(nullptr);
            });
        QVProf& p = QVProf::instance();
        Status s = p.configure(
            {{"QVPROF", {{"EnableCuda", "1"}, {"EnablePerf", "1"}, {"BucketSizeMB", "1"}}},
             {"PERF", {{"CPU", "0"}}}});
        ASSERT_TRUE(s.ok()) << s.message();
        EXPECT_TRUE(p.is_configured());
      },
      &err));
  EXPECT_EQ(CountOccurrences(err, "LOG(WARNING)"), 2u) << err;
  EXPECT_EQ(CountOccurrences(err, "CUDACollector is not available yet"), 1u) << err;
  EXPECT_EQ(CountOccurrences(err, "PERFCollector is not available yet"), 1u) << err;
}

// Sizes that leave no usable buffers are refused with a message naming the
// setting and quoting its text as written; nothing is created or kept, and
// a later configure with good settings succeeds with its own values. A
// number beyond the setting's range, however large, is refused the same way:
// not limited to the setting's (or 64 bits') largest value with a warning
// and then refused as that number, which the user never wrote.
TEST(ProfilerConfigTest, InvalidSizesAreRefused) {
  struct Case {
    const char* key;  // section key, or environment variable when env is set
    const char* value;
    bool env;
    const char* rule;  // the refusal after "Invalid <key> \"<value>\": "
  } cases[] = {
      {"BucketCount", "0", false, kCountRule},
      {"BucketCount", "2147483648", false, kCountRule},
      {"BucketCount", "4294967297", false, kCountRule},
      {"BucketCount", "18446744073709551616", false, kCountRule},
      {"BucketCount", "0x10", false, kCountRule},  // reads as 0, with a warning
      {"BucketSizeMB", "0", false, kSizeRule},
      {"BucketSizeMB", "4096", false, kSizeRule},
      {"BucketSizeMB", "4294967297", false, kSizeRule},
      {"BucketSizeMB", "99999999999999999999", false, kSizeRule},
      {"Compression", "10", false, kLevelRule},
      {"Compression", "1000010", false, kLevelRule},
      {"Compression", "4294967296", false, kLevelRule},
      {"Compression", "18446744073709551616", false, kLevelRule},
      {"QVP_BUCKET_COUNT", "0", true, kCountRule},
      {"QVP_BUCKET_COUNT", " 2147483648 ", true, kCountRule},
      {"QVP_BUCKET_COUNT", "18446744073709551616", true, kCountRule},
      {"QVP_BUCKET_SIZE_MB", "4096", true, kSizeRule},
      {"QVP_BUCKET_SIZE_MB", "18446744073709551616", true, kSizeRule},
      {"QVP_BUCKET_COMPRESSION", "99", true, kLevelRule},
      {"QVP_BUCKET_COMPRESSION", "18446744073709551616", true, kLevelRule},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string err;
    const std::string refusal =
        std::string("Invalid ") + c.key + " \"" + c.value + "\": " + c.rule;
    EXPECT_TRUE(RunInChildCapturingStderr([&c, &dir, &refusal] {
      QVProf& p = QVProf::instance();
      ConfigMap section = {{"RecordFile", dir.file("t_%p")}};
      if (c.env) {
        setenv(c.key, c.value, 1);
      } else {
        section[c.key] = c.value;
      }
      Status s = p.configure({{"QVPROF", section}});
      EXPECT_EQ(s, Status(error::INVALID_ARGUMENT, refusal));
      EXPECT_FALSE(p.is_configured());
      EXPECT_EQ(p.fill_queue(), nullptr);
      EXPECT_EQ(p.annotator(), nullptr);
      EXPECT_EQ(p.bucket_count(), 32u);
      EXPECT_EQ(p.bucket_size(), 64u);
      EXPECT_EQ(p.compression(), 1000001u);
      EXPECT_EQ(p.output_pattern(), "qvprofiler_%h_%p_%t");
      EXPECT_EQ(p.start_profiling().code(), error::FAILURE);

      if (c.env) unsetenv(c.key);
      Status good = p.configure(qvprof_test::SmallConfig(dir.file("t_%p"), 2));
      ASSERT_TRUE(good.ok()) << good.message();
      EXPECT_EQ(p.bucket_count(), 2u);
      EXPECT_EQ(p.bucket_size(), 1u << 20);
      EXPECT_EQ(p.compression(), 1000001u);
    }, &err)) << c.key
              << "=" << c.value;
    // No number the user did not write: no warning offers a stand-in.
    EXPECT_EQ(CountOccurrences(err, "value it can hold"), 0u) << err;
    EXPECT_TRUE(qvprof_test::TraceFiles(dir.path()).empty());
  }
}

// A NUL in a text that becomes a path is refused: the path would be cut at
// it (and a second start in the process would find the cut name taken).
TEST(ProfilerConfigTest, NulInAPathIsRefused) {
  struct Case {
    const char* section;
    const char* key;
    const char* named;
    ConfigMap qvprof_extra;
  } cases[] = {
      {"QVPROF", "RecordFile", "Invalid RecordFile", {}},
      {"PERF", "CgroupDir", "Invalid CgroupDir", {{"EnablePerf", "1"}}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    EXPECT_TRUE(RunInChild([&c, &dir] {
      QVProf& p = QVProf::instance();
      SectionedConfig config = qvprof_test::SmallConfig(dir.file("t_%p"), 2, c.qvprof_extra);
      config[c.section][c.key] = dir.file(std::string("cut\0/rest", 9));
      Status s = p.configure(config);
      EXPECT_EQ(s.code(), error::INVALID_ARGUMENT) << s.message();
      EXPECT_NE(s.message().find(c.named), std::string::npos) << s.message();
      EXPECT_FALSE(p.is_configured());
      Status good = p.configure(qvprof_test::SmallConfig(dir.file("t_%p"), 2));
      ASSERT_TRUE(good.ok()) << good.message();
    })) << c.key;
    EXPECT_TRUE(qvprof_test::TraceFiles(dir.path()).empty());
  }
}

}  // namespace
}  // namespace qvprofiler
