/* Compiled as C: the public header must stay valid C for C hosts. */
#include "ms_client.h"

int ms_client_header_check(ServerRecord* record, const PlayerEntry* player) {
  record->players[0] = *player;
  return (int)sizeof record->hostname + record->players[0].race;
}

/* The result codes are integer constants a C host can switch on. */
const char* ms_client_header_result_name(int32_t code) {
  switch (code) {
    case MS_CLIENT_RESULT_DONE:
      return "done";
    case MS_CLIENT_RESULT_NO_SOCKET_LIBRARY:
      return "no socket library";
    case MS_CLIENT_RESULT_SOCKET_ERROR:
      return "socket error";
    case MS_CLIENT_RESULT_RESOLVE_FAILED:
      return "resolve failed";
    case MS_CLIENT_RESULT_CONNECT_FAILED:
      return "connect failed";
    default:
      return "?";
  }
}
