/*
 * Serves the status page over HTTP: a JSON list of listed servers, and counters in the Prometheus
 * text format. Publish runs on the io loop every 500 ms and, only when stale_ is set, rebuilds the
 * JSON from the Registry and swaps it in under mutex_. The /servers.json handler takes it through
 * Latest, so a request never builds JSON or reads the Registry. Serve registers the handlers
 * before Open; Stop ends the timer, and Close, also run by the destructor, ends the HTTP side.
 */
#include "status_page.h"

#include <httplib.h>

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>

#include "clock.h"
#include "discovery/reply_decoder.h"
#include "discovery/wire.h"
#include "options.h"
#include "page.h"

namespace ms_master {
namespace {

// Record fields are fixed-size arrays that may fill their capacity with no terminator, so strnlen
// bounds the read.
std::string Text(const char* field, std::size_t capacity) {
  return std::string(field, strnlen(field, capacity));
}

}  // namespace

std::string ServersJson(const std::vector<const ServerState*>& listed,
                        std::size_t candidates, std::int64_t now_ms) {
  nlohmann::json servers = nlohmann::json::array();
  for (const ServerState* s : listed) {
    const ServerRecord& r = s->record;
    nlohmann::json players = nlohmann::json::array();
    for (const PlayerEntry& p : r.players)
      if (p.name[0])
        players.push_back({{"name", Text(p.name, sizeof p.name)},
                           {"score", p.score},
                           {"ping", p.ping}});
    // last_seen_s is the seconds since last_seen_ms with a fraction, so 1500 ms ago gives 1.5; it
    // is -1 while last_seen_ms is negative.
    servers.push_back(
        {{"address", ToString(s->endpoint)},
         {"name", s->name},
         {"hostname", Text(r.hostname, sizeof r.hostname)},
         {"mapname", Text(r.mapname, sizeof r.mapname)},
         {"gametype", std::string(ms::GameTypeName(r.gametype))},
         {"numplayers", r.numplayers},
         {"maxplayers", r.maxplayers},
         {"ping", s->ping_ms},
         {"last_seen_s",
          s->last_seen_ms < 0 ? -1.0 : (now_ms - s->last_seen_ms) / 1000.0},
         {"players", players}});
  }
  const nlohmann::json all = {{"candidates", candidates}, {"servers", servers}};
  // Hostnames and player names come from the servers' replies and may not be valid UTF-8. The
  // replace handler substitutes bad bytes instead of throwing, and an indent of -1 gives compact
  // output.
  return all.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string MetricsText(const Metrics& metrics) {
  std::ostringstream out;
  auto metric = [&](const char* name, const char* type, const std::string& help,
                    std::uint64_t value) {
    // Each metric is a HELP line, a TYPE line and one sample line, the exposition format that the
    // version=0.0.4 content type names.
    out << "# HELP " << name << " " << help << "\n# TYPE " << name << " "
        << type << "\n"
        << name << " " << value << "\n";
  };
  metric("ms_master_exchanges_total", "counter",
         "Lists sent to clients that asked with " +
             std::string(ms::kListRequest) + ".",
         metrics.exchanges);
  metric("ms_master_connections_refused_total", "counter",
         "Connections closed at once by the per-address or total limit.",
         metrics.refused_by_limit);
  metric("ms_master_connections_dropped_total", "counter",
         "Connections closed without an answer (wrong request or none in 5 s).",
         metrics.closed_without_answer);
  metric("ms_master_open_connections", "gauge", "Client connections open.",
         metrics.open_connections);
  metric("ms_master_servers_listed", "gauge",
         "Game servers listed (answered one of their last probes).",
         metrics.listed);
  metric("ms_master_servers_probed", "gauge",
         "Game servers in the servers file, probed.", metrics.candidates);
  metric("ms_master_probes_sent_total", "counter", "Status probes sent.",
         metrics.probes_sent);
  metric("ms_master_probe_replies_total", "counter", "Status replies received.",
         metrics.probe_replies);
  metric("ms_master_probe_timeouts_total", "counter",
         "Probes without an answer in time.", metrics.probe_timeouts);
  return out.str();
}

StatusPage::StatusPage(asio::io_context& io, const Registry& registry,
                       Metrics& metrics, HttpLimits limits)
    : registry_(registry),
      metrics_(metrics),
      timer_(io),
      http_(std::make_unique<HttpGate>(limits)) {}

StatusPage::~StatusPage() { Close(); }

void StatusPage::Publish() {
  if (stale_) {
    stale_ = false;
    // The listed gauge is only set here, so it is as fresh as the last rebuild.
    const std::vector<const ServerState*> listed = registry_.Listed();
    metrics_.listed = listed.size();
    auto json = std::make_shared<const std::string>(
        ServersJson(listed, registry_.candidates(), NowMs()));
    // The JSON is built before the lock is taken, so the lock covers only the pointer swap and a
    // request never waits on a rebuild.
    std::lock_guard<std::mutex> lock(mutex_);
    json_ = std::move(json);
  }
  // The timer is armed again whether or not anything was rebuilt; a cancelled wait or stopped_
  // ends the chain.
  timer_.expires_after(std::chrono::milliseconds(500));
  timer_.async_wait([this](asio::error_code error) {
    if (!error && !stopped_) Publish();
  });
}

std::shared_ptr<const std::string> StatusPage::Latest() {
  std::lock_guard<std::mutex> lock(mutex_);
  return json_;
}

bool StatusPage::Serve(const std::string& where) {
  asio::ip::address address;
  unsigned short port = 0;
  if (!ParseEndpoint(where, &address, &port)) {
    std::fprintf(stderr, "ms-master: --http %s is not ADDRESS:PORT\n",
                 where.c_str());
    return false;
  }
  http_->Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kStatusPage, "text/html; charset=utf-8");
  });
  http_->Get("/servers.json",
             [this](const httplib::Request&, httplib::Response& res) {
               const auto json = Latest();
               res.set_header("Cache-Control", "no-store");
               // Before the first publish Latest returns null, and an empty server list is served
               // instead.
               res.set_content(json ? *json : std::string("{\"servers\":[]}"),
                               "application/json");
             });
  http_->Get(
      "/metrics", [this](const httplib::Request&, httplib::Response& res) {
        // Metrics are formatted on each request from the shared Metrics, not from a published
        // copy.
        res.set_content(MetricsText(metrics_), "text/plain; version=0.0.4");
      });
  std::string error;
  if (!http_->Open(address.to_string(), port, &error)) {
    std::fprintf(stderr, "ms-master: cannot serve the status page on %s: %s\n",
                 where.c_str(), error.c_str());
    return false;
  }
  http_->Start();
  return true;
}

void StatusPage::Stop() {
  stopped_ = true;
  timer_.cancel();
}

void StatusPage::Close() { http_->Close(); }

}  // namespace ms_master
