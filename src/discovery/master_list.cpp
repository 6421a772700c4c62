#include "discovery/master_list.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/scoped_socket.h"

namespace ms {
namespace {

constexpr char kRequest[] = {'0', '0', '1'};
constexpr char kMessageEnd = '\x02';
constexpr char kHeadEnd = '\x01';
constexpr char kListTag[] = "101";
constexpr std::size_t kListTagBytes = 3;
// The tag, then one byte the master puts there that carries nothing.
constexpr std::size_t kListPrefixBytes = 4;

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
    return text_.compare(front_, kListTagBytes, kListTag) == 0;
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
  switch (outcome) {
    case MasterOutcome::kSocketFailed:
    case MasterOutcome::kSendFailed:
    case MasterOutcome::kReceiveFailed:
      result.failure = kResultSocketError;
      break;
    case MasterOutcome::kResolveFailed:
      result.failure = kResultResolveError;
      break;
    case MasterOutcome::kConnectFailed:
    case MasterOutcome::kConnectTimedOut:
      result.failure = kResultConnectError;
      break;
    default:
      break;
  }
  return result;
}

// Strictly four decimal parts of 0 to 255: such a host needs no lookup.
bool ParseDottedQuad(const std::string& text, Ipv4* address) {
  Ipv4 value = 0;
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    std::size_t digits = 0;
    unsigned part = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
      part = part * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || digits > 3 || part > 255) return false;
    value = (value << 8) | part;
    if (++parts < 4) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  if (i != text.size()) return false;
  *address = value;
  return true;
}

// "host:port" and, once known, " (a.b.c.d)" when the host is a name.
class MasterLabel {
 public:
  explicit MasterLabel(const MasterEndpoint& master) : master_(master) {}
  void Resolved(Ipv4 address, bool was_name) {
    if (was_name) FormatDotted(address, resolved_);
  }
  const char* host() const { return master_.host.c_str(); }
  unsigned port() const { return master_.port; }
  const char* resolved() const { return resolved_; }

 private:
  static void FormatDotted(Ipv4 a, char (&out)[24]) {
    std::snprintf(out, sizeof out, " (%u.%u.%u.%u)", (a >> 24) & 0xFFu,
                  (a >> 16) & 0xFFu, (a >> 8) & 0xFFu, a & 0xFFu);
  }
  const MasterEndpoint& master_;
  char resolved_[24] = "";
};

}  // namespace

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
  if (!socket.valid()) {
    trace.Line("master %s:%u: no socket could be created", label.host(),
               label.port());
    return Ended(MasterOutcome::kSocketFailed);
  }

  Ipv4 address = 0;
  const bool is_name = !ParseDottedQuad(master.host, &address);
  if (is_name && !platform.Resolve(master.host.c_str(), &address)) {
    trace.Line("master %s:%u: the name did not resolve", label.host(),
               label.port());
    return Ended(MasterOutcome::kResolveFailed);
  }
  label.Resolved(address, is_name);

  const std::uint32_t connect_start = trace.on() ? platform.TickMs() : 0;
  switch (
      platform.Connect(socket.get(), address, master.port, kConnectTimeoutMs)) {
    case ConnectOutcome::kConnected:
      break;
    case ConnectOutcome::kFailed:
      trace.Line("master %s:%u%s: connection refused or unreachable",
                 label.host(), label.port(), label.resolved());
      return Ended(MasterOutcome::kConnectFailed);
    case ConnectOutcome::kTimedOut:
      trace.Line(
          "master %s:%u%s: connection timed out after %u ms", label.host(),
          label.port(), label.resolved(),
          static_cast<unsigned>(ElapsedMs(connect_start, platform.TickMs())));
      return Ended(MasterOutcome::kConnectTimedOut);
  }
  if (!platform.Send(socket.get(), kRequest, sizeof kRequest)) {
    trace.Line("master %s:%u%s: the request could not be sent", label.host(),
               label.port(), label.resolved());
    return Ended(MasterOutcome::kSendFailed);
  }
  platform.SetNonBlocking(socket.get());

  const std::uint32_t start = platform.TickMs();
  char buffer[kMasterReadBytes];
  MessageText text;
  std::size_t received = 0;
  try {
    for (;;) {
      const ReadResult read =
          platform.Receive(socket.get(), buffer, sizeof buffer);
      bool would_block = false;
      if (read.bytes > 0) {
        // The reads are kept as zero-terminated text: whatever follows a
        // zero byte in one read is lost.
        const std::size_t got =
            std::min(static_cast<std::size_t>(read.bytes), sizeof buffer);
        received += got;
        const void* zero = std::memchr(buffer, '\0', got);
        text.Append(buffer, zero ? static_cast<std::size_t>(
                                       static_cast<const char*>(zero) - buffer)
                                 : got);
      } else if (read.bytes == 0) {
        trace.Line(
            "master %s:%u%s: closed the connection without a list "
            "(%u bytes received)",
            label.host(), label.port(), label.resolved(),
            static_cast<unsigned>(received));
        return Ended(MasterOutcome::kClosed);
      } else if (read.error == kErrorWouldBlock) {
        would_block = true;
      } else {
        trace.Line("master %s:%u%s: connection reset or failed (error %d)",
                   label.host(), label.port(), label.resolved(), read.error);
        return Ended(MasterOutcome::kReceiveFailed);
      }

      // At most one message is tested, and dropped, per pass.
      if (text.HasMessage()) {
        if (text.FrontIsList()) {
          MasterListResult result = Ended(MasterOutcome::kList);
          result.has_list = true;
          result.list_text = text.TakeList();
          trace.Line("master %s:%u%s: list of %u bytes", label.host(),
                     label.port(), label.resolved(),
                     static_cast<unsigned>(result.list_text.size()));
          return result;
        }
        text.DropMessage();
        trace.Line("master %s:%u%s: a message that is not a list, dropped",
                   label.host(), label.port(), label.resolved());
      }
      if (text.PendingBytes() > kMaxMessageBytes) {
        trace.Line("master %s:%u%s: over %u bytes without a complete message",
                   label.host(), label.port(), label.resolved(),
                   static_cast<unsigned>(kMaxMessageBytes));
        return Ended(MasterOutcome::kOverflow);
      }

      // The deadline is looked at only here, after the tests: a list that
      // completes in the pass where the time runs out is still used.
      const std::uint32_t elapsed = ElapsedMs(start, platform.TickMs());
      if (elapsed > kMasterWindowMs) {
        trace.Line(
            "master %s:%u%s: silent, no list within %u ms "
            "(%u bytes received)",
            label.host(), label.port(), label.resolved(),
            static_cast<unsigned>(kMasterWindowMs),
            static_cast<unsigned>(received));
        return Ended(MasterOutcome::kSilent);
      }

      // Nothing to read and nothing complete to test: the next pass would
      // only spin, so sleep until the master sends or the time is up.
      if (would_block && !text.HasMessage())
        platform.WaitReadable(socket.get(), kMasterWindowMs - elapsed + 1);
    }
  } catch (const std::bad_alloc&) {
    trace.Line("master %s:%u%s: out of memory", label.host(), label.port(),
               label.resolved());
    return Ended(MasterOutcome::kOutOfMemory);
  }
}

}  // namespace ms
