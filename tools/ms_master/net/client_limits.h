// The list exchange's limits: what one client address, and all clients
// together, may hold and ask for, and for how long. Those with a flag
// (options.cpp) have their default in defaults.h.
#pragma once

#include <chrono>
#include <cstddef>

#include "defaults.h"

namespace ms_master {

// A client has this long from its accept to send its request and take the
// whole list; then it is closed, whatever it was doing (with a reset when
// part of its list is still queued: nothing is left to drain).
inline constexpr auto kClientDeadline = std::chrono::seconds(5);
inline constexpr std::int64_t kClientDeadlineMs =
    std::chrono::milliseconds(kClientDeadline).count();
// How often the deadlines are looked at: a client is closed at most this
// long after its deadline.
inline constexpr std::int64_t kDeadlineSweepMs = 250;
// After an accept failed for want of descriptors or memory, the listener
// waits this long before it tries again, rather than spin.
inline constexpr std::int64_t kAcceptPauseMs = 100;
// After SIGTERM, open exchanges have this long to finish.
inline constexpr auto kDrainTime = std::chrono::seconds(1);
// Addresses whose list rate is tracked at once; when that many are busy, a
// new address is refused rather than the table grown.
inline constexpr std::size_t kListRateAddresses = std::size_t{1} << 18;
// A list handed whole to the kernel is left to it (the connection closed)
// when at most this much of it is not yet acknowledged by the client;
// beyond it the connection stays open and counted until the client has
// taken the list or the deadline aborts it, so a client that does not read
// cannot leave the kernel holding its list after the master let it go.
inline constexpr std::size_t kLeaveToKernelBytes = 16 * 1024;

// What one exchange costs the loop besides its list's bytes, counted as
// bytes against the address's list budget (--list-bytes-rate): accepting,
// reading the request, the sends and the close take about as long as
// sending this much.
inline constexpr std::size_t kListExchangeCostBytes = 4096;

struct ClientLimits {
  int per_address = kClientsPerAddress;
  int max_connections = kMaxConnections;
  int list_bytes_rate = kListBytesRate;  // per second; 0: no limit
  int list_bytes_burst = kListBytesBurst;
  int list_rate = kListRate;  // lists per second; 0: no limit
  int list_burst = kListBurst;
};

}  // namespace ms_master
