// Text into the fixed-size text fields of a record.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace ms {

// Copies text into a field of field_bytes: at most field_bytes - 1
// characters, ending at the first zero byte of text, and zero in every byte
// after them. A field thus never carries what its storage held before, and
// the host receives the same bytes however the slot was reused.
inline void CopyTextField(char* field, std::size_t field_bytes,
                          std::string_view text) {
  if (field_bytes == 0) return;
  std::size_t length =
      text.size() < field_bytes - 1 ? text.size() : field_bytes - 1;
  if (length > 0) {
    if (const void* zero = std::memchr(text.data(), '\0', length))
      length = static_cast<std::size_t>(static_cast<const char*>(zero) -
                                        text.data());
    std::memcpy(field, text.data(), length);
  }
  std::memset(field + length, 0, field_bytes - length);
}

template <std::size_t N>
void CopyTextField(char (&field)[N], std::string_view text) {
  CopyTextField(field, N, text);
}

}  // namespace ms
