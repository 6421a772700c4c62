// What the status page shows, taken from the registry: the listed servers
// in list order, the candidates that do not answer, and the history.
#pragma once

#include <cstdint>
#include <vector>

#include "page_data.h"
#include "registry.h"

namespace ms_master {

// The registry counts steady milliseconds; the page shows wall-clock ones:
// a time t of the registry is unix_now_ms - (steady_now_ms - t).
PageData SnapshotPage(const Registry& registry, std::int64_t steady_now_ms,
                      std::int64_t unix_now_ms,
                      std::vector<TotalSample> history);

// The players online in all, summed over the listed servers.
int PlayersOnline(const Registry& registry);

}  // namespace ms_master
