#include "listing.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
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

std::vector<std::string> FriendsOn(const ServerRecord& r, const Filter& o) {
  std::vector<std::string> names;
  for (const PlayerEntry& p : r.players) {
    if (!HasPlayer(p)) continue;
    const std::string name = FieldText(p.name, sizeof p.name);
    for (const std::string& wanted : o.friends)
      if (!wanted.empty() && Contains(name, Lower(wanted))) {
        names.push_back(name);
        break;
      }
  }
  return names;
}

Listing BuildListing(const std::vector<ServerRecord>& replies, const Filter& o,
                     const std::vector<std::string>& favourites,
                     const std::vector<ServerRecord>& direct) {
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
  const std::string gametype = Lower(o.gametype);
  const bool watching = o.friends_first;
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
    if (!o.friends.empty() && !watching && FriendsOn(r, o).empty())
      return false;
    return true;
  };

  // Favourites in the order the user keeps them, each once.
  std::map<std::string, std::size_t> favourite_rank;
  for (const std::string& f : favourites)
    favourite_rank.emplace(f, favourite_rank.size());
  std::vector<Shown> pinned(favourite_rank.size());
  std::vector<bool> pinned_found(favourite_rank.size(), false);
  auto pin = [&](const ServerRecord& r, Heard heard) {
    const auto it = favourite_rank.find(Endpoint(r));
    if (it == favourite_rank.end() || pinned_found[it->second]) return false;
    pinned[it->second].record = r;
    pinned[it->second].heard = heard;
    pinned_found[it->second] = true;
    return true;
  };

  std::vector<Shown> others;
  for (const ServerRecord& r : servers)
    if (!pin(r, Heard::kList) && wanted(r)) others.push_back({r});
  for (const ServerRecord& r : direct)
    if (pin(r, Heard::kDirect)) ++listing.favourites_direct;
  for (const auto& [endpoint, rank] : favourite_rank) {
    Shown& f = pinned[rank];
    f.favourite = true;
    if (pinned_found[rank]) continue;
    std::memset(&f.record, 0, sizeof f.record);
    const std::size_t colon = endpoint.rfind(':');
    std::strncpy(f.record.address, endpoint.substr(0, colon).c_str(),
                 sizeof f.record.address - 1);
    f.record.hostport =
        static_cast<std::uint16_t>(std::atoi(endpoint.c_str() + colon + 1));
    f.heard = Heard::kNone;
    ++listing.favourites_silent;
  }

  auto before = [&](const Shown& x, const Shown& y) {
    const ServerRecord& a = x.record;
    const ServerRecord& b = y.record;
    if (o.sort == "name") return std::strcmp(a.hostname, b.hostname) < 0;
    if (o.sort == "map") return std::strcmp(a.mapname, b.mapname) < 0;
    if (o.sort == "players") return a.numplayers > b.numplayers;
    return a.ping < b.ping;
  };
  std::stable_sort(others.begin(), others.end(), before);
  if (o.reverse) std::reverse(others.begin(), others.end());
  // While watching, the servers a friend is on come right after the
  // favourites, so a short screen still shows them.
  for (Shown& s : pinned) s.friend_here = !FriendsOn(s.record, o).empty();
  for (Shown& s : others) s.friend_here = !FriendsOn(s.record, o).empty();
  if (watching)
    std::stable_partition(others.begin(), others.end(),
                          [](const Shown& s) { return s.friend_here; });

  listing.servers = std::move(pinned);
  listing.servers.insert(listing.servers.end(), others.begin(), others.end());
  for (const Shown& s : listing.servers) listing.players += s.record.numplayers;
  return listing;
}

std::string FiltersText(const Filter& o) {
  std::vector<std::string> filters;
  auto text = [](const std::string& value) {
    return value.find(' ') == std::string::npos ? value : "\"" + value + "\"";
  };
  if (o.not_empty) filters.push_back("--not-empty");
  if (o.not_full) filters.push_back("--not-full");
  if (o.no_locked) filters.push_back("--no-locked");
  if (o.max_ping >= 0)
    filters.push_back("--max-ping " + std::to_string(o.max_ping));
  if (!o.gametype.empty()) filters.push_back("--gametype " + text(o.gametype));
  if (!o.map.empty()) filters.push_back("--map " + text(o.map));
  if (!o.name.empty()) filters.push_back("--name " + text(o.name));
  if (!o.friends_first)
    for (const std::string& f : o.friends)
      filters.push_back("--player " + text(f));
  std::string joined;
  for (const std::string& f : filters)
    joined += (joined.empty() ? "" : ", ") + f;
  return joined;
}

std::string NoMatchSentence(const Listing& listing, const Filter& o) {
  if (listing.answered == 0) return {};
  for (const Shown& s : listing.servers)
    if (s.heard == Heard::kList && !s.favourite) return {};
  const std::string filters = FiltersText(o);
  if (filters.empty()) return {};
  return "0 of " + std::to_string(listing.answered) +
         (listing.answered == 1 ? " server matches " : " servers match ") +
         filters;
}

}  // namespace ms_browse
