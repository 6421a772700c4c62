// The heartbeat datagram a game server registers itself with: read by the
// master, written by game servers (and ms-sim).
#include "protocol/heartbeat_wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace ms {
namespace {

using std::string_literals::operator""s;

// Each case is parsed into a Heartbeat whose query_port is first set to 4, so a failing parse can
// be checked to leave the output exactly as it was.
TEST(HeartbeatTest, Datagrams) {
  struct Case {
    std::string datagram;
    HeartbeatFault fault;
    unsigned port = 0;
    const char* game = "";
    // The defaults are read only when fault is kNone, so the failing cases give just the datagram
    // and the fault; -1 is the state expected when no statechanged key is sent.
    int state = -1;
  };
  // The limits exactly, and one byte beyond them.
  const std::string longest_name(kMaxGameNameChars, 'g');
  const std::string padded = "\\heartbeat\\27001\\gamename\\a\\pad\\";
  // The filler rides in the ignored pad key, so largest is exactly kMaxHeartbeatBytes and still
  // parses with game "a"; one more 'x' turns it into kTooLarge.
  const std::string largest =
      padded + std::string(kMaxHeartbeatBytes - padded.size(), 'x');
  // The cases expect keys in either order, other keys ignored, a trailing newline accepted and the
  // first of a repeated key kept; the port must be plain decimal 0 to 65535 with no leading zero,
  // and the name 1 to kMaxGameNameChars bytes with no NUL.
  const Case cases[] = {
      {"\\heartbeat\\27001\\gamename\\" + longest_name, HeartbeatFault::kNone,
       27001, longest_name.c_str(), -1},
      {"\\heartbeat\\27001\\gamename\\" + longest_name + "g",
       HeartbeatFault::kNoGameName},
      {largest, HeartbeatFault::kNone, 27001, "a", -1},
      {largest + "x", HeartbeatFault::kTooLarge},
      {"\\heartbeat\\27001\\gamename\\arena", HeartbeatFault::kNone, 27001,
       "arena", -1},
      {"\\gamename\\arena\\heartbeat\\27001", HeartbeatFault::kNone, 27001,
       "arena", -1},
      {"\\heartbeat\\0\\gamename\\arena\\statechanged\\2",
       HeartbeatFault::kNone, 0, "arena", 2},
      {"\\heartbeat\\27001\\gamename\\arena\\hostname\\Big Bad\\x\\y\\",
       HeartbeatFault::kNone, 27001, "arena", -1},  // others ignored
      {"\\heartbeat\\65535\\gamename\\arena\n", HeartbeatFault::kNone, 65535,
       "arena", -1},
      {"\\heartbeat\\1\\heartbeat\\2\\gamename\\a\\gamename\\b",
       HeartbeatFault::kNone, 1, "a", -1},  // the first of a repeat holds
      {"", HeartbeatFault::kNotKeyValue},
      {"heartbeat\\27001\\gamename\\arena", HeartbeatFault::kNotKeyValue},
      {"\\\\27001", HeartbeatFault::kNotKeyValue},
      {"\\heart beat\\27001\\gamename\\arena", HeartbeatFault::kNotKeyValue},
      {"\\heartbeat", HeartbeatFault::kNotKeyValue},
      {"\\gamename\\arena", HeartbeatFault::kNoPort},
      {"\\heartbeat\\65536\\gamename\\arena", HeartbeatFault::kNoPort},
      {"\\heartbeat\\-1\\gamename\\arena", HeartbeatFault::kNoPort},
      {"\\heartbeat\\\\gamename\\arena", HeartbeatFault::kNoPort},
      {"\\heartbeat\\027001\\gamename\\arena", HeartbeatFault::kNoPort},
      {"\\heartbeat\\27001", HeartbeatFault::kNoGameName},
      {"\\heartbeat\\27001\\gamename\\", HeartbeatFault::kNoGameName},
      {"\\heartbeat\\27001\\gamename\\" + std::string(65, 'a'),
       HeartbeatFault::kNoGameName},
      {"\\heartbeat\\27001\\gamename\\a\0b"s, HeartbeatFault::kNoGameName},
      {"\\heartbeat\\27001\\gamename\\a\\statechanged\\x",
       HeartbeatFault::kBadState},
      {"\\heartbeat\\27001\\gamename\\a\\pad\\" + std::string(1024, 'x'),
       HeartbeatFault::kTooLarge},
  };
  for (const Case& c : cases) {
    // Only 60 bytes are shown, so the 1024-byte padded cases do not flood the trace.
    SCOPED_TRACE("\"" + c.datagram.substr(0, 60) + "\"");
    Heartbeat heartbeat;
    heartbeat.query_port = 4;
    EXPECT_EQ(ParseHeartbeat(c.datagram, &heartbeat), c.fault);
    if (c.fault != HeartbeatFault::kNone) {
      // Any fault must be reported before the output is written.
      EXPECT_EQ(heartbeat.query_port, 4u) << "left as it was";
      continue;
    }
    EXPECT_EQ(heartbeat.query_port, c.port);
    EXPECT_EQ(heartbeat.game_name, c.game);
    EXPECT_EQ(heartbeat.state_changed, c.state);
  }
}

// What a game server writes, the master reads back unchanged: at the
// limits of each field, and with or without the state.
TEST(HeartbeatTest, EncodedReadsBack) {
  // A state of -1 is sent without a statechanged key, as the first case's expected datagram shows.
  struct Case {
    std::uint16_t port;
    std::string game;
    int state;
    const char* datagram;  // nullptr: only the round trip is checked
  };
  const std::string longest_name(kMaxGameNameChars, '~');
  // The first three cases pin the exact bytes written; the 999 state and the punctuation in a name
  // are checked only by reading them back.
  const Case cases[] = {
      {27001, "arena", -1, "\\heartbeat\\27001\\gamename\\arena"},
      {27001, "arena", kStateGoingDown,
       "\\heartbeat\\27001\\gamename\\arena\\statechanged\\2"},
      {0, "a", 0, "\\heartbeat\\0\\gamename\\a\\statechanged\\0"},
      {65535, longest_name, 999, nullptr},
      {1, "!#[]{}", -1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.game + " " + std::to_string(c.port));
    Heartbeat sent;
    sent.query_port = c.port;
    sent.game_name = c.game;
    sent.state_changed = c.state;
    const std::string datagram = EncodeHeartbeat(sent);
    if (c.datagram) {
      EXPECT_EQ(datagram, c.datagram);
    }
    Heartbeat got;
    // ASSERT rather than EXPECT, because the field checks below mean nothing if the encoded
    // datagram failed to parse.
    ASSERT_EQ(ParseHeartbeat(datagram, &got), HeartbeatFault::kNone);
    EXPECT_EQ(got.query_port, sent.query_port);
    EXPECT_EQ(got.game_name, sent.game_name);
    EXPECT_EQ(got.state_changed, sent.state_changed);
  }
}

}  // namespace
}  // namespace ms
