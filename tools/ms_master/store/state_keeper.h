// What the master keeps across restarts (--state): the registry's changes
// and the servers' history, batched on the loop every kBatchIntervalMs into
// one StateStore transaction written by a thread of its own, so no client
// ever waits on the disk. A write that fails is said once and kept: the
// next one carries it too. At start the stored candidates are restored
// into the registry (probed within the first second, listed as they
// answer). The players-online total is taken each minute with or without a
// file; the status page reads it and each server's history through the
// thread-safe accessors.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "metrics.h"
#include "net/clock.h"
#include "net/files.h"
#include "net/log.h"
#include "net/loop.h"
#include "registry/registry.h"
#include "store/history.h"
#include "store/state_batch.h"
#include "store/state_store.h"

namespace ms_master {

inline constexpr std::int64_t kBatchIntervalMs = 5000;
inline constexpr std::int64_t kTotalsPeriodMs = 60 * 1000;
// The first total: after the first probes of the servers known at start.
inline constexpr std::int64_t kFirstTotalMs = 1500;
// The totals kept in memory: what the page charts.
inline constexpr std::int64_t kTotalsKeptMs = 7LL * 24 * 60 * 60 * 1000;

class StateKeeper : public HistorySource {
 public:
  StateKeeper(Loop& loop, Registry& registry, Metrics& metrics, Log& log,
              int history_days)
      : loop_(loop),
        registry_(registry),
        metrics_(metrics),
        log_(log),
        history_ms_(history_days * 24LL * 60 * 60 * 1000),
        batch_timer_(loop.NewTimer()),
        totals_timer_(loop.NewTimer()) {}
  ~StateKeeper() { Close(); }

  // Opens the file (made when missing) and restores its candidates into
  // the registry. False, with a sentence naming the file, when it is not
  // this master's database or cannot be read.
  // user: who the master serves as once started as root (ignored when
  // not started as root): a file it makes is handed to that user.
  // follow_link: a state file that is a symbolic link is used (the
  // operator said so); otherwise it is refused.
  bool Open(const std::string& path, const std::string& user,
            bool follow_link = false);
  // Batches every kBatchIntervalMs and takes the totals each minute.
  void Start();
  // Takes the last batch (on the loop, at stop).
  void Stop();
  // Writes what is left once and waits for the writer.
  void Close();

  // Thread-safe, for the status page. A server's samples since since_ms
  // (none without a file); the totals since since_ms, oldest first.
  std::vector<Sample> History(const Endpoint& server,
                              std::int64_t since_ms) override;
  std::vector<TotalSample> Totals(std::int64_t since_ms) override;
  bool KeepsServerHistory() const override;

 private:
  // What was last handed to the store for a candidate.
  // Its reply is kept as a hash only: the registry holds the text.
  struct Kept {
    StoredServer stored;  // without last_reply
    std::size_t reply_hash = 0;
    std::int64_t last_seen_steady_ms = -1;  // the registry's, to see answers
  };
  void Keep(StoredServer stored);

  void ScheduleBatch();
  void ScheduleTotals(std::int64_t after_ms);
  // The changes since the last call, on the loop.
  StateBatch Collect();
  void TakeTotal();
  void Hand(StateBatch&& pending);
  void Write();
  // What became of one batch handed to the store.
  enum class Attempt {
    kWritten,
    kFailed,    // kept, to be tried again
    kDamaged,   // the store was dropped: nothing more goes to the file
    kNoStore,   // no file to write to
    kFileGone,  // deleted or replaced: the loop hands everything again
  };
  Attempt TryWrite(const StateBatch& batch, std::string* error);
  // The file looked at while nothing is written.
  void LookAtFile();
  void TakeDamaged(const std::string& error, bool last);
  void TakeWritten(bool* failing);
  void TakeFailed(const std::string& error, bool last, bool* failing);
  // A line of the writer's: on the loop's log, or at once when it is the
  // last write (the loop has stopped).
  void SayFromWriter(const std::string& line, bool last);
  bool store_ready() const;
  // The writer's: false (said) when the file was deleted, replaced or
  // truncated since the last write.
  bool FileStillThere();

  Loop& loop_;
  Registry& registry_;
  Metrics& metrics_;
  Log& log_;
  std::int64_t history_ms_;
  std::unique_ptr<LoopTimer> batch_timer_;
  std::unique_ptr<LoopTimer> totals_timer_;
  bool stopped_ = false;
  std::map<Endpoint, Kept> kept_;  // the loop's
  HistoryThinning thinning_{kHistoryThinningMs};
  std::int64_t last_prune_ms_ = 0;
  std::vector<TotalSample> totals_due_;  // the loop's, for the next batch

  std::mutex totals_mutex_;
  std::deque<TotalSample> totals_;  // under totals_mutex_

  // The writer's side.
  mutable std::mutex
      store_mutex_;  // the store: the writer and the page's reads
  std::unique_ptr<StateStore> store_;
  std::string path_;
  bool follow_link_ = false;
  FileIdentity identity_;  // the writer's: the file as last written
  std::mutex mutex_;
  std::condition_variable wake_;
  StateBatch pending_;    // under mutex_
  bool closing_ = false;  // under mutex_
  std::thread writer_;
};

}  // namespace ms_master
