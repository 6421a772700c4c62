/*
 * Turns the operator's servers file and a peer's list text into servers to probe. ParseServersFile
 * checks each line through ParseLine and fails the whole file at its first bad line. ParsePeerList
 * instead refuses bad lines one by one, counts them, and keeps at most max_servers.
 */
#include "registry/servers_file.h"

#include <optional>

#include "protocol/host_port.h"
#include "registry/candidate_address.h"

namespace ms_master {
namespace {

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

// "" when the line is a server, else why not.
std::string ParseLine(std::string_view line, ServerEntry* entry) {
  const char* why = nullptr;
  const std::optional<ms::HostPort> parsed =
      ms::ParseHostPort(line, ms::kPortRequired, &why);
  if (!parsed) return why;
  for (char c : parsed->host)
    if (!IsHostChar(c)) return "a host name holds letters, digits, '.', '-'";
  std::string wrong;
  const std::optional<ms::Host> host = ms::ParseHost(parsed->host, &wrong);
  if (!host) return wrong;
  if (host->is_address)
    if (const char* unusable = UnusableServerAddress(host->address))
      return unusable;
  entry->host = parsed->host;
  entry->port = parsed->port;
  return {};
}

}  // namespace

PeerList ParsePeerList(std::string_view text, std::size_t max_servers,
                       const std::vector<Endpoint>& own,
                       bool peer_on_loopback) {
  PeerList list;
  // Reading stops at 0x02 or at the end of the text.
  while (!text.empty() && text.front() != '\x02') {
    const std::size_t end = text.find('\n');
    // A last line with no '\n' is taken as cut short: it is counted as refused and not read.
    if (end == std::string_view::npos) {  // cut short
      ++list.refused;
      break;
    }
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    // Lines may end in CRLF as well as LF.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    Endpoint server;
    const std::optional<Endpoint> parsed = ms::ParseEndpoint(line);
    if (parsed) server = *parsed;
    if (!parsed || UnusableCandidate(server, own) ||
        (IsLoopback(server.address) && !peer_on_loopback)) {
      ++list.refused;
      continue;
    }
    // Refused lines are counted before this check, so beyond counts only usable lines past
    // max_servers.
    if (list.servers.size() >= max_servers) {
      ++list.beyond;
      continue;
    }
    list.servers.push_back(server);
  }
  return list;
}

ServersFile ParseServersFile(std::string_view text) {
  ServersFile file;
  std::size_t number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // With no final newline, the last line is the rest of the text, and the loop ends after it.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Comment and blank lines are counted too, so error_line is the line's number in the file
    // itself.
    ++number;
    const std::size_t hash = line.find('#');
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    line = ms::Trim(line);
    if (line.empty()) continue;
    ServerEntry entry;
    std::string why = ParseLine(line, &entry);
    // The limit is checked only for a usable line, so the 65537th server line fails the file.
    if (why.empty() && file.entries.size() >= kMaxEntries)
      why = "more than 65536 servers";
    if (!why.empty()) {
      // Entries are cleared so that a failed file never yields a partial list.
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
