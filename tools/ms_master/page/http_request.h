// What the status page reads of a request, and how it writes the head of a
// response: pure functions on text, no socket. The gate has already bounded
// the head (request line and headers); everything in it may come from
// anyone, so anything not plainly HTTP/1.x is refused, never guessed at.
// The page is GET and HEAD only, and takes no body.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ms_master {

enum class HttpMethod { kGet, kHead };

// A request the page answers (status 200), or the status it is refused
// with: 400 (malformed), 405 (a method other than GET and HEAD), 413 (a
// body is announced), 505 (not HTTP/1.x).
struct HttpRequest {
  int status = 400;
  HttpMethod method = HttpMethod::kGet;
  // The path, percent escapes decoded, without the query; starts with '/'.
  std::string path;
};

// Reads a request head: the request line and the header lines, each ended
// by CRLF, then an empty line. What follows the empty line (a body the
// visitor sent anyway) is not looked at.
HttpRequest ParseRequestHead(std::string_view head);

// The reason phrase that goes with a status the page sends.
std::string_view StatusReason(int status);

// The head of a response: status line, the content type (none when empty),
// the length of the body, "Cache-Control: no-store" when asked, "Allow"
// with a 405, and "Connection: close" (one request per connection).
std::string ResponseHead(int status, std::string_view content_type,
                         std::size_t content_length, bool no_store);

}  // namespace ms_master
