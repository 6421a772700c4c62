// What changed between two refreshes of --watch: the servers that appeared
// and went, and the friends that came to a server or left it. No I/O: the
// watch loop feeds it each refresh's listing and draws what it answers.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "filter.h"
#include "listing.h"
#include "protocol/host_port.h"

namespace ms_browse {

// A friend on a server: the server and the player's name.
using Sighting = std::pair<ms::Endpoint, std::string>;

struct WatchChanges {
  bool first = false;  // the watch's first refresh: nothing is new yet
  // Servers heard now that the last good refresh did not show; empty on
  // the first refresh.
  std::set<ms::Endpoint> appeared;
  // Servers the last good refresh showed and this one did not, in the order
  // they were shown; empty when this refresh failed.
  std::vector<ServerRecord> gone;
  // Friends seen now and not in the last good refresh, and the reverse;
  // empty when this refresh failed.
  std::vector<Sighting> arrived;
  std::vector<Sighting> left;
};

class WatchState {
 public:
  // refreshed: the refresh succeeded. A failed refresh compares with the
  // last good list and keeps it for the next. A server is known by its
  // endpoint (EndpointOf); a record without one is not compared.
  WatchChanges Next(const Listing& listing, bool refreshed,
                    const Filter& filter);

 private:
  bool first_ = true;
  // Heard in the last good refresh, each with an endpoint.
  std::vector<ServerRecord> previous_;
  std::set<Sighting> friends_;  // seen in the last good refresh
};

}  // namespace ms_browse
