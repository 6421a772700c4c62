/*
 * Builds byte-exact test cases: each RecordCase pairs a reply text with the ServerRecord it must
 * become, written field by field into a zeroed record, so padding, reserved bytes and the tails of
 * text fields must all be zero. RecordDiff compares two records byte by byte and names each
 * differing byte through FieldAt, which looks the offset up in kServerFields and kPlayerFields.
 * PoisonStack dirties the stack beforehand, so a decoder that leaves bytes unwritten differs from
 * the zeroed expectation.
 */
#include "support/record_cases.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "protocol/reply_fields.h"

namespace ms::testing {
namespace {

using namespace std::string_literals;

ServerRecord Zeroed() {
  ServerRecord record;
  // memset rather than value-initialization, so padding bytes are surely zero too and a byte
  // comparison sees only real differences.
  std::memset(&record, 0, sizeof record);
  return record;
}

// Text into a zeroed field, checked to fit with its terminator.
template <std::size_t N>
void Put(char (&field)[N], const std::string& text) {
  // The terminator is not copied because the field is already zero, so the text must leave at
  // least one byte free, e.g. at most 7 characters when N is 8.
  if (text.size() >= N) std::abort();  // a mistake in the case itself
  std::memcpy(field, text.data(), text.size());
}

// Repeats pattern and cuts the result to length, e.g. Repeat("Player-", 40) is five copies (35
// characters) followed by "Playe".
std::string Repeat(const std::string& pattern, std::size_t length) {
  std::string text;
  while (text.size() < length) text += pattern;
  text.resize(length);
  return text;
}

RecordCase FullReply() {
  RecordCase c{"full reply: every server key and three players",
               0x7F000002,
               {},
               Zeroed()};
  c.reply =
      "\\gamename\\nolk\\hostname\\Arena One\\gametype\\CTF\\lock\\1\\ded\\1"
      "\\hostport\\27001\\bandwidth\\3\\maxplayers\\16\\numplayers\\3"
      "\\mapname\\Derelict\\maxa\\10\\maxm\\11\\maxc\\12\\maxp\\13\\frags\\50"
      "\\score\\1000\\time\\30\\rounds\\5\\hrace\\1\\prace\\2\\ratio\\-3"
      "\\srace\\4\\mrace\\5\\arace\\6\\drace\\7\\alive\\8\\dlive\\9"
      "\\speed\\100\\respawn\\5\\damage\\150\\hitloc\\1\\ff\\1\\fn\\0"
      "\\mask\\7\\class\\3\\lc\\2\\exosuit\\1\\queen\\2\\cscore\\250"
      "\\gamever\\1.0.2.170"
      "\\player_0\\Alpha\\race_0\\1\\score_0\\20\\ping_0\\35"
      "\\player_1\\Bravo\\race_1\\2\\score_1\\-5\\ping_1\\80"
      "\\player_2\\C\\race_2\\0\\score_2\\0\\ping_2\\999"
      "\\final\\\\queryid\\1.1";
  ServerRecord& r = c.expected;
  Put(r.hostname, "Arena One");
  r.gametype = 7;
  r.lock = 1;
  r.ded = 1;
  // The address is the sender 0x7F000002 in dotted form; it comes from where the reply was sent,
  // not from the reply text.
  Put(r.address, "127.0.0.2");
  r.hostport = 27001;
  r.bandwidth = 3;
  r.maxplayers = 16;
  r.numplayers = 3;
  Put(r.mapname, "Derelict");
  r.maxa = 10;
  r.maxm = 11;
  r.maxc = 12;
  r.maxp = 13;
  r.frags = 50;
  r.score = 1000;
  r.time = 30;
  r.rounds = 5;
  r.hrace = 1;
  r.prace = 2;
  r.ratio = -3;
  r.srace = 4;
  r.mrace = 5;
  r.arace = 6;
  r.drace = 7;
  r.alive = 8;
  r.dlive = 9;
  r.speed = 100;
  r.respawn = 5;
  r.damage = 150;
  r.hitloc = 1;
  r.ff = 1;
  r.fn = 0;
  r.mask = 7;
  r.class_ = 3;
  r.lc = 2;
  r.exosuit = 1;
  r.queen = 2;
  r.cscore = 250;
  Put(r.gamever, "1.0.2.170");
  Put(r.players[0].name, "Alpha");
  r.players[0].race = 1;
  r.players[0].score = 20;
  r.players[0].ping = 35;
  Put(r.players[1].name, "Bravo");
  r.players[1].race = 2;
  r.players[1].score = -5;
  r.players[1].ping = 80;
  // The third player's race and score are "0" in the reply, so those bytes stay zero from Zeroed.
  Put(r.players[2].name, "C");
  r.players[2].ping = 999;
  return c;
}

RecordCase MinimalReply() {
  RecordCase c{"minimal reply: a host name only", 0x7F000003, "\\hostname\\M",
               Zeroed()};
  Put(c.expected.hostname, "M");
  Put(c.expected.address, "127.0.0.3");
  return c;
}

RecordCase LongValues() {
  RecordCase c{
      "long values cut at their field's size", 0x7F0A141E, {}, Zeroed()};
  const std::string host = Repeat("0123456789", 100);
  const std::string map = Repeat("abcdefghijklmnopqrstuvwxyz", 300);
  const std::string player = Repeat("Player-", 40);
  c.reply = "\\hostname\\" + host + "\\mapname\\" + map +
            "\\gamever\\1.0.2.170-beta-long\\numplayers\\300"
            "\\hostport\\70000\\bandwidth\\4294967301\\maxplayers\\-1"
            "\\player_15\\" +
            player + "\\score_15\\99999999999\\ping_15\\-2147483648";
  ServerRecord& r = c.expected;
  // Each value is longer than its field, so the expected texts are their first 63, 63, 15 and 31
  // characters.
  Put(r.hostname, host.substr(0, 63));
  Put(r.mapname, map.substr(0, 63));
  Put(r.gamever, "1.0.2.170-beta-");
  Put(r.address, "127.10.20.30");
  r.numplayers = 44;    // 300, low 8 bits
  r.hostport = 4464;    // 70000, low 16 bits
  r.bandwidth = 5;      // 2^32 + 5, wrapped
  r.maxplayers = 0xFF;  // -1, low 8 bits
  Put(r.players[15].name, player.substr(0, 31));
  r.players[15].score = 1215752191;  // 99999999999 mod 2^32
  // Written as -2147483647 - 1 because 2147483648 does not fit in an int before negation.
  r.players[15].ping = -2147483647 - 1;
  return c;
}

RecordCase OddKeys() {
  RecordCase c{"odd keys: shadowing, repeats, case, bad indexes, zero byte",
               0x7FFFFFFE,
               {},
               Zeroed()};
  // The s suffix makes a std::string of the whole literal, keeping the zero byte before \frags; a
  // plain C string would end at it.
  c.reply =
      "\\hostname\\mapname\\mapname\\Real Map\\player_16\\Ghost"
      "\\player_01\\Zero\\player_3\\Dee\\ping_3\\-1\\score_3\\+12"
      "\\race_3\\259\\lock\\7\\lock\\8\\Gametype\\CTF\\gametype\\team dm"
      "\\x\\\\ded\\  42abc\\maxa\\"
      "\0\\frags\\99"s;
  ServerRecord& r = c.expected;
  // The host name's value and its backslashes spell "\mapname\" first.
  Put(r.hostname, "mapname");
  Put(r.mapname, "mapname");
  Put(r.address, "127.255.255.254");
  // player_16 and player_01 set nothing, so entry 3 is the only player with a name.
  Put(r.players[3].name, "Dee");
  r.players[3].ping = -1;
  r.players[3].score = 12;
  r.players[3].race = 3;  // 259, low 8 bits
  r.lock = 7;             // the first of two
  r.gametype = 0;         // names are compared exactly
  // The case expects "  42abc" to be read as 42, with the leading spaces and the trailing letters
  // passed over, and "+12" to give 12.
  r.ded = 42;
  r.maxa = 0;  // the key ends the text: an empty value
  // frags lies behind the zero byte.
  return c;
}

// Names the field covering a byte offset, with +n for bytes past its start, e.g. "score+2" for the
// third byte of a field named score. address and ping are checked apart from kServerFields, and a
// player byte is named by its field key followed by the entry index, which comes from dividing the
// offset within players by sizeof(PlayerEntry).
std::string FieldAt(std::size_t offset) {
  auto within = [offset](std::size_t start, std::size_t size) {
    return offset >= start && offset < start + size;
  };
  auto name = [offset](std::string field, std::size_t start) {
    return offset == start ? field
                           : field + "+" + std::to_string(offset - start);
  };
  if (within(offsetof(ServerRecord, address), sizeof(ServerRecord::address)))
    return name("address", offsetof(ServerRecord, address));
  if (within(offsetof(ServerRecord, ping), sizeof(ServerRecord::ping)))
    return name("ping", offsetof(ServerRecord, ping));
  for (const ReplyField& field : kServerFields)
    if (within(field.offset, field.size))
      return name(std::string(field.key), field.offset);
  const std::size_t players = offsetof(ServerRecord, players);
  if (within(players, sizeof(ServerRecord::players))) {
    const std::size_t index = (offset - players) / sizeof(PlayerEntry);
    const std::size_t in_entry = (offset - players) % sizeof(PlayerEntry);
    for (const ReplyField& field : kPlayerFields)
      if (in_entry >= field.offset && in_entry < field.offset + field.size)
        return name(std::string(field.key) + std::to_string(index),
                    players + index * sizeof(PlayerEntry) + field.offset);
    // A byte in a player entry that lies inside no listed player field.
    return "players[" + std::to_string(index) + "] reserved";
  }
  return "reserved";
}

}  // namespace

std::vector<RecordCase> RecordCases() {
  // From the longest address to the shortest.
  return {OddKeys(), LongValues(), FullReply(), MinimalReply()};
}

std::string RecordDiff(const ServerRecord& expected,
                       const ServerRecord& actual) {
  const auto* want = reinterpret_cast<const unsigned char*>(&expected);
  const auto* got = reinterpret_cast<const unsigned char*>(&actual);
  std::string diff;
  int shown = 0;
  int differing = 0;
  // Every differing byte is counted, but lines stop after the first 40; the character column shows
  // '.' for any byte that is not printable ASCII.
  for (std::size_t i = 0; i < sizeof(ServerRecord); ++i) {
    if (want[i] == got[i]) continue;
    ++differing;
    if (shown++ >= 40) continue;
    char line[160];
    std::snprintf(line, sizeof line,
                  "  offset %4u %-16s expected %02X '%c', got %02X '%c'\n",
                  static_cast<unsigned>(i), FieldAt(i).c_str(), want[i],
                  want[i] >= 0x20 && want[i] < 0x7F ? want[i] : '.', got[i],
                  got[i] >= 0x20 && got[i] < 0x7F ? got[i] : '.');
    diff += line;
  }
  if (differing == 0) return {};
  return std::to_string(differing) + " bytes differ:\n" + diff;
}

#if defined(__GNUC__)
__attribute__((noinline))
#endif
void PoisonStack() {
  // noinline keeps this a real frame below the caller, and volatile stops the compiler from
  // dropping stores that nothing reads.
  volatile unsigned char area[64 * 1024];
  for (std::size_t i = 0; i < sizeof area; ++i) area[i] = 0xAA;
}

}  // namespace ms::testing
