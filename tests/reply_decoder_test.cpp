/*
 * Tests the status-reply decoder: ParseDecimal and MapGameType on their own, then
 * DecodeStatusReply through table-driven rules, writes over a dirty record, a full reply checked
 * field by field at byte offsets, and generated replies. Decode passes the reply as a pointer and
 * a length. ReferenceDecode hands a C string to ReferenceDecodeStatusReply. Most tests run both on
 * a zeroed record and require the two results to match byte for byte through SameBytes, so the
 * decoders must agree on every byte, not just the fields a case checks.
 */
#include "protocol/reply_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "support/reference_decoder.h"
#include "support/status_reply.h"

namespace ms::testing {
namespace {

using namespace std::string_literals;

// Starts from a value-initialized record, so any field the reply does not name stays zero.
ServerRecord Decode(const std::string& reply) {
  ServerRecord record{};
  // The length is passed explicitly, so an embedded zero byte reaches the decoder; the reply-level
  // cases show it still stops there.
  DecodeStatusReply(record, reply.data(), reply.size());
  return record;
}

// Same zeroed start as Decode, so that bytes neither decoder writes compare equal in SameBytes.
ServerRecord ReferenceDecode(const std::string& reply) {
  ServerRecord record{};
  // The reference decoder only sees the text up to the first zero byte.
  ReferenceDecodeStatusReply(record, reply.c_str());
  return record;
}

// Compares the whole object, not field by field, so any stray write anywhere in the record makes
// the decoders differ.
bool SameBytes(const ServerRecord& a, const ServerRecord& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// The cases pin atoi-like reading. Leading whitespace is skipped, at most one sign is taken,
// reading stops at the first non-digit, and overflow wraps modulo 2^32. For example, "2147483648"
// is 2^31, which wraps to INT32_MIN.
TEST(ParseDecimalTest, ReadsAsAtoiDoesWithWrapAround) {
  struct Case {
    const char* text;
    std::int32_t value;
  };
  const Case cases[] = {
      {"42", 42},
      {"", 0},
      {"abc", 0},
      {" \t\n\v\f\r17", 17},
      {"+5", 5},
      {"-1", -1},
      {"--1", 0},
      {"+-1", 0},
      {"- 1", 0},
      {"12abc", 12},
      {"27001\r", 27001},
      {"3.9", 3},
      {"2147483647", 2147483647},
      {"2147483648", INT32_MIN},
      {"-2147483648", INT32_MIN},
      {"4294967301", 5},  // 2^32 + 5
      {"-4294967297", -1},
      {"00000000000000000000000000000000000042", 42},
      {"99999999999999999999", static_cast<std::int32_t>(1661992959u)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // SCOPED_TRACE above names the failing input text in the report.
    EXPECT_EQ(ParseDecimal(c.text), c.value);
  }
}

// Only exact, case-sensitive names map to a code. Lower case, a trailing space, a prefix or a
// longer word all give 0.
TEST(MapGameTypeTest, ExactNamesOnly) {
  const std::pair<const char*, std::int32_t> cases[] = {
      {"DM", 1},      {"Team DM", 2},    {"Hunt", 3}, {"Survivor", 4},
      {"Overrun", 5}, {"Evac", 6},       {"CTF", 7},  {"Domination", 8},
      {"team dm", 0}, {"", 0},           {"DM ", 0},  {"Team", 0},
      {"ctf", 0},     {"Dominations", 0}};
  for (const auto& [name, code] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(MapGameType(name), code);
  }
}

// One row per rule of decoding: the reply, and what the record must show.
struct DecodeCase {
  // Label shown by SCOPED_TRACE when a check fails.
  const char* what;
  // A std::string, so a case can hold an embedded zero byte through the s suffix.
  std::string reply;
  // Runs the case's expectations against the decoded record; the shared byte comparison with the
  // reference runs afterwards in the loop.
  std::function<void(const ServerRecord&)> check;
};

TEST(DecodeStatusReplyTest, Rules) {
  // At 100 characters this is longer than the 63 characters plus terminator that hostname holds.
  const std::string long_name(100, 'n');
  // 300 digits, 150 ones then 150 sevens, so a cut at 160 falls inside the sevens and gives a
  // different number from reading all of them.
  const std::string value_300 = std::string(150, '1') + std::string(150, '7');
  const DecodeCase cases[] = {
      {"text and numbers", "\\hostname\\Arena\\maxplayers\\16\\lock\\1",
       [](const ServerRecord& r) {
         EXPECT_STREQ(r.hostname, "Arena");
         EXPECT_EQ(r.maxplayers, 16);
         EXPECT_EQ(r.lock, 1);
       }},
      {"missing key stays zero", "\\hostname\\Arena",
       [](const ServerRecord& r) {
         EXPECT_EQ(r.mapname[0], '\0');
         EXPECT_EQ(r.maxplayers, 0);
       }},
      {"game type through the name table", "\\gametype\\Team DM",
       [](const ServerRecord& r) { EXPECT_EQ(r.gametype, 2); }},
      {"game type in lower case is unknown", "\\gametype\\team dm",
       [](const ServerRecord& r) { EXPECT_EQ(r.gametype, 0); }},
      {"empty game type", "\\gametype\\\\x\\y",
       [](const ServerRecord& r) { EXPECT_EQ(r.gametype, 0); }},
      {"long text cut to the field", "\\hostname\\" + long_name,
       [long_name](const ServerRecord& r) {
         // Only the first 63 characters are kept, and byte 63 must hold the terminator.
         EXPECT_EQ(std::string(r.hostname), long_name.substr(0, 63));
         EXPECT_EQ(r.hostname[63], '\0');
       }},
      {"value cut at 160 characters before it is read", "\\frags\\" + value_300,
       [](const ServerRecord& r) {
         // Only the first 160 digits are read: 150 ones and 10 sevens.
         EXPECT_EQ(r.frags,
                   ParseDecimal(std::string(150, '1') + std::string(10, '7')));
       }},
      {"8-bit field keeps the low bits", "\\numplayers\\300",
       [](const ServerRecord& r) { EXPECT_EQ(r.numplayers, 44); }},
      {"16-bit field keeps the low bits", "\\hostport\\65537",
       [](const ServerRecord& r) { EXPECT_EQ(r.hostport, 1); }},
      {"32-bit field wraps", "\\score\\4294967301",
       [](const ServerRecord& r) { EXPECT_EQ(r.score, 5); }},
      {"negative 8-bit", "\\class\\-1",
       [](const ServerRecord& r) { EXPECT_EQ(r.class_, 255); }},
      {"first occurrence wins", "\\mapname\\first\\mapname\\second",
       [](const ServerRecord& r) { EXPECT_STREQ(r.mapname, "first"); }},
      {"a value that spells a key shadows it",
       "\\hostname\\mapname\\mapname\\dm1",
       [](const ServerRecord& r) {
         EXPECT_STREQ(r.hostname, "mapname");
         // Keys are found by searching for a backslash-key-backslash pattern anywhere in the
         // reply. The first "\mapname\" is the one inside hostname's value, so mapname reads the
         // text after it, "mapname", up to the next backslash, rather than "dm1".
         EXPECT_STREQ(r.mapname, "mapname");
       }},
      {"keys are case-sensitive", "\\HostName\\x\\MAPNAME\\y",
       [](const ServerRecord& r) {
         EXPECT_EQ(r.hostname[0], '\0');
         EXPECT_EQ(r.mapname[0], '\0');
       }},
      {"key needs both backslashes", "\\cscore\\7\\xscore\\8",
       [](const ServerRecord& r) {
         // "\cscore\" holds "\score\" only without its leading backslash, and "\xscore\" likewise,
         // so score is never matched and stays 0.
         EXPECT_EQ(r.cscore, 7);
         EXPECT_EQ(r.score, 0);
       }},
      {"key at the very end has an empty value", "\\hostname\\A\\maxa\\",
       [](const ServerRecord& r) {
         EXPECT_STREQ(r.hostname, "A");
         // The key is found but nothing follows it, so the empty value parses to 0.
         EXPECT_EQ(r.maxa, 0);
       }},
      {"key without closing backslash is no key", "\\hostname\\A\\maxa",
       [](const ServerRecord& r) { EXPECT_EQ(r.maxa, 0); }},
      {"text before the first backslash is ignored", "hostname\\A\\ded\\1",
       [](const ServerRecord& r) {
         // "hostname" has no backslash before it, so it is not a key, while "\ded\" later in the
         // same reply still is.
         EXPECT_STREQ(r.hostname, "");
         EXPECT_EQ(r.ded, 1);
       }},
      {"player fields", "\\player_3\\Zed\\race_3\\2\\score_3\\-40\\ping_3\\-1",
       [](const ServerRecord& r) {
         EXPECT_STREQ(r.players[3].name, "Zed");
         EXPECT_EQ(r.players[3].race, 2);
         EXPECT_EQ(r.players[3].score, -40);
         EXPECT_EQ(r.players[3].ping, -1);
         // Only slot 3 is written; neighbouring player slots stay zero.
         EXPECT_EQ(r.players[2].name[0], '\0');
       }},
      {"player 15 is the last", "\\player_15\\Last\\player_16\\Beyond",
       [](const ServerRecord& r) { EXPECT_STREQ(r.players[15].name, "Last"); }},
      {"index with a leading zero never matches",
       "\\player_03\\Zed\\player_00\\Z",
       [](const ServerRecord& r) {
         // The index must be written exactly as the decimal number; "03" and "00" match no slot.
         EXPECT_EQ(r.players[3].name[0], '\0');
         EXPECT_EQ(r.players[0].name[0], '\0');
       }},
      {"player name cut to 31", "\\player_0\\" + std::string(40, 'p'),
       [](const ServerRecord& r) {
         // A 40-character name keeps 31 characters plus the terminator.
         EXPECT_EQ(std::string(r.players[0].name), std::string(31, 'p'));
       }},
      {"server score is not a player score", "\\score_1\\5\\score\\9",
       [](const ServerRecord& r) {
         // "\score\" does not match inside "\score_1\", because an underscore follows "score"
         // there, not a backslash.
         EXPECT_EQ(r.score, 9);
         EXPECT_EQ(r.players[1].score, 5);
       }},
      {"zero byte hides the rest", "\\hostname\\A\0\\mapname\\dm1"s,
       [](const ServerRecord& r) {
         // Decoding stops at the zero byte, so the map key after it is never seen.
         EXPECT_STREQ(r.hostname, "A");
         EXPECT_EQ(r.mapname[0], '\0');
       }},
      {"bytes above 127 are kept", "\\hostname\\\xe9t\xe9",
       [](const ServerRecord& r) { EXPECT_STREQ(r.hostname, "\xe9t\xe9"); }},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.what);
    const ServerRecord record = Decode(c.reply);
    c.check(record);
    // Every rule must hold for the reference decoder too, not only for the fields the case's check
    // inspects.
    EXPECT_TRUE(SameBytes(record, ReferenceDecode(c.reply.c_str())))
        << "differs from the per-key decoder";
  }
}

TEST(DecodeStatusReplyTest, AddressAndPingAreLeftAsTheSweepSetThem) {
  ServerRecord record{};
  std::strcpy(record.address, "10.1.2.3");
  record.ping = 77;
  // The reply carries ping and address keys of its own, which the decoder must not store.
  const std::string reply = "\\hostname\\A\\ping\\5\\address\\x";
  DecodeStatusReply(record, reply.data(), reply.size());
  EXPECT_STREQ(record.address, "10.1.2.3");
  EXPECT_EQ(record.ping, 77);
}

// A text field is written whole: its characters, then zero to its end,
// whatever the storage held before (the decoder may be handed a slot that
// was not cleared, as ms-master's registry reuses records).
TEST(DecodeStatusReplyTest, TextFieldsAreWrittenWholeOverOldBytes) {
  // Deliberately not initialized, then filled with 0xAA, so any byte the decoder leaves unwritten
  // shows as 0xAA.
  ServerRecord record;
  std::memset(&record, 0xAA, sizeof record);
  const std::string map(70, 'm');
  // The 70-character map name overflows its field. player_15 gets an empty value, because "\lock\"
  // follows at once, so its name must come out all zeros.
  const std::string reply = "\\hostname\\ab\\mapname\\" + map +
                            "\\gamever\\1\\player_0\\x\\player_15\\\\lock\\1";
  DecodeStatusReply(record, reply.data(), reply.size());
  // Pads the expected text with zeros to the full field size, so stale 0xAA bytes after the
  // terminator would fail the comparison.
  const auto expect_field = [](const char* field, std::size_t size,
                               const std::string& text) {
    std::string want = text;
    want.resize(size, '\0');
    EXPECT_EQ(std::string(field, size), want) << text;
  };
  expect_field(record.hostname, sizeof record.hostname, "ab");
  expect_field(record.mapname, sizeof record.mapname, map.substr(0, 63));
  expect_field(record.gamever, sizeof record.gamever, "1");
  expect_field(record.players[0].name, sizeof record.players[0].name, "x");
  expect_field(record.players[15].name, sizeof record.players[15].name, "");
  // Fields without a key are left as they were.
  EXPECT_EQ(static_cast<unsigned char>(record.players[1].name[0]), 0xAA);
  EXPECT_EQ(static_cast<unsigned char>(record.address[0]), 0xAA);
}

TEST(DecodeStatusReplyTest, RichReplyFillsEveryFieldAtItsOffset) {
  const std::string reply = TypicalStatusReply();
  const ServerRecord record = Decode(reply);
  // Views the record as raw bytes, so the test checks positions in memory rather than member
  // names.
  const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
  auto text_at = [&](std::size_t offset) {
    return std::string(reinterpret_cast<const char*>(bytes + offset));
  };
  // Assembles the value low byte first. For example, bytes 0x79 0x69 give 0x6979, which is 27001.
  auto int_at = [&](std::size_t offset, std::size_t size) {
    std::uint32_t v = 0;
    for (std::size_t b = 0; b < size; ++b)
      v |= std::uint32_t{bytes[offset + b]} << (8 * b);
    return v;
  };
  EXPECT_EQ(text_at(0), "Example Frag Arena - Eastern Division");
  EXPECT_EQ(int_at(64, 4), 2u);  // Team DM
  EXPECT_EQ(int_at(68, 4), 0u);
  EXPECT_EQ(int_at(76, 4), 1u);
  // A two-byte field at offset 144.
  EXPECT_EQ(int_at(144, 2), 27001u);
  EXPECT_EQ(int_at(148, 4), 2u);
  EXPECT_EQ(int_at(152, 1), 16u);
  EXPECT_EQ(int_at(153, 1), 16u);
  EXPECT_EQ(text_at(154), "Derelict Station Gamma");
  const std::pair<std::size_t, std::uint32_t> ints[] = {
      {224, 10}, {228, 10}, {232, 12}, {236, 14},  {240, 50}, {244, 1000},
      {248, 30}, {252, 5},  {260, 3},  {264, 1},   {268, 2},  {272, 1},
      {276, 0},  {280, 3},  {284, 1},  {288, 100}, {292, 5},  {296, 100},
      {308, 1},  {312, 0},  {316, 250}};
  for (const auto& [offset, value] : ints) {
    SCOPED_TRACE(offset);
    EXPECT_EQ(int_at(offset, 4), value);
  }
  // Single-byte fields, read one byte each.
  const std::pair<std::size_t, std::uint32_t> bytes_8[] = {
      {256, 1}, {257, 2}, {300, 1}, {301, 0},
      {302, 1}, {303, 7}, {304, 3}, {305, 1}};
  for (const auto& [offset, value] : bytes_8) {
    SCOPED_TRACE(offset);
    EXPECT_EQ(int_at(offset, 1), value);
  }
  // Each of the 16 player slots is 44 bytes from offset 320. The first byte is p % 3, then three
  // zero bytes, 32-bit values at +4 and +8, and the name text from +12.
  for (int p = 0; p < 16; ++p) {
    SCOPED_TRACE(p);
    const std::size_t base = 320 + 44 * static_cast<std::size_t>(p);
    EXPECT_EQ(int_at(base, 1), static_cast<std::uint32_t>(p % 3));
    EXPECT_EQ(static_cast<std::int32_t>(int_at(base + 4, 4)), 100 * p - 250);
    EXPECT_EQ(static_cast<std::int32_t>(int_at(base + 8, 4)), 20 + 7 * p);
    EXPECT_EQ(text_at(base + 12),
              "Player Number " + std::to_string(p) + " [clan]");
    for (std::size_t r = 1; r < 4; ++r) EXPECT_EQ(bytes[base + r], 0);
  }
  // Just past the player slots: 320 + 44 * 16 = 1024.
  EXPECT_EQ(text_at(1024), "1.0.2.170");
  // Reserved bytes, address and ping untouched.
  for (std::size_t offset :
       {72, 73, 74, 75, 146, 147, 218, 219, 258, 259, 306, 307})
    EXPECT_EQ(bytes[offset], 0) << offset;
  EXPECT_EQ(text_at(80), "");
  EXPECT_EQ(int_at(220, 4), 0u);
  // The byte-level check also covers every offset the checks above skip.
  EXPECT_TRUE(SameBytes(record, ReferenceDecode(reply)));
}

TEST(DecodeStatusReplyTest, MatchesThePerKeyDecoderOnGeneratedReplies) {
  // Replies built from key names, values that spell keys, stray and doubled
  // backslashes and long values: the two decoders must agree byte for byte.
  const char* pieces[] = {"\\",
                          "\\\\",
                          "hostname",
                          "mapname",
                          "player_1",
                          "player_01",
                          "score",
                          "score_",
                          "score_15",
                          "ping_0",
                          "x",
                          "Team DM",
                          "12",
                          "-7",
                          "4294967301",
                          " ",
                          "\\gametype\\",
                          "\\numplayers\\300",
                          "gamever",
                          "race_9"};
  // A fixed seed makes every run build the same 20000 replies.
  std::uint32_t state = 12345;
  for (int round = 0; round < 20000; ++round) {
    std::string reply;
    // The piece count, 0 to 39, is taken from the state before it advances in the inner loop.
    const int count = static_cast<int>(state % 40);
    for (int i = 0; i < count; ++i) {
      // A linear congruential step; the higher bits drive the choices below because the lowest
      // bits of this generator cycle quickly.
      state = state * 1103515245u + 12345u;
      reply += pieces[(state >> 16) % std::size(pieces)];
      // About one piece in 17 is followed by 170 characters, which is longer than the
      // 160-character value cut.
      if ((state >> 8) % 17 == 0) reply += std::string(170, 'v');
    }
    // Advances once more, so the next round's count differs from the last piece choice.
    state = state * 1103515245u + 12345u;
    // ASSERT stops at the first mismatch and prints the reply, so a single failing input is
    // reported instead of thousands.
    ASSERT_TRUE(SameBytes(Decode(reply), ReferenceDecode(reply))) << reply;
  }
}

}  // namespace
}  // namespace ms::testing
