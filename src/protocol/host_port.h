// "host" or "host:port", as people write a master in the settings or on a
// command line. Pure: no name lookup, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace ms {

inline constexpr Ipv4 kAddressNone = 0xFFFFFFFFu;
// "255.255.255.255" and its zero byte.
inline constexpr std::size_t kDottedAddressBytes = 16;

// Dotted address text as the socket library's inet_addr reads it: one to
// four parts, each decimal, octal (leading 0) or hex (0x); the last part
// fills the remaining bytes; trailing white space is allowed. Anything else,
// and "255.255.255.255", give kAddressNone.
Ipv4 ParseDottedAddress(std::string_view text);

// "a.b.c.d" and a zero byte into out.
void FormatDottedAddress(Ipv4 address, char (&out)[kDottedAddressBytes]);

// The longest host name taken.
inline constexpr std::size_t kMaxHostNameChars = 255;

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

// Without spaces, tabs and carriage returns at either end.
std::string_view Trim(std::string_view text);

// default_port for a text that must write its port.
inline constexpr std::uint16_t kPortRequired = 0;

// One "host" or "host:port"; spaces, tabs and carriage returns around it
// and around each part are ignored, and default_port stands in for a port
// not written. nullopt for an empty host, a host over kMaxHostNameChars or
// with a blank or line feed inside, a port that is not 1 to 65535 written
// in at most 5 digits, or anything after the port; then *why, when given,
// says which.
std::optional<HostPort> ParseHostPort(std::string_view text,
                                      std::uint16_t default_port,
                                      const char** why = nullptr);

// A host as people write one: a dotted address or a name.
struct Host {
  bool is_address = false;
  std::uint32_t address = 0;  // when is_address, in host order
};

// "a.b.c.d", each part 0 to 255 in decimal without a leading zero, is an
// address; a leading zero is refused, as programs disagree on it (octal
// to some, decimal to others). Other text of digits and dots only is
// refused as an address written wrong, and so is text the system's
// lenient reader takes for an address ("0x7f.1"). A name holds letters,
// digits, '-', '_' and '.', and not only digits and dots. nullopt otherwise;
// then *why, when given, is a sentence that says what is wrong.
std::optional<Host> ParseHost(std::string_view host,
                              std::string* why = nullptr);

// A numeric IPv4 endpoint: a server or a master once its address is known.
struct Endpoint {
  Ipv4 address = 0;  // host order
  std::uint16_t port = 0;
  bool operator<(const Endpoint& o) const {
    return address != o.address ? address < o.address : port < o.port;
  }
  bool operator==(const Endpoint& o) const {
    return address == o.address && port == o.port;
  }
  bool operator!=(const Endpoint& o) const { return !(*this == o); }
};

// "a.b.c.d:port".
std::string ToString(const Endpoint& endpoint);

// The one strict reader of an endpoint: exactly what ToString writes, the
// address as ParseHost reads one and the port 1 to 65535 without a leading
// zero, nothing around them. nullopt otherwise; then *why, when given, is a
// sentence that says what is wrong.
std::optional<Endpoint> ParseEndpoint(std::string_view text,
                                      std::string* why = nullptr);

}  // namespace ms
