/*
 * Builds the job configuration text from the resource file, else an environment variable, else an
 * empty JSON object. It pulls string values out of that text by plain text search.
 * resolve_metadata fills the three metadata fields through read_key. The host name and job name
 * fall back to environment variables, and the host name then to gethostname.
 */
#include "qvprof/utils/qvpmetadata.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "qvprof/utils/firstuse.h"
#include "qvprof/utils/logging.h"
#include "qvprof/utils/quoted.h"
#include "qvprof/utils/utils.h"

namespace qvprofiler {

const char* const kResourceConfigPath = "/opt/ml/input/config/resourceconfig.json";

QVTrainingJobConfiguration::QVTrainingJobConfiguration() : m_job_config(fetch()) {}

QVTrainingJobConfiguration::QVTrainingJobConfiguration(std::string job_config)
    : m_job_config(std::move(job_config)) {}

std::string QVTrainingJobConfiguration::read_resource_file(const std::string& path) {
  // A FIFO or a device in its place must not block the profiler's creation.
  std::string why;
  int fd = open_regular_for_reading(path, &why);
  // The errno after the failed call decides whether to warn: ENOENT or ENOTDIR stays silent and
  // every other error logs once.
  if (fd < 0) {
    // Absent is the usual case outside the hosted service: say nothing.
    const int err = errno;
    if (err != ENOENT && err != ENOTDIR) {
      LOG(WARNING) << "Resource configuration " << quoted_text(path) << " could not be opened (" << why
                   << "); ignoring it";
    }
    return "";
  }
  std::string text;
  char buf[65536];
  bool too_large = false;
  bool failed = false;
  int read_errno = 0;
  while (true) {
    ssize_t got = read(fd, buf, sizeof(buf));
    if (got < 0) {
      if (errno == EINTR) continue;
      read_errno = errno;
      failed = true;
      break;
    }
    if (got == 0) break;
    // Stops as soon as the accumulated size would pass the limit, so text never exceeds
    // kMaxResourceConfigBytes, and a file of exactly that size is accepted.
    if (text.size() + static_cast<size_t>(got) > kMaxResourceConfigBytes) {
      too_large = true;
      break;
    }
    text.append(buf, static_cast<size_t>(got));
  }
  // Closed on every path after a successful open, before any warning is logged.
  close(fd);
  if (too_large) {
    LOG(WARNING) << "Resource configuration " << quoted_text(path) << " is larger than "
                 << kMaxResourceConfigBytes << " bytes; ignoring it";
    return "";
  }
  if (failed) {
    LOG(WARNING) << "Resource configuration " << quoted_text(path) << " could not be read ("
                 << strerror(read_errno) << "); ignoring it";
    return "";
  }
  return text;
}

std::string QVTrainingJobConfiguration::fetch_from(const std::string& resource_text) {
  // An empty resource text counts the same as a missing file, so an empty file falls through to
  // the environment variable.
  if (!resource_text.empty()) return resource_text;
  const char* env = getenv("QV_TRAINING_ENV");
  if (env != nullptr) return env;
  return "{}";
}

namespace {
std::atomic<const std::string*> g_resource_text{nullptr};
}  // namespace

// The first call stores the file's text, possibly empty, in a string that is never freed. Later
// calls apply the environment fallback to that cached text again, so a changed QV_TRAINING_ENV is
// still seen.
std::string QVTrainingJobConfiguration::fetch() {
  // Read once (no function-local static: firstuse.h).
  return fetch_from(*made_on_first_use(
      g_resource_text, [] { return new const std::string(read_resource_file(kResourceConfigPath)); }));
}

std::string QVTrainingJobConfiguration::read_key(const std::string& key) const {
  const std::string& text = m_job_config;
  // Trace for key job_name in {"job_name": "abc"}: the pattern of 11 characters is found at 1. The
  // space after the colon bumps a to 2, so a + plen points at the opening quote 13. The closing
  // quote is found at 17, start moves to 14, and the result is abc.
  const std::string pattern = "\"" + key + "\":";
  size_t a = text.find(pattern);
  if (a == std::string::npos) return "";
  const size_t plen = pattern.size();
  if (a + plen < text.size() && text[a + plen] == ' ') a += 1;
  // Searching from one past the opening quote keeps that quote from being taken as the closing
  // one.
  const size_t search_from = a + plen + 1;
  if (search_from > text.size()) return "";
  const size_t close_quote = text.find('"', search_from);
  if (close_quote == std::string::npos) return "";
  size_t start = a + plen;
  if (start < text.size() && text[start] == '"') start += 1;
  if (start > close_quote) return "";
  return text.substr(start, close_quote - start);
}

std::string resolve_hostname(const QVTrainingJobConfiguration& config) {
  std::string host = config.read_key("current_host");
  if (!host.empty()) return host;
  const char* env = getenv("QV_CURRENT_HOST");
  if (env != nullptr) return env;
  // gethostname need not terminate a truncated name, so the last byte is forced to NUL.
  char buf[4096];
  if (gethostname(buf, sizeof(buf)) == 0) {
    buf[sizeof(buf) - 1] = 0;
    return buf;
  }
  LOG(ERROR) << "Failed to get hostname!";
  return "";
}

std::string resolve_job_orl(const QVTrainingJobConfiguration& config) {
  std::string job = config.read_key("job_name");
  if (!job.empty()) return job;
  const char* env = getenv("QV_JOB_ORL");
  if (env != nullptr) return env;
  return "";
}

JobMetadata resolve_metadata(const QVTrainingJobConfiguration& config) {
  JobMetadata md;
  md.instance_type = config.read_key("instance_type");
  md.hostname = resolve_hostname(config);
  md.job_orl = resolve_job_orl(config);
  return md;
}

JobMetadata resolve_metadata() {
  // Goes through fetch, so after the first call the resource text comes from the cached copy
  // rather than from the file.
  QVTrainingJobConfiguration config;
  return resolve_metadata(config);
}

}  // namespace qvprofiler
