// What comes to the master unasked: heartbeats (the rate per source
// address, datagrams a batch per system call, what a refused one is called)
// and peers' lists (a peer that fails), taken on a loop that never runs;
// and the addresses it is told to listen on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/datagram_batch.h"
#include "net/endpoint_text.h"
#include "net/heartbeats.h"
#include "net/peers.h"
#include "protocol/heartbeat_wire.h"
#include "registry/rate_limiter.h"
#include "support/master_client.h"
#include "support/scripted_loop.h"

namespace ms_master {
namespace {

// How many times needle is in text.
std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size()))
    ++n;
  return n;
}

TEST(RateLimiterTest, EachAddressHasItsOwnBucket) {
  RateLimiter limiter(2.0, 4.0, 3);
  int allowed = 0;
  // A flood from one address: the burst, then two a second.
  for (std::int64_t t = 0; t < 10000; t += 10) allowed += limiter.Allow(1, t);
  EXPECT_GE(allowed, 4 + 19);
  EXPECT_LE(allowed, 4 + 20);
  // Meanwhile others still get theirs.
  EXPECT_TRUE(limiter.Allow(2, 10000));
  EXPECT_TRUE(limiter.Allow(3, 10000));
  // The table is full of busy addresses: a new one waits its turn ...
  EXPECT_FALSE(limiter.Allow(4, 10000));
  EXPECT_EQ(limiter.tracked(), 3u);
  // ... until the others have refilled and are dropped.
  EXPECT_TRUE(limiter.Allow(4, 20000));
  EXPECT_LE(limiter.tracked(), 3u);
}

// Lists are rationed by their bytes: each takes what it costs; a cost over
// the burst is allowed once the bucket is full, never more often.
TEST(RateLimiterTest, EachTakesItsCost) {
  RateLimiter bytes(1000.0, 5000.0, 4);
  int small = 0;
  for (int i = 0; i < 10; ++i) small += bytes.Allow(1, 0, 1000.0);
  EXPECT_EQ(small, 5);
  EXPECT_FALSE(bytes.Allow(1, 999, 1000.0));
  EXPECT_TRUE(bytes.Allow(1, 1000, 1000.0));
  // Larger than the burst: once a full bucket's worth has refilled.
  EXPECT_TRUE(bytes.Allow(2, 0, 1e9));
  EXPECT_FALSE(bytes.Allow(2, 4999, 1e9));
  EXPECT_TRUE(bytes.Allow(2, 5000, 1e9));
}

// Heartbeats are taken a batch per system call; each datagram keeps its own
// length and sender, and one longer than its slot fills the slot (and is
// then refused as too large by the parser).
TEST(DatagramBatchTest, TakesEachDatagramWithItsSender) {
  using ms::testing::BoundUdp;
  const int receiver = BoundUdp(0x7F000001u, 0);
  const int sender_a = BoundUdp(0x7F000002u, 0);
  const int sender_b = BoundUdp(0x7F000003u, 0);
  ASSERT_GE(std::min({receiver, sender_a, sender_b}), 0);
  const std::uint16_t to = ms::testing::LocalPort(receiver);
  const std::string sent[] = {"\\heartbeat\\27001", "", std::string(40, 'x')};
  ms::testing::SendTo(sender_a, sent[0], to);
  ms::testing::SendTo(sender_b, sent[1], to);
  ms::testing::SendTo(sender_a, sent[2], to);

  DatagramBatch batch(2, 21);  // two slots: the third waits for the next call
  ASSERT_EQ(batch.Receive(receiver), 2);
  EXPECT_EQ(std::string(batch[0].data, batch[0].size), sent[0]);
  EXPECT_EQ(batch[0].address, 0x7F000002u);
  EXPECT_EQ(batch[0].port, ms::testing::LocalPort(sender_a));
  EXPECT_EQ(batch[1].size, 0u);
  EXPECT_EQ(batch[1].address, 0x7F000003u);
  EXPECT_EQ(batch[1].port, ms::testing::LocalPort(sender_b));
  ASSERT_EQ(batch.Receive(receiver), 1);
  EXPECT_EQ(batch[0].size, 21u);  // cut to its slot
  EXPECT_EQ(std::string(batch[0].data, batch[0].size), std::string(21, 'x'));
  EXPECT_EQ(batch.Receive(receiver), 0);  // none left
  for (int fd : {receiver, sender_a, sender_b}) ::close(fd);
}

