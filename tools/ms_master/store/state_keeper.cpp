/*
 * Keeps the state file in step with the registry and takes the players-online totals. Open checks
 * and opens the store, restores its candidates into the registry, seeds kept_ and the in-memory
 * totals, and only then starts the writer thread. On the loop, Collect walks the registry's
 * candidates against kept_, both in endpoint order, and Hand merges the resulting batch into
 * pending_ under mutex_ and wakes the writer. Totals sit in a deque under totals_mutex_, and with
 * a store they also queue in totals_due_ for the next batch. Stop on the loop hands the last
 * batch; Close then joins the writer.
 */
#include "store/state_keeper.h"

#include "net/privileges.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>

#include "net/clock.h"

namespace ms_master {

// Only a hash of the reply is kept and the text is cleared, so a changed reply can still be seen
// without holding a second copy.
void StateKeeper::Keep(StoredServer stored) {
  Kept& kept = kept_[stored.endpoint];
  kept.reply_hash = std::hash<std::string>{}(stored.last_reply);
  stored.last_reply.clear();
  kept.stored = std::move(stored);
}

bool StateKeeper::Open(const std::string& path, const std::string& user,
                       bool follow_link) {
  std::string error;
  Account account;
  if (!ServingAccount(user, &account, &error)) {
    std::fprintf(stderr, "%sms-master: cannot run as user %s: %s\n",
                 LogStamp().c_str(), user.c_str(), error.c_str());
    return false;
  }
  const std::string problem = StateFileProblem(path, account, follow_link);
  if (!problem.empty()) {
    std::fprintf(stderr, "%sms-master: %s\n", LogStamp().c_str(),
                 problem.c_str());
    return false;
  }
  store_ = StateStore::Open(path, &error, follow_link);
  if (!store_) {
    std::fprintf(stderr, "%sms-master: %s\n", LogStamp().c_str(),
                 error.c_str());
    return false;
  }
  // Started as root: the files made now are the serving user's, so that a
  // later start as that user can open them.
  if (!HandStateFiles(path, account, &error)) {
    std::fprintf(stderr, "%sms-master: %s\n", LogStamp().c_str(),
                 error.c_str());
    return false;
  }
  path_ = path;
  follow_link_ = follow_link;
  // The file's identity as opened: the writer compares against it to tell whether the file was
  // deleted, replaced or truncated since.
  ReadFileIdentity(path, &identity_);
  error.clear();
  const std::vector<StoredServer> stored = store_->LoadServers(&error);
  const std::int64_t wall_now = loop_.WallNowMs();
  std::vector<TotalSample> totals;
  // Totals are read only when the servers loaded without error. Either failure drops the store and
  // fails Open before the registry is touched or the writer is started.
  if (error.empty()) totals = store_->Totals(wall_now - kTotalsKeptMs, &error);
  if (!error.empty()) {
    if (store_->damaged())
      std::fprintf(stderr, "%sms-master: %s\n", LogStamp().c_str(),
                   DamagedSentence(path, error).c_str());
    else
      std::fprintf(stderr, "%sms-master: cannot read %s: %s\n",
                   LogStamp().c_str(), path.c_str(), error.c_str());
    store_.reset();
    return false;
  }
  // kept_ then matches the store, so the first Collect writes only what moved.
  registry_.Restore(stored, loop_.NowMs());
  for (const StoredServer& s : stored) Keep(s);
  {
    std::lock_guard<std::mutex> lock(totals_mutex_);
    totals_.assign(totals.begin(), totals.end());
  }
  std::size_t listed = 0;
  for (const StoredServer& s : stored) listed += s.listed;
  std::fprintf(stderr,
               "%sms-master: %s: %zu servers stored, %zu of them listed when "
               "it stopped and listed again at once; probing them\n",
               LogStamp().c_str(), path.c_str(), stored.size(), listed);
  // The writer starts last, and only on success; Close returns at once when it was never started.
  writer_ = std::thread([this] { Write(); });
  return true;
}

void StateKeeper::Start() {
  ScheduleBatch();
  // The first total once the first probes are answered, so a new master's
  // page charts something from its first seconds; then one a minute.
  ScheduleTotals(kFirstTotalMs);
}

void StateKeeper::ScheduleBatch() {
  // Without a store no batches are scheduled, but ScheduleTotals still runs, so the totals are
  // kept in memory either way.
  if (!store_) return;
  batch_timer_->After(kBatchIntervalMs, [this] {
    if (stopped_) return;
    Hand(Collect());
    ScheduleBatch();
  });
}

void StateKeeper::ScheduleTotals(std::int64_t after_ms) {
  totals_timer_->After(after_ms, [this] {
    if (stopped_) return;
    TakeTotal();
    ScheduleTotals(kTotalsPeriodMs);
  });
}

void StateKeeper::Stop() {
  stopped_ = true;
  batch_timer_->Cancel();
  totals_timer_->Cancel();
  // The last batch is handed here, on the loop; Close then has the writer write it and waits.
  if (store_) Hand(Collect());
}

void StateKeeper::Close() {
  if (!writer_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under mutex_ so that the writer's wait predicate sees it.
    closing_ = true;
  }
  wake_.notify_one();
  writer_.join();
}

StateBatch StateKeeper::Collect() {
  StateBatch pending;
  pending.totals.swap(totals_due_);
  const ClockPair now{loop_.NowMs(), loop_.WallNowMs()};
  // Both in address order: one walk finds the new, the changed and the gone.
  auto kept = kept_.begin();
  // Drops every kept entry ordered before end, or all the rest when end is null. Those endpoints
  // are no longer candidates, so each one goes out as a removal and the thinning forgets it.
  const auto remove_until = [&](const Endpoint* end) {
    while (kept != kept_.end() && (!end || kept->first < *end)) {
      pending.Remove(kept->first);
      thinning_.Forget(kept->first);
      kept = kept_.erase(kept);
    }
  };
  for (const ServerState* s : registry_.Candidates()) {
    remove_until(&s->endpoint);
    const bool known = kept != kept_.end() && kept->first == s->endpoint;
    if (!known) kept = kept_.emplace_hint(kept, s->endpoint, Kept{});
    Kept& k = kept->second;
    StoredServer stored = ToStored(*s, now, known ? &k.stored : nullptr);
    // A sample is taken only for an answer not seen at the last Collect (the steady time differs),
    // and only when the thinning lets it through: at most one per server each kHistoryThinningMs.
    if (s->answers.last_seen_ms >= 0 &&
        s->answers.last_seen_ms != k.last_seen_steady_ms &&
        thinning_.Keep(s->endpoint, stored.last_answer_ms))
      pending.samples.push_back(
          {s->endpoint,
           {stored.last_answer_ms, s->list.Players(), s->answers.ping_ms}});
    k.last_seen_steady_ms = s->answers.last_seen_ms;
    const std::size_t reply_hash = std::hash<std::string>{}(s->list.last_reply);
    // Written when the server is new, when its reply's hash changed, or when StoredChanged finds a
    // difference worth a write. Otherwise kept_ keeps the older times, which the slack is measured
    // from.
    if (!known || reply_hash != k.reply_hash ||
        StoredChanged(k.stored, stored)) {
      pending.Upsert(stored);
      k.reply_hash = reply_hash;
      stored.last_reply.clear();
      k.stored = std::move(stored);
    }
    ++kept;
  }
  remove_until(nullptr);
  // Pruning is asked for at most once an hour; last_prune_ms_ starts at 0, so the first Collect
  // asks for it. With 30 history days, keep_since_ms is now minus 2,592,000,000 ms.
  if (now.wall_ms - last_prune_ms_ >= 60 * 60 * 1000) {
    last_prune_ms_ = now.wall_ms;
    pending.keep_since_ms = now.wall_ms - history_ms_;
  }
  return pending;
}

void StateKeeper::TakeTotal() {
  TotalSample total;
  // Floored to the minute, so 1,234,567 ms becomes 1,200,000. Totals older than kTotalsKeptMs
  // before it are then dropped from the front, the oldest being first.
  total.at_ms = loop_.WallNowMs() / kTotalsPeriodMs * kTotalsPeriodMs;
  total.players = registry_.PlayersOnline();
  total.servers = static_cast<int>(registry_.ListedCount());
  {
    std::lock_guard<std::mutex> lock(totals_mutex_);
    totals_.push_back(total);
    while (!totals_.empty() &&
           totals_.front().at_ms < total.at_ms - kTotalsKeptMs)
      totals_.pop_front();
  }
  if (store_) totals_due_.push_back(total);
}

void StateKeeper::Hand(StateBatch&& pending) {
  if (pending.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.Add(std::move(pending));
  }
  wake_.notify_one();
}

std::vector<Sample> StateKeeper::History(const Endpoint& server,
                                         std::int64_t since_ms) {
  // store_mutex_ is needed because the writer may reset or replace store_; a read error returns
  // the rows read so far.
  std::lock_guard<std::mutex> lock(store_mutex_);
  if (!store_) return {};
  std::string error;
  return store_->History(server, since_ms, &error);
}

bool StateKeeper::KeepsServerHistory() const {
  std::lock_guard<std::mutex> lock(store_mutex_);
  return store_ != nullptr;
}

std::vector<TotalSample> StateKeeper::Totals(std::int64_t since_ms) {
  std::lock_guard<std::mutex> lock(totals_mutex_);
  std::vector<TotalSample> totals;
  for (const TotalSample& t : totals_)
    if (t.at_ms >= since_ms) totals.push_back(t);
  return totals;
}

}  // namespace ms_master
