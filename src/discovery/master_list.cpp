#include "discovery/master_list.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>

#include "platform/scoped_socket.h"
#include "protocol/host_port.h"
#include "protocol/server_list.h"
#include "protocol/wire.h"
#include "trace/trace_records.h"

namespace ms {
namespace {

// Every byte received and not yet thrown away. The master ends every message
// with 0x02; each byte is searched for it once, so a large message arriving
// in many small reads costs linear time.
class MessageText {
 public:
  void Append(const char* data, std::size_t length) {
    text_.append(data, length);
  }

  std::size_t PendingBytes() const { return text_.size() - front_; }

  // True when a complete message waits at the front.
  bool HasMessage() {
    if (end_ == std::string::npos && searched_ < text_.size()) {
      const char* base = text_.data();
      const void* hit =
          std::memchr(base + searched_, kMessageEnd, text_.size() - searched_);
      if (hit) {
        end_ = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
      } else {
        searched_ = text_.size();
      }
    }
    return end_ != std::string::npos;
  }

  bool FrontIsList() const {
    return text_.compare(front_, kListTag.size(), kListTag) == 0;
  }

  // Throws away the complete message at the front, its 0x02 included.
  void DropMessage() {
    front_ = end_ + 1;
    searched_ = front_;
    end_ = std::string::npos;
    // Give the dropped bytes back once they are most of the text, so the
    // storage stays within reach of what is pending.
    if (front_ > text_.size() / 2) {
      text_.erase(0, front_);
      searched_ -= front_;
      front_ = 0;
    }
  }

  // The list text of the list message at the front: without the tag, the
  // byte after it, and the head up to and including its first 0x01.
  std::string TakeList() {
    std::size_t begin = std::min(front_ + kListPrefixBytes, text_.size());
    std::size_t head_end = text_.find(kHeadEnd, begin);
    if (head_end != std::string::npos) begin = head_end + 1;
    text_.erase(0, begin);
    return std::move(text_);
  }

 private:
  std::string text_;
  std::size_t front_ = 0;                // start of the pending message
  std::size_t searched_ = 0;             // [front_, searched_) has no 0x02
  std::size_t end_ = std::string::npos;  // first 0x02 once found
};

MasterListResult Ended(MasterOutcome outcome) {
  MasterListResult result;
  result.outcome = outcome;
  return result;
}

// The master as the trace names it in each of its lines: "host:port", and
// the address once a name has been resolved.
class MasterLabel {
 public:
  MasterLabel() = default;
  explicit MasterLabel(const MasterEndpoint& master) {
    std::snprintf(master_, sizeof master_, "%s:%u", master.host.c_str(),
                  static_cast<unsigned>(master.port));
  }
  void Resolved(Ipv4 address) { FormatDottedAddress(address, address_); }
  MasterRecord Record(std::optional<MasterOutcome> outcome,
                      std::string_view detail) const {
    return MasterRecord{master_, address_, outcome, detail};
  }
  const char* master() const { return master_; }

