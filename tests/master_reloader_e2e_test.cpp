// ms-master's servers file, for real over loopback: reloads that add and
// remove, SIGHUP, a bad file or a careless edit that keeps the list, names
// that do not resolve or resolve slowly.
#include <csignal>

#include "support/master_fixture.h"

namespace ms::testing {
namespace {

class ReloaderE2eTest : public MasterFixture {};

// Names only these tests resolve, in a hosts file of their own (set up by
// main when it can be; else why not).
[[maybe_unused]] const bool kTestHosts = AskForTestHosts(
    "239.1.2.3 multicast.ms-test\n"
    "0.0.0.0 nowhere.ms-test\n"
    "127.0.0.3 alias.ms-test\n");

TEST_F(ReloaderE2eTest, AReloadAddsAndRemovesAndABadFileKeepsTheList) {
  MockGameServers servers({Server(2), Server(3), Server(4)});
  WriteServers(Line(2) + Line(3));
  ASSERT_TRUE(StartMaster());
  ASSERT_TRUE(Becomes({Address(2), Address(3)}, 5));
  WriteServers(Line(3) + Line(4) + "# 2 retired\n");
  EXPECT_TRUE(MasterListBecomes({Address(3), Address(4)}, 5));
  EXPECT_TRUE(Becomes({Address(3), Address(4)}, 2));
  EXPECT_TRUE(
      master_->WaitForOutput("added 1 (127.0.0.4:27104), removed 1 "
                             "(127.0.0.2:27102)",
                             1, 2000))
      << master_->first_output();
  // A typo: the file is refused whole, with its line, and the list stays.
  WriteServers(Line(3) + "127.0.0.4:27104x\n");
  EXPECT_TRUE(master_->WaitForOutput("line 2: port is not 1 to 65535", 1, 3000))
      << master_->first_output();
  EXPECT_EQ(MasterList(), (std::set<std::string>{Address(3), Address(4)}));
}

// A SIGHUP says what it did and what came of it at once, a reload is
// counted, and the log counts in words ("1 candidate").
TEST_F(ReloaderE2eTest, ASighupSaysWhatItDidAndIsCounted) {
  MockGameServers servers({Server(2), Server(3)});
  WriteServers(Line(2));
  ASSERT_TRUE(StartMaster());
  EXPECT_NE(master_->first_output().find("ready: 1 candidate, listening"),
            std::string::npos)
      << master_->first_output();
  ASSERT_TRUE(MasterListBecomes({Address(2)}, 5));
  WriteServers(Line(2) + Line(3));
  ASSERT_EQ(::kill(master_->pid(), SIGHUP), 0);
  const auto sent = Clock::now();
  ASSERT_TRUE(master_->WaitForOutput("added 1 (127.0.0.3:27103)", 1, 3000))
      << master_->first_output();
  // Said in the same second, not held back for the next.
  EXPECT_LT(Clock::now() - sent, std::chrono::milliseconds(900));
  EXPECT_NE(master_->first_output().find("SIGHUP: reading " + servers_file_),
            std::string::npos)
      << master_->first_output();
  EXPECT_EQ(master_->first_output().find("1 more reload events"),
            std::string::npos);
  EXPECT_NE(HttpGetShowing("/metrics", "ms_master_reloads_total 1")
                .find("ms_master_reloads_total 1\n"),
            std::string::npos);
  // A bad file is counted apart, and the list stays.
  WriteServers(Line(2) + "127.0.0.3:27103x\n");
  EXPECT_NE(HttpGetShowing("/metrics", "ms_master_reload_failures_total 1")
                .find("ms_master_reload_failures_total 1\n"),
            std::string::npos);
}

// `(sleep 1.5; cat new.txt) > servers.txt`: the file is empty for a moment,
// then whole. The list never empties meanwhile, the servers that stay keep
// being listed, and the empty file is said to be kept aside. SIGHUP applies
// an emptied file all the same.
TEST_F(ReloaderE2eTest, ACarelessEditDoesNotEmptyTheList) {
  MockGameServers servers({Server(2), Server(3), Server(4)});
  WriteServers(Line(2) + Line(3) + Line(4));
  // The list is asked 20 times a second from one address: about 100 KB a
  // second of the address's list budget.
  ASSERT_TRUE(StartMaster());
  const std::set<std::string> all = {Address(2), Address(3), Address(4)};
  ASSERT_TRUE(MasterListBecomes(all, 5));
  std::ofstream(servers_file_, std::ios::trunc).flush();
  std::thread editor([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::ofstream(servers_file_, std::ios::trunc)
        << Line(2) + Line(3) + Line(4) + Line(7);
  });
  int polls = 0;
  int wrong = 0;
  for (const auto end = Clock::now() + std::chrono::seconds(4);
       Clock::now() < end; ++polls) {
    if (MasterList() != all) ++wrong;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  editor.join();
  EXPECT_EQ(wrong, 0) << "of " << polls << " lists";
  EXPECT_TRUE(master_->WaitForOutput("added 1 (127.0.0.7:27107)", 1, 2000));
  EXPECT_NE(master_->first_output().find(
                "now has 0 servers where 3 are in use: kept aside"),
            std::string::npos)
      << master_->first_output();
  // Meant: an emptied file and SIGHUP.
  std::ofstream(servers_file_, std::ios::trunc).flush();
  ::kill(master_->pid(), SIGHUP);
  EXPECT_TRUE(MasterListBecomes({}, 3));
}

// The servers file must be a regular file that can be read (and the log
// says why not); a name that does not resolve, or resolves to an address no
// game server can have, is skipped, not a reason to stay down.
TEST_F(ReloaderE2eTest, TheServersFileIsCheckedAndBadNamesSkipped) {
  struct Case {
    std::string path;
    std::string said;
  } const cases[] = {
      {"/nonexistent/servers.txt",
       "cannot read /nonexistent/servers.txt: No such file or directory"},
      {folder_.string(),
       "cannot read " + folder_.string() + ": not a regular file"},
  };
  for (const Case& c : cases) {
    const Finished run =
        RunProgram({"/usr/bin/timeout", "5", MasterPath(), "--servers", c.path,
                    "--listen", "127.0.0.1:" + std::to_string(kMasterPort)});
    EXPECT_EQ(run.status, 1) << c.path;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
  }
  MockGameServers servers({Server(2)});
  WriteServers("no-such-host.invalid:27000\n" + Line(2));
  ASSERT_TRUE(StartMaster()) << master_->first_output();
  EXPECT_NE(master_->first_output().find(
                "skipped line 1: no-such-host.invalid does not resolve"),
            std::string::npos)
      << master_->first_output();
  EXPECT_TRUE(MasterListBecomes({Address(2)}, 5));
  master_.reset();

  if (!HaveTestHosts()) GTEST_SKIP() << WhyNoTestHosts();
  MockGameServers alias({Server(3)});
  WriteServers(Line(2) + "multicast.ms-test:27000\nnowhere.ms-test:27000\n" +
               "alias.ms-test:27103\n");
  ASSERT_TRUE(StartMaster()) << master_->first_output();
  EXPECT_NE(master_->first_output().find(
                "skipped line 2: multicast.ms-test resolves to 239.1.2.3: "
                "224.0.0.0/4 is multicast; line 3: nowhere.ms-test resolves "
                "to 0.0.0.0: 0.0.0.0/8 names no host to probe"),
            std::string::npos)
      << master_->first_output();
  EXPECT_TRUE(MasterListBecomes({Address(2), Address(3)}, 5));
}

// A reload names a server whose name the resolver takes long to look up
// (every DNS query dropped: about 10 s on Linux's defaults): clients are
// answered meanwhile, the list stays, and a signal still ends the master at
// once.
TEST_F(ReloaderE2eTest, ASlowResolverDoesNotHoldUpClients) {
  if (std::getenv("MS_TESTS_IN_NAMESPACE") == nullptr)
    GTEST_SKIP() << NoPrivateNetwork();
  // The system's name servers become addresses of this namespace's
  // loopback, where their queries are dropped unanswered.
  const std::string problem = ShellProblem(
      "for ns in $(awk '/^nameserver/ {print $2}' "
      "/etc/resolv.conf) 127.0.0.1; do "
      "ip addr add \"$ns\" dev lo 2>/dev/null; done; "
      "iptables -A INPUT -p udp --dport 53 -j DROP && "
      "iptables -A INPUT -p tcp --dport 53 -j DROP");
  if (!problem.empty()) GTEST_SKIP() << problem;
  MockGameServers servers({Server(2), Server(3)});
  WriteServers(Line(2));
  ASSERT_TRUE(StartMaster());
  ASSERT_TRUE(MasterListBecomes({Address(2)}, 5));
  WriteServers(Line(2) + Line(3) + "slow-to-resolve.example.org:27000\n");
  // The file is seen within a second; its lookup takes far longer.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  for (int round = 0; round < 3; ++round) {
    const auto start = Clock::now();
    EXPECT_EQ(Refresh(), (std::set<std::string>{Address(2)}));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
  }
  EXPECT_EQ(master_->Stop(2500), 0);
}

}  // namespace
}  // namespace ms::testing
