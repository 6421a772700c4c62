/*
 * Makes server-sent bytes printable and formats times for the page. PageText keeps each valid
 * UTF-8 sequence. It reads any other byte as Windows-1252 or Latin-1 and drops control characters,
 * so the output is always valid UTF-8. EscapeHtml runs PageText first, then escapes the HTML
 * specials. The clock and date helpers floor toward minus infinity, so times before 1970 still
 * give a proper time of day.
 */
#include "page/page_text.h"

#include <cstdio>

namespace ms_master {
namespace {

// Windows-1252 at 0x80..0x9F; 0 where it has no character.
constexpr char16_t kWindows1252[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Encodes one code point as 1 to 4 bytes. For example, U+00E9 gives 0xC3 0xA9.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// C0 controls, DEL and the C1 range all count as controls, including tab and newline.
bool IsControl(char32_t c) {
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0);
}

// The length of the valid UTF-8 sequence at s[i] (2 to 4) and its code
// point, or 0: overlong forms, surrogates and values past U+10FFFF are not.
std::size_t ValidSequence(std::string_view s, std::size_t i, char32_t* c) {
  const auto byte = [&](std::size_t k) {
    return static_cast<unsigned char>(s[i + k]);
  };
  const unsigned char b0 = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (s.size() - i < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k)
    if (byte(k) < 0x80 || byte(k) > 0xBF) return 0;
  // The lead byte's payload bits: 0x7F >> 2 is 0x1F for two bytes, 0x0F for three and 0x07 for
  // four. So 0xC3 0xA9 gives (0x03 << 6) | 0x29 = 0xE9.
  char32_t value = b0 & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k)
    value = (value << 6) | (byte(k) & 0x3F);
  *c = value;
  return length;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(std::int64_t days, int* year, int* month, int* day) {
  // The year is counted from March, so February's leap day ends it. That is why months 1 and 2 add
  // one to the year below.
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe =
      (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = static_cast<int>(yoe + era * 400 + (*month <= 2 ? 1 : 0));
}

// Division that rounds down: FloorDiv(-1, 60000) is -1, where plain division gives 0.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0);
}

}  // namespace

std::string PageText(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const unsigned char b = static_cast<unsigned char>(bytes[i]);
    char32_t c = 0;
    // A byte that starts no valid sequence is read alone. 0x80 becomes U+20AC, a lone 0xE9 becomes
    // U+00E9, and a gap in the table becomes 0x80, which is then dropped.
    std::size_t length = b < 0x80 ? 1 : ValidSequence(bytes, i, &c);
    if (b < 0x80) {
      c = b;
    } else if (length == 0) {
      length = 1;
      c = b < 0xA0 ? kWindows1252[b - 0x80] : b;
      if (c == 0) c = 0x80;  // no character: dropped as a control below
    }
    if (!IsControl(c)) AppendUtf8(out, c);
    i += length;
  }
  return out;
}

// Both quote kinds are escaped, so the result can go in text or in an attribute quoted either way.
std::string EscapeHtml(std::string_view bytes) {
  const std::string text = PageText(bytes);
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string ClockUtc(std::int64_t unix_ms) {
  // A time 1 ms before 1970 gives minute -1, and of_day 1439, so "23:59".
  const std::int64_t minutes = FloorDiv(unix_ms, 60000);
  const std::int64_t of_day = minutes - FloorDiv(minutes, 1440) * 1440;
  char text[8];
  std::snprintf(text, sizeof text, "%02d:%02d", static_cast<int>(of_day / 60),
                static_cast<int>(of_day % 60));
  return text;
}

// Gives "YYYY-MM-DD HH:MM" in UTC.
std::string DateTimeUtc(std::int64_t unix_ms) {
  int year = 0, month = 0, day = 0;
  CivilFromDays(FloorDiv(unix_ms, 86400000), &year, &month, &day);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d ", year, month, day);
  return text + ClockUtc(unix_ms);
}

// Uses the same steps as the page script's spanText. For example, 7200000 ms is 120 minutes and
// gives "2 h". A negative span gives "under a minute".
std::string SpanText(std::int64_t span_ms) {
  const std::int64_t minutes = span_ms / 60000;
  if (minutes < 1) return "under a minute";
  if (minutes < 120) return std::to_string(minutes) + " min";
  if (minutes < 48 * 60) return std::to_string(minutes / 60) + " h";
  return std::to_string(minutes / 1440) + " d";
}

}  // namespace ms_master
