// How the status page reads a request head, routes its path and writes the
// head of its answer: every kind of head a visitor may send, as a table.
#include <gtest/gtest.h>

#include <string>

#include "page/http_request.h"
#include "page/page_routes.h"

namespace ms_master {
namespace {

TEST(HttpRequestTest, EachKindOfHeadIsReadOrRefusedWithItsStatus) {
  struct Case {
    std::string head;
    int status;
    std::string path;  // when read
    HttpMethod method = HttpMethod::kGet;
  } const cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 200, "/"},
      {"GET / HTTP/1.0\r\n\r\n", 200, "/"},
      {"HEAD /metrics HTTP/1.1\r\n\r\n", 200, "/metrics", HttpMethod::kHead},
      // The query and a fragment are not part of the path; escapes are
      // decoded.
      {"GET /servers.json?since=1#top HTTP/1.1\r\n\r\n", 200, "/servers.json"},
      {"GET /servers/192.0.2.7%3a27001.json HTTP/1.1\r\n\r\n", 200,
       "/servers/192.0.2.7:27001.json"},
      // Header values may hold tabs, spaces and bytes above 0x7F; what
      // follows the head (a body sent anyway) is not read.
      {"GET / HTTP/1.1\r\nX-A:\tv a\xC3\xA9 \r\nContent-Length: 0\r\n\r\nbody",
       200, "/"},
      // A body announced: refused before it is read.
      {"GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 413, ""},
      {"GET / HTTP/1.1\r\ncontent-length: 007\r\n\r\n", 413, ""},
      {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 413, ""},
      // Another method: refused whatever else the head holds.
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 405, ""},
      {"PUT / HTTP/1.1\r\n\r\n", 405, ""},
      {"get / HTTP/1.1\r\n\r\n", 405, ""},
      {"GET / HTTP/2.0\r\n\r\n", 505, ""},
      {"GET / HTTP/0.9\r\n\r\n", 505, ""},
      // Malformed, each in its own way.
      {"GET / HTTP/1.1\nHost: x\n\n", 400, ""},           // bare line feeds
      {"GET / HTTP/1.1\r\nA: b\rc\r\n\r\n", 400, ""},     // bare CR
      {"GET / HTTP/1.1\r\n", 400, ""},                    // head not ended
      {"GET /  HTTP/1.1\r\n\r\n", 400, ""},               // two spaces
      {"GET / HTTP/1.1 x\r\n\r\n", 400, ""},              // three parts
      {"GET\r\n\r\n", 400, ""},                           // one part
      {"GET x HTTP/1.1\r\n\r\n", 400, ""},                // not a path
      {"GET http://a/ HTTP/1.1\r\n\r\n", 400, ""},        // absolute form
      {"GET /%zz HTTP/1.1\r\n\r\n", 400, ""},             // bad escape
      {"GET /%4 HTTP/1.1\r\n\r\n", 400, ""},              // cut escape
      {"GET /%00 HTTP/1.1\r\n\r\n", 400, ""},             // NUL
      {"GET / HTTP/1.1\r\n Folded: x\r\n\r\n", 400, ""},  // folded line
      {"GET / HTTP/1.1\r\nNo colon\r\n\r\n", 400, ""},
      {"GET / HTTP/1.1\r\nName : x\r\n\r\n", 400, ""},  // space before colon
      {"GET / HTTP/1.1\r\nA: b\x01\r\n\r\n", 400, ""},  // control character
      {"GET / HTTP/1.1\r\nContent-Length: 1e3\r\n\r\n", 400, ""},
      {"GET / HTTP/1.1\r\nContent-Length:\r\n\r\n", 400, ""},
      {"GET /\x7F HTTP/1.1\r\n\r\n", 400, ""},
      {std::string("GET /\0 HTTP/1.1\r\n\r\n", 20), 400, ""},
      {"", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    const HttpRequest request = ParseRequestHead(c.head);
    EXPECT_EQ(request.status, c.status);
    EXPECT_EQ(request.path, c.path);
    if (c.status == 200) {
      EXPECT_EQ(request.method, c.method);
    }
  }
}

TEST(HttpRequestTest, PathsAreRoutedToTheirAnswers) {
  struct Case {
    const char* path;
    PageRoute route;
    const char* address;
  } const cases[] = {
      {"/", PageRoute::kPage, ""},
      {"/servers.json", PageRoute::kServersJson, ""},
      {"/metrics", PageRoute::kMetrics, ""},
      {"/servers/192.0.2.7:27001.json", PageRoute::kServerHistory,
       "192.0.2.7:27001"},
      // Shaped like an address; whether it is one is the page's to say.
      {"/servers/1:2.json", PageRoute::kServerHistory, "1:2"},
      {"/servers/192.0.2.7.json", PageRoute::kNotFound, ""},
      {"/servers/192.0.2.7:.json", PageRoute::kNotFound, ""},
      {"/servers/:27001.json", PageRoute::kNotFound, ""},
      {"/servers/a.b:1.json", PageRoute::kNotFound, ""},
      {"/servers/1:2:3.json", PageRoute::kNotFound, ""},
      {"/servers/.json", PageRoute::kNotFound, ""},
      {"/servers/1:2.json/", PageRoute::kNotFound, ""},
      {"/metrics/", PageRoute::kNotFound, ""},
      {"//", PageRoute::kNotFound, ""},
      {"/index.html", PageRoute::kNotFound, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const PageTarget target = RouteFor(c.path);
    EXPECT_EQ(target.route, c.route);
    EXPECT_EQ(target.address, c.address);
  }
}

TEST(HttpRequestTest, AResponseHeadSaysItsLengthAndClosesTheConnection) {
  EXPECT_EQ(ResponseHead(200, "application/json", 12, true),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
            "Content-Length: 12\r\nCache-Control: no-store\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_EQ(ResponseHead(405, "", 0, false),
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n"
            "Allow: GET, HEAD\r\nConnection: close\r\n\r\n");
  for (const int status : {400, 404, 408, 413, 431, 503, 505})
    EXPECT_NE(StatusReason(status), StatusReason(500)) << status;
}

}  // namespace
}  // namespace ms_master
