// The master's list text and the addresses in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/platform.h"
#include "protocol/host_port.h"

namespace ms {

inline constexpr std::size_t kMaxAddressChars = 15;
// A port needs 5 digits; room is left for a sign, leading zeros and the
// carriage return of lists with CR LF line ends.
inline constexpr std::size_t kMaxPortChars = 15;

// A server the list names: its address and port, both in host order.
using ListedServer = Endpoint;

// Why a list line was not used.
enum class SkipReason { kNoLineFeed, kNoColon, kAddressTooLong, kPortTooLong };
const char* Describe(SkipReason reason);

// What splitting a list met, for the trace.
struct ListReport {
  struct Skipped {
    std::size_t line;  // from 1
    SkipReason reason;
  };
  static constexpr std::size_t kSkippedKept = 8;

  std::size_t lines_skipped = 0;
  Skipped first_skipped[kSkippedKept] = {};
  // Servers the list went on to name after max_servers were taken.
  std::size_t beyond_limit = 0;
};

// The servers of a list text: one "address:port" line each, ended by a line
// feed, up to a line that begins with 0x02 or max_servers entries. Lines
// without a line feed or a ":", or whose address or port text is too long
// to be one, are skipped. The port is read as atoi reads it, low 16 bits.
// With a report, also counts what was skipped and what lay past the limit.
std::vector<ListedServer> SplitServerList(std::string_view list_text,
                                          std::size_t max_servers,
                                          ListReport* report = nullptr);

}  // namespace ms
