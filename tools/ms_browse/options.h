// ms-browse's command line.
#pragma once

#include "common/command_line.h"
#include "filter.h"

#include <string>
#include <vector>

namespace ms_browse {

enum class Output { kAuto, kTable, kPlain, kJson, kJsonLines };

struct Options {
  std::string library;
  std::string masters;  // empty: the library's own settings
  std::string trace;    // empty: a temporary file of ms-browse's own
  Output output = Output::kAuto;
  bool players = false;
  Filter filter;
  int watch_seconds = 0;  // 0: refresh once
  bool id = false;
  std::string add_favourite;     // "address:port" to keep
  std::string remove_favourite;  // "address:port" to forget
};

// The smallest refresh interval of --watch: a refresh may take over 4 s.
inline constexpr int kMinWatchSeconds = 5;

using ms_tools::ParseOutcome;

// Fills options from the arguments. kDone after --help or --version (printed
// to stdout); kUsage with a message on stderr.
ParseOutcome ParseOptions(int argc, char** argv, Options* options);

// What ms-browse tells the user about a --master list before the library
// reads it: entries the library cannot use (it skips them) and entries past
// the number it asks. Blank entries are passed over in silence.
std::vector<std::string> MasterWarnings(const std::string& masters);

}  // namespace ms_browse
