// --watch: a refresh every interval until q or Ctrl-C, drawn in place on a
// terminal or one listing after another.
#pragma once

#include <string>
#include <vector>

#include "library.h"
#include "options.h"
#include "refresh.h"

namespace ms_browse {

// own_trace: the temporary trace file to empty before each refresh, or
// null when the trace is the user's. False when stdout could not be
// written.
bool Watch(const Options& o, Output output, Library& library,
           const TemporaryTrace* own_trace, const std::string& trace,
           const std::vector<std::string>& favourites);

}  // namespace ms_browse
