// Job metadata: key lookup in the configuration text, the order of sources,
// and the bounded read of the resource configuration file.
#include "qvprof/utils/qvpmetadata.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/loglines.h"

namespace qvprofiler {
namespace {

using qvprof_test::LogLine;
using qvprof_test::ParseLogLinesOrFail;
using qvprof_test::RunInChild;
using qvprof_test::RunInChildCapturingStderr;
using qvprof_test::TempDir;
using qvprof_test::WriteFile;

// read_key on a copy of the text in a heap block of exactly its size, so
// that the address sanitizer sees any read past the end.
std::string ReadKeyExact(const std::string& text, const std::string& key) {
  std::unique_ptr<char[]> exact(new char[text.size()]);
  memcpy(exact.get(), text.data(), text.size());
  return QVTrainingJobConfiguration(std::string(exact.get(), text.size())).read_key(key);
}

TEST(ReadKeyTest, Table) {
  const struct {
    std::string text, key, value;
  } cases[] = {
      {R"({"current_host": "algo-1"})", "current_host", "algo-1"},
      {R"({"current_host":"algo-1"})", "current_host", "algo-1"},
      {R"({"current_host" : "algo-1"})", "current_host", ""},  // blank before the colon
      {R"({"current_host": ""})", "current_host", ""},
      {R"({"current_host":""})", "current_host", ""},
      {R"({"n": 42, "x": "y"})", "n", "42, "},  // not a string: up to the next quote
      {R"({"flag":true})", "flag", ""},         // no quote after it at all
      {R"({"a": {"current_host": "inner"}, "current_host": "outer"})", "current_host", "inner"},
      {R"({"current_hosts": ["h"], "current_host": "h2"})", "current_host", "h2"},
      {R"("k":  "v")", "k", " "},  // only one blank is skipped
      {"{}", "k", ""},
      {"", "k", ""},
      // The text ends at or right after the pattern, or the value's quote
      // never closes.
      {R"({"k":)", "k", ""},
      {R"({"k": )", "k", ""},
      {R"({"k":")", "k", ""},
      {R"({"k": ")", "k", ""},
      {R"({"k": "abc)", "k", ""},
      {R"({"k":"abc)", "k", ""},
      {R"("k":"x")", "k", "x"},
      {R"("k": "x")", "k", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadKeyExact(c.text, c.key), c.value) << c.text;
  }
}

// The environment of one source-order case (nullopt: unset).
struct MetadataCase {
  const char* name;
  std::string resource_text;
  std::optional<std::string> training_env, current_host, job_orl;
  std::string config_text;  // what the configuration holds
  JobMetadata expected;     // hostname "*": the system's host name
};

std::string SystemHostname() {
  char buf[4096] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
}

void SetOrUnset(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

TEST(MetadataTest, SourcesInOrder) {
  const std::string env_json =
      R"({"current_host": "env-host", "instance_type": "ml.env", "job_name": "env-job"})";
  const std::string file_json =
      R"({"current_host":"file-host","instance_type":"ml.file","job_name":"file-job"})";
  const std::vector<MetadataCase> cases = {
      {"nothing", "", std::nullopt, std::nullopt, std::nullopt, "{}", {"", "*", ""}},
      {"empty training env", "", "", std::nullopt, std::nullopt, "", {"", "*", ""}},
      {"variables only", "", std::nullopt, "var-host", "var-job", "{}",
       {"", "var-host", "var-job"}},
      {"training env wins over variables", "", env_json, "var-host", "var-job", env_json,
       {"ml.env", "env-host", "env-job"}},
      {"file wins over everything", file_json, env_json, "var-host", "var-job", file_json,
       {"ml.file", "file-host", "file-job"}},
      {"file without keys hides training env", R"({"instance_type": "ml.f"})", env_json,
       "var-host", "var-job", R"({"instance_type": "ml.f"})", {"ml.f", "var-host", "var-job"}},
      {"empty values fall through", R"({"current_host": "", "job_name": ""})", std::nullopt,
       "var-host", "var-job", R"({"current_host": "", "job_name": ""})",
       {"", "var-host", "var-job"}},
      {"empty host variable", "{}", std::nullopt, "", "", "{}", {"", "", ""}},
  };
  ASSERT_TRUE(RunInChild([&] {
    const std::string system_host = SystemHostname();
    for (const MetadataCase& c : cases) {
      SetOrUnset("QV_TRAINING_ENV", c.training_env);
      SetOrUnset("QV_CURRENT_HOST", c.current_host);
      SetOrUnset("QV_JOB_ORL", c.job_orl);
      const QVTrainingJobConfiguration config(
          QVTrainingJobConfiguration::fetch_from(c.resource_text));
      EXPECT_EQ(config.text(), c.config_text) << c.name;
      const JobMetadata md = resolve_metadata(config);
      EXPECT_EQ(md.instance_type, c.expected.instance_type) << c.name;
      EXPECT_EQ(md.hostname, c.expected.hostname == "*" ? system_host : c.expected.hostname)
          << c.name;
      EXPECT_EQ(md.job_orl, c.expected.job_orl) << c.name;
      EXPECT_EQ(resolve_hostname(config), md.hostname) << c.name;
      EXPECT_EQ(resolve_job_orl(config), md.job_orl) << c.name;
    }
  }));
}

TEST(MetadataTest, ProductPathAbsentFallsBackToEnvironment) {
  struct stat st;
  if (stat(kResourceConfigPath, &st) == 0) GTEST_SKIP() << kResourceConfigPath << " exists";
  EXPECT_STREQ(kResourceConfigPath, "/opt/ml/input/config/resourceconfig.json");
  ASSERT_TRUE(RunInChild([] {
    unsetenv("QV_TRAINING_ENV");
    unsetenv("QV_JOB_ORL");
    setenv("QV_CURRENT_HOST", "h", 1);
    EXPECT_EQ(QVTrainingJobConfiguration::fetch(), "{}");
    // The variables are read on every call; only the file is read once.
    setenv("QV_TRAINING_ENV", R"({"job_name": "j", "instance_type": "t"})", 1);
    EXPECT_EQ(QVTrainingJobConfiguration().text(), R"({"job_name": "j", "instance_type": "t"})");
    const JobMetadata md = resolve_metadata();
    EXPECT_EQ(md.instance_type, "t");
    EXPECT_EQ(md.hostname, "h");
    EXPECT_EQ(md.job_orl, "j");
  }));
}

// What reading one resource file gives and logs.
struct FileRead {
  std::string text;
  std::vector<LogLine> logs;
};

FileRead ReadInChild(const std::string& path, int timeout_seconds = 120) {
  FileRead r;
  std::string err;
  TempDir out;
  const std::string result_path = out.file("text");
  EXPECT_TRUE(RunInChildCapturingStderr(
      [&] {
        unsetenv("QVPROF_MIN_LOG_LEVEL");
        WriteFile(result_path, QVTrainingJobConfiguration::read_resource_file(path));
      },
      &err, timeout_seconds));
  r.text = qvprof_test::ReadFile(result_path);
  r.logs = ParseLogLinesOrFail(err);
  return r;
}

TEST(ResourceFileTest, BoundedRead) {
  TempDir dir;
  const std::string json = R"({"current_host": "algo-2"})";
  WriteFile(dir.file("small.json"), json);
  const std::string exact(kMaxResourceConfigBytes, 'e');
  WriteFile(dir.file("exact.json"), exact);
  WriteFile(dir.file("big.json"), std::string(kMaxResourceConfigBytes + 1, 'b'));
  WriteFile(dir.file("huge.json"), std::string(3 * kMaxResourceConfigBytes, 'h'));

  FileRead r = ReadInChild(dir.file("small.json"));
  EXPECT_EQ(r.text, json);
  EXPECT_TRUE(r.logs.empty());

  r = ReadInChild(dir.file("exact.json"));
  EXPECT_EQ(r.text, exact);
  EXPECT_TRUE(r.logs.empty());

  r = ReadInChild(dir.file("absent.json"));
  EXPECT_EQ(r.text, "");
  EXPECT_TRUE(r.logs.empty());  // absent is the usual case: no log line

  for (const char* name : {"big.json", "huge.json", "."}) {
    r = ReadInChild(name == std::string(".") ? dir.path() : dir.file(name));
    EXPECT_EQ(r.text, "") << name;
    ASSERT_EQ(r.logs.size(), 1u) << name;
    EXPECT_EQ(r.logs[0].level, "WARNING") << name;
    EXPECT_EQ(r.logs[0].file, "qvprof/utils/qvpmetadata.cc");
  }
}

// A FIFO (here without a writer, which would block a plain open for ever)
// or a device in place of the file is refused at once with one WARNING.
TEST(ResourceFileTest, NonRegularFileIsRefusedWithoutBlocking) {
  TempDir dir;
  ASSERT_EQ(mkfifo(dir.file("fifo.json").c_str(), 0600), 0);
  for (const std::string& path : {dir.file("fifo.json"), std::string("/dev/zero")}) {
    FileRead r = ReadInChild(path, 20);
    EXPECT_EQ(r.text, "") << path;
    ASSERT_EQ(r.logs.size(), 1u) << path;
    EXPECT_EQ(r.logs[0].level, "WARNING") << path;
    EXPECT_NE(r.logs[0].message.find("not a regular file"), std::string::npos)
        << r.logs[0].message;
  }
}

TEST(ResourceFileTest, OversizedFileCountsAsAbsent) {
  TempDir dir;
  WriteFile(dir.file("big.json"),
            R"({"current_host": "file-host"})" + std::string(kMaxResourceConfigBytes, ' '));
  ASSERT_TRUE(RunInChild([&] {
    setenv("QVPROF_MIN_LOG_LEVEL", "3", 1);
    setenv("QV_TRAINING_ENV", R"({"current_host": "env-host"})", 1);
    const QVTrainingJobConfiguration config(QVTrainingJobConfiguration::fetch_from(
        QVTrainingJobConfiguration::read_resource_file(dir.file("big.json"))));
    EXPECT_EQ(resolve_hostname(config), "env-host");
  }));
}

}  // namespace
}  // namespace qvprofiler
