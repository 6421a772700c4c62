// Numbers in protocol text, read as the game's own client reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ms {

// Decimal text read as the C library's atoi reads it: leading white space,
// one optional sign, digits up to the first other character, accumulated in
// 32 bits that wrap around. No digits give 0. Inline: the decoder calls it
// once for every key a reply holds.
inline std::int32_t ParseDecimal(std::string_view text) {
  const auto is_digit = [](char c) {
    return static_cast<unsigned>(c - '0') < 10u;
  };
  std::size_t i = 0;
  std::uint32_t total = 0;
  // Servers almost always send plain digits.
  if (!text.empty() && is_digit(text[0])) {
    for (; i < text.size() && is_digit(text[i]); ++i)
      total = total * 10u + static_cast<std::uint32_t>(text[i] - '0');
    return static_cast<std::int32_t>(total);
  }
  while (i < text.size() &&
         (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
    ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  for (; i < text.size() && is_digit(text[i]); ++i)
    total = total * 10u + static_cast<std::uint32_t>(text[i] - '0');
  if (negative) total = 0u - total;
  return static_cast<std::int32_t>(total);
}

}  // namespace ms
