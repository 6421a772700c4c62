// ms-master's probe bookkeeping with many servers and no clients: the work
// of each wake-up of the prober (expire, take what is due, ask when next),
// and the share of a core that adds up to over a simulated minute.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "registry.h"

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

}  // namespace
