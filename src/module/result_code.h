// The host's result codes (MS_CLIENT_RESULT_* of the public header) for
// what happened in a refresh. Only the module speaks to the host, so only
// the module knows the codes.
#pragma once

#include <cstdint>

#include "discovery/master_list.h"

namespace ms {

// The code a refresh answers when it ended with this master's outcome:
// MS_CLIENT_RESULT_DONE for a list and for every way of ending without one
// that is the master's doing (closed, silent, too much text) or memory's.
std::int32_t ResultCode(MasterOutcome outcome);

}  // namespace ms
