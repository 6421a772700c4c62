/*
 * Builds the status page's data from the registry in two steps. CopyForPage runs against the live
 * registry and copies each candidate into plain CopiedServer values, split into listed and
 * unlisted. PageFromCopy then works only on that copy. It puts the listed servers in list order
 * through ListOrder and turns steady timestamps into wall-clock ones with the copy's ClockPair. It
 * also gathers the not-answering entries: listed servers that went silent come first, in list
 * order, then every unlisted candidate in the registry's order. SnapshotPage chains the two steps.
 */
#include "page/page_snapshot.h"

#include <cstring>

#include "protocol/reply_decoder.h"
#include "registry/reply_check.h"

namespace ms_master {
namespace {

// Record fields are fixed-size char arrays that may fill to capacity without a terminator, so
// strnlen bounds the read.
std::string Text(const char* field, std::size_t capacity) {
  return std::string(field, strnlen(field, capacity));
}

// The servers file's name is kept only when the kByFile bit is set. A refusal is reported only
// when it came after the last answer; a server that answered since then shows none.
void Copy(const ServerState& s, CopiedServer& copy) {
  copy.endpoint = s.endpoint;
  if (s.known.by & kByFile) copy.file_name = s.name;
  copy.known_by = s.known.by;
  copy.first_seen_ms = s.known.first_seen_ms;
  copy.last_seen_ms = s.answers.last_seen_ms;
  copy.silent_since_ms = s.answers.silent_since_ms;
  copy.ping_ms = s.answers.ping_ms;
  if (s.answers.refused_verdict != 0 &&
      s.answers.refused_ms > s.answers.last_seen_ms)
    copy.refused =
        RefusalReason(static_cast<ReplyVerdict>(s.answers.refused_verdict));
  copy.record = s.list.record;
  copy.place = PlaceOf(s);
}

// The name the servers file gives the server, when it gives one.
std::string OperatorName(const CopiedServer& s, const std::string& address) {
  // A file entry that names the server by its own address counts as no name, so the page does not
  // print the address twice.
  return s.file_name == address ? std::string() : s.file_name;
}

std::string LastHostname(const CopiedServer& s) {
  return s.record ? Text(s.record->hostname, sizeof s.record->hostname)
                  : std::string();
}

// Before any reply, the default kNone record stands in, giving empty text fields. last_seen_s is
// -1 for a server that never answered. Otherwise it is seconds since the last answer: steady now
// 10000 and last seen 8500 give 1.5. Player slots with an empty name are skipped.
PageServer Listed(const CopiedServer& s, std::int64_t steady_now_ms) {
  static const ServerRecord kNone{};
  const ServerRecord& r = s.record ? *s.record : kNone;
  PageServer server;
  server.address = ToString(s.endpoint);
  server.name = OperatorName(s, server.address);
  server.hostname = Text(r.hostname, sizeof r.hostname);
  server.mapname = Text(r.mapname, sizeof r.mapname);
  server.gametype = ms::GameTypeName(r.gametype);
  server.numplayers = r.numplayers;
  server.maxplayers = r.maxplayers;
  server.ping_ms = s.ping_ms;
  server.last_seen_s =
      s.last_seen_ms < 0 ? -1.0 : (steady_now_ms - s.last_seen_ms) / 1000.0;
  server.known_by = s.known_by;
  for (const PlayerEntry& p : r.players)
    if (p.name[0])
      server.players.push_back({Text(p.name, sizeof p.name), p.score, p.ping});
  return server;
}

// A candidate that never answered is kNew, dated from when it was first known. Otherwise it is
// kNotAnswering since its recorded silence start, or since its last answer when no silence start
// was recorded.
PageCandidate Unlisted(const CopiedServer& s, const ClockPair& now) {
  const auto wall = [&](std::int64_t steady_ms) { return now.Wall(steady_ms); };
  PageCandidate candidate;
  candidate.address = ToString(s.endpoint);
  candidate.name = OperatorName(s, candidate.address);
  candidate.hostname = LastHostname(s);
  candidate.known_by = s.known_by;
  candidate.known_since_ms = wall(s.first_seen_ms);
  candidate.last_answer_ms = wall(s.last_seen_ms);
  candidate.refused_replies = s.refused;
  if (s.last_seen_ms < 0) {
    candidate.state = CandidateState::kNew;
    candidate.since_ms = wall(s.first_seen_ms);
  } else {
    candidate.state = CandidateState::kNotAnswering;
    candidate.since_ms =
        wall(s.silent_since_ms >= 0 ? s.silent_since_ms : s.last_seen_ms);
  }
  return candidate;
}

}  // namespace

// Counting the listed servers first lets both vectors reserve their exact sizes. Each emplace_back
// adds an empty CopiedServer to the chosen vector, and Copy then fills it in place.
PageCopy CopyForPage(const Registry& registry, const ClockPair& now) {
  PageCopy copy;
  copy.now = now;
  copy.candidates = registry.candidates();
  copy.panic = registry.panic();
  const std::vector<const ServerState*> all = registry.Candidates();
  std::size_t listed = 0;
  for (const ServerState* s : all) listed += s->list.listed;
  copy.listed.reserve(listed);
  copy.unlisted.reserve(all.size() - listed);
  for (const ServerState* s : all)
    Copy(*s, (s->list.listed ? copy.listed : copy.unlisted).emplace_back());
  return copy;
}

// The history is moved in, not copied. panic_since_ms stays -1 while panic is off.
PageData PageFromCopy(const PageCopy& copy, std::vector<TotalSample> history) {
  const ClockPair& now = copy.now;
  const auto wall = [&](std::int64_t steady_ms) { return now.Wall(steady_ms); };
  PageData data;
  data.now_ms = now.wall_ms;
  data.candidates = copy.candidates;
  data.history = std::move(history);
  data.panic = copy.panic.on;
  data.panic_missing = copy.panic.missing;
  data.panic_listed = copy.panic.listed;
  data.panic_since_ms = copy.panic.on ? wall(copy.panic.since_ms) : -1;
  std::vector<ListPlace> places;
  places.reserve(copy.listed.size());
  for (const CopiedServer& s : copy.listed) places.push_back(s.place);
  data.servers.reserve(copy.listed.size());
  // ListOrder returns indices into places, which runs parallel to copy.listed, so each index picks
  // the same server from copy.listed.
  for (const std::size_t i : ListOrder(places)) {
    const CopiedServer& s = copy.listed[i];
    data.servers.push_back(Listed(s, now.steady_ms));
    PageServer& server = data.servers.back();
    server.known_since_ms = wall(s.first_seen_ms);
    // A server that is still listed but has gone silent also appears under not_answering, marked
    // kLive.
    if (s.silent_since_ms >= 0)
      data.not_answering.push_back(
          {server.address, server.name, LastHostname(s), CandidateState::kLive,
           wall(s.silent_since_ms), wall(s.last_seen_ms), s.known_by,
           server.known_since_ms, s.refused});
  }
  for (const CopiedServer& s : copy.unlisted)
    data.not_answering.push_back(Unlisted(s, now));
  return data;
}

// Only the copy step touches the registry. Callers that must keep the formatting off the loop call
// the two steps separately.
PageData SnapshotPage(const Registry& registry, const ClockPair& now,
                      std::vector<TotalSample> history) {
  return PageFromCopy(CopyForPage(registry, now), std::move(history));
}

}  // namespace ms_master
