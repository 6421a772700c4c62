#include "discovery/status_sweep.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "platform/scoped_socket.h"
#include "protocol/reply_decoder.h"
#include "protocol/text_field.h"
#include "trace/trace_records.h"

namespace ms {
namespace {

// Room in the socket for a reply from every server at once; best effort.
constexpr std::size_t kReceiveBufferBytes =
    kMaxServers * (kMaxDatagramBytes + 256);

void TraceDropped(Trace& trace, Ipv4 sender, ReplyDrop why) {
  if (!trace.on()) return;
  char dotted[kDottedAddressBytes];
  FormatDottedAddress(sender, dotted);
  ReplyRecord record;
  record.from = dotted;
  record.dropped = why;
  WriteRecord(trace, record);
}

// With the trace on, whatever is still waiting in the socket when the sweep
// ends is read and named, so a reply that came too late is not a mystery.
// Reads change nothing the host sees: the socket is closed next.
void TraceLeftovers(Platform& platform, SocketHandle socket, Trace& trace,
                    ReplyDrop why) {
  if (!trace.on()) return;
  char buffer[kMaxDatagramBytes];
  for (int reads = 0; reads < 2 * kMaxServers; ++reads) {
    Sender sender;
    const ReadResult read =
        platform.ReceiveFrom(socket, buffer, sizeof buffer, &sender);
    switch (read.status) {
      case ReadStatus::kData:
      case ReadStatus::kTooLarge:
        TraceDropped(trace, sender.address, why);
        break;
      case ReadStatus::kWouldBlock:
      case ReadStatus::kClosed:
      case ReadStatus::kFailed:
        return;  // nothing more is waiting
    }
  }
}

// Replies that arrive while queries are still going out. Near servers
// answer before the far ones are asked; held here rather than in the
// socket, whose buffer could overflow and lose them. Holds at most one
// reply per query, each at most kMaxDatagramBytes.
class EarlyReplies {
 public:
  explicit EarlyReplies(std::size_t capacity)
      : bytes_(capacity * kMaxDatagramBytes), entries_(capacity) {}

  bool Empty() const { return taken_ == count_; }

  // Reads what has arrived, while fewer replies are held than queries were
  // sent. Reads that would take no slot (empty datagrams, too large ones)
  // are dropped here as they would be later; a failed read ends the drain.
  void Drain(Platform& platform, SocketHandle socket, std::size_t sent,
             Trace& trace) {
    // Bounded, so a flood of empty datagrams cannot hold the sending up.
    for (std::size_t reads = 0; reads <= kMaxServers; ++reads) {
      if (count_ >= sent || count_ >= entries_.size()) return;
      Entry& entry = entries_[count_];
      char* data = &bytes_[count_ * kMaxDatagramBytes];
      const ReadResult read =
          platform.ReceiveFrom(socket, data, kMaxDatagramBytes, &entry.sender);
      switch (read.status) {
        case ReadStatus::kData:
          if (read.bytes == 0) {
            TraceDropped(trace, entry.sender.address, ReplyDrop::kEmpty);
            break;
          }
          entry.length = read.bytes;
          ++count_;
          break;
        case ReadStatus::kTooLarge:
          TraceDropped(trace, entry.sender.address, ReplyDrop::kTooLarge);
          break;
        case ReadStatus::kWouldBlock:
        case ReadStatus::kClosed:
        case ReadStatus::kFailed:
          return;
      }
    }
  }

  // The oldest held datagram; valid until the next call.
  const char* Take(std::size_t* length, Sender* sender) {
    const Entry& entry = entries_[taken_];
    *length = entry.length;
    *sender = entry.sender;
    return &bytes_[taken_++ * kMaxDatagramBytes];
  }

