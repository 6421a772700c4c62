// ms-master's servers file and its health bookkeeping, with time given.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "protocol/wire.h"
#include "registry/registry.h"
#include "registry/servers_file.h"

namespace ms_master {
namespace {

TEST(ServersFileTest, Texts) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> servers;  // host:port
    std::size_t error_line;
  };
  const Case cases[] = {
      {"plain",
       "10.0.0.1:27001\ngame.example.net:27002\n",
       {"10.0.0.1:27001", "game.example.net:27002"},
       0},
      {"comments, blanks, CR LF, spaces",
       "# our servers\r\n\r\n  10.0.0.1:27001  # the big one\r\n\t\n",
       {"10.0.0.1:27001"},
       0},
      {"last line without line end", "10.0.0.1:1", {"10.0.0.1:1"}, 0},
      {"empty", "", {}, 0},
      {"only comments", "# nothing yet\n", {}, 0},
      {"no port", "10.0.0.1:27001\n10.0.0.2\n", {}, 2},
      {"port 0", "10.0.0.1:0\n", {}, 1},
      {"port too large", "10.0.0.1:65536\n", {}, 1},
      {"port with junk", "10.0.0.1:27001x\n", {}, 1},
      {"blanks around the colon, as the settings allow",
       "10.0.0.1 :\t27001\n",
       {"10.0.0.1:27001"},
       0},
      {"space inside", "10.0.0 .1:27001\n", {}, 1},
      {"no host", ":27001\n", {}, 1},
      {"odd characters", "game/server:1\n", {}, 1},
      {"a typo keeps nothing", "10.0.0.1:1\n10.0.0.2:2\n10.0.0.3:x3\n", {}, 3},
      {"unspecified", "10.0.0.1:1\n0.0.0.0:27001\n", {}, 2},
      {"this network", "0.1.2.3:27001\n", {}, 1},
      {"broadcast", "255.255.255.255:27001\n", {}, 1},
      {"multicast", "224.0.0.1:27001\n", {}, 1},
      {"multicast, top", "239.255.255.250:1900\n", {}, 1},
      {"the edges are servers",
       "1.0.0.0:1\n223.255.255.255:2\n240.0.0.1:3\n",
       {"1.0.0.0:1", "223.255.255.255:2", "240.0.0.1:3"},
       0},
      // One strict reader for every address: digits and dots are an
      // address written right or refused, never read another way.
      {"digits and dots out of range", "255.255.255.256:1\n", {}, 1},
      {"octal", "0177.0.0.1:27001\n", {}, 1},
      {"one number", "2130706433:27001\n", {}, 1},
      {"short form", "127.1:27001\n", {}, 1},
      // The system's lookup would read it as 127.0.0.1.
      {"hex", "0x7f.1:27001\n", {}, 1},
      {"link-local", "169.254.169.254:80\n", {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ServersFile file = ParseServersFile(c.text);
    std::vector<std::string> servers;
    for (const ServerEntry& e : file.entries)
      servers.push_back(e.host + ":" + std::to_string(e.port));
    EXPECT_EQ(servers, c.servers);
    EXPECT_EQ(file.error_line, c.error_line) << file.error;
    EXPECT_EQ(file.error.empty(), c.error_line == 0);
  }
}

// A peer's list is read with the servers file's reader and rules: a line
// written another way is refused, never read as some other address.
TEST(PeerListTest, OnlyUsableServersWrittenPlainly) {
  const std::vector<Endpoint> own = {{0, 27900}, {0x0A000001u, 28900}};
  struct Case {
    const char* line;
    bool taken;            // from a peer on loopback
    bool taken_elsewhere;  // from a peer on another host
  };
  const Case cases[] = {
      {"10.0.0.7:27001", true, true},
      {"127.0.0.1:27001", true, false},
      {"127.0.0.53:53", true, false},
      {"224.0.0.1:27001", false, false},
      {"239.255.255.250:1900", false, false},
      {"0.1.2.3:27001", false, false},
      {"169.254.169.254:80", false, false},
      {"255.255.255.255:27001", false, false},
      {"0177.0.0.1:27001", false, false},
      {"2130706433:27001", false, false},
      {"0x7f.1:27001", false, false},
      {"127.1:27001", false, false},
      {"10.0.0.7:99999", false, false},
      {"10.0.0.7:-5", false, false},
      {"10.0.0.7:0", false, false},
      {"10.0.0.7:027001", false, false},
      {"10.0.0.7", false, false},
      {" 10.0.0.7:27001", false, false},
      {"127.0.0.1:27900", false, false},  // the heartbeat port, bound to all
      {"10.0.0.1:28900", false, false},   // the list port on its own address
      {"127.0.0.5:28900", false, false},  // on loopback
      {"10.0.0.2:28900", true, true},     // another host's
      {"10.0.0.9:27900", true, true},     // another host's, bound to all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string text = std::string(c.line) + "\n\x02";
    const PeerList list = ParsePeerList(text, 10, own, true);
    EXPECT_EQ(list.servers.size(), c.taken ? 1u : 0u);
    EXPECT_EQ(list.refused, c.taken ? 0u : 1u);
    // A peer on another host naming loopback would have the master probe
    // its own host's services, and send players to their own machines.
    const PeerList remote = ParsePeerList(text, 10, own, false);
    EXPECT_EQ(remote.servers.size(), c.taken_elsewhere ? 1u : 0u);
  }
  // Up to the end mark, at most max_servers, a cut last line refused.
  const PeerList list = ParsePeerList(
      "10.0.0.7:1\r\n10.0.0.7:2\n10.0.0.7:3\n10.0.0.7:4", 2, own, false);
  EXPECT_EQ(list.servers.size(), 2u);
  EXPECT_EQ(list.beyond, 1u);
  EXPECT_EQ(list.refused, 1u);
  EXPECT_TRUE(ParsePeerList("\x02junk\n", 2, own, false).servers.empty());
}

// Heartbeats and peers never make a candidate of an address no game
// server can have, nor of the master's own ports.
TEST(UnusableTest, HeartbeatsAndPeersAreRefused) {
  RegistryOptions options;
  options.own = {{0, 27900}};
  Registry registry(options);
  EXPECT_EQ(registry.Heartbeat({0xE0000001u, 27001}, false, 0),
            Admission::kUnusable);
  EXPECT_EQ(registry.NamedByPeer({0xA9FEA9FEu, 80}, 0), Admission::kUnusable);
  EXPECT_EQ(registry.NamedByPeer({0x7F000001u, 27900}, 0),
            Admission::kUnusable);
  EXPECT_EQ(registry.Heartbeat({0x0A000001u, 0}, false, 0),
            Admission::kUnusable);
  EXPECT_EQ(registry.Heartbeat({0x0A000001u, 27001}, false, 0),
            Admission::kNew);
  EXPECT_EQ(registry.candidates(), 1u);
}

constexpr Endpoint kA{0x0A000001, 27001};
constexpr Endpoint kB{0x0A000002, 27002};
const char kReply[] = "\\hostname\\A\\numplayers\\0\\maxplayers\\8";
const char kBusy[] = "\\hostname\\B\\numplayers\\5\\maxplayers\\8";

class RegistryTest : public ::testing::Test {
 protected:
  // Probes every due server at now; answers those in `answering`.
  void Round(std::int64_t now, const std::vector<Endpoint>& answering,
             const char* reply = kReply, std::int64_t delay = 10) {
    registry_.ExpireProbes(now);
    const std::vector<Endpoint> due = registry_.TakeDueProbes(now, 0);
    for (const Endpoint& e : due)
      for (const Endpoint& a : answering)
        if (e == a)
          registry_.Reply(e, 0, reply, std::char_traits<char>::length(reply),
                          now + delay);
  }
  std::vector<std::string> Listed() {
    std::vector<std::string> names;
    for (const ServerState* s : registry_.Listed())
      names.push_back(ToString(s->endpoint));
    // The count /metrics and the totals take, without the list's order.
    EXPECT_EQ(registry_.ListedCount(), names.size());
    return names;
  }

  Registry registry_{{1000, 3}};
};

TEST_F(RegistryTest, ListedFromTheFirstAnswerUntilThreeProbesGoUnanswered) {
  registry_.SetCandidates({{kA, "a"}, {kB, "b"}}, 0);
  EXPECT_TRUE(Listed().empty());
  std::int64_t now = 0;
  // The first probes go out within the first second.
  for (; now <= 1000; now += 50) Round(now, {kA});
  EXPECT_EQ(Listed(), std::vector<std::string>{"10.0.0.1:27001"});
  EXPECT_EQ(registry_.counters().probes_sent, 2u);

  // A stops answering: listed while one of its last three probes was.
  int probes_until_gone = 0;
  while (now < 20000) {
    registry_.ExpireProbes(now);
    if (Listed().empty()) break;
    for (const Endpoint& e : registry_.TakeDueProbes(now, 0))
      if (e == kA) ++probes_until_gone;
    now += 50;
  }
  EXPECT_TRUE(Listed().empty());
  // Three unanswered probes, the third seen as such when it times out.
  EXPECT_EQ(probes_until_gone, 3);
  std::vector<Event> events = registry_.TakeEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, EventKind::kLive);
  EXPECT_EQ(events[1].kind, EventKind::kExpired);

  // It comes back with its next answer.
  for (const std::int64_t end = now + 1100; now < end; now += 50)
    Round(now, {kA});
  EXPECT_EQ(Listed(), std::vector<std::string>{"10.0.0.1:27001"});
}

TEST_F(RegistryTest, ProbesAreSpreadOverTheInterval) {
  Registry registry({10000, 3});
  std::vector<std::pair<Endpoint, std::string>> many;
  for (std::uint32_t i = 0; i < 200; ++i)
    many.push_back({{0x0A000000 + i, 27000}, "s"});
  registry.SetCandidates(many, 0);
  // Steady state: count probes per second over a few intervals.
  std::vector<int> per_second(40, 0);
  for (std::int64_t now = 0; now < 40000; now += 10)
    per_second[static_cast<std::size_t>(now / 1000)] +=
        static_cast<int>(registry.TakeDueProbes(now, 0).size());
  for (std::size_t s = 5; s < 40; ++s) {
    EXPECT_GT(per_second[s], 5) << s;  // 20 a second on average
    EXPECT_LT(per_second[s], 45) << s;
  }
  // A first probe each within a second, then one per interval.
  EXPECT_GE(registry.counters().probes_sent, 200u * 4);
  EXPECT_LE(registry.counters().probes_sent, 200u * 5);
}

TEST_F(RegistryTest, TheListPutsServersWithPlayersFirstThenTheFastest) {
  registry_.SetCandidates({{kA, "a"}, {kB, "b"}}, 0);
  for (std::int64_t now = 0; now <= 1000; now += 10) {
    registry_.ExpireProbes(now);
    for (const Endpoint& e : registry_.TakeDueProbes(now, 0)) {
      // A answers faster, B has players.
      if (e == kA) registry_.Reply(e, 0, kReply, sizeof kReply - 1, now + 5);
      if (e == kB) registry_.Reply(e, 0, kBusy, sizeof kBusy - 1, now + 90);
    }
  }
  const std::shared_ptr<const std::string> list = registry_.ListMessage();
  EXPECT_EQ(*list, std::string("101 \x01"
                               "10.0.0.2:27002\n10.0.0.1:27001\n\x02"));
  // Built once per change, not per request.
  EXPECT_EQ(registry_.ListMessage().get(), list.get());
  ASSERT_EQ(registry_.Listed().size(), 2u);
  ASSERT_NE(registry_.Listed()[0]->list.record, nullptr);
  EXPECT_STREQ(registry_.Listed()[0]->list.record->hostname, "B");
  EXPECT_EQ(registry_.Listed()[0]->answers.ping_ms, 90);
}

// A few addresses that claim busy servers get no more than their share of
// the servers clients query: every real server is among them.
TEST(FairListTest, AFewAddressesCannotFillWhatClientsQuery) {
  struct Case {
    const char* what;
    std::uint32_t real_networks;  // the 40 real servers spread over these
    std::size_t real_first;       // of them among the first 128
  };
  // One real network against the attacker's four gets a fifth and more.
  const Case cases[] = {{"40 networks", 40, 40},
                        {"4 networks", 4, 40},
                        {"1 network with 4 addresses", 1, 26}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Registry registry({1000, 3});
    std::vector<std::pair<Endpoint, std::string>> all;
    std::set<Endpoint> real;
    for (std::uint32_t i = 0; i < 40; ++i) {
      const std::uint32_t network = 0x0A000000u + (i % c.real_networks) * 256;
      const Endpoint e{network + 1 + (i % 4),
                       static_cast<std::uint16_t>(27000 + i)};
      real.insert(e);
      all.push_back({e, "real"});
    }
    // 4 attacker addresses, 32 servers each, all claiming players.
    std::set<Endpoint> fake;
    for (std::uint32_t a = 0; a < 4; ++a)
      for (std::uint16_t p = 0; p < 32; ++p)
        fake.insert(
            {0xC6336400u + a * 256 + 7, static_cast<std::uint16_t>(30000 + p)});
    for (const Endpoint& e : fake) all.push_back({e, "fake"});
    registry.SetCandidates(all, 0);
    for (std::int64_t now = 0; now <= 1000; now += 10) {
      registry.ExpireProbes(now);
      for (const Endpoint& e : registry.TakeDueProbes(now, 0)) {
        // The fakes answer at once and say they are full; the real ones
        // are slower and empty.
        if (fake.count(e))
          registry.Reply(e, 0, kBusy, sizeof kBusy - 1, now + 1);
        else
          registry.Reply(e, 0, kReply, sizeof kReply - 1, now + 50);
      }
    }
    const std::vector<const ServerState*> listed = registry.Listed();
    ASSERT_EQ(listed.size(), 168u);
    std::size_t real_first = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(ms::kMaxServers); ++i)
      real_first += real.count(listed[i]->endpoint);
    EXPECT_EQ(real_first, c.real_first);
    // Within one network's turn, players still come first.
    if (c.real_networks == 40) {
      for (std::size_t i = 0; i < 44; ++i)
        EXPECT_EQ(fake.count(listed[i]->endpoint) == 1, i < 4) << i;
    }
  }
}

