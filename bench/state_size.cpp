// The size of ms-master's state file for N servers: computed from the
// history's thinning (one sample per server per 5 minutes, the players
// online once a minute), then checked by writing one simulated day through
// the store as the master writes it (every server answering every 30 s, its
// reply changing at every sample), and extrapolated to --history-days.
//   state_size [SERVERS, default 1000] [DAYS, default 14] [FILE]
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "store/history.h"
#include "store/state_batch.h"
#include "store/state_store.h"

namespace {

using ms_master::Endpoint;

// Returns the file's size in bytes from stat, or 0 when stat fails, so a file that does not exist
// counts as empty.
long long FileBytes(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size)
                                        : 0;
}

// Sums the store's file and the file at the same path plus "-wal", so the measure covers both;
// either one missing adds 0.
long long StoreBytes(const std::string& path) {
  return FileBytes(path) + FileBytes(path + "-wal");
}

// Builds a status reply whose length grows with the player count: each player adds three key/value
// pairs (player, frags, ping), so a reply that changes its players also changes its size.
std::string Reply(std::size_t server, int players) {
  std::string reply =
      "\\gamename\\nolk\\gamever\\1.0.2.170\\hostname\\"
      "Bench server number " +
      std::to_string(server) +
      "\\hostport\\27000\\mapname\\Cargo\\gametype\\dm"
      "\\numplayers\\" +
      std::to_string(players) + "\\maxplayers\\16";
  for (int p = 0; p < players; ++p)
    reply += "\\player_" + std::to_string(p) + "\\Player" + std::to_string(p) +
             "\\frags_" + std::to_string(p) + "\\" + std::to_string(p * 3) +
             "\\ping_" + std::to_string(p) + "\\" + std::to_string(40 + p);
  return reply;
}

}  // namespace