 private:
  struct Entry {
    Sender sender;
    std::size_t length = 0;
  };
  std::vector<char> bytes_;
  std::vector<Entry> entries_;
  std::size_t count_ = 0;
  std::size_t taken_ = 0;
};

// What one pass of collecting has to look at: the oldest early reply, or
// the datagram read now. length is 0 when nothing takes a slot.
struct Arrival {
  const char* data = nullptr;
  std::size_t length = 0;
  Sender sender;
  bool nothing_read = false;  // the pass may sleep
};

Arrival NextArrival(Platform& platform, SocketHandle socket,
                    EarlyReplies& early, std::vector<char>& datagram,
                    Trace& trace) {
  Arrival next;
  if (!early.Empty()) {
    next.data = early.Take(&next.length, &next.sender);
    return next;
  }
  next.data = datagram.data();
  const ReadResult read = platform.ReceiveFrom(socket, datagram.data(),
                                               kMaxDatagramBytes, &next.sender);
  switch (read.status) {
    case ReadStatus::kData:
      // An empty datagram takes no slot.
      next.length = read.bytes;
      if (read.bytes == 0)
        TraceDropped(trace, next.sender.address, ReplyDrop::kEmpty);
      break;
    case ReadStatus::kTooLarge:
      TraceDropped(trace, next.sender.address, ReplyDrop::kTooLarge);
      next.nothing_read = true;
      break;
    case ReadStatus::kWouldBlock:
    case ReadStatus::kClosed:
    case ReadStatus::kFailed:
      next.nothing_read = true;
      break;
  }
  return next;
}

// Sends the query to the first asked servers, taking early replies in
// between. A failed send still counts: its answer is simply never seen.
// Answers the number sent.
std::size_t SendQueries(Platform& platform, SocketHandle socket,
                        const std::vector<ListedServer>& servers,
                        std::size_t asked, EarlyReplies& early, Trace& trace) {
  std::size_t sent = 0;
  std::size_t refused = 0;
  for (; sent < asked; ++sent) {
    const ListedServer& server = servers[sent];
    if (!platform.SendTo(socket, kStatusQuery.data(), kStatusQuery.size(),
                         server.address, server.port))
      ++refused;
    early.Drain(platform, socket, sent + 1, trace);
  }
  WriteRecord(trace, QueriesSentRecord{static_cast<std::uint32_t>(sent),
                                       static_cast<std::uint32_t>(refused)});
  return sent;
}

// (t1 - t0) * 1000 / frequency in signed 64-bit, the fraction dropped,
// kept to its low 32 bits. The arithmetic wraps rather than overflows, and
// the one quotient that cannot be represented (INT64_MIN / -1) wraps too.
std::int32_t CounterToMs(std::int64_t t0, std::int64_t t1,
                         std::int64_t frequency) {
  const auto product = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(t1) - static_cast<std::uint64_t>(t0)) *
      1000u);
  const std::int64_t ms =
      (frequency == -1)
          ? static_cast<std::int64_t>(0u - static_cast<std::uint64_t>(product))
          : product / frequency;
  return static_cast<std::int32_t>(
      static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms)));
}

// Tells which of the servers asked each reply came from (QueryServers says
// how). Each server's first answer takes it; later ones from its address
// and port are its again.
class Sources {
 public:
  Sources(const std::vector<ListedServer>& servers, std::size_t asked)
      : servers_(servers), asked_(asked) {}

  std::int32_t Of(Sender sender) {
    std::size_t heard = asked_;      // its address and port, answered
    std::size_t elsewhere = asked_;  // its address only, not answered
    for (std::size_t i = 0; i < asked_; ++i) {
      const ListedServer& server = servers_[i];
      if (server.address != sender.address) continue;
      if (server.port == sender.port) {
        if (!answered_[i]) return Take(i);
        if (heard == asked_) heard = i;
      } else if (!answered_[i] && elsewhere == asked_) {
        elsewhere = i;
      }
    }
    if (heard < asked_) return static_cast<std::int32_t>(heard);
    if (elsewhere < asked_) return Take(elsewhere);
    return kNoSource;
  }

