#include "protocol/host_port.h"

#include <gtest/gtest.h>

#include <string>

namespace ms::testing {
namespace {

// "host:port" of what was parsed, or "none".
std::string Shown(const std::optional<HostPort>& parsed) {
  return parsed ? parsed->host + ":" + std::to_string(parsed->port) : "none";
}

TEST(HostPortTest, Texts) {
  struct Case {
    const char* text;
    const char* parsed;
  };
  const Case cases[] = {
      {"master.example", "master.example:7"},  // the default port
      {"a:1", "a:1"},
      {"a:65535", "a:65535"},
      {" \ta : 28901 \r", "a:28901"},
      {"10.0.0.7", "10.0.0.7:7"},
      {"", "none"},
      {" ", "none"},
      {":28900", "none"},
      {"a:", "none"},
      {"a:0", "none"},
      {"a:65536", "none"},
      {"a:000028900", "none"},  // more than five digits
      {"a:+1", "none"},
      {"a:1 2", "none"},
      {"a:b:c", "none"},
      {"two words", "none"},
      {"line\nfeed", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Shown(ParseHostPort(c.text, 7)), c.parsed);
  }
  const std::string longest(kMaxHostNameChars, 'h');
  EXPECT_EQ(Shown(ParseHostPort(longest + ":9", 7)), longest + ":9");
  EXPECT_EQ(Shown(ParseHostPort(longest + "h", 7)), "none");
}

// An address written by a person is read one way only: a leading zero,
// octal to some programs and decimal to others, is refused with a reason.
TEST(HostPortTest, HostsAreAddressesOrNames) {
  struct Case {
    const char* host;
    const char* read;  // "a.b.c.d" as a number, "name", or a part of why
  };
  const Case cases[] = {
      {"192.0.2.7", "3221225991"},
      {"0.0.0.0", "0"},
      {"255.255.255.255", "4294967295"},
      {"127.0.0.017", "leading zero"},
      {"010.0.0.1", "leading zero"},
      {"127.1", "not an address"},
      {"1.2.3.4.5", "not an address"},
      {"1.2.3.256", "not an address"},
      {"1..2.3", "not an address"},
      {"1.2.3.", "not an address"},
      {"1.2.3.1000", "not an address"},
      {"game.example.net", "name"},
      {"GAME-1.example_x", "name"},
      {"1.2.3.4x", "name"},
      // What the system's lookup would read as an address is none.
      {"0x7f.1", "not an address"},
      {"0x7f000001", "not an address"},
      {"0X7F.0.0.1", "not an address"},
      {"0xgame.example", "name"},
      {"game/example", "neither an address nor a name"},
      {"", "no host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    std::string why;
    const std::optional<Host> host = ParseHost(c.host, &why);
    std::string read = why;
    if (host) read = host->is_address ? std::to_string(host->address) : "name";
    EXPECT_NE(read.find(c.read), std::string::npos) << read;
    EXPECT_EQ(host.has_value(), why.empty()) << why;
  }
}

}  // namespace
}  // namespace ms::testing