// Every fault, each once. A fault added to HeartbeatFault and not here
// fails to compile (the switch has no default, warnings are errors); one
// listed here out of place fails the test.
constexpr ms::HeartbeatFault kAllFaults[] = {
    ms::HeartbeatFault::kNone,        ms::HeartbeatFault::kTooLarge,
    ms::HeartbeatFault::kNotKeyValue, ms::HeartbeatFault::kNoPort,
    ms::HeartbeatFault::kNoGameName,  ms::HeartbeatFault::kBadState,
};
constexpr std::size_t PlaceOf(ms::HeartbeatFault fault) {
  switch (fault) {
    case ms::HeartbeatFault::kNone:
      return 0;
    case ms::HeartbeatFault::kTooLarge:
      return 1;
    case ms::HeartbeatFault::kNotKeyValue:
      return 2;
    case ms::HeartbeatFault::kNoPort:
      return 3;
    case ms::HeartbeatFault::kNoGameName:
      return 4;
    case ms::HeartbeatFault::kBadState:
      return 5;
  }
  return std::size(kAllFaults);
}

TEST(HeartbeatFaultTest, EachFaultHasItsOwnWords) {
  std::set<std::string> seen;
  for (std::size_t i = 0; i < std::size(kAllFaults); ++i) {
    const ms::HeartbeatFault fault = kAllFaults[i];
    EXPECT_EQ(PlaceOf(fault), i) << "listed out of place";
    const std::string words = ms::Describe(fault);
    EXPECT_FALSE(words.empty()) << i;
    EXPECT_NE(words, ms::Describe(static_cast<ms::HeartbeatFault>(99)))
        << "fault " << i << " has the words of no fault";
    EXPECT_TRUE(seen.insert(words).second) << "said of two faults: " << words;
  }
}

// A datagram at the heartbeat port that is not a heartbeat is counted and
// the log says from where and what was wrong with it, in the parser's words.
TEST(HeartbeatFaultTest, ARefusedDatagramIsCountedAndSaidInItsWords) {
  const std::string large(ms::kMaxHeartbeatBytes + 1, 'x');
  struct Case {
    std::string datagram;
    ms::HeartbeatFault fault;
  };
  const Case cases[] = {
      {large, ms::HeartbeatFault::kTooLarge},
      {"heartbeat 27001", ms::HeartbeatFault::kNotKeyValue},
      {"\\gamename\\arena", ms::HeartbeatFault::kNoPort},
      {"\\heartbeat\\27001", ms::HeartbeatFault::kNoGameName},
      {"\\heartbeat\\27001\\gamename\\a\\statechanged\\x",
       ms::HeartbeatFault::kBadState},
  };
  // Every fault but kNone has a case: one datagram each.
  std::set<ms::HeartbeatFault> covered;
  for (const Case& c : cases) covered.insert(c.fault);
  EXPECT_EQ(covered.size() + 1, std::size(kAllFaults));
  std::uint32_t address = 0x7F000101u;
  for (const Case& c : cases) {
    SCOPED_TRACE(ms::Describe(c.fault));
    ms::Heartbeat unused;
    ASSERT_EQ(ms::ParseHeartbeat(c.datagram, &unused), c.fault);
    asio::io_context io;
    testing::ScriptedLoop loop;
    Registry registry({1000, 3});
    Metrics metrics;
    Log log;  // one each: the log says one line of a kind a second
    int probes_asked = 0;
    Heartbeats heartbeats(
        loop, io, registry, metrics, log, HeartbeatPolicy{},
        [&] { ++probes_asked; }, [] {});
    ::testing::internal::CaptureStderr();
    heartbeats.Take(c.datagram.data(), c.datagram.size(), ++address, 40000,
                    1000);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(metrics.heartbeats_malformed.load(), 1u);
    EXPECT_EQ(metrics.heartbeats_taken.load(), 0u);
    EXPECT_EQ(registry.candidates(), 0u);
    EXPECT_EQ(probes_asked, 0);
    const std::string from = ToString(Endpoint{address, 40000});
    EXPECT_NE(said.find(from + ": not a heartbeat, " + ms::Describe(c.fault)),
              std::string::npos)
        << said;
  }
}

