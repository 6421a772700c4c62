/*
 * Serves the status page across three kinds of threads: the event loop, which alone reads the
 * registry and only copies out of it; one render thread, which turns each copy into a Snapshot;
 * and the HTTP gate's threads, which answer from the latest Snapshot. A request finding the
 * snapshot a second old or more posts TakeCopy to the loop and waits on fresh_; the copy reaches
 * Render through to_render_, and Render publishes under mutex_ and wakes the waiters. Each
 * snapshot's HTML and JSON are made once, by the first request that asks.
 */
#include "page/status_page.h"

#include <cstdio>
#include <cstring>
#include <future>
#include <sstream>

#include "net/client_limits.h"
#include "net/clock.h"
#include "net/endpoint_text.h"
#include "net/log.h"
#include "page/idle_priority.h"
#include "page/metrics_text.h"
#include "page/page_json.h"
#include "page/page_routes.h"
#include "page/page_snapshot.h"
#include "page/status_html.h"
#include "protocol/reply_decoder.h"
#include "protocol/wire.h"
#include "registry/servers_file.h"

namespace ms_master {
namespace {

// A snapshot older than this is rebuilt before it is handed out.
constexpr std::int64_t kFreshForMs = 1000;
// One week in milliseconds, the span the charts and a server's history cover.
constexpr std::int64_t kWeekMs = 7 * 24 * 3600 * 1000LL;

}  // namespace

StatusPage::StatusPage(asio::io_context& io, const Registry& registry,
                       Metrics& metrics, HttpLimits limits)
    : registry_(registry),
      metrics_(metrics),
      timer_(io),
      http_(std::make_unique<HttpGate>(
          limits,
          [this](const HttpRequest& request) { return Answer(request); })),
      renderer_([this] { Render(); }) {}

// Close comes first so no gate thread is inside Answer during teardown; closing_ is set under the
// mutex so the render thread cannot miss it, and a copy still queued is dropped unrendered.
StatusPage::~StatusPage() {
  Close();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  render_wake_.notify_all();
  renderer_.join();
}

// Twice a second on the loop: the listed count for /metrics, and a copy for
// requests still waiting (one whose copy was taken while another rendered).
void StatusPage::Publish() {
  // Recounted only after MarkStale; requests still waiting get a copy here when their own TakeCopy
  // found one already out.
  if (stale_) metrics_.listed = registry_.ListedCount();
  stale_ = false;
  if (waiting_.load() > 0) TakeCopy();
  timer_.expires_after(std::chrono::milliseconds(500));
  // Stop's cancel ends the wait with an error; stopped_ catches a handler already queued.
  timer_.async_wait([this](asio::error_code error) {
    if (!error && !stopped_) Publish();
  });
}

// On the loop, when a request waits: only the copy out of the registry.
// While the last copy is still being rendered no new one is taken.
void StatusPage::TakeCopy() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // At most one copy is queued or rendering; a request turned away here is retried by Publish
    // through waiting_.
    if (rendering_ || to_render_ != nullptr) return;
  }
  auto copy = std::make_unique<PageCopy>(CopyForPage(registry_, ClockPair()));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    to_render_ = std::move(copy);
  }
  render_wake_.notify_one();
}

// Off the loop, behind it: the page's text from the loop's copy. What is
// large is made and freed outside the lock, which the loop takes too.
void StatusPage::Render() {
  RunAfterEverythingElse();
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    render_wake_.wait(lock, [this] { return closing_ || to_render_; });
    if (closing_) return;
    // Build runs unlocked; after the swap, snapshot holds the previous one, freed outside the lock
    // unless a request still shares it.
    std::unique_ptr<PageCopy> copy = std::move(to_render_);
    rendering_ = true;
    lock.unlock();
    std::shared_ptr<const Snapshot> snapshot = Build(std::move(copy));
    lock.lock();
    rendering_ = false;
    snapshot_.swap(snapshot);
    fresh_.notify_all();
    lock.unlock();
    snapshot.reset();  // the one before, unless a request still has it
    lock.lock();
  }
}

std::shared_ptr<const StatusPage::Snapshot> StatusPage::Build(
    std::unique_ptr<PageCopy> copy) const {
  std::vector<TotalSample> history;
  // A week of totals from the copy's own wall time covers both charts.
  if (history_) history = history_->Totals(copy->now.wall_ms - kWeekMs);
  auto snapshot = std::make_shared<Snapshot>();
  // Age counts from when the loop took the copy, not from when rendering ended.
  snapshot->built_ms = copy->now.steady_ms;
  snapshot->data = PageFromCopy(*copy, std::move(history));
  copy.reset();
  for (const PageServer& server : snapshot->data.servers)
    snapshot->known_since[server.address] = server.known_since_ms;
  for (const PageCandidate& candidate : snapshot->data.not_answering)
    snapshot->known_since.emplace(candidate.address, candidate.known_since_ms);
  return snapshot;
}

