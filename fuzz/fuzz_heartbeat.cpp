// Any datagram at the heartbeat port: parsed without reading past it, what
// is accepted holds only what the rules allow, and written again it reads
// back as the same heartbeat.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/heartbeat_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view datagram(reinterpret_cast<const char*>(data), size);
  ms::Heartbeat heartbeat;
  const ms::HeartbeatFault fault = ms::ParseHeartbeat(datagram, &heartbeat);
  if (fault != ms::HeartbeatFault::kNone) return 0;
  if (size > ms::kMaxHeartbeatBytes || datagram.front() != '\\') std::abort();
  if (heartbeat.game_name.empty() ||
      heartbeat.game_name.size() > ms::kMaxGameNameChars)
    std::abort();
  for (char c : heartbeat.game_name)
    if (c == '\\' || static_cast<unsigned char>(c) < 0x21) std::abort();
  if (datagram.find(ms::kHeartbeatKey) == std::string_view::npos) std::abort();
  if (heartbeat.state_changed > 999) std::abort();

  const std::string encoded = ms::EncodeHeartbeat(heartbeat);
  ms::Heartbeat again;
  if (ms::ParseHeartbeat(encoded, &again) != ms::HeartbeatFault::kNone)
    std::abort();
  if (again.query_port != heartbeat.query_port ||
      again.game_name != heartbeat.game_name ||
      again.state_changed != heartbeat.state_changed)
    std::abort();
  return 0;
}
