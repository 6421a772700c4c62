// ms-master's status page over HTTP, on a thread of its own: / (the page),
// /servers.json (every candidate with its state), /servers/ADDRESS:PORT.json
// (one server's history) and /metrics (the counters, for the operator's
// monitoring). The loop only copies what the page shows out of the
// registry; a thread of the page's own renders the page and the JSON from
// that copy, and the HTTP threads hand out the latest.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "metrics.h"
#include "page/page_data.h"
#include "page/page_snapshot.h"
#include "registry/registry.h"
#include "store/history.h"

#include "page/http_gate.h"

namespace ms_master {

// The page, rendered whole by the master, and /servers.json, built from a
// copy of the registry the loop takes when a request finds the last one
// older than a second: an unwatched master renders nothing, and a watched
// one once per such request.
class StatusPage {
 public:
  StatusPage(asio::io_context& io, const Registry& registry, Metrics& metrics,
             HttpLimits limits = {});
  ~StatusPage();

  // Where the charts come from; without one, the page has none.
  void SetHistory(HistorySource* history) { history_ = history; }
  // Counts the listed servers for /metrics, now and every half second.
  void Publish();
  void MarkStale() { stale_ = true; }
  // Serves the page on ADDRESS:PORT; false (and said) when it cannot.
  bool Serve(const std::string& where);
  // Stops the rebuilding (the loop's part).
  void Stop();
  // Stops serving and waits for the HTTP thread.
  void Close();

 private:
  // The page and its JSON are each rendered the first time one is asked
  // (on the HTTP thread that asks, behind the loop as the render thread):
  // a visitor of one costs nothing for the other.
  struct Snapshot {
    std::int64_t built_ms = 0;  // steady
    PageData data;
    // Each candidate ("a.b.c.d:port") and since when the master knows it
    // (Unix ms), for its uptime.
    std::map<std::string, std::int64_t> known_since;
    const std::string& Html() const;
    const std::string& Json() const;

   private:
    mutable std::once_flag html_once_, json_once_;
    mutable std::string html_, json_;
  };
  // The latest snapshot, at most about a second old: a request after a
  // quiet spell waits for the loop to build a fresh one.
  std::shared_ptr<const Snapshot> Latest();
  // The render thread: takes the loop's latest copy, renders, publishes.
  void Render();
  // The page, its JSON and when each candidate became known, from a copy.
  std::shared_ptr<const Snapshot> Build(std::unique_ptr<PageCopy> copy) const;
  void TakeCopy();
  // Has the loop write the candidate count into the metrics, and waits.
  void CountCandidates();
  std::string ServerHistory(const std::string& address, int* status);
  // The answer to a request the gate has read (on the gate's threads).
  PageResponse Answer(const HttpRequest& request);

  const Registry& registry_;
  Metrics& metrics_;
  HistorySource* history_ = nullptr;
  asio::steady_timer timer_;
  bool stale_ = true;
  bool stopped_ = false;
  std::atomic<int> waiting_{0};
  std::mutex mutex_;
  std::condition_variable fresh_;
  std::shared_ptr<const Snapshot> snapshot_;  // under mutex_
  // The copy waiting to be rendered.
  std::unique_ptr<PageCopy> to_render_;  // under mutex_
  bool rendering_ = false;               // under mutex_: a copy is out
  bool closing_ = false;                 // under mutex_
  std::condition_variable render_wake_;
  // Accepting, reading and writing are the gate's; what to answer is
  // Answer's.
  std::unique_ptr<HttpGate> http_;
  // Last: started once everything it uses is there.
  std::thread renderer_;
};

}  // namespace ms_master
