// The probe ports: their ranges read, drawn from and bound.
#include "net/probe_ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <random>
#include <string>

namespace ms_master {

namespace {

// Digits only, the whole text, at most 65535.
bool ReadPort(std::string_view text, std::uint32_t* port) {
  // from_chars takes no sign or space, so empty text or "+80" fails. A value too large even for 32
  // bits fails as out of range before the 65535 test.
  const char* end = text.data() + text.size();
  const auto [at, failed] = std::from_chars(text.data(), end, *port);
  return failed == std::errc{} && at == end && *port <= 65535;
}

// "N" or "N-M" with N <= M, as both the sysctl and --probe-ports write a
// range; false for anything else.
bool ReadRange(std::string_view piece, PortRange* range) {
  // With no dash, substr(0, npos) is the whole piece, so "28900" gives low = high = 28900.
  // "27000-" fails on its empty high part.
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

// Only trailing whitespace is trimmed, so a piece with a space after the comma fails ReadRange and
// is skipped. Empty text gives no ranges.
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

// A linear scan; ranges may overlap or come in any order.
bool InRanges(const PortRanges& ranges, std::uint16_t port) {
  for (const auto& [low, high] : ranges)
    if (port >= low && port <= high) return true;
  return false;
}

// Requires a dash, so a single "N", which ReadRange would accept, is refused here.
bool ParsePortRange(std::string_view text, PortRange* range) {
  return text.find('-') != std::string_view::npos && ReadRange(text, range);
}

// Both statics are made once, on the first call, and shared by every later call. When the file
// cannot be read, the line is empty and no port counts as reserved.
std::uint16_t DrawPort(const PortRange& range) {
  static std::random_device source;
  static const PortRanges reserved = [] {
    std::ifstream file("/proc/sys/net/ipv4/ip_local_reserved_ports");
    std::string text;
    std::getline(file, text);
    return ParsePortRanges(text);
  }();
  // Each draw is uniform over low..high inclusive. At most 64 draws are made before giving up with
  // 0.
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

// A draw of 0 uses up one try without a bind. EADDRINUSE or EACCES lead to another draw; any other
// error stops and is returned. With tries = 3 and all three taken, the socket is bound to port 0
// instead.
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
  // When every draw gave 0, failed is still 0, which also leads to the kernel's choice.
  if (failed != 0 && failed != EADDRINUSE && failed != EACCES) {
    *error = failed;
    return 0;
  }
  failed = BindTo(socket, address, 0);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  // A bind to port 0 does not say which port the kernel chose, so getsockname reads it back.
  if (failed == 0 &&
      ::getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
    failed = errno;
  if (failed != 0) {
    *error = failed;
    return 0;
  }
  return ntohs(bound.sin_port);
}

}  // namespace ms_master
