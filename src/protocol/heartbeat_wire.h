// The heartbeat: the datagram a game server registers itself with at a
// master, over UDP. Backslash-delimited keys and values,
// "\heartbeat\<query port>" and "\gamename\<name>" in any order, optionally
// "\statechanged\<n>"; other keys are ignored. Game servers write it with
// EncodeHeartbeat, masters read it with ParseHeartbeat, so both sides take
// the keys and limits from here. Pure: the address a heartbeat registers is
// the datagram's source, never a field of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ms {

// Where a master takes heartbeats unless told otherwise.
inline constexpr std::uint16_t kHeartbeatPort = 27900;

inline constexpr std::string_view kHeartbeatKey{"heartbeat"};
inline constexpr std::string_view kGameNameKey{"gamename"};
inline constexpr std::string_view kStateChangedKey{"statechanged"};
// statechanged 2: the server is going down.
inline constexpr int kStateGoingDown = 2;

// A heartbeat fits one small datagram; anything longer is not one.
inline constexpr std::size_t kMaxHeartbeatBytes = 1024;
inline constexpr std::size_t kMaxGameNameChars = 64;
// A statechanged value is a small number: at most this many digits.
inline constexpr std::size_t kMaxStateDigits = 3;

struct Heartbeat {
  // The port its status query goes to; 0 means the datagram's source port.
  std::uint16_t query_port = 0;
  std::string game_name;
  int state_changed = -1;  // -1 when the key is absent
};

enum class HeartbeatFault {
  kNone,
  kTooLarge,
  kNotKeyValue,  // not "\key\value..." text
  kNoPort,       // no "heartbeat" key, or its value is not 0 to 65535
  kNoGameName,   // no "gamename" key, or an empty or overlong one
  kBadState,     // a "statechanged" value that is not a small number
};

const char* Describe(HeartbeatFault fault);

// "\heartbeat\<port>\gamename\<name>", then "\statechanged\<n>" unless
// state_changed is negative. ParseHeartbeat gives the same heartbeat back
// when the name is 1 to kMaxGameNameChars printable characters other than
// a backslash and state_changed is -1 or at most kMaxStateDigits digits.
std::string EncodeHeartbeat(const Heartbeat& heartbeat);

// The heartbeat in datagram, or the first fault found; *heartbeat is left
// as it was on a fault.
HeartbeatFault ParseHeartbeat(std::string_view datagram, Heartbeat* heartbeat);

}  // namespace ms
