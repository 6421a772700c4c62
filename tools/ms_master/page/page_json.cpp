/*
 * Renders the status page's JSON. For /servers.json, AppendObject and AppendArray walk per-type
 * tables of keys and append functions, nested from kTopFields down to kPlayerFields, writing into
 * one string; the per-server history is built as a library tree and dumped. Text from game servers
 * passes through PageText, and strings with anything to escape fall back to the library's dump, so
 * both paths escape alike. UptimeSince and UptimePercent turn history samples into the start of a
 * server's uptime window and the share of it the samples cover.
 */
#include "page/page_json.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "page/page_text.h"

namespace ms_master {
namespace {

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

// dump(-1) writes compact JSON with no indentation; ensure_ascii false keeps UTF-8 bytes as they
// are, and error_handler_t::replace writes invalid UTF-8 as U+FFFD instead of throwing.
std::string Dump(const nlohmann::json& json) {
  // Everything went through PageText; replace stays as a last guard.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::vector<std::string> KnownByWords(std::uint8_t known_by) {
  std::vector<std::string> words;
  if (known_by & kByFile) words.emplace_back("file");
  if (known_by & kByHeartbeat) words.emplace_back("heartbeat");
  if (known_by & kByPeer) words.emplace_back("peer");
  return words;
}

// /servers.json is written straight into one string, as the library's dump
// of the same values would write it (keys in sorted order, no spaces): for
// thousands of servers, building the library's tree first costs many times
// the text. A test holds the two to the same bytes.
namespace {

// A JSON string; text with anything to escape goes through the library.
void AppendText(std::string& out, const std::string& text) {
  // Only printable ASCII other than '"' and '\' is copied as it is; a byte above 0x7E fails this
  // test whether char is signed or not, and sends the text to the library to be escaped.
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
  });
  if (plain) {
    out += '"';
    out += text;
    out += '"';
  } else {
    out += Dump(text);
  }
}

void AppendTextOrNull(std::string& out, const std::string& text) {
  // Text that PageText leaves empty is written as null, not "".
  const std::string safe = PageText(text);
  if (safe.empty())
    out += "null";
  else
    AppendText(out, safe);
}

void AppendKnownBy(std::string& out, std::uint8_t known_by) {
  out += '[';
  bool first = true;
  for (const std::string& word : KnownByWords(known_by)) {
    if (!first) out += ',';
    first = false;
    AppendText(out, word);
  }
  out += ']';
}

template <typename Number>
void AppendNumber(std::string& out, Number number) {
  // Only for integers: std::to_string of a double writes six fixed decimals ("1.500000"), which
  // the library would not, so last_seen_s goes through Dump instead.
  out += std::to_string(number);
}

// Each object of /servers.json is a table of its fields: the key, and how
// the value is written. Keys in sorted order, as the library dumps them.
template <typename Value>
struct Field {
  const char* key;
  void (*append)(std::string& out, const Value& value);
};

template <typename Value, std::size_t kCount>
void AppendObject(std::string& out, const Value& value,
                  const Field<Value> (&fields)[kCount]) {
  char separator = '{';
  for (const Field<Value>& field : fields) {
    out += separator;
    separator = ',';
    out += '"';
    out += field.key;
    out += "\":";
    field.append(out, value);
  }
  out += '}';
}

template <typename Value, std::size_t kCount>
void AppendArray(std::string& out, const std::vector<Value>& values,
                 const Field<Value> (&fields)[kCount]) {
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    AppendObject(out, values[i], fields);
  }
  out += ']';
}

// Keys in each table must stay in the byte order the library sorts object keys in ("ping" before
// "players", "name" before "numplayers"); a key added out of order still gives valid JSON, but no
// longer the library's bytes.
constexpr Field<PagePlayer> kPlayerFields[] = {
    {"name", [](std::string& out,
                const PagePlayer& p) { AppendText(out, PageText(p.name)); }},
    {"ping", [](std::string& out,
                const PagePlayer& p) { AppendNumber(out, p.ping_ms); }},
    {"score",
     [](std::string& out, const PagePlayer& p) { AppendNumber(out, p.score); }},
};

constexpr Field<PageServer> kServerFields[] = {
    {"address",
     [](std::string& out, const PageServer& s) { AppendText(out, s.address); }},
    {"gametype",
     [](std::string& out, const PageServer& s) {
       AppendText(out, PageText(s.gametype));
     }},
    {"hostname",
     [](std::string& out, const PageServer& s) {
       AppendText(out, PageText(s.hostname));
     }},
    {"known_by", [](std::string& out,
                    const PageServer& s) { AppendKnownBy(out, s.known_by); }},
    {"last_seen_s",
     [](std::string& out, const PageServer& s) { out += Dump(s.last_seen_s); }},
    {"mapname",
     [](std::string& out, const PageServer& s) {
       AppendText(out, PageText(s.mapname));
     }},
    {"maxplayers",
     [](std::string& out, const PageServer& s) {
       AppendNumber(out, s.maxplayers);
     }},
    {"name", [](std::string& out,
                const PageServer& s) { AppendTextOrNull(out, s.name); }},
    {"numplayers",
     [](std::string& out, const PageServer& s) {
       AppendNumber(out, s.numplayers);
     }},
    {"ping", [](std::string& out,
                const PageServer& s) { AppendNumber(out, s.ping_ms); }},
    {"players",
     [](std::string& out, const PageServer& s) {
       AppendArray(out, s.players, kPlayerFields);
     }},
};