// The list order, computed the plain way: best first, then each server's
// turn within its address, then within its network, keeping the order
// within a turn.
std::vector<std::size_t> PlainListOrder(const std::vector<ListPlace>& places) {
  std::vector<std::size_t> order(places.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const ListPlace& x = places[a];
    const ListPlace& y = places[b];
    if (x.has_players != y.has_players) return x.has_players;
    if (x.ping_ms != y.ping_ms) return x.ping_ms < y.ping_ms;
    return x.endpoint < y.endpoint;
  });
  for (const unsigned shift : {0u, 8u}) {
    std::map<std::uint32_t, std::size_t> seen;
    std::vector<std::pair<std::size_t, std::size_t>> turns;
    for (const std::size_t i : order)
      turns.push_back({seen[places[i].endpoint.address >> shift]++, i});
    std::stable_sort(
        turns.begin(), turns.end(),
        [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t k = 0; k < turns.size(); ++k) order[k] = turns[k].second;
  }
  return order;
}

TEST(FairListTest, TheOrderIsThePlainRuleForAnyServers) {
  std::mt19937 random(7);
  const auto pick = [&](std::uint32_t n) {
    return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random);
  };
  for (const std::size_t servers : {0, 1, 2, 17, 300, 3000}) {
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(std::to_string(servers) + " servers, round " +
                   std::to_string(round));
      // Few networks and addresses, so that turns are long; pings that
      // repeat, and -1 (never measured); the highest addresses too.
      std::set<Endpoint> taken;
      std::vector<ListPlace> places;
      while (places.size() < servers) {
        const std::uint32_t network =
            pick(4) == 0 ? 0xFFFFFF00u : 0x0A000000u + pick(6) * 256;
        const Endpoint e{network + pick(3) * 127,
                         static_cast<std::uint16_t>(27000 + pick(2000))};
        if (!taken.insert(e).second) continue;
        places.push_back(
            {pick(2) == 0, static_cast<std::int32_t>(pick(40)) - 1, e});
      }
      EXPECT_EQ(ListOrder(places), PlainListOrder(places));
    }
  }
}

