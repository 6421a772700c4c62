/*
 * Turns the master's list text into endpoints. SplitServerList asks NextLine for one line at a
 * time. NextLine either parses that line's address and port, or says why the line is skipped, and
 * it stops at a line opening with the 0x02 end mark or at the end of the text. Only max_servers
 * servers are taken. With a report, skipped lines are counted, and the first eight are kept with
 * their line numbers. Usable lines after the cap are counted as well.
 */
#include "protocol/server_list.h"

#include <cstdio>
#include <optional>

#include "protocol/numbers.h"
#include "protocol/wire.h"

namespace ms {
const char* Describe(SkipReason reason) {
  switch (reason) {
    case SkipReason::kNoLineFeed:
      return "no line feed";
    case SkipReason::kNoColon:
      return "no colon";
    case SkipReason::kAddressTooLong:
      return "address too long";
    case SkipReason::kPortTooLong:
      return "port too long";
  }
  // Reached only for a value that is none of the four enumerators, such as an integer cast to
  // SkipReason.
  return "unusable";
}

namespace {

// The next line of the list from pos: false at the end mark or the end of
// the text; otherwise the line is either a server or a reason to skip it.
bool NextLine(std::string_view text, std::size_t* pos, ListedServer* server,
              std::optional<SkipReason>* skip) {
  // The end mark counts only at the start of a line; a 0x02 inside a line is part of that line.
  if (*pos >= text.size() || text[*pos] == kMessageEnd) return false;
  const std::size_t line_end = text.find('\n', *pos);
  // A last line with no line feed is reported once. pos moves to the end, so the next call returns
  // false.
  if (line_end == std::string_view::npos) {
    *skip = SkipReason::kNoLineFeed;
    *pos = text.size();
    return true;
  }
  const std::string_view line = text.substr(*pos, line_end - *pos);
  *pos = line_end + 1;

  // The split is at the first colon. For "a.b.c.d:27960\r" the port text is "27960\r", six
  // characters, within kMaxPortChars.
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    *skip = SkipReason::kNoColon;
  } else if (colon > kMaxAddressChars) {
    *skip = SkipReason::kAddressTooLong;
  } else if (line.size() - colon - 1 > kMaxPortChars) {
    *skip = SkipReason::kPortTooLong;
  } else {
    // The caller passes the same optional for every line, so a skip left from an earlier line must
    // be cleared here.
    skip->reset();
  }
  if (*skip) return true;
  // Going through uint32_t and then uint16_t keeps the low 16 bits: a port text read as 70000
  // becomes 70000 - 65536 = 4464.
  server->port = static_cast<std::uint16_t>(
      static_cast<std::uint32_t>(ParseDecimal(line.substr(colon + 1))));
  server->address = ParseDottedAddress(line.substr(0, colon));
  return true;
}

}  // namespace

std::vector<ListedServer> SplitServerList(std::string_view list_text,
                                          std::size_t max_servers,
                                          ListReport* report) {
  std::vector<ListedServer> servers;
  std::size_t pos = 0;
  std::size_t line = 0;
  // Reused for every line. A skipped line returns before the parse, so nothing is written into
  // server.
  ListedServer server{};
  std::optional<SkipReason> skip;
  while (servers.size() < max_servers &&
         NextLine(list_text, &pos, &server, &skip)) {
    // Counts every line read, taken or skipped, so a reported line number is the line's position
    // in the text.
    ++line;
    if (!skip) {
      servers.push_back(server);
    } else if (report) {
      // Past eight skipped lines, a skip is only counted.
      if (report->lines_skipped < ListReport::kSkippedKept)
        report->first_skipped[report->lines_skipped] = {line, *skip};
      ++report->lines_skipped;
    }
  }
  if (report) {
    // Carries on from where the cap stopped and counts only lines that would have been taken.
    // Without a report, the rest of the text is never read.
    while (NextLine(list_text, &pos, &server, &skip))
      if (!skip) ++report->beyond_limit;
  }
  return servers;
}

}  // namespace ms
