// Which addresses can be a game server to probe: the rule every source of
// candidates keeps to (the servers file, heartbeats, peers' lists).
#pragma once

#include <cstdint>
#include <vector>

#include "protocol/host_port.h"

namespace ms_master {

using ms::Endpoint;

// Why an IPv4 address (host order) cannot be a game server to probe: the
// unspecified block, broadcast, multicast, link-local; null when it can. A
// servers file line that writes such an address, or a name that resolves
// to one, is refused with this reason, and so is a heartbeat's or a peer's
// server.
const char* UnusableServerAddress(std::uint32_t address);

// 127.0.0.0/8 (host order).
inline bool IsLoopback(std::uint32_t address) { return (address >> 24) == 127; }

// Why a server from a heartbeat or a peer cannot be a candidate: its
// address is unusable, its port is 0, or it is one of the master's own
// ports (`own`: address 0 for one bound to every address) on the master's
// address or on loopback (bound to every address, on loopback only: a
// game server elsewhere may use the same port). Null when it can.
const char* UnusableCandidate(const Endpoint& server,
                              const std::vector<Endpoint>& own);

}  // namespace ms_master
