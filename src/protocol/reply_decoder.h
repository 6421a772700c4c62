// Decoding of one status reply into a ServerRecord.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "ms_client.h"
#include "protocol/numbers.h"
#include "protocol/reply_fields.h"
#include "protocol/text_field.h"

namespace ms {

// Fills every field of slot that its key gives, from the reply text up to
// its first zero byte. The reply is backslash-delimited "\key\value" pairs;
// each key's first occurrence anywhere in the text counts, even where it is
// formed by another pair's value. Fields whose key is absent are left as
// they are (the sweep zeroes the slot first); address and ping are never
// touched. Safe on any bytes.
void DecodeStatusReply(ServerRecord& slot, const char* reply,
                       std::size_t length);

// Game type code of a game type name: 1 to 8 for the names servers use,
// compared exactly; 0 for anything else.
std::int32_t MapGameType(std::string_view value);

// The name of a game type code 1 to 8; "?" for anything else.
std::string_view GameTypeName(std::int32_t code);

// Converts one value (already cut to kMaxValueChars) into its field at
// base + field.offset.
inline void StoreValue(unsigned char* base, const ReplyField& field,
                       std::string_view value);

// Inline: the decoder calls it once for every key a reply holds.

inline void StoreValue(unsigned char* base, const ReplyField& field,
                       std::string_view value) {
  unsigned char* at = base + field.offset;
  // Records are little-endian: the low bytes of the number, in order.
  auto store_low_bytes = [at](std::uint32_t number, auto size) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::memcpy(at, &number, decltype(size)::value);
#else
    for (std::size_t b = 0; b < decltype(size)::value; ++b)
      at[b] = static_cast<unsigned char>(number >> (8 * b));
#endif
  };
  using Four = std::integral_constant<std::size_t, 4>;
  using Two = std::integral_constant<std::size_t, 2>;
  using One = std::integral_constant<std::size_t, 1>;
  switch (field.kind) {
    case FieldKind::kText:
      CopyTextField(reinterpret_cast<char*>(at), field.size, value);
      return;
    case FieldKind::kGameType:
      store_low_bytes(static_cast<std::uint32_t>(MapGameType(value)), Four{});
      return;
    case FieldKind::kInt32:
      store_low_bytes(static_cast<std::uint32_t>(ParseDecimal(value)), Four{});
      return;
    case FieldKind::kInt16:
      store_low_bytes(static_cast<std::uint32_t>(ParseDecimal(value)), Two{});
      return;
    case FieldKind::kInt8:
      store_low_bytes(static_cast<std::uint32_t>(ParseDecimal(value)), One{});
      return;
  }
}

}  // namespace ms
