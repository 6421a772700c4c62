// What the library reads a request from and writes its response to, once
// the gate has collected the request's head: the head itself, then the
// visitor's socket, in steps, within the response's deadline.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "net/clock.h"
#include "net/system.h"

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

// What the library reads a request from: the head the gate collected, and
// nothing after it (the page takes no body). Writes go to the socket
// within the response's deadline.
class HeadStream : public httplib::Stream {
 public:
  HeadStream(int fd, std::string head, Clock::time_point deadline)
      : fd_(fd), head_(std::move(head)), deadline_(deadline) {}

  bool is_readable() const override { return read_ < head_.size(); }
  bool is_writable() const override { return WaitWritable(); }
  ssize_t read(char* ptr, size_t size) override {
    const std::size_t n = std::min(size, head_.size() - read_);
    std::memcpy(ptr, head_.data() + read_, n);
    read_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    std::size_t sent = 0;
    while (sent < size) {
      const ssize_t n =
          ::send(fd_, ptr + sent, std::min(size - sent, kSendStep),
                 MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitWritable())
        continue;
      return -1;  // gone, or past the deadline: the response is abandoned
    }
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      Describe(address, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      Describe(address, ip, port);
  }
  socket_t socket() const override { return fd_; }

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
  static void Describe(const sockaddr_storage& address, std::string& ip,
                       int& port) {
    ip = AddressText(address);
    port =
        address.ss_family == AF_INET
            ? ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port)
            : ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }

  int fd_;
  std::string head_;
  std::size_t read_ = 0;
  Clock::time_point deadline_;
};

}  // namespace ms_master
