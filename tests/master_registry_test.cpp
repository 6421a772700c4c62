// ms-master's servers file and its health bookkeeping, with time given.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "registry.h"
#include "servers_file.h"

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
      {"a name of digits is a name",
       "255.255.255.256:1\n",
       {"255.255.255.256:1"},
       0},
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
  EXPECT_STREQ(registry_.Listed()[0]->record.hostname, "B");
  EXPECT_EQ(registry_.Listed()[0]->ping_ms, 90);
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
       ReplyVerdict::kMalformed},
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
  EXPECT_EQ(registry.Find(kA)->known_by, kByHeartbeat);
}

TEST_F(AdmissionTest, GoingDownRemovesOnlyAServerThatStopsAnswering) {
  Registry registry(options_);
  registry.Heartbeat(kA, false, 0);
  Run(registry, 0, 2000, {kA});
  ASSERT_TRUE(IsListed(registry, kA));
  // A forged "going down" while the server still answers changes nothing.
  registry.Heartbeat(kA, true, 2005);
  const int before = probes_[kA];
  Run(registry, 2005, 2015, {kA});
  EXPECT_EQ(probes_[kA], before + 1) << "probed at once";
  Run(registry, 2025, 6000, {kA});
  EXPECT_TRUE(IsListed(registry, kA));
  // The real shutdown: the probe it triggers goes unanswered, and one miss
  // is enough, though three are allowed otherwise.
  registry.Heartbeat(kA, true, 6005);
  Run(registry, 6005, 6005 + kProbeTimeoutMs / 2 + 20, {});
  EXPECT_FALSE(IsListed(registry, kA));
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
  // Going down, sent 50 times while the probe it drew is out: one probe,
  // and the server that answers it stays listed.
  Run(registry, 4000, 4000, {kA});
  registry.Heartbeat(kA, true, 4001);
  ASSERT_EQ(registry.TakeDueProbes(4001, 0).size(), 1u);
  for (int i = 0; i < 50; ++i) registry.Heartbeat(kA, true, 4002);
  EXPECT_TRUE(registry.TakeDueProbes(4002, 0).empty());
  EXPECT_TRUE(IsListed(registry, kA));
  registry.Reply(kA, 0, kReply, sizeof kReply - 1, 4003);
  EXPECT_TRUE(IsListed(registry, kA));
  // A new heartbeat after that one answered: its own probe.
  registry.Heartbeat(kA, true, 4010);
  EXPECT_EQ(registry.TakeDueProbes(4010, 0).size(), 1u);
}

TEST_F(AdmissionTest, CapsRefuseBeyondTheirLimitButNeverTheFile) {
  Registry registry(options_);
  const auto at = [](std::uint32_t address, std::uint16_t port) {
    return Endpoint{address, port};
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

TEST_F(AdmissionTest, CandidatesAreForgottenWhenNothingKeepsThem) {
  Registry registry(options_);
  const Endpoint quiet{0x0A000003, 3};
  const Endpoint from_peer{0x0A000004, 4};
  registry.Heartbeat(kA, false, 0);     // keeps answering
  registry.Heartbeat(quiet, false, 0);  // neither heartbeats nor answers
  registry.Heartbeat(kB, false, 0);     // also in the file
  registry.SetCandidates({{kB, "b"}}, 0);
  registry.NamedByPeer(from_peer, 0);
  Run(registry, 0, 5990, {kA, kB, from_peer});
  registry.NamedByPeer(from_peer, 5990);  // renewed once, then never again
  EXPECT_TRUE(registry.Forget(6000).empty());
  Run(registry, 6000, 11980, {kA, kB, from_peer});
  EXPECT_EQ(registry.Forget(11980), std::vector<std::string>{"10.0.0.3:3"});
  EXPECT_EQ(registry.Forget(12000).size(), 1u) << "the peer's: 2 intervals";
  EXPECT_NE(registry.Find(kA), nullptr) << "it answers";
  EXPECT_NE(registry.Find(kB), nullptr) << "the file names it";
  EXPECT_EQ(registry.Find(from_peer), nullptr);
  // Leaving the file, b is still known by its heartbeats (until they stop).
  const Registry::Change change = registry.SetCandidates({}, 12001);
  EXPECT_EQ(change.removed, std::vector<std::string>{"b"});
  ASSERT_NE(registry.Find(kB), nullptr);
  EXPECT_EQ(registry.Find(kB)->known_by, kByHeartbeat);
  EXPECT_EQ(registry.Forget(30000).size(), 2u);
}

TEST_F(AdmissionTest, ARestartProbesWhatWasStoredWithinASecond) {
  Registry registry(options_);
  std::vector<StoredCandidate> stored;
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
  EXPECT_EQ(registry.Find(answering[0])->record.maxplayers, 8);
}

TEST_F(AdmissionTest, ASilentServerSaysSinceWhen) {
  Registry registry(options_);
  registry.SetCandidates({{kA, "a"}}, 0);
  Run(registry, 0, 3000, {kA});
  EXPECT_EQ(registry.Find(kA)->silent_since_ms, -1);
  Run(registry, 3010, 6000, {});
  const ServerState* a = registry.Find(kA);
  EXPECT_GT(a->silent_since_ms, 3000);
  EXPECT_LT(a->silent_since_ms, 4100);
  EXPECT_LT(a->last_seen_ms, a->silent_since_ms);
  Run(registry, 6010, 8000, {kA});
  EXPECT_EQ(registry.Find(kA)->silent_since_ms, -1);
}

}  // namespace
}  // namespace ms_master
