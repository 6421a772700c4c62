// The datagram a game server sends to register itself: backslash-delimited
// keys and values, "\heartbeat\<query port>" and "\gamename\<name>" in any
// order, optionally "\statechanged\<n>"; other keys are ignored. Pure: the
// address it registers is the datagram's source, never a field of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ms_master {

// A heartbeat fits one small datagram; anything longer is not one.
inline constexpr std::size_t kMaxHeartbeatBytes = 1024;
inline constexpr std::size_t kMaxGameNameChars = 64;
// statechanged 2: the server is going down.
inline constexpr int kStateGoingDown = 2;

struct Heartbeat {
  // The port its status query goes to; 0 means the datagram's source port.
  std::uint16_t query_port = 0;
  std::string game_name;
  int state_changed = -1;  // -1 when the key is absent
};

enum class HeartbeatFault {
  kNone,
  kTooLarge,
  kNotKeyValue,  // not "\key\value..." text
  kNoPort,       // no "heartbeat" key, or its value is not 0 to 65535
  kNoGameName,   // no "gamename" key, or an empty or overlong one
  kBadState,     // a "statechanged" value that is not a small number
};

const char* Describe(HeartbeatFault fault);

// The heartbeat in datagram, or the first fault found.
HeartbeatFault ParseHeartbeat(std::string_view datagram, Heartbeat* heartbeat);

// Heartbeats (or clients' lists) allowed per source address (or per key such
// as ClientKey's): a bucket of `burst` that refills
// at `per_second`. It tracks at most max_addresses at once; when that many
// are busy, a new address is refused rather than anyone's memory grown.
class RateLimiter {
 public:
  RateLimiter(double per_second, double burst, std::size_t max_addresses)
      : per_ms_(per_second / 1000.0),
        burst_(burst),
        max_addresses_(max_addresses) {}

  bool Allow(std::uint64_t address, std::int64_t now_ms);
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
