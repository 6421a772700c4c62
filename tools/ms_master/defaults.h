// ms-master's defaults: the value of every setting a flag can change, each
// named once. The help text prints these (options.cpp) and every room's
// options struct starts from them, so the two never drift apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/heartbeat_wire.h"
#include "protocol/wire.h"

namespace ms_master {

// Where clients are served (--listen): every IPv4 address, the protocol's
// master port.
inline std::string DefaultListen() {
  return "0.0.0.0:" + std::to_string(ms::kMasterPort);
}

// The list exchange (client_limits.h).
// Connections open at once from one address (an IPv6 client's /64); more
// are closed at once.
inline constexpr int kClientsPerAddress = 8;
// Connections open at once in all. At it, a new client is still taken at
// the cost of the oldest one waiting for its request, else of the oldest
// one still being written to or draining.
inline constexpr int kMaxConnections = 10000;
// What one client address (an IPv6 client's /64) may take in lists is
// rationed by what the lists cost, not by their count: each costs its
// bytes plus kListExchangeCostBytes (client_limits.h) for the loop's time
// on the exchange, from a token bucket of kListBytesBurst bytes refilled
// at kListBytesRate a second. Players behind one shared address (a café,
// a carrier's NAT) refreshing a 1 KB list cost 5 KB each: 800 at once and
// 800 a second, while one address pulls at most 4 MiB of lists a second.
// A request over it is closed unanswered and counted.
inline constexpr int kListBytesRate = 4 << 20;
inline constexpr int kListBytesBurst = 4 << 20;
// Lists counted per second to one address, in bursts of kListBurst: off
// (0) unless the operator sets a rate.
inline constexpr int kListRate = 0;
inline constexpr int kListBurst = 40;

// Probing and listing (the registry).
// With the registry's kRetryMs, a server that stops answering leaves the
// list within the interval plus 8 s (three missed probes: the one due,
// then 2 s and 4 s later): 18 s at most.
inline constexpr std::int64_t kDefaultProbeIntervalMs = 10000;
// A server is listed while it answered one of its last this many probes.
inline constexpr int kDefaultExpire = 3;
// A candidate known by heartbeat that neither heartbeats nor answers for
// this long is forgotten.
inline constexpr std::int64_t kDefaultForgetAfterMs = 30 * 60 * 1000;
// Candidates that heartbeats and peers may add, per IPv4 address and in
// all. The servers file is the operator's and is never refused.
inline constexpr std::size_t kDefaultServersPerAddress = 32;
inline constexpr std::size_t kDefaultMaxServers = 10000;
// A candidate from a heartbeat or a peer that has never answered (it is not
// verified) is forgotten after this many unanswered probes, and gives way
// to a newcomer when the caps are reached once it has missed one: a
// candidate that never answered never keeps out one that does.
inline constexpr int kDefaultUnverifiedProbes = 3;
// The least window a reply may come in, for a server whose reply time was
// measured (the registry's kReplyWindowFactor times that time when longer).
inline constexpr std::int64_t kDefaultReplyWindowMs = 200;
// Answers from different probe sockets a server that is not listed must
// give before it is listed (1 lists on the first).
inline constexpr int kDefaultConfirmAnswers = 2;
// A confirming answer counts only when its reply time is within this many
// milliseconds of the first answer's (or an eighth of that time, when
// more): a real server answers two probes in about the same time, while a
// blind forger's sprayed replies land at random in the window. About: a
// round trip over a bad link (a congested uplink, a long wireless hop)
// varies by 100 ms either way, so two of its replies may lie 200 ms
// apart; this band takes nearly all such pairs.
inline constexpr std::int64_t kDefaultConfirmBandMs = 150;

// The ports probe sockets are bound to, drawn evenly from this range
// (--probe-ports): by default the whole range an unprivileged process may
// bind, more than twice the kernel's ephemeral range, so a blind forger has
// that many more ports to cover. A range is at least kMinProbePorts wide:
// about 46 rounds' sockets are open at once, and a narrow range is cheap
// to spray.
// Ports below 1024 are the system's: never a probe's.
inline constexpr std::uint16_t kLowestProbePort = 1024;
inline constexpr std::uint16_t kDefaultProbePortLow = kLowestProbePort;
inline constexpr std::uint16_t kDefaultProbePortHigh = 65535;
inline constexpr int kMinProbePorts = 256;

// Heartbeats (heartbeats.h): where they are taken, and how many a second
// from one source address, in bursts of kHeartbeatBurstPerServer times the
// servers that address may add.
inline std::string DefaultHeartbeatListen() {
  return "0.0.0.0:" + std::to_string(ms::kHeartbeatPort);
}
inline constexpr int kDefaultHeartbeatRate = 4;
inline constexpr int kHeartbeatBurstPerServer = 2;

// Peers (peers.h): seconds between two fetches of each peer's list; one
// known from peers is forgotten when no peer named it for two of these and
// it has not answered for the forget time.
inline constexpr std::int64_t kDefaultPeerIntervalMs = 600 * 1000;
// New candidates one peer's list may add per fetch; the rest of a longer
// list waits for the next fetch (known ones are renewed all the same).
inline constexpr std::size_t kDefaultPeerAdds = 1000;

// The state file (state.h): days of players and ping history kept.
inline constexpr int kDefaultHistoryDays = 14;

// Who a master started as root becomes once its ports are bound.
inline constexpr const char* kDefaultUser = "nobody";

// The status page (http_limits.h).
// Request line and headers together; a head that does not end within this
// many bytes is answered 431.
inline constexpr std::size_t kHttpMaxHeadBytes = 8192;
// The whole head must arrive within this long of the connection's accept
// (408 otherwise).
inline constexpr int kHttpHeadTimeoutMs = 3000;
// The whole response must be taken by the visitor within this long.
inline constexpr int kHttpWriteTimeoutMs = 5000;
// Workers answering complete requests: they never wait for a visitor to
// send, only (bounded) for it to read.
inline constexpr int kHttpThreads = 4;
// Connections open at once, waiting for their head or being answered. A
// new one beyond it sheds the oldest that has not sent its whole head.
inline constexpr int kHttpMaxConnections = 256;

}  // namespace ms_master
