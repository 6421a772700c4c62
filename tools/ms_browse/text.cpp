#include "text.h"

#include <cctype>
#include <cstdio>

namespace ms_browse {
namespace {

// Code points that steer how a terminal lays out what follows rather than
// being drawn: the bidirectional marks, embeddings, overrides and isolates
// (a name with U+202E reverses the rest of its row, the address column
// included; an isolate is drawn as nothing yet counted as a column), and
// the line and paragraph separators. Shown escaped, as controls are.
bool IsFormatCharacter(unsigned code) {
  return code == 0x061C || code == 0x200E || code == 0x200F ||
         (code >= 0x2028 && code <= 0x202E) ||
         (code >= 0x2066 && code <= 0x2069);
}

// Length of the valid UTF-8 sequence at text[i], or 0; *code_point is the
// code point it encodes.
std::size_t Utf8Length(const std::string& text, std::size_t i,
                       unsigned* code_point) {
  const auto byte = [&](std::size_t k) {
    return static_cast<unsigned char>(text[k]);
  };
  const unsigned char lead = byte(i);
  std::size_t length;
  unsigned code;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  // No overlong forms, no surrogates, nothing past U+10FFFF.
  if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) ||
      (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
    return 0;
  // C1 controls are controls too.
  if (code >= 0x80 && code <= 0x9F) return 0;
  *code_point = code;
  return length;
}

std::string Hex(unsigned char byte) {
  char text[5];
  std::snprintf(text, sizeof text, "\\x%02X", byte);
  return text;
}

// "\u202E" (upper: the terminal's text) or "\u202e" (JSON).
std::string CodePointEscape(unsigned code, bool upper) {
  char text[8];
  if (upper)
    std::snprintf(text, sizeof text, "\\u%04X", code);
  else
    std::snprintf(text, sizeof text, "\\u%04x", code);
  return text;
}

}  // namespace

std::string EscapeForTerminal(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      out += "\\\\";
      ++i;
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
    } else if (unsigned code = 0;
               const std::size_t n =
                   c >= 0x80 ? Utf8Length(text, i, &code) : 0) {
      if (IsFormatCharacter(code))
        out += CodePointEscape(code, true);
      else
        out.append(text, i, n);
      i += n;
    } else {
      out += Hex(c);
      ++i;
    }
  }
  return out;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (unsigned code = 0;
               const std::size_t n = Utf8Length(text, i, &code)) {
      if (IsFormatCharacter(code))
        out += CodePointEscape(code, false);
      else
        out.append(text, i, n);
      i += n;
    } else if (c >= 0xA0) {
      // Not UTF-8: read as Latin-1, as old servers write their names.
      out += CodePointEscape(c, false);
      ++i;
    } else {
      // 0x80 to 0x9F are Latin-1's controls: "\u009b" would hand the
      // reader a control, so they become the replacement character.
      out += "\\ufffd";
      ++i;
    }
  }
  return out + "\"";
}

namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// Code points a terminal draws with no width of their own: combining
// marks, zero-width spaces and joiners, variation selectors.
constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489},  {0x0591, 0x05BD}, {0x0610, 0x061A},
    {0x064B, 0x065F}, {0x0E31, 0x0E31},  {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E},
    {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},  {0x200B, 0x200F}, {0x202A, 0x202E},
    {0x2060, 0x2064}, {0x20D0, 0x20FF},  {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},
    {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF}};

// East Asian wide and full-width code points, and emoji: two columns.
constexpr Range kDoubleWidth[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},
    {0x23E9, 0x23EC},   {0x2614, 0x2615},   {0x2648, 0x2653},
    {0x26A1, 0x26A1},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},
    {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},
    {0x270A, 0x270B},   {0x2728, 0x2728},   {0x274C, 0x274C},
    {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
    {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},
    {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
    {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},
    {0xA000, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7A3},
    {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},
    {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F004, 0x1F004},
    {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A},
    {0x1F200, 0x1F251}, {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF},
    {0x1F7E0, 0x1F7EB}, {0x1F90C, 0x1F9FF}, {0x1FA70, 0x1FAFF},
    {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD}};

template <std::size_t N>
bool InRanges(char32_t code, const Range (&ranges)[N]) {
  for (const Range& r : ranges)
    if (code >= r.first && code <= r.last) return true;
  return false;
}

// The code point at text[i] (valid UTF-8 or a single byte) and its length.
char32_t DecodeAt(const std::string& text, std::size_t i, std::size_t* length) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (i + n > text.size()) n = 1;
  char32_t code = n == 1 ? lead : lead & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k)
    code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  *length = n;
  return code;
}

}  // namespace

std::string Lower(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::size_t CodePointWidth(char32_t code) {
  if (InRanges(code, kZeroWidth)) return 0;
  if (InRanges(code, kDoubleWidth)) return 2;
  return 1;
}

std::size_t DisplayWidth(const std::string& escaped) {
  std::size_t width = 0;
  for (std::size_t i = 0, n = 0; i < escaped.size(); i += n)
    width += CodePointWidth(DecodeAt(escaped, i, &n));
  return width;
}

std::string FitColumn(const std::string& escaped, std::size_t width) {
  const std::size_t full = DisplayWidth(escaped);
  if (full <= width) return escaped + std::string(width - full, ' ');
  if (width == 0) return {};
  // Cut so that an ellipsis fits in the last column.
  std::string out;
  std::size_t used = 0;
  for (std::size_t i = 0, n = 0; i < escaped.size(); i += n) {
    const std::size_t w = CodePointWidth(DecodeAt(escaped, i, &n));
    if (used + w > width - 1) break;
    out.append(escaped, i, n);
    used += w;
  }
  out += "\xE2\x80\xA6";
  return out + std::string(width - 1 - used, ' ');
}

}  // namespace ms_browse
