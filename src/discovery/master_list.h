// The exchange with the master server: one TCP request for the list of
// registered game servers, asked of one master or of several in turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "protocol/host_port.h"
#include "protocol/outcomes.h"
#include "protocol/wire.h"
#include "trace/trace.h"

namespace ms {

inline constexpr std::uint32_t kMasterWindowMs = 3000;
// How long a connection attempt may take before the master is given up as
// not answering. Without it a dead master's address, which silently drops the
// attempt, holds the host for minutes.
inline constexpr std::uint32_t kConnectTimeoutMs = 3000;
// Bytes of pending message text kept at most. A real list of every server a
// master knows is a few hundred kilobytes; past this the master is
// misbehaving and the refresh ends without a list instead of growing.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{4} << 20;
// The most masters one refresh asks.
inline constexpr std::size_t kMaxMasters = 4;
// How long a master may leave the connection unanswered before the next
// master is asked as well (a refused one hands over at once). The first
// connection made carries the exchange and the others are given up, so a
// master that drops connection attempts costs this, not kConnectTimeoutMs.
inline constexpr std::uint32_t kStaggerMs = 250;
static_assert(kMaxMasters <= kMaxWaitedConnections);

// A master: its host, a name or a dotted address a.b.c.d, and its port, as
// the settings give them (ParseMasterEntry).
using MasterEndpoint = HostPort;

// True when the master failed without using up the refresh's time, so the
// next master may be tried (an empty list counts); false for a list and
// for a master that held the connection until the reading time ran out.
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

struct MastersResult {
  // The list used; without one, how the refresh ended: the outcome of the
  // master that held it until its time ran out, or, when every master
  // failed fast, that of the last one in the order given.
  MasterListResult list;
  // What became of each master, in the order given; none for a master the
  // refresh never came to.
  std::optional<MasterOutcome> outcomes[kMaxMasters];
};

// Asks up to kMaxMasters masters, in order, for their list, without
// threads: a master whose connection is not made within kStaggerMs is left
// pending and the next one is asked as well; the first connection made
// carries the exchange and the others are given up (each keeps its own
// kConnectTimeoutMs while pending). A master that fails fast, or sends a
// list of no server while another is left to ask, is passed over, and so
// is one that sends nothing at all within kStaggerMs of the request while
// another is left (kQuiet: frozen, it would hold the refresh for the whole
// kMasterWindowMs). One given up for another or passed over as quiet is
// asked again, after those never asked, if no other gives a list; asked
// again, a quiet one is waited for the whole window. When no
// master lists a server, the last empty list received is used, if any.
// Every socket is closed on every path; each step goes to the trace.
MastersResult FetchFromMasters(Platform& platform,
                               const MasterEndpoint* masters, std::size_t count,
                               Trace& trace);

}  // namespace ms
