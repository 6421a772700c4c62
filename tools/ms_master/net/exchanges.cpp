#include "net/exchanges.h"

#include <algorithm>

namespace ms_master {

using tcp = asio::ip::tcp;

bool Exchanges::PeerFull(std::uint64_t peer) {
  auto held = per_address_.find(peer);
  if (held == per_address_.end() || held->second.open < limits_.per_address)
    return false;
  if (held->second.draining.empty()) return true;
  // Letting one go may forget the peer's entry: a copy is walked.
  for (Exchange* exchange : std::vector<Exchange*>(held->second.draining))
    exchange->LetGoIfDone();
  held = per_address_.find(peer);
  return held != per_address_.end() && held->second.open >= limits_.per_address;
}

bool Exchanges::Full() const {
  return open_ >= static_cast<std::uint64_t>(limits_.max_connections);
}

void Exchanges::Refuse(int client, const sockaddr_storage& remote,
                       const char* why) {
  CloseClient(client);
  ++metrics_.refused_by_limit;
  // Under a flood most of these are held back: no text is made for them.
  if (log_.Due("limit"))
    log_.Say("limit",
             "connection from " + AddressText(remote) + " refused: " + why);
}

bool Exchanges::ListAllowed(std::uint64_t peer, std::size_t list_bytes) {
  const std::int64_t now = loop_.NowMs();
  const char* over = nullptr;
  if (limits_.list_rate != 0 && !list_rate_.Allow(peer, now))
    over = "--list-rate";
  else if (limits_.list_bytes_rate != 0 &&
           !list_bytes_.Allow(
               peer, now,
               static_cast<double>(list_bytes + kListExchangeCostBytes)))
    over = "--list-bytes-rate";
  if (!over) return true;
  ++metrics_.lists_rate_limited;
  if (log_.Due("list-rate"))
    log_.Say("list-rate", std::string("a list request refused: over ") + over +
                              " for its address");
  return false;
}

// The deadlines are in order of arrival. Entries of exchanges that are gone
// or closed are dropped on the way, so a run of sheddings does not walk
// the same entries again. A waiting client is looked for among the oldest
// kShedLookAhead open ones only: past them, the oldest open one goes.
bool Exchanges::MakeRoom() {
  constexpr int kShedLookAhead = 256;
  std::shared_ptr<Exchange> oldest;
  int looked = 0;
  for (auto it = deadlines_.begin();
       it != deadlines_.end() && looked < kShedLookAhead;) {
    std::shared_ptr<Exchange> exchange = it->exchange.lock();
    if (exchange && exchange->Waiting()) {
      ++metrics_.closed_without_answer;
      exchange->Shed();
      deadlines_.erase(it);
      return true;
    }
    if (exchange && exchange->Open()) {
      if (!oldest) oldest = std::move(exchange);
      ++looked;
      ++it;
      continue;
    }
    it = deadlines_.erase(it);
  }
  if (!oldest) return false;
  ++metrics_.closed_without_answer;
  oldest->Shed();
  return true;
}

// The client becomes an Exchange the loop watches; it counts against the
// limits until it is closed.
std::shared_ptr<Exchange> Exchanges::Adopt(int client,
                                           const sockaddr_storage& remote,
                                           std::uint64_t peer) {
  asio::error_code error;
  tcp::socket socket(io_);
  socket.assign(IsIpv6(remote) ? tcp::v6() : tcp::v4(), client, error);
  if (error) {
    CloseClient(client);
    return nullptr;
  }
  // It was accepted non-blocking; Asio's own writes must know it.
  socket.non_blocking(true, error);
  if (error) return nullptr;  // the socket closes it
  ++per_address_[peer].open;
  ++open_;
  metrics_.open_connections = open_;
  auto exchange = std::make_shared<Exchange>(*this, std::move(socket), peer);
  // Every client has the same deadline after its accept, so one queue in
  // order of arrival and one timer serve them all.
  deadlines_.push_back({loop_.NowMs() + kClientDeadlineMs, exchange});
  live_.insert(exchange.get());
  return exchange;
}

void Exchanges::Closed(Exchange* exchange, std::uint64_t peer) {
  live_.erase(exchange);
  auto it = per_address_.find(peer);
  if (it != per_address_.end()) {
    std::vector<Exchange*>& draining = it->second.draining;
    draining.erase(std::remove(draining.begin(), draining.end(), exchange),
                   draining.end());
    if (--it->second.open == 0) per_address_.erase(it);
  }
  --open_;
  metrics_.open_connections = open_;
  if (drained_ && !ending_ && open_ == 0) drained_();
}

void Exchanges::Draining(Exchange* exchange, std::uint64_t peer) {
  auto it = per_address_.find(peer);
  if (it != per_address_.end()) it->second.draining.push_back(exchange);
}

// Also forgets the exchanges that finished before their deadline, and
// closes those whose list has drained to the client.
void Exchanges::SweepDeadlines() {
  const std::int64_t now = loop_.NowMs();
  while (!deadlines_.empty() && deadlines_.front().when_ms <= now) {
    if (auto exchange = deadlines_.front().exchange.lock()) exchange->Expire();
    deadlines_.pop_front();
  }
  // A copy: a drained one stops counting (and leaves live_) at once.
  for (Exchange* exchange : std::vector<Exchange*>(live_.begin(), live_.end()))
    exchange->CheckDrained();
  deadline_timer_->After(kDeadlineSweepMs, [this] {
    if (listening_) SweepDeadlines();
  });
}

void Exchanges::StopListening(std::function<void()> drained) {
  listening_ = false;
  drained_ = std::move(drained);
  asio::error_code ignored;
  for (auto& listener : listeners_) {
    listener->acceptor.close(ignored);
    listener->pause->Cancel();
  }
  deadline_timer_->Cancel();
}

void Exchanges::CloseAll() {
  ending_ = true;
  for (Exchange* exchange : std::vector<Exchange*>(live_.begin(), live_.end()))
    exchange->Close();
}

}  // namespace ms_master
