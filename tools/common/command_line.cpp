#include "common/command_line.h"

#include <CLI/CLI.hpp>

#include <cstdio>

namespace ms_tools {

ParseOutcome ParseCommandLine(CLI::App& app, int argc, char** argv,
                              const char* program, const char* version) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return ParseOutcome::kDone;
  } catch (const CLI::CallForVersion&) {
    std::printf("%s %s\n", program, version);
    return ParseOutcome::kDone;
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "%s: %s (see --help)\n", program, e.what());
    return ParseOutcome::kUsage;
  }
  return ParseOutcome::kRun;
}

}  // namespace ms_tools
