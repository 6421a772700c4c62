// How every tool reads its command line through CLI11: help and version to
// standard output, a usage error as one line naming the tool.
#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
}  // namespace CLI

namespace ms_tools {

enum class ParseOutcome {
  kRun,    // go on with the options read
  kDone,   // help or version was printed: exit 0
  kUsage,  // a usage error was printed: exit 2
};

// Before CLI11 reads the arguments: the first that is an option no tool
// knows, or one word after a single dash ("-http", which CLI11 would read
// as -h, help), said as a sentence with the option probably meant; empty
// when there is none. Nothing after "--" is looked at.
std::string UnknownOption(const CLI::App& app, int argc, char** argv);

// The name among names ("--watch") that word ("--wach") is a slip of the
// fingers away from; empty when none is that close.
std::string ClosestOption(const std::string& word,
                          const std::vector<std::string>& names);

// Unknown options, then CLI11's reading; help and version printed.
ParseOutcome ParseCommandLine(CLI::App& app, int argc, char** argv,
                              const char* program, const char* version);

}  // namespace ms_tools
