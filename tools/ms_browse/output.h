// ms-browse's output: one refresh's listing in the chosen form, and the
// terminal's size as the table uses it.
#pragma once

#include <cstddef>
#include <string>

#include "listing.h"
#include "options.h"
#include "refresh.h"

namespace ms_browse {

// Writes text to stdout; false when not all of it was written.
bool Write(const std::string& text);

// kAuto as a table on a terminal, as plain lines otherwise.
Output Resolve(Output output);

// The terminal's columns and rows, or what a table assumes unknown.
std::size_t TableWidth();
std::size_t TableHeight();

// The listing of one refresh in the chosen form. Messages that are not data
// go to stderr in the forms scripts read.
void Show(const Options& o, Output output, const Refreshed& r,
          const Listing& listing);

}  // namespace ms_browse
