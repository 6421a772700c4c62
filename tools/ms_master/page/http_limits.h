// The status page's limits: what one visitor may send and hold. Every one
// has a flag (options.cpp) and its default in defaults.h.
#pragma once

#include <cstddef>

#include "defaults.h"

namespace ms_master {

struct HttpLimits {
  std::size_t max_head_bytes = kHttpMaxHeadBytes;
  int head_timeout_ms = kHttpHeadTimeoutMs;
  int write_timeout_ms = kHttpWriteTimeoutMs;
  int threads = kHttpThreads;
  int max_connections = kHttpMaxConnections;
};

}  // namespace ms_master