// Candidates nothing keeps are looked for every kForgetTickMs of the loop's
// clock: a server that heartbeated once and never answered goes at the
// first tick after --forget-after, not before, and the log says why.
TEST(HeartbeatForgetTest, ForgottenAtTheFirstTickAfterForgetAfter) {
  asio::io_context io;
  testing::ScriptedLoop loop;
  RegistryOptions options;
  options.forget_after_ms = 4 * kForgetTickMs;
  Registry registry(options);
  Metrics metrics;
  Log log([&] { return loop.NowMs(); });
  int changed = 0;
  Heartbeats heartbeats(
      loop, io, registry, metrics, log, HeartbeatPolicy{}, [] {},
      [&] { ++changed; });
  heartbeats.StartForgetting();
  const std::string heartbeat = "\\heartbeat\\27001\\gamename\\a";
  heartbeats.Take(heartbeat.data(), heartbeat.size(), 0x0A000001u, 40000,
                  loop.NowMs());
  ASSERT_EQ(registry.candidates(), 1u);
  ::testing::internal::CaptureStderr();
  loop.Advance(options.forget_after_ms);  // a tick exactly then: not over
  EXPECT_EQ(registry.candidates(), 1u) << "forgotten before --forget-after";
  EXPECT_EQ(changed, 0);
  loop.Advance(kForgetTickMs - 1);
  EXPECT_EQ(registry.candidates(), 1u) << "forgotten between ticks";
  loop.Advance(1);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(registry.candidates(), 0u);
  EXPECT_EQ(changed, 1);
  EXPECT_NE(said.find("10.0.0.1:27001: no heartbeat for 25 s"),
            std::string::npos)
      << said;
  heartbeats.Stop();
  loop.Advance(10 * kForgetTickMs);
  EXPECT_EQ(loop.timers_set(), 0u) << "a tick still set after Stop";
}

// A peer that fails, fetch after fetch: every failure is counted, the log
// says it once (and again only when it fails another way), says when the
// peer answers again, and says the next outage anew. Each way a fetch may
// fail, on a peer of its own: refused, garbage or too much of it, silence.
// When each peer is fetched, on the loop's clock: at the start, then each
// interval after the last fetch began; a fetch that outlasts the interval
// is never doubled, and the next starts as it ends; abandoned, no fetch
// starts and a late result is dropped.
TEST(PeerScheduleTest, EveryIntervalOneAtATimeUntilAbandoned) {
  testing::ScriptedLoop loop;
  Registry registry({1000, 3});
  Metrics metrics;
  Log log([&] { return loop.NowMs(); });
  constexpr std::int64_t kInterval = 60000;
  struct Started {
    std::string peer;
    std::int64_t at_ms;
    std::function<void(Peers::Fetched)> done;
  };
  std::vector<Started> started;
  Peers peers(
      loop, registry, metrics, log, kInterval, 1000, 1000, {}, [] {},
      [&](const std::string& peer, auto done) {
        started.push_back({peer, loop.NowMs(), std::move(done)});
      });
  const auto answer = [&](std::size_t i, std::uint32_t address) {
    started[i].done(Peers::Fetched{started[i].peer,
                                   ms::MasterOutcome::kList,
                                   {Endpoint{address, 27001}},
                                   0});
  };
  const std::int64_t t0 = loop.NowMs();
  ::testing::internal::CaptureStderr();
  peers.Start({"a:28900", "b:28900"});
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0].at_ms, t0);
  EXPECT_EQ(started[1].at_ms, t0);

  // a answers at once; b's fetch hangs on past its interval.
  loop.Advance(100);
  answer(0, 0x0A000001u);
  loop.Advance(kInterval - 101);
  EXPECT_EQ(started.size(), 2u) << "a fetched again before its interval";
  loop.Advance(1);
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(started[2].peer, "a:28900");
  EXPECT_EQ(started[2].at_ms, t0 + kInterval);
  loop.Advance(kInterval / 2);
  EXPECT_EQ(started.size(), 3u) << "b fetched while its fetch was under way";
  answer(1, 0x0A000002u);  // b's ends late: the next starts at once
  ASSERT_EQ(started.size(), 4u);
  EXPECT_EQ(started[3].peer, "b:28900");
  EXPECT_EQ(started[3].at_ms, t0 + kInterval + kInterval / 2);
  EXPECT_EQ(registry.candidates(), 2u);
  EXPECT_EQ(metrics.peer_lists.load(), 2u);

  peers.Abandon();
  EXPECT_EQ(loop.timers_set(), 0u) << "a timer left to keep the loop alive";
  answer(2, 0x0A000003u);
  loop.Advance(3 * kInterval);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(started.size(), 4u) << "a fetch started after Abandon";
  EXPECT_EQ(metrics.peer_lists.load(), 2u) << "a late result was taken";
  EXPECT_EQ(registry.candidates(), 2u);
}

