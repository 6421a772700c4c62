// A token bucket per source address, for heartbeats and clients' lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace ms_master {

// Heartbeats (or clients' lists, or their bytes) allowed per source address
// (or per key such as ClientKey's): a bucket of `burst` that refills at
// `per_second`, each allowed thing taking its cost (1 unless said). It
// tracks at most max_addresses at once; when that many are busy, a new
// address is refused rather than anyone's memory grown.
class RateLimiter {
 public:
  RateLimiter(double per_second, double burst, std::size_t max_addresses)
      : per_ms_(per_second / 1000.0),
        burst_(burst),
        max_addresses_(max_addresses) {}

  // A cost over the burst takes the whole burst: it is allowed when the
  // bucket is full.
  bool Allow(std::uint64_t address, std::int64_t now_ms, double cost = 1.0);
  std::size_t tracked() const { return buckets_.size(); }

 private:
  struct Bucket {
    double tokens;
    std::int64_t at_ms;
  };
  // Drops the buckets that have refilled: they hold nothing a new one
  // would not.
  void DropFull(std::int64_t now_ms);

  double per_ms_;
  double burst_;
  std::size_t max_addresses_;
  std::unordered_map<std::uint64_t, Bucket> buckets_;
  std::int64_t last_sweep_ms_ = 0;
};

}  // namespace ms_master
