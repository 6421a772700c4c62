/*
 * Checks the list message's wire form in three ways: its exact bytes for two servers and for none,
 * a 300-server message split back by the client splitter in the same order with nothing skipped,
 * and the verdict the request reader gives on the first bytes a client sends.
 */
#include "protocol/wire.h"
#include "protocol/server_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ms {
namespace {

using std::string_literals::operator""s;

TEST(WireTest, ListMessageHasExactBytes) {
  // Addresses are 32-bit numbers printed most significant byte first: 0x7F000002 is written as
  // 127.0.0.2.
  const std::vector<ListedServer> servers = {{0x7F000002u, 27001},
                                             {0x0A000001u, 65535}};
  EXPECT_EQ(EncodeListMessage(servers),
            "101 \x01"
            "127.0.0.2:27001\n10.0.0.1:65535\n\x02"s);
  // With no servers, only the head string given follows the tag, then the end bytes.
  EXPECT_EQ(EncodeListMessage({}, "\\basic\\"), "101 \\basic\\\x01\x02"s);
}

// What the master encodes is what a client splits back, in the same order.
TEST(WireTest, ListMessageRoundTripsThroughTheSplitter) {
  std::vector<ListedServer> servers;
  // Addresses step by 257 and ports are (i * 211) % 65535 + 1, so every port lies in 1 to 65535:
  // for i = 299 the port is 63090.
  for (std::uint32_t i = 0; i < 300; ++i)
    servers.push_back({0xC0A80000u + i * 257u,
                       static_cast<std::uint16_t>(1 + i * 211u % 65535u)});
  const std::string message =
      EncodeListMessage(servers, "\\basic\\\\secure\\X");
  ASSERT_EQ(message.back(), kMessageEnd);
  // The client strips the tag, its pad byte and the head before splitting.
  const std::size_t head_end = message.find(kHeadEnd, kListPrefixBytes);
  ASSERT_NE(head_end, std::string::npos);
  ListReport report;
  const std::vector<ListedServer> split = SplitServerList(
      std::string_view(message).substr(head_end + 1), servers.size(), &report);
  ASSERT_EQ(split.size(), servers.size());
  for (std::size_t i = 0; i < servers.size(); ++i) {
    EXPECT_EQ(split[i].address, servers[i].address) << i;
    EXPECT_EQ(split[i].port, servers[i].port) << i;
  }
  EXPECT_EQ(report.lines_skipped, 0u);
  EXPECT_EQ(report.beyond_limit, 0u);
}

TEST(WireTest, RequestReaderJudgesTheFirstBytes) {
  struct Case {
    std::string received;
    RequestVerdict verdict;
  };
  // Only "001" at the start is answered; a shorter prefix of it waits for more bytes, and anything
  // else is refused, as "010", which parts from "001" at its second byte.
  const Case cases[] = {
      {"", RequestVerdict::kNeedMore},
      {"0", RequestVerdict::kNeedMore},
      {"00", RequestVerdict::kNeedMore},
      {"001", RequestVerdict::kAnswer},
      {"001\n", RequestVerdict::kAnswer},
      {"001\0"s, RequestVerdict::kAnswer},
      {"001" + std::string(1024, 'x'), RequestVerdict::kAnswer},
      {"1", RequestVerdict::kRefuse},
      {"01", RequestVerdict::kRefuse},
      {"002", RequestVerdict::kRefuse},
      {"\0"s, RequestVerdict::kRefuse},
      {"GET / HTTP/1.0\r\n", RequestVerdict::kRefuse},
      {"0010"s.substr(1), RequestVerdict::kRefuse},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ReadListRequest(c.received), c.verdict)
        << "received \"" << c.received << "\"";
}

}  // namespace
}  // namespace ms
