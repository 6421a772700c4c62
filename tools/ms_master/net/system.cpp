#include "net/system.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <fstream>
#include <random>

namespace ms_master {

AcceptOutcome AcceptClient(int listener, int* client, sockaddr_storage* remote,
                           int* error) {
  socklen_t length = sizeof *remote;
  *client = ::accept4(listener, reinterpret_cast<sockaddr*>(remote), &length,
                      SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (*client >= 0) return AcceptOutcome::kClient;
  if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
    return AcceptOutcome::kVanished;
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
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

SendOutcome SendBeforeClose(int client, const char* data, std::size_t size,
                            std::size_t* sent) {
  *sent = 0;
  const ssize_t n = ::send(client, data, size, MSG_NOSIGNAL | MSG_MORE);
  if (n == static_cast<ssize_t>(size)) {
    *sent = size;
    return SendOutcome::kAll;
  }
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
  if (::ioctl(client, SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return static_cast<std::size_t>(queued);
}

void EndSending(int client) { ::shutdown(client, SHUT_WR); }

void AbortClient(int client) {
  const linger now{1, 0};
  ::setsockopt(client, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  ::close(client);
}

DatagramBatch::DatagramBatch(std::size_t count, std::size_t slot_bytes)
    : bytes_(count * slot_bytes), from_(count), slots_(count), headers_(count) {
  for (std::size_t i = 0; i < count; ++i) {
    slots_[i] = {bytes_.data() + i * slot_bytes, slot_bytes};
    msghdr& header = headers_[i].msg_hdr;
    header.msg_name = &from_[i];
    header.msg_iov = &slots_[i];
    header.msg_iovlen = 1;
  }
}

int DatagramBatch::Receive(int socket) {
  // The call writes each sender's length over the room it was given.
  for (mmsghdr& header : headers_) header.msg_hdr.msg_namelen = sizeof from_[0];
  const int n =
      ::recvmmsg(socket, headers_.data(),
                 static_cast<unsigned>(headers_.size()), MSG_DONTWAIT, nullptr);
  if (n >= 0) return n;
  return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
}

DatagramBatch::Datagram DatagramBatch::operator[](std::size_t i) const {
  return {static_cast<const char*>(slots_[i].iov_base), headers_[i].msg_len,
          ntohl(from_[i].sin_addr.s_addr), ntohs(from_[i].sin_port)};
}

namespace {

// Digits only, the whole text, at most 65535.
bool ReadPort(std::string_view text, std::uint32_t* port) {
  const char* end = text.data() + text.size();
  const auto [at, failed] = std::from_chars(text.data(), end, *port);
  return failed == std::errc{} && at == end && *port <= 65535;
}

// "N" or "N-M" with N <= M, as both the sysctl and --probe-ports write a
// range; false for anything else.
bool ReadRange(std::string_view piece, PortRange* range) {
  const std::size_t dash = piece.find('-');
  std::uint32_t low = 0;
  std::uint32_t high = 0;
  if (!ReadPort(piece.substr(0, dash), &low)) return false;
  high = low;
  if (dash != std::string_view::npos &&
      !ReadPort(piece.substr(dash + 1), &high))
    return false;
  if (low > high) return false;
  *range = {static_cast<std::uint16_t>(low), static_cast<std::uint16_t>(high)};
  return true;
}

}  // namespace

PortRanges ParsePortRanges(std::string_view text) {
  PortRanges ranges;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    std::string_view piece = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{}
                                           : text.substr(comma + 1);
    while (!piece.empty() &&
           std::isspace(static_cast<unsigned char>(piece.back())))
      piece.remove_suffix(1);
    PortRange range;
    if (ReadRange(piece, &range)) ranges.emplace_back(range.low, range.high);
  }
  return ranges;
}

bool InRanges(const PortRanges& ranges, std::uint16_t port) {
  for (const auto& [low, high] : ranges)
    if (port >= low && port <= high) return true;
  return false;
}

bool ParsePortRange(std::string_view text, PortRange* range) {
  return text.find('-') != std::string_view::npos && ReadRange(text, range);
}

std::uint16_t DrawPort(const PortRange& range) {
  static std::random_device source;
  static const PortRanges reserved = [] {
    std::ifstream file("/proc/sys/net/ipv4/ip_local_reserved_ports");
    std::string text;
    std::getline(file, text);
    return ParsePortRanges(text);
  }();
  std::uniform_int_distribution<unsigned> draw(range.low, range.high);
  // Reserving nearly every port leaves the kernel's choice (0).
  for (int i = 0; i < 64; ++i) {
    const auto port = static_cast<std::uint16_t>(draw(source));
    if (!InRanges(reserved, port)) return port;
  }
  return 0;
}

namespace {

// 0 when bound, else errno.
int BindTo(int socket, std::uint32_t address, std::uint16_t port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(address);
  at.sin_port = htons(port);
  return ::bind(socket, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0
             ? 0
             : errno;
}

}  // namespace

std::uint16_t BindDrawnPort(int socket, std::uint32_t address,
                            const std::function<std::uint16_t()>& draw,
                            int tries, int* error) {
  int failed = 0;
  for (int i = 0; i < tries; ++i) {
    const std::uint16_t port = draw();
    if (port == 0) continue;  // the kernel's choice is the last resort
    failed = BindTo(socket, address, port);
    if (failed == 0) return port;
    // Taken (or kept back by the system): another may not be.
    if (failed != EADDRINUSE && failed != EACCES) break;
  }
  if (failed != 0 && failed != EADDRINUSE && failed != EACCES) {
    *error = failed;
    return 0;
  }
  failed = BindTo(socket, address, 0);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (failed == 0 &&
      ::getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
    failed = errno;
  if (failed != 0) {
    *error = failed;
    return 0;
  }
  return ntohs(bound.sin_port);
}

int ListenExclusive(const std::string& host, unsigned short port,
                    std::string* error) {
  sockaddr_storage address{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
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
  for (int i = 0; i < 8; ++i) key = key << 8 | bytes[i];
  return key | 1ULL << 63;
}

bool IsIpv6(const sockaddr_storage& remote) {
  return remote.ss_family == AF_INET6;
}

std::string AddressText(const sockaddr_storage& remote) {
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
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void IgnoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

bool ReadFileStamp(const std::string& path, FileStamp* stamp) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  stamp->modified_ns =
      static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL +
      st.st_mtim.tv_nsec;
  stamp->size_bytes = static_cast<long long>(st.st_size);
  return true;
}

}  // namespace ms_master

namespace ms_master {

bool ReadRegularFile(const std::string& path, std::size_t max_bytes,
                     std::string* text, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (!ok) {
    *error = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    *error = "not a regular file";
    ok = false;
  }
  text->clear();
  char buffer[65536];
  while (ok) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = std::strerror(errno);
      ok = false;
    } else if (text->size() + static_cast<std::size_t>(n) > max_bytes) {
      *error = "larger than " + std::to_string(max_bytes) + " bytes";
      ok = false;
    } else {
      text->append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return ok;
}

bool RunningAsRoot() { return ::geteuid() == 0; }

bool DropPrivileges(const std::string& user, std::string* error) {
  if (!RunningAsRoot()) return true;
  errno = 0;
  const passwd* entry = ::getpwnam(user.c_str());
  if (entry == nullptr) {
    *error = errno ? std::strerror(errno) : "no such user";
    return false;
  }
  if (entry->pw_uid == 0) {
    *error = "that is root, and ms-master does not serve as root";
    return false;
  }
  const gid_t group = entry->pw_gid;
  const uid_t uid = entry->pw_uid;
  if (::setgroups(1, &group) != 0 || ::setgid(group) != 0 ||
      ::setuid(uid) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  // Root must be out of reach for good.
  if (::setuid(0) == 0) {
    *error = "root could be taken back";
    return false;
  }
  return true;
}

bool ReadFileIdentity(const std::string& path, FileIdentity* identity) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  identity->device = st.st_dev;
  identity->inode = st.st_ino;
  identity->size_bytes = static_cast<long long>(st.st_size);
  return true;
}

bool ServingAccount(const std::string& user, Account* account,
                    std::string* error) {
  if (!RunningAsRoot()) {
    account->uid = ::geteuid();
    account->gid = ::getegid();
    const passwd* entry = ::getpwuid(account->uid);
    account->name = entry ? entry->pw_name : std::to_string(account->uid);
    account->root_now = false;
    return true;
  }
  errno = 0;
  const passwd* entry = ::getpwnam(user.c_str());
  if (entry == nullptr) {
    *error = errno ? std::strerror(errno) : "no such user";
    return false;
  }
  account->name = user;
  account->uid = entry->pw_uid;
  account->gid = entry->pw_gid;
  account->root_now = true;
  return true;
}

namespace {

std::string UserName(unsigned uid) {
  const passwd* entry = ::getpwuid(uid);
  return entry ? std::string(entry->pw_name) : "#" + std::to_string(uid);
}

// What the mode bits let the account do (its own group only).
bool Allows(const struct stat& st, const Account& account, mode_t user_bits,
            mode_t group_bits, mode_t other_bits) {
  if (account.uid == 0) return true;
  if (st.st_uid == account.uid) return (st.st_mode & user_bits) == user_bits;
  if (st.st_gid == account.gid) return (st.st_mode & group_bits) == group_bits;
  return (st.st_mode & other_bits) == other_bits;
}

}  // namespace

std::string StateFileProblem(const std::string& path, const Account& account) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0)
    return "the folder " + folder + " of the state file " + path +
           (errno == ENOENT ? " does not exist"
                            : std::string(": ") + std::strerror(errno)) +
           ": create it (writable by " + account.name +
           "), or give another --state file";
  if (!S_ISDIR(st.st_mode))
    return folder + " (of the state file " + path +
           ") is not a folder; give another --state file";
  const bool folder_writable = Allows(st, account, S_IWUSR | S_IXUSR,
                                      S_IWGRP | S_IXGRP, S_IWOTH | S_IXOTH);
  bool missing = false;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string file = path + suffix;
    if (::stat(file.c_str(), &st) != 0) {
      if (*suffix == '\0') missing = true;
      continue;
    }
    // Root's own files are handed over once opened (HandStateFiles).
    if (account.root_now && st.st_uid == 0) continue;
    if (Allows(st, account, S_IRUSR | S_IWUSR, S_IRGRP | S_IWGRP,
               S_IROTH | S_IWOTH))
      continue;
    if (st.st_uid != account.uid)
      return file + " belongs to user " + UserName(st.st_uid) +
             ", and ms-master runs as " + account.name + ": chown " +
             account.name + " " + path + "*, or give another --state file";
    return file + " cannot be written by " + account.name +
           ", the user ms-master runs as: chmod u+rw " + path +
           "*, or give another --state file";
  }
  // Started as root, the files are made as root and then handed over.
  if (missing && !folder_writable && !account.root_now)
    return account.name + ", the user ms-master runs as, cannot write in " +
           folder + " to make the state file " + path + " (and its -wal " +
           "and -shm beside it): give it that folder, or another --state file";
  return {};
}

bool HandStateFiles(const std::string& path, const Account& account,
                    std::string* error) {
  if (!account.root_now) return true;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string file = path + suffix;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || st.st_uid != 0) continue;
    if (::chown(file.c_str(), account.uid, account.gid) != 0) {
      *error = "cannot hand " + file + " to user " + account.name + ": " +
               std::strerror(errno);
      return false;
    }
  }
  return true;
}

}  // namespace ms_master