 private:
  std::int32_t Take(std::size_t i) {
    answered_[i] = true;
    return static_cast<std::int32_t>(i);
  }

  const std::vector<ListedServer>& servers_;
  std::size_t asked_;
  bool answered_[kMaxServers] = {};
};

// When collecting began, by the tick and by the counter.
struct CollectStart {
  std::uint32_t tick_ms;
  std::int64_t counter;
  std::int64_t frequency;
};

// One reply into its slot, with its time, and into the trace.
void FillSlot(Platform& platform, ServerRecord& slot, const Arrival& reply,
              const CollectStart& start, Trace& trace) {
  const std::int64_t t1 = platform.Counter();
  // Without a counter the tick is the only clock there is.
  slot.ping = start.frequency != 0
                  ? CounterToMs(start.counter, t1, start.frequency)
                  : static_cast<std::int32_t>(
                        ElapsedMs(start.tick_ms, platform.TickMs()));
  char dotted[kDottedAddressBytes];
  FormatDottedAddress(reply.sender.address, dotted);
  CopyTextField(slot.address, dotted);
  DecodeStatusReply(slot, reply.data, reply.length);
  WriteRecord(trace, ReplyRecord{dotted, std::nullopt, slot.ping,
                                 static_cast<std::uint32_t>(reply.length)});
}

}  // namespace

std::optional<SweepResult> QueryServers(
    Platform& platform, const std::vector<ListedServer>& servers,
    ServerRecord (&slots)[kMaxServers], std::int64_t frequency, Trace& trace) {
  ScopedSocket socket(platform, platform.OpenUdp());
  platform.SetNonBlocking(socket.get());
  platform.SetReceiveBufferSize(socket.get(), kReceiveBufferBytes);

  const std::size_t asked =
      std::min(servers.size(), static_cast<std::size_t>(kMaxServers));
  std::vector<char> datagram;
  std::optional<EarlyReplies> early;
  try {
    datagram.resize(kMaxDatagramBytes);
    early.emplace(asked);
  } catch (const std::bad_alloc&) {
    WriteRecord(trace, SweepOutOfMemoryRecord{});
    return std::nullopt;  // nothing sent, the slots as they were
  }

  const std::size_t sent =
      SendQueries(platform, socket.get(), servers, asked, *early, trace);

  const std::uint32_t start = platform.TickMs();
  std::memset(slots, 0, sizeof slots);
  // Reply times count from here: the time since the list line is what the
  // earliest queries' replies may seem to lose.
  const CollectStart collect{start, platform.Counter(), frequency};
  WriteRecord(trace, CollectingRecord{kCollectWindowMs});
  SweepResult result;
  Sources sources(servers, asked);
  std::size_t received = 0;

  if (ElapsedMs(start, platform.TickMs()) < kCollectWindowMs) {
    for (;;) {
      if (received >= sent) break;

      const Arrival next =
          NextArrival(platform, socket.get(), *early, datagram, trace);
      if (next.length > 0) {
        FillSlot(platform, slots[received], next, collect, trace);
        result.source[received] = sources.Of(next.sender);
        ++received;
      }

      const std::uint32_t elapsed = ElapsedMs(start, platform.TickMs());
      if (elapsed >= kCollectWindowMs) break;
      // Nothing was read: sleep until a reply comes or the window closes.
      if (next.nothing_read)
        platform.WaitReadable(socket.get(), kCollectWindowMs - elapsed);
    }
  }
  result.count = static_cast<std::int32_t>(received);
  if (trace.on()) {
    WriteRecord(trace,
                SweepEndRecord{static_cast<std::uint32_t>(received),
                               static_cast<std::uint32_t>(sent),
                               static_cast<std::uint32_t>(sent - received)});
    TraceLeftovers(platform, socket.get(), trace,
                   received >= sent ? ReplyDrop::kTableFull : ReplyDrop::kLate);
  }
  return result;
}

}  // namespace ms
