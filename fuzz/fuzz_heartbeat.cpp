// Any datagram at the heartbeat port: parsed without reading past it, and
// what is accepted holds only what the rules allow.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "heartbeat.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view datagram(reinterpret_cast<const char*>(data), size);
  ms_master::Heartbeat heartbeat;
  const ms_master::HeartbeatFault fault =
      ms_master::ParseHeartbeat(datagram, &heartbeat);
  if (fault != ms_master::HeartbeatFault::kNone) return 0;
  if (size > ms_master::kMaxHeartbeatBytes || datagram.front() != '\\')
    std::abort();
  if (heartbeat.game_name.empty() ||
      heartbeat.game_name.size() > ms_master::kMaxGameNameChars)
    std::abort();
  for (char c : heartbeat.game_name)
    if (c == '\\' || static_cast<unsigned char>(c) < 0x21) std::abort();
  if (datagram.find("heartbeat") == std::string_view::npos) std::abort();
  if (heartbeat.state_changed > 999) std::abort();
  return 0;
}