const std::string& StatusPage::Snapshot::Html() const {
  // The first caller renders; concurrent callers wait for it; later ones get the stored text.
  std::call_once(html_once_, [this] { html_ = RenderStatusPage(data); });
  return html_;
}

const std::string& StatusPage::Snapshot::Json() const {
  std::call_once(json_once_, [this] { json_ = ServersJson(data); });
  return json_;
}

std::shared_ptr<const StatusPage::Snapshot> StatusPage::Latest() {
  // Built at 10000 ms and asked at 10400, the snapshot is fresh; asked at 11200, the request posts
  // TakeCopy and waits up to a second, then returns whatever there is, possibly stale or null.
  const std::int64_t asked = NowMs();
  std::unique_lock<std::mutex> lock(mutex_);
  const auto fresh = [&] {
    return snapshot_ && asked - snapshot_->built_ms < kFreshForMs;
  };
  if (!fresh()) {
    ++waiting_;
    asio::post(timer_.get_executor(), [this] { TakeCopy(); });
    fresh_.wait_for(lock, std::chrono::milliseconds(kFreshForMs), fresh);
    --waiting_;
  }
  return snapshot_;
}

// On a scrape: the loop, which alone touches the registry, counts its
// candidates. A loop busy for longer leaves the count it gave last.
void StatusPage::CountCandidates() {
  // The promise is shared with the task, so a loop answering after the wait gave up still sets a
  // live promise.
  auto counted = std::make_shared<std::promise<void>>();
  std::future<void> done = counted->get_future();
  asio::post(timer_.get_executor(), [this, counted] {
    metrics_.candidates = registry_.candidates();
    counted->set_value();
  });
  done.wait_for(std::chrono::milliseconds(kFreshForMs));
}

std::string StatusPage::ServerHistory(const std::string& address, int* status) {
  Endpoint endpoint;
  if (const auto parsed = ms::ParseEndpoint(address)) {
    endpoint = *parsed;
  } else {
    *status = 404;
    return "{\"error\":\"not a server address\"}";
  }
  if (!history_ || !history_->KeepsServerHistory()) {
    *status = 404;
    return "{\"error\":\"no history is kept (the master runs without "
           "--state)\"}";
  }
  const std::int64_t now = WallNowMs();
  const std::vector<Sample> samples =
      history_->History(endpoint, now - kWeekMs);
  std::int64_t known_since = -1;
  // Looked up under ToString of the parsed endpoint, as Build keyed it; -1 when absent. Latest may
  // wait up to a second here.
  if (const auto snapshot = Latest()) {
    const auto it = snapshot->known_since.find(ToString(endpoint));
    if (it != snapshot->known_since.end()) known_since = it->second;
  }
  const std::int64_t since = UptimeSince(samples, known_since, now - kWeekMs);
  *status = 200;
  return ServerHistoryJson(address, samples, UptimePercent(samples, since, now),
                           since);
}

PageResponse StatusPage::Answer(const HttpRequest& request) {
  const PageTarget target = RouteFor(request.path);
  PageResponse response;
  response.no_store = true;
  switch (target.route) {
    case PageRoute::kPage:
    case PageRoute::kServersJson: {
      const bool page = target.route == PageRoute::kPage;
      response.content_type =
          page ? "text/html; charset=utf-8" : "application/json";
      // The body stays the snapshot's: the response shares it.
      if (const auto snapshot = Latest())
        response.body = std::shared_ptr<const std::string>(
            snapshot, page ? &snapshot->Html() : &snapshot->Json());
      else if (!page)
        response.body = std::make_shared<const std::string>("{\"servers\":[]}");
      return response;
    }
    case PageRoute::kServerHistory:
      response.content_type = "application/json";
      response.body = std::make_shared<const std::string>(
          ServerHistory(target.address, &response.status));
      return response;
    case PageRoute::kMetrics:
      // The candidate count is refreshed by the loop before the text is made; this is the only
      // route with no_store cleared.
      CountCandidates();
      response.no_store = false;
      response.content_type = "text/plain; version=0.0.4";
      response.body =
          std::make_shared<const std::string>(MetricsText(metrics_));
      return response;
    case PageRoute::kNotFound:
      break;
  }
  response.status = 404;
  return response;
}

bool StatusPage::Serve(const std::string& where) {
  asio::ip::address address;
  unsigned short port = 0;
  if (!ParseEndpoint(where, &address, &port)) {
    std::fprintf(stderr, "%sms-master: --http %s is not ADDRESS:PORT\n",
                 LogStamp().c_str(), where.c_str());
    return false;
  }
  std::string error;
  if (!http_->Open(address.to_string(), port, &error)) {
    std::fprintf(stderr,
                 "%sms-master: cannot serve the status page on %s: %s\n",
                 LogStamp().c_str(), where.c_str(), error.c_str());
    return false;
  }
  http_->Start();
  return true;
}

void StatusPage::Stop() {
  // stopped_ keeps an already completed wait from re-arming; cancel ends the pending one.
  stopped_ = true;
  timer_.cancel();
}

void StatusPage::Close() { http_->Close(); }

}  // namespace ms_master
