// The state keeper's writer thread: one StateStore transaction per wake,
// what becomes of a write (written, kept for the next, the file damaged),
// and the watch on the file being deleted, replaced or truncated under the
// master.
#include "store/state_keeper.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "net/files.h"
#include "net/log.h"

namespace ms_master {

// The writer's thread: one transaction per wake. A batch that fails is laid
// under what came meanwhile and tried again a batch interval later.
void StateKeeper::Write() {
  bool failing = false;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (!wake_.wait_for(lock, std::chrono::milliseconds(kBatchIntervalMs),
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
    wake_.wait_for(lock, std::chrono::milliseconds(kBatchIntervalMs),
                   [this] { return closing_; });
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
    loop_.Post([this] {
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
    loop_.Post([this, line] { log_.Say("state", line); });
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
  if (!truncated) store_ = StateStore::Open(path_, &error, follow_link_);
  if (store_) {
    ReadFileIdentity(path_, &identity_);
    line +=
        ": made again, with every candidate the master knows (their "
        "history before now is lost)";
    loop_.Post([this] { kept_.clear(); });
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
  loop_.Post([this, line] { log_.Say("state", line); });
  return false;
}

}  // namespace ms_master
