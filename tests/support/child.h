// Test helpers: running a test body in a forked child process (for state
// that exists once per process), and temporary directories.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <string>

namespace qvprof_test {

// Runs body in a forked child, in a process group of its own. Succeeds when
// the child exits with status 0 and no assertion inside body failed. The
// child is killed after timeout_seconds, with every process of its group,
// which counts as a failure.
::testing::AssertionResult RunInChild(const std::function<void()>& body,
                                      int timeout_seconds = 120);

// Runs body in a forked child with its standard error sent to a file, and
// returns what it wrote there in *stderr_text.
::testing::AssertionResult RunInChildCapturingStderr(const std::function<void()>& body,
                                                     std::string* stderr_text,
                                                     int timeout_seconds = 120);

// Waits for the child process pid to end, killing it (and its process group
// when it leads one) after timeout_seconds, a failure. Succeeds when it
// exited with status 0.
::testing::AssertionResult WaitForChild(pid_t pid, int timeout_seconds);
// The same wait; the child's exit code, or -1 when it timed out (and was
// killed) or was ended by a signal.
int WaitForChildExitCode(pid_t pid, int timeout_seconds);
// The same, telling in *why, when it returns -1, how the child failed to
// exit: not within the bound (its pid and the time waited), or by a signal.
int WaitForChildExitCode(pid_t pid, int timeout_seconds, std::string* why);

// A fresh directory below $TMPDIR (or /tmp), removed with its content when
// the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The whole content of a file ("" when it cannot be read).
std::string ReadFile(const std::string& path);
// Writes text to path, replacing it.
void WriteFile(const std::string& path, const std::string& text);
// Names of the entries of a directory, sorted, without "." and "..".
std::vector<std::string> ListDir(const std::string& path);

}  // namespace qvprof_test
