// ms-master's rooms on the loop, on a scripted clock: the reloader's settle
// time, the prober's rounds, the state batches and the forget tick, each
// proven in milliseconds of the loop's own time.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "metrics.h"
#include "net/log.h"
#include "net/prober.h"
#include "net/reloader.h"
#include "registry/registry.h"
#include "store/state_keeper.h"
#include "support/scripted_loop.h"

namespace ms_master {
namespace {

using testing::ScriptedLoop;

// A folder of its own, removed with what is in it.
class Scratch {
 public:
  Scratch() {
    char folder[] = "/tmp/ms_master_loop_XXXXXX";
    if (::mkdtemp(folder)) path_ = folder;
  }
  ~Scratch() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A servers file of n servers on 127.0.0.1 (27001 on).
void WriteServers(const std::string& path, int n) {
  std::ofstream out(path, std::ios::trunc);
  for (int i = 0; i < n; ++i) out << "127.0.0.1:" << 27001 + i << "\n";
}

// A file that keeps changing is not read until it has stood still for the
// settle time; then it is read at the next look, once.
TEST(ReloaderTest, ReadsAChangeOnlyOnceItHasSettled) {
  Scratch scratch;
  const std::string path = scratch.File("servers.txt");
  WriteServers(path, 1);
  ScriptedLoop loop;
  Registry registry({1000, 3});
  Metrics metrics;
  Log log([&] { return loop.NowMs(); });
  int changed = 0;
  Reloader reloader(loop, path, registry, metrics, log, [&] { ++changed; });
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(reloader.Load());
  EXPECT_EQ(registry.candidates(), 1u);
  reloader.Watch();

  // Written every 600 ms for 6 s: each write starts the settle time again.
  for (int i = 0; i < 10; ++i) {
    WriteServers(path, 2 + i);
    loop.Advance(600);
    ASSERT_EQ(metrics.reloads.load(), 0u) << "read while it still changed";
  }
  // The last write was 600 ms ago; the look that saw it was at most
  // kWatchMs after it. Nothing is read before the file stood still for
  // kSettleMs...
  loop.Advance(kSettleMs - 600 - 1);
  EXPECT_FALSE(loop.WaitForPosted(std::chrono::milliseconds(200)));
  EXPECT_EQ(metrics.reloads.load(), 0u);
  // ...and it is read by the first look after that. The reading runs on a
  // thread of its own and posts its result, which Advance may already have
  // run.
  loop.Advance(kWatchMs + 1);
  for (int wait = 0; wait < 100 && metrics.reloads.load() == 0; ++wait)
    loop.WaitForPosted(std::chrono::milliseconds(100));
  ASSERT_EQ(metrics.reloads.load(), 1u) << "no reload";
  EXPECT_EQ(registry.candidates(), 11u);
  // Once: a file that stays as it is is not read again.
  loop.Advance(10 * kSettleMs);
  EXPECT_FALSE(loop.WaitForPosted(std::chrono::milliseconds(200)));
  EXPECT_EQ(metrics.reloads.load(), 1u);
  reloader.Stop();
  ::testing::internal::GetCapturedStderr();
}

// Eight servers of the servers file, the first probes due within a second.
std::vector<std::pair<Endpoint, std::string>> EightServers() {
  std::vector<std::pair<Endpoint, std::string>> servers;
  for (std::uint16_t i = 0; i < 8; ++i)
    servers.push_back({Endpoint{0x0A000001u + i, std::uint16_t(27001 + i)},
                       "server " + std::to_string(i)});
  return servers;
}

const std::string kReply =
    "\\hostname\\A\\mapname\\m\\gametype\\ctf\\numplayers\\0"
    "\\maxplayers\\8";

// The probes of each round leave from a socket of their own, opened for the
// round and closed once its probes' windows are over; a reply counts only
// at the socket its server's probe left from.
TEST(ProberTest, EachRoundHasItsSocketAndRepliesCountOnlyThere) {
  ScriptedLoop loop;
  RegistryOptions options;
  options.interval_ms = 60000;
  Registry registry(options);
  registry.SetCandidates(EightServers(), loop.NowMs());
  Log log([&] { return loop.NowMs(); });
  int changed = 0;
  Prober prober(loop, registry, log, PortRange{}, [&] { ++changed; });
  ::testing::internal::CaptureStderr();
  prober.Start();
  // Millisecond by millisecond through the first second: when each socket
  // opened, and which socket each server's probe left from.
  std::vector<std::int64_t> opened_ms;
  std::map<Endpoint, std::size_t> port_of;
  const std::int64_t start = loop.NowMs();
  while (loop.NowMs() - start < kWithinASecondMs + kProbeTickMs) {
    loop.Advance(1);
    while (opened_ms.size() < loop.ports.size())
      opened_ms.push_back(loop.NowMs());
  }
  for (std::size_t i = 0; i < loop.ports.size(); ++i)
    for (const ScriptedLoop::Sent& sent : loop.ports[i]->sent) {
      EXPECT_EQ(sent.bytes, std::string(ms::kStatusQuery));
      EXPECT_TRUE(port_of.emplace(sent.to, i).second)
          << ToString(sent.to) << " probed twice";
    }
  ASSERT_EQ(port_of.size(), 8u) << "not every server probed within a second";
  ASSERT_GE(loop.ports.size(), 2u) << "eight spread probes in one round";
  const std::size_t rounds = loop.ports.size();
  // A reply at another round's socket, and one from no candidate: nothing.
  const Endpoint first = EightServers()[0].first;
  const std::size_t own = port_of.at(first);
  const std::size_t other = own == 0 ? 1 : 0;
  const bool other_open = loop.ports[other]->open;
  loop.Deliver(other, first, kReply);
  loop.Deliver(own, Endpoint{0x0B000001u, 27001}, kReply);
  loop.Advance(1);
  EXPECT_EQ(registry.counters().replies_wrong_socket, other_open ? 1u : 0u);
  EXPECT_EQ(registry.counters().replies_from_strangers, 1u);
  EXPECT_EQ(registry.ListedCount(), 0u);
  // Its own socket: counted, and listed.
  const int changes = changed;
  loop.Deliver(own, first, kReply);
  loop.Advance(1);
  EXPECT_EQ(registry.counters().probe_replies, 1u);
  EXPECT_EQ(registry.ListedCount(), 1u);
  EXPECT_GT(changed, changes);
  // The first second's sockets, each closed once its round's windows are
  // over (the listed server's next probe opens a round of its own).
  loop.Advance(kRoundOpenMs);
  for (std::size_t i = 0; i < rounds; ++i) {
    SCOPED_TRACE("socket " + std::to_string(i));
    EXPECT_FALSE(loop.ports[i]->open);
  }
  prober.Stop();
  ::testing::internal::GetCapturedStderr();
}

// Each socket closes within a tick of its round's end, not before.
TEST(ProberTest, ASpentRoundClosesWithinATickOfItsEnd) {
  ScriptedLoop loop;
  RegistryOptions options;
  options.interval_ms = 60000;
  Registry registry(options);
  registry.SetCandidates({EightServers()[0]}, loop.NowMs());
  Log log([&] { return loop.NowMs(); });
  Prober prober(loop, registry, log, PortRange{}, [] {});
  prober.Start();
  while (loop.ports.empty()) loop.Advance(1);
  const std::int64_t opened = loop.NowMs();
  loop.Advance(kRoundOpenMs - 1);
  EXPECT_TRUE(loop.ports[0]->open) << "closed before its probes' window";
  loop.Advance(1 + kProbeTickMs);
  EXPECT_FALSE(loop.ports[0]->open)
      << "still open " << loop.NowMs() - opened << " ms after it opened";
  prober.Stop();
}

// Without a socket the probes due are let go unsent (they count as
// unanswered), it is said, and the prober does not spin: it wakes a tick
// later at the soonest.
TEST(ProberTest, NoSocketLetsTheProbesGoWithoutSpinning) {
  ScriptedLoop loop;
  loop.refuse_sockets = true;
  RegistryOptions options;
  options.interval_ms = 60000;
  Registry registry(options);
  registry.SetCandidates(EightServers(), loop.NowMs());
  Log log([&] { return loop.NowMs(); });
  Prober prober(loop, registry, log, PortRange{}, [] {});
  ::testing::internal::CaptureStderr();
  prober.Start();
  int wakes = 0;
  const std::int64_t start = loop.NowMs();
  while (loop.NowMs() - start < kWithinASecondMs) {
    const std::int64_t next = loop.NextTimerMs();
    ASSERT_GE(next, loop.NowMs() + 1);
    loop.Advance(next - loop.NowMs());
    ++wakes;
  }
  const std::uint64_t let_go = registry.counters().probes_sent;
  loop.Advance(kProbeTimeoutMs + kProbeTickMs);
  log.Flush();
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_LE(wakes, kWithinASecondMs / kProbeTickMs + 1);
  EXPECT_NE(said.find("cannot open a probe socket: no socket (scripted)"),
            std::string::npos)
      << said;
  EXPECT_EQ(let_go, 8u) << "every server's first probe, unsent";
  EXPECT_TRUE(loop.ports.empty());
  EXPECT_GE(registry.counters().probe_timeouts, 8u);
  prober.Stop();
}

// Waits on the real clock (up to 10 s) for what another thread does.
template <typename Done>
bool WaitUntil(Done done) {
  for (int i = 0; i < 1000 && !done(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

// The state goes to the writer every kBatchIntervalMs of the loop's clock,
// not before; the players online are totalled first kFirstTotalMs after
// the start, then each kTotalsPeriodMs, stamped with the loop's wall clock
// to the minute; Stop hands the last batch.
TEST(StateKeeperTest, BatchesAndTotalsKeepTheLoopsTime) {
  Scratch scratch;
  ScriptedLoop loop;
  Registry registry({60000, 3});
  registry.SetCandidates(EightServers(), loop.NowMs());
  Metrics metrics;
  Log log([&] { return loop.NowMs(); });
  StateKeeper keeper(loop, registry, metrics, log, 14);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(keeper.Open(scratch.File("state.db"), "root"));
  keeper.Start();
  const std::int64_t minute =
      loop.WallNowMs() / kTotalsPeriodMs * kTotalsPeriodMs;

  loop.Advance(kFirstTotalMs - 1);
  EXPECT_TRUE(keeper.Totals(0).empty()) << "a total before kFirstTotalMs";
  loop.Advance(1);
  ASSERT_EQ(keeper.Totals(0).size(), 1u);
  EXPECT_EQ(keeper.Totals(0)[0].at_ms, minute);

  loop.Advance(kBatchIntervalMs - kFirstTotalMs - 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(metrics.state_writes.load(), 0u) << "written before the interval";
  loop.Advance(1);
  EXPECT_TRUE(WaitUntil([&] { return metrics.state_writes.load() == 1; }))
      << metrics.state_writes.load() << " batches written";

  // The next total a minute after the first, in the next minute.
  loop.Advance(kFirstTotalMs + kTotalsPeriodMs - kBatchIntervalMs - 1);
  EXPECT_EQ(keeper.Totals(0).size(), 1u);
  loop.Advance(1);
  ASSERT_EQ(keeper.Totals(0).size(), 2u);
  EXPECT_EQ(keeper.Totals(0)[1].at_ms, minute + kTotalsPeriodMs);

  const std::uint64_t before_stop = metrics.state_writes.load();
  keeper.Stop();
  keeper.Close();
  EXPECT_GE(metrics.state_writes.load(), before_stop);
  EXPECT_EQ(metrics.state_write_failures.load(), 0u);
  loop.Advance(10 * kTotalsPeriodMs);
  EXPECT_EQ(keeper.Totals(0).size(), 2u) << "a total after Stop";
  ::testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace ms_master
