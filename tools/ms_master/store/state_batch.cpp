// A candidate as the store holds it, and batches laid one over another.
#include "store/state_batch.h"

#include <algorithm>
#include <cstddef>

namespace ms_master {

// Every time goes through now.Wall. The one exception is first_seen_ms, which is carried over from
// an earlier stored record when there is one.
StoredServer ToStored(const ServerState& server, const ClockPair& now,
                      const StoredServer* before) {
  StoredServer stored;
  stored.endpoint = server.endpoint;
  stored.known_by = server.known.by;
  stored.name = server.name;
  stored.last_reply = server.list.last_reply;
  stored.listed = server.list.listed;
  stored.first_seen_ms =
      before ? before->first_seen_ms : now.Wall(server.known.first_seen_ms);
  stored.last_heartbeat_ms = now.Wall(server.known.last_heartbeat_ms);
  stored.last_answer_ms = now.Wall(server.answers.last_seen_ms);
  return stored;
}

bool StoredChanged(const StoredServer& before, const StoredServer& now) {
  // A negative time counts as none. With the 300,000 ms slack, a heartbeat stored at 1,000,000 and
  // now at 1,200,000 is no change; at 1,300,000 it is. A first time after none always counts, and
  // a time back to none never does.
  const auto moved = [](std::int64_t now_ms, std::int64_t before_ms) {
    return now_ms >= 0 &&
           (before_ms < 0 || now_ms - before_ms >= kStoredTimeSlackMs);
  };
  return before.known_by != now.known_by || before.name != now.name ||
         before.listed != now.listed ||
         before.first_seen_ms != now.first_seen_ms ||
         moved(now.last_heartbeat_ms, before.last_heartbeat_ms) ||
         moved(now.last_answer_ms, before.last_answer_ms);
}

// A server in newer replaces this batch's entry, removals included. Samples past max_samples are
// erased from the front, where the oldest are.
void StateBatch::Add(StateBatch&& newer, std::size_t max_samples) {
  for (auto& [endpoint, server] : newer.servers)
    servers[endpoint] = std::move(server);
  samples.insert(samples.end(), newer.samples.begin(), newer.samples.end());
  totals.insert(totals.end(), newer.totals.begin(), newer.totals.end());
  keep_since_ms = std::max(keep_since_ms, newer.keep_since_ms);
  if (samples.size() > max_samples)
    samples.erase(samples.begin(),
                  samples.begin() + static_cast<std::ptrdiff_t>(samples.size() -
                                                                max_samples));
}

}  // namespace ms_master
