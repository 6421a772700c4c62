/*
 * Tests how the module picks its master servers and trace path. ParseMasterList turns a
 * comma-separated text into at most four endpoints, with port 28900 by default. ParseSettingsFile
 * reads the master and trace keys of a settings text. LoadSettings combines the MS_CLIENT_MASTER
 * and MS_CLIENT_TRACE variables, the ms_client.ini file and a built-in list, all served by a
 * FakePlatform, and reports which source won and any problem with the file. The last test runs
 * Refresh to show that a refused file is written to the trace and no master is looked up.
 */
#include "module/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "module/refresh.h"
#include "support/fake_platform.h"

namespace ms::testing {
namespace {

using namespace std::string_literals;

// "host:port" of each master, for comparing lists at a glance.
std::vector<std::string> Names(const std::vector<MasterEndpoint>& masters) {
  // One string per endpoint, in list order, so a mismatch in the order fails the comparison too.
  std::vector<std::string> names;
  for (const MasterEndpoint& m : masters)
    names.push_back(m.host + ":" + std::to_string(m.port));
  return names;
}

TEST(SettingsTest, MasterListTexts) {
  struct Case {
    const char* text;
    // Expected endpoints as host:port, in the order the text gives them.
    std::vector<std::string> masters;
  };
  // A 255-character host is accepted and a 256-character one refused, so this pair marks the
  // length limit.
  const std::string long_host(255, 'h');
  const std::string too_long_host(256, 'h');
  // An entry is dropped for a zero or out-of-range port, an empty port or host, junk around the
  // digits, an explicit sign, or a port longer than five characters. For example, "000028900" is
  // refused even though its value fits.
  const Case cases[] = {
      {"master.example.net", {"master.example.net:28900"}},
      {"a.example:28901,b.example", {"a.example:28901", "b.example:28900"}},
      {" a.example : 28901 , 10.0.0.7 ", {"a.example:28901", "10.0.0.7:28900"}},
      {"a:1,b:65535", {"a:1", "b:65535"}},
      // Unusable entries are skipped, the rest kept in order.
      {"a:0,b:65536,c:,:28900,d:12x,e:1 2,f", {"f:28900"}},
      {"a,,b", {"a:28900", "b:28900"}},
      {"", {}},
      {" , ", {}},
      {"two words", {}},
      {"a:b:c", {}},
      {"a:-1", {}},
      {"a:+1", {}},
      {"a:000028900", {}},
      // An address is read one way only: a leading zero is not octal, it
      // is refused, and so is an address that is neither four numbers nor
      // a name.
      {"010.1.1.1,127.0.0.017,1.2.3,0x7f.1,2130706433,b", {"b:28900"}},
      {"10.0.0.1:27900,a_b.example", {"10.0.0.1:27900", "a_b.example:28900"}},
      {"256.1.1.1,host!", {}},
      // At most four.
      {"a,b,c,d,e", {"a:28900", "b:28900", "c:28900", "d:28900"}},
      {"x:0,a,b,c,d,e", {"a:28900", "b:28900", "c:28900", "d:28900"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Names(ParseMasterList(c.text)), c.masters);
  }
  EXPECT_EQ(Names(ParseMasterList(long_host)),
            std::vector<std::string>{long_host + ":28900"});
  // One character over the limit leaves nothing at all, not a shortened host.
  EXPECT_TRUE(ParseMasterList(too_long_host).empty());
}

TEST(SettingsTest, SettingsFileTexts) {
  struct Case {
    const char* what;
    std::string text;
    // True as soon as any master line is present, even when none of its values is usable; this
    // decides whether the built-in list is replaced.
    bool has_master_key;
    std::vector<std::string> masters;
    std::string trace;
  };
  // The section name matches in any case ("[MS_Client]" is taken), lines under other sections are
  // skipped, and ';' or '#' start comments, including after a value.
  const Case cases[] = {
      {"two masters",
       "master = one.example\nmaster = 10.0.0.7:28901\n",
       true,
       {"one.example:28900", "10.0.0.7:28901"},
       ""},
      {"section, comments, blank lines, CR LF",
       "; players' masters\r\n[ms_client]\r\n\r\n# first\r\n"
       "master=one.example:28905\r\n",
       true,
       {"one.example:28905"},
       ""},
      {"key in any case, spaces around it",
       "  MaStEr   =   a.example  \n",
       true,
       {"a.example:28900"},
       ""},
      {"comment after the value",
       "master = a.example:28901 ; primary\n",
       true,
       {"a.example:28901"},
       ""},
      {"unknown keys ignored",
       "colour = blue\nmaster = a\nretries = 9\n",
       true,
       {"a:28900"},
       ""},
      {"keys of other sections ignored",
       "[other]\nmaster = wrong\n[MS_Client]\nmaster = right\n",
       true,
       {"right:28900"},
       ""},
      {"no master key", "trace = /tmp/t.log\n", false, {}, "/tmp/t.log"},
      {"master keys, none usable", "master = a:0\nmaster =\n", true, {}, ""},
      {"unusable skipped",
       "master = a:99999\nmaster = b\n",
       true,
       {"b:28900"},
       ""},
      {"at most four",
       "master=a\nmaster=b\nmaster=c\nmaster=d\nmaster=e\n",
       true,
       {"a:28900", "b:28900", "c:28900", "d:28900"},
       ""},
      {"byte order mark", "\xEF\xBB\xBFmaster = a\n", true, {"a:28900"}, ""},
      {"last line without line end", "master = a", true, {"a:28900"}, ""},
      {"line without =", "master a\n", false, {}, ""},
      {"trace and master",
       "trace = ms.log\nmaster = a\n",
       true,
       {"a:28900"},
       "ms.log"},
      {"empty", "", false, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SettingsFile file = ParseSettingsFile(c.text);
    EXPECT_EQ(file.has_master_key, c.has_master_key);
    EXPECT_EQ(Names(file.masters), c.masters);
    // An empty string means no trace key was found.
    EXPECT_EQ(file.trace_path, c.trace);
  }
}

TEST(SettingsTest, FirstSourcePresentGivesTheMasters) {
  struct Case {
    const char* what;
    // Variables the fake platform reports; a key present with an empty value still counts as set.
    std::map<std::string, std::string> environment;
    // std::nullopt means no settings file; otherwise its whole text.
    std::optional<std::string> file;
    // Names which source supplied the masters: "built-in", "ms_client.ini" or "MS_CLIENT_MASTER".
    std::string source;
    std::vector<std::string> masters;
    std::string trace;
  };
  // Precedence runs variable, then file, then built-in list. A source that is present wins even
  // when it yields no usable master. The trace path is chosen separately: the variable first, then
  // the file, whatever source gave the masters.
  const Case cases[] = {
      {"nothing set: the build's list",
       {},
       std::nullopt,
       "built-in",
       {"built.example:28900", "backup.example:28901"},
       ""},
      {"the variable wins over the file",
       {{"MS_CLIENT_MASTER", "var.example"}},
       "master = file.example\n",
       "MS_CLIENT_MASTER",
       {"var.example:28900"},
       ""},
      {"the file wins over the build",
       {},
       "master = file.example:1\n",
       "ms_client.ini",
       {"file.example:1"},
       ""},
      {"a set but unusable variable gives no master, not the default",
       {{"MS_CLIENT_MASTER", "bad:0"}},
       std::nullopt,
       "MS_CLIENT_MASTER",
       {},
       ""},
      {"an empty variable is set",
       {{"MS_CLIENT_MASTER", ""}},
       std::nullopt,
       "MS_CLIENT_MASTER",
       {},
       ""},
      {"a file with only unusable masters gives none",
       {},
       "master = :1\n",
       "ms_client.ini",
       {},
       ""},
      {"a file without master keys leaves the build's list",
       {},
       "trace = t.log\n",
       "built-in",
       {"built.example:28900", "backup.example:28901"},
       "t.log"},
      {"trace from the variable over the file",
       {{"MS_CLIENT_TRACE", "var.log"}},
       "trace = file.log\n",
       "built-in",
       {"built.example:28900", "backup.example:28901"},
       "var.log"},
      {"trace from the file with masters from the variable",
       {{"MS_CLIENT_MASTER", "v"}},
       "trace = file.log\nmaster = f\n",
       "MS_CLIENT_MASTER",
       {"v:28900"},
       "file.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakePlatform fake;
    fake.environment = c.environment;
    fake.module_file = c.file;
    const Settings settings =
        LoadSettings(fake, "built.example, backup.example:28901");
    EXPECT_EQ(settings.source, c.source);
    EXPECT_EQ(Names(settings.masters), c.masters);
    EXPECT_EQ(settings.trace_path, c.trace);
  }
}

// A file beside the library that is there but cannot be used names no
// master: the built-in ones, or a part of the file, could name a master the
// player did not choose.
TEST(SettingsTest, AFileThatCannotBeUsedNamesNoMaster) {
  // The master line ends exactly where a read of 64 KiB would stop short:
  // cut there it would name 127.0.0.1:289.
  const std::string line = "master = 127.0.0.1:28901\n";
  // filler plus line adds up to 64 * 1024 + 4 bytes, so the master line straddles the size limit.
  const std::string filler(64 * 1024 - line.size() + 4, '\n');
  struct Case {
    const char* what;
    std::optional<std::string> file;
    // A status forced on the fake file; with std::nullopt the file's text decides.
    std::optional<FileStatus> status;
    std::map<std::string, std::string> environment;
    std::string source;
    std::vector<std::string> masters;
    // Reason the file was not used; empty when it was read or is absent.
    std::string problem;
    std::string trace;
  };
  // A file that is present but too large, not a regular file, or unreadable still counts as the
  // source, and it gives no master. Only an absent file falls back to the built-in list. With both
  // variables set, no file problem is reported at all. With only the master variable set, a file
  // that is too large is still reported, and its trace key is ignored even though it comes before
  // the cut.
  const Case cases[] = {
      {"64 KiB and a master line past them",
       filler + line,
       std::nullopt,
       {},
       "ms_client.ini",
       {},
       "larger than 64 KiB",
       ""},
      {"exactly 64 KiB is read",
       std::string(64 * 1024 - line.size(), '\n') + line,
       std::nullopt,
       {},
       "ms_client.ini",
       {"127.0.0.1:28901"},
       "",
       ""},
      {"a FIFO or a folder",
       std::nullopt,
       FileStatus::kNotRegular,
       {},
       "ms_client.ini",
       {},
       "not a regular file",
       ""},
      {"unreadable",
       std::nullopt,
       FileStatus::kUnreadable,
       {},
       "ms_client.ini",
       {},
       "could not be read",
       ""},
      {"absent: the build's list",
       std::nullopt,
       FileStatus::kAbsent,
       {},
       "built-in",
       {"built:28900"},
       "",
       ""},
      {"the variable's masters, the variable's trace",
       filler + line + "trace = file.log\n",
       std::nullopt,
       {{"MS_CLIENT_MASTER", "v"}, {"MS_CLIENT_TRACE", "v.log"}},
       "MS_CLIENT_MASTER",
       {"v:28900"},
       "",
       "v.log"},
      {"the variable's masters, no trace from a file too large",
       "trace = file.log\n" + filler + line,
       std::nullopt,
       {{"MS_CLIENT_MASTER", "v"}},
       "MS_CLIENT_MASTER",
       {"v:28900"},
       "larger than 64 KiB",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakePlatform fake;
    fake.module_file = c.file;
    fake.module_file_status = c.status;
    fake.environment = c.environment;
    const Settings settings = LoadSettings(fake, "built");
    EXPECT_EQ(settings.source, c.source);
    EXPECT_EQ(Names(settings.masters), c.masters);
    EXPECT_EQ(settings.file_problem, c.problem);
    EXPECT_EQ(settings.trace_path, c.trace);
  }
}

// The refresh with a file too large: nothing is asked of any master, and
// the trace says why.
TEST(SettingsTest, ARefusedFileIsNamedInTheTrace) {
  FakePlatform fake;
  // About 70 KiB, well over the 64 KiB limit.
  fake.module_file = std::string(70 * 1024, '\n') + "master = a\n";
  fake.environment["MS_CLIENT_TRACE"] = "t.log";
  auto table = std::make_unique<ServerTable>();
  MasterHistory history;
  // No master is resolved at all, because the refused file names none and the built-in list is not
  // used in its place.
  EXPECT_EQ(Refresh(fake, *table, history, "built"), 3);
  EXPECT_TRUE(fake.CallsNamed("Resolve").empty());
  // The fake platform records appended text per path, here the trace file named by the variable.
  const std::string& trace = fake.appended["t.log"];
  EXPECT_NE(trace.find("ms_client.ini not used: larger than 64 KiB\n"),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find("masters from ms_client.ini: none usable\n"),
            std::string::npos)
      << trace;
}

}  // namespace
}  // namespace ms::testing