 private:
  // A host of up to 255 characters, ":65535".
  char master_[255 + 6 + 1] = {};
  char address_[kDottedAddressBytes] = {};
};

bool HasFailed(ConnectState state) {
  return state != ConnectState::kPending && state != ConnectState::kConnected;
}

// The outcome of a connection attempt that failed as state says.
MasterOutcome ConnectFailure(ConnectState state) {
  switch (state) {
    case ConnectState::kRefused:
      return MasterOutcome::kConnectRefused;
    case ConnectState::kUnreachable:
      return MasterOutcome::kUnreachable;
    default:
      return MasterOutcome::kConnectFailed;
  }
}

// The trace's line for what became of a master, or (outcome nullopt) a
// note about it; numbers for a person follow, printf-style.
void TraceMaster(Trace& trace, const MasterLabel& label,
                 std::optional<MasterOutcome> outcome, const char* format, ...)
    MS_PRINTF_FORMAT(4, 5);
void TraceMaster(Trace& trace, const MasterLabel& label,
                 std::optional<MasterOutcome> outcome, const char* format,
                 ...) {
  if (!trace.on()) return;
  char detail[160];
  std::va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(detail, sizeof detail, format, args);
  va_end(args);
  if (n < 0) return;
  WriteRecord(trace, label.Record(outcome, detail));
}

// The line of an outcome the trace gives no number for.
MasterOutcome Traced(Trace& trace, const MasterLabel& label,
                     MasterOutcome outcome) {
  WriteRecord(trace, label.Record(outcome, {}));
  return outcome;
}

// Sends the request on a connected socket.
std::optional<MasterOutcome> SendRequest(Platform& platform,
                                         SocketHandle socket,
                                         const MasterLabel& label,
                                         Trace& trace) {
  if (!platform.Send(socket, kListRequest.data(), kListRequest.size()))
    return Traced(trace, label, MasterOutcome::kSendFailed);
  return std::nullopt;
}

// Reads the master's stream until a list message is complete at the front
// of the text, the master closes or breaks the connection, too much text
// piles up, or kMasterWindowMs have passed. With quiet_ms (another master
// is left to ask), a master that has sent nothing at all that long after
// the request is passed over: frozen, it would hold the refresh for the
// whole window.
MasterListResult ReadList(Platform& platform, SocketHandle socket,
                          const MasterLabel& label, Trace& trace,
                          std::uint32_t quiet_ms) {
  const std::uint32_t start = platform.TickMs();
  char buffer[kMasterReadBytes];
  MessageText text;
  std::size_t received = 0;
  for (;;) {
    const ReadResult read = platform.Receive(socket, buffer, sizeof buffer);
    switch (read.status) {
      case ReadStatus::kData: {
        // The reads are kept as zero-terminated text: whatever follows a
        // zero byte in one read is lost.
        const std::size_t got = std::min(read.bytes, sizeof buffer);
        received += got;
        const void* zero = std::memchr(buffer, '\0', got);
        text.Append(buffer, zero ? static_cast<std::size_t>(
                                       static_cast<const char*>(zero) - buffer)
                                 : got);
        break;
      }
      case ReadStatus::kWouldBlock:
        break;
      case ReadStatus::kClosed:
        TraceMaster(trace, label, MasterOutcome::kClosed, "(%u bytes received)",
                    static_cast<unsigned>(received));
        return Ended(MasterOutcome::kClosed);
      case ReadStatus::kTooLarge:  // a stream has no datagrams: a failure
      case ReadStatus::kFailed:
        TraceMaster(trace, label, MasterOutcome::kReceiveFailed, "(error %d)",
                    read.error);
        return Ended(MasterOutcome::kReceiveFailed);
    }

    // At most one message is tested, and dropped, per pass.
    if (text.HasMessage()) {
      if (text.FrontIsList()) {
        MasterListResult result = Ended(MasterOutcome::kList);
        result.has_list = true;
        result.list_text = text.TakeList();
        TraceMaster(trace, label, MasterOutcome::kList, "%u bytes",
                    static_cast<unsigned>(result.list_text.size()));
        return result;
      }
      text.DropMessage();
      TraceMaster(trace, label, std::nullopt,
                  "a message that is not a list, dropped");
    }
    if (text.PendingBytes() > kMaxMessageBytes) {
      TraceMaster(trace, label, MasterOutcome::kOverflow,
                  "%u bytes without a complete message",
                  static_cast<unsigned>(kMaxMessageBytes));
      return Ended(MasterOutcome::kOverflow);
    }

    // The deadline is looked at only here, after the tests: a list that
    // completes in the pass where the time runs out is still used.
    const std::uint32_t elapsed = ElapsedMs(start, platform.TickMs());
    const bool quiet = quiet_ms > 0 && received == 0;
    if (quiet && elapsed >= quiet_ms) {
      TraceMaster(trace, label, MasterOutcome::kQuiet,
                  "for %u ms, the next master is asked",
                  static_cast<unsigned>(elapsed));
      return Ended(MasterOutcome::kQuiet);
    }
    if (elapsed > kMasterWindowMs) {
      TraceMaster(trace, label, MasterOutcome::kSilent,
                  "within %u ms (%u bytes received)",
                  static_cast<unsigned>(kMasterWindowMs),
                  static_cast<unsigned>(received));
      return Ended(MasterOutcome::kSilent);
    }

    // Nothing to read and nothing complete to test: the next pass would
    // only spin, so sleep until the master sends or the time is up.
    if (read.status == ReadStatus::kWouldBlock && !text.HasMessage())
      platform.WaitReadable(
          socket, quiet ? quiet_ms - elapsed : kMasterWindowMs - elapsed + 1);
  }
}

// Sends the request on the connected socket and reads the answer.
MasterListResult Exchange(Platform& platform, SocketHandle socket,
                          const MasterLabel& label, Trace& trace,
                          std::uint32_t quiet_ms) {
  if (const std::optional<MasterOutcome> failed =
          SendRequest(platform, socket, label, trace))
    return Ended(*failed);
  try {
    return ReadList(platform, socket, label, trace, quiet_ms);
  } catch (const std::bad_alloc&) {
    return Ended(Traced(trace, label, MasterOutcome::kOutOfMemory));
  }
}

// True when the list text names no server. Without memory to tell, the
// list is taken as it is.
bool ListsNoServer(const std::string& list_text) {
  try {
    return SplitServerList(list_text, 1).empty();
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// A connection made, handed from the race to the exchange.
struct Connection {
  std::size_t master = 0;
  SocketHandle socket = kInvalidSocket;
  MasterLabel label;
};

// The connection attempts of one refresh. The next master is asked when the
// latest attempt has waited kStaggerMs, or at once when an attempt fails;
// the first connection made wins and the attempts still pending are given
// up. Each attempt keeps its own kConnectTimeoutMs.
class MasterRace {
 public:
  MasterRace(Platform& platform, const MasterEndpoint* masters,
             std::size_t count, Trace& trace)
      : platform_(platform),
        masters_(masters),
        count_(std::min(count, kMaxMasters)),
        trace_(trace) {}
  ~MasterRace() {
    while (pending_ > 0) {
      platform_.Close(attempts_[0].socket);
      Remove(0);
    }
  }
  MasterRace(const MasterRace&) = delete;
  MasterRace& operator=(const MasterRace&) = delete;

  std::size_t count() const { return count_; }
  std::optional<MasterOutcome>& outcome(std::size_t master) {
    return outcomes_[master];
  }

  // A master is left to ask: one never asked, or one given up for another
  // that then gave no list.
  bool AnyLeft() const { return NextToAsk().has_value(); }
  // The same, besides master (whose exchange runs).
  bool AnyLeftBesides(std::size_t master) const {
    return NextToAsk(master).has_value();
  }

  // The next connection made; false when no master is left. The masters
  // that failed on the way have their outcomes.
  bool NextConnection(Connection* made) {
    bool start_now = true;
    for (;;) {
      const std::optional<std::size_t> next = NextToAsk();
      if (next && (start_now || pending_ == 0)) {
        start_now = false;
        switch (Start(*next, made)) {
          case ConnectState::kConnected:
            GiveUpPending(*made);
            return true;
          case ConnectState::kPending:
            break;
          case ConnectState::kRefused:
          case ConnectState::kUnreachable:
          case ConnectState::kFailed:
            start_now = true;
            break;
        }
        continue;
      }
      if (pending_ == 0) return false;
      Await(next.has_value());
      start_now = SettleEnded();
      if (TakeConnected(made)) return true;
      if (next && !start_now && StaggerDue()) start_now = true;
    }
  }

 private:
  // The first master never asked; else the first given up for another or
  // passed over as quiet, which is asked again only once the masters never
  // asked have had their turn.
  std::optional<std::size_t> NextToAsk(
      std::optional<std::size_t> besides = std::nullopt) const {
    for (const bool again : {false, true}) {
      for (std::size_t i = 0; i < count_; ++i) {
        const bool open = again ? outcomes_[i] == MasterOutcome::kOutpaced ||
                                      outcomes_[i] == MasterOutcome::kQuiet
                                : !outcomes_[i].has_value();
        if (open && !InFlight(i) && i != besides) return i;
      }
    }
    return std::nullopt;
  }

  bool InFlight(std::size_t master) const {
    for (std::size_t p = 0; p < pending_; ++p)
      if (pending_master_[p] == master) return true;
    return false;
  }

  // Opens a socket, resolves the master's name when it is one and starts
  // connecting. A connection made at once is handed over through made.
  ConnectState Start(std::size_t master, Connection* made) {
    const MasterEndpoint& endpoint = masters_[master];
    MasterLabel label(endpoint);
    const SocketHandle socket = platform_.OpenTcp();
    if (socket == kInvalidSocket)
      return Fail(master, label, MasterOutcome::kSocketFailed);
    // A dotted address is used as it is, read as the settings read it (no
    // octal); a name is looked up; anything else cannot be reached.
    const std::optional<Host> host = ParseHost(endpoint.host);
    Ipv4 address = host ? host->address : 0;
    if (!host || !host->is_address) {
      if (!host || !platform_.Resolve(endpoint.host.c_str(), &address)) {
        platform_.Close(socket);
        return Fail(master, label, MasterOutcome::kResolveFailed);
      }
      label.Resolved(address);
    }
    const ConnectState state =
        platform_.StartConnect(socket, address, endpoint.port);
    switch (state) {
      case ConnectState::kConnected:
        *made = Connection{master, socket, label};
        return ConnectState::kConnected;
      case ConnectState::kPending:
        break;
      case ConnectState::kRefused:
      case ConnectState::kUnreachable:
      case ConnectState::kFailed:
        platform_.Close(socket);
        return Fail(master, label, ConnectFailure(state));
    }
    now_ms_ = platform_.TickMs();
    attempts_[pending_] = ConnectAttempt{socket, ConnectState::kPending};
    pending_master_[pending_] = master;
    started_ms_[pending_] = now_ms_;
    labels_[pending_] = label;
    ++pending_;
    return ConnectState::kPending;
  }

  ConnectState Fail(std::size_t master, const MasterLabel& label,
                    MasterOutcome outcome) {
    outcomes_[master] = Traced(trace_, label, outcome);
    return ConnectState::kFailed;
  }

  // Sleeps until an attempt ends, the first pending one runs out of time,
  // or, when another master waits, the latest one has waited kStaggerMs.
  void Await(bool another_waits) {
    std::uint32_t wait_ms = kConnectTimeoutMs;
    for (std::size_t p = 0; p < pending_; ++p)
      wait_ms = std::min(wait_ms, Left(started_ms_[p], kConnectTimeoutMs));
    if (another_waits)
      wait_ms = std::min(wait_ms, Left(started_ms_[pending_ - 1], kStaggerMs));
    platform_.WaitConnections(attempts_, pending_, wait_ms);
    now_ms_ = platform_.TickMs();
  }

  std::uint32_t Left(std::uint32_t start_ms, std::uint32_t limit_ms) const {
    return limit_ms - std::min(ElapsedMs(start_ms, now_ms_), limit_ms);
  }

  // Closes the attempts that failed or ran out of time; true when any did.
  bool SettleEnded() {
    bool any = false;
    for (std::size_t p = 0; p < pending_;) {
      const std::uint32_t waited = ElapsedMs(started_ms_[p], now_ms_);
      if (HasFailed(attempts_[p].state)) {
        outcomes_[pending_master_[p]] =
            Traced(trace_, labels_[p], ConnectFailure(attempts_[p].state));
      } else if (attempts_[p].state == ConnectState::kPending &&
                 waited >= kConnectTimeoutMs) {
        TraceMaster(trace_, labels_[p], MasterOutcome::kConnectTimedOut,
                    "after %u ms", static_cast<unsigned>(waited));
        outcomes_[pending_master_[p]] = MasterOutcome::kConnectTimedOut;
      } else {
        ++p;
        continue;
      }
      platform_.Close(attempts_[p].socket);
      Remove(p);
      any = true;
    }
    return any;
  }

  // The made connection of the master first in order, if any.
  bool TakeConnected(Connection* made) {
    std::optional<std::size_t> winner;
    for (std::size_t p = 0; p < pending_; ++p)
      if (attempts_[p].state == ConnectState::kConnected &&
          (!winner || pending_master_[p] < pending_master_[*winner]))
        winner = p;
    if (!winner) return false;
    *made = Connection{pending_master_[*winner], attempts_[*winner].socket,
                       labels_[*winner]};
    Remove(*winner);
    GiveUpPending(*made);
    return true;
  }

  void GiveUpPending(const Connection& made) {
    while (pending_ > 0) {
      TraceMaster(trace_, labels_[0], MasterOutcome::kOutpaced,
                  "after %u ms, master %s answered first",
                  static_cast<unsigned>(ElapsedMs(started_ms_[0], now_ms_)),
                  made.label.master());
      outcomes_[pending_master_[0]] = MasterOutcome::kOutpaced;
      platform_.Close(attempts_[0].socket);
      Remove(0);
    }
  }

  bool StaggerDue() {
    const std::size_t latest = pending_ - 1;
    if (ElapsedMs(started_ms_[latest], now_ms_) < kStaggerMs) return false;
    TraceMaster(trace_, labels_[latest], std::nullopt,
                "no connection within %u ms, the next master is asked too",
                static_cast<unsigned>(kStaggerMs));
    return true;
  }

  void Remove(std::size_t p) {
    for (std::size_t q = p + 1; q < pending_; ++q) {
      attempts_[q - 1] = attempts_[q];
      pending_master_[q - 1] = pending_master_[q];
      started_ms_[q - 1] = started_ms_[q];
      labels_[q - 1] = labels_[q];
    }
    --pending_;
  }

  Platform& platform_;
  const MasterEndpoint* masters_;
  std::size_t count_;
  Trace& trace_;
  std::optional<MasterOutcome> outcomes_[kMaxMasters];
  // The attempts pending, in the order they started.
  std::size_t pending_ = 0;
  ConnectAttempt attempts_[kMaxMasters];
  std::size_t pending_master_[kMaxMasters] = {};
  std::uint32_t started_ms_[kMaxMasters] = {};
  MasterLabel labels_[kMaxMasters];
  std::uint32_t now_ms_ = 0;
};

}  // namespace

bool FailedFast(MasterOutcome outcome) {
  switch (outcome) {
    case MasterOutcome::kSocketFailed:
    case MasterOutcome::kResolveFailed:
    case MasterOutcome::kConnectRefused:
    case MasterOutcome::kUnreachable:
    case MasterOutcome::kConnectFailed:
    case MasterOutcome::kConnectTimedOut:
    case MasterOutcome::kSendFailed:
    case MasterOutcome::kReceiveFailed:
    case MasterOutcome::kClosed:
    case MasterOutcome::kEmptyList:
    case MasterOutcome::kOutpaced:
    case MasterOutcome::kQuiet:
      return true;
    default:
      return false;
  }
}

MasterListResult FetchMasterList(Platform& platform,
                                 const MasterEndpoint& master, Trace& trace) {
  return FetchFromMasters(platform, &master, 1, trace).list;
}

MastersResult FetchFromMasters(Platform& platform,
                               const MasterEndpoint* masters, std::size_t count,
                               Trace& trace) {
  MastersResult result;
  MasterRace race(platform, masters, count, trace);
  // The last list of no server, set aside while another master is asked.
  std::optional<MasterListResult> empty;
  MasterLabel empty_label;
  std::optional<MasterListResult> ended;
  Connection made;
  while (!ended && race.NextConnection(&made)) {
    // A master passed over as quiet once is waited for the whole window
    // when asked again, so two frozen masters cannot pass the turn back
    // and forth.
    const bool may_pass_over =
        race.outcome(made.master) != MasterOutcome::kQuiet &&
        race.AnyLeftBesides(made.master);
    MasterListResult list;
    {
      const ScopedSocket socket(platform, made.socket);
      list = Exchange(platform, socket.get(), made.label, trace,
                      may_pass_over ? kStaggerMs : 0);
    }
    if (list.has_list && ListsNoServer(list.list_text))
      list.outcome = MasterOutcome::kEmptyList;
    race.outcome(made.master) = list.outcome;
    if (list.outcome == MasterOutcome::kEmptyList && race.AnyLeft()) {
      Traced(trace, made.label, list.outcome);
      empty = std::move(list);
      empty_label = made.label;
    } else if (list.outcome == MasterOutcome::kEmptyList ||
               !FailedFast(list.outcome)) {
      ended = std::move(list);
    }
  }
  for (std::size_t i = 0; i < race.count(); ++i)
    result.outcomes[i] = race.outcome(i);

  if (ended && ended->has_list) {
    result.list = std::move(*ended);
  } else if (empty) {
    TraceMaster(trace, empty_label, MasterOutcome::kList,
                "no server kept, no master listed one");
    result.list = std::move(*empty);
  } else if (ended) {
    result.list = std::move(*ended);
  } else if (race.count() > 0 && result.outcomes[race.count() - 1]) {
    result.list = Ended(*result.outcomes[race.count() - 1]);
  }
  if (result.list.has_list) result.list.outcome = MasterOutcome::kList;
  return result;
}

}  // namespace ms
