// Every byte of every record a refresh leaves, against records written out
// by hand: reserved bytes and the tails of text fields must be zero, not
// whatever the stack or the table held before.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "module/refresh.h"
#include "protocol/wire.h"
#include "support/fake_platform.h"
#include "support/record_cases.h"

namespace ms::testing {
namespace {

// The list message naming every case's sender, each on its own port.
std::string ListFor(const std::vector<RecordCase>& cases) {
  std::string list = "101 \x01";
  for (std::size_t i = 0; i < cases.size(); ++i)
    list += Dotted(cases[i].sender) + ":" + std::to_string(27001 + i) + "\n";
  return list + "\x02";
}

// Replies that came while the queries were still going out are held and
// decoded later; those read during collecting are decoded at once. Both
// ways must write the same bytes. The longest address answering first shows
// a buffer reused from reply to reply; the shortest first shows one that
// starts out on the stack's old bytes.
struct Arrival {
  bool while_sending;
  bool shortest_first;
};

class RecordBytesTest : public ::testing::TestWithParam<Arrival> {};

TEST_P(RecordBytesTest, EveryRecordIsItsReplyByteForByte) {
  const bool early = GetParam().while_sending;
  std::vector<RecordCase> cases = RecordCases();
  if (GetParam().shortest_first) std::reverse(cases.begin(), cases.end());
  FakePlatform fake;
  fake.frequency = 1000;
  // First a message that is not a list, as long as a read: the master's
  // read buffer is left full of bytes that are not zero.
  fake.tcp_reads.push_back(
      Bytes(std::string(kMasterReadBytes - 1, '\xAA') + "\x02"));
  fake.tcp_reads.push_back(Bytes(ListFor(cases)));
  if (!early)
    for (std::size_t i = 0; i < cases.size(); ++i)
      fake.udp_reads.push_back(WouldBlock());
  for (const RecordCase& c : cases)
    fake.udp_reads.push_back(From(c.sender, c.reply));
  // t0, then the moment each reply is read: pings 3, 10, 42, 100.
  fake.counters = {1000, 1003, 1010, 1042, 1100};
  const std::int32_t pings[] = {3, 10, 42, 100};
  ASSERT_EQ(cases.size(), std::size(pings));

  // A table full of what an earlier refresh could have left, and a stack
  // of bytes that are not zero.
  auto table = std::make_unique<ServerTable>();
  std::memset(table->slots, 0xAA, sizeof table->slots);
  table->count = 1;
  PoisonStack();
  MasterHistory history;
  ASSERT_EQ(Refresh(fake, *table, history, "master.test"), 0);

  ASSERT_EQ(table->count, static_cast<std::int32_t>(cases.size()));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    ServerRecord expected = cases[i].expected;
    expected.ping = pings[i];
    const std::string diff = RecordDiff(expected, table->slots[i]);
    EXPECT_TRUE(diff.empty()) << diff;
  }
  // The rest of the table is all zero, and so is what the host receives
  // there.
  ServerRecord zero;
  std::memset(&zero, 0, sizeof zero);
  for (std::size_t i = cases.size(); i < kMaxServers; ++i)
    ASSERT_TRUE(std::memcmp(&zero, &table->slots[i], sizeof zero) == 0)
        << "slot " << i << ": " << RecordDiff(zero, table->slots[i]);
  for (std::size_t i = 0; i < cases.size() + 2; ++i) {
    ServerRecord delivered;
    std::memset(&delivered, 0x5A, sizeof delivered);
    DeliverNextRecord(*table, &delivered);
    EXPECT_EQ(std::memcmp(&delivered, &table->slots[i], sizeof delivered), 0)
        << "delivery " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Arrivals, RecordBytesTest,
    ::testing::Values(Arrival{true, false}, Arrival{true, true},
                      Arrival{false, false}, Arrival{false, true}),
    [](const ::testing::TestParamInfo<Arrival>& param) {
      return std::string(param.param.while_sending ? "WhileSending"
                                                   : "WhileCollecting") +
             (param.param.shortest_first ? "ShortestFirst" : "LongestFirst");
    });

}  // namespace
}  // namespace ms::testing
