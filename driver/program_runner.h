#pragma once
// Runs the built program for the tests of driver/: in a given directory,
// with the given words after the program path, capturing both streams.

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>

#include <string>
#include <vector>

#include "common/testing.h"

namespace vexilor::test_support {

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1 when the program did not exit
  int signal = 0;   // the signal that ended the program, 0 when it exited
};

// Whether a program started under that user id may reach and run the
// binary: the build may lie in a folder only its owner can enter.
inline bool user_can_run_program(int as_user) {
  const std::string binary = VEXILOR_BINARY;
  const pid_t pid = fork();
  if (pid == 0) {
    const auto id = static_cast<uid_t>(as_user);
    if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(id)) != 0 || setuid(id) != 0) _exit(1);
    _exit(access(binary.c_str(), X_OK) == 0 ? 0 : 1);
  }
  int wait_status = 0;
  return pid > 0 && waitpid(pid, &wait_status, 0) == pid && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

// With empty_environment the program gets no environment variables, so
// that nothing but the words can steer it. A file_size_limit of 0 or more
// makes the system refuse, as a full disk does, every write that takes a
// file past that many bytes; standard output is then dropped and standard
// error comes through a pipe, which the limit does not reach. With
// killed_at_limit the first such write kills the program instead (the
// system's signal for it is left at its default), as a kill at that moment
// would. With as_user 0 or more the program runs under that user and group
// id (only root may ask), so that permissions bind it as they bind a user.
// With no_threads the system refuses the program every new thread (its
// user may run no more processes); root is not bound by that limit, so
// give as_user too when running as root.
inline Outcome run_program(const std::string& dir, const std::vector<std::string>& words,
                           bool empty_environment = false, int64_t file_size_limit = -1, int as_user = -1,
                           bool killed_at_limit = false, bool no_threads = false) {
  const std::string binary = VEXILOR_BINARY;
  // Beside dir, so that the program's directory holds only what it writes.
  const std::string out_path = dir + ".stdout";
  const std::string err_path = dir + ".stderr";
  const bool limited = file_size_limit >= 0;
  int err_pipe[2] = {-1, -1};
  if (limited && pipe(err_pipe) != 0) return Outcome();
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    const int out = limited ? open("/dev/null", O_WRONLY) : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = limited ? err_pipe[1] : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    if (limited) {
      close(err_pipe[0]);
      // Ignored, the signal leaves the failing write to report EFBIG.
      std::signal(SIGXFSZ, killed_at_limit ? SIG_DFL : SIG_IGN);
      const rlimit limit{static_cast<rlim_t>(file_size_limit), static_cast<rlim_t>(file_size_limit)};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
      const rlimit no_core{0, 0};  // the signal's default also dumps a core
      if (killed_at_limit && setrlimit(RLIMIT_CORE, &no_core) != 0) _exit(126);
    }
    if (as_user >= 0) {
      const auto id = static_cast<uid_t>(as_user);
      if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(id)) != 0 || setuid(id) != 0) _exit(126);
    }
    // Lowered after the change of user, which checks the new user's count
    // against it; the program's own start is not refused by it.
    const rlimit no_processes{0, 0};
    if (no_threads && setrlimit(RLIMIT_NPROC, &no_processes) != 0) _exit(126);
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    char* no_environment[] = {nullptr};
    if (empty_environment) {
      execve(binary.c_str(), argv.data(), no_environment);
    } else {
      execv(binary.c_str(), argv.data());
    }
    _exit(127);
  }
  Outcome outcome;
  if (limited) {
    close(err_pipe[1]);
    char piece[4096];
    for (ssize_t n; (n = read(err_pipe[0], piece, sizeof piece)) > 0;) outcome.err.append(piece, static_cast<size_t>(n));
    close(err_pipe[0]);
  }
  int wait_status = 0;
  if (pid > 0 && waitpid(pid, &wait_status, 0) == pid && WIFEXITED(wait_status)) {
    outcome.status = WEXITSTATUS(wait_status);
  } else if (pid > 0 && WIFSIGNALED(wait_status)) {
    outcome.signal = WTERMSIG(wait_status);
  }
  if (!limited) {
    outcome.out = read_file(out_path);
    outcome.err = read_file(err_path);
  }
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  return outcome;
}

}  // namespace vexilor::test_support
