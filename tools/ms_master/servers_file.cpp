#include "servers_file.h"

namespace ms_master {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

// The address of a strict dotted quad "a.b.c.d", each 0 to 255; false for
// anything else (a name).
bool DottedQuad(std::string_view text, std::uint32_t* address) {
  std::uint32_t value = 0;
  int parts = 0;
  while (parts < 4) {
    std::size_t digits = 0;
    unsigned part = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9' &&
           digits < 3)
      part = part * 10 + static_cast<unsigned>(text[digits++] - '0');
    if (digits == 0 || part > 255) return false;
    value = (value << 8) | part;
    text.remove_prefix(digits);
    if (++parts < 4) {
      if (text.empty() || text.front() != '.') return false;
      text.remove_prefix(1);
    }
  }
  *address = value;
  return text.empty();
}

// "" when the line is a server, else why not.
std::string ParseLine(std::string_view line, ServerEntry* entry) {
  const std::size_t colon = line.rfind(':');
  if (colon == std::string_view::npos) return "no ':port'";
  const std::string_view host = line.substr(0, colon);
  const std::string_view digits = line.substr(colon + 1);
  if (host.empty()) return "no host before ':'";
  if (host.size() > 253) return "host name too long";
  for (char c : host)
    if (!IsHostChar(c)) return "a host name holds letters, digits, '.', '-'";
  if (digits.empty() || digits.size() > 5) return "port is not 1 to 65535";
  unsigned port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return "port is not 1 to 65535";
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port < 1 || port > 65535) return "port is not 1 to 65535";
  std::uint32_t address = 0;
  if (DottedQuad(host, &address))
    if (const char* why = UnusableServerAddress(address)) return why;
  entry->host.assign(host.data(), host.size());
  entry->port = static_cast<std::uint16_t>(port);
  return {};
}

}  // namespace

const char* UnusableServerAddress(std::uint32_t address) {
  if ((address >> 24) == 0) return "0.0.0.0/8 names no host to probe";
  if (address == 0xFFFFFFFFu) return "255.255.255.255 is broadcast";
  if ((address >> 28) == 0xE) return "224.0.0.0/4 is multicast";
  return nullptr;
}

ServersFile ParseServersFile(std::string_view text) {
  ServersFile file;
  std::size_t number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++number;
    const std::size_t hash = line.find('#');
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    line = Trim(line);
    if (line.empty()) continue;
    ServerEntry entry;
    std::string why = ParseLine(line, &entry);
    if (why.empty() && file.entries.size() >= kMaxEntries)
      why = "more than 65536 servers";
    if (!why.empty()) {
      file.entries.clear();
      file.error_line = number;
      file.error = std::move(why);
      return file;
    }
    entry.line = number;
    file.entries.push_back(std::move(entry));
  }
  return file;
}

}  // namespace ms_master
