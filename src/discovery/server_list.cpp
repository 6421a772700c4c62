/*
 * Turns the master's list text into servers. Each "address:port" line up to the end mark is split,
 * its address read in dotted form (one to four parts, each decimal, octal or hex) and its port as
 * a decimal number. Unusable lines are counted, and the first few are kept with their reason and
 * line number. Usable lines past the limit are counted on their own. FormatDottedAddress writes an
 * address back, most significant byte first.
 */
#include "discovery/server_list.h"

#include <cstdio>
#include <optional>

#include "discovery/reply_decoder.h"
#include "discovery/wire.h"

namespace ms {
namespace {

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// One part of a dotted address; false when it is not a number.
bool ParsePart(std::string_view text, std::size_t& i, std::uint64_t& value) {
  // A leading 0 makes the part octal and 0x or 0X makes it hex, so "010" is 8 and "0x10" is 16; a
  // digit too big for the base, such as the 8 in "08", fails the part.
  unsigned base = 10;
  if (i < text.size() && text[i] == '0') {
    base = 8;
    if (i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
      base = 16;
      i += 2;
    }
  }
  const std::size_t first = i;
  value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      break;
    }
    if (digit >= base) return false;
    value = value * base + digit;
    // Checked after each digit, so a part never passes 32 bits and the 64-bit value cannot
    // overflow.
    if (value > 0xFFFFFFFFu) return false;
  }
  // "0x" alone is no number; a lone "0" is (octal zero).
  return i > first || base == 8;
}

}  // namespace

Ipv4 ParseDottedAddress(std::string_view text) {
  std::uint64_t parts[4] = {};
  std::size_t count = 0;
  std::size_t i = 0;
  for (;;) {
    // Each part must start with a decimal digit, so an empty part as in "1..2", a trailing dot or
    // a fifth part gives kAddressNone.
    if (count == 4 || i >= text.size() || !(text[i] >= '0' && text[i] <= '9'))
      return kAddressNone;
    if (!ParsePart(text, i, parts[count])) return kAddressNone;
    ++count;
    if (i < text.size() && text[i] == '.') {
      ++i;
      continue;
    }
    break;
  }
  // Only whitespace may follow the last part.
  for (; i < text.size(); ++i)
    if (!IsSpace(text[i])) return kAddressNone;

  // The last part fills what the others leave.
  const std::uint64_t last_max = 0xFFFFFFFFull >> (8 * (count - 1));
  if (parts[count - 1] > last_max) return kAddressNone;
  std::uint64_t address = parts[count - 1];
  for (std::size_t p = 0; p + 1 < count; ++p) {
    if (parts[p] > 0xFF) return kAddressNone;
    address |= parts[p] << (8 * (3 - p));
  }
  return static_cast<Ipv4>(address);
}

void FormatDottedAddress(Ipv4 address, char (&out)[kDottedAddressBytes]) {
  std::snprintf(out, sizeof out, "%u.%u.%u.%u", (address >> 24) & 0xFFu,
                (address >> 16) & 0xFFu, (address >> 8) & 0xFFu,
                address & 0xFFu);
}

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
  // Reached only for a value outside the named reasons.
  return "unusable";
}

namespace {

// The next line of the list from pos: false at the end mark or the end of
// the text; otherwise the line is either a server or a reason to skip it.
bool NextLine(std::string_view text, std::size_t* pos, ListedServer* server,
              std::optional<SkipReason>* skip) {
  if (*pos >= text.size() || text[*pos] == kMessageEnd) return false;
  const std::size_t line_end = text.find('\n', *pos);
  // A last line with no line feed is skipped whole and ends the list.
  if (line_end == std::string_view::npos) {
    *skip = SkipReason::kNoLineFeed;
    *pos = text.size();
    return true;
  }
  const std::string_view line = text.substr(*pos, line_end - *pos);
  *pos = line_end + 1;

  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    *skip = SkipReason::kNoColon;
  } else if (colon > kMaxAddressChars) {
    *skip = SkipReason::kAddressTooLong;
  } else if (line.size() - colon - 1 > kMaxPortChars) {
    *skip = SkipReason::kPortTooLong;
  } else {
    skip->reset();
  }
  // A skipped line leaves server as the line before left it.
  if (*skip) return true;
  // The port keeps only its low 16 bits; an address that does not parse is kept as kAddressNone.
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
  ListedServer server{};
  std::optional<SkipReason> skip;
  // Skipped lines take no place under max_servers; line counts from 1 over every line read,
  // skipped or not.
  while (servers.size() < max_servers &&
         NextLine(list_text, &pos, &server, &skip)) {
    ++line;
    if (!skip) {
      servers.push_back(server);
    } else if (report) {
      // The report is added to and never cleared, so it must start zeroed; only the first
      // kSkippedKept skips are kept, but every one is counted.
      if (report->lines_skipped < ListReport::kSkippedKept)
        report->first_skipped[report->lines_skipped] = {line, *skip};
      ++report->lines_skipped;
    }
  }
  if (report) {
    // Past the limit, usable lines are only counted and skipped ones are no longer reported.
    while (NextLine(list_text, &pos, &server, &skip))
      if (!skip) ++report->beyond_limit;
  }
  return servers;
}

}  // namespace ms
