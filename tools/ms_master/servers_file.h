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
// unspecified block, broadcast, multicast, link-local; null when it can. A
// servers file line that writes such an address, or a name that resolves
// to one, is refused with this reason, and so is a heartbeat's or a peer's
// server.
const char* UnusableServerAddress(std::uint32_t address);

// Why a server from a heartbeat or a peer cannot be a candidate: its
// address is unusable, its port is 0, or it is one of the master's own
// ports (`own`: address 0 for one bound to every address) on the master's
// address or on loopback (bound to every address, on loopback only: a
// game server elsewhere may use the same port). Null when it can.
const char* UnusableCandidate(const Endpoint& server,
                              const std::vector<Endpoint>& own);

// A peer's list: "a.b.c.d:port" lines up to 0x02 or the end. A line
// written any other way (0177.0.0.1, 2130706433, 127.1, a port out of
// range) or naming an unusable candidate is refused, not read another way.
struct PeerList {
  std::vector<Endpoint> servers;  // at most max_servers
  std::size_t refused = 0;
  std::size_t beyond = 0;  // usable lines past max_servers
};
PeerList ParsePeerList(std::string_view text, std::size_t max_servers,
                       const std::vector<Endpoint>& own);

}  // namespace ms_master
