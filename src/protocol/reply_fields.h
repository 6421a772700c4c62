// Where each key of a status reply lands in a ServerRecord.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ms_client.h"

namespace ms {

enum class FieldKind : std::uint8_t { kText, kInt32, kInt16, kInt8, kGameType };

struct ReplyField {
  std::string_view key;  // without its backslashes
  FieldKind kind;
  std::uint16_t offset;  // in ServerRecord, or in PlayerEntry for players
  std::uint16_t size;
};

// The players a record holds: the public header's, so they never disagree.
inline constexpr int kPlayerSlots = MS_CLIENT_MAX_PLAYERS;
inline constexpr std::size_t kServerFieldCount = 39;
inline constexpr std::size_t kPlayerFieldCount = 4;

// The key of the port the server takes players on: the one server key a
// host also writes beside the address.
inline constexpr std::string_view kHostPortKey = "hostport";

// The server keys, in the order they are looked up.
extern const std::array<ReplyField, kServerFieldCount> kServerFields;
// Player keys: the key is the prefix followed by the player's index written
// as a plain decimal number ("player_" and 3 give "player_3").
extern const std::array<ReplyField, kPlayerFieldCount> kPlayerFields;

// Values longer than this are cut before they reach a field.
inline constexpr std::size_t kMaxValueChars = 160;

}  // namespace ms
