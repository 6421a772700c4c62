/*
 * Writes and reads heartbeat datagrams as backslash-separated key/value text. EncodeHeartbeat
 * writes the port and game name, and adds the state only when it is not negative. ParseHeartbeat
 * checks the size and shape, takes the first port, game name and state it meets, and skips any
 * other key. Describe gives words for each fault ParseHeartbeat can return.
 */
#include "protocol/heartbeat_wire.h"

#include <optional>
#include <utility>

namespace ms {
namespace {

// A decimal number of at most `digits` digits, nothing else.
std::optional<unsigned> Decimal(std::string_view text, std::size_t digits) {
  // An empty text, or one longer than digits, is refused before any digit is summed, which bounds
  // the value; a sign or space is refused inside the loop.
  if (text.empty() || text.size() > digits) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

// Only visible ASCII passes: space, control bytes and bytes above 0x7E fail. An empty text passes,
// so callers check emptiness themselves.
bool Printable(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x21 ||
        static_cast<unsigned char>(c) > 0x7E)
      return false;
  return true;
}

// Each pair is written as backslash, key, backslash, value, so the datagram starts with the
// backslash ParseHeartbeat demands. Nothing is escaped.
void AppendPair(std::string& datagram, std::string_view key,
                std::string_view value) {
  datagram += '\\';
  datagram.append(key);
  datagram += '\\';
  datagram.append(value);
}

}  // namespace

// No default: a fault added without its words does not compile.
const char* Describe(HeartbeatFault fault) {
  switch (fault) {
    case HeartbeatFault::kNone:
      return "a heartbeat";
    case HeartbeatFault::kTooLarge:
      return "too large";
    case HeartbeatFault::kNotKeyValue:
      return "not key/value text";
    case HeartbeatFault::kNoPort:
      return "no heartbeat port";
    case HeartbeatFault::kNoGameName:
      return "no game name";
    case HeartbeatFault::kBadState:
      return "a bad statechanged";
  }
  return "unusable";  // not a HeartbeatFault
}

std::string EncodeHeartbeat(const Heartbeat& heartbeat) {
  std::string datagram;
  AppendPair(datagram, kHeartbeatKey, std::to_string(heartbeat.query_port));
  AppendPair(datagram, kGameNameKey, heartbeat.game_name);
  // A negative state_changed is left out, the same value the parser treats as not yet seen.
  if (heartbeat.state_changed >= 0)
    AppendPair(datagram, kStateChangedKey,
               std::to_string(heartbeat.state_changed));
  return datagram;
}

HeartbeatFault ParseHeartbeat(std::string_view datagram, Heartbeat* heartbeat) {
  if (datagram.size() > kMaxHeartbeatBytes) return HeartbeatFault::kTooLarge;
  if (datagram.empty() || datagram.front() != '\\')
    return HeartbeatFault::kNotKeyValue;
  datagram.remove_prefix(1);
  // A line end after the last value is allowed: some servers send one.
  while (!datagram.empty() &&
         (datagram.back() == '\n' || datagram.back() == '\r'))
    datagram.remove_suffix(1);

  Heartbeat found;
  bool have_port = false;
  bool have_name = false;
  // Trace of \a\1\b once the leading backslash is dropped: key a, value 1, then key b with an
  // empty value running to the end. A key with no backslash after it, or an empty key from two
  // backslashes in a row, is not key/value text.
  while (!datagram.empty()) {
    const std::size_t key_end = datagram.find('\\');
    if (key_end == std::string_view::npos || key_end == 0)
      return HeartbeatFault::kNotKeyValue;
    const std::string_view key = datagram.substr(0, key_end);
    if (!Printable(key)) return HeartbeatFault::kNotKeyValue;
    datagram.remove_prefix(key_end + 1);
    const std::size_t value_end = datagram.find('\\');
    const std::string_view value = datagram.substr(0, value_end);
    // With no further backslash, the value runs to the end and the loop stops; a backslash after
    // the last value also empties the text.
    datagram.remove_prefix(value_end == std::string_view::npos ? datagram.size()
                                                               : value_end + 1);
    // The first of a repeated key holds.
    if (key == kHeartbeatKey && !have_port) {
      const std::optional<unsigned> port = Decimal(value, 5);
      // Five digits allow 99999, so this range check turns away values such as 65536.
      if (!port || *port > 65535) return HeartbeatFault::kNoPort;
      found.query_port = static_cast<std::uint16_t>(*port);
      have_port = true;
    } else if (key == kGameNameKey && !have_name) {
      if (value.empty() || value.size() > kMaxGameNameChars ||
          !Printable(value))
        return HeartbeatFault::kNoGameName;
      found.game_name.assign(value);
      have_name = true;
    } else if (key == kStateChangedKey && found.state_changed < 0) {
      const std::optional<unsigned> state = Decimal(value, kMaxStateDigits);
      if (!state) return HeartbeatFault::kBadState;
      found.state_changed = static_cast<int>(*state);
    }
  }
  // Every fault returns before this point, so the caller's Heartbeat is written only on success.
  if (!have_port) return HeartbeatFault::kNoPort;
  if (!have_name) return HeartbeatFault::kNoGameName;
  *heartbeat = std::move(found);
  return HeartbeatFault::kNone;
}

}  // namespace ms
