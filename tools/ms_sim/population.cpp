/*
 * Builds the simulated game servers deterministically from one seed. A splitmix64 generator
 * supplies every random choice. For each server, in index order, MakePopulation assigns an address
 * and port, then draws whether it answers, its delay, names, players and rules. Finally it
 * assembles the backslash-delimited status reply from those values. Because all draws come from
 * one stream in a fixed order, adding, removing or reordering a draw changes every later server
 * for the same seed.
 */
#include "population.h"

#include <algorithm>
#include <cmath>

namespace ms_sim {
namespace {

// splitmix64: small, fast and the same everywhere.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Maps Next() onto [low, high] by modulo, e.g. Between(8, 16) takes Next() % 9 and adds 8. high
  // must not be below low.
  int Between(int low, int high) {  // inclusive
    return low + static_cast<int>(Next() %
                                  static_cast<std::uint64_t>(high - low + 1));
  }
  double Unit() {
    // Keeps the top 53 bits and scales them into [0, 1), so 1.0 itself is never returned.
    return static_cast<double>(Next() >> 11) / 9007199254740992.0;
  }
  template <typename T, std::size_t N>
  const T& Pick(const T (&items)[N]) {
    return items[Next() % N];
  }

 private:
  std::uint64_t state_;
};

const char* const kGameTypes[] = {"DM",      "Team DM", "Hunt", "Survivor",
                                  "Overrun", "Evac",    "CTF",  "Domination"};
const char* const kAdjectives[] = {"Frosty", "Crimson", "Silent", "Rusty",
                                   "Hollow", "Orbital", "Sunken", "Feral",
                                   "Neon",   "Iron"};
const char* const kNouns[] = {"Outpost", "Hive", "Arena", "Bunker", "Station",
                              "Colony",  "Pit",  "Grid",  "Yard",   "Reactor"};
const char* const kRegions[] = {"EU",   "US East", "US West",
                                "Asia", "Oceania", "Nordic"};
const char* const kMaps[] = {
    "Derelict", "Refinery", "Hadley's Hope", "Gateway", "Tunnels",
    "Lab 4",    "Ferro",    "Atmosphere",    "Cargo",   "Hive Core"};
const char* const kPlayerNames[] = {
    "Ripley",      "Hicks",      "Vasquez", "Bishop",   "Drake", "Apone",
    "Hudson",      "Gorman",     "Newt",    "Dietrich", "Frost", "Crowe",
    "Wierzbowski", "Spunkmeyer", "Ferro",   "Burke"};
const char* const kClans[] = {"USCM", "WY", "Hive", "LV426"};
// Rule keys a record holds, besides those written explicitly below.
const char* const kRuleKeys[] = {
    "maxa",   "maxm",  "maxc",    "maxp",   "frags",   "score", "time",
    "rounds", "ratio", "srace",   "mrace",  "arace",   "drace", "alive",
    "dlive",  "speed", "respawn", "damage", "exosuit", "queen", "cscore"};
const char* const kSmallRuleKeys[] = {"hrace", "prace", "hitloc", "ff",
                                      "fn",    "mask",  "class",  "lc"};

std::uint32_t AddressOf(int index) {
  // 127.0.0.2 upwards, skipping addresses that end in .0 or .255.
  std::uint32_t address = 0x7F000001u;
  for (int i = 0; i <= index; ++i) {
    ++address;
    while ((address & 0xFF) == 0 || (address & 0xFF) == 0xFF) ++address;
  }
  return address;
}

}  // namespace

std::vector<SimServer> MakePopulation(const PopulationOptions& options) {
  std::vector<SimServer> servers;
  // The seed is mixed before use; seed 0 starts the state at 17 rather than 0.
  Random random(options.seed * 0x2545F4914F6CDD1Dull + 17);
  for (int i = 0; i < options.servers; ++i) {
    SimServer s;
    s.address = AddressOf(i);
    s.port = static_cast<std::uint16_t>(27001 + i);
    // With silent_percent 10, a draw of 1 to 10 makes the server silent. 0 keeps every server
    // answering and 100 silences all of them.
    s.answers = random.Between(1, 100) > options.silent_percent;
    // Latency spreads over orders of magnitude: log-uniform.
    const double low = std::max(1, options.delay_min_ms);
    const double high = std::max(options.delay_min_ms, options.delay_max_ms);
    s.delay_ms = static_cast<int>(
        std::lround(low * std::pow(high / low, random.Unit())));
    const int gametype = i % 8;  // every name of the table appears
    s.gametype = kGameTypes[gametype];
    s.gametype_code = gametype + 1;
    s.hostname = std::string(random.Pick(kAdjectives)) + " " +
                 random.Pick(kNouns) + " [" + random.Pick(kRegions) + "] #" +
                 std::to_string(i + 1);
    s.mapname = random.Pick(kMaps);
    s.maxplayers = random.Between(8, 16);
    const int count = random.Between(0, s.maxplayers);
    // Player names run consecutively from a random start, wrapping at 16. With at most 16 players,
    // no name repeats within a server.
    const int first_name = random.Between(0, 15);
    for (int p = 0; p < count; ++p) {
      std::string name = kPlayerNames[(first_name + p) % 16];
      if (random.Between(0, 3) == 0)
        name = "[" + std::string(random.Pick(kClans)) + "] " + name;
      // A braced list evaluates left to right, so race, score and ping are drawn in that order.
      s.players.push_back({name, random.Between(0, 2), random.Between(-20, 150),
                           random.Between(15, 250)});
    }

    std::string& r = s.reply;
    r = "\\gamename\\" + std::string(kGameName) +
        "\\gamever\\1.0.2.170\\location\\0";
    r += "\\hostname\\" + s.hostname + "\\hostport\\" + std::to_string(s.port);
    r += "\\mapname\\" + s.mapname + "\\gametype\\" + s.gametype;
    // Taken from the players vector, so it always matches the number of player_N entries written
    // below.
    r += "\\numplayers\\" + std::to_string(s.players.size());
    r += "\\maxplayers\\" + std::to_string(s.maxplayers);
    // One server in five reports lock 1; to_string of the bool gives "1" or "0".
    r += "\\gamemode\\openplaying\\lock\\" +
         std::to_string(random.Between(0, 4) == 0);
    r += "\\ded\\1\\bandwidth\\" + std::to_string(random.Between(1, 4));
    for (const char* key : kRuleKeys)
      r += std::string("\\") + key + "\\" +
           std::to_string(random.Between(0, 100));
    for (const char* key : kSmallRuleKeys)
      r +=
          std::string("\\") + key + "\\" + std::to_string(random.Between(0, 3));
    for (std::size_t p = 0; p < s.players.size(); ++p) {
      const Player& player = s.players[p];
      const std::string n = std::to_string(p);
      r += "\\player_" + n + "\\" + player.name + "\\race_" + n + "\\" +
           std::to_string(player.race) + "\\score_" + n + "\\" +
           std::to_string(player.score) + "\\ping_" + n + "\\" +
           std::to_string(player.ping);
    }
    r +=
        "\\final\\\\queryid\\" + std::to_string(random.Between(1, 9999)) + ".1";
    servers.push_back(std::move(s));
  }
  return servers;
}

}  // namespace ms_sim
