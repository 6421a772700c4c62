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

#include "protocol/host_port.h"

namespace ms_master {

using ms::Endpoint;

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

// A peer's list: "a.b.c.d:port" lines up to 0x02 or the end. A line
// written any other way (0177.0.0.1, 2130706433, 127.1, a port out of
// range) or naming an unusable candidate is refused, not read another way.
// A loopback server (127.0.0.0/8) is taken only from a peer that is itself
// on loopback: one on another host would have the master probe services
// on its own machine, and send players to their own.
struct PeerList {
  std::vector<Endpoint> servers;  // at most max_servers
  std::size_t refused = 0;
  std::size_t beyond = 0;  // usable lines past max_servers
};
PeerList ParsePeerList(std::string_view text, std::size_t max_servers,
                       const std::vector<Endpoint>& own, bool peer_on_loopback);

}  // namespace ms_master
