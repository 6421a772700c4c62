/*
 * Turns one refresh's listing into output in the form Resolve picks, using fixed sizes when the
 * terminal's size is unknown. Show first works out the explanation and the no-match sentence, then
 * branches. The JSON forms keep stdout pure data and put any sentence on stderr. The plain form
 * writes tab lines to stdout and its summary to stderr. The table form writes everything to
 * stdout, each sentence wrapped to TableWidth.
 */
#include "output.h"

#include <cstdio>

#include "render.h"
#include "terminal.h"
#include "text.h"

namespace ms_browse {

bool Write(const std::string& text) {
  // fwrite counts items of one byte, so the result is compared with the byte length; an empty
  // string writes nothing and gives true.
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
}

Output Resolve(Output output) {
  if (output != Output::kAuto) return output;
  return StdoutIsTerminal() ? Output::kTable : Output::kPlain;
}

std::size_t TableWidth() {
  const std::size_t width = TerminalWidth();
  // A width of 0 means unknown; kMinTableWidth is not below the narrow threshold LayOut uses, so
  // an unknown terminal gets the wide layout.
  return width == 0 ? kMinTableWidth : width;
}

std::size_t TableHeight() {
  const std::size_t height = TerminalHeight();
  return height == 0 ? 24 : height;
}

namespace {

// Text for the terminal, cut into lines at spaces to fit its width.
std::string Wrapped(const std::string& text) {
  std::string out;
  for (const std::string& line : WrapText(text, TableWidth()))
    out += line + "\n";
  return out;
}

}  // namespace

// The listing of one refresh in the chosen form. Messages that are not data
// go to stderr in the forms scripts read.
void Show(const Options& o, Output output, const Refreshed& r,
          const Listing& listing) {
  // Only a refresh that returned DONE gets an explanation; after any other result why stays empty
  // and no reason is printed.
  const std::string why = r.result != MS_CLIENT_RESULT_DONE
                              ? std::string()
                              : Explanation(r, listing);
  const std::string no_match = NoMatchSentence(listing, o.filter);
  switch (output) {
    case Output::kJson:
    case Output::kJsonLines:
      Write(output == Output::kJson
                ? RenderJsonArray(listing.servers, /*one_line=*/false)
                : RenderJsonLines(listing.servers));
      // Under JSON, stderr explains an empty array only when the filter matched nothing, or when
      // no server answered and a reason is known.
      if (!no_match.empty())
        std::fprintf(stderr, "ms-browse: %s\n", no_match.c_str());
      else if (listing.answered == 0 && !why.empty())
        std::fprintf(stderr, "ms-browse: no servers: %s\n", why.c_str());
      break;
    case Output::kPlain:
      Write(RenderPlain(listing.servers, o.players));
      std::fprintf(
          stderr, "%s%s%s\n",
          no_match.empty() ? SummaryLine(listing).c_str() : no_match.c_str(),
          why.empty() ? "" : "; ", why.c_str());
      break;
    default: {
      const std::string legend = MarksLegend(listing.servers);
      // An empty listing prints one sentence, such as 'No servers answered: <why>.', instead of a
      // head with no rows.
      if (listing.servers.empty()) {
        if (!no_match.empty())
          Write(
              Wrapped(no_match + "." + (why.empty() ? "" : " (" + why + ")")));
        else
          Write(Wrapped("No servers answered" +
                        (why.empty() ? "" : ": " + why) + "."));
        break;
      }
      Write(RenderTable(listing.servers, o.players, TableWidth(), false));
      if (!legend.empty()) Write(Wrapped("(" + legend + ")"));
      Write(Wrapped(no_match.empty() ? SummaryLine(listing) : no_match + "."));
      if (!why.empty()) Write(Wrapped("(" + why + ")"));
    }
  }
}

}  // namespace ms_browse
