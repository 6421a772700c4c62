// A request head read as the status page reads it, and its path routed, on
// any bytes: never crashes; a request it answers is GET or HEAD with a path
// that starts with '/' and holds no NUL; a refusal is one of the statuses
// the page sends; a server's history is asked only for digits, dots, one
// colon and digits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "page/http_request.h"
#include "page/page_routes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  const ms_master::HttpRequest request = ms_master::ParseRequestHead(head);
  switch (request.status) {
    case 200:
      if (request.path.empty() || request.path.front() != '/') std::abort();
      if (request.path.find('\0') != std::string::npos) std::abort();
      break;
    case 400:
    case 405:
    case 413:
    case 505:
      if (!request.path.empty()) std::abort();
      break;
    default:
      std::abort();
  }
  const ms_master::PageTarget target = ms_master::RouteFor(request.path);
  if (target.route == ms_master::PageRoute::kServerHistory) {
    const std::size_t colon = target.address.find(':');
    if (colon == std::string::npos || colon == 0 ||
        colon + 1 == target.address.size() ||
        target.address.find_first_not_of("0123456789.:") != std::string::npos ||
        target.address.find(':', colon + 1) != std::string::npos)
      std::abort();
  } else if (!target.address.empty()) {
    std::abort();
  }
  const std::string response =
      ms_master::ResponseHead(request.status, "text/plain", size, true);
  if (response.compare(0, 9, "HTTP/1.1 ") != 0 || response.size() < 4 ||
      response.substr(response.size() - 4) != "\r\n\r\n")
    std::abort();
  return 0;
}
