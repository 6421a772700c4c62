// One refresh as ms-browse makes it: through the loaded library, its trace
// read back, and the favourites it did not hear asked directly; and the
// sentences that say what came of it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "favourites.h"
#include "library.h"
#include "listing.h"
#include "options.h"
#include "refresh_report.h"
#include "system.h"

namespace ms_browse {

// A new empty file for the trace, removed when ms-browse ends.
class TemporaryTrace {
 public:
  TemporaryTrace() : path_(NewTemporaryFile()) {}
  ~TemporaryTrace() {
    if (!path_.empty()) std::remove(path_.c_str());
  }
  TemporaryTrace(const TemporaryTrace&) = delete;
  TemporaryTrace& operator=(const TemporaryTrace&) = delete;

  const std::string& path() const { return path_; }
  // Empties the file, so it holds only the next refresh.
  void Clear() const {
    if (!path_.empty()) std::ofstream(path_, std::ios::trunc);
  }

 private:
  std::string path_;
};

struct Refreshed {
  int32_t result = 0;
  std::vector<ServerRecord> replies;
  std::vector<ServerRecord> direct;  // favourites asked on their own
  RefreshReport report;
  // The favourites as looked up for this refresh, and those whose name
  // did not resolve.
  ResolvedFavourites favourites;
};

// One refresh, read as a host reads it, then the favourites it did not hear
// asked directly. spinner: a spinner on the terminal while it blocks.
Refreshed RefreshOnce(Library& library, const std::string& trace, bool spinner,
                      const Options& o, const std::vector<std::string>& kept);

// What a failed refresh means, named from the trace where it tells.
std::string RefreshFailure(int32_t code, const RefreshReport& report);

// Why nothing is shown, or the numbers behind what is.
std::string Explanation(const Refreshed& r, const Listing& listing);

// "a refused the connection; b served the list" when the list came from
// a master after others failed; empty otherwise.
std::string FallbackSentence(const Refreshed& r);

}  // namespace ms_browse