// A peer that fails and answers on alternate fetches: the servers this
// master knows keep their probe schedule (its return once had all of them
// probed at once, each time: 5.5 times the steady rate). Only while the
// master takes the silence to be its own link's fault does a peer's
// return draw a probe of every server.
TEST(PeerFailureTest, AFlappingPeerProbesNoMoreThanASteadyOne) {
  const auto probes_in_a_minute = [](bool flapping) {
    testing::ScriptedLoop loop;
    Registry registry({10000, 3});
    Metrics metrics;
    Log log([&] { return loop.NowMs(); });
    Peers peers(
        loop, registry, metrics, log, 2000, 1000, 1000, {}, [] {},
        [](const std::string&, auto) {});
    std::vector<Endpoint> named;
    for (std::uint32_t i = 1; i <= 20; ++i)
      named.push_back(Endpoint{0x0A000000u + i, 27001});
    const char reply[] = "\\hostname\\x";
    int probes = 0;
    for (int ms = 0; ms < 70000; ++ms) {
      // A fetch every 2 s; the first 10 s settle, then probes are counted.
      if (ms % 2000 == 0) {
        const bool fails = flapping && (ms / 2000) % 2 == 1;
        peers.Take(fails ? Peers::Fetched{"p:28900",
                                          ms::MasterOutcome::kConnectRefused,
                                          {},
                                          0}
                         : Peers::Fetched{"p:28900", ms::MasterOutcome::kList,
                                          named, 0});
      }
      registry.ExpireProbes(loop.NowMs());
      for (const Endpoint& e : registry.TakeDueProbes(loop.NowMs(), 1)) {
        registry.Reply(e, 1, reply, sizeof reply - 1, loop.NowMs());
        probes += ms >= 10000;
      }
      loop.Advance(1);
    }
    EXPECT_EQ(registry.Listed().size(), named.size());
    return probes;
  };
  ::testing::internal::CaptureStderr();
  const int steady = probes_in_a_minute(false);
  const int flapping = probes_in_a_minute(true);
  ::testing::internal::GetCapturedStderr();
  EXPECT_GE(steady, 100);  // 20 servers every 10 s
  EXPECT_LE(flapping, steady * 3 / 2) << "steady " << steady;
}

