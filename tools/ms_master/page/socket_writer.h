// How the page's answer reaches a visitor: in steps, within a deadline.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string_view>

#include "net/clock.h"

namespace ms_master {

// Milliseconds left until `when`; 0 once it has passed.
inline int MsUntil(Clock::time_point when) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now())
          .count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// The most one send() of an answer hands the kernel. A kernel that does
// not preempt its own code runs a send to the end, and on loopback that
// includes the receiver's side: one send of the whole JSON (megabytes)
// kept the loop off its core for 6 ms however low the page's priority.
// Between steps the thread is back in user space, where the loop takes
// the core from it as soon as it wakes.
inline constexpr std::size_t kSendStep = 64 * 1024;

// Writes a response to the visitor's socket, in steps, within the
// response's deadline.
class SocketWriter {
 public:
  SocketWriter(int fd, Clock::time_point deadline)
      : fd_(fd), deadline_(deadline) {}

  // False when the visitor is gone or the deadline passed: the response
  // is abandoned.
  bool Write(std::string_view bytes) const {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent,
                               std::min(bytes.size() - sent, kSendStep),
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitWritable())
        continue;
      return false;
    }
    return true;
  }

 private:
  bool WaitWritable() const {
    for (;;) {
      const int ms = MsUntil(deadline_);
      if (ms == 0) return false;
      pollfd p{fd_, POLLOUT, 0};
      const int n = ::poll(&p, 1, ms);
      if (n > 0) return (p.revents & (POLLERR | POLLHUP)) == 0;
      if (n == 0 || errno != EINTR) return false;
    }
  }

  int fd_;
  Clock::time_point deadline_;
};

}  // namespace ms_master
