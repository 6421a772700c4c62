// Text for the status page and its JSON. Names, maps and players come from
// game servers, that is from anyone: they are made valid UTF-8 before they
// reach a page or a JSON string, and escaped before they reach HTML.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ms_master {

// Valid UTF-8 of text a game server sent. Valid UTF-8 stays as it is; any
// other byte is read as Windows-1252 (what old game servers wrote), so
// "Caf\xE9" becomes "Café". Control characters are dropped.
std::string PageText(std::string_view bytes);

// PageText, with & < > " ' as entities: safe in an element or an attribute.
std::string EscapeHtml(std::string_view bytes);

// "HH:MM" and "YYYY-MM-DD HH:MM" of a Unix time, in UTC.
std::string ClockUtc(std::int64_t unix_ms);
std::string DateTimeUtc(std::int64_t unix_ms);

// How long a span is, rounded the way a person says it: "under a minute",
// "37 min", "5 h", "3 d".
std::string SpanText(std::int64_t span_ms);

}  // namespace ms_master