TEST(PeerFailureTest, CountedEveryTimeSaidOncePerOutage) {
  const ms::MasterOutcome failures[] = {
      ms::MasterOutcome::kConnectRefused, ms::MasterOutcome::kConnectTimedOut,
      ms::MasterOutcome::kClosed,         ms::MasterOutcome::kOverflow,
      ms::MasterOutcome::kSilent,         ms::MasterOutcome::kEmptyList,
  };
  testing::ScriptedLoop loop;
  Registry registry({1000, 3});
  Metrics metrics;
  Log log([&] { return loop.NowMs(); });
  // Past the log's second, so what it held back is said at the next Flush.
  const auto log_second_passes = [&] { loop.Advance(kLogSecondMs + 1); };
  int probes_asked = 0;
  Peers peers(
      loop, registry, metrics, log, 60000, 1000, 1000, {},
      [&] { ++probes_asked; }, [](const std::string&, auto) {});
  auto name = [](std::size_t i) {
    return "127.0.7." + std::to_string(i + 1) + ":28900";
  };
  auto failed = [&](std::size_t i, ms::MasterOutcome outcome) {
    return Peers::Fetched{name(i), outcome, {}, 0};
  };
  auto line = [&](std::size_t i, ms::MasterOutcome outcome) {
    return "peer " + name(i) + ": " + ms::Phrase(outcome);
  };
  const std::size_t n = std::size(failures);

  // Three fetches fail alike; the log's second passes, as an interval would.
  ::testing::internal::CaptureStderr();
  for (int fetch = 0; fetch < 3; ++fetch)
    for (std::size_t i = 0; i < n; ++i) peers.Take(failed(i, failures[i]));
  log_second_passes();
  log.Flush();
  std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(metrics.peer_failures.load(), 3 * n);
  EXPECT_EQ(metrics.peer_lists.load(), 0u);
  for (std::size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(ms::Phrase(failures[i]));
    EXPECT_EQ(Count(said, line(i, failures[i])), 1u) << said;
    EXPECT_EQ(Count(said, "peer " + name(i) + ": "), 1u) << said;
  }
  EXPECT_EQ(Count(said, "bytes without a list"), 1u) << said;

  // The first peer fails another way: said, once.
  ::testing::internal::CaptureStderr();
  peers.Take(failed(0, ms::MasterOutcome::kSilent));
  peers.Take(failed(0, ms::MasterOutcome::kSilent));
  said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Count(said, line(0, ms::MasterOutcome::kSilent)), 1u) << said;
  log_second_passes();

  // Every peer answers: said; the master does not suspect its own link, so
  // its servers keep their schedule.
  const Endpoint server{0x7F000801u, 27001};
  ::testing::internal::CaptureStderr();
  for (std::size_t i = 0; i < n; ++i)
    peers.Take(Peers::Fetched{name(i), ms::MasterOutcome::kList, {server}, 0});
  said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(metrics.peer_lists.load(), n);
  EXPECT_EQ(metrics.peer_failures.load(), 3 * n + 2);
  EXPECT_EQ(Count(said, "; answering again"), n) << said;
  EXPECT_EQ(Count(said, "probing every server at once"), 0u) << said;
  EXPECT_EQ(registry.candidates(), 1u);
  EXPECT_EQ(probes_asked, static_cast<int>(n));

  // And fails again, as before: a new outage, said anew.
  log_second_passes();
  ::testing::internal::CaptureStderr();
  for (int fetch = 0; fetch < 2; ++fetch)
    for (std::size_t i = 0; i < n; ++i) peers.Take(failed(i, failures[i]));
  said = ::testing::internal::GetCapturedStderr();
  for (std::size_t i = 0; i < n; ++i)
    EXPECT_EQ(Count(said, line(i, failures[i])), 1u) << said;
  EXPECT_EQ(metrics.peer_failures.load(), 5 * n + 2);
}

// What --listen, --http and --heartbeat-listen take: a numeric address and
// a port of 1 to 65535, written plainly. IPv6 is taken on purpose, in
// brackets or not (the port is after the last colon); only
// --heartbeat-listen refuses it, after this.
TEST(ListenAddressTest, NumericAddressAndPlainPortOnly) {
  struct Case {
    const char* text;
    const char* address;  // nullptr: refused
    unsigned short port;
  };
  const Case cases[] = {
      {"127.0.0.1:28900", "127.0.0.1", 28900},
      {"0.0.0.0:1", "0.0.0.0", 1},
      {"127.0.0.1:65535", "127.0.0.1", 65535},
      {"[::1]:80", "::1", 80},
      {"::1:80", "::1", 80},
      {"[::]:28900", "::", 28900},
      {"8080", nullptr, 0},
      {"127.0.0.1", nullptr, 0},
      {"127.0.0.1:", nullptr, 0},
      {"127.0.0.1:0", nullptr, 0},
      {"127.0.0.1:65536", nullptr, 0},
      {"127.0.0.1:080", nullptr, 0},
      {"127.0.0.1:+80", nullptr, 0},
      {"localhost:80", nullptr, 0},
      {"010.0.0.1:80", nullptr, 0},
      {"1.2.3:80", nullptr, 0},
      {"1.2.3.4:80x", nullptr, 0},
      {"1.2.3.4:80 ", nullptr, 0},
      {" 1.2.3.4:80", nullptr, 0},
      {":80", nullptr, 0},
      {"[::1]80", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    asio::ip::address address;
    unsigned short port = 7;
    const bool taken = ParseEndpoint(c.text, &address, &port);
    EXPECT_EQ(taken, c.address != nullptr);
    if (!taken || !c.address) continue;
    EXPECT_EQ(address, asio::ip::make_address(c.address));
    EXPECT_EQ(port, c.port);
  }
}

}  // namespace
}  // namespace ms_master
