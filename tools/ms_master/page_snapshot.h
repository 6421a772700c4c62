// What the status page shows, taken from the registry: the listed servers
// in list order, the candidates that do not answer, and the history.
#pragma once

#include <cstdint>
#include <vector>

#include "clock.h"
#include "page_data.h"
#include "registry.h"

namespace ms_master {

// The registry counts steady milliseconds; the page shows wall-clock ones,
// told by now.
PageData SnapshotPage(const Registry& registry, const ClockPair& now,
                      std::vector<TotalSample> history);

}  // namespace ms_master
