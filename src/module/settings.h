// The optional settings: which masters to ask, and where to trace. Read on
// every refresh, so an edit takes effect without restarting the host.
//
// Masters come from the first source present:
//   1. the environment variable MS_CLIENT_MASTER:
//   "host[:port][,host[:port]...]"
//   2. the file ms_client.ini beside the library, when it has a master key
//      (a file there that cannot be used, being too large, no regular file
//      or unreadable, counts as one naming no usable master):
//        [ms_client]              ; optional
//        master = one.example.net
//        master = 192.0.2.7:28901
//   3. the list the library was built with.
// The trace goes to the file named by MS_CLIENT_TRACE, or else by the
// file's trace key; without either nothing is written.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/master_list.h"
#include "platform/platform.h"

namespace ms {

inline constexpr std::size_t kMaxHostChars = 255;
inline constexpr std::size_t kMaxSettingsFileBytes = std::size_t{64} << 10;
inline constexpr char kMasterVariable[] = "MS_CLIENT_MASTER";
inline constexpr char kTraceVariable[] = "MS_CLIENT_TRACE";
inline constexpr char kSettingsFileName[] = "ms_client.ini";

// One "host" or "host:port" entry, spaces around it ignored. False for an
// empty host, a host over 255 characters, a port that is not 1 to 65535
// written in digits, anything after the port, or a host that is neither a
// name nor a dotted address written as ParseHost takes one (no leading
// zeros).
bool ParseMasterEntry(std::string_view text, MasterEndpoint* master);

// Up to kMaxMasters usable masters of a comma-separated list, in order;
// unusable entries are skipped.
std::vector<MasterEndpoint> ParseMasterList(std::string_view text);

// What the settings file holds. Lines are "key = value", keys in any case;
// "master" may be given up to kMaxMasters times; "trace" names the trace
// file; other keys, and keys under other sections than [ms_client], are
// ignored. Lines starting with ';' or '#' are comments, as is the rest of
// a value from a ';' or '#'.
struct SettingsFile {
  bool has_master_key = false;  // a master line, usable or not
  std::vector<MasterEndpoint> masters;
  std::string trace_path;
};
SettingsFile ParseSettingsFile(std::string_view text);

struct Settings {
  // Where the masters came from: the variable, the file or the build.
  std::string source;
  // Why the file beside the library was not used; empty when it was, or
  // when there was none.
  std::string file_problem;
  // Empty when the source had no usable master.
  std::vector<MasterEndpoint> masters;
  std::string trace_path;  // empty: no trace
};

// Reads the variables and the file through the platform.
Settings LoadSettings(Platform& platform, const char* built_in_masters);

}  // namespace ms