TEST_F(RegistryTest, AReloadKeepsWhatStaysAndTellsWhatChanged) {
  registry_.SetCandidates({{kA, "a"}}, 0);
  for (std::int64_t now = 0; now <= 1000; now += 50) Round(now, {kA});
  ASSERT_EQ(Listed().size(), 1u);
  const Registry::Change change =
      registry_.SetCandidates({{kA, "a"}, {kB, "b"}}, 2000);
  EXPECT_EQ(change.added, std::vector<std::string>{"b"});
  EXPECT_TRUE(change.removed.empty());
  EXPECT_EQ(Listed().size(), 1u) << "a keeps its state";
  const Registry::Change gone = registry_.SetCandidates({{kB, "b"}}, 2100);
  EXPECT_EQ(gone.removed, std::vector<std::string>{"a"});
  EXPECT_TRUE(Listed().empty());
  EXPECT_EQ(registry_.ListMessage()->find("10.0.0.1"), std::string::npos);
}

TEST_F(RegistryTest, RepliesFromStrangersAndOversizeAreIgnored) {
  registry_.SetCandidates({{kA, "a"}}, 0);
  const std::string big(2049, 'x');
  registry_.Reply(kB, 0, kReply, sizeof kReply - 1, 5);
  registry_.Reply(kA, 0, big.data(), big.size(), 5);
  EXPECT_TRUE(Listed().empty());
  EXPECT_EQ(registry_.counters().probe_replies, 0u);
}

