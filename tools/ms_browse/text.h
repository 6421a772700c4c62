// Showing text that came from strangers' servers.
#pragma once

#include <cstddef>
#include <string>

namespace ms_browse {

// For a terminal: valid UTF-8 as it is; control bytes, DEL, and bytes that
// are not valid UTF-8 as \xNN; the format characters that steer a
// terminal's layout (bidirectional marks, overrides, isolates, the line and
// paragraph separators) as \uNNNN; a backslash as \\.
std::string EscapeForTerminal(const std::string& text);

// A JSON string literal, quotes included. Bytes that are not valid UTF-8 are
// taken as Latin-1 (0x80 to 0x9F, Latin-1's controls, as U+FFFD), so the
// output is always valid UTF-8 and never decodes to an unescaped control;
// the format characters are escaped (\u202e).
std::string JsonString(const std::string& text);

// ASCII letters in lower case, for comparisons in any case.
std::string Lower(std::string text);

// Columns a terminal gives one code point: 0 for combining marks and
// zero-width characters, 2 for East Asian wide characters and emoji, 1
// otherwise (a portable stand-in for wcwidth, the same on every system).
std::size_t CodePointWidth(char32_t code);

// Columns a terminal gives the (already escaped) text.
std::size_t DisplayWidth(const std::string& escaped);

// Cut (with an ellipsis) or pad escaped text to exactly width columns.
std::string FitColumn(const std::string& escaped, std::size_t width);

}  // namespace ms_browse
