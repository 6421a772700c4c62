/*
 * Thin wrappers over Linux socket and process calls. Each makes one or two system calls and turns
 * errno into a small result the caller switches on. AcceptClient hands out a non-blocking client
 * descriptor, which the read, send, shutdown and close helpers then work on. ClientKey, IsIpv6 and
 * AddressText read the peer address it filled in. No function keeps state between calls.
 */
#include "net/system.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace ms_master {

AcceptOutcome AcceptClient(int listener, int* client, sockaddr_storage* remote,
                           int* error) {
  // The length starts at the full storage size so that either an IPv4 or an IPv6 peer address
  // fits; accept4 sets both flags at once, so no later fcntl is needed.
  socklen_t length = sizeof *remote;
  *client = ::accept4(listener, reinterpret_cast<sockaddr*>(remote), &length,
                      SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (*client >= 0) return AcceptOutcome::kClient;
  // These errors concern only the one connection being taken, so the caller can call accept again
  // at once.
  if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
    return AcceptOutcome::kVanished;
  // On a non-blocking listener this is the empty backlog: the caller waits for the next readiness
  // instead of looping.
  if (errno == EAGAIN || errno == EWOULDBLOCK) return AcceptOutcome::kDrained;
  *error = errno;
  return AcceptOutcome::kFailed;
}

bool ReadSome(int client, char* into, std::size_t capacity, std::size_t* got) {
  *got = 0;
  const ssize_t n = ::recv(client, into, capacity, 0);
  if (n > 0) {
    *got = static_cast<std::size_t>(n);
    return true;
  }
  // A return of 0 from recv is the client's orderly close and yields false; would-block yields
  // true with *got left at 0, so the caller waits for readability again.
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

SendOutcome SendBeforeClose(int client, const char* data, std::size_t size,
                            std::size_t* sent) {
  *sent = 0;
  // MSG_NOSIGNAL keeps a vanished client from raising SIGPIPE here; MSG_MORE holds the tail back
  // for the FIN.
  const ssize_t n = ::send(client, data, size, MSG_NOSIGNAL | MSG_MORE);
  if (n == static_cast<ssize_t>(size)) {
    *sent = size;
    return SendOutcome::kAll;
  }
  // A short write, say 1000 of 4096 bytes when the send buffer fills, is kPart with *sent 1000;
  // the caller resends from data + 1000 later.
  if (n >= 0) {
    *sent = static_cast<std::size_t>(n);
    return SendOutcome::kPart;
  }
  return errno == EAGAIN || errno == EWOULDBLOCK ? SendOutcome::kPart
                                                 : SendOutcome::kFailed;
}

void CloseClient(int client) { ::close(client); }

std::size_t Unsent(int client) {
  int queued = 0;
  // SIOCOUTQ reports the TCP send queue, both unsent and unacknowledged bytes; a failing ioctl or
  // a negative count reads as 0.
  if (::ioctl(client, SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return static_cast<std::size_t>(queued);
}

void EndSending(int client) { ::shutdown(client, SHUT_WR); }

void AbortClient(int client) {
  // Linger on with a zero timeout makes close send a reset and discard the queue instead of a FIN.
  const linger now{1, 0};
  ::setsockopt(client, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  ::close(client);
}

int ListenExclusive(const std::string& host, unsigned short port,
                    std::string* error) {
  sockaddr_storage address{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  // The host is tried as IPv4 text first, then as IPv6 text; no name lookup is made.
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
  } else {
    *error = "not a numeric address";
    return -1;
  }
  const int fd = ::socket(address.ss_family,
                          SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::strerror(errno);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    *error = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

void DeferAccept(int listener, int seconds) {
  ::setsockopt(listener, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds,
               sizeof seconds);
}

std::uint64_t ClientKey(const sockaddr_storage& remote) {
  if (remote.ss_family == AF_INET)
    return ntohl(reinterpret_cast<const sockaddr_in&>(remote).sin_addr.s_addr);
  if (remote.ss_family != AF_INET6) return 0;
  const unsigned char* bytes =
      reinterpret_cast<const sockaddr_in6&>(remote).sin6_addr.s6_addr;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0,    0,
                                                0, 0, 0, 0, 0xFF, 0xFF};
  std::uint64_t key = 0;
  if (std::memcmp(bytes, kMapped, sizeof kMapped) == 0) {
    for (int i = 12; i < 16; ++i) key = key << 8 | bytes[i];
    return key;
  }
  // The first 8 bytes are the /64: 2001:db8:1:2::5 gives 0x20010DB800010002, and setting bit 63
  // makes it 0xA0010DB800010002.
  for (int i = 0; i < 8; ++i) key = key << 8 | bytes[i];
  return key | 1ULL << 63;
}

bool IsIpv6(const sockaddr_storage& remote) {
  return remote.ss_family == AF_INET6;
}

std::string AddressText(const sockaddr_storage& remote) {
  // "?" stays the text for any family other than IPv4 and IPv6.
  char text[INET6_ADDRSTRLEN] = "?";
  if (remote.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(remote).sin_addr,
                text, sizeof text);
  else if (remote.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6,
                &reinterpret_cast<const sockaddr_in6&>(remote).sin6_addr, text,
                sizeof text);
  return text;
}

void RaiseDescriptorLimit() {
  rlimit limit{};
  // The soft limit is lifted to the hard one; a failing call leaves the limit as it was.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// With SIGPIPE ignored, a write to a closed peer returns EPIPE instead of ending the process.
void IgnoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace ms_master