// A forger who knows a listed server's address and port, and the master's,
// must not be able to keep a dead server listed or rewrite a live one.
TEST_F(RegistryTest, AReplyCountsOnlyAsTheAnswerToItsOwnProbe) {
  constexpr std::int64_t kNoProbe = -1;
  struct Case {
    const char* what;
    Endpoint from;
    ProbeRound round;
    std::string data;
    std::int64_t delay_ms;  // after the probe, or kNoProbe: none was sent
    ReplyVerdict verdict;
  };
  const std::string random_bytes = {'\x8f', '\x12', 'q', '\0', '\xee',
                                    '\\',   '\x01', 'z', '\\', '\x7f'};
  const Case cases[] = {
      {"the answer", kA, 7, kReply, 10, ReplyVerdict::kCounted},
      {"at the end of its window", kA, 7, kReply, 1000, ReplyVerdict::kCounted},
      {"after its window", kA, 7, kReply, 1001, ReplyVerdict::kUnasked},
      {"before any probe", kA, 7, kReply, kNoProbe, ReplyVerdict::kUnasked},
      {"to another socket", kA, 6, kReply, 10, ReplyVerdict::kWrongSocket},
      {"from a stranger", kB, 7, kReply, 10, ReplyVerdict::kStranger},
      {"random bytes", kA, 7, random_bytes, 10, ReplyVerdict::kMalformed},
      {"empty", kA, 7, "", 10, ReplyVerdict::kMalformed},
      {"one byte too large", kA, 7, "\\k\\" + std::string(2046, 'v'), 10,
       ReplyVerdict::kOversize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Registry registry({1000, 3});
    registry.SetCandidates({{kA, "a"}}, 0);
    std::int64_t sent = 0;
    if (c.delay_ms != kNoProbe) {
      // The first probe goes out within a second, from the socket of round 7.
      while (registry.TakeDueProbes(sent, 7).empty()) ++sent;
      ASSERT_LT(sent, 1000);
    }
    const std::int64_t at = sent + (c.delay_ms == kNoProbe ? 0 : c.delay_ms);
    EXPECT_EQ(registry.Reply(c.from, c.round, c.data.data(), c.data.size(), at),
              c.verdict);
    const bool counted = c.verdict == ReplyVerdict::kCounted;
    EXPECT_EQ(registry.Listed().size(), counted ? 1u : 0u);
    EXPECT_EQ(registry.counters().probe_replies, counted ? 1u : 0u);
    // What a candidate sent that did not count is kept, for the page.
    const ServerState& a = *registry.Find(kA);
    const bool refused = !counted && c.verdict != ReplyVerdict::kStranger;
    EXPECT_EQ(a.answers.refused_verdict,
              refused ? static_cast<std::uint8_t>(c.verdict) : 0);
    EXPECT_EQ(std::string(RefusalReason(c.verdict)).empty(), !refused);
  }
}

TEST(StatusTextTest, OnlyKeyValueTextPasses) {
  struct Case {
    std::string text;
    bool status;
  };
  const Case cases[] = {
      {"\\hostname\\A\\numplayers\\0", true},
      {"\\hostname\\Caf\xe9 \\final\\", true},  // Latin-1 in a value
      {"\\hostname\\\\mapname\\x", true},       // an empty value
      {"\\k\\", true},
      {"\\hostname", false},  // a key without its value
      {"\\\\v", false},       // an empty key
      {"\\host name\\x", false},
      {"\\k\xe9y\\x", false},
      {"hostname\\A", false},
      {"", false},
      {"\\", false},
      {std::string("\\k\0y\\v", 6), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsStatusText(c.text.data(), c.text.size()), c.status)
        << "\"" << c.text << "\"";
}

// Probes are kept in a queue by when they fall due: a tick costs the servers
// due, and servers that leave or stay keep the queue honest.
TEST_F(RegistryTest, ProbesFollowTheirServersThroughReloads) {
  registry_.SetCandidates({{kA, "a"}, {kB, "b"}}, 0);
  int a_probes = 0;
  int b_probes = 0;
  for (std::int64_t now = 0; now <= 10000; now += 10) {
    if (now == 2500) registry_.SetCandidates({{kA, "a"}}, now);
    if (now == 6000) registry_.SetCandidates({{kA, "a"}, {kB, "b"}}, now);
    registry_.ExpireProbes(now);
    for (const Endpoint& e : registry_.TakeDueProbes(now, 0)) {
      a_probes += e == kA;
      b_probes += e == kB;
      if (e == kA) registry_.Reply(e, 0, kReply, sizeof kReply - 1, now + 5);
    }
    const std::int64_t next = registry_.NextDueMs();
    ASSERT_GT(next, now) << "nothing due is left waiting";
  }
  // a: its first probe within a second, then one per second: 10 or 11.
  EXPECT_GE(a_probes, 10);
  EXPECT_LE(a_probes, 11);
  // b: about 2.5 s, then from 6 s on about 4 s more; none while it was gone.
  EXPECT_GE(b_probes, 5);
  EXPECT_LE(b_probes, 8);
  EXPECT_EQ(Listed(), std::vector<std::string>{"10.0.0.1:27001"});
}

// Servers that register themselves: a heartbeat makes a candidate, only an
// answer to the master's own probe lists it.
class AdmissionTest : public ::testing::Test {
 protected:
  AdmissionTest() {
    options_.interval_ms = 1000;
    options_.forget_after_ms = 10000;
    options_.peer_interval_ms = 3000;
    options_.servers_per_address = 3;
    options_.max_servers = 5;
  }
  // Runs the master's clock from `from` to `to` in steps of 10 ms; the
  // servers in `answering` answer each probe 5 ms after it.
  void Run(Registry& registry, std::int64_t from, std::int64_t to,
           const std::vector<Endpoint>& answering) {
    for (std::int64_t now = from; now <= to; now += 10) {
      registry.ExpireProbes(now);
      for (const Endpoint& e : registry.TakeDueProbes(now, 0)) {
        ++probes_[e];
        if (std::find(answering.begin(), answering.end(), e) != answering.end())
          registry.Reply(e, 0, kReply, sizeof kReply - 1, now + 5);
      }
    }
  }
  static bool IsListed(const Registry& registry, const Endpoint& e) {
    for (const ServerState* s : registry.Listed())
      if (s->endpoint == e) return true;
    return false;
  }

  RegistryOptions options_;
  std::map<Endpoint, int> probes_;
};

TEST_F(AdmissionTest, AHeartbeatIsProbedAtOnceAndListedOnlyOnceItAnswers) {
  Registry registry(options_);
  EXPECT_EQ(registry.Heartbeat(kA, false, 100), Admission::kNew);
  EXPECT_EQ(registry.Heartbeat(kB, false, 100), Admission::kNew);
  EXPECT_FALSE(IsListed(registry, kA)) << "not before it answers";
  ASSERT_EQ(registry.TakeDueProbes(100, 0).size(), 2u) << "probed at once";
  registry.Reply(kA, 0, kReply, sizeof kReply - 1, 110);
  EXPECT_TRUE(IsListed(registry, kA));
  Run(registry, 120, 5000, {kA});
  EXPECT_TRUE(IsListed(registry, kA));
  EXPECT_FALSE(IsListed(registry, kB)) << "nothing answers at b's port";
  EXPECT_EQ(registry.Heartbeat(kA, false, 5000), Admission::kRenewed);
  EXPECT_EQ(registry.Find(kA)->known.by, kByHeartbeat);
}

TEST_F(AdmissionTest, GoingDownRemovesOnlyAServerThatStopsAnswering) {
  Registry registry(options_);
  registry.Heartbeat(kA, false, 0);
  Run(registry, 0, 2000, {kA});
  ASSERT_TRUE(IsListed(registry, kA));
  // A forged "going down" while the server still answers changes nothing
  // (here the interval is shorter than kRetryMs: not even its probes).
  registry.Heartbeat(kA, true, 2005);
  Run(registry, 2005, 6000, {kA});
  EXPECT_TRUE(IsListed(registry, kA));
  // Forged, and the reply to the probe it hastened is lost: one lost reply
  // still costs nothing.
  registry.Heartbeat(kA, true, 6005);
  Run(registry, 6005, 6500, {});
  EXPECT_TRUE(IsListed(registry, kA)) << "one miss of three";
  Run(registry, 6510, 9000, {kA});
  EXPECT_TRUE(IsListed(registry, kA));
  EXPECT_EQ(registry.Find(kA)->answers.history & 1u, 1u);
  // The real shutdown: it leaves as any silent server does, within the
  // interval and the two quick re-probes.
  registry.Heartbeat(kA, true, 9005);
  Run(registry, 9005, 9005 + 1000 + 2000 + 4000 + kProbeTimeoutMs, {});
  EXPECT_FALSE(IsListed(registry, kA));
}

// Forged "going down" four times a second against a server that loses one
// reply in twenty never takes it off the list.
TEST_F(AdmissionTest, ForgedGoingDownAndLostRepliesKeepAServerListed) {
  Registry registry(options_);
  registry.SetCandidates({{kA, "a"}}, 0);
  int delistings = 0;
  int replies = 0;
  for (std::int64_t now = 0; now <= 40000; now += 10) {
    if (now % 250 == 0) registry.Heartbeat(kA, true, now);
    registry.ExpireProbes(now);
    for (const Endpoint& e : registry.TakeDueProbes(now, 0))
      if (++replies % 20 != 0)
        registry.Reply(e, 0, kReply, sizeof kReply - 1, now + 5);
    for (const Event& event : registry.TakeEvents())
      delistings += event.kind == EventKind::kExpired;
  }
  EXPECT_EQ(delistings, 0);
  EXPECT_TRUE(IsListed(registry, kA));
  // At most one probe per kRetryMs however many come.
  EXPECT_LE(replies, 40000 / kRetryMs + 40000 / 1000 + 2);
}

// Heartbeats cost the master one probe per interval, however many come;
// "going down" one probe at a time, and never the one already out.
TEST_F(AdmissionTest, RepeatedHeartbeatsDrawNoExtraProbes) {
  Registry registry(options_);
  registry.Heartbeat(kA, false, 0);
  Run(registry, 0, 1990, {kA});
  const int before = probes_[kA];
  for (std::int64_t now = 2000; now < 4000; now += 10) {
    registry.Heartbeat(kA, false, now);
    Run(registry, now, now, {kA});
  }
  EXPECT_EQ(probes_[kA], before + 2) << "one a second, as without them";
  // Going down, sent 50 times just after a probe: nothing sooner than
  // kRetryMs after it (here the interval is shorter: its slots only), and
  // the server that answers stays listed.
  Run(registry, 4000, 4000, {kA});
  const int at = probes_[kA];
  for (int i = 0; i < 50; ++i) registry.Heartbeat(kA, true, 4001 + i);
  EXPECT_TRUE(registry.TakeDueProbes(4060, 0).empty());
  Run(registry, 4070, 5990, {kA});
  EXPECT_EQ(probes_[kA], at + 2) << "one a second, as without them";
  EXPECT_TRUE(IsListed(registry, kA));
}

TEST_F(AdmissionTest, CapsRefuseBeyondTheirLimitButNeverTheFile) {
  Registry registry(options_);
  const auto at = [](std::uint32_t address, std::uint16_t port) {
    return Endpoint{0x0A000000u + address, port};
  };
  EXPECT_EQ(registry.Heartbeat(at(1, 1), false, 0), Admission::kNew);
  EXPECT_EQ(registry.Heartbeat(at(1, 2), false, 0), Admission::kNew);
  EXPECT_EQ(registry.NamedByPeer(at(1, 3), 0), Admission::kNew);
  EXPECT_EQ(registry.Heartbeat(at(1, 4), false, 0), Admission::kAddressFull);
  EXPECT_EQ(registry.Heartbeat(at(1, 1), false, 0), Admission::kRenewed);
  EXPECT_EQ(registry.Heartbeat(at(2, 1), false, 0), Admission::kNew);
  EXPECT_EQ(registry.Heartbeat(at(3, 1), false, 0), Admission::kNew);
  EXPECT_EQ(registry.Heartbeat(at(4, 1), false, 0), Admission::kFull);
  registry.SetCandidates({{at(1, 9), "file"}, {at(4, 2), "file2"}}, 0);
  EXPECT_EQ(registry.candidates(), 7u)
      << "the operator's file is never refused";
}

// Candidates that never answered give way to one that does, at an
// address's cap and at the total, once they have missed their probe; one
// that answered is never displaced.
TEST_F(AdmissionTest, CandidatesThatNeverAnsweredGiveWayToOnesThatDo) {
  for (const bool total : {false, true}) {
    SCOPED_TRACE(total ? "max_servers" : "servers_per_address");
    Registry registry(options_);
    const Endpoint real{0x0A000009u, 27001};
    std::vector<Endpoint> spoofed;
    for (std::uint16_t i = 0; i < (total ? 5 : 3); ++i)
      spoofed.push_back({total ? 0x0B000000u + i : real.address,
                         static_cast<std::uint16_t>(40000 + i)});
    for (const Endpoint& e : spoofed)
      EXPECT_EQ(registry.Heartbeat(e, false, 0), Admission::kNew);
    const Admission full = total ? Admission::kFull : Admission::kAddressFull;
    EXPECT_EQ(registry.Heartbeat(real, false, 0), full)
        << "their first probes are still out";
    Run(registry, 0, 2500, {real});
    EXPECT_EQ(registry.Heartbeat(real, false, 2500), Admission::kNew);
    Run(registry, 2500, 3000, {real});
    EXPECT_TRUE(IsListed(registry, real));
    // Spoofing on: each newcomer displaces one that never answered, never
    // the real server.
    for (std::uint16_t i = 0; i < 20; ++i) {
      const std::int64_t now = 3000 + i * 2500;
      registry.Heartbeat({total ? 0x0C000000u + i : real.address,
                          static_cast<std::uint16_t>(50000 + i)},
                         false, now);
      Run(registry, now, now + 2490, {real});
    }
    EXPECT_TRUE(IsListed(registry, real));
    EXPECT_LE(registry.candidates(), total ? 5u : 3u);
  }
}

// An address that never answered gets one 8-byte probe for each heartbeat
// or peer's naming in its name, and is forgotten after a few of them.
TEST_F(AdmissionTest, ProbesToAnAddressThatNeverAnsweredArePaidFor) {
  Registry registry(options_);
  const Endpoint victim{0x0A000007u, 9};
  // One spoofed heartbeat: one probe in an hour.
  registry.Heartbeat(victim, false, 0);
  for (std::int64_t now = 0; now < 3600 * 1000; now += 10000) {
    Run(registry, now, now + 9990, {});
    registry.Forget(now + 9990);
  }
  EXPECT_EQ(probes_[victim], 1);
  // Forgotten after a few unanswered probes, though heartbeats go on.
  Registry again(options_);
  probes_.clear();
  const Endpoint mute{0x0A000008u, 9};
  int heartbeats = 0;
  bool forgotten = false;
  for (std::int64_t now = 0; now < 600 * 1000; now += 500) {
    again.Heartbeat(mute, false, now);
    ++heartbeats;
    Run(again, now, now + 490, {});
    for (const Forgotten& f : again.Forget(now + 490))
      forgotten |= f.why.rfind("never answered ", 0) == 0;
  }
  EXPECT_TRUE(forgotten);
  EXPECT_GE(probes_[mute], 3);
  // 36 bytes on the wire a probe, 86 a heartbeat: far below 3 to 1.
  EXPECT_LE(probes_[mute] * 36, 3 * heartbeats * 86);
  EXPECT_LT(probes_[mute], 40) << "backed off all the same";
}

// A blind forger has to hit the probe's socket within the reply's window:
// a server whose reply time is measured gets a window fitted to it, and a
// server that is not listed is listed only after answers from two sockets.
TEST(ForgedRepliesTest, AWindowFittedToTheServerAndTwoSockets) {
  RegistryOptions options;
  options.interval_ms = 10000;
  options.confirm_answers = 2;
  Registry registry(options);
  const Endpoint server{0x0A000001u, 27001};
  registry.SetCandidates({{server, "s"}}, 0);
  const auto probe = [&](std::int64_t now, ProbeRound round) {
    registry.ExpireProbes(now);
    const std::vector<Endpoint> due = registry.TakeDueProbes(now, round);
    return std::count(due.begin(), due.end(), server) == 1;
  };
  const auto reply = [&](ProbeRound round, std::int64_t at) {
    return registry.Reply(server, round, kReply, sizeof kReply - 1, at);
  };
  std::int64_t now = 0;
  while (!probe(now, 1)) now += 10;
  // Not measured yet: the whole timeout.
  EXPECT_EQ(reply(1, now + 1500), ReplyVerdict::kCounted);
  EXPECT_FALSE(registry.Find(server)->list.listed) << "one socket only";
  // The confirming probe follows within a second, from another socket.
  const std::int64_t first = now;
  while (!probe(now, 2)) now += 10;
  EXPECT_LE(now - first, 1500 + kConfirmAfterMs + 10);
  // It must answer about as fast as the first time (within an eighth of
  // 1500 ms here): a real server sends one reply per probe, so the first
  // status text at the probe's socket decides, and one that lands early or
  // late (a sprayed reply) spoils the probe.
  EXPECT_EQ(reply(2, now + 20), ReplyVerdict::kUnasked);
  EXPECT_EQ(reply(2, now + 1500), ReplyVerdict::kUnasked) << "spoiled";
  EXPECT_FALSE(registry.Find(server)->list.listed);
  now += 10;
  while (!probe(now, 3)) now += 10;
  EXPECT_EQ(reply(3, now + 1500 + 1500 / 8 + 1), ReplyVerdict::kUnasked);
  now += 10;
  while (!probe(now, 4)) now += 10;
  EXPECT_EQ(reply(4, now + 1500 + 1500 / 8), ReplyVerdict::kCounted);
  EXPECT_TRUE(registry.Find(server)->list.listed);
  // Measured at 20 ms and more: the window is now kDefaultReplyWindowMs
  // (more than three times 20 ms, less than the 2 s timeout).
  for (int i = 0; i < 20; ++i) {
    now += 10;
    while (!probe(now, 5)) now += 10;
    reply(5, now + 20);
  }
  now += 10;
  while (!probe(now, 6)) now += 10;
  EXPECT_EQ(reply(6, now + kDefaultReplyWindowMs + 1), ReplyVerdict::kUnasked);
  EXPECT_EQ(reply(6, now + kDefaultReplyWindowMs - 1), ReplyVerdict::kCounted);

  // A server that is not listed, answered twice from the same socket: not
  // listed.
  Registry other(options);
  other.SetCandidates({{server, "s"}}, 0);
  int answered = 0;
  for (std::int64_t t = 0; t < 5000; t += 10) {
    other.ExpireProbes(t);
    for (const Endpoint& e : other.TakeDueProbes(t, 7)) {
      EXPECT_EQ(other.Reply(e, 7, kReply, sizeof kReply - 1, t + 5),
                ReplyVerdict::kCounted);
      ++answered;
    }
  }
  EXPECT_GE(answered, 2);
  EXPECT_FALSE(other.Find(server)->list.listed);
}

// A first answer waits for its confirmation a few probes only: a lossy
// link that loses the confirming probe keeps the answer, and the probes of
// the next heartbeat may confirm it, so a real server gets in; a forger's
// lucky reply that nothing matches within kConfirmProbes probes is undone,
// and never makes the server verified.
class ConfirmationTest : public ::testing::Test {
 protected:
  ConfirmationTest() {
    options_.interval_ms = 10000;
    options_.confirm_answers = 2;
    registry_ = std::make_unique<Registry>(options_);
    EXPECT_EQ(registry_->Heartbeat(kServer, false, now_), Admission::kNew);
  }
  // Runs the probes until the server's goes out; a reply lands reply_ms
  // after it (none with -1), and is counted or not as `counted` says.
  void Probe(std::int64_t reply_ms, bool counted = true) {
    for (;; now_ += 10) {
      registry_->ExpireProbes(now_);
      const std::vector<Endpoint> due =
          registry_->TakeDueProbes(now_, ++round_);
      if (std::count(due.begin(), due.end(), kServer) == 0) continue;
      if (reply_ms >= 0) {
        EXPECT_EQ(registry_->Reply(kServer, round_, kReply, sizeof kReply - 1,
                                   now_ + reply_ms) == ReplyVerdict::kCounted,
                  counted)
            << reply_ms;
      }
      now_ += 10;
      return;
    }
  }
  // Its outstanding probe ends; what the master then knows of it.
  const ServerState& Finish() {
    now_ += kProbeTimeoutMs;
    registry_->ExpireProbes(now_);
    return *registry_->Find(kServer);
  }
  void Heartbeat() { registry_->Heartbeat(kServer, false, now_); }

  static constexpr Endpoint kServer{0x0A000009u, 27009};
  RegistryOptions options_;
  std::unique_ptr<Registry> registry_;
  std::int64_t now_ = 0;
  ProbeRound round_ = 0;
};

TEST_F(ConfirmationTest, ALostConfirmationWaitsForTheNextHeartbeat) {
  Probe(700);
  EXPECT_FALSE(Verified(*registry_->Find(kServer)));
  Probe(-1);  // the confirming probe is lost
  const ServerState& state = Finish();
  EXPECT_FALSE(state.list.listed);
  EXPECT_EQ(state.answers.unlisted_answers, 1) << "the answer stands";
  EXPECT_FALSE(Verified(state));
  // The next heartbeat's probe answers about as fast: listed.
  Heartbeat();
  Probe(700 + 140);
  EXPECT_TRUE(registry_->Find(kServer)->list.listed);
}

TEST_F(ConfirmationTest, ALuckyReplyNothingMatchesIsUndone) {
  Probe(700);
  Probe(700 + 400, false);  // out of the band: refused
  EXPECT_EQ(Finish().answers.unlisted_answers, 1);
  Heartbeat();
  Probe(-1);
  Probe(-1);
  const ServerState& state = Finish();
  EXPECT_EQ(state.answers.unlisted_answers, 0) << kConfirmProbes << " probes";
  EXPECT_TRUE(state.list.last_reply.empty());
  EXPECT_FALSE(Verified(state));
  // The next lucky reply is a first answer again, not the second of two.
  Heartbeat();
  Probe(700);
  EXPECT_FALSE(registry_->Find(kServer)->list.listed);
  EXPECT_EQ(registry_->Find(kServer)->answers.unlisted_answers, 1);
}

// The names of the forgotten, each with why.
std::vector<std::string> Said(const std::vector<Forgotten>& forgotten) {
  std::vector<std::string> said;
  for (const Forgotten& f : forgotten) said.push_back(f.server + ": " + f.why);
  return said;
}

TEST_F(AdmissionTest, CandidatesAreForgottenWhenNothingKeepsThem) {
  // More probes than two namings earn: the peer's silent one is forgotten
  // by the peer's rule, not for its unanswered probes.
  options_.unverified_probes = 4;
  Registry registry(options_);
  const Endpoint quiet{0x0A000003, 3};
  const Endpoint from_peer{0x0A000004, 4};
  const Endpoint peer_silent{0x0A000005, 5};
  registry.Heartbeat(kA, false, 0);     // keeps answering
  registry.Heartbeat(quiet, false, 0);  // neither heartbeats nor answers
  registry.Heartbeat(kB, false, 0);     // also in the file
  registry.SetCandidates({{kB, "b"}}, 0);
  registry.NamedByPeer(from_peer, 0);
  registry.NamedByPeer(peer_silent, 0);
  Run(registry, 0, 5990, {kA, kB, from_peer});
  // Renewed once, then never again.
  registry.NamedByPeer(from_peer, 5990);
  registry.NamedByPeer(peer_silent, 5990);
  EXPECT_TRUE(registry.Forget(6000).empty());
  Run(registry, 6000, 11980, {kA, kB, from_peer});
  EXPECT_EQ(Said(registry.Forget(11980)),
            std::vector<std::string>{
                "10.0.0.3:3: no heartbeat for 11 s, never answered in 11 s"});
  // No peer named them for two peer intervals: the one that never answered
  // goes; the one that answers this master's probes stays.
  EXPECT_EQ(Said(registry.Forget(12000)),
            std::vector<std::string>{"10.0.0.5:5: no peer named it for 6 s, "
                                     "never answered in 12 s"});
  EXPECT_NE(registry.Find(from_peer), nullptr) << "it answers";
  EXPECT_NE(registry.Find(kA), nullptr) << "it answers";
  EXPECT_NE(registry.Find(kB), nullptr) << "the file names it";
  // Leaving the file, b is still known by its heartbeats (until they stop).
  const Registry::Change change = registry.SetCandidates({}, 12001);
  EXPECT_EQ(change.removed, std::vector<std::string>{"b"});
  ASSERT_NE(registry.Find(kB), nullptr);
  EXPECT_EQ(registry.Find(kB)->known.by, kByHeartbeat);
  // The peer's server too goes once it has not answered for forget_after.
  Run(registry, 12010, 20000, {kA, kB});
  const std::vector<std::string> early = Said(registry.Forget(20000));
  EXPECT_TRUE(early.empty()) << "it answered until 11 s: " << early[0];
  const std::vector<std::string> last = Said(registry.Forget(29000));
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].rfind("10.0.0.4:4: no peer named it for 23 s, no answer "
                          "for ",
                          0),
            0u)
      << last[0];
  EXPECT_EQ(registry.Forget(40000).size(), 2u) << "a and b, silent since";
}

