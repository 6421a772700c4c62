// What happened in a refresh, read from the library's trace: which master
// failed how, what the list held, and how many servers answered.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ms_browse {

struct RefreshReport {
  bool traced = false;  // a trace of the refresh was found
  int result = -1;
  // "MS_CLIENT_MASTER", "ms_client.ini" or "built-in"; and whether it
  // named no usable master.
  std::string source;
  bool no_usable_master = false;
  // One sentence per master passed over (it failed, listed no server, or
  // did not answer the connection before another master did), in order.
  std::vector<std::string> master_failures;
  // The master that gave the list, if any.
  std::string list_master;
  bool have_list = false;
  int listed = 0;         // servers taken from the list (at most 128)
  int beyond_limit = 0;   // servers listed past the 128 queried
  int lines_skipped = 0;  // list lines that named no server
  int replies = 0;        // replies that took a slot
  int dropped_empty = 0;
  int dropped_too_large = 0;
  int dropped_late = 0;  // after the window, or once the table was full
};

// "3 s", "1.2 s": one of the library's limits in milliseconds, as a reader
// counts it.
std::string Seconds(std::uint32_t ms);

// Reads the lines of one refresh's trace.
RefreshReport ReadRefreshReport(const std::string& trace_text);

// One sentence for a refresh that ended without a list, or whose list held
// no server; empty when the report cannot tell.
std::string NoListSentence(const RefreshReport& report);

// "40 listed, 38 answered, 2 silent" and whatever was dropped or cut;
// empty when the report cannot tell. answered: the distinct servers that
// answered, when the caller merged duplicate replies (-1: count replies);
// merged: the replies it merged, each the answer to a query of its own
// (a list naming a server twice has it queried twice), so none of them
// counts as silent.
std::string CountsSentence(const RefreshReport& report, int answered = -1,
                           int merged = 0);

}  // namespace ms_browse
