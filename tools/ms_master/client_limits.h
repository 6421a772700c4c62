// The list exchange's limits: what one client address, and all clients
// together, may hold and ask for. Every one has a flag (options.cpp).
#pragma once

#include <cstddef>

namespace ms_master {

// Connections open at once from one address (an IPv6 client's /64); more
// are closed at once.
inline constexpr int kClientsPerAddress = 8;
// Connections open at once in all. At it, a new client is still taken at
// the cost of the oldest one waiting for its request, else of the oldest
// one still being written to or draining.
inline constexpr int kMaxConnections = 10000;
// Lists served per second to one address (an IPv6 client's /64), in
// bursts of kListBurst: a token bucket. A request over it is closed
// unanswered and counted.
inline constexpr int kListRate = 10;
inline constexpr int kListBurst = 40;
// Addresses whose list rate is tracked at once; when that many are busy, a
// new address is refused rather than the table grown.
inline constexpr std::size_t kListRateAddresses = std::size_t{1} << 18;
// A list handed whole to the kernel is left to it (the connection closed)
// when at most this much of it is not yet acknowledged by the client;
// beyond it the connection stays open and counted until the client has
// taken the list or the deadline aborts it, so a client that does not read
// cannot leave the kernel holding its list after the master let it go.
inline constexpr std::size_t kLeaveToKernelBytes = 16 * 1024;

struct ClientLimits {
  int per_address = kClientsPerAddress;
  int max_connections = kMaxConnections;
  int list_rate = kListRate;  // per second; 0: no limit
  int list_burst = kListBurst;
};

}  // namespace ms_master
