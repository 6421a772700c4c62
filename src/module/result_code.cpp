#include "module/result_code.h"

#include "ms_client.h"

namespace ms {

std::int32_t ResultCode(MasterOutcome outcome) {
  switch (outcome) {
    case MasterOutcome::kSocketFailed:
    case MasterOutcome::kSendFailed:
    case MasterOutcome::kReceiveFailed:
      return MS_CLIENT_RESULT_SOCKET_ERROR;
    case MasterOutcome::kResolveFailed:
      return MS_CLIENT_RESULT_RESOLVE_FAILED;
    case MasterOutcome::kConnectRefused:
    case MasterOutcome::kUnreachable:
    case MasterOutcome::kConnectFailed:
    case MasterOutcome::kConnectTimedOut:
    case MasterOutcome::kOutpaced:
      return MS_CLIENT_RESULT_CONNECT_FAILED;
    // Asked again before the refresh ends, unless another master gave a
    // list; the host sees what that last exchange gave.
    case MasterOutcome::kQuiet:
    case MasterOutcome::kList:
    case MasterOutcome::kEmptyList:
    case MasterOutcome::kClosed:
    case MasterOutcome::kSilent:
    case MasterOutcome::kOverflow:
    case MasterOutcome::kOutOfMemory:
      return MS_CLIENT_RESULT_DONE;
  }
  return MS_CLIENT_RESULT_DONE;
}

}  // namespace ms
