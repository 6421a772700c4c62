/*
 * Diffs each watch refresh against the last successful one: servers by endpoint, friends by
 * endpoint and name. Only a successful refresh replaces the stored lists, so after a failure the
 * next refresh is compared with the older good list.
 */
#include "watch_state.h"

#include <optional>

namespace ms_browse {
namespace {

// Friends on each server that has an endpoint; the set merges duplicates.
std::set<Sighting> Sightings(const Listing& listing, const Filter& f) {
  std::set<Sighting> seen;
  for (const Shown& s : listing.servers) {
    const std::optional<ms::Endpoint> endpoint = EndpointOf(s.record);
    if (!endpoint) continue;
    for (const std::string& name : FriendsOn(s.record, f))
      seen.insert({*endpoint, name});
  }
  return seen;
}

}  // namespace

WatchChanges WatchState::Next(const Listing& listing, bool refreshed,
                              const Filter& filter) {
  WatchChanges changes;
  changes.first = first_;
  first_ = false;
  std::set<ms::Endpoint> before;
  // previous_ only holds records that had an endpoint, so each has a value.
  for (const ServerRecord& s : previous_) before.insert(*EndpointOf(s));
  std::set<ms::Endpoint> heard;
  std::vector<ServerRecord> now;
  for (const Shown& s : listing.servers) {
    if (s.heard == Heard::kNone) continue;
    const std::optional<ms::Endpoint> endpoint = EndpointOf(s.record);
    if (!endpoint) continue;
    heard.insert(*endpoint);
    now.push_back(s.record);
    if (!changes.first && !before.count(*endpoint))
      changes.appeared.insert(*endpoint);
  }
  // A failed refresh reports only appearances; gone servers and friends wait for a good one.
  if (!refreshed) return changes;
  for (const ServerRecord& s : previous_)
    if (!heard.count(*EndpointOf(s))) changes.gone.push_back(s);
  const std::set<Sighting> seen = Sightings(listing, filter);
  for (const Sighting& s : seen)
    if (!friends_.count(s)) changes.arrived.push_back(s);
  for (const Sighting& s : friends_)
    if (!seen.count(s)) changes.left.push_back(s);
  friends_ = seen;
  previous_ = std::move(now);
  return changes;
}

}  // namespace ms_browse
