/*
 * Remembers, in a fixed array of entries, when each master last failed. Record first drops
 * failures older than kFailureMemoryMs, then marks a failing master with the current tick or
 * clears one that gave a list. SinceFailure reads what Record left. Both find entries through one
 * const lookup, and a new failure takes a free entry or else the one failed longest ago.
 */
#include "module/master_history.h"

#include <cstring>
#include <utility>

namespace ms {
namespace {

// Compares the port first, then the stored std::string against the C string.
bool Names(const char* host, std::uint16_t port, const MasterEndpoint& master) {
  return port == master.port && master.host == host;
}

}  // namespace

// Any other outcome counts, kEmptyList and kClosed among them.
bool CountsAsFailure(MasterOutcome outcome) {
  switch (outcome) {
    case MasterOutcome::kList:
    case MasterOutcome::kSocketFailed:
    case MasterOutcome::kOutOfMemory:
      return false;
    default:
      return true;
  }
}

const MasterHistory::Entry* MasterHistory::Find(
    const MasterEndpoint& master) const {
  for (const Entry& entry : entries_)
    if (entry.used && Names(entry.host, entry.port, master)) return &entry;
  return nullptr;
}

MasterHistory::Entry* MasterHistory::Find(const MasterEndpoint& master) {
  return const_cast<Entry*>(std::as_const(*this).Find(master));
}

bool MasterHistory::empty() const {
  for (const Entry& entry : entries_)
    if (entry.used) return false;
  return true;
}

std::optional<std::uint32_t> MasterHistory::SinceFailure(
    const MasterEndpoint& master, std::uint32_t now_ms) const {
  const Entry* entry = Find(master);
  if (!entry) return std::nullopt;
  // The wrapping subtraction holds across the tick's wrap: failed at 4294967000, now 704 gives
  // 1000 ms.
  const std::uint32_t since = ElapsedMs(entry->failed_ms, now_ms);
  if (since >= kFailureMemoryMs) return std::nullopt;
  return since;
}

// A free entry is taken as soon as the loop meets it. Among used entries the largest elapsed time
// wins, and ties keep the earlier entry.
MasterHistory::Entry* MasterHistory::FreeOrOldest(std::uint32_t now_ms) {
  Entry* oldest = &entries_[0];
  for (Entry& entry : entries_) {
    if (!entry.used) return &entry;
    if (ElapsedMs(entry.failed_ms, now_ms) >
        ElapsedMs(oldest->failed_ms, now_ms))
      oldest = &entry;
  }
  return oldest;
}

void MasterHistory::Record(const MasterEndpoint& master, MasterOutcome outcome,
                           std::uint32_t now_ms) {
  // A failure older than the memory is dropped as soon as it is passed,
  // before the wrapping tick could make it look recent again.
  for (Entry& entry : entries_)
    if (entry.used && ElapsedMs(entry.failed_ms, now_ms) >= kFailureMemoryMs)
      entry.used = false;
  // The settings never name a longer host.
  if (master.host.size() > kMaxHostChars) return;
  // Runs after the expiry pass, so an expired entry is never found and refreshed.
  Entry* entry = Find(master);
  if (!CountsAsFailure(outcome)) {
    // Only a list clears a mark; a missing socket or missing memory leaves it as it was.
    if (outcome == MasterOutcome::kList && entry) entry->used = false;
    return;
  }
  if (!entry) entry = FreeOrOldest(now_ms);
  entry->used = true;
  // The size check above keeps host plus its terminator within kMaxHostChars + 1 bytes.
  std::memcpy(entry->host, master.host.c_str(), master.host.size() + 1);
  entry->port = master.port;
  // A repeated failure restarts the master's memory from now.
  entry->failed_ms = now_ms;
}

}  // namespace ms
