/*
 * Admits or refuses each request by its source key from a per-key token bucket that starts full,
 * refills linearly with elapsed time up to burst_, and pays each allowed request's cost. A new key
 * is refused when max_addresses_ buckets exist even after DropFull has swept out those refilled to
 * full.
 */
#include "registry/rate_limiter.h"

#include <algorithm>

namespace ms_master {

bool RateLimiter::Allow(std::uint64_t address, std::int64_t now_ms,
                        double cost) {
  cost = std::min(cost, burst_);
  auto it = buckets_.find(address);
  if (it == buckets_.end()) {
    if (buckets_.size() >= max_addresses_) DropFull(now_ms);
    if (buckets_.size() >= max_addresses_) return false;
    it = buckets_.emplace(address, Bucket{burst_, now_ms}).first;
  }
  Bucket& bucket = it->second;
  const double refill = static_cast<double>(now_ms - bucket.at_ms) * per_ms_;
  // A clock that went back refills nothing rather than draining the bucket.
  bucket.tokens = std::min(burst_, bucket.tokens + std::max(0.0, refill));
  bucket.at_ms = now_ms;
  if (bucket.tokens < cost) return false;
  bucket.tokens -= cost;
  return true;
}

void RateLimiter::DropFull(std::int64_t now_ms) {
  // At most once a second, so a flood of new addresses costs one sweep a
  // second, not one per datagram.
  if (now_ms - last_sweep_ms_ < 1000 && last_sweep_ms_ != 0) return;
  last_sweep_ms_ = now_ms;
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    const double tokens =
        it->second.tokens +
        static_cast<double>(now_ms - it->second.at_ms) * per_ms_;
    if (tokens >= burst_)
      it = buckets_.erase(it);
    else
      ++it;
  }
}

}  // namespace ms_master
