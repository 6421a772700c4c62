/*
 * Runs child programs by fork and execv with their output on pipes: RunProgram waits for the end
 * and captures stdout and stderr, while Background keeps a program running and reads its stdout on
 * demand. Both start programs through Spawn and turn wait statuses into exit codes through
 * StatusOf. Stop resets pid_ and out_fd_, so the destructor's Stop after an explicit one does
 * nothing.
 */
#include "support/process.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace ms::testing {
namespace {

// The char* array is built before fork, so the child only redirects and execs. argv[0] must be a
// full path because execv searches no PATH; on failure the child leaves by _exit(127), which skips
// the parent's exit handlers and stdio buffers.
pid_t Spawn(const std::vector<std::string>& argv, int out_fd, int err_fd) {
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// -1 for any end other than a normal exit, such as death by a signal.
int StatusOf(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1; }

}  // namespace

std::vector<std::string> StderrToStdout(const std::vector<std::string>& argv) {
  // sh -c takes the first argument after the script as $0, so "$0" "$@" rebuilds argv exactly.
  std::vector<std::string> command = {"/bin/sh", "-c",
                                      "exec \"$0\" \"$@\" 2>&1"};
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

Finished RunProgram(const std::vector<std::string>& argv) {
  Finished result;
  int out[2];
  int err[2];
  // If a pipe cannot be made, the result keeps status -1 and empty output.
  if (::pipe(out) != 0 || ::pipe(err) != 0) return result;
  const pid_t pid = Spawn(argv, out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);
  // Read until the program has exited and its pipes are drained. Helpers it
  // left behind (Wine's services) may hold the pipes open, so the end of
  // the program, not the end of the pipes, ends the reading.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  auto drain = [&](int timeout_ms) {
    bool got = false;
    if (::poll(fds, 2, timeout_ms) <= 0) return got;
    for (pollfd& p : fds) {
      if (p.fd < 0 || !p.revents) continue;
      char buffer[4096];
      const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
      // End of file or a read error closes that pipe; its fd becomes -1, which poll then ignores.
      if (n <= 0) {
        ::close(p.fd);
        p.fd = -1;
        continue;
      }
      got = true;
      (&p == &fds[0] ? result.out : result.err)
          .append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  };
  int raw = 0;
  // Once both pipes are closed, a blocking wait ends the loop; otherwise each 50 ms round reads
  // what came and checks for exit, and after exit drain(0) reads until a zero-timeout poll gives
  // nothing.
  for (;;) {
    if (fds[0].fd < 0 && fds[1].fd < 0) {
      ::waitpid(pid, &raw, 0);
      break;
    }
    drain(50);
    if (::waitpid(pid, &raw, WNOHANG) == pid) {
      while (drain(0)) {
      }
      break;
    }
  }
  for (const pollfd& p : fds)
    if (p.fd >= 0) ::close(p.fd);
  result.status = StatusOf(raw);
  return result;
}

Background::Background(const std::vector<std::string>& argv,
                       const std::string& ready) {
  int out[2];
  if (::pipe(out) != 0) return;
  // The program's stderr is the test's own stderr; only stdout is piped.
  pid_ = Spawn(argv, out[1], 2);
  ::close(out[1]);
  out_fd_ = out[0];
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{out_fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[1024];
    const ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
    // If stdout ends before ready appears, started_ stays false.
    if (n <= 0) break;
    output_.append(buffer, static_cast<std::size_t>(n));
    if (output_.find(ready) != std::string::npos) {
      started_ = true;
      return;
    }
  }
}

bool Background::WaitForOutput(const std::string& text, int count,
                               int timeout_ms) {
  auto seen = [&] {
    int found = 0;
    for (std::size_t at = output_.find(text); at != std::string::npos;
         at = output_.find(text, at + text.size()))
      ++found;
    return found >= count;
  };
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Output already read counts first; the loop stops at the count, at the end of the pipe, or at
  // the deadline.
  while (!seen() && out_fd_ >= 0 &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd p{out_fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
    if (n <= 0) break;
    output_.append(buffer, static_cast<std::size_t>(n));
  }
  return seen();
}

int Background::Stop(int timeout_ms) {
  // pid_ is -1 when the pipe could not be made or Stop already ran.
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGINT);
  int raw = 0;
  bool hung = false;
  if (timeout_ms >= 0) {
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(timeout_ms);
    // Checks every 10 ms; past the limit it sends SIGKILL and reaps the child, so no zombie is
    // left.
    while (::waitpid(pid_, &raw, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= end) {
        hung = true;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &raw, 0);
        break;
      }
      ::usleep(10000);
    }
  } else {
    ::waitpid(pid_, &raw, 0);
  }
  pid_ = -1;
  if (out_fd_ >= 0) ::close(out_fd_);
  out_fd_ = -1;
  return hung ? -2 : StatusOf(raw);
}

Background::~Background() { Stop(); }

}  // namespace ms::testing
