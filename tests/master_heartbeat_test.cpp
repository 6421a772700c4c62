// Heartbeats at the master: the rate per source address, and taking
// datagrams a batch per system call.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "rate_limiter.h"
#include "support/master_client.h"
#include "system.h"

namespace ms_master {
namespace {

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
