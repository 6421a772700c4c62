#include "discovery/master_list.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>

#include "discovery/server_list.h"
#include "discovery/wire.h"
#include "platform/scoped_socket.h"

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

struct OutcomePhrase {
  MasterOutcome outcome;
  const char* phrase;
};

// One phrase per outcome; the trace lines and ms-browse's reading of them
// both come from here.
constexpr OutcomePhrase kOutcomePhrases[] = {
    {MasterOutcome::kList, "list of"},
    {MasterOutcome::kSocketFailed, "no socket could be created"},
    {MasterOutcome::kResolveFailed, "the name did not resolve"},
    {MasterOutcome::kConnectFailed, "connection refused or unreachable"},
    {MasterOutcome::kConnectTimedOut, "connection timed out"},
    {MasterOutcome::kSendFailed, "the request could not be sent"},
    {MasterOutcome::kReceiveFailed, "connection reset or failed"},
    {MasterOutcome::kClosed, "closed the connection without a list"},
    {MasterOutcome::kSilent, "silent, no list"},
    {MasterOutcome::kOverflow, "over"},
    {MasterOutcome::kOutOfMemory, "out of memory"},
};

MasterListResult Ended(MasterOutcome outcome) {
  MasterListResult result;
  result.outcome = outcome;
  return result;
}

// "master host:port", and " (a.b.c.d)" once a name has been resolved: how
// the trace names the master in each of its lines.
class MasterLabel {
 public:
  explicit MasterLabel(const MasterEndpoint& master) {
    std::snprintf(text_, sizeof text_, "master %s:%u", master.host.c_str(),
                  static_cast<unsigned>(master.port));
  }
  void Resolved(Ipv4 address) {
    char dotted[kDottedAddressBytes];
    FormatDottedAddress(address, dotted);
    const std::size_t used = std::strlen(text_);
    std::snprintf(text_ + used, sizeof text_ - used, " (%s)", dotted);
  }
  const char* c_str() const { return text_; }

 private:
  // "master ", a host of up to 255 characters, ":65535", " (a.b.c.d)".
  char text_[7 + 255 + 6 + 18 + 1];
};

// "master host:port: phrase" for an outcome the trace gives no number for.
MasterOutcome Traced(Trace& trace, const MasterLabel& label,
                     MasterOutcome outcome) {
  trace.Line("%s: %s", label.c_str(), Phrase(outcome));
  return outcome;
}

// On the open socket: resolves the master's name when it is one, connects
// and sends the request. Nothing when the request went out; otherwise how
// it failed.
std::optional<MasterOutcome> SendRequest(Platform& platform,
                                         const MasterEndpoint& master,
                                         SocketHandle socket,
                                         MasterLabel& label, Trace& trace) {
  // A dotted address is used as it is; anything else is a name to look up.
  Ipv4 address = ParseDottedAddress(master.host);
  if (address == kAddressNone) {
    if (!platform.Resolve(master.host.c_str(), &address))
      return Traced(trace, label, MasterOutcome::kResolveFailed);
    label.Resolved(address);
  }

  const std::uint32_t connect_start = trace.on() ? platform.TickMs() : 0;
  switch (platform.Connect(socket, address, master.port, kConnectTimeoutMs)) {
    case ConnectOutcome::kConnected:
      break;
    case ConnectOutcome::kFailed:
      return Traced(trace, label, MasterOutcome::kConnectFailed);
    case ConnectOutcome::kTimedOut:
      trace.Line(
          "%s: %s after %u ms", label.c_str(),
          Phrase(MasterOutcome::kConnectTimedOut),
          static_cast<unsigned>(ElapsedMs(connect_start, platform.TickMs())));
      return MasterOutcome::kConnectTimedOut;
  }
  if (!platform.Send(socket, kListRequest.data(), kListRequest.size()))
    return Traced(trace, label, MasterOutcome::kSendFailed);
  return std::nullopt;
}

