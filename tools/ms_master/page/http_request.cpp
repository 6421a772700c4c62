/*
 * Reads a request head that may come from anyone into an HttpRequest, and writes response heads.
 * ParseRequestHead runs its checks in a fixed order, and the first that fails decides the status:
 * line endings, the request line's three parts, the version, the header lines, the method, an
 * announced body, then the path. So a bad header line gives 400 even with POST, a POST that
 * announces a body gives 405 rather than 413, and "HTTP/2.0" gives 505 whatever its headers hold.
 */
#include "page/http_request.h"

#include <utility>

namespace ms_master {
namespace {

constexpr std::string_view kLineEnd = "\r\n";

// A token's characters (method, header name).
bool IsTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= '0' && u <= '9') return true;
  // OR-ing in 0x20 maps 'A'–'Z' onto 'a'–'z' and leaves lowercase as it is; no other byte lands in
  // that range, so exactly the 52 letters pass here.
  if ((u | 0x20) >= 'a' && (u | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text)
    if (!IsTokenChar(c)) return false;
  return true;
}

// A header value may hold visible characters, spaces, tabs and bytes
// above 0x7F; never another control character.
bool IsValueText(std::string_view text) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 && u != '\t') return false;
    if (u == 0x7F) return false;
  }
  return true;
}

// Folding with 0x20 matches case only for letters, and it also pairs other bytes, such as CR
// (0x0D) with '-' (0x2D). Callers therefore compare only names that passed IsToken against names
// made of letters and '-'.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if ((static_cast<unsigned char>(a[i]) | 0x20) !=
        (static_cast<unsigned char>(b[i]) | 0x20))
      return false;
  return true;
}

std::string_view TrimSpaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of an origin-form target ("/x?y"), percent escapes decoded;
// false when it is not one, or decodes to a NUL.
bool DecodePath(std::string_view target, std::string* path) {
  if (target.empty() || target.front() != '/') return false;
  target = target.substr(0, target.find_first_of("?#"));
  path->clear();
  for (std::size_t i = 0; i < target.size(); ++i) {
    const auto u = static_cast<unsigned char>(target[i]);
    // Raw spaces, control bytes, DEL and bytes above 0x7E are refused; once decoded, an escape may
    // still yield any byte but NUL, such as "%2F" yielding '/'.
    if (u <= 0x20 || u >= 0x7F) return false;
    if (target[i] != '%') {
      path->push_back(target[i]);
      continue;
    }
    // Both hex digits must follow the '%': in "/a%4" the '%' is at 2, so i + 2 equals the size and
    // the target is refused.
    if (i + 2 >= target.size()) return false;
    const int high = HexValue(target[i + 1]);
    const int low = HexValue(target[i + 2]);
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return false;
    path->push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return true;
}

// "HTTP/1.0" and "HTTP/1.1" are read; another HTTP version is refused
// with 505, anything else is malformed.
int VersionStatus(std::string_view version) {
  if (version == "HTTP/1.0" || version == "HTTP/1.1") return 200;
  // HexValue below 10 admits decimal digits only: "HTTP/2.0" or "HTTP/1.2" gets 505, while
  // "http/1.1" or "HTTP/1.10" is malformed and gets 400.
  const bool shaped = version.size() == 8 && version.substr(0, 5) == "HTTP/" &&
                      HexValue(version[5]) >= 0 && HexValue(version[5]) < 10 &&
                      version[6] == '.' && HexValue(version[7]) >= 0 &&
                      HexValue(version[7]) < 10;
  return shaped ? 505 : 400;
}

// What the header lines say about a body: 0 when there is none, 413 when
// one is announced, 400 when a line is malformed.
int HeadersStatus(std::string_view lines) {
  bool body = false;
  while (!lines.empty()) {
    const std::size_t end = lines.find(kLineEnd);
    const std::string_view line = lines.substr(0, end);
    // The head handed in keeps the CRLF after its last header line, so each line is cut at its own
    // CRLF; the npos branch takes only a final line without one.
    lines.remove_prefix(end == std::string_view::npos ? lines.size()
                                                      : end + kLineEnd.size());
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return 400;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = TrimSpaces(line.substr(colon + 1));
    // A folded line starts with a space; a name never holds one.
    if (!IsToken(name) || !IsValueText(line.substr(colon + 1))) return 400;
    if (EqualsNoCase(name, "Transfer-Encoding")) body = true;
    if (EqualsNoCase(name, "Content-Length")) {
      // Content-Length must be bare digits after trimming: "+5" or "-1" gives 400, "000" announces
      // no body, and "0012" announces one.
      if (value.empty()) return 400;
      for (const char c : value) {
        if (c < '0' || c > '9') return 400;
        if (c != '0') body = true;
      }
    }
  }
  return body ? 413 : 0;
}

}  // namespace

HttpRequest ParseRequestHead(std::string_view head) {
  HttpRequest request;
  const std::size_t end = head.find("\r\n\r\n");
  if (end == std::string_view::npos) return request;
  head = head.substr(0, end + kLineEnd.size());
  // A bare CR or LF inside a line is a line end the visitor meant
  // otherwise than we would read it.
  for (std::size_t i = 0; i < head.size(); ++i) {
    // Each CR must be followed by LF and each LF preceded by CR; a lone "\n" or "\r" anywhere
    // leaves the status at its default 400.
    const bool pair =
        head[i] == '\r' && i + 1 < head.size() && head[i + 1] == '\n';
    if (head[i] == '\r' && !pair) return request;
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) return request;
  }
  const std::size_t line_end = head.find(kLineEnd);
  const std::string_view line = head.substr(0, line_end);
  // The request line must hold exactly two spaces, so a doubled space or a fourth field fails the
  // check below.
  const std::size_t first = line.find(' ');
  const std::size_t second =
      first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos ||
      line.find(' ', second + 1) != std::string_view::npos)
    return request;
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  if (!IsToken(method) || target.empty()) return request;
  if (const int version = VersionStatus(line.substr(second + 1));
      version != 200) {
    request.status = version;
    return request;
  }
  const int headers = HeadersStatus(head.substr(line_end + kLineEnd.size()));
  if (headers == 400) return request;
  // Methods match case-sensitively: "get" is a valid token but gets 405.
  if (method == "HEAD") {
    request.method = HttpMethod::kHead;
  } else if (method != "GET") {
    request.status = 405;
    return request;
  }
  if (headers != 0) {
    request.status = headers;
    return request;
  }
  std::string path;
  // A target that is not origin-form, or that decodes to a NUL, keeps the default 400.
  if (!DecodePath(target, &path)) return request;
  request.status = 200;
  request.path = std::move(path);
  return request;
}

std::string_view StatusReason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Internal Server Error";
  }
}

std::string ResponseHead(int status, std::string_view content_type,
                         std::size_t content_length, bool no_store) {
  // Example: ResponseHead(405, "", 0, false) writes the status line, "Content-Length: 0", "Allow:
  // GET, HEAD" and "Connection: close", then the empty line; Content-Length is written in every
  // case, from the length given.
  std::string head = "HTTP/1.1 " + std::to_string(status) + ' ';
  head += StatusReason(status);
  head += kLineEnd;
  if (!content_type.empty()) {
    head += "Content-Type: ";
    head += content_type;
    head += kLineEnd;
  }
  head += "Content-Length: " + std::to_string(content_length);
  head += kLineEnd;
  if (no_store) head += "Cache-Control: no-store\r\n";
  if (status == 405) head += "Allow: GET, HEAD\r\n";
  head += "Connection: close\r\n\r\n";
  return head;
}

}  // namespace ms_master
