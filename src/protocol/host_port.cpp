/*
 * Reads and writes the text forms of IPv4 addresses, hosts, ports and endpoints.
 * ParseDottedAddress follows inet_addr's lenient grammar, one part at a time through ParsePart.
 * ParseHost accepts only strict four-part decimal addresses and uses that lenient reader just to
 * refuse names the system would take for addresses. ParseEndpoint joins ParseHost and ParsePort,
 * then requires that ToString give back the exact text. ParseHostPort is the looser reader for
 * settings: it trims blanks and falls back on a default port.
 */
#include "protocol/host_port.h"

#include <cstdio>

namespace ms {
namespace {

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// One part of a dotted address; false when it is not a number.
bool ParsePart(std::string_view text, std::size_t& i, std::uint64_t& value) {
  unsigned base = 10;
  // A leading 0 selects octal, and "0x" selects hex and skips the prefix. For example, "0x1F"
  // gives base 16, and the digits 1 and F give 31.
  if (i < text.size() && text[i] == '0') {
    base = 8;
    if (i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
      base = 16;
      i += 2;
    }
  }
  const std::size_t first = i;
  value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      break;
    }
    // An 8 or 9 in an octal part fails the whole part, so "09" is refused.
    if (digit >= base) return false;
    value = value * base + digit;
    // The limit is checked after every digit, so the 64-bit value can never overflow on the next
    // multiply.
    if (value > 0xFFFFFFFFu) return false;
  }
  // "0x" alone is no number; a lone "0" is (octal zero).
  return i > first || base == 8;
}

}  // namespace

Ipv4 ParseDottedAddress(std::string_view text) {
  std::uint64_t parts[4] = {};
  std::size_t count = 0;
  std::size_t i = 0;
  for (;;) {
    // Each part must begin with a digit, so "1.2." fails; count == 4 here means a fifth part
    // follows a dot.
    if (count == 4 || i >= text.size() || !(text[i] >= '0' && text[i] <= '9'))
      return kAddressNone;
    if (!ParsePart(text, i, parts[count])) return kAddressNone;
    ++count;
    if (i < text.size() && text[i] == '.') {
      ++i;
      continue;
    }
    break;
  }
  // Only white space may follow, and IsSpace counts line feeds too.
  for (; i < text.size(); ++i)
    if (!IsSpace(text[i])) return kAddressNone;

  // The last part fills what the others leave.
  const std::uint64_t last_max = 0xFFFFFFFFull >> (8 * (count - 1));
  // The last part may fill every byte the earlier parts leave. For "10.1", count is 2, last_max is
  // 0xFFFFFF, and the address is 0x0A000001.
  if (parts[count - 1] > last_max) return kAddressNone;
  std::uint64_t address = parts[count - 1];
  for (std::size_t p = 0; p + 1 < count; ++p) {
    if (parts[p] > 0xFF) return kAddressNone;
    address |= parts[p] << (8 * (3 - p));
  }
  return static_cast<Ipv4>(address);
}

void FormatDottedAddress(Ipv4 address, char (&out)[kDottedAddressBytes]) {
  // The most significant byte is printed first, since the address is in host order.
  std::snprintf(out, sizeof out, "%u.%u.%u.%u", (address >> 24) & 0xFFu,
                (address >> 16) & 0xFFu, (address >> 8) & 0xFFu,
                address & 0xFFu);
}

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Decimal digits only, 1 to 65535; no sign, no blank inside.
std::optional<std::uint16_t> ParsePort(std::string_view digits) {
  // At most five digits are read, so the unsigned total cannot overflow; leading zeros such as
  // "00080" pass here.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<HostPort> ParseHostPort(std::string_view text,
                                      std::uint16_t default_port,
                                      const char** why) {
  const char* fault = nullptr;
  const char* unused = nullptr;
  // A null why is pointed at a local, so the code below can assign without checking.
  if (!why) why = &unused;
  text = Trim(text);
  std::string_view host = text;
  std::uint16_t port = default_port;
  // The text is split at the first colon; a second colon ends up in the port text and fails
  // ParsePort.
  const std::size_t colon = text.find(':');
  if (colon != std::string_view::npos) {
    host = Trim(text.substr(0, colon));
    const std::optional<std::uint16_t> written =
        ParsePort(Trim(text.substr(colon + 1)));
    if (!written) fault = "port is not 1 to 65535";
    if (written) port = *written;
  } else if (default_port == kPortRequired) {
    fault = "no ':port'";
  }
  // Each failing check overwrites fault, so the last one wins. An empty host with a bad port
  // reports "no host before ':'".
  if (host.empty()) fault = "no host before ':'";
  if (host.size() > kMaxHostNameChars) fault = "host name too long";
  // Trim does not strip a line feed, so a trailing '\n' is caught here.
  for (char c : host)
    if (IsBlank(c) || c == '\n') fault = "a blank inside the host name";
  if (fault) {
    *why = fault;
    return std::nullopt;
  }
  return HostPort{std::string(host), port};
}