TEST_F(AdmissionTest, ARestartProbesWhatWasStoredWithinASecond) {
  Registry registry(options_);
  std::vector<StoredServer> stored;
  for (std::uint32_t i = 1; i <= 4; ++i)
    stored.push_back({{0x0B000000u + i, 27001}, kByHeartbeat, "", kReply});
  stored.push_back({{0x0C000001u, 1}, kByFile, "file only", ""});
  registry.Restore(stored, 50000);
  EXPECT_EQ(registry.candidates(), 4u) << "the file speaks for itself";
  EXPECT_TRUE(registry.Listed().empty());
  std::vector<Endpoint> answering;
  for (std::uint32_t i = 1; i <= 4; ++i)
    answering.push_back({0x0B000000u + i, 27001});
  Run(registry, 50000, 51000, answering);
  EXPECT_EQ(registry.Listed().size(), 4u);
  ASSERT_NE(registry.Find(answering[0])->list.record, nullptr);
  EXPECT_EQ(registry.Find(answering[0])->list.record->maxplayers, 8);
}

TEST_F(AdmissionTest, ASilentServerSaysSinceWhen) {
  Registry registry(options_);
  registry.SetCandidates({{kA, "a"}}, 0);
  Run(registry, 0, 3000, {kA});
  EXPECT_EQ(registry.Find(kA)->answers.silent_since_ms, -1);
  Run(registry, 3010, 6000, {});
  const ServerState* a = registry.Find(kA);
  EXPECT_GT(a->answers.silent_since_ms, 3000);
  EXPECT_LT(a->answers.silent_since_ms, 4100);
  EXPECT_LT(a->answers.last_seen_ms, a->answers.silent_since_ms);
  Run(registry, 6010, 8000, {kA});
  EXPECT_EQ(registry.Find(kA)->answers.silent_since_ms, -1);
}

