// ms-master as a process, for real: its command line, the user it serves
// as once its ports are bound, and its log under the system journal.
#include "support/master_fixture.h"

namespace ms::testing {
namespace {

class ProcessE2eTest : public MasterFixture {};

// What a mistyped command line gets: exit 2 and a sentence naming the
// option and what is wanted, never the help and a start that does nothing.
TEST(MasterCommandLineTest, MistakesAreBadUsageAndSaidSo) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* said;
  };
  const Case cases[] = {
      {{"-http", "127.0.0.1:8090"},
       2,
       "-http: options start with two dashes: --http"},
      {{"-servers", "x"}, 2, "two dashes: --servers"},
      {{"--htp", "127.0.0.1:8090"},
       2,
       "unknown option --htp; did you mean --http?"},
      {{"--no-such-thing"}, 2, "unknown option --no-such-thing"},
      {{"--http", "8080"},
       2,
       "--http 8080: ADDRESS:PORT with a numeric address is wanted"},
      {{"--http", "localhost:8080"}, 2, "ADDRESS:PORT with a numeric address"},
      {{"--heartbeat-listen", "27900"},
       2,
       "--heartbeat-listen 27900: ADDRESS:PORT with a numeric IPv4 address is "
       "wanted"},
      {{"--heartbeat-listen", "[::1]:27900"}, 2, "numeric IPv4 address"},
      {{"--listen", "127.0.0.1:28900x"},
       2,
       "ADDRESS:PORT with a numeric address"},
      {{"--probe-ports", "1000-2000"},
       2,
       "--probe-ports 1000-2000: LOW-HIGH within 1024-65535, at least 256 "
       "ports, is wanted"},
      {{"--probe-ports", "40000-40100"}, 2, "at least 256 ports"},
      {{"--probe-ports", "40000"}, 2, "LOW-HIGH within 1024-65535"},
      {{"--help"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> argv = {"/usr/bin/timeout", "5", MasterPath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Finished run = RunProgram(argv);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    if (c.status != 0) {
      EXPECT_EQ(run.out, "") << "no help for a mistake";
    }
  }
}

// Started as root, the master serves as nobody (or --user) once its ports
// are bound, and will not serve as root.
TEST_F(ProcessE2eTest, StartedAsRootItDropsToAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  MockGameServers servers({Server(2)});
  WriteServers(Line(2));
  ASSERT_TRUE(StartMaster());
  EXPECT_EQ(ProcStatus(master_->pid(), "Uid"), 65534);
  EXPECT_EQ(ProcStatus(master_->pid(), "Gid"), 65534);
  EXPECT_EQ(ProcStatus(master_->pid(), "Groups"), 65534);
  EXPECT_TRUE(MasterListBecomes({Address(2)}, 5));
  EXPECT_NE(HttpGet("/metrics"), "");
  // And it still reads the servers file when it changes.
  WriteServers(Line(2) + Line(3));
  EXPECT_TRUE(master_->WaitForOutput("added 1 (127.0.0.3:27103)", 1, 4000))
      << master_->first_output();
  master_.reset();
  struct Case {
    std::string user;
    std::string said;
  } const cases[] = {
      {"root", "cannot run as user root: that is root"},
      {"no-such-user-here", "cannot run as user no-such-user-here: "},
  };
  for (const Case& c : cases) {
    const Finished run = RunProgram({"/usr/bin/timeout", "5", MasterPath(),
                                     "--servers", servers_file_, "--listen",
                                     "127.0.0.1:" + std::to_string(kMasterPort),
                                     "--user", c.user});
    EXPECT_EQ(run.status, 1) << c.user;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
  }
}

// Under the system journal (which sets JOURNAL_STREAM and stamps every
// line itself) the log lines carry no time of their own.
TEST_F(ProcessE2eTest, TheJournalGetsLinesWithoutTime) {
  MockGameServers servers({Server(2)});
  WriteServers(Line(2));
  ::setenv("JOURNAL_STREAM", "8:12345", 1);
  const bool started = StartMaster();
  ::unsetenv("JOURNAL_STREAM");
  ASSERT_TRUE(started);
  ASSERT_TRUE(master_->WaitForOutput("answers: listed", 1, 3000))
      << master_->first_output();
  std::istringstream lines(master_->first_output());
  int said = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    EXPECT_EQ(line.rfind("ms-master: ", 0), 0u) << line;
    ++said;
  }
  EXPECT_GE(said, 2);
}

}  // namespace
}  // namespace ms::testing
