// The exchange with the master server: one TCP request for the list of
// registered game servers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "discovery/trace.h"
#include "discovery/wire.h"
#include "platform/platform.h"

namespace ms {

inline constexpr std::uint32_t kMasterWindowMs = 3000;
// How long a connection attempt may take before the master counts as
// unreachable. Without it a dead master's address, which silently drops the
// attempt, holds the host for minutes.
inline constexpr std::uint32_t kConnectTimeoutMs = 3000;
// Bytes of pending message text kept at most. A real list of every server a
// master knows is a few hundred kilobytes; past this the master is
// misbehaving and the refresh ends without a list instead of growing.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{4} << 20;

struct MasterEndpoint {
  std::string host;  // a name, or a dotted address a.b.c.d
  std::uint16_t port = kMasterPort;
};

// How the exchange with one master ended.
enum class MasterOutcome {
  kList,
  kSocketFailed,     // no socket could be created
  kResolveFailed,    // the name did not resolve
  kConnectFailed,    // refused or unreachable
  kConnectTimedOut,  // no answer within kConnectTimeoutMs
  kSendFailed,       // the request could not be sent
  kReceiveFailed,    // reset, or another read error
  kClosed,           // closed before a list message
  kSilent,           // kMasterWindowMs passed without a list
  kOverflow,         // too much text without a list
  kOutOfMemory,
};

// The words the trace names each outcome with, after "master host:port: "
// in its line; numbers follow some ("connection timed out" after 3000 ms).
// ms-browse reads the outcome back through MasterOutcomeOfPhrase, so a
// rewording here changes both sides.
const char* Phrase(MasterOutcome outcome);
// The outcome whose phrase begins text (BeginsWithPhrase); nullopt for any
// other text, such as the line of a dropped message.
std::optional<MasterOutcome> MasterOutcomeOfPhrase(std::string_view text);

// True when the master failed without using up the refresh's time, so the
// next master may be tried; false for a list and for a master that held
// the connection until the reading time ran out.
bool FailedFast(MasterOutcome outcome);

struct MasterListResult {
  MasterOutcome outcome = MasterOutcome::kClosed;
  bool has_list = false;  // outcome is kList
  // Everything after the list message's head: the "address:port" lines, the
  // closing 0x02 and whatever the master sent after it.
  std::string list_text;
};

// Connects to the master (at most kConnectTimeoutMs), sends "001" and reads
// for up to 3000 ms until a complete message (ended by 0x02) begins with
// "101". A dotted address is used as it is; a name is resolved. The socket
// is closed on every path. The outcome goes to the trace.
MasterListResult FetchMasterList(Platform& platform,
                                 const MasterEndpoint& master, Trace& trace);

}  // namespace ms
