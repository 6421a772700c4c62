// The status sweep: one UDP query to every listed server, then the replies
// collected into the server table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "ms_client.h"
#include "platform/platform.h"
#include "protocol/outcomes.h"
#include "protocol/server_list.h"
#include "protocol/wire.h"
#include "trace/trace.h"

namespace ms {

inline constexpr std::uint32_t kCollectWindowMs = 1200;

// The source of a record whose sender is none of the servers asked.
inline constexpr std::int32_t kNoSource = -1;

// What a sweep collected: slots 0 to count - 1 hold the replies in order of
// arrival, and source[i] is the index, in the servers asked, of the server
// slot i came from (kNoSource for a stranger).
struct SweepResult {
  std::int32_t count = 0;
  std::int32_t source[kMaxServers] = {};
};

// Sends "\status\" to each of the servers (the first 128), clears every
// slot, collects replies for up to 1200 ms (less once every query has an
// answer) into the slots in order of arrival, and answers how many came and
// from whom. Each slot gets its sender's address and its reply time in
// milliseconds from the start of collecting; the reply fills the rest. A
// reply is a server's when it comes from that server's address and port, or
// from its address alone when the server has not answered yet (some answer
// from another port); the first server asked that fits is taken, one not yet
// heard from before one heard already. When the memory the sweep needs
// cannot be had, nothing is sent, the slots stay as they were and the answer
// is nullopt. frequency is the counter's counts per second.
std::optional<SweepResult> QueryServers(
    Platform& platform, const std::vector<ListedServer>& servers,
    ServerRecord (&slots)[kMaxServers], std::int64_t frequency, Trace& trace);

}  // namespace ms
