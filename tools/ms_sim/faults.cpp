#include "faults.h"

namespace ms_sim {
namespace {

// Printable bytes, never a message end; no two neighbours alike.
std::string Garbage() {
  std::string bytes(4096, ' ');
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>(0x20 + (i * 7) % 90);
  return bytes;
}

std::string Content(Bytes bytes, const std::string& list) {
  switch (bytes) {
    case Bytes::kNothing:
      return {};
    case Bytes::kList:
      return list;
    case Bytes::kEmptyList:
      return ListMessage({});
    case Bytes::kNoise:
      return std::string("\\basic\\\\secure\\NOISE") + ms::kMessageEnd;
    case Bytes::kGarbage:
      return Garbage();
  }
  return {};
}

}  // namespace

MasterScript ScriptFor(const MasterFault& fault, const std::string& list) {
  return {Content(fault.first, list), Content(fault.later, list),
          fault.piece_bytes, fault.pause_ms, fault.end};
}

void ApplyReplyFault(const ReplyFault& fault, GameServer* server) {
  server->copies = fault.copies;
  if (fault.reply_bytes == kReplyAsItIs) return;
  // Padded with a filler pair, so a padded reply still reads as pairs.
  const std::string key = "\\padding\\";
  const auto size = static_cast<std::size_t>(fault.reply_bytes);
  std::string& reply = server->reply;
  if (reply.size() + key.size() < size)
    reply += key + std::string(size - reply.size() - key.size(), 'x');
  reply.resize(size, 'x');
}

}  // namespace ms_sim
