// The datagram a game server sends to register itself: backslash-delimited
// keys and values, "\heartbeat\<query port>" and "\gamename\<name>" in any
// order, optionally "\statechanged\<n>"; other keys are ignored. Pure: the
// address it registers is the datagram's source, never a field of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ms_master {

// A heartbeat fits one small datagram; anything longer is not one.
inline constexpr std::size_t kMaxHeartbeatBytes = 1024;
inline constexpr std::size_t kMaxGameNameChars = 64;
// statechanged 2: the server is going down.
inline constexpr int kStateGoingDown = 2;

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

// The heartbeat in datagram, or the first fault found.
HeartbeatFault ParseHeartbeat(std::string_view datagram, Heartbeat* heartbeat);

}  // namespace ms_master
