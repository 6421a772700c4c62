/*
 * Decodes a status reply into the raw bytes of a ServerRecord by searching the C string for each
 * known key and handing its value to StoreValue. Each field is looked up independently, so order,
 * repeats and unknown keys in the reply play no part.
 */
#include "support/reference_decoder.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "protocol/reply_decoder.h"
#include "protocol/reply_fields.h"

namespace ms::testing {

// strstr takes the first match anywhere, even one inside another value. The value runs to a
// backslash, to the end of the string, or to kMaxValueChars characters. value must hold
// kMaxValueChars + 1 bytes; all of them are zeroed first, so the value is always terminated.
bool ExtractKeyValue(char* value, const char* reply, const char* key) {
  const char* at = std::strstr(reply, key);
  if (!at) return false;
  const char* begin = at + std::strlen(key);
  std::size_t length = 0;
  while (length < kMaxValueChars && begin[length] != '\0' &&
         begin[length] != '\\')
    ++length;
  std::memset(value, 0, kMaxValueChars + 1);
  std::memcpy(value, begin, length);
  return true;
}

void ReferenceDecodeStatusReply(ServerRecord& slot, const char* reply) {
  char value[kMaxValueChars + 1];
  auto* record = reinterpret_cast<unsigned char*>(&slot);
  for (const ReplyField& field : kServerFields) {
    const std::string key = "\\" + std::string(field.key) + "\\";
    if (ExtractKeyValue(value, reply, key.c_str()))
      StoreValue(record, field, value);
  }
  // A player key is the field key followed by the slot number; fields whose key is not found keep
  // their bytes as they were.
  for (int p = 0; p < kPlayerSlots; ++p) {
    auto* player = reinterpret_cast<unsigned char*>(&slot.players[p]);
    for (const ReplyField& field : kPlayerFields) {
      const std::string key =
          "\\" + std::string(field.key) + std::to_string(p) + "\\";
      if (ExtractKeyValue(value, reply, key.c_str()))
        StoreValue(player, field, value);
    }
  }
}

}  // namespace ms::testing
