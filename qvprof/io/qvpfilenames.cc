/*
 * Builds trace-file names from a pattern, and derives a name's temporary form, its directory and
 * its quoted form for statuses. Only expansion reads process state: the process id and env's wall
 * clock.
 */
#include "qvprof/io/qvpfilenames.h"

#include <unistd.h>

#include "qvprof/utils/logging.h"
#include "qvprof/utils/quoted.h"
#include "qvprof/utils/utils.h"

namespace qvprofiler {

std::string expand_file_pattern(const std::string& file_pattern, Env* env,
                                const std::string& hostname, uint32_t rotation_count) {
  std::string name = file_pattern;
  // Only the first occurrence of each token is replaced. The pid and time put in first are digits
  // only, so they cannot form a later "%t" or "%h".
  size_t pos = name.find("%p");
  if (pos != std::string::npos) name.replace(pos, 2, std::to_string(getpid()));
  pos = name.find("%t");
  if (pos != std::string::npos) {
    name.replace(pos, 2, std::to_string(static_cast<int64_t>(env->NowWallNanos())));
  }
  pos = name.find("%h");
  if (pos != std::string::npos) {
    // The host name comes from the environment: it must stay one component.
    name.replace(pos, 2, sanitize_path_component(hostname));
  }
  // For example, "run_%p" with pid 42 and rotation 3 becomes "run_42_3.qvpraw".
  name += "_" + std::to_string(rotation_count) + ".qvpraw";
  VLOG(1) << " Filename \"" << quoted_text(file_pattern) << "\" converted to \""
          << quoted_text(name) << "\"";
  return name;
}

std::string tmp_file_name(const std::string& filename, bool hosted) {
  return hosted ? filename + ".tmp" : filename;
}

std::string directory_of(const std::string& filename) {
  const size_t slash = filename.rfind('/');
  // For example, "a/b" gives "a", "/f" gives "/", and "f" gives ".".
  return slash == std::string::npos ? "." : slash == 0 ? "/" : filename.substr(0, slash);
}

std::string file_ref(const std::string& name) { return "\"" + quoted_text(name) + "\""; }

}  // namespace qvprofiler
