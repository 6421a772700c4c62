// The status sweep: one UDP query to every listed server, then the replies
// collected into the server table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "discovery/trace.h"
#include "discovery/wire.h"
#include "ms_client.h"
#include "platform/platform.h"

namespace ms {

inline constexpr std::uint32_t kCollectWindowMs = 1200;

// Why a datagram took no slot. kReplyDropNames (trace_records.h) names
// each, in this order, ending with the last value.
enum class ReplyDrop {
  kEmpty,      // 0 bytes
  kTooLarge,   // longer than kMaxDatagramBytes, lost whole
  kLate,       // still waiting when the window closed
  kTableFull,  // still waiting when every query had its answer
};
const char* Phrase(ReplyDrop drop);
// The drop whose phrase begins text (BeginsWithPhrase); nullopt for any
// other text.
std::optional<ReplyDrop> ReplyDropOfPhrase(std::string_view text);

// Sends "\status\" to each server of the list text (at most 128), clears
// every slot, collects replies for up to 1200 ms (less once every query has
// an answer) into the slots in order of arrival, and sets count to the
// number of replies. Each slot gets its sender's address and its reply time in
// milliseconds from the start of collecting; the reply fills the rest. When
// the memory the sweep needs cannot be had, nothing is sent and the table
// and count stay as they were. frequency is the counter's counts per second.
void QueryServers(Platform& platform, ServerRecord (&slots)[kMaxServers],
                  std::int32_t& count, std::string list_text,
                  std::int64_t frequency, Trace& trace);

}  // namespace ms
