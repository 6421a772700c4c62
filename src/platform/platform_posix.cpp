// The platform layer over POSIX sockets and clocks.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include "platform/files.h"
#include "platform/platform.h"

namespace ms {
namespace {

#if defined(MSG_NOSIGNAL)
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif

int ToFd(SocketHandle socket) { return static_cast<int>(socket); }

sockaddr_in ToSockaddr(Ipv4 address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(address);
  return sa;
}

SocketHandle Open(int type, int protocol) {
  int fd = ::socket(AF_INET, type, protocol);
  if (fd < 0) return kInvalidSocket;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#if defined(SO_NOSIGPIPE)
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  return static_cast<SocketHandle>(fd);
}

// A failed read: nothing waiting, or an error the logic only reports.
ReadResult ReadError(int posix_errno) {
  if (posix_errno == EAGAIN || posix_errno == EWOULDBLOCK)
    return ReadResult::WouldBlock();
  return ReadResult::Failed(posix_errno);
}

int PollTimeout(std::uint32_t timeout_ms) {
  constexpr std::uint32_t kMaxPollMs = 0x7FFFFFFF;
  return static_cast<int>(timeout_ms < kMaxPollMs ? timeout_ms : kMaxPollMs);
}

std::int64_t MonotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// How a connection attempt that failed with this error number failed.
ConnectState FailedConnection(int error) {
  switch (error) {
    case ECONNREFUSED:
      return ConnectState::kRefused;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
      return ConnectState::kUnreachable;
    default:
      return ConnectState::kFailed;
  }
}

// How a non-blocking connect the system reported on has ended: its pending
// error says whether and how it failed.
ConnectState EndedConnection(int fd, short revents) {
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
    return ConnectState::kFailed;
  if (error != 0) return FailedConnection(error);
  if (revents & (POLLERR | POLLHUP | POLLNVAL)) return ConnectState::kFailed;
  return ConnectState::kConnected;
}

// Any function of the library: its address tells which file it came from.
void ModuleAnchor() {}

// The folder of the file the library was loaded from, with its slash; empty
// when the system cannot tell. Never relative: a relative folder would be
// read against the current directory, which the host may have changed.
std::string ModuleFolder() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&ModuleAnchor), &info) == 0 ||
      !info.dli_fname)
    return {};
  std::string path = info.dli_fname;
#if defined(__GLIBC__)
  // A library loaded by a relative path is named by that path; the loader
  // kept its folder as it was at load time, before any change of directory.
  if (path.empty() || path[0] != '/') {
    if (void* self = ::dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD)) {
      char origin[PATH_MAX + 1] = {};
      const bool known = ::dlinfo(self, RTLD_DI_ORIGIN, origin) == 0;
      ::dlclose(self);
      if (known && origin[0] == '/') return std::string(origin) + "/";
    }
  }
#endif
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || path[0] != '/') return {};
  return path.substr(0, slash + 1);
}

// A descriptor closed when it goes out of scope.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool IsRegularFile(int fd, off_t* size) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  *size = info.st_size;
  return true;
}

class PosixPlatform final : public Platform {
 public:
  int StartUp() override { return 0; }
  void CleanUp() override {}

  SocketHandle OpenTcp() override { return Open(SOCK_STREAM, 0); }
  SocketHandle OpenUdp() override { return Open(SOCK_DGRAM, IPPROTO_UDP); }
  void Close(SocketHandle socket) override { ::close(ToFd(socket)); }

