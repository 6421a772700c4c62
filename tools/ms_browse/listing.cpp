/*
 * Turns the refresh's replies into what is shown. Repeated replies from one address and port are
 * dropped, keeping the first. Favourites are set aside into fixed rows in the user's order, and
 * the rest is filtered and sorted, then appended after them. Wanted holds lower-cased copies of
 * the filter texts, so each check lowers only the record's own fields. Pinned takes Pin calls,
 * first for the refresh's replies and then for the direct ones, and Rows must come last because it
 * moves its rows out.
 */
#include "listing.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "protocol/reply_decoder.h"
#include "protocol/server_list.h"
#include "text.h"

namespace ms_browse {
namespace {

// Only text is lowered, so the part must already be lower case; an empty part matches every text,
// which is why callers test for empty first.
bool Contains(const std::string& text, const std::string& lowered_part) {
  return Lower(text).find(lowered_part) != std::string::npos;
}

}  // namespace

// strnlen stops at the first NUL or at size, so a field filled to its end without a terminator
// still gives at most size characters.
std::string FieldText(const char* field, std::size_t size) {
  return std::string(field, strnlen(field, size));
}

// A slot counts as a player when any of these is not zero; an all-zero slot, name included, is an
// unused one.
bool HasPlayer(const PlayerEntry& p) {
  return p.name[0] || p.race || p.score || p.ping;
}

// A host name in the address field gives nullopt, because only a numeric address can be compared
// with the favourites' endpoints.
std::optional<ms::Endpoint> EndpointOf(const ServerRecord& r) {
  const std::optional<ms::Host> host =
      ms::ParseHost(FieldText(r.address, sizeof r.address));
  if (!host || !host->is_address) return std::nullopt;
  return ms::Endpoint{host->address, r.hostport};
}

std::string EndpointText(const ServerRecord& r) {
  return FieldText(r.address, sizeof r.address) + ":" +
         std::to_string(r.hostport);
}

// The break lists each player once, even when several --player texts match it; empty texts never
// match, and with no texts the result is empty.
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

namespace {

// Whether a server passes the filters. Texts are compared in any case.
class Wanted {
 public:
  // o_ is a reference, so the Filter must outlive this object, as it does inside BuildListing.
  explicit Wanted(const Filter& o)
      : o_(o),
        map_(Lower(o.map)),
        name_(Lower(o.name)),
        gametype_(Lower(o.gametype)) {}

  bool operator()(const ServerRecord& r) const {
    if (o_.not_empty && r.numplayers == 0) return false;
    // A server that reports maxplayers 0 counts as full here.
    if (o_.not_full && r.numplayers >= r.maxplayers) return false;
    if (o_.no_locked && r.lock) return false;
    // The limit is kept: with --max-ping 50 a server at 50 ms passes and one at 51 ms does not.
    if (o_.max_ping >= 0 && r.ping > o_.max_ping) return false;
    // The game type must match the library's name as a whole, not as a part of it.
    if (!gametype_.empty() &&
        Lower(std::string(ms::GameTypeName(r.gametype))) != gametype_)
      return false;
    if (!map_.empty() &&
        !Contains(FieldText(r.mapname, sizeof r.mapname), map_))
      return false;
    if (!name_.empty() &&
        !Contains(FieldText(r.hostname, sizeof r.hostname), name_))
      return false;
    // With friends_first the friends hide nothing; BuildListing moves their servers forward
    // instead.
    if (!o_.friends.empty() && !o_.friends_first && FriendsOn(r, o_).empty())
      return false;
    return true;
  }

 private:
  const Filter& o_;
  std::string map_;
  std::string name_;
  std::string gametype_;
};

// The favourites' rows, in the order the user keeps them, each once: the
// reply of each as it is found, a row with only its address for those
// never found.
class Pinned {
 public:
  // A repeated endpoint is not inserted again, so it keeps its first rank and the ranks stay
  // dense: A, B, A gives A 0 and B 1, and two rows.
  explicit Pinned(const std::vector<ms::Endpoint>& favourites) {
    for (const ms::Endpoint& f : favourites) rank_.emplace(f, rank_.size());
    rows_.resize(rank_.size());
    found_.resize(rank_.size(), false);
  }

  // False when r is no favourite or one already found.
  bool Pin(const ServerRecord& r, Heard heard) {
    const std::optional<ms::Endpoint> endpoint = EndpointOf(r);
    if (!endpoint) return false;
    const auto it = rank_.find(*endpoint);
    // Only the first reply of a favourite is pinned, so a refresh reply, which is pinned first,
    // wins over a direct one.
    if (it == rank_.end() || found_[it->second]) return false;
    rows_[it->second].record = r;
    rows_[it->second].heard = heard;
    found_[it->second] = true;
    return true;
  }

