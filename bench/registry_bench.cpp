// ms-master's probe bookkeeping with many servers and no clients: the work
// of each wake-up of the prober (expire, take what is due, ask when next),
// and the share of a core that adds up to over a simulated minute.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "page/page_json.h"
#include "page/page_snapshot.h"
#include "registry/registry.h"
#include "support/status_reply.h"

namespace {

const char kReply[] = "\\hostname\\bench\\numplayers\\2\\maxplayers\\16";

void ProberWakeUps(benchmark::State& state) {
  const auto servers = static_cast<std::uint32_t>(state.range(0));
  constexpr std::int64_t kIntervalMs = 30000;
  ms_master::Registry registry({kIntervalMs, 3});
  std::vector<std::pair<ms_master::Endpoint, std::string>> candidates;
  for (std::uint32_t i = 0; i < servers; ++i)
    candidates.push_back({{0x0A000000u + i, 27001}, std::to_string(i)});
  registry.SetCandidates(candidates, 0);

  // Settle into the steady state first: every server probed once.
  std::int64_t now = 0;
  while (now < 2 * kIntervalMs) {
    registry.ExpireProbes(now);
    for (const auto& e : registry.TakeDueProbes(now, 0))
      registry.Reply(e, 0, kReply, sizeof kReply - 1, now + 1);
    const std::int64_t next = registry.NextDueMs();
    now = next > now ? next : now + 1;
  }

  std::int64_t wake_ups = 0;
  const std::int64_t start = now;
  for (auto _ : state) {
    registry.ExpireProbes(now);
    for (const auto& e : registry.TakeDueProbes(now, 0))
      registry.Reply(e, 0, kReply, sizeof kReply - 1, now + 1);
    const std::int64_t next = registry.NextDueMs();
    now = next > now ? next : now + 1;
    ++wake_ups;
  }
  // Wake-ups per second of the master's time: with the time each takes,
  // the share of a core the prober needs when nobody asks for the list.
  const double simulated_s = static_cast<double>(now - start) / 1000.0;
  state.counters["wake_ups_per_s"] =
      simulated_s > 0 ? static_cast<double>(wake_ups) / simulated_s : 0;
}
BENCHMARK(ProberWakeUps)->Arg(1000)->Arg(10000);

// A registry whose every server answered with 16 players, each at a reply
// time of its own, on 20 networks of 250 addresses.
void ListEveryServer(ms_master::Registry& registry, std::uint32_t servers) {
  constexpr std::int64_t kIntervalMs = 30000;
  std::vector<std::pair<ms_master::Endpoint, std::string>> candidates;
  for (std::uint32_t i = 0; i < servers; ++i)
    candidates.push_back({{0x0A000000u + ((i / 250) << 8) + i % 250 + 1, 27001},
                          std::to_string(i)});
  registry.SetCandidates(candidates, 0);
  const std::string reply = ms::testing::TypicalStatusReply();
  std::int64_t now = 0;
  while (now < 2 * kIntervalMs) {
    registry.ExpireProbes(now);
    for (const auto& e : registry.TakeDueProbes(now, 0))
      registry.Reply(e, 0, reply.data(), reply.size(),
                     now + 1 + e.address % 37);
    const std::int64_t next = registry.NextDueMs();
    now = next > now ? next : now + 1;
  }
}

ms_master::RegistryOptions BenchOptions() {
  ms_master::RegistryOptions options;
  options.interval_ms = 30000;
  options.expire = 3;
  return options;
}

// What the exchange loop does when a page visitor asks: copy the listed
// servers out of the registry for the page's own thread.
void PageCopyOnTheLoop(benchmark::State& state) {
  const auto servers = static_cast<std::uint32_t>(state.range(0));
  ms_master::Registry registry(BenchOptions());
  ListEveryServer(registry, servers);
  if (registry.ListedCount() != servers) state.SkipWithError("not all listed");
  const ms_master::ClockPair at;
  for (auto _ : state) {
    ms_master::PageCopy copy = ms_master::CopyForPage(registry, at);
    benchmark::DoNotOptimize(copy);
  }
  state.counters["servers"] = servers;
}
BENCHMARK(PageCopyOnTheLoop)
    ->Arg(1000)
    ->Arg(5000)
    ->Unit(benchmark::kMicrosecond);

// /servers.json for every listed server, 16 players each: what the page's
// render thread writes once a second while someone watches.
void ServersJsonOfEveryServer(benchmark::State& state) {
  const auto servers = static_cast<std::uint32_t>(state.range(0));
  ms_master::Registry registry(BenchOptions());
  ListEveryServer(registry, servers);
  if (registry.ListedCount() != servers) state.SkipWithError("not all listed");
  const ms_master::PageData data =
      ms_master::PageFromCopy(ms_master::CopyForPage(registry, {}), {});
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string json = ms_master::ServersJson(data);
    bytes = json.size();
    benchmark::DoNotOptimize(json.data());
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(ServersJsonOfEveryServer)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The listed servers put in list order: what the loop does for the next
// client after a reply changed a server's reply time.
void ListOrderAfterAReply(benchmark::State& state) {
  const auto servers = static_cast<std::uint32_t>(state.range(0));
  ms_master::Registry registry(BenchOptions());
  ListEveryServer(registry, servers);
  if (registry.ListedCount() != servers) state.SkipWithError("not all listed");
  for (auto _ : state) {
    std::vector<const ms_master::ServerState*> listed = registry.Listed();
    benchmark::DoNotOptimize(listed);
  }
  state.counters["servers"] = servers;
}
BENCHMARK(ListOrderAfterAReply)
    ->Arg(1000)
    ->Arg(5000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
