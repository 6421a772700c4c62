#include "discovery/host_port.h"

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

}  // namespace
}  // namespace ms::testing