constexpr Field<PageCandidate> kCandidateFields[] = {
    {"address", [](std::string& out,
                   const PageCandidate& c) { AppendText(out, c.address); }},
    {"hostname",
     [](std::string& out, const PageCandidate& c) {
       AppendTextOrNull(out, c.hostname);
     }},
    {"known_by",
     [](std::string& out, const PageCandidate& c) {
       AppendKnownBy(out, c.known_by);
     }},
    {"last_answer",
     [](std::string& out, const PageCandidate& c) {
       // A candidate that never answered has last_answer_ms -1 and gets null, whereas since is
       // written as the number it holds, -1 included.
       if (c.last_answer_ms < 0)
         out += "null";
       else
         AppendNumber(out, c.last_answer_ms);
     }},
    {"name", [](std::string& out,
                const PageCandidate& c) { AppendTextOrNull(out, c.name); }},
    {"refused_replies",
     [](std::string& out, const PageCandidate& c) {
       AppendTextOrNull(out, c.refused_replies);
     }},
    {"since", [](std::string& out,
                 const PageCandidate& c) { AppendNumber(out, c.since_ms); }},
    {"state",
     [](std::string& out, const PageCandidate& c) {
       AppendText(out, StateWord(c.state));
     }},
};

// The panic fields sit flat in PageData; this wrapper gives them a table of their own so they
// appear as the nested "panic" object. It holds a reference, so it lives only for the call that
// builds it.
struct Panic {
  const PageData& data;
};

constexpr Field<Panic> kPanicFields[] = {
    {"listed", [](std::string& out,
                  const Panic& p) { AppendNumber(out, p.data.panic_listed); }},
    {"missing",
     [](std::string& out, const Panic& p) {
       AppendNumber(out, p.data.panic_missing);
     }},
    {"since", [](std::string& out,
                 const Panic& p) { AppendNumber(out, p.data.panic_since_ms); }},
};

constexpr Field<PageData> kTopFields[] = {
    {"candidates", [](std::string& out,
                      const PageData& d) { AppendNumber(out, d.candidates); }},
    {"not_answering",
     [](std::string& out, const PageData& d) {
       AppendArray(out, d.not_answering, kCandidateFields);
     }},
    {"now",
     [](std::string& out, const PageData& d) { AppendNumber(out, d.now_ms); }},
    {"panic",
     [](std::string& out, const PageData& d) {
       if (d.panic)
         AppendObject(out, Panic{d}, kPanicFields);
       else
         out += "null";
     }},
    {"servers",
     [](std::string& out, const PageData& d) {
       AppendArray(out, d.servers, kServerFields);
     }},
};

}  // namespace

std::string ServersJson(const PageData& data) {
  std::string out;
  AppendObject(out, data, kTopFields);
  return out;
}

std::string ServerHistoryJson(const std::string& address,
                              const std::vector<Sample>& samples,
                              double uptime_percent,
                              std::int64_t uptime_since_ms) {
  // This history goes through the library's tree, whose dump sorts keys: each sample comes out as
  // at, ping, players, and "samples" comes second, after "address".
  nlohmann::json list = nlohmann::json::array();
  for (const Sample& s : samples)
    list.push_back(
        {{"at", s.at_ms}, {"players", s.players}, {"ping", s.ping_ms}});
  return Dump({{"address", address},
               {"uptime_percent", uptime_percent},
               {"uptime_since", uptime_since_ms},
               {"samples", std::move(list)}});
}

std::int64_t UptimeSince(const std::vector<Sample>& samples,
                         std::int64_t known_since_ms,
                         std::int64_t span_start_ms) {
  std::int64_t known = known_since_ms;
  if (!samples.empty() && (known < 0 || samples.front().at_ms < known))
    known = samples.front().at_ms;
  // Example: known since -1, first sample at 5000, span start 3000 gives 5000; known since 1000
  // with the same span gives 3000; with neither known, the result is the span start.
  return known < 0 ? span_start_ms : std::max(known, span_start_ms);
}

double UptimePercent(const std::vector<Sample>& samples, std::int64_t since_ms,
                     std::int64_t now_ms, std::int64_t period_ms) {
  // A window of zero or negative length gives 0, which also keeps the division below from dividing
  // by zero.
  if (now_ms <= since_ms) return 0;
  // A sample counts as up until the next sample if that comes within two periods, and otherwise
  // for two periods after it; each span is clipped to [since_ms, now_ms].
  const std::int64_t reach_ms = 2 * period_ms;
  std::int64_t up_ms = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const std::int64_t at = samples[i].at_ms;
    std::int64_t end = at + reach_ms;
    if (i + 1 < samples.size() && samples[i + 1].at_ms - at <= reach_ms)
      end = samples[i + 1].at_ms;
    const std::int64_t from = std::max(at, since_ms);
    const std::int64_t to = std::min(end, now_ms);
    if (to > from) up_ms += to - from;
  }
  // Example with a 60000 ms period, samples at 0, 60000 and 300000, since 0 and now 360000: spans
  // of 60000, 120000 (the gap to 300000 is over 120000) and 60000 (clipped at now) make 240000 of
  // 360000, 66.7%.
  return 100.0 * static_cast<double>(up_ms) /
         static_cast<double>(now_ms - since_ms);
}

}  // namespace ms_master
