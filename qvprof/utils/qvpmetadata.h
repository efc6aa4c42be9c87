// Job metadata of the hosting training service: instance type, host name
// and job id, resolved once per process and written into every file header.
#pragma once

#include <cstddef>
#include <string>

namespace qvprofiler {

struct JobMetadata {
  std::string instance_type;
  std::string hostname;
  std::string job_orl;
};

// The product's resource configuration file.
extern const char* const kResourceConfigPath;

// Largest resource configuration file that is read; a larger one counts as
// absent.
constexpr size_t kMaxResourceConfigBytes = 1 << 20;

class QVTrainingJobConfiguration {
 public:
  QVTrainingJobConfiguration();
  explicit QVTrainingJobConfiguration(std::string job_config);

  // The job configuration text: the resource file (read once per process),
  // else QV_TRAINING_ENV, else "{}".
  static std::string fetch();
  // The same lookup with the resource file text given (for tests and for
  // fetch itself).
  static std::string fetch_from(const std::string& resource_text);
  // Reads a resource file of at most kMaxResourceConfigBytes. A missing file
  // gives "" silently; an unreadable or oversized one gives "" with one
  // WARNING.
  static std::string read_resource_file(const std::string& path);

  // The key's value in the JSON-like text, without quotes, or "".
  std::string read_key(const std::string& key) const;

  const std::string& text() const { return m_job_config; }

 private:
  std::string m_job_config;
};

std::string resolve_hostname(const QVTrainingJobConfiguration& config);
std::string resolve_job_orl(const QVTrainingJobConfiguration& config);
JobMetadata resolve_metadata();
// resolve_metadata on a given configuration.
JobMetadata resolve_metadata(const QVTrainingJobConfiguration& config);

}  // namespace qvprofiler
