// What a refresh does when memory runs out. This program replaces the global
// allocator so that allocations can be made to fail on demand: every large
// one, or the Nth of a refresh (once, or that one and every one after it),
// for each N in turn, as SQLite's tests do. The scripted platform's own
// bookkeeping is left alone: only what the library itself allocates, and
// what the real platform's calls allocate (the environment, the file beside
// the library), can fail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "discovery/status_sweep.h"
#include "module/refresh.h"
#include "support/fake_platform.h"
#include "support/status_reply.h"

namespace {

bool g_fail_large = false;
constexpr std::size_t kLarge = 2048;

// The Nth allocation from arming on fails (N from 1); with g_fail_after,
// every one after it too. 0: none is counted.
std::size_t g_fail_at = 0;
bool g_fail_after = false;
std::size_t g_counted = 0;
bool g_failed = false;
// Allocations made while this is above 0 are neither counted nor failed.
int g_spared = 0;

void* Allocate(std::size_t size) {
  if (g_spared == 0) {
    if (g_fail_large && size >= kLarge) throw std::bad_alloc();
    if (g_fail_at != 0) {
      ++g_counted;
      if (g_counted == g_fail_at || (g_fail_after && g_counted > g_fail_at)) {
        g_failed = true;
        throw std::bad_alloc();
      }
    }
  }
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

class LargeAllocationsFail {
 public:
  LargeAllocationsFail() { g_fail_large = true; }
  ~LargeAllocationsFail() { g_fail_large = false; }
};

// Counts the allocations of one refresh, failing the Nth (n = 0 fails none).
class NthAllocationFails {
 public:
  NthAllocationFails(std::size_t n, bool and_after) {
    g_counted = 0;
    g_failed = false;
    g_fail_after = and_after;
    g_fail_at = n == 0 ? ~std::size_t{0} : n;
  }
  ~NthAllocationFails() { g_fail_at = 0; }
  NthAllocationFails(const NthAllocationFails&) = delete;
  NthAllocationFails& operator=(const NthAllocationFails&) = delete;
};

class Spared {
 public:
  Spared() { ++g_spared; }
  ~Spared() { --g_spared; }
  Spared(const Spared&) = delete;
  Spared& operator=(const Spared&) = delete;
};

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace ms::testing {
namespace {

TEST(MemoryFailureTest, SweepWithoutMemorySendsNothingAndKeepsTheTable) {
  FakePlatform fake;
  auto table = std::make_unique<ServerTable>();
  std::strcpy(table->slots[0].hostname, "earlier");
  table->count = 1;
  const std::vector<ListedServer> servers = {{0x0A000001, 1}, {0x0A000002, 2}};
  {
    Trace off(fake);
    LargeAllocationsFail fail;
    EXPECT_FALSE(QueryServers(fake, servers, table->slots, 1000, off));
  }
  EXPECT_TRUE(fake.datagrams.empty());
  EXPECT_EQ(table->count, 1);
  EXPECT_STREQ(table->slots[0].hostname, "earlier");
  EXPECT_EQ(fake.sockets_opened, 1);
  EXPECT_EQ(fake.OpenSockets(), 0);
}

TEST(MemoryFailureTest, MasterTextWithoutMemoryEndsWithoutAList) {
  FakePlatform fake;
  fake.tcp_reads.push_back(Bytes(std::string(2048, 'x')));
  auto table = std::make_unique<ServerTable>();
  table->count = 1;
  std::int32_t result;
  {
    LargeAllocationsFail fail;
    MasterHistory history;
    result = Refresh(fake, *table, history, "master.test");
  }
  EXPECT_EQ(result, 0);
  EXPECT_EQ(table->count, 1);
  EXPECT_EQ(fake.clean_ups, 1);
  EXPECT_EQ(fake.open_at_clean_up, 0);
  EXPECT_EQ(fake.OpenSockets(), 0);
}

// The scripted platform, its bookkeeping spared from failing. Only the
// calls whose real counterparts allocate (the environment, the file beside
// the library) let their allocations fail.
template <typename Call>
auto Spare(Call call) {
  const Spared spared;
  return call();
}

class SparingPlatform final : public Platform {
 public:
  explicit SparingPlatform(FakePlatform& fake) : fake_(fake) {}

  int StartUp() override {
    return Spare([&] { return fake_.StartUp(); });
  }
  void CleanUp() override {
    Spare([&] { return (fake_.CleanUp(), 0); });
  }
  SocketHandle OpenTcp() override {
    return Spare([&] { return fake_.OpenTcp(); });
  }
  SocketHandle OpenUdp() override {
    return Spare([&] { return fake_.OpenUdp(); });
  }
  void Close(SocketHandle s) override {
    Spare([&] { return (fake_.Close(s), 0); });
  }
  bool Resolve(const char* name, Ipv4* address) override {
    return Spare([&] { return fake_.Resolve(name, address); });
  }
  ConnectState StartConnect(SocketHandle s, Ipv4 address,
                            std::uint16_t port) override {
    return Spare([&] { return fake_.StartConnect(s, address, port); });
  }
  void WaitConnections(ConnectAttempt* attempts, std::size_t count,
                       std::uint32_t timeout_ms) override {
    Spare([&] {
      return (fake_.WaitConnections(attempts, count, timeout_ms), 0);
    });
  }
  bool Send(SocketHandle s, const void* data, std::size_t length) override {
    return Spare([&] { return fake_.Send(s, data, length); });
  }
  void SetNonBlocking(SocketHandle s) override {
    Spare([&] { return (fake_.SetNonBlocking(s), 0); });
  }
  void SetReceiveBufferSize(SocketHandle s, std::size_t bytes) override {
    Spare([&] { return (fake_.SetReceiveBufferSize(s, bytes), 0); });
  }
  ReadResult Receive(SocketHandle s, void* buffer,
                     std::size_t capacity) override {
    return Spare([&] { return fake_.Receive(s, buffer, capacity); });
  }
  ReadResult ReceiveFrom(SocketHandle s, void* buffer, std::size_t capacity,
                         Sender* sender) override {
    return Spare(
        [&] { return fake_.ReceiveFrom(s, buffer, capacity, sender); });
  }
  bool SendTo(SocketHandle s, const void* data, std::size_t length,
              Ipv4 address, std::uint16_t port) override {
    return Spare([&] { return fake_.SendTo(s, data, length, address, port); });
  }
  void WaitReadable(SocketHandle s, std::uint32_t timeout_ms) override {
    Spare([&] { return (fake_.WaitReadable(s, timeout_ms), 0); });
  }
  std::uint32_t TickMs() override {
    return Spare([&] { return fake_.TickMs(); });
  }
  std::int64_t Counter() override {
    return Spare([&] { return fake_.Counter(); });
  }
  std::int64_t CounterFrequency() override {
    return Spare([&] { return fake_.CounterFrequency(); });
  }
  bool VolumeSerial(std::uint32_t* serial) override {
    return Spare([&] { return fake_.VolumeSerial(serial); });
  }
  bool Environment(const char* name, std::string* value) override {
    return fake_.Environment(name, value);
  }
  FileStatus ReadModuleFile(const char* file_name, std::size_t max_bytes,
                            std::string* text) override {
    return fake_.ReadModuleFile(file_name, max_bytes, text);
  }
  bool AppendFile(const char* path, std::string_view text,
                  std::size_t limit_bytes) override {
    return Spare([&] { return fake_.AppendFile(path, text, limit_bytes); });
  }

 private:
  FakePlatform& fake_;
};

constexpr Ipv4 kServers[] = {0x0A000001, 0x0A000002, 0x0A000003, 0x0A000004,
                             0x0A000005};

// A refresh that allocates in every way it can: settings from the file
// beside the library, a master's message that is not a list and a list
// over two reads (one line unusable), replies held while sending and read
// while collecting, full replies, one too large, one empty.
void Script(FakePlatform& fake, bool trace) {
  fake.module_file =
      "; ours\r\n[ms_client]\r\nmaster = master.test\r\n"
      "master = backup.test:28901\r\n";
  if (trace) fake.environment["MS_CLIENT_TRACE"] = "refresh.log";
  std::string list = "101 \x01";
  for (Ipv4 server : kServers)
    list +=
        Dotted(server) + ":" + std::to_string(27000 + (server & 0xFF)) + "\n";
  list += "not a server line\n\x02";
  fake.tcp_reads.push_back(Bytes("999 not a list\x02"));
  fake.tcp_reads.push_back(Bytes(list.substr(0, 30)));
  fake.tcp_reads.push_back(Bytes(list.substr(30)));
  const std::string reply = TypicalStatusReply();
  fake.udp_reads = {From(kServers[0], reply),
                    WouldBlock(),
                    From(kServers[1], std::string(3000, 'x')),
                    From(kServers[1], "\\hostname\\two"),
                    WouldBlock(),
                    From(kServers[2], reply),
                    From(kServers[3], ""),
                    WouldBlock(),
                    From(kServers[3], reply)};
}

struct Outcome {
  std::int32_t result = -1;
  bool threw = false;
  bool failed = false;  // an allocation was made to fail
  std::size_t allocations = 0;
};

class AllocationFailureTest : public ::testing::TestWithParam<bool> {
 protected:
  // An earlier refresh's table, read partly by the host.
  AllocationFailureTest() {
    ClearSlots(*before_);
    std::strcpy(before_->slots[0].hostname, "earlier");
    std::strcpy(before_->slots[0].address, "10.9.9.9");
    before_->count = 1;
    before_->cursor = 3;
  }

  Outcome RunFailing(std::size_t n, bool and_after) {
    FakePlatform fake;
    Script(fake, GetParam());
    *table_ = *before_;
    SparingPlatform platform(fake);
    Outcome outcome;
    {
      NthAllocationFails fail(n, and_after);
      try {
        MasterHistory history;
        outcome.result = Refresh(platform, *table_, history, "built.test");
      } catch (...) {
        outcome.threw = true;
      }
      outcome.failed = g_failed;
      outcome.allocations = g_counted;
    }
    ExpectClean(fake, outcome, n);
    return outcome;
  }

  // A valid result, everything released, and a table either as it was or
  // consistent: records 0..count-1 each from a reply, every later slot zero.
  void ExpectClean(const FakePlatform& fake, const Outcome& outcome,
                   std::size_t n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " failed");
    EXPECT_FALSE(outcome.threw);
    EXPECT_TRUE(outcome.result == 0 || outcome.result == 2 ||
                outcome.result == 3 || outcome.result == 4)
        << outcome.result;
    EXPECT_EQ(fake.clean_ups, fake.start_ups);
    EXPECT_EQ(fake.open_at_clean_up, 0);
    EXPECT_EQ(fake.OpenSockets(), 0);
    EXPECT_EQ(table_->cursor, 0);
    if (std::memcmp(table_->slots, before_->slots, sizeof table_->slots) == 0 &&
        table_->count == before_->count)
      return;
    ASSERT_GE(table_->count, 0);
    ASSERT_LE(table_->count, kMaxServers);
    static const ServerRecord kZero{};
    for (int i = 0; i < kMaxServers; ++i) {
      const ServerRecord& slot = table_->slots[i];
      if (i < table_->count) {
        EXPECT_NE(slot.address[0], '\0') << "slot " << i;
      } else {
        EXPECT_EQ(std::memcmp(&slot, &kZero, sizeof slot), 0) << "slot " << i;
      }
    }
  }

  std::unique_ptr<ServerTable> before_ = std::make_unique<ServerTable>();
  std::unique_ptr<ServerTable> table_ = std::make_unique<ServerTable>();
};

TEST_P(AllocationFailureTest, EveryAllocationOfARefreshMayFail) {
  const Outcome whole = RunFailing(0, false);
  ASSERT_FALSE(whole.failed);
  ASSERT_EQ(whole.result, 0);
  ASSERT_EQ(table_->count, 4);  // the too large and the empty take no slot
  ASSERT_GT(whole.allocations, 10u);
  for (bool and_after : {false, true}) {
    for (std::size_t n = 1; n <= whole.allocations; ++n) {
      const Outcome outcome = RunFailing(n, and_after);
      ASSERT_TRUE(outcome.failed) << n;
    }
    // One past the last: nothing fails, the refresh is whole again.
    const Outcome past = RunFailing(whole.allocations + 1, and_after);
    EXPECT_FALSE(past.failed);
    EXPECT_EQ(past.result, 0);
    EXPECT_EQ(table_->count, 4);
  }
}

INSTANTIATE_TEST_SUITE_P(Trace, AllocationFailureTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "On" : "Off";
                         });

}  // namespace
}  // namespace ms::testing
