// The refresh driver: one whole discovery, from the master's list to the
// filled server table, turned into the host's result code.
#pragma once

#include <cstdint>

#include "module/master_history.h"
#include "module/server_table.h"
#include "platform/platform.h"

namespace ms {

// MS_CLIENT_RESULT_DONE when the refresh ran to its end (with or without a
// list), MS_CLIENT_RESULT_NO_SOCKET_LIBRARY when the socket library did not
// start, otherwise the code of the master exchange's outcome (ResultCode),
// or MS_CLIENT_RESULT_RESOLVE_FAILED when the settings name no usable
// master. The cursor goes back to 0 first, whatever happens; the slots and
// count change only when the status sweep runs.
//
// The masters are asked in order (FetchFromMasters), those that history
// holds a failure of within kFailureMemoryMs after the others, while each
// fails fast (its name does not resolve, the connection fails or times out,
// it closes or breaks the connection before a list, or it lists no server
// while another is left); a master that holds the connection without a
// list uses up the reading time and ends the refresh. When every master
// fails fast the answer is the last one's. What became of each master goes
// to history. built_in_masters is the comma-separated list used when no
// setting names one.
std::int32_t Refresh(Platform& platform, ServerTable& table,
                     MasterHistory& history, const char* built_in_masters);

}  // namespace ms
