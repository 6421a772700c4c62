/*
 * Reads a tool's command line in two passes. A scan of the raw arguments first looks for an
 * unknown long option or a word after a single dash and turns it into a sentence, suggesting the
 * option probably meant by edit distance over the app's long names. Only when the scan finds
 * nothing does CLI11 parse, and its help, version and errors become a ParseOutcome.
 */
#include "common/command_line.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

namespace ms_tools {
namespace {

// Edits (insert, delete, replace, swap of neighbours) between a and b.
std::size_t EditDistance(const std::string& a, const std::string& b) {
  // d[i][j] holds the edits between the first i characters of a and the first j of b; row and
  // column zero count pure deletes or inserts.
  std::vector<std::vector<std::size_t>> d(
      a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t replace = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + replace});
      // Swapping two neighbouring characters counts as one edit, not two: "--wacth" is 1 from
      // "--watch".
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// Only long names are gathered, each with "--" in front, so they compare with the arguments as
// typed.
std::vector<std::string> LongNames(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::Option* option : app.get_options())
    for (const std::string& name : option->get_lnames())
      names.push_back("--" + name);
  return names;
}

}  // namespace

std::string ClosestOption(const std::string& word,
                          const std::vector<std::string>& names) {
  std::string best;
  std::size_t best_distance = 0;
  for (const std::string& name : names) {
    const std::size_t distance = EditDistance(word, name);
    // Close enough to be a slip of the fingers, not another word.
    const std::size_t allowed = name.size() <= 6 ? 1 : 2;
    if (distance > allowed) continue;
    // On a tie the earlier name stays, since only a strictly smaller distance replaces it.
    if (best.empty() || distance < best_distance) {
      best = name;
      best_distance = distance;
    }
  }
  return best;
}

std::string UnknownOption(const CLI::App& app, int argc, char** argv) {
  const std::vector<std::string> names = LongNames(app);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") break;  // what follows is not an option
    if (arg.size() < 2 || arg[0] != '-') continue;
    // Only the part before any '=' is the option name: "--port=80" is checked as "--port".
    const std::string word = arg.substr(0, arg.find('='));
    if (arg[1] != '-') {
      // "-http": one dash and a word. No tool takes bundled one-letter
      // flags, and a single dash would read "-h" as --help.
      if (word.size() < 3 || !std::isalpha(static_cast<unsigned char>(word[1])))
        continue;
      // One more dash gives the long form probably meant: "-http" becomes "--http".
      const std::string meant = "-" + word;
      if (std::find(names.begin(), names.end(), meant) != names.end())
        return word + ": options start with two dashes: " + meant;
      const std::string close = ClosestOption(meant, names);
      return "unknown option " + word +
             (close.empty() ? "" : "; options start with two dashes: " + close);
    }
    if (word.size() < 3) continue;
    if (std::find(names.begin(), names.end(), word) != names.end()) continue;
    const std::string close = ClosestOption(word, names);
    return "unknown option " + word +
           (close.empty() ? "" : "; did you mean " + close + "?");
  }
  return {};
}

ParseOutcome ParseCommandLine(CLI::App& app, int argc, char** argv,
                              const char* program, const char* version) {
  // A found problem is reported before CLI11 sees the arguments, so CLI11's own message for it
  // never appears.
  const std::string unknown = UnknownOption(app, argc, argv);
  if (!unknown.empty()) {
    std::fprintf(stderr, "%s: %s (see --help)\n", program, unknown.c_str());
    return ParseOutcome::kUsage;
  }
  try {
    // CLI11 signals help and version requests by exceptions derived from ParseError, so they are
    // caught before it.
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
