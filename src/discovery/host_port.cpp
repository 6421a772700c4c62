/*
 * Splits "host[:port]" text into a host name and a port. Blanks around each part are trimmed; with
 * no colon the default port is used, unless it is kPortRequired, and then the text is refused with
 * a reason through why.
 */
#include "discovery/host_port.h"

namespace ms {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Decimal digits only, 1 to 65535; no sign, no blank inside.
std::optional<std::uint16_t> ParsePort(std::string_view digits) {
  // At most five digits, so value stays below 100000 and cannot overflow before the range test.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // Refuses 0 and values above 65535, such as "70000".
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
  // A null why is pointed at a local, so the write below needs no test.
  if (!why) why = &unused;
  text = Trim(text);
  std::string_view host = text;
  std::uint16_t port = default_port;
  // Only the first colon splits, so "a:1:2" leaves "1:2" as port text, which is refused.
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
  // Each later test overwrites fault, so the last failed test is reported: ":x" reports the empty
  // host, not the port.
  if (host.empty()) fault = "no host before ':'";
  if (host.size() > kMaxHostNameChars) fault = "host name too long";
  for (char c : host)
    if (IsBlank(c) || c == '\n') fault = "a blank inside the host name";
  if (fault) {
    *why = fault;
    return std::nullopt;
  }
  return HostPort{std::string(host), port};
}

}  // namespace ms
