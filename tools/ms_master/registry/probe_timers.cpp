/*
 * Pops and filters the moments Probing pushed: a moment stands only while its server still exists
 * and still has that due time (next_ms for a probe, sent_ms plus the timeout for an outstanding
 * probe), so stale ones are dropped as they come up rather than searched for.
 */
#include "registry/probe_timers.h"

#include <utility>

namespace ms_master {

bool ProbeTimers::Stands(const Timer& timer) const {
  const ServerState* found = std::as_const(known_).Find(timer.endpoint);
  if (!found) return false;
  const ServerState& server = *found;
  if (timer.timeout)
    return server.probe.outstanding &&
           server.probe.sent_ms + timeout_ms_ == timer.due_ms;
  return server.probe.next_ms == timer.due_ms;
}

void ProbeTimers::DropStale() const {
  while (!timers_.empty() && !Stands(timers_.top())) timers_.pop();
}

void ProbeTimers::TakeDue(std::int64_t now_ms, bool timeouts,
                          const std::function<void(ServerState&)>& act) {
  std::vector<Timer> other;
  while (!timers_.empty() && timers_.top().due_ms <= now_ms) {
    const Timer timer = timers_.top();
    timers_.pop();
    if (!Stands(timer)) continue;
    if (timer.timeout == timeouts)
      act(*known_.Find(timer.endpoint));
    else
      other.push_back(timer);
  }
  // Pushed back only after the loop, so a due moment of the other kind is not popped again in this
  // same pass.
  for (const Timer& timer : other) timers_.push(timer);
}

std::int64_t ProbeTimers::NextDueMs() const {
  DropStale();
  return timers_.empty() ? -1 : timers_.top().due_ms;
}

}  // namespace ms_master
