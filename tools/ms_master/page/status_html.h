// The status page, rendered by the master: the whole page is in the HTML
// (the servers' table with each server's details, the servers that do not
// answer, the charts of players online), so it reads with scripts off. Its
// inline script only keeps it current (servers.json every 5 s), sorts and
// filters the table, and draws a server's own chart from
// servers/ADDRESS.json when its details are opened. No external assets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "page/page_data.h"

namespace ms_master {

// At most this many silent servers are named; the rest are counted.
inline constexpr std::size_t kPageSilentNamed = 100;

std::string RenderStatusPage(const PageData& data);

}  // namespace ms_master
