// How every tool reads its command line through CLI11: help and version to
// standard output, a usage error as one line naming the tool.
#pragma once

namespace CLI {
class App;
}  // namespace CLI

namespace ms_tools {

enum class ParseOutcome {
  kRun,    // go on with the options read
  kDone,   // help or version was printed: exit 0
  kUsage,  // a usage error was printed: exit 2
};

ParseOutcome ParseCommandLine(CLI::App& app, int argc, char** argv,
                              const char* program, const char* version);

}  // namespace ms_tools