// Many servers as the master sees them, with its defaults: which are dead,
// whether its own link carries anything, a reply lost on the way.
class World {
 public:
  explicit World(std::size_t count, RegistryOptions options = {})
      : World(Numbered(count), options) {}
  // These servers, named by the servers file.
  explicit World(std::vector<Endpoint> given, RegistryOptions options = {})
      : registry(options), servers(std::move(given)) {
    std::vector<std::pair<Endpoint, std::string>> file;
    for (const Endpoint& e : servers) file.push_back({e, ToString(e)});
    registry.SetCandidates(file, 0);
  }
  static std::vector<Endpoint> Numbered(std::size_t count) {
    std::vector<Endpoint> numbered;
    for (std::uint32_t i = 1; i <= count; ++i)
      numbered.push_back({0x0A010000u + i, 27000});
    return numbered;
  }
  // The clock from `from` to `to` in steps of 10 ms; replies come 5 ms
  // after their probe. `each` runs after every step.
  template <typename Each>
  void Run(std::int64_t from, std::int64_t to, Each each) {
    for (std::int64_t now = from; now <= to; now += 10) {
      while (!in_flight.empty() && in_flight.begin()->first <= now) {
        registry.Reply(in_flight.begin()->second, 0, kReply, sizeof kReply - 1,
                       in_flight.begin()->first);
        in_flight.erase(in_flight.begin());
      }
      registry.ExpireProbes(now);
      for (const Endpoint& e : registry.TakeDueProbes(now, 0)) {
        probes[e].push_back(now);
        auto sprayed = forged.find(e);
        if (sprayed != forged.end() && !sprayed->second.empty()) {
          in_flight.insert({now + sprayed->second.front(), e});
          sprayed->second.pop_front();
        }
        if (!link || dead.count(e) || lose.erase(e)) continue;
        auto slow = delay.find(e);
        if (slow != delay.end())
          in_flight.insert({now + slow->second, e});
        else
          registry.Reply(e, 0, kReply, sizeof kReply - 1, now + 5);
      }
      each(now);
    }
  }
  void Run(std::int64_t from, std::int64_t to) {
    Run(from, to, [](std::int64_t) {});
  }
  bool IsListed(const Endpoint& e) const {
    const ServerState* s = registry.Find(e);
    return s && s->list.listed;
  }

  Registry registry;
  std::vector<Endpoint> servers;
  std::set<Endpoint> dead;
  std::set<Endpoint> lose;  // its next reply is lost
  // Its replies take this long (5 ms when not set).
  std::map<Endpoint, std::int64_t> delay;
  // Replies a forger lands on its next probes, this long after each.
  std::map<Endpoint, std::deque<std::int64_t>> forged;
  std::multimap<std::int64_t, Endpoint> in_flight;  // replies, by arrival
  bool link = true;
  std::map<Endpoint, std::vector<std::int64_t>> probes;  // when sent
};

// A server that stops answering leaves within 18 s of its last answer,
// whenever it dies in its interval, and however few servers the master
// has (the fewer, the more the master checks it is not itself cut off);
// the others stay.
TEST(DeadServerTest, LeavesWithinEighteenSeconds) {
  for (const std::size_t count : {1u, 2u, 3u, 10u, 40u}) {
    for (const std::int64_t dies_at : {20000, 23330, 26660}) {
      SCOPED_TRACE(std::to_string(count) + " servers, one dies at " +
                   std::to_string(dies_at));
      World world(count);
      world.Run(0, dies_at);
      const Endpoint victim = world.servers.front();
      ASSERT_TRUE(world.IsListed(victim));
      const std::int64_t last_answer =
          world.registry.Find(victim)->answers.last_seen_ms;
      world.dead.insert(victim);
      std::int64_t left = -1;
      world.Run(dies_at + 10, dies_at + 30000, [&](std::int64_t now) {
        if (left < 0 && !world.IsListed(victim)) left = now;
      });
      ASSERT_GE(left, 0);
      EXPECT_LE(left - last_answer, 18100);
      EXPECT_EQ(world.registry.Listed().size(), count - 1);
      EXPECT_FALSE(world.registry.panic().on);
    }
  }
}

// One reply lost, at any server, never takes it off the list; the probe
// after the miss comes 2 s after the missed one, not an interval later.
TEST(DeadServerTest, OneLostReplyCostsNothing) {
  World world(10);
  world.Run(0, 15000);
  const Endpoint unlucky = world.servers[3];
  world.lose.insert(unlucky);
  const std::size_t before = world.probes[unlucky].size();
  bool always = true;
  world.Run(15010, 40000,
            [&](std::int64_t) { always = always && world.IsListed(unlucky); });
  EXPECT_TRUE(always);
  const std::vector<std::int64_t>& sent = world.probes[unlucky];
  ASSERT_GT(sent.size(), before + 1);
  EXPECT_NEAR(sent[before + 1] - sent[before], kRetryMs, 20);
  EXPECT_EQ(world.registry.Listed().size(), 10u);
}