  bool Resolve(const char* host_name, Ipv4* address) override {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host_name, nullptr, &hints, &found) != 0 || !found)
      return false;
    const auto* sa = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    *address = ntohl(sa->sin_addr.s_addr);
    ::freeaddrinfo(found);
    return true;
  }

  // A blocking connect to an address that drops the attempt waits for the
  // system's retries (over two minutes on Linux): the attempt is made
  // without blocking and its caller keeps the time.
  ConnectState StartConnect(SocketHandle socket, Ipv4 address,
                            std::uint16_t port) override {
    const int fd = ToFd(socket);
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
      return ConnectState::kFailed;
    sockaddr_in sa = ToSockaddr(address, port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0)
      return ConnectState::kConnected;
    // Interrupted, the attempt goes on in the background all the same.
    return errno == EINPROGRESS || errno == EINTR ? ConnectState::kPending
                                                  : FailedConnection(errno);
  }

  void WaitConnections(ConnectAttempt* attempts, std::size_t count,
                       std::uint32_t timeout_ms) override {
    pollfd pfds[kMaxWaitedConnections];
    ConnectAttempt* polled[kMaxWaitedConnections];
    nfds_t n = 0;
    for (std::size_t i = 0; i < count && i < kMaxWaitedConnections; ++i) {
      if (attempts[i].state != ConnectState::kPending) continue;
      pfds[n] = pollfd{ToFd(attempts[i].socket), POLLOUT, 0};
      polled[n++] = &attempts[i];
    }
    if (::poll(pfds, n, PollTimeout(timeout_ms)) <= 0) return;
    for (nfds_t i = 0; i < n; ++i)
      if (pfds[i].revents != 0)
        polled[i]->state = EndedConnection(pfds[i].fd, pfds[i].revents);
  }

  bool Send(SocketHandle socket, const void* data,
            std::size_t length) override {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
      ssize_t n = ::send(ToFd(socket), p, length, kSendFlags);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd pfd{ToFd(socket), POLLOUT, 0};
        ::poll(&pfd, 1, -1);
        continue;
      }
      if (n <= 0) return false;
      p += n;
      length -= static_cast<std::size_t>(n);
    }
    return true;
  }

  void SetNonBlocking(SocketHandle socket) override {
    int flags = ::fcntl(ToFd(socket), F_GETFL, 0);
    if (flags >= 0) ::fcntl(ToFd(socket), F_SETFL, flags | O_NONBLOCK);
  }

  void SetReceiveBufferSize(SocketHandle socket, std::size_t bytes) override {
    int size = static_cast<int>(bytes);
    ::setsockopt(ToFd(socket), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }

  ReadResult Receive(SocketHandle socket, void* buffer,
                     std::size_t capacity) override {
    ssize_t n;
    do {
      n = ::recv(ToFd(socket), buffer, capacity, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return ReadError(errno);
    if (n == 0) return ReadResult::Closed();
    return ReadResult::Data(static_cast<std::size_t>(n));
  }

  ReadResult ReceiveFrom(SocketHandle socket, void* buffer,
                         std::size_t capacity, Sender* sender) override {
    // recvfrom would cut a long datagram silently; the message flags tell
    // when it happened, so the datagram is reported too large instead.
    sockaddr_in from{};
    iovec iov{buffer, capacity};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n;
    do {
      n = ::recvmsg(ToFd(socket), &msg, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return ReadError(errno);
    sender->address = ntohl(from.sin_addr.s_addr);
    sender->port = ntohs(from.sin_port);
    if (msg.msg_flags & MSG_TRUNC) return ReadResult::TooLarge();
    return ReadResult::Data(static_cast<std::size_t>(n));
  }

  bool SendTo(SocketHandle socket, const void* data, std::size_t length,
              Ipv4 address, std::uint16_t port) override {
    sockaddr_in sa = ToSockaddr(address, port);
    ssize_t n = ::sendto(ToFd(socket), data, length, kSendFlags,
                         reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    return n >= 0;
  }

  void WaitReadable(SocketHandle socket, std::uint32_t timeout_ms) override {
    pollfd pfd{ToFd(socket), POLLIN, 0};
    ::poll(&pfd, 1, PollTimeout(timeout_ms));
  }

  std::uint32_t TickMs() override {
    return static_cast<std::uint32_t>(MonotonicNs() / 1000000);
  }
  std::int64_t Counter() override { return MonotonicNs(); }
  std::int64_t CounterFrequency() override { return 1000000000; }

  // The id of the file system that holds the current directory, folded to
  // 32 bits. It stays the same for as long as that file system is mounted
  // from the same device.
  bool VolumeSerial(std::uint32_t* serial) override {
    struct statvfs vfs {};
    if (::statvfs(".", &vfs) != 0) return false;
    auto id = static_cast<std::uint64_t>(vfs.f_fsid);
    *serial = static_cast<std::uint32_t>(id ^ (id >> 32));
    return true;
  }

  bool Environment(const char* name, std::string* value) override {
    const char* found = std::getenv(name);
    if (!found) return false;
    *value = found;
    return true;
  }

  FileStatus ReadModuleFile(const char* file_name, std::size_t max_bytes,
                            std::string* text) override {
    const std::string path = PathInFolder(ModuleFolder(), file_name);
    if (path.empty()) return FileStatus::kAbsent;
    return ReadRegularFile(path, max_bytes, text);
  }

  bool AppendFile(const char* path, std::string_view text,
                  std::size_t limit_bytes) override {
    return AppendRegularFile(path, text, limit_bytes);
  }
};

}  // namespace

// Opened without blocking, so a FIFO with no writer cannot hold the refresh;
// it is then turned away by its type before anything is read.
FileStatus ReadRegularFile(const std::string& path, std::size_t max_bytes,
                           std::string* text) {
  const ScopedFd fd(
      ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0)
    return errno == ENOENT || errno == ENOTDIR ? FileStatus::kAbsent
                                               : FileStatus::kUnreadable;
  off_t size = 0;
  if (!IsRegularFile(fd.get(), &size)) return FileStatus::kNotRegular;
  if (static_cast<std::uint64_t>(size) > max_bytes)
    return FileStatus::kTooLarge;
  // The size is only a hint: the file may change while it is read, so one
  // byte past the limit is asked for to tell.
  std::string read_text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FileStatus::kUnreadable;
    if (n == 0) break;
    if (read_text.size() + static_cast<std::size_t>(n) > max_bytes)
      return FileStatus::kTooLarge;
    read_text.append(chunk, static_cast<std::size_t>(n));
  }
  *text = std::move(read_text);
  return FileStatus::kRead;
}

// Opened without blocking: a FIFO with no reader fails at once (ENXIO), one
// with a reader is turned away by its type.
bool AppendRegularFile(const char* path, std::string_view text,
                       std::size_t limit_bytes) {
  if (text.size() > limit_bytes) text = text.substr(0, limit_bytes);
  const ScopedFd fd(::open(
      path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
      0666));
  if (fd.get() < 0) return false;
  off_t size = 0;
  if (!IsRegularFile(fd.get(), &size)) return false;
  if (static_cast<std::uint64_t>(size) + text.size() > limit_bytes &&
      ::ftruncate(fd.get(), 0) != 0)
    return false;
  while (!text.empty()) {
    const ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Platform& SystemPlatform() {
  static PosixPlatform platform;
  return platform;
}

}  // namespace ms
