#include "support/master_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "protocol/wire.h"

namespace ms::testing {

int ConnectFrom(std::uint32_t source, std::uint16_t port,
                const std::function<void(int)>& before_connect) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The callback gets the socket before bind and connect, so the options it sets are in place
  // before the handshake.
  if (before_connect) before_connect(fd);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(source);
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  remote.sin_addr.s_addr = htonl(0x7F000001u);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string ReadToClose(int fd) {
  std::string text;
  char buffer[4096];
  // The loop stops on 0 (the peer closed) or on an error; whatever arrived before is kept.
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

std::set<std::string> MasterListAt(std::uint16_t port) {
  const int fd = ConnectFrom(0x7F000001u, port);
  if (fd < 0) return {"(no master)"};
  (void)!::write(fd, ms::kListRequest.data(), ms::kListRequest.size());
  const std::string text = ReadToClose(fd);
  std::set<std::string> listed;
  std::size_t pos = text.find(ms::kHeadEnd);
  if (pos == std::string::npos) return {"(no list)"};
  // Reading starts one past where kHeadEnd begins; each line up to '\n' is one entry, until
  // kMessageEnd starts a line; a last line without '\n' is dropped.
  for (++pos; pos < text.size() && text[pos] != ms::kMessageEnd;) {
    const std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) break;
    listed.insert(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return listed;
}

bool ListBecomesAt(std::uint16_t port, const std::set<std::string>& want,
                   double seconds) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    if (MasterListAt(port) == want) return true;
    // Ten times a second: within the master's default list rate for one
    // address, so the polling leaves the test's own requests their lists.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // One last ask after the deadline, so a time of 0 or less still asks once.
  return MasterListAt(port) == want;
}

std::string HttpGetAt(std::uint16_t port, const std::string& path) {
  const int fd = ConnectFrom(0x7F000001u, port);
  if (fd < 0) return {};
  // "Connection: close" makes the server end the connection, which is what ReadToClose waits for.
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  (void)!::write(fd, request.data(), request.size());
  const std::string response = ReadToClose(fd);
  const std::size_t body = response.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : response.substr(body + 4);
}

long long MetricAt(std::uint16_t port, const std::string& name) {
  // The leading "\n" lets a name on the body's first line match like the others, and the trailing
  // space keeps "x" from matching "x_total".
  const std::string text = "\n" + HttpGetAt(port, "/metrics");
  const std::size_t at = text.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  // With text "\nms_x 42\n", at is 0, and 0 + 4 + 2 points at "42"; atoll stops at the newline and
  // gives 42.
  return std::atoll(text.c_str() + at + name.size() + 2);
}

int BoundUdp(std::uint32_t address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(address);
  local.sin_port = htons(port);
  // When socket fails, fd is already -1 and is returned as it is.
  if (fd >= 0 &&
      ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t LocalPort(int fd) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  return ntohs(local.sin_port);
}

void SendTo(int fd, const std::string& datagram, std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(0x7F000001u);
  to.sin_port = htons(port);
  ::sendto(fd, datagram.data(), datagram.size(), 0,
           reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void AddTestProbePorts(std::vector<std::string>& argv) {
  if (std::getenv("MS_MASTER_UNDER_TEST") != nullptr ||
      std::find(argv.begin(), argv.end(), "--probe-ports") != argv.end())
    return;
  argv.insert(argv.end(), {"--probe-ports", "32768-60999"});
}

}  // namespace ms::testing
