/*
 * Turns the status page's snapshot into JSON text, and derives uptime figures from a server's
 * samples. ServersJson builds one object holding the listed servers with their players nested, the
 * candidates that do not answer, and the panic state or null. ServerHistoryJson wraps a server's
 * samples with its uptime numbers. Texts that come from servers go through PageText first, and
 * Dump writes the result compactly. UptimeSince picks where the uptime span starts; UptimePercent
 * measures how much of that span the samples cover.
 */
#include "page_json.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "page_text.h"

namespace ms_master {
namespace {

// The return after the switch catches a value outside the three cases, such as an integer cast to
// the enum, and shows it as "new".
const char* StateWord(CandidateState state) {
  switch (state) {
    case CandidateState::kLive:
      return "live";
    case CandidateState::kNotAnswering:
      return "not answering";
    case CandidateState::kNew:
      return "new";
  }
  return "new";
}

// A text that may be missing: null then.
nlohmann::json TextOrNull(const std::string& text) {
  // The emptiness test is made on PageText's result, not on the raw input.
  const std::string safe = PageText(text);
  return safe.empty() ? nlohmann::json(nullptr) : nlohmann::json(safe);
}

// Indent -1 gives a single line, and ensure_ascii false leaves UTF-8 unescaped.
std::string Dump(const nlohmann::json& json) {
  // Everything went through PageText; replace stays as a last guard.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Words come in a fixed order whatever the bit order. For example, kByFile|kByPeer gives ["file",
// "peer"], and no bits gives an empty array.
std::vector<std::string> KnownByWords(std::uint8_t known_by) {
  std::vector<std::string> words;
  if (known_by & kByFile) words.emplace_back("file");
  if (known_by & kByHeartbeat) words.emplace_back("heartbeat");
  if (known_by & kByPeer) words.emplace_back("peer");
  return words;
}

std::string ServersJson(const PageData& data) {
  nlohmann::json servers = nlohmann::json::array();
  for (const PageServer& s : data.servers) {
    nlohmann::json players = nlohmann::json::array();
    for (const PagePlayer& p : s.players)
      players.push_back({{"name", PageText(p.name)},
                         {"score", p.score},
                         {"ping", p.ping_ms}});
    // The address goes out as given. A missing operator name becomes null, while an empty hostname
    // stays an empty string.
    servers.push_back({{"address", s.address},
                       {"name", TextOrNull(s.name)},
                       {"hostname", PageText(s.hostname)},
                       {"mapname", PageText(s.mapname)},
                       {"gametype", PageText(s.gametype)},
                       {"numplayers", s.numplayers},
                       {"maxplayers", s.maxplayers},
                       {"ping", s.ping_ms},
                       {"last_seen_s", s.last_seen_s},
                       {"known_by", KnownByWords(s.known_by)},
                       {"players", std::move(players)}});
  }
  nlohmann::json down = nlohmann::json::array();
  for (const PageCandidate& c : data.not_answering) {
    // Unlike listed servers, a candidate's empty hostname is null. A negative last_answer_ms means
    // it never answered and is written as null.
    down.push_back({{"address", c.address},
                    {"name", TextOrNull(c.name)},
                    {"hostname", TextOrNull(c.hostname)},
                    {"state", StateWord(c.state)},
                    {"since", c.since_ms},
                    {"last_answer", c.last_answer_ms < 0
                                        ? nlohmann::json(nullptr)
                                        : nlohmann::json(c.last_answer_ms)},
                    {"known_by", KnownByWords(c.known_by)}});
  }
  // Outside panic the field is null rather than an object with zero counts.
  nlohmann::json panic(nullptr);
  if (data.panic)
    panic = {{"missing", data.panic_missing},
             {"listed", data.panic_listed},
             {"since", data.panic_since_ms}};
  // "candidates" is a count of every known candidate, not a list.
  return Dump({{"candidates", data.candidates},
               {"now", data.now_ms},
               {"panic", std::move(panic)},
               {"servers", std::move(servers)},
               {"not_answering", std::move(down)}});
}

std::string ServerHistoryJson(const std::string& address,
                              const std::vector<Sample>& samples,
                              double uptime_percent,
                              std::int64_t uptime_since_ms) {
  nlohmann::json list = nlohmann::json::array();
  for (const Sample& s : samples)
    list.push_back(
        {{"at", s.at_ms}, {"players", s.players}, {"ping", s.ping_ms}});
  return Dump({{"address", address},
               {"uptime_percent", uptime_percent},
               {"uptime_since", uptime_since_ms},
               {"samples", std::move(list)}});
}

// Takes the earlier of known_since_ms and the first sample, with a negative value meaning unknown,
// then keeps it from falling before span_start_ms. Known -1, first sample 5000, span start 2000
// gives 5000; known 1000 and the same sample gives 2000.
std::int64_t UptimeSince(const std::vector<Sample>& samples,
                         std::int64_t known_since_ms,
                         std::int64_t span_start_ms) {
  std::int64_t known = known_since_ms;
  if (!samples.empty() && (known < 0 || samples.front().at_ms < known))
    known = samples.front().at_ms;
  return known < 0 ? span_start_ms : std::max(known, span_start_ms);
}

double UptimePercent(const std::vector<Sample>& samples, std::int64_t since_ms,
                     std::int64_t now_ms, std::int64_t period_ms) {
  // An empty or reversed span yields 0, which also avoids dividing by zero.
  if (now_ms <= since_ms) return 0;
  // A sample counts as up until the next sample if that comes within two periods, else for two
  // periods. With period 1000, samples at 0 and 1500 cover 0 to 1500; samples at 0 and 3000 leave
  // 2000 to 3000 down.
  const std::int64_t reach_ms = 2 * period_ms;
  std::int64_t up_ms = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const std::int64_t at = samples[i].at_ms;
    std::int64_t end = at + reach_ms;
    if (i + 1 < samples.size() && samples[i + 1].at_ms - at <= reach_ms)
      end = samples[i + 1].at_ms;
    // Each covered stretch is clipped to [since_ms, now_ms] before it is added.
    const std::int64_t from = std::max(at, since_ms);
    const std::int64_t to = std::min(end, now_ms);
    if (to > from) up_ms += to - from;
  }
  return 100.0 * static_cast<double>(up_ms) /
         static_cast<double>(now_ms - since_ms);
}

}  // namespace ms_master
