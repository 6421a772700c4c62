/*
 * Maps a request path to a page route. Three fixed paths match exactly; /servers/ADDRESS.json
 * yields the history route with the address cut out; anything else is kNotFound.
 */
#include "page/page_routes.h"

namespace ms_master {
namespace {

// False for empty text, so a missing host or port fails the check.
bool AllOf(std::string_view text, std::string_view allowed) {
  return !text.empty() &&
         text.find_first_not_of(allowed) == std::string_view::npos;
}

}  // namespace

PageTarget RouteFor(std::string_view path) {
  if (path == "/") return {PageRoute::kPage, {}};
  if (path == "/servers.json") return {PageRoute::kServersJson, {}};
  if (path == "/metrics") return {PageRoute::kMetrics, {}};
  constexpr std::string_view kPrefix = "/servers/";
  constexpr std::string_view kSuffix = ".json";
  // The path must be strictly longer than prefix plus suffix, so "/servers/.json" is refused
  // before anything is cut.
  if (path.size() > kPrefix.size() + kSuffix.size() &&
      path.substr(0, kPrefix.size()) == kPrefix &&
      path.substr(path.size() - kSuffix.size()) == kSuffix) {
    const std::string_view address = path.substr(
        kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size());
    const std::size_t colon = address.find(':');
    if (colon != std::string_view::npos &&
        AllOf(address.substr(0, colon), "0123456789.") &&
        AllOf(address.substr(colon + 1), "0123456789"))
      return {PageRoute::kServerHistory, std::string(address)};
  }
  return {PageRoute::kNotFound, {}};
}

}  // namespace ms_master
