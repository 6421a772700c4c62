// Which servers ms-master knows and why: how each is known, what became of
// a heartbeat or a peer's naming at the caps, what is kept across restarts
// and what a forgotten one leaves behind. Registry (registry.h) does the
// work; registry_admission.cpp holds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "discovery/host_port.h"

namespace ms_master {

using ms::Endpoint;

// How the master knows a candidate; a candidate may be known several ways.
enum KnownBy : std::uint8_t {
  kByFile = 1,       // the operator's servers file
  kByHeartbeat = 2,  // it announced itself
  kByPeer = 4,       // another master listed it
};

// Each heartbeat or peer's naming of a candidate that never answered earns
// it one probe, and it is not probed without one: the master sends such an
// address one 8-byte probe (36 bytes with headers) for each heartbeat (58
// bytes, 86 with headers) or listing received in its name.
// Earned probes kept at most: kDefaultUnverifiedProbes.
// How many forgotten candidates that never answered are remembered (their
// misses, so a mute server that heartbeats on stays backed off).
inline constexpr std::size_t kRememberedUnverified = 65536;

// What became of a heartbeat, or of a server a peer named.
enum class Admission {
  kNew,          // a new candidate, probed at once
  kRenewed,      // already known
  kAddressFull,  // servers_per_address candidates at that address already
  kFull,         // max_servers candidates already
  kUnusable,     // no game server can be there (multicast, own port...)
};

// A candidate as it is kept across restarts: the one shape the state file
// reads and writes. Times are wall-clock milliseconds (Unix epoch), -1 for
// never.
struct StoredServer {
  Endpoint endpoint;
  std::uint8_t known_by = 0;
  std::string name;
  std::string last_reply;  // empty when it never answered
  bool listed = false;     // listed when the earlier run stopped
  std::int64_t first_seen_ms = 0;
  std::int64_t last_heartbeat_ms = -1;
  std::int64_t last_answer_ms = -1;
};

// A candidate forgotten, and why, as the log says it.
struct Forgotten {
  std::string server;
  std::string why;  // "no heartbeat for 1800 s, no answer for 1800 s"
};

}  // namespace ms_master
