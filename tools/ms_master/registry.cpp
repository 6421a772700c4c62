/*
 * Holds Registry's construction and read-only views, plus SpreadOver and Verified. Listed gives
 * the servers in ShareOut's order, and ListMessage builds the client list from that order.
 */
#include "registry.h"

#include <algorithm>

namespace ms_master {

// Spreads servers over a period by their address, the same on every run.
std::int64_t SpreadOver(const Endpoint& e, std::int64_t period_ms) {
  // A period of 0 or less would make the modulo undefined.
  if (period_ms <= 0) return 0;
  // Packs address and port into 64 bits, then mixes them with xor-shifts and a multiply so that
  // neighbouring endpoints land far apart.
  std::uint64_t h = (static_cast<std::uint64_t>(e.address) << 16) | e.port;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return static_cast<std::int64_t>(h % static_cast<std::uint64_t>(period_ms));
}

bool Verified(const ServerState& server) {
  // An answer that still waits for its confirmation does not count.
  return (server.known_by & kByFile) ||
         (!server.last_reply.empty() && server.unlisted_answers == 0);
}

Registry::Registry(RegistryOptions options) : options_(options) {
  // The history is 32 bits wide, so expire stays within 1 to 32. mask_ keeps its low expire bits:
  // expire 3 gives 0b111. 32 is handled apart because 1u << 32 is undefined.
  options_.expire = std::clamp(options_.expire, 1, 32);
  options_.interval_ms = std::max<std::int64_t>(options_.interval_ms, 1);
  mask_ = options_.expire == 32 ? 0xFFFFFFFFu : (1u << options_.expire) - 1;
}

int Registry::PlayersOnline() const {
  int players = 0;
  for (const ServerState* s : Listed())
    if (s->has_record) players += s->record.numplayers;
  return players;
}

std::vector<const ServerState*> Registry::Listed() const {
  std::vector<const ServerState*> listed;
  for (const auto& [endpoint, server] : servers_)
    if (server.listed) listed.push_back(&server);
  ShareOut(listed);
  return listed;
}

std::shared_ptr<const std::string> Registry::ListMessage() {
  // The cached message is reused until Changed clears it.
  if (auto current = served_.Current()) return current;
  return served_.For(Listed());
}

std::vector<Event> Registry::TakeEvents() {
  std::vector<Event> events;
  events.swap(events_);
  return events;
}

}  // namespace ms_master
