// ms-sim's fault modes as tables: each row is a flag and what it makes the
// master or every fourth game server do. The command line is built from
// these rows, and the master plays the chosen row through one writer.
#pragma once

#include <cstddef>
#include <string>

#include "game_servers.h"
#include "mock_master.h"
#include "protocol/wire.h"

namespace ms_sim {

// What a part of the master's answer holds.
enum class Bytes {
  kNothing,
  kList,       // the list of every game server
  kEmptyList,  // a list naming no server
  kNoise,      // a whole message that is not a list
  kGarbage,    // 4 KiB of text without a message end
};

struct MasterFault {
  const char* flag;  // nullptr: the master without a fault
  const char* help;
  Bytes first;
  Bytes later;
  std::size_t piece_bytes;  // 0: whole
  int pause_ms;
  MasterEnd end;
};

inline constexpr MasterFault kNoMasterFault = {
    nullptr, "", Bytes::kList, Bytes::kNothing, 0, 0, MasterEnd::kClose};

// The noise comes apart from the list: sent together and followed by the
// close, the list would never be tried (a client drops one message per
// read, then reads the close).
// clang-format off
inline constexpr MasterFault kMasterFaults[] = {
  // flag, help
  //   first              later            piece pause end
  {"--master-silent", "accept, then never answer",
       Bytes::kNothing,   Bytes::kNothing, 0,    0,    MasterEnd::kStaySilent},
  {"--master-close", "close the connection without sending a list",
       Bytes::kNothing,   Bytes::kNothing, 0,    0,    MasterEnd::kClose},
  {"--master-reset", "reset the connection",
       Bytes::kNothing,   Bytes::kNothing, 0,    0,    MasterEnd::kReset},
  {"--master-noise", "send a message that is not a list before the list",
       Bytes::kNoise,     Bytes::kList,    0,    50,   MasterEnd::kClose},
  {"--master-split", "send the list in small pieces with pauses",
       Bytes::kList,      Bytes::kNothing, 40,   25,   MasterEnd::kClose},
  {"--empty-list", "send a list with no servers",
       Bytes::kEmptyList, Bytes::kNothing, 0,    0,    MasterEnd::kClose},
  {"--garbage", "stream bytes that never end a message",
       Bytes::kGarbage,   Bytes::kGarbage, 0,    5,    MasterEnd::kRepeat},
};
// clang-format on

// The row played with the servers' list.
MasterScript ScriptFor(const MasterFault& fault, const std::string& list);

inline constexpr int kReplyAsItIs = -1;

struct ReplyFault {
  const char* flag;  // nullptr: replies as they are
  const char* help;  // the length follows it in --help
  const char* name;  // in the manifest
  int reply_bytes;   // padded or cut to this length; kReplyAsItIs
  int copies;        // sent per query
};

inline constexpr ReplyFault kNoReplyFault = {nullptr, "", "none", kReplyAsItIs,
                                             1};

inline constexpr int kDatagramLimit = static_cast<int>(ms::kMaxDatagramBytes);

// clang-format off
inline constexpr ReplyFault kReplyFaults[] = {
  // flag, help
  //   name          reply_bytes          copies
  {"--oversize", "a reply too long to be read",
       "oversize",   kDatagramLimit + 1,  1},
  {"--exact-2048", "a reply padded to the longest that is read",
       "exact2048",  kDatagramLimit,      1},
  {"--empty-datagram", "an empty datagram instead of the reply",
       "empty",      0,                   1},
  {"--duplicate", "the reply sent twice",
       "duplicate",  kReplyAsItIs,        2},
};
// clang-format on

// The server as the row makes it answer.
void ApplyReplyFault(const ReplyFault& fault, GameServer* server);

}  // namespace ms_sim