int main(int argc, char** argv) {
  // strtoul and atoi give 0 for text that is not a number, so a bad SERVERS or DAYS argument runs
  // with 0.
  const std::size_t servers =
      argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  const int days = argc > 2 ? std::atoi(argv[2]) : 14;
  const std::string path =
      argc > 3 ? argv[3]
               : "/tmp/state_size_" + std::to_string(::getpid()) + ".db";
  // Deletes any earlier file at the path so the first Open starts from nothing; with a FILE
  // argument, that file is removed.
  std::remove(path.c_str());
  const std::int64_t minute = 60 * 1000;
  const std::int64_t t0 = 1798761600000;  // a day's start, Unix ms
  // Server i gets address 0x0A000000 + i on port 27000, so every server has its own endpoint; for
  // example, i = 5 gives 0x0A000005.
  const auto endpoint = [](std::size_t i) {
    return Endpoint{0x0A000000u + static_cast<std::uint32_t>(i), 27000};
  };
  std::string error;
  {
    auto store = ms_master::StateStore::Open(path, &error);
    if (!store) {
      std::fprintf(stderr, "state_size: %s\n", error.c_str());
      return 1;
    }
    // Writes every server once, with 4 players and all its times at t0, as the baseline of
    // candidates alone.
    ms_master::StateBatch batch;
    for (std::size_t i = 0; i < servers; ++i) {
      ms_master::StoredServer s;
      s = {endpoint(i), ms_master::kByHeartbeat,
           ms_master::ToString(endpoint(i)), Reply(i, 4)};
      s.first_seen_ms = s.last_heartbeat_ms = s.last_answer_ms = t0;
      batch.Upsert(s);
    }
    if (!store->Write(batch, &error)) {
      std::fprintf(stderr, "state_size: %s\n", error.c_str());
      return 1;
    }
  }
  // This baseline is subtracted later, so the cost per row counts only what the simulated day
  // adds.
  const long long candidates_bytes = StoreBytes(path);

  // One day, a batch a minute (the master's 5 s batches carry the same rows).
  ms_master::HistoryThinning thinning(ms_master::kHistoryThinningMs);
  long long samples = 0, totals = 0, upserts = 0;
  double write_ms = 0, worst_ms = 0;
  {
    auto store = ms_master::StateStore::Open(path, &error);
    for (std::int64_t m = 0; m < 24 * 60; ++m) {
      ms_master::StateBatch batch;
      for (std::size_t i = 0; i < servers; ++i) {
        for (std::int64_t answer = 0; answer < 2; ++answer) {
          // Gives each server two answers a minute, 30 s apart, shifted by i % 30000 ms so the
          // servers do not all answer at once; server 7 in minute 2, second answer: t0 + 120000 +
          // 30000 + 7.
          const std::int64_t at = t0 + m * minute + answer * 30000 +
                                  static_cast<std::int64_t>(i) % 30000;
          // When Keep turns an answer down, that answer adds neither a sample nor a candidate
          // update.
          if (!thinning.Keep(endpoint(i), at)) continue;
          // The player count changes every 5 minutes and stays in 0..11; for i = 3 and m = 12 it
          // is (3 + 2) % 12 = 5.
          const int players = static_cast<int>((i + m / 5) % 12);
          batch.samples.push_back({endpoint(i), {at, players, 40}});
          ms_master::StoredServer s;
          s = {endpoint(i), ms_master::kByHeartbeat,
               ms_master::ToString(endpoint(i)), Reply(i, players)};
          s.first_seen_ms = t0;
          s.last_heartbeat_ms = s.last_answer_ms = at;
          batch.Upsert(s);
        }
      }
      batch.totals.push_back(
          {t0 + m * minute, 5000, static_cast<int>(servers)});
      // Once an hour, sets the cut-off to DAYS before this minute; with DAYS of at least 1, the
      // cut-off falls before t0 for every minute of the day.
      if (m % 60 == 0)
        batch.keep_since_ms = t0 + m * minute - days * 24LL * 60 * minute;
      samples += static_cast<long long>(batch.samples.size());
      upserts += static_cast<long long>(batch.servers.size());
      totals += 1;
      // The timing covers only Write, not the building of the batch.
      const auto start = std::chrono::steady_clock::now();
      if (!store->Write(batch, &error)) {
        std::fprintf(stderr, "state_size: %s\n", error.c_str());
        return 1;
      }
      const double ms = std::chrono::duration<double, std::milli>(
                            std::chrono::steady_clock::now() - start)
                            .count();
      write_ms += ms;
      worst_ms = std::max(worst_ms, ms);
    }
  }
  const long long day_bytes = StoreBytes(path);
  // Samples a day if each server keeps one per thinning interval; for example, 1000 servers with
  // an interval of 300000 ms give 1000 × 86400000 / 300000 = 288000.
  const long long per_day_samples = static_cast<long long>(servers) * 24 * 60 *
                                    60 * 1000 / ms_master::kHistoryThinningMs;
  std::printf(
      "computed: %zu servers x %lld samples a day (one per %lld min) x %d "
      "days = %lld samples, plus %d totals\n",
      servers, per_day_samples / static_cast<long long>(servers),
      static_cast<long long>(ms_master::kHistoryThinningMs / minute), days,
      per_day_samples * days, 1440 * days);
  std::printf(
      "simulated day: %lld samples, %lld totals, %lld candidate "
      "updates in 1440 batches (write %.2f ms average, %.1f ms worst)\n",
      samples, totals, upserts, write_ms / 1440, worst_ms);
  // Divides the day's growth by the history rows (samples plus the 1440 totals), so the cost of
  // the candidate updates is folded into each row's share.
  const double per_sample = static_cast<double>(day_bytes - candidates_bytes) /
                            static_cast<double>(samples + totals);
  // Extrapolates by assuming that every day adds as many bytes as the simulated one, on top of the
  // baseline of candidates.
  std::printf(
      "file: %.2f MiB with the candidates alone, %.2f MiB after the day "
      "(%.0f bytes a history row); %d days: %.1f MiB\n",
      candidates_bytes / 1048576.0, day_bytes / 1048576.0, per_sample, days,
      (candidates_bytes +
       static_cast<double>(day_bytes - candidates_bytes) * days) /
          1048576.0);
  std::remove(path.c_str());
  std::remove((path + "-wal").c_str());
  std::remove((path + "-shm").c_str());
  // The exit status is 0 only when the simulated day kept exactly the computed number of samples.
  return samples == per_day_samples ? 0 : 1;
}
