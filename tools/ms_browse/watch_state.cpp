#include "watch_state.h"

namespace ms_browse {
namespace {

std::set<Sighting> Sightings(const Listing& listing, const Filter& f) {
  std::set<Sighting> seen;
  for (const Shown& s : listing.servers)
    for (const std::string& name : FriendsOn(s.record, f))
      seen.insert({Endpoint(s.record), name});
  return seen;
}

}  // namespace

WatchChanges WatchState::Next(const Listing& listing, bool refreshed,
                              const Filter& filter) {
  WatchChanges changes;
  changes.first = first_;
  first_ = false;
  std::set<std::string> before;
  for (const ServerRecord& s : previous_) before.insert(Endpoint(s));
  std::set<std::string> heard;
  std::vector<ServerRecord> now;
  for (const Shown& s : listing.servers) {
    if (s.heard == Heard::kNone) continue;
    const std::string endpoint = Endpoint(s.record);
    heard.insert(endpoint);
    now.push_back(s.record);
    if (!changes.first && !before.count(endpoint))
      changes.appeared.insert(endpoint);
  }
  if (!refreshed) return changes;
  for (const ServerRecord& s : previous_)
    if (!heard.count(Endpoint(s))) changes.gone.push_back(s);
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
