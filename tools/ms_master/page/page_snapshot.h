// What the status page shows, taken from the registry: the listed servers
// in list order, the candidates that do not answer, and the history. The
// loop only copies the fields out (CopyForPage: plain values, and the
// servers' last records shared rather than copied, nothing formatted); the
// text the page shows is made from that copy on the page's own thread
// (PageFromCopy).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/clock.h"
#include "page/page_data.h"
#include "registry/registry.h"

namespace ms_master {

// One candidate as the registry had it.
struct CopiedServer {
  Endpoint endpoint;
  // The servers file's name for it; empty when the file does not name it.
  std::string file_name;
  std::uint8_t known_by = 0;
  std::int64_t first_seen_ms = 0;  // steady
  std::int64_t last_seen_ms = -1;  // steady; -1: never answered
  std::int64_t silent_since_ms = -1;
  std::int32_t ping_ms = -1;
  // Why its datagrams did not count, when one did not since its last
  // answer; empty otherwise.
  const char* refused = "";
  // Its last reply, shared with the registry (none before one).
  std::shared_ptr<const ServerRecord> record;
  ListPlace place;  // what its place in the list depends on
};

struct PageCopy {
  ClockPair now;
  std::size_t candidates = 0;
  Panic panic;
  // In no particular order: PageFromCopy puts them in list order, off the
  // loop.
  std::vector<CopiedServer> listed;
  std::vector<CopiedServer> unlisted;  // the other candidates
};

// On the loop: the registry's part of the page, told by now.
PageCopy CopyForPage(const Registry& registry, const ClockPair& now);

// The registry counts steady milliseconds; the page shows wall-clock ones,
// told by the copy's now.
PageData PageFromCopy(const PageCopy& copy, std::vector<TotalSample> history);

// Both at once.
PageData SnapshotPage(const Registry& registry, const ClockPair& now,
                      std::vector<TotalSample> history);

}  // namespace ms_master