// The master's link is cut for 100 s: no server leaves its list, it says
// so once, and the moment replies come back every server is probed within
// a second and the panic is over; one that died meanwhile then leaves
// within seconds.
TEST(PanicTest, ACutLinkKeepsTheListAndItsReturnProbesEveryServer) {
  World world(30);
  world.Run(0, 20000);
  ASSERT_EQ(world.registry.Listed().size(), 30u);
  world.registry.TakeEvents();
  world.link = false;
  std::size_t fewest = 30;
  std::int64_t panic_at = -1;
  world.Run(20010, 120000, [&](std::int64_t now) {
    fewest = std::min(fewest, world.registry.Listed().size());
    if (panic_at < 0 && world.registry.panic().on) panic_at = now;
  });
  EXPECT_EQ(fewest, 30u);
  ASSERT_GE(panic_at, 0);
  EXPECT_LT(panic_at - 20000, 12000) << "more than half missed by then";
  const std::vector<Event> events = world.registry.TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, EventKind::kPanic);
  EXPECT_EQ(world.registry.panic().missing, 30u);

  world.link = true;
  const Endpoint died = world.servers[7];
  world.dead.insert(died);
  std::map<Endpoint, std::size_t> probes_before;
  for (const Endpoint& e : world.servers)
    probes_before[e] = world.probes[e].size();
  std::int64_t calm_at = -1;
  std::int64_t first_reply = -1;
  world.Run(120010, 120000 + 10000, [&](std::int64_t now) {
    if (calm_at < 0 && !world.registry.panic().on) calm_at = now;
    if (first_reply < 0)
      for (const Endpoint& e : world.servers)
        if (world.probes[e].size() > probes_before[e] && !(e == died))
          first_reply = world.probes[e].back() + 5;
    if (first_reply >= 0 && now == first_reply - 5 + 1010) {
      // Every server was probed within a second of the first reply.
      for (const Endpoint& e : world.servers)
        EXPECT_GT(world.probes[e].size(), probes_before[e]) << ToString(e);
    }
    EXPECT_EQ(world.registry.Listed().size() < 29, false) << now;
  });
  ASSERT_GE(first_reply, 0);
  ASSERT_GE(calm_at, 0);
  EXPECT_LT(calm_at - first_reply, 1500) << "panic over once replies came";
  EXPECT_FALSE(world.IsListed(died)) << "dead: leaves once replies are back";
  EXPECT_EQ(world.registry.Listed().size(), 29u);
  const std::vector<Event> after = world.registry.TakeEvents();
  ASSERT_GE(after.size(), 2u);
  EXPECT_EQ(after[0].kind, EventKind::kCalm);
}

// Servers that die leave, however many die together, while the master
// still hears the others; only when every one falls silent (as when its own
// link is cut) does the master keep them listed. Too few to tell: they
// leave.
TEST(PanicTest, OnlyAMasterThatHearsNothingBlamesItsOwnLink) {
  struct Case {
    std::size_t count;
    std::size_t die;
    bool panic;
  };
  for (const Case c :
       {Case{10, 4, false}, Case{10, 6, false}, Case{4, 3, false},
        Case{20, 12, false}, Case{10, 10, true}, Case{4, 4, true},
        Case{2, 2, false}}) {
    SCOPED_TRACE(std::to_string(c.die) + " of " + std::to_string(c.count));
    World world(c.count);
    world.Run(0, 20000);
    for (std::size_t i = 0; i < c.die; ++i) world.dead.insert(world.servers[i]);
    world.Run(20010, 60000);
    EXPECT_EQ(world.registry.panic().on, c.panic);
    EXPECT_EQ(world.registry.Listed().size(),
              c.panic ? c.count : c.count - c.die);
  }
}

// A datacentre goes: 12 of 20 servers die for good, 3 more 30 s later.
// The master still hears the other 5: each leaves within the usual 18 s
// of its last answer, and the panic never starts.
TEST(PanicTest, ServersThatDieTogetherLeaveWhileOthersAnswer) {
  World world(20);
  world.Run(0, 20000);
  for (std::size_t i = 0; i < 12; ++i) world.dead.insert(world.servers[i]);
  bool panicked = false;
  const auto watch = [&](std::int64_t) {
    panicked = panicked || world.registry.panic().on;
  };
  world.Run(20010, 38200, watch);
  EXPECT_EQ(world.registry.Listed().size(), 8u);
  for (std::size_t i = 12; i < 15; ++i) world.dead.insert(world.servers[i]);
  world.Run(38210, 56400, watch);
  EXPECT_EQ(world.registry.Listed().size(), 5u);
  EXPECT_FALSE(panicked);
}

// One address runs 32 servers (what --servers-per-address allows) beside
// 20 real ones; it silences them all at once while 5 real servers die.
// The master still hears the other 15 real servers, so the silence is not
// taken for its own: all 37 leave within the usual time, where the panic
// once kept every one of them listed for good.
TEST(PanicTest, ManySilencedServersOfOneAddressCannotStopDelisting) {
  std::vector<Endpoint> servers = World::Numbered(20);
  for (std::uint16_t port = 0; port < 32; ++port)
    servers.push_back({0xC0000207u, static_cast<std::uint16_t>(27001 + port)});
  World world(servers);
  world.Run(0, 20000);
  ASSERT_EQ(world.registry.Listed().size(), 52u);
  for (std::size_t i = 20; i < 52; ++i) world.dead.insert(world.servers[i]);
  for (std::size_t i = 0; i < 5; ++i) world.dead.insert(world.servers[i]);
  bool panicked = false;
  world.Run(20010, 38200, [&](std::int64_t) {
    panicked = panicked || world.registry.panic().on;
  });
  EXPECT_FALSE(panicked);
  EXPECT_EQ(world.registry.Listed().size(), 15u);
}

// A listed server's reply time jumps from 5 ms to far more than its window
// for 15 s (a route change, a full uplink) and back: it is never delisted,
// wherever in its interval the jump falls; two replies alike late are
// enough to widen its window, and once it is fast again its window
// narrows back to the least one.
TEST(ReplyTimeTest, AServerWhoseRepliesSlowDownStaysListed) {
  for (const std::int64_t slow : {250, 400, 700, 1200, 1900}) {
    for (const std::int64_t at : {30000, 33330, 36660}) {
      SCOPED_TRACE(std::to_string(slow) + " ms from " + std::to_string(at));
      World world(10);
      world.Run(0, at);
      for (std::size_t i = 0; i < 5; ++i) world.delay[world.servers[i]] = slow;
      bool always = true;
      const auto watch = [&](std::int64_t) {
        always = always && world.registry.Listed().size() == 10;
      };
      world.Run(at + 10, at + 15000, watch);
      world.delay.clear();
      world.Run(at + 15010, at + 120000, watch);
      EXPECT_TRUE(always);
      EXPECT_EQ(world.registry.counters().reply_time_jumps, 5u);
      for (const Endpoint& e : world.servers)
        EXPECT_EQ(ReplyWindowMs(RegistryOptions{}, *world.registry.Find(e),
                                kProbeTimeoutMs),
                  kDefaultReplyWindowMs);
    }
  }
}

// A forger who lands replies after the window of a dead server's probes
// does not keep it listed: replies that are not alike late do not widen
// the window, and the server leaves as a dead one does.
TEST(ReplyTimeTest, LateRepliesThatDisagreeWidenNothing) {
  World world(10);
  world.Run(0, 30000);
  const Endpoint victim = world.servers.front();
  world.dead.insert(victim);
  world.forged[victim] = {500, 1100, 300, 1700, 900, 1500};
  std::int64_t left = -1;
  world.Run(30010, 60000, [&](std::int64_t now) {
    if (left < 0 && !world.IsListed(victim)) left = now;
  });
  EXPECT_GE(left, 0);
  EXPECT_LE(left, 30000 + 18100);
  EXPECT_EQ(world.registry.counters().reply_time_jumps, 0u);
  EXPECT_GE(world.registry.counters().replies_unasked, 3u);
}

