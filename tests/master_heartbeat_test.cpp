// The heartbeat datagram a game server registers itself with.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "heartbeat.h"
#include "support/master_client.h"
#include "system.h"

namespace ms_master {
namespace {

using std::string_literals::operator""s;

TEST(HeartbeatTest, Datagrams) {
  struct Case {
    std::string datagram;
    HeartbeatFault fault;
    unsigned port = 0;
    const char* game = "";
    int state = -1;
  };
  // The limits exactly, and one byte beyond them.
  const std::string longest_name(kMaxGameNameChars, 'g');
  const std::string padded = "\\heartbeat\\27001\\gamename\\a\\pad\\";
  const std::string largest =
      padded + std::string(kMaxHeartbeatBytes - padded.size(), 'x');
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
    SCOPED_TRACE("\"" + c.datagram.substr(0, 60) + "\"");
    Heartbeat heartbeat;
    heartbeat.query_port = 4;
    EXPECT_EQ(ParseHeartbeat(c.datagram, &heartbeat), c.fault);
    if (c.fault != HeartbeatFault::kNone) {
      EXPECT_EQ(heartbeat.query_port, 4u) << "left as it was";
      continue;
    }
    EXPECT_EQ(heartbeat.query_port, c.port);
    EXPECT_EQ(heartbeat.game_name, c.game);
    EXPECT_EQ(heartbeat.state_changed, c.state);
  }
}

TEST(RateLimiterTest, EachAddressHasItsOwnBucket) {
  RateLimiter limiter(2.0, 4.0, 3);
  int allowed = 0;
  // A flood from one address: the burst, then two a second.
  for (std::int64_t t = 0; t < 10000; t += 10) allowed += limiter.Allow(1, t);
  EXPECT_GE(allowed, 4 + 19);
  EXPECT_LE(allowed, 4 + 20);
  // Meanwhile others still get theirs.
  EXPECT_TRUE(limiter.Allow(2, 10000));
  EXPECT_TRUE(limiter.Allow(3, 10000));
  // The table is full of busy addresses: a new one waits its turn ...
  EXPECT_FALSE(limiter.Allow(4, 10000));
  EXPECT_EQ(limiter.tracked(), 3u);
  // ... until the others have refilled and are dropped.
  EXPECT_TRUE(limiter.Allow(4, 20000));
  EXPECT_LE(limiter.tracked(), 3u);
}

// Heartbeats are taken a batch per system call; each datagram keeps its own
// length and sender, and one longer than its slot fills the slot (and is
// then refused as too large by the parser).
TEST(DatagramBatchTest, TakesEachDatagramWithItsSender) {
  using ms::testing::BoundUdp;
  const int receiver = BoundUdp(0x7F000001u, 0);
  const int sender_a = BoundUdp(0x7F000002u, 0);
  const int sender_b = BoundUdp(0x7F000003u, 0);
  ASSERT_GE(std::min({receiver, sender_a, sender_b}), 0);
  const std::uint16_t to = ms::testing::LocalPort(receiver);
  const std::string sent[] = {"\\heartbeat\\27001", "", std::string(40, 'x')};
  ms::testing::SendTo(sender_a, sent[0], to);
  ms::testing::SendTo(sender_b, sent[1], to);
  ms::testing::SendTo(sender_a, sent[2], to);

  DatagramBatch batch(2, 21);  // two slots: the third waits for the next call
  ASSERT_EQ(batch.Receive(receiver), 2);
  EXPECT_EQ(std::string(batch[0].data, batch[0].size), sent[0]);
  EXPECT_EQ(batch[0].address, 0x7F000002u);
  EXPECT_EQ(batch[0].port, ms::testing::LocalPort(sender_a));
  EXPECT_EQ(batch[1].size, 0u);
  EXPECT_EQ(batch[1].address, 0x7F000003u);
  EXPECT_EQ(batch[1].port, ms::testing::LocalPort(sender_b));
  ASSERT_EQ(batch.Receive(receiver), 1);
  EXPECT_EQ(batch[0].size, 21u);  // cut to its slot
  EXPECT_EQ(std::string(batch[0].data, batch[0].size), std::string(21, 'x'));
  EXPECT_EQ(batch.Receive(receiver), 0);  // none left
  for (int fd : {receiver, sender_a, sender_b}) ::close(fd);
}

}  // namespace
}  // namespace ms_master
