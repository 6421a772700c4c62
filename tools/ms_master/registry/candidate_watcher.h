// What KnownServers tells of candidates coming and going, and what it
// gives back of them: the one way the rest of the registry (Probing) learns
// of a new, renamed, returning, restored or leaving candidate.
#pragma once

#include <cstdint>
#include <string>

#include "registry/server_state.h"

namespace ms_master {

// When a new candidate's first probe goes out.
enum class FirstProbe {
  kAtOnce,         // it announced itself, or a peer named it
  kWithinASecond,  // the servers file or the state file named it
};

// What forgetting a candidate that never answered left behind, given back
// if it comes again.
struct RememberedProbes {
  int misses = 0;
  std::int64_t probe_sent_ms = 0;
};

// What the rest of the registry hears of candidates coming and going. It
// owns their probes, their answers and their list entries (ServerState's
// probe, answers and list): KnownServers writes only who a candidate is and
// how it is known (endpoint, name, known).
class CandidateWatcher {
 public:
  // A new candidate, known by server.known.by: its probes are scheduled.
  virtual void Added(ServerState& server, FirstProbe first,
                     std::int64_t now_ms) = 0;
  // A heartbeat or a peer named a candidate already known: one more probe
  // earned while it never answered.
  virtual void NamedAgain(ServerState& server) = 0;
  // A candidate forgotten lately for its silence came back: it goes on from
  // what it had missed (backed off, when it had missed enough).
  virtual void Resumed(ServerState& server, const RememberedProbes& before,
                       std::int64_t now_ms) = 0;
  // A candidate about to be forgotten.
  virtual void Leaving(const ServerState& server) = 0;
  virtual ~CandidateWatcher() = default;
};

// A candidate an earlier run stored, as KnownServers took it back.
struct RestoredServer {
  ServerState* server;
  // Its last reply as stored; null for one the servers file names (that
  // one's stored reply is not restored).
  const std::string* last_reply;
  bool listed;  // listed when the earlier run stopped
};

}  // namespace ms_master
