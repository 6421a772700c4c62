// Which servers ms-master knows and why: how each is known, what became of
// a heartbeat or a peer's naming at the caps, what is kept across restarts
// and what a forgotten one leaves behind. KnownServers does that work;
// Registry (registry.h) is its face.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "protocol/host_port.h"
#include "registry/candidate_watcher.h"
#include "registry/server_state.h"

namespace ms_master {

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

// The candidates and how each is known. Owns every ServerState (by
// endpoint) and writes its endpoint, name and provenance; the count of
// candidates at each address, the order in which candidates came from
// outside the servers file, and what is remembered of forgotten ones that
// never answered; applies the caps. When a probe is due, what an answer
// means and what is listed is the watcher's (probing.h).
class KnownServers {
 public:
  explicit KnownServers(const RegistryOptions& options) : options_(options) {}
  // Told of every candidate added or forgotten from now on.
  void Watch(CandidateWatcher* watcher) { watcher_ = watcher; }

  struct Change {
    std::vector<std::string> added;
    std::vector<std::string> removed;
  };
  // Replaces the servers file's candidates (Registry::SetCandidates).
  Change SetCandidates(
      const std::vector<std::pair<Endpoint, std::string>>& candidates,
      std::int64_t now_ms);
  // Admits a candidate from outside the servers file, within the caps, or
  // renews a known one (one more probe earned while it never answered);
  // *state is null when it was refused.
  Admission Admit(const Endpoint& endpoint, KnownBy by, std::int64_t now_ms,
                  ServerState** state);
  // Adds what an earlier run stored (Registry::Restore), within the caps;
  // returns each candidate taken back, with what it had.
  std::vector<RestoredServer> Restore(const std::vector<StoredServer>& stored,
                                      std::int64_t now_ms);
  // Forgets candidates nothing keeps any more; keep_listed (the panic)
  // keeps every listed one.
  std::vector<Forgotten> Forget(std::int64_t now_ms, bool keep_listed);

  const ServerState* Find(const Endpoint& endpoint) const {
    auto it = servers_.find(endpoint);
    return it == servers_.end() ? nullptr : &it->second;
  }
  ServerState* Find(const Endpoint& endpoint) {
    auto it = servers_.find(endpoint);
    return it == servers_.end() ? nullptr : &it->second;
  }
  // Calls act on every candidate, in endpoint order.
  template <typename Act>
  void ForEach(Act act) {
    for (auto& entry : servers_) act(entry.second);
  }
  template <typename Act>
  void ForEach(Act act) const {
    for (const auto& entry : servers_) act(entry.second);
  }
  std::size_t size() const { return servers_.size(); }

 private:
  // A new candidate known by `by`, handed to the watcher.
  ServerState& Add(const Endpoint& endpoint, std::string name, std::uint8_t by,
                   std::int64_t now_ms, FirstProbe first);
  void Remove(std::map<Endpoint, ServerState>::iterator it);
  // Keeps what a forgotten candidate that never answered had missed.
  void Remember(const ServerState& server);
  // Gives a candidate back what it had when it was forgotten, if anything.
  void Recall(ServerState& added, std::int64_t now_ms);
  // Makes room at the caps for a newcomer: the oldest candidate that
  // never answered and missed a probe (at the address, when per_address)
  // is forgotten. False when there is none.
  bool Displace(std::uint32_t address, bool per_address);
  // The one check of the caps for a candidate from outside the servers
  // file: kNew when there is room for it, making room by Displace when
  // displace says so; else why not.
  Admission Room(const Endpoint& endpoint, bool displace);

  RegistryOptions options_;
  CandidateWatcher* watcher_ = nullptr;
  std::map<Endpoint, ServerState> servers_;
  std::map<std::uint32_t, std::size_t> per_address_;  // candidates
  // Candidates from heartbeats and peers in the order they came, with when,
  // to find the oldest that never answered; entries for candidates that
  // answered or went are skipped when they come up.
  std::deque<std::pair<std::int64_t, Endpoint>> admitted_;
  // Forgotten candidates that never answered: their misses and the time of
  // their last probe, oldest first.
  struct Remembered {
    RememberedProbes probes;
    std::int64_t last_heartbeat_ms = -1;
  };
  std::map<Endpoint, Remembered> remembered_;
  std::deque<Endpoint> remembered_order_;
};

}  // namespace ms_master
