// ms-master's status page over HTTP, on a thread of its own: / (the page),
// /servers.json (the listed servers with their status) and /metrics (the
// counters, for a metrics scraper). The loop rebuilds the JSON at most
// twice a second; the HTTP thread only reads the latest one.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "metrics.h"
#include "registry.h"

#include "http_gate.h"

namespace ms_master {

// The candidates' count and every listed server (in list order) with what
// its last reply said.
std::string ServersJson(const std::vector<const ServerState*>& listed,
                        std::size_t candidates, std::int64_t now_ms);
// The counters in the text format metrics scrapers read.
std::string MetricsText(const Metrics& metrics);

class StatusPage {
 public:
  StatusPage(asio::io_context& io, const Registry& registry, Metrics& metrics,
             HttpLimits limits = {});
  ~StatusPage();

  // Rebuilds the JSON now and every half second when it went stale.
  void Publish();
  void MarkStale() { stale_ = true; }
  // Serves the page on ADDRESS:PORT; false (and said) when it cannot.
  bool Serve(const std::string& where);
  // Stops the rebuilding (the loop's part).
  void Stop();
  // Stops serving and waits for the HTTP thread.
  void Close();

 private:
  std::shared_ptr<const std::string> Latest();

  const Registry& registry_;
  Metrics& metrics_;
  asio::steady_timer timer_;
  bool stale_ = true;
  bool stopped_ = false;
  std::mutex mutex_;
  std::shared_ptr<const std::string> json_;  // under mutex_
  // The routes are the library's; accepting and reading are the gate's.
  std::unique_ptr<HttpGate> http_;
};

}  // namespace ms_master
