#include "store/state_keeper.h"

#include "net/system.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <set>

#include "net/clock.h"

namespace ms_master {

void StateKeeper::Keep(StoredServer stored) {
  Kept& kept = kept_[stored.endpoint];
  kept.reply_hash = std::hash<std::string>{}(stored.last_reply);
  stored.last_reply.clear();
  kept.stored = std::move(stored);
}

bool StateKeeper::Open(const std::string& path, const std::string& user) {
  std::string error;
  Account account;
  if (!ServingAccount(user, &account, &error)) {
    std::fprintf(stderr, "%sms-master: cannot run as user %s: %s\n",
                 LogStamp().c_str(), user.c_str(), error.c_str());
    return false;
  }
  const std::string problem = StateFileProblem(path, account);
  if (!problem.empty()) {
    std::fprintf(stderr, "%sms-master: %s\n", LogStamp().c_str(),
                 problem.c_str());
    return false;
  }
  store_ = StateStore::Open(path, &error);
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
  ReadFileIdentity(path, &identity_);
  error.clear();
  const std::vector<StoredServer> stored = store_->LoadServers(&error);
  const std::int64_t wall_now = WallNowMs();
  std::vector<TotalSample> totals;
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
  registry_.Restore(stored, NowMs());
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
  if (!store_) return;
  batch_timer_.expires_after(kBatchInterval);
  batch_timer_.async_wait([this](asio::error_code error) {
    if (error || stopped_) return;
    Hand(Collect());
    ScheduleBatch();
  });
}

void StateKeeper::ScheduleTotals(std::int64_t after_ms) {
  totals_timer_.expires_after(std::chrono::milliseconds(after_ms));
  totals_timer_.async_wait([this](asio::error_code error) {
    if (error || stopped_) return;
    TakeTotal();
    ScheduleTotals(kTotalsPeriodMs);
  });
}

void StateKeeper::Stop() {
  stopped_ = true;
  batch_timer_.cancel();
  totals_timer_.cancel();
  if (store_) Hand(Collect());
}

void StateKeeper::Close() {
  if (!writer_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  wake_.notify_one();
  writer_.join();
}

StateBatch StateKeeper::Collect() {
  StateBatch pending;
  pending.totals.swap(totals_due_);
  const ClockPair now;
  // Both in address order: one walk finds the new, the changed and the gone.
  auto kept = kept_.begin();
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
    if (s->answers.last_seen_ms >= 0 &&
        s->answers.last_seen_ms != k.last_seen_steady_ms &&
        thinning_.Keep(s->endpoint, stored.last_answer_ms))
      pending.samples.push_back(
          {s->endpoint,
           {stored.last_answer_ms, s->list.Players(), s->answers.ping_ms}});
    k.last_seen_steady_ms = s->answers.last_seen_ms;
    const std::size_t reply_hash = std::hash<std::string>{}(s->list.last_reply);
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
  if (now.wall_ms - last_prune_ms_ >= 60 * 60 * 1000) {
    last_prune_ms_ = now.wall_ms;
    pending.keep_since_ms = now.wall_ms - history_ms_;
  }
  return pending;
}

void StateKeeper::TakeTotal() {
  TotalSample total;
  total.at_ms = WallNowMs() / kTotalsPeriodMs * kTotalsPeriodMs;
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

// The writer's thread: one transaction per wake. A batch that fails is laid
// under what came meanwhile and tried again a batch interval later.
void StateKeeper::Write() {
  bool failing = false;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (!wake_.wait_for(lock, kBatchInterval,
                        [this] { return closing_ || !pending_.empty(); })) {
      lock.unlock();
      LookAtFile();
      lock.lock();
      continue;
    }
    if (pending_.empty()) return;
    const bool last = closing_;
    StateBatch batch = std::move(pending_);
    pending_ = StateBatch();
    lock.unlock();
    std::string error;
    const Attempt attempt = TryWrite(batch, &error);
    if (attempt == Attempt::kFileGone) {
      // This batch was for the old file; the loop hands everything again
      // (what came meanwhile is newer, and kept).
      lock.lock();
      continue;
    }
    if (attempt == Attempt::kDamaged) TakeDamaged(error, last);
    if (!store_ready()) {
      lock.lock();
      pending_ = StateBatch();
      if (last) return;
      continue;
    }
    if (attempt == Attempt::kWritten) {
      TakeWritten(&failing);
      lock.lock();
      continue;
    }
    TakeFailed(error, last, &failing);
    lock.lock();
    batch.Add(std::move(pending_));
    pending_ = std::move(batch);
    if (last) return;
    wake_.wait_for(lock, kBatchInterval, [this] { return closing_; });
    if (closing_ && pending_.empty()) return;
  }
}

StateKeeper::Attempt StateKeeper::TryWrite(const StateBatch& batch,
                                           std::string* error) {
  std::lock_guard<std::mutex> store_lock(store_mutex_);
  if (!store_) return Attempt::kNoStore;
  if (!FileStillThere()) return Attempt::kFileGone;
  const bool written = store_->Write(batch, error);
  if (store_->damaged()) {
    store_.reset();
    return Attempt::kDamaged;
  }
  return written ? Attempt::kWritten : Attempt::kFailed;
}

void StateKeeper::LookAtFile() {
  std::lock_guard<std::mutex> store_lock(store_mutex_);
  if (store_) FileStillThere();
}

// Nothing more goes to a damaged file: it is said once, and on /metrics, and
// the master serves on from memory.
void StateKeeper::TakeDamaged(const std::string& error, bool last) {
  metrics_.state_damaged = 1;
  SayFromWriter(DamagedSentence(path_, error) +
                    "; nothing more is written to it meanwhile",
                last);
}

void StateKeeper::TakeWritten(bool* failing) {
  ++metrics_.state_writes;
  if (*failing)
    asio::post(io_, [this] {
      log_.Say("state", "writing " + path_ + " again: caught up");
    });
  *failing = false;
}

// Said when writes start failing, not at every retry.
void StateKeeper::TakeFailed(const std::string& error, bool last,
                             bool* failing) {
  ++metrics_.state_write_failures;
  if (last || !*failing)
    SayFromWriter("cannot write " + path_ + ": " + error +
                      "; serving on, the changes are kept and written when "
                      "it can be",
                  last);
  *failing = true;
}

void StateKeeper::SayFromWriter(const std::string& line, bool last) {
  if (last)
    std::fprintf(stderr, "%sms-master: %s\n", LogStamp().c_str(), line.c_str());
  else
    asio::post(io_, [this, line] { log_.Say("state", line); });
}

bool StateKeeper::store_ready() const {
  std::lock_guard<std::mutex> lock(store_mutex_);
  return store_ != nullptr;
}

// Under store_mutex_, on the writer's thread. A file deleted or replaced
// under the master is made again at its path, and the loop hands every
// candidate to it again; one truncated is damaged, and no longer written.
bool StateKeeper::FileStillThere() {
  FileIdentity now;
  const bool there = ReadFileIdentity(path_, &now);
  // A folder the serving user may not look into (a root start keeps the
  // files it opened): nothing can be told, and nothing is said.
  if (!there && errno != ENOENT && errno != ENOTDIR) return true;
  if (there && now.device == identity_.device && now.inode == identity_.inode &&
      now.size_bytes >= identity_.size_bytes) {
    identity_.size_bytes = now.size_bytes;
    return true;
  }
  const bool truncated =
      there && now.device == identity_.device && now.inode == identity_.inode;
  std::string line = path_ +
                     (truncated ? " was truncated"
                      : there   ? " was replaced"
                                : " was deleted") +
                     " while the master ran";
  store_.reset();
  std::string error;
  if (!truncated) store_ = StateStore::Open(path_, &error);
  if (store_) {
    ReadFileIdentity(path_, &identity_);
    line +=
        ": made again, with every candidate the master knows (their "
        "history before now is lost)";
    asio::post(io_, [this] { kept_.clear(); });
  } else {
    metrics_.state_damaged = 1;
    line += truncated ? ": " +
                            DamagedSentence(path_,
                                            "the file is shorter "
                                            "than it was") +
                            "; nothing more is written to it meanwhile"
                      : ": it cannot be made again (" + error +
                            "); nothing more is written meanwhile";
  }
  asio::post(io_, [this, line] { log_.Say("state", line); });
  return false;
}

std::vector<Sample> StateKeeper::History(const Endpoint& server,
                                         std::int64_t since_ms) {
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
