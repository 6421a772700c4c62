// The ports the prober's sockets are bound to: the range given with
// --probe-ports, a random draw from it that skips the ports the operator
// reserved, and the bind that draws again while the port drawn is taken.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "defaults.h"

namespace ms_master {

// Ports from low to high, both included.
struct PortRange {
  std::uint16_t low = kDefaultProbePortLow;
  std::uint16_t high = kDefaultProbePortHigh;
};
// "LOW-HIGH", digits only, low <= high <= 65535; false for anything else.
bool ParsePortRange(std::string_view text, PortRange* range);

// A port of `range`, from the system's random source (each draw its own: a
// forger who sees the ports of his own server's probes learns nothing of
// the next), never one the operator reserved
// (net.ipv4.ip_local_reserved_ports, read once): game servers run on the
// master's host keep their ports free that way. 0 (the kernel's choice)
// when the draws found only reserved ports.
std::uint16_t DrawPort(const PortRange& range);

// Inclusive port ranges, as ip_local_reserved_ports writes them:
// "27000-27999,28900". Malformed pieces are skipped.
using PortRanges = std::vector<std::pair<std::uint16_t, std::uint16_t>>;
PortRanges ParsePortRanges(std::string_view text);
bool InRanges(const PortRanges& ranges, std::uint16_t port);
// Binds an IPv4 UDP socket not yet bound to `address` (host order) and a
// port from `draw`, drawing again while the port drawn is taken, up to
// `tries` draws; when every one was taken, to a port of the kernel's
// choice. The port bound, or 0 with *error (errno) when none could be.
std::uint16_t BindDrawnPort(int socket, std::uint32_t address,
                            const std::function<std::uint16_t()>& draw,
                            int tries, int* error);

}  // namespace ms_master
