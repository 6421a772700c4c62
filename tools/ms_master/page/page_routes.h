// Which of the status page's answers a path asks for: / (the page),
// /servers.json, /servers/ADDRESS:PORT.json (one server's history) and
// /metrics. A pure function of the path, so anything a visitor sends is
// tried against it by the fuzzer.
#pragma once

#include <string>
#include <string_view>

namespace ms_master {

enum class PageRoute {
  kPage,
  kServersJson,
  kServerHistory,
  kMetrics,
  kNotFound
};

struct PageTarget {
  PageRoute route = PageRoute::kNotFound;
  // kServerHistory: the address as written ("192.0.2.7:27001"); digits and
  // dots, one colon, digits. Whether it is a server is the page's to say.
  std::string address;
};

PageTarget RouteFor(std::string_view path);

}  // namespace ms_master