// Game servers on bad links, heartbeating every 60 s: their round trips
// vary by 100 ms either way, and the link loses a share of what crosses it
// each way (heartbeats, probes, replies).
class BadLinks {
 public:
  BadLinks(std::size_t count, std::int64_t round_trip_ms, double loss,
           std::uint32_t seed)
      : round_trip_ms_(round_trip_ms), loss_(loss), random_(seed) {
    RegistryOptions options;
    options.confirm_answers = kDefaultConfirmAnswers;
    registry_ = std::make_unique<Registry>(options);
    for (std::uint32_t i = 0; i < count; ++i)
      servers_.push_back({0x0A200000u + (i << 8) + 1, 27000});
  }
  // The clock runs on to `to`.
  void Run(std::int64_t to) {
    for (; now_ <= to; now_ += 10) {
      while (!in_flight_.empty() && in_flight_.begin()->first <= now_) {
        const auto [e, round] = in_flight_.begin()->second;
        registry_->Reply(e, round, kReply, sizeof kReply - 1, now_);
        in_flight_.erase(in_flight_.begin());
      }
      for (std::size_t i = 0; i < servers_.size(); ++i)
        if ((now_ - Phase(i)) % 60000 == 0 && !Lost())
          registry_->Heartbeat(servers_[i], false, now_);
      registry_->ExpireProbes(now_);
      const ProbeRound round = static_cast<ProbeRound>(now_ / kRoundMs);
      for (const Endpoint& e : registry_->TakeDueProbes(now_, round)) {
        if (Lost() || Lost()) continue;  // the probe, or its reply
        std::uniform_int_distribution<std::int64_t> jitter(-100, 100);
        in_flight_.insert(
            {now_ + round_trip_ms_ + jitter(random_), {e, round}});
      }
      for (const Event& event : registry_->TakeEvents())
        if (event.kind == EventKind::kExpired) ++flaps_;
    }
  }
  std::size_t Listed() const { return registry_->ListedCount(); }
  int flaps() const { return flaps_; }

 private:
  // The servers start together: each heartbeats first within the first
  // second, at a moment of its own.
  std::int64_t Phase(std::size_t i) const {
    return static_cast<std::int64_t>(i % 100) * 10;
  }
  bool Lost() { return std::bernoulli_distribution(loss_)(random_); }

  const std::int64_t round_trip_ms_;
  const double loss_;
  std::mt19937 random_;
  std::unique_ptr<Registry> registry_;
  std::vector<Endpoint> servers_;
  std::multimap<std::int64_t, std::pair<Endpoint, ProbeRound>> in_flight_;
  std::int64_t now_ = 0;
  int flaps_ = 0;
};

// Of 100 servers per link, 150 s after they start: with
// 5 % lost each way at least 95 are listed, with 20 % at least 80 (those
// left out had but one heartbeat arrive, whose one probe was lost); once
// listed, they leave the list at most twice a server-hour although they
// never stop answering.
TEST(BadLinkTest, HonestServersAreListedAndStay) {
  for (const std::int64_t round_trip : {300, 450, 600}) {
    for (const double loss : {0.05, 0.20}) {
      SCOPED_TRACE(std::to_string(round_trip) + " ms, " + std::to_string(loss) +
                   " lost");
      BadLinks links(100, round_trip, loss, 7);
      links.Run(150000);
      EXPECT_GE(links.Listed(), loss < 0.1 ? 95u : 80u);
      const int flaps_before = links.flaps();
      const std::size_t listed = links.Listed();
      links.Run(150000 + 3600000);
      EXPECT_LE(links.flaps() - flaps_before, 2 * 100);
      std::printf(
          "%lld ms, %.0f %% lost: %zu of 100 listed at 150 s, %d "
          "flaps in 100 server-hours\n",
          static_cast<long long>(round_trip), loss * 100, listed,
          links.flaps() - flaps_before);
    }
  }
}

// A heartbeat or a peer naming a server this master does not list brings
// its probe at once, not at its next slot; a listed one's does not.
TEST(PromptProbeTest, HeartbeatsAndPeersOfUnlistedServers) {
  for (const bool by_peer : {false, true}) {
    SCOPED_TRACE(by_peer ? "peer" : "heartbeat");
    World world(3);
    const Endpoint server = world.servers[0];
    world.dead.insert(server);
    world.Run(0, 12000);
    ASSERT_FALSE(world.IsListed(server));
    // Its next slot is 7 s away; it comes back and says so.
    const std::int64_t now = world.probes[server].back() + 3000;
    world.Run(12010, now - 10);
    world.dead.clear();
    if (by_peer)
      world.registry.NamedByPeer(server, now);
    else
      world.registry.Heartbeat(server, false, now);
    const std::vector<Endpoint> due = world.registry.TakeDueProbes(now, 0);
    EXPECT_EQ(std::count(due.begin(), due.end(), server), 1);
    world.registry.Reply(server, 0, kReply, sizeof kReply - 1, now + 5);
    EXPECT_TRUE(world.IsListed(server));
    const Endpoint listed = world.servers[1];
    world.registry.Heartbeat(listed, false, now + 10);
    world.registry.NamedByPeer(listed, now + 10);
    for (const Endpoint& e : world.registry.TakeDueProbes(now + 10, 0))
      EXPECT_FALSE(e == listed) << "listed already";
  }
}

// A server that heartbeats every 5 s but never answers is probed less and
// less often, its gaps doubling up to kMaxProbeGapMs; once it answers it
// is probed every interval again.
TEST(BackoffTest, ASilentHeartbeatingServerIsProbedLessAndLess) {
  World world(0);
  const Endpoint mute{0x0A020001u, 27000};
  world.dead.insert(mute);
  for (std::int64_t at = 0; at < 3600 * 1000; at += 5000) {
    world.registry.Heartbeat(mute, false, at);
    world.Run(at, at + 4990);
  }
  const std::vector<std::int64_t> sent = world.probes[mute];
  // Every 10 s for an hour would be 360.
  EXPECT_LT(sent.size(), 25u);
  EXPECT_GE(sent.size(), 12u) << "still probed, every 5 minutes at last";
  const std::int64_t last_gap = sent.back() - sent[sent.size() - 2];
  EXPECT_GE(last_gap, kMaxProbeGapMs - 10);
  EXPECT_LE(last_gap, kMaxProbeGapMs + 10000);
  // Its heartbeats stop for ten minutes (it is down), then it is back: its
  // first heartbeat draws a probe at once, and it is listed.
  world.Run(3600 * 1000, 4200 * 1000);
  world.dead.clear();
  const std::size_t before = world.probes[mute].size();
  world.registry.Heartbeat(mute, false, 4200 * 1000 + 10);
  world.Run(4200 * 1000 + 10, 4200 * 1000 + 30);
  EXPECT_EQ(world.probes[mute].size(), before + 1);
  EXPECT_TRUE(world.IsListed(mute));
  world.Run(4200 * 1000 + 40, 4200 * 1000 + 30000);
  EXPECT_GE(world.probes[mute].size() - before, 3u) << "every interval again";
}

// Restarted from its state, the master lists at once every server that was
// listed when it stopped, the whole list and no more; a stored server that
// no longer answers leaves once its probes are missed.
TEST(RestoreTest, ServesTheWholeStoredListFromTheStart) {
  World world(0);
  std::vector<StoredServer> stored;
  for (std::uint32_t i = 1; i <= 20; ++i)
    stored.push_back({{0x0B000000u + i, 27001},
                      kByHeartbeat,
                      "",
                      kReply,
                      /*listed=*/i <= 18});
  world.registry.Restore(stored, 50000);
  EXPECT_EQ(world.registry.Listed().size(), 18u) << "at once";
  const Endpoint gone = stored[0].endpoint;
  world.dead.insert(gone);
  world.dead.insert(stored[19].endpoint);
  std::size_t fewest = 18;
  world.Run(50000, 51000, [&](std::int64_t) {
    fewest = std::min(fewest, world.registry.Listed().size());
  });
  EXPECT_EQ(fewest, 18u) << "never partial";
  EXPECT_EQ(world.registry.Listed().size(), 19u) << "and the 19th answers";
  world.Run(51010, 62000);
  EXPECT_FALSE(world.IsListed(gone));
  EXPECT_EQ(world.registry.Listed().size(), 18u);
}

}  // namespace
}  // namespace ms_master
