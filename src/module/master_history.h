// What the module remembers between refreshes, for as long as the host
// keeps it loaded: which masters failed lately, so that a refresh asks the
// others first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "discovery/master_list.h"
#include "module/settings.h"

namespace ms {

// How long a master's failure keeps it behind the others.
inline constexpr std::uint32_t kFailureMemoryMs = 10 * 60 * 1000;

// True when the outcome counts against the master: anything but a list of
// servers, and but the failures that are this machine's own (no socket, no
// memory).
bool CountsAsFailure(MasterOutcome outcome);

class MasterHistory {
 public:
  // Milliseconds since master last failed, when that is less than
  // kFailureMemoryMs; none otherwise.
  std::optional<std::uint32_t> SinceFailure(const MasterEndpoint& master,
                                            std::uint32_t now_ms) const;

  // Remembers what became of a master in a refresh at now_ms: a failure
  // marks it, a list of servers clears it. When every place is taken, the
  // oldest failure is forgotten.
  void Record(const MasterEndpoint& master, MasterOutcome outcome,
              std::uint32_t now_ms);

  bool empty() const;

 private:
  struct Entry {
    bool used = false;
    char host[kMaxHostChars + 1] = {};
    std::uint16_t port = 0;
    std::uint32_t failed_ms = 0;
  };
  Entry* Find(const MasterEndpoint& master);
  const Entry* Find(const MasterEndpoint& master) const;
  Entry* FreeOrOldest(std::uint32_t now_ms);

  // Twice what one refresh can name, so a change of settings does not
  // forget at once what the others did.
  Entry entries_[2 * kMaxMasters];
};

}  // namespace ms