namespace {

enum class HostFault { kEmpty, kBadCharacter, kNotAnAddress, kLeadingZero };

// Says why the host was refused, when asked: the refresh asks nothing, so
// reading a master's host allocates nothing.
std::nullopt_t Refuse(HostFault fault, std::string_view host,
                      std::string* why) {
  // Without why, no message string is built at all.
  if (!why) return std::nullopt;
  static constexpr char kWanted[] =
      "an address is four numbers from 0 to 255 separated by dots, such as "
      "192.0.2.7";
  const std::string quoted = "'" + std::string(host) + "'";
  switch (fault) {
    case HostFault::kEmpty:
      *why = "no host";
      break;
    case HostFault::kBadCharacter:
      *why = quoted +
             " is neither an address nor a name (a name holds letters, "
             "digits, '-' and '.')";
      break;
    case HostFault::kNotAnAddress:
      *why = quoted + " is not an address: " + kWanted;
      break;
    case HostFault::kLeadingZero:
      *why = quoted +
             " has a number with a leading zero, which some programs read "
             "as octal: write it without the zero (" +
             kWanted + ")";
      break;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Host> ParseHost(std::string_view host, std::string* why) {
  if (host.empty()) return Refuse(HostFault::kEmpty, host, why);
  bool numeric = true;
  for (char c : host) {
    const bool digit = c >= '0' && c <= '9';
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // Text of digits and dots only takes the strict address path below and is never treated as a
    // name.
    if (!digit && c != '.') numeric = false;
    if (!digit && !letter && c != '.' && c != '-' && c != '_')
      return Refuse(HostFault::kBadCharacter, host, why);
  }
  // "0x7f.1" or "0x7f000001" are no names: the system's name lookup reads
  // them as addresses, in the lenient grammar refused here.
  if (!numeric && ParseDottedAddress(host) != kAddressNone)
    return Refuse(HostFault::kNotAnAddress, host, why);
  // A name keeps address at 0.
  if (!numeric) return Host{false, 0};
  std::uint32_t address = 0;
  std::size_t parts = 0;
  std::size_t at = 0;
  for (;;) {
    const std::size_t dot = host.find('.', at);
    // When no dot remains, dot - at wraps to a huge count, and substr takes the rest of the text.
    const std::string_view part = host.substr(at, dot - at);
    // An empty part catches "1..2" and leading or trailing dots. Three digits at most keep value
    // small, and a fifth part fails.
    if (part.empty() || part.size() > 3 || ++parts > 4)
      return Refuse(HostFault::kNotAnAddress, host, why);
    unsigned value = 0;
    for (char c : part) value = value * 10 + static_cast<unsigned>(c - '0');
    // A lone "0" passes, but "010" reports the leading zero rather than a range fault.
    if (part.size() > 1 && part[0] == '0')
      return Refuse(HostFault::kLeadingZero, host, why);
    if (value > 255) return Refuse(HostFault::kNotAnAddress, host, why);
    address = (address << 8) | value;
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  // Fewer than four parts, such as "10.1", are refused here even though ParseDottedAddress reads
  // them.
  if (parts != 4) return Refuse(HostFault::kNotAnAddress, host, why);
  return Host{true, address};
}

std::string ToString(const Endpoint& endpoint) {
  char dotted[kDottedAddressBytes];
  FormatDottedAddress(endpoint.address, dotted);
  return std::string(dotted) + ":" + std::to_string(endpoint.port);
}

std::optional<Endpoint> ParseEndpoint(std::string_view text, std::string* why) {
  std::string unused;
  if (!why) why = &unused;
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    *why = "'" + std::string(text) + "' has no ':port'";
    return std::nullopt;
  }
  // On a refusal, ParseHost fills why itself.
  const std::optional<Host> host = ParseHost(text.substr(0, colon), why);
  if (!host) return std::nullopt;
  if (!host->is_address) {
    *why = "'" + std::string(text.substr(0, colon)) +
           "' is a name: an address is wanted, such as 192.0.2.7:27015";
    return std::nullopt;
  }
  const std::optional<std::uint16_t> port = ParsePort(text.substr(colon + 1));
  // The port 0 only lets the endpoint be formatted; a missing port is refused just below.
  const Endpoint endpoint{host->address, port.value_or(0)};
  if (!port || ToString(endpoint) != text) {
    *why = "'" + std::string(text) +
           "' is not address:port with a port from 1 to 65535, such as "
           "192.0.2.7:27015";
    return std::nullopt;
  }
  return endpoint;
}

}  // namespace ms