  // The rows; counts those never found in *silent.
  std::vector<Shown> Rows(std::size_t* silent) {
    // The map is walked in endpoint order, but each row is written at its rank, so the rows keep
    // the user's order.
    for (const auto& [endpoint, rank] : rank_) {
      Shown& f = rows_[rank];
      f.favourite = true;
      if (found_[rank]) continue;
      std::memset(&f.record, 0, sizeof f.record);
      char dotted[ms::kDottedAddressBytes];
      ms::FormatDottedAddress(endpoint.address, dotted);
      static_assert(sizeof dotted <= sizeof f.record.address);
      // The whole dotted buffer is copied, terminator included; the static_assert keeps it within
      // the field.
      std::memcpy(f.record.address, dotted, sizeof dotted);
      f.record.hostport = endpoint.port;
      f.heard = Heard::kNone;
      // Adds to *silent rather than setting it, so the count must start at zero, as Listing's
      // field does.
      ++*silent;
    }
    // The rows are moved out, so Rows can be called only once.
    return std::move(rows_);
  }

 private:
  std::map<ms::Endpoint, std::size_t> rank_;
  std::vector<Shown> rows_;
  std::vector<bool> found_;
};

// stable_sort keeps arrival order among equal keys; players sorts most first, ping least first,
// and any other value sorts by ping.
void Sort(std::vector<Shown>& servers, const Filter& o) {
  auto before = [&](const Shown& x, const Shown& y) {
    const ServerRecord& a = x.record;
    const ServerRecord& b = y.record;
    if (o.sort == "name") return std::strcmp(a.hostname, b.hostname) < 0;
    if (o.sort == "map") return std::strcmp(a.mapname, b.mapname) < 0;
    if (o.sort == "players") return a.numplayers > b.numplayers;
    return a.ping < b.ping;
  };
  std::stable_sort(servers.begin(), servers.end(), before);
  if (o.reverse) std::reverse(servers.begin(), servers.end());
}

}  // namespace

Listing BuildListing(const std::vector<ServerRecord>& replies, const Filter& o,
                     const std::vector<ms::Endpoint>& favourites,
                     const std::vector<ServerRecord>& direct) {
  Listing listing;
  // Replies come in order of arrival: the first of a server's replies is
  // the one with its true reply time.
  std::set<ms::Endpoint> seen;
  std::vector<ServerRecord> servers;
  for (const ServerRecord& r : replies) {
    const std::optional<ms::Endpoint> endpoint = EndpointOf(r);
    // A record without an endpoint is never merged and always kept.
    if (endpoint && !seen.insert(*endpoint).second) {
      ++listing.merged;
      continue;
    }
    servers.push_back(r);
  }
  listing.answered = servers.size();

  const Wanted wanted(o);
  Pinned pinned(favourites);
  std::vector<Shown> others;
  for (const ServerRecord& r : servers)
    if (!pinned.Pin(r, Heard::kList) && wanted(r)) others.push_back({r});
  for (const ServerRecord& r : direct)
    if (pinned.Pin(r, Heard::kDirect)) ++listing.favourites_direct;
  listing.servers = pinned.Rows(&listing.favourites_silent);

  Sort(others, o);
  // While watching, the servers a friend is on come right after the
  // favourites, so a short screen still shows them.
  for (Shown& s : listing.servers)
    s.friend_here = !FriendsOn(s.record, o).empty();
  for (Shown& s : others) s.friend_here = !FriendsOn(s.record, o).empty();
  // The partition is stable and runs after the sort, so each group keeps its sorted order.
  if (o.friends_first)
    std::stable_partition(others.begin(), others.end(),
                          [](const Shown& s) { return s.friend_here; });

  listing.servers.insert(listing.servers.end(), others.begin(), others.end());
  // Silent favourites have zeroed records, so they add nothing to the player count.
  for (const Shown& s : listing.servers) listing.players += s.record.numplayers;
  return listing;
}

std::string FiltersText(const Filter& o) {
  std::vector<std::string> filters;
  auto text = [](const std::string& value) {
    // A value with a space is quoted as it would be typed: --map "Red Sands".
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
  // Under friends_first, --player hides no server, so it is not named as a filter.
  if (!o.friends_first)
    for (const std::string& f : o.friends)
      filters.push_back("--player " + text(f));
  std::string joined;
  for (const std::string& f : filters)
    joined += (joined.empty() ? "" : ", ") + f;
  return joined;
}

// Empty when nothing answered, when any row other than a favourite is shown, or when no filter was
// set. With one reply hidden, it gives "0 of 1 server matches --map dm".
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
