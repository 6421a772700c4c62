// The servers file of ms-master: the game servers it may list.
//   # comments, blank lines
//   game.example.net:27001
//   192.0.2.7:27002
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "registry.h"

namespace ms_master {

struct ServerEntry {
  std::string host;  // a name or a dotted address
  std::uint16_t port = 0;
  std::size_t line = 0;  // from 1
};

struct ServersFile {
  std::vector<ServerEntry> entries;
  // The first unusable line and why; empty when every line was usable.
  std::size_t error_line = 0;
  std::string error;
};

// Reads "host:port" lines, # comments and blank lines. A line that is not
// one of those makes the whole file unusable (error_line, error): a typo
// must not silently drop servers. At most kMaxEntries servers.
inline constexpr std::size_t kMaxEntries = 65536;
ServersFile ParseServersFile(std::string_view text);

// Why an IPv4 address (host order) cannot be a game server to probe: the
// unspecified block, broadcast, multicast; null when it can. A servers
// file line that writes such an address, or a name that resolves to one,
// is refused with this reason.
const char* UnusableServerAddress(std::uint32_t address);

// "a.b.c.d:port" as ToString writes it, and only that; false otherwise.
bool ParseServerAddress(std::string_view text, Endpoint* endpoint);

}  // namespace ms_master
