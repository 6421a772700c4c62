// Writes the status page as the master would serve it, for fixture data:
// 40 servers (long names, one with script in its name, one in Latin-1), 3
// that stopped answering, 2 new ones, a week of players online. Into the
// folder given:
//   index.html, servers.json, servers/ADDRESS.json (each server's history),
//   servers-next.json (a later state: other numbers, another list order,
//   a server gone and a new one), expect.json (what a test should find).
// scripts/page_fixture_test.sh serves them to a browser.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "page/page_json.h"
#include "page/status_html.h"

namespace {

using namespace ms_master;

constexpr std::int64_t kNow = 1772366400000;  // 2026-03-01 12:00 UTC
constexpr std::int64_t kMinute = 60000;
constexpr int kServers = 40;

std::uint32_t state = 12345;
int Random(int below) {
  state = state * 1103515245u + 12345u;
  return static_cast<int>((state >> 16) % static_cast<std::uint32_t>(below));
}

bool Write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  out.close();
  if (!out)
    std::fprintf(stderr, "page_fixture: cannot write %s\n", path.c_str());
  return static_cast<bool>(out);
}

std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

PageServer MakeServer(int i) {
  static const char* maps[] = {"dm_canyon", "ctf_twin_towers_remastered_final",
                               "hunt_marsh", "overrun_docks"};
  static const char* types[] = {"DM", "CTF", "Hunt", "Overrun", "Team DM"};
  PageServer s;
  s.address =
      "192.0.2." + std::to_string(10 + i) + ":" + std::to_string(27960 + i);
  s.name = s.address;
  switch (i) {
    case 1:
      s.hostname = "<script>document.title='owned'</script>";
      break;
    case 2:
      s.hostname = "Caf\xE9 \x93Latin\x94 ";  // Windows-1252 bytes
      break;
    case 3:  // 63 bytes and no space: the longest a reply carries
      s.hostname = std::string(63, 'W');
      break;
    default:
      s.hostname =
          "Community server number " + std::to_string(i) +
          (i % 3 == 0 ? " | all maps, friendly admins, no cheats" : "");
  }
  s.mapname = maps[i % 4];
  s.gametype = types[i % 5];
  s.maxplayers = 16;
  s.numplayers = Random(17);
  s.ping_ms = 10 + Random(200);
  s.last_seen_s = Random(300) / 10.0;
  s.known_by = static_cast<std::uint8_t>(1 + Random(7));
  for (int p = 0; p < s.numplayers; ++p)
    s.players.push_back({p == 0 && i == 4 ? "\"><img src=x onerror=alert(1)>"
                                          : "player_" + std::to_string(i) +
                                                "_" + std::to_string(p),
                         Random(50), 20 + Random(150)});
  return s;
}

