/*
 * Copies what the status page shows out of the registry at one moment, turning steady-clock times
 * into wall-clock ones through the ClockPair. Listed servers come in Listed order; a listed server
 * that has fallen silent also appears in not_answering, as live. Unlisted candidates appear only
 * in not_answering, as new or not answering.
 */
#include "page_snapshot.h"

#include <cstring>

#include "discovery/reply_decoder.h"

namespace ms_master {
namespace {

// Fixed-size fields may lack a terminator; strnlen stops at capacity, so a full field gives
// exactly capacity characters.
std::string Text(const char* field, std::size_t capacity) {
  return std::string(field, strnlen(field, capacity));
}

// The name the servers file gives the server, when it gives one.
std::string OperatorName(const ServerState& s) {
  // Only a servers-file candidate can have an operator name. A name equal to its address text is
  // the default, so it counts as none.
  if (!(s.known_by & kByFile) || s.name == ToString(s.endpoint)) return {};
  return s.name;
}

std::string LastHostname(const ServerState& s) {
  // Without a record there is no hostname to show.
  return s.has_record ? Text(s.record.hostname, sizeof s.record.hostname)
                      : std::string();
}

PageServer Listed(const ServerState& s, std::int64_t steady_now_ms) {
  const ServerRecord& r = s.record;
  PageServer server;
  server.address = ToString(s.endpoint);
  server.name = OperatorName(s);
  server.hostname = Text(r.hostname, sizeof r.hostname);
  server.mapname = Text(r.mapname, sizeof r.mapname);
  server.gametype = ms::GameTypeName(r.gametype);
  server.numplayers = r.numplayers;
  server.maxplayers = r.maxplayers;
  server.ping_ms = s.ping_ms;
  // Seconds on the steady clock since the last answer: now 10500 and last 9000 give 1.5. The value
  // is -1.0 when it never answered.
  server.last_seen_s =
      s.last_seen_ms < 0 ? -1.0 : (steady_now_ms - s.last_seen_ms) / 1000.0;
  server.known_by = s.known_by;
  // Player slots with an empty name are skipped.
  for (const PlayerEntry& p : r.players)
    if (p.name[0])
      server.players.push_back({Text(p.name, sizeof p.name), p.score, p.ping});
  return server;
}

}  // namespace

PageData SnapshotPage(const Registry& registry, const ClockPair& now,
                      std::vector<TotalSample> history) {
  const auto wall = [&](std::int64_t steady_ms) { return now.Wall(steady_ms); };
  PageData data;
  data.now_ms = now.wall_ms;
  data.candidates = registry.candidates();
  data.history = std::move(history);
  const Panic& panic = registry.panic();
  data.panic = panic.on;
  data.panic_missing = panic.missing;
  data.panic_listed = panic.listed;
  // -1 marks no panic.
  data.panic_since_ms = panic.on ? wall(panic.since_ms) : -1;
  for (const ServerState* s : registry.Listed()) {
    data.servers.push_back(Listed(*s, now.steady_ms));
    data.servers.back().known_since_ms = wall(s->first_seen_ms);
    // Still listed but silent: shown as live, counted from when it fell silent.
    if (s->silent_since_ms >= 0)
      data.not_answering.push_back({ToString(s->endpoint), OperatorName(*s),
                                    LastHostname(*s), CandidateState::kLive,
                                    wall(s->silent_since_ms),
                                    wall(s->last_seen_ms), s->known_by});
  }
  for (const ServerState* s : registry.Candidates()) {
    // Listed servers were handled above; skipping them keeps each candidate to one entry.
    if (s->listed) continue;
    PageCandidate candidate;
    candidate.address = ToString(s->endpoint);
    candidate.name = OperatorName(*s);
    candidate.hostname = LastHostname(*s);
    candidate.known_by = s->known_by;
    candidate.known_since_ms = wall(s->first_seen_ms);
    candidate.last_answer_ms = wall(s->last_seen_ms);
    // A candidate that never answered is new since first seen. Otherwise it is not answering since
    // it fell silent, or since its last answer when no silence was recorded.
    if (s->last_seen_ms < 0) {
      candidate.state = CandidateState::kNew;
      candidate.since_ms = wall(s->first_seen_ms);
    } else {
      candidate.state = CandidateState::kNotAnswering;
      candidate.since_ms =
          wall(s->silent_since_ms >= 0 ? s->silent_since_ms : s->last_seen_ms);
    }
    data.not_answering.push_back(std::move(candidate));
  }
  return data;
}

}  // namespace ms_master
