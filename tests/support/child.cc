/*
 * Runs test bodies in forked children and waits for them with a time bound, and provides
 * temporary-directory and file helpers. RunForked forks, puts the child in its own process group,
 * runs the body and turns exceptions and gtest failures into an exit code; the parent then waits
 * through WaitForChild. All waits go through WaitBounded, which polls waitpid every millisecond
 * and, past the deadline, kills the child's group and the child and then reaps it.
 * RunInChildCapturingStderr points the child's fd 2 at a file in a TempDir and reads the file back
 * once the child has ended.
 */
#include "tests/support/child.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace qvprof_test {

namespace {

::testing::AssertionResult RunForked(const std::function<void()>& body, int stderr_fd,
                                     int timeout_seconds) {
  // Flushing before the fork keeps output buffered in the parent from being written a second time
  // by the child.
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) return ::testing::AssertionFailure() << "fork failed";
  if (pid == 0) {
    // A process group of its own: a child that does not end is killed
    // together with the processes it forked.
    setpgid(0, 0);
    // The copy made by dup2 lacks FD_CLOEXEC, so the captured descriptor stays in place as fd 2
    // even though the original was opened close-on-exec.
    if (stderr_fd >= 0) dup2(stderr_fd, 2);
    int rc = 0;
    try {
      body();
    } catch (const std::exception& e) {
      fprintf(stderr, "child: uncaught exception: %s\n", e.what());
      // Exit code 3 marks an escaped exception; the check below keeps it in preference to the code
      // 1 given for a failed assertion.
      rc = 3;
    } catch (...) {
      fprintf(stderr, "child: uncaught exception\n");
      rc = 3;
    }
    // HasFailure sees assertions made inside body in the child's copy of the test state. The
    // parent never sees that copy, so failures must travel back in the exit code.
    if (::testing::Test::HasFailure()) rc = rc ? rc : 1;
    fflush(stdout);
    fflush(stderr);
    // exit() rather than _exit(): exit-time destructors are part of what the
    // child bodies test.
    exit(rc);
  }
  // Both processes call setpgid, so the group exists before the parent can time out and kill -pid,
  // whichever process runs first after the fork.
  setpgid(pid, pid);  // whichever side comes first
  return WaitForChild(pid, timeout_seconds);
}

}  // namespace

namespace {
// Waits for pid within the bound; false (the child and its group killed)
// when it did not end in time.
bool WaitBounded(pid_t pid, int timeout_seconds, int* status) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  while (waitpid(pid, status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      // The child's process group too, when it leads one (RunInChild's
      // children do): its own children must not outlive it, hung.
      kill(-pid, SIGKILL);
      // The pid itself is also killed, for a child that does not lead a group. The blocking
      // waitpid then reaps it so no zombie remains.
      kill(pid, SIGKILL);
      waitpid(pid, status, 0);
      return false;
    }
    // Polling with WNOHANG is what lets the deadline be checked. Each round delays noticing the
    // exit by at most about 1 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
}  // namespace

int WaitForChildExitCode(pid_t pid, int timeout_seconds) {
  std::string why;
  return WaitForChildExitCode(pid, timeout_seconds, &why);
}

int WaitForChildExitCode(pid_t pid, int timeout_seconds, std::string* why) {
  int status = 0;
  const auto start = std::chrono::steady_clock::now();
  if (!WaitBounded(pid, timeout_seconds, &status)) {
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::ostringstream os;
    os << "child " << pid << " did not end within " << timeout_seconds << " s (killed after "
       << waited << " s)";
    *why = os.str();
    return -1;
  }
  // This covers an ending by signal; the reported number is 0 for any other non-exit status. The
  // value -1 cannot clash with a real exit code, which lies in 0 to 255.
  if (!WIFEXITED(status)) {
    *why = "child " + std::to_string(pid) + " ended by signal " +
           std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return -1;
  }
  return WEXITSTATUS(status);
}

::testing::AssertionResult WaitForChild(pid_t pid, int timeout_seconds) {
  int status = 0;
  if (!WaitBounded(pid, timeout_seconds, &status)) {
    return ::testing::AssertionFailure() << "child timed out after " << timeout_seconds << "s";
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ::testing::AssertionSuccess();
  if (WIFSIGNALED(status)) {
    return ::testing::AssertionFailure() << "child killed by signal " << WTERMSIG(status);
  }
  return ::testing::AssertionFailure() << "child exited with status " << WEXITSTATUS(status);
}

::testing::AssertionResult RunInChild(const std::function<void()>& body, int timeout_seconds) {
  return RunForked(body, -1, timeout_seconds);
}

::testing::AssertionResult RunInChildCapturingStderr(const std::function<void()>& body,
                                                     std::string* stderr_text,
                                                     int timeout_seconds) {
  TempDir dir;
  const std::string path = dir.file("stderr.txt");
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return ::testing::AssertionFailure() << "cannot create " << path;
  auto result = RunForked(body, fd, timeout_seconds);
  // The parent closes its copy after the wait. The file is read before dir goes out of scope and
  // removes it.
  close(fd);
  *stderr_text = ReadFile(path);
  return result;
}

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qvprof_test_XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // mkdtemp replaces the trailing XXXXXX in place, which is why a writable, NUL-terminated copy is
  // used. A failure aborts the whole process.
  if (mkdtemp(buf.data()) == nullptr) {
    perror("mkdtemp");
    abort();
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  const std::string cmd = "rm -rf '" + path_ + "'";
  // A removal failure is only reported, never thrown, since this runs in a destructor.
  if (system(cmd.c_str()) != 0) {
    fprintf(stderr, "could not remove %s\n", path_.c_str());
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = opendir(path.c_str());
  // A directory that cannot be opened gives an empty list, the same as an empty directory.
  if (d == nullptr) return names;
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  // The names are sorted because readdir returns entries in no fixed order.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace qvprof_test
