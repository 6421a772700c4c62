// The status page's limits: what one visitor may send and hold. Every one
// has a flag (options.cpp).
#pragma once

#include <cstddef>

namespace ms_master {

// Request line and headers together; a head that does not end within this
// many bytes is answered 431.
inline constexpr std::size_t kHttpMaxHeadBytes = 8192;
// The whole head must arrive within this long of the connection's accept
// (408 otherwise).
inline constexpr int kHttpHeadTimeoutMs = 3000;
// The whole response must be taken by the visitor within this long.
inline constexpr int kHttpWriteTimeoutMs = 5000;
// Workers answering complete requests: they never wait for a visitor to
// send, only (bounded) for it to read.
inline constexpr int kHttpThreads = 4;
// Connections open at once, waiting for their head or being answered. A
// new one beyond it sheds the oldest that has not sent its whole head.
inline constexpr int kHttpMaxConnections = 256;

struct HttpLimits {
  std::size_t max_head_bytes = kHttpMaxHeadBytes;
  int head_timeout_ms = kHttpHeadTimeoutMs;
  int write_timeout_ms = kHttpWriteTimeoutMs;
  int threads = kHttpThreads;
  int max_connections = kHttpMaxConnections;
};

}  // namespace ms_master
