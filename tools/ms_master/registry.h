// Which game servers ms-master lists: every candidate is probed with the
// status query once per interval; a server is listed while it answered one
// of its last `expire` probes, and a new one as soon as it first answers.
// Pure logic: time comes in as milliseconds of a steady clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ms_client.h"

namespace ms_master {

struct Endpoint {
  std::uint32_t address = 0;  // host order
  std::uint16_t port = 0;
  bool operator<(const Endpoint& o) const {
    return address != o.address ? address < o.address : port < o.port;
  }
  bool operator==(const Endpoint& o) const {
    return address == o.address && port == o.port;
  }
};

std::string ToString(const Endpoint& endpoint);

struct RegistryOptions {
  std::int64_t interval_ms = 30000;
  int expire = 3;  // probes, 1 to 32
};

// A probe that has no answer after this long (or the interval, if shorter)
// counts as unanswered.
inline constexpr std::int64_t kProbeTimeoutMs = 2000;
// The servers a client will query; the list puts the best of them first.
inline constexpr std::size_t kClientQueries = 128;

struct ServerState {
  Endpoint endpoint;
  std::string name;           // as the servers file wrote it
  std::uint32_t history = 0;  // bit 0: the latest finished probe answered
  bool listed = false;
  bool outstanding = false;    // a probe is out, not yet answered or late
  std::int64_t anchor_ms = 0;  // its probes fall on anchor + k * interval
  std::int64_t next_probe_ms = 0;
  std::int64_t probe_sent_ms = 0;
  std::int64_t last_seen_ms = -1;
  std::int32_t ping_ms = -1;  // as the master measured it
  bool has_record = false;
  ServerRecord record{};
};

struct Counters {
  std::uint64_t probes_sent = 0;
  std::uint64_t probe_replies = 0;
  std::uint64_t probe_timeouts = 0;
};

enum class EventKind { kLive, kExpired };
struct Event {
  EventKind kind;
  std::string server;
};

class Registry {
 public:
  explicit Registry(RegistryOptions options);

  struct Change {
    std::vector<std::string> added;
    std::vector<std::string> removed;
  };
  // Replaces the candidates (with their names from the file); servers that
  // stay keep their state. New ones get their first probe within a second.
  Change SetCandidates(
      const std::vector<std::pair<Endpoint, std::string>>& candidates,
      std::int64_t now_ms);

  // The servers to probe now; their probes count as sent.
  std::vector<Endpoint> TakeDueProbes(std::int64_t now_ms);
  // Probes out longer than the timeout count as unanswered.
  void ExpireProbes(std::int64_t now_ms);
  // When TakeDueProbes or ExpireProbes next has work; -1 when never.
  std::int64_t NextDueMs() const;

  // A datagram from a candidate; anything else is ignored. Decoded with
  // the library's own decoder and kept for the status page.
  void Reply(const Endpoint& from, const char* data, std::size_t length,
             std::int64_t now_ms);

  // The list message clients get, with an empty head: one server per line
  // in list order (players first, then by ping). Rebuilt only when the
  // listing changed.
  std::shared_ptr<const std::string> ListMessage();

  // Listed servers, in list order.
  std::vector<const ServerState*> Listed() const;
  std::size_t candidates() const { return servers_.size(); }
  const Counters& counters() const { return counters_; }
  // Servers that became live or expired since the last call, for the log.
  std::vector<Event> TakeEvents();

 private:
  void Finish(ServerState& server, bool answered);
  void Changed() { list_.reset(); }

  RegistryOptions options_;
  std::uint32_t mask_;
  std::map<Endpoint, ServerState> servers_;
  Counters counters_;
  std::vector<Event> events_;
  std::shared_ptr<const std::string> list_;
  std::vector<Endpoint> list_order_;
  // A reply may have changed the order (players, ping): looked at by the
  // next ListMessage, so a request costs nothing when nothing changed.
  bool order_dirty_ = true;
};

}  // namespace ms_master
