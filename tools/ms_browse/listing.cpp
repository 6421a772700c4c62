#include "listing.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "discovery/reply_decoder.h"
#include "text.h"

namespace ms_browse {
namespace {

bool Contains(const std::string& text, const std::string& lowered_part) {
  return Lower(text).find(lowered_part) != std::string::npos;
}

}  // namespace

std::string FieldText(const char* field, std::size_t size) {
  return std::string(field, strnlen(field, size));
}

bool HasPlayer(const PlayerEntry& p) {
  return p.name[0] || p.race || p.score || p.ping;
}

std::string Endpoint(const ServerRecord& r) {
  return FieldText(r.address, sizeof r.address) + ":" +
         std::to_string(r.hostport);
}

Listing BuildListing(const std::vector<ServerRecord>& replies,
                     const Options& o) {
  Listing listing;
  // Replies come in order of arrival: the first of a server's replies is
  // the one with its true reply time.
  std::set<std::string> seen;
  std::vector<ServerRecord> servers;
  for (const ServerRecord& r : replies) {
    if (!seen.insert(Endpoint(r)).second) {
      ++listing.merged;
      continue;
    }
    servers.push_back(r);
  }
  listing.answered = servers.size();

  const std::string map = Lower(o.map);
  const std::string name = Lower(o.name);
  const std::string player = Lower(o.player);
  const std::string gametype = Lower(o.gametype);
  auto wanted = [&](const ServerRecord& r) {
    if (o.not_empty && r.numplayers == 0) return false;
    if (o.not_full && r.numplayers >= r.maxplayers) return false;
    if (o.no_locked && r.lock) return false;
    if (o.max_ping >= 0 && r.ping > o.max_ping) return false;
    if (!gametype.empty() &&
        Lower(std::string(ms::GameTypeName(r.gametype))) != gametype)
      return false;
    if (!map.empty() && !Contains(FieldText(r.mapname, sizeof r.mapname), map))
      return false;
    if (!name.empty() &&
        !Contains(FieldText(r.hostname, sizeof r.hostname), name))
      return false;
    if (!player.empty()) {
      const bool found = std::any_of(
          std::begin(r.players), std::end(r.players),
          [&](const PlayerEntry& p) {
            return HasPlayer(p) &&
                   Contains(FieldText(p.name, sizeof p.name), player);
          });
      if (!found) return false;
    }
    return true;
  };
  for (const ServerRecord& r : servers)
    if (wanted(r)) listing.servers.push_back(r);

  auto before = [&](const ServerRecord& a, const ServerRecord& b) {
    if (o.sort == "name") return std::strcmp(a.hostname, b.hostname) < 0;
    if (o.sort == "map") return std::strcmp(a.mapname, b.mapname) < 0;
    if (o.sort == "players") return a.numplayers > b.numplayers;
    return a.ping < b.ping;
  };
  std::stable_sort(listing.servers.begin(), listing.servers.end(), before);
  if (o.reverse) std::reverse(listing.servers.begin(), listing.servers.end());
  for (const ServerRecord& r : listing.servers) listing.players += r.numplayers;
  return listing;
}

}  // namespace ms_browse