// The master lists servers with players first, then by ping.
void ListOrder(std::vector<PageServer>& servers) {
  std::stable_sort(servers.begin(), servers.end(),
                   [](const PageServer& a, const PageServer& b) {
                     if ((a.numplayers > 0) != (b.numplayers > 0))
                       return a.numplayers > 0;
                     return a.ping_ms < b.ping_ms;
                   });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: page_fixture FOLDER\n");
    return 2;
  }
  const std::string folder = argv[1];
  if (::mkdir((folder + "/servers").c_str(), 0755) != 0 && errno != EEXIST) {
    std::perror("page_fixture: servers/");
    return 1;
  }
  PageData data;
  data.now_ms = kNow;
  for (int i = 0; i < kServers; ++i) data.servers.push_back(MakeServer(i));
  ListOrder(data.servers);
  const char* dead_names[] = {"Old Lakes Arena", "", "Weekend CTF"};
  const std::int64_t dead_since[] = {kNow - 37 * kMinute,
                                     kNow - 3 * 60 * kMinute,
                                     kNow - 2 * 24 * 60 * kMinute};
  for (int i = 0; i < 3; ++i) {
    PageCandidate c;
    c.address = "198.51.100." + std::to_string(1 + i) + ":27960";
    c.name = dead_names[i];
    c.state = CandidateState::kNotAnswering;
    c.since_ms = dead_since[i];
    c.last_answer_ms = dead_since[i] - 30000;
    c.known_by = kByFile;
    data.not_answering.push_back(c);
  }
  for (int i = 0; i < 2; ++i) {
    PageCandidate c;
    c.address = "203.0.113." + std::to_string(1 + i) + ":27960";
    c.state = CandidateState::kNew;
    c.since_ms = kNow - kMinute;
    c.known_by = kByHeartbeat;
    data.not_answering.push_back(c);
  }
  data.candidates = data.servers.size() + data.not_answering.size();

  // A week of totals, one a minute, a day/night wave; the master was down
  // for an hour two days ago.
  std::size_t in_day = 0;
  for (std::int64_t at = kNow - 7 * 24 * 60 * kMinute; at <= kNow;
       at += kMinute) {
    const std::int64_t ago = kNow - at;
    if (ago > 2 * 24 * 60 * kMinute &&
        ago <= 2 * 24 * 60 * kMinute + 60 * kMinute)
      continue;
    const int minute_of_day = static_cast<int>((at / kMinute) % 1440);
    const int wave = minute_of_day < 720 ? minute_of_day : 1440 - minute_of_day;
    data.history.push_back({at, 20 + wave / 12 + Random(10), 30});
    if (ago <= 24 * 60 * kMinute) ++in_day;
  }

  bool ok = Write(folder + "/index.html", RenderStatusPage(data)) &&
            Write(folder + "/servers.json", ServersJson(data));
  for (const PageServer& s : data.servers) {
    std::vector<Sample> samples;
    // Half of them known for a week, the others since yesterday.
    const bool week = s.ping_ms % 2 == 0;
    int players = s.numplayers;
    for (std::int64_t at = kNow - (week ? 7 * 24 * 60 : 20 * 60) * kMinute;
         at <= kNow; at += 5 * kMinute + 20000) {
      if (Random(200) == 0) at += 90 * kMinute;  // down for a while
      players = std::clamp(players + Random(5) - 2, 0, s.maxplayers);
      samples.push_back({at, players, s.ping_ms});
    }
    const std::int64_t since = samples.front().at_ms;
    ok = ok &&
         Write(folder + "/servers/" + s.address + ".json",
               ServerHistoryJson(s.address, samples,
                                 UptimePercent(samples, since, kNow), since));
  }

  // Later: other numbers, so the master's order is another; the last
  // server gone and a new one listed.
  PageData next = data;
  next.now_ms = kNow + 5000;
  const std::string gone = next.servers.back().address;
  next.servers.pop_back();
  for (PageServer& s : next.servers) {
    s.numplayers = (s.numplayers + 7) % 17;
    s.players.resize(std::min<std::size_t>(s.players.size(), s.numplayers));
    s.ping_ms = 300 - s.ping_ms;
  }
  PageServer arrived = MakeServer(kServers);
  arrived.hostname = "Brand new server";
  next.servers.push_back(arrived);
  ListOrder(next.servers);
  ok = ok && Write(folder + "/servers-next.json", ServersJson(next));

  std::string expect =
      "{\"servers\": " + std::to_string(data.servers.size()) + ", \"order\": [";
  for (std::size_t i = 0; i < data.servers.size(); ++i)
    expect += (i ? ", " : "") + Quote(data.servers[i].address);
  expect += "], \"dead\": [";
  for (int i = 0; i < 3; ++i)
    expect += std::string(i ? ", " : "") +
              "{\"address\": " + Quote(data.not_answering[i].address) +
              ", \"name\": " + Quote(data.not_answering[i].name) + "}";
  expect += "], \"new\": 2, \"week_samples\": " +
            std::to_string(data.history.size()) +
            ", \"day_samples\": " + std::to_string(in_day) +
            ", \"gone\": " + Quote(gone) +
            ", \"arrived\": " + Quote(arrived.address) + ", \"summary\": " +
            Quote(std::to_string(data.servers.size()) + " servers live of " +
                  std::to_string(data.candidates) + " known") +
            "}\n";
  ok = ok && Write(folder + "/expect.json", expect);
  return ok ? 0 : 1;
}
