// The port each round of probes leaves from: drawn at random over the whole
// unprivileged range, drawn again while taken, the kernel's choice when
// every draw was taken.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

#include "net/probe_ports.h"

namespace ms_master {
namespace {

constexpr std::uint32_t kLoopback = INADDR_LOOPBACK;

int UdpSocket() { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

std::uint16_t PortOf(int socket) {
  sockaddr_in at{};
  socklen_t length = sizeof at;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&at), &length) != 0)
    return 0;
  return ntohs(at.sin_port);
}

// A UDP socket on 127.0.0.1 and a port of the kernel's choice.
int BoundSocket() {
  const int s = UdpSocket();
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(kLoopback);
  if (::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// A port nothing holds on 127.0.0.1 just now.
std::uint16_t FreePort() {
  const int s = BoundSocket();
  const std::uint16_t port = PortOf(s);
  ::close(s);
  return port;
}

TEST(ProbePortTest, TakenPortsAreDrawnAgainUntilOneIsFree) {
  const int holder = BoundSocket();
  ASSERT_GE(holder, 0);
  const std::uint16_t taken = PortOf(holder);
  const std::uint16_t free = FreePort();
  ASSERT_NE(free, 0);
  ASSERT_NE(free, taken);
  constexpr int kTries = 4;
  struct Case {
    const char* name;
    std::vector<std::uint16_t> draws;
    bool kernel_chooses;  // else the last port drawn is bound
    std::size_t draws_taken;
  };
  const Case cases[] = {
      {"the first port drawn is free", {free}, false, 1},
      {"two taken, then a free one", {taken, taken, free}, false, 3},
      {"0 is no port to draw", {0, free}, false, 2},
      {"every draw taken", {taken, taken, taken, taken, free}, true, kTries},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t drawn = 0;
    const auto draw = [&] { return c.draws.at(drawn++); };
    const int s = UdpSocket();
    int error = -1;
    const std::uint16_t port =
        BindDrawnPort(s, kLoopback, draw, kTries, &error);
    EXPECT_EQ(drawn, c.draws_taken);
    EXPECT_EQ(PortOf(s), port);
    EXPECT_NE(port, 0);
    EXPECT_NE(port, taken);
    if (!c.kernel_chooses) {
      EXPECT_EQ(port, c.draws[c.draws_taken - 1]);
    }
    EXPECT_EQ(error, -1);  // left alone on success
    ::close(s);
  }
  ::close(holder);
}

TEST(ProbePortTest, ASocketThatCannotBeBoundSaysWhy) {
  // Bound already: no port, drawn or the kernel's, can be given it.
  const int s = BoundSocket();
  ASSERT_GE(s, 0);
  const std::uint16_t before = PortOf(s);
  int error = 0;
  EXPECT_EQ(BindDrawnPort(
                s, kLoopback, [] { return FreePort(); }, 3, &error),
            0);
  EXPECT_EQ(error, EINVAL);
  EXPECT_EQ(PortOf(s), before);
  ::close(s);
}

// The draws spread over the whole range, well beyond the kernel's own
// ephemeral ports (32768 to 60999 by default) on both sides.
TEST(ProbePortTest, DrawsCoverTheWholeUnprivilegedRange) {
  int below_ephemeral = 0;
  int above_ephemeral = 0;
  for (int i = 0; i < 2000; ++i) {
    const std::uint16_t port = DrawPort(PortRange{});
    ASSERT_GE(port, kDefaultProbePortLow);
    ASSERT_LE(port, kDefaultProbePortHigh);
    below_ephemeral += port < 32768;
    above_ephemeral += port > 60999;
  }
  // Expected: about 980 and 140 of 2000.
  EXPECT_GT(below_ephemeral, 700);
  EXPECT_GT(above_ephemeral, 50);
}

// An operator's range (--probe-ports) is kept to, both ends included.
TEST(ProbePortTest, DrawsKeepToTheRangeGiven) {
  const PortRange range{40000, 40255};
  std::set<std::uint16_t> seen;
  for (int i = 0; i < 4000; ++i) {
    const std::uint16_t port = DrawPort(range);
    ASSERT_GE(port, range.low);
    ASSERT_LE(port, range.high);
    seen.insert(port);
  }
  // 4000 draws of 256 ports miss a given one with odds of about 1e-7.
  EXPECT_EQ(seen.count(range.low), 1u);
  EXPECT_EQ(seen.count(range.high), 1u);
  EXPECT_GT(seen.size(), 250u);
}

TEST(ProbePortTest, APortRangeIsReadStrictly) {
  const struct {
    const char* text;
    bool read;
    std::uint16_t low, high;
  } cases[] = {
      {"1024-65535", true, 1024, 65535},
      {"40000-40000", true, 40000, 40000},
      {"40000", false, 0, 0},
      {"40000-", false, 0, 0},
      {"-40000", false, 0, 0},
      {"50000-40000", false, 0, 0},
      {"1024-65536", false, 0, 0},
      {"1024 - 2048", false, 0, 0},
      {"+1024-2048", false, 0, 0},
      {"0x400-2048", false, 0, 0},
      {"1024-2048,4000", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto& c : cases) {
    PortRange range{1, 2};
    EXPECT_EQ(ParsePortRange(c.text, &range), c.read) << '"' << c.text << '"';
    if (c.read) {
      EXPECT_EQ(range.low, c.low) << c.text;
      EXPECT_EQ(range.high, c.high) << c.text;
    }
  }
}

}  // namespace
}  // namespace ms_master

// The operator's reserved ports, as the kernel writes them, are never
// drawn; a piece that is not a port or a range is passed over, not read as
// a neighbour's.
TEST(ProbePortTest, ReservedPortRangesAreReadAsTheKernelWritesThem) {
  using ms_master::InRanges;
  using ms_master::ParsePortRanges;
  using ms_master::PortRanges;
  const struct {
    const char* text;
    PortRanges ranges;
  } cases[] = {
      {"", {}},
      {"\n", {}},
      {"28900\n", {{28900, 28900}}},
      {"27000-27999,28900", {{27000, 27999}, {28900, 28900}}},
      {"1-65535", {{1, 65535}}},
      {"65536,x,5-3,-7,8-,27015", {{27015, 27015}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ParsePortRanges(c.text), c.ranges) << '"' << c.text << '"';
  const PortRanges reserved = ParsePortRanges("27000-27999,28900");
  EXPECT_TRUE(InRanges(reserved, 27000));
  EXPECT_TRUE(InRanges(reserved, 27999));
  EXPECT_TRUE(InRanges(reserved, 28900));
  EXPECT_FALSE(InRanges(reserved, 26999));
  EXPECT_FALSE(InRanges(reserved, 28000));
  EXPECT_FALSE(InRanges(reserved, 28901));
}
