/*
 * Shared socket helpers for the mock master and servers. BindLoopback makes non-blocking loopback
 * sockets and records any errno in a SocketFailure. Describe turns that record into a sentence for
 * a person. WakePipe is a self-pipe that a polling thread watches so it can be told to stop.
 */
#include "sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "protocol/server_list.h"

namespace ms_sim {

std::string Dotted(std::uint32_t a) {
  char text[ms::kDottedAddressBytes];
  ms::FormatDottedAddress(a, text);
  return text;
}

std::string SocketFailure::Describe() const {
  const std::string where = Dotted(address) + ":" + std::to_string(port);
  if (error == EADDRINUSE)
    return where + " is already in use (is another master or ms-sim running?)";
  if (error == EADDRNOTAVAIL)
    return "address " + Dotted(address) +
           " is not available here (is the loopback interface up?)";
  return "cannot use " + where + ": " + std::strerror(error);
}

int BindLoopback(int type, std::uint32_t address, std::uint16_t port,
                 SocketFailure* failure) {
  *failure = {0, address, port};
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    failure->error = errno;
    return -1;
  }
  const int one = 1;
  if (type == SOCK_STREAM)
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 64) != 0)) {
    failure->error = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

WakePipe::WakePipe() {
  // On failure both ends become -1, so ok() reports false and the destructor closes nothing.
  if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
}

WakePipe::~WakePipe() {
  for (int fd : fds_)
    if (fd >= 0) ::close(fd);
}

void WakePipe::Wake() {
  const char byte = 1;
  (void)!::write(fds_[1], &byte, 1);
}

}  // namespace ms_sim