// Reads the master's stream until a list message is complete at the front
// of the text, the master closes or breaks the connection, too much text
// piles up, or kMasterWindowMs have passed.
MasterListResult ReadList(Platform& platform, SocketHandle socket,
                          const MasterLabel& label, Trace& trace) {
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
        trace.Line("%s: %s (%u bytes received)", label.c_str(),
                   Phrase(MasterOutcome::kClosed),
                   static_cast<unsigned>(received));
        return Ended(MasterOutcome::kClosed);
      case ReadStatus::kTooLarge:  // a stream has no datagrams: a failure
      case ReadStatus::kFailed:
        trace.Line("%s: %s (error %d)", label.c_str(),
                   Phrase(MasterOutcome::kReceiveFailed), read.error);
        return Ended(MasterOutcome::kReceiveFailed);
    }

    // At most one message is tested, and dropped, per pass.
    if (text.HasMessage()) {
      if (text.FrontIsList()) {
        MasterListResult result = Ended(MasterOutcome::kList);
        result.has_list = true;
        result.list_text = text.TakeList();
        trace.Line("%s: %s %u bytes", label.c_str(),
                   Phrase(MasterOutcome::kList),
                   static_cast<unsigned>(result.list_text.size()));
        return result;
      }
      text.DropMessage();
      trace.Line("%s: a message that is not a list, dropped", label.c_str());
    }
    if (text.PendingBytes() > kMaxMessageBytes) {
      trace.Line("%s: %s %u bytes without a complete message", label.c_str(),
                 Phrase(MasterOutcome::kOverflow),
                 static_cast<unsigned>(kMaxMessageBytes));
      return Ended(MasterOutcome::kOverflow);
    }

    // The deadline is looked at only here, after the tests: a list that
    // completes in the pass where the time runs out is still used.
    const std::uint32_t elapsed = ElapsedMs(start, platform.TickMs());
    if (elapsed > kMasterWindowMs) {
      trace.Line("%s: %s within %u ms (%u bytes received)", label.c_str(),
                 Phrase(MasterOutcome::kSilent),
                 static_cast<unsigned>(kMasterWindowMs),
                 static_cast<unsigned>(received));
      return Ended(MasterOutcome::kSilent);
    }

    // Nothing to read and nothing complete to test: the next pass would
    // only spin, so sleep until the master sends or the time is up.
    if (read.status == ReadStatus::kWouldBlock && !text.HasMessage())
      platform.WaitReadable(socket, kMasterWindowMs - elapsed + 1);
  }
}

}  // namespace

const char* Phrase(MasterOutcome outcome) {
  for (const OutcomePhrase& entry : kOutcomePhrases)
    if (entry.outcome == outcome) return entry.phrase;
  return "?";
}

std::optional<MasterOutcome> MasterOutcomeOfPhrase(std::string_view text) {
  for (const OutcomePhrase& entry : kOutcomePhrases)
    if (BeginsWithPhrase(text, entry.phrase)) return entry.outcome;
  return std::nullopt;
}

bool FailedFast(MasterOutcome outcome) {
  switch (outcome) {
    case MasterOutcome::kSocketFailed:
    case MasterOutcome::kResolveFailed:
    case MasterOutcome::kConnectFailed:
    case MasterOutcome::kConnectTimedOut:
    case MasterOutcome::kSendFailed:
    case MasterOutcome::kReceiveFailed:
    case MasterOutcome::kClosed:
      return true;
    default:
      return false;
  }
}

MasterListResult FetchMasterList(Platform& platform,
                                 const MasterEndpoint& master, Trace& trace) {
  MasterLabel label(master);
  ScopedSocket socket(platform, platform.OpenTcp());
  if (!socket.valid())
    return Ended(Traced(trace, label, MasterOutcome::kSocketFailed));
  if (const std::optional<MasterOutcome> failed =
          SendRequest(platform, master, socket.get(), label, trace))
    return Ended(*failed);
  platform.SetNonBlocking(socket.get());
  try {
    return ReadList(platform, socket.get(), label, trace);
  } catch (const std::bad_alloc&) {
    return Ended(Traced(trace, label, MasterOutcome::kOutOfMemory));
  }
}

}  // namespace ms
