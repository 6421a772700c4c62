// The platform layer over Winsock 2 and the Windows clock and volume
// services.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <string>
#include <utility>

#include "platform/files.h"
#include "platform/platform.h"

namespace ms {
namespace {

SOCKET ToSocket(SocketHandle socket) { return static_cast<SOCKET>(socket); }

sockaddr_in ToSockaddr(Ipv4 address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(address);
  return sa;
}

Sender SenderOf(const sockaddr_in& from) {
  return {ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
}

SocketHandle Open(int type, int protocol) {
  const SOCKET s = ::socket(AF_INET, type, protocol);
  return s == INVALID_SOCKET ? kInvalidSocket : static_cast<SocketHandle>(s);
}

int Clamp(std::size_t length) {
  return length > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(length);
}

// A failed read: nothing waiting, or an error the logic only reports.
ReadResult ReadError(int wsa_error) {
  if (wsa_error == WSAEWOULDBLOCK) return ReadResult::WouldBlock();
  return ReadResult::Failed(wsa_error);
}

// How a connection attempt that failed with this Winsock error failed.
ConnectState FailedConnection(int wsa_error) {
  switch (wsa_error) {
    case WSAECONNREFUSED:
      return ConnectState::kRefused;
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
    case WSAENETDOWN:
    case WSAEHOSTDOWN:
      return ConnectState::kUnreachable;
    default:
      return ConnectState::kFailed;
  }
}

// How an attempt that select put in the exception set failed: its pending
// error says how.
ConnectState EndedConnection(SOCKET s) {
  int error = 0;
  int length = sizeof error;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                   &length) != 0)
    return ConnectState::kFailed;
  return FailedConnection(error);
}

timeval ToTimeval(std::uint32_t timeout_ms) {
  timeval timeout;
  timeout.tv_sec = static_cast<long>(timeout_ms / 1000);
  timeout.tv_usec = static_cast<long>((timeout_ms % 1000) * 1000);
  return timeout;
}

// Any function of the library: its address tells which module it is in.
void ModuleAnchor() {}

// The folder of the DLL itself (not of the host program), with its
// backslash; empty when Windows cannot tell.
std::string ModuleFolder() {
  HMODULE self = nullptr;
  if (!::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&ModuleAnchor), &self))
    return {};
  std::string path(MAX_PATH, '\0');
  for (;;) {
    const DWORD n =
        ::GetModuleFileNameA(self, &path[0], static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    if (path.size() >= 32768) return {};
    path.resize(path.size() * 2);
  }
  const std::size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// A file handle closed when it goes out of scope.
class ScopedHandle {
 public:
  explicit ScopedHandle(HANDLE handle) : handle_(handle) {}
  ~ScopedHandle() {
    if (valid()) ::CloseHandle(handle_);
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

class Win32Platform final : public Platform {
 public:
  int StartUp() override {
    WSADATA data;
    // The version granted is not examined: 2.2 is all the logic needs and
    // every Winsock 2 grants it.
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }
  void CleanUp() override { ::WSACleanup(); }

  SocketHandle OpenTcp() override { return Open(SOCK_STREAM, 0); }
  SocketHandle OpenUdp() override { return Open(SOCK_DGRAM, IPPROTO_UDP); }
  void Close(SocketHandle socket) override { ::closesocket(ToSocket(socket)); }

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

  // A blocking connect to an address that drops the attempt waits for
  // Windows' retries (about 21 s): the attempt is made without blocking and
  // its caller keeps the time.
  ConnectState StartConnect(SocketHandle socket, Ipv4 address,
                            std::uint16_t port) override {
    const SOCKET s = ToSocket(socket);
    u_long on = 1;
    if (::ioctlsocket(s, FIONBIO, &on) != 0) return ConnectState::kFailed;
    sockaddr_in sa = ToSockaddr(address, port);
    if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0)
      return ConnectState::kConnected;
    const int error = ::WSAGetLastError();
    return error == WSAEWOULDBLOCK ? ConnectState::kPending
                                   : FailedConnection(error);
  }

  // A failed attempt shows in the exception set, with its error pending, a
  // made connection in the write set.
  void WaitConnections(ConnectAttempt* attempts, std::size_t count,
                       std::uint32_t timeout_ms) override {
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    bool any = false;
    for (std::size_t i = 0; i < count && i < kMaxWaitedConnections; ++i) {
      if (attempts[i].state != ConnectState::kPending) continue;
      FD_SET(ToSocket(attempts[i].socket), &writable);
      FD_SET(ToSocket(attempts[i].socket), &failed);
      any = true;
    }
    // select refuses three empty sets on Windows.
    if (!any) {
      ::Sleep(timeout_ms);
      return;
    }
    timeval timeout = ToTimeval(timeout_ms);
    if (::select(0, nullptr, &writable, &failed, &timeout) <= 0) return;
    for (std::size_t i = 0; i < count && i < kMaxWaitedConnections; ++i) {
      ConnectAttempt& attempt = attempts[i];
      if (attempt.state != ConnectState::kPending) continue;
      if (FD_ISSET(ToSocket(attempt.socket), &failed))
        attempt.state = EndedConnection(ToSocket(attempt.socket));
      else if (FD_ISSET(ToSocket(attempt.socket), &writable))
        attempt.state = ConnectState::kConnected;
    }
  }

  bool Send(SocketHandle socket, const void* data,
            std::size_t length) override {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
      const int n = ::send(ToSocket(socket), p, Clamp(length), 0);
      if (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK) {
        fd_set writable;
        FD_ZERO(&writable);
        FD_SET(ToSocket(socket), &writable);
        ::select(0, nullptr, &writable, nullptr, nullptr);
        continue;
      }
      if (n == SOCKET_ERROR || n == 0) return false;
      p += n;
      length -= static_cast<std::size_t>(n);
    }
    return true;
  }

  void SetNonBlocking(SocketHandle socket) override {
    u_long on = 1;
    ::ioctlsocket(ToSocket(socket), FIONBIO, &on);
  }

  void SetReceiveBufferSize(SocketHandle socket, std::size_t bytes) override {
    const int size = Clamp(bytes);
    ::setsockopt(ToSocket(socket), SOL_SOCKET, SO_RCVBUF,
                 reinterpret_cast<const char*>(&size), sizeof size);
  }

  ReadResult Receive(SocketHandle socket, void* buffer,
                     std::size_t capacity) override {
    const int n = ::recv(ToSocket(socket), static_cast<char*>(buffer),
                         Clamp(capacity), 0);
    if (n == SOCKET_ERROR) return ReadError(::WSAGetLastError());
    if (n == 0) return ReadResult::Closed();
    return ReadResult::Data(static_cast<std::size_t>(n));
  }

  ReadResult ReceiveFrom(SocketHandle socket, void* buffer,
                         std::size_t capacity, Sender* sender) override {
    sockaddr_in from{};
    int from_length = sizeof from;
    const int n = ::recvfrom(ToSocket(socket), static_cast<char*>(buffer),
                             Clamp(capacity), 0,
                             reinterpret_cast<sockaddr*>(&from), &from_length);
    // A datagram longer than the buffer fails with WSAEMSGSIZE and is gone;
    // an ICMP port-unreachable shows up as WSAECONNRESET on the next read,
    // a failure like any other.
    if (n == SOCKET_ERROR) {
      const int error = ::WSAGetLastError();
      if (error != WSAEMSGSIZE) return ReadError(error);
      *sender = SenderOf(from);
      return ReadResult::TooLarge();
    }
    *sender = SenderOf(from);
    return ReadResult::Data(static_cast<std::size_t>(n));
  }

  bool SendTo(SocketHandle socket, const void* data, std::size_t length,
              Ipv4 address, std::uint16_t port) override {
    sockaddr_in sa = ToSockaddr(address, port);
    return ::sendto(ToSocket(socket), static_cast<const char*>(data),
                    Clamp(length), 0, reinterpret_cast<sockaddr*>(&sa),
                    sizeof sa) != SOCKET_ERROR;
  }

  void WaitReadable(SocketHandle socket, std::uint32_t timeout_ms) override {
    if (socket == kInvalidSocket) {
      ::Sleep(timeout_ms);
      return;
    }
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(ToSocket(socket), &readable);
    timeval timeout = ToTimeval(timeout_ms);
    ::select(0, &readable, nullptr, nullptr, &timeout);
  }

  std::uint32_t TickMs() override {
    return static_cast<std::uint32_t>(::GetTickCount());
  }
  std::int64_t Counter() override {
    LARGE_INTEGER count;
    ::QueryPerformanceCounter(&count);
    return count.QuadPart;
  }
  std::int64_t CounterFrequency() override {
    LARGE_INTEGER frequency;
    if (!::QueryPerformanceFrequency(&frequency)) return 0;
    return frequency.QuadPart;
  }

  // The volume that holds the current directory: a null root path. Only the
  // serial number is asked for.
  bool VolumeSerial(std::uint32_t* serial) override {
    DWORD number = 0;
    if (!::GetVolumeInformationA(nullptr, nullptr, 0, &number, nullptr, nullptr,
                                 nullptr, 0))
      return false;
    *serial = static_cast<std::uint32_t>(number);
    return true;
  }

  // The process's environment itself, not a C runtime's copy of it, so a
  // host's SetEnvironmentVariable is seen.
  bool Environment(const char* name, std::string* value) override {
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableA(name, nullptr, 0);
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
      value->clear();
      return true;
    }
    std::string text(n, '\0');
    n = ::GetEnvironmentVariableA(name, &text[0], n);
    if (n >= text.size()) return false;  // changed between the two calls
    text.resize(n);
    *value = std::move(text);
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

// Only a file on disk is read: a pipe, a console or a device ("CON",
// "COM1") is turned away by its type before anything is read. Opening a
// pipe never waits (that is WaitNamedPipe's part).
FileStatus ReadRegularFile(const std::string& path, std::size_t max_bytes,
                           std::string* text) {
  const DWORD attributes = ::GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
               ? FileStatus::kAbsent
               : FileStatus::kUnreadable;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileStatus::kNotRegular;
  const ScopedHandle file(::CreateFileA(
      path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return FileStatus::kUnreadable;
  if (::GetFileType(file.get()) != FILE_TYPE_DISK)
    return FileStatus::kNotRegular;
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(file.get(), &size)) return FileStatus::kUnreadable;
  if (static_cast<unsigned long long>(size.QuadPart) > max_bytes)
    return FileStatus::kTooLarge;
  // The size is only a hint: the file may change while it is read, so one
  // byte past the limit is asked for to tell.
  std::string read_text;
  char chunk[4096];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), chunk, sizeof chunk, &n, nullptr))
      return FileStatus::kUnreadable;
    if (n == 0) break;
    if (read_text.size() + n > max_bytes) return FileStatus::kTooLarge;
    read_text.append(chunk, n);
  }
  *text = std::move(read_text);
  return FileStatus::kRead;
}

bool AppendRegularFile(const char* path, std::string_view text,
                       std::size_t limit_bytes) {
  if (text.size() > limit_bytes) text = text.substr(0, limit_bytes);
  const ScopedHandle file(
      ::CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid() || ::GetFileType(file.get()) != FILE_TYPE_DISK)
    return false;
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(file.get(), &size)) return false;
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  if (static_cast<unsigned long long>(size.QuadPart) + text.size() >
      limit_bytes) {
    if (!::SetFilePointerEx(file.get(), zero, nullptr, FILE_BEGIN) ||
        !::SetEndOfFile(file.get()))
      return false;
  } else if (!::SetFilePointerEx(file.get(), zero, nullptr, FILE_END)) {
    return false;
  }
  while (!text.empty()) {
    DWORD n = 0;
    if (!::WriteFile(
            file.get(), text.data(),
            static_cast<DWORD>(std::min<std::size_t>(text.size(), 0x7FFFFFFF)),
            &n, nullptr) ||
        n == 0)
      return false;
    text.remove_prefix(n);
  }
  return true;
}

Platform& SystemPlatform() {
  static Win32Platform platform;
  return platform;
}

}  // namespace ms
