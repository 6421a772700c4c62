/*
 * Parses the operator's servers file and the strict address form peers send, and says why an
 * address cannot be probed. ParseServersFile strips comments and blank lines and hands each line
 * to ParseLine. ParseLine checks the host's characters and, for a dotted quad,
 * UnusableServerAddress. The first bad line discards every entry already read.
 */
#include "servers_file.h"

#include <optional>

#include "discovery/host_port.h"

namespace ms_master {
namespace {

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
  const char* why = nullptr;
  const std::optional<ms::HostPort> parsed =
      ms::ParseHostPort(line, ms::kPortRequired, &why);
  if (!parsed) return why;
  for (char c : parsed->host)
    if (!IsHostChar(c)) return "a host name holds letters, digits, '.', '-'";
  std::uint32_t address = 0;
  // Only a literal dotted address is checked against the unusable blocks here; a name passes on
  // untouched.
  if (DottedQuad(parsed->host, &address))
    if (const char* unusable = UnusableServerAddress(address)) return unusable;
  entry->host = parsed->host;
  entry->port = parsed->port;
  return {};
}

}  // namespace

bool ParseServerAddress(std::string_view text, Endpoint* endpoint) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const std::optional<ms::HostPort> parsed =
      ms::ParseHostPort(text, ms::kPortRequired);
  std::uint32_t address = 0;
  if (!parsed || !DottedQuad(text.substr(0, colon), &address)) return false;
  *endpoint = {address, parsed->port};
  // DottedQuad accepts leading zeros such as 010, so comparing with ToString's text refuses any
  // spelling it would not write back exactly.
  return ToString(*endpoint) == text;
}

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
    // Every line is counted, comments and blank lines too, so error_line and entry.line match the
    // file's own numbering from 1.
    ++number;
    const std::size_t hash = line.find('#');
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    line = ms::Trim(line);
    if (line.empty()) continue;
    ServerEntry entry;
    std::string why = ParseLine(line, &entry);
    // The limit is checked before adding, so entry 65536 is kept and the next one fails the whole
    // file.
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
