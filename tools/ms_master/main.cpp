// ms-master: the master server a community runs. It lists the game servers
// of its servers file that answered one of their last status probes, and
// answers each client's "001" with that list. One thread runs the event
// loop (standalone Asio: accept, read, write, probe, reload, signals); the
// optional status page runs on a second thread (cpp-httplib) and reads a
// snapshot the loop publishes.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <asio.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "discovery/reply_decoder.h"
#include "page.h"
#include "platform/platform.h"
#include "registry.h"
#include "servers_file.h"

namespace ms_master {
namespace {

using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

// A client has this long to send its request.
constexpr auto kClientDeadline = std::chrono::seconds(5);
// After SIGTERM, open exchanges have this long to finish.
constexpr auto kDrainTime = std::chrono::seconds(1);

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             Clock::now().time_since_epoch())
      .count();
}

// One line per notable event on stderr, at most one per second per kind;
// what is held back is counted into the next line of that kind, and the
// last line held back is said once its second is over (a reload's error
// names the line to mend: it must not be lost to the limit).
class Log {
 public:
  // False when a line of this kind was said less than a second ago; the
  // line is then counted as held back.
  bool Due(const std::string& kind) {
    State& s = kinds_[kind];
    if (s.printed && Clock::now() - s.last < std::chrono::seconds(1)) {
      ++s.held;
      return false;
    }
    return true;
  }

  void Say(const std::string& kind, const std::string& text) {
    if (!Due(kind)) {
      kinds_[kind].latest = text;
      return;
    }
    Print(kinds_[kind], kind, text);
  }

  // Says what was held back, once its second is over.
  void Flush() {
    const auto now = Clock::now();
    for (auto& [kind, s] : kinds_) {
      if (s.held == 0 || now - s.last < std::chrono::seconds(1)) continue;
      if (s.latest.empty()) {
        std::fprintf(stderr, "ms-master: %d more %s events\n", s.held,
                     kind.c_str());
        s.last = now;
        s.held = 0;
      } else {
        --s.held;
        Print(s, kind, s.latest);
      }
    }
  }

 private:
  struct State {
    bool printed = false;
    Clock::time_point last;
    int held = 0;
    std::string latest;  // the text of the last line held back, if it had one
  };

  static void Print(State& s, const std::string& kind,
                    const std::string& text) {
    std::string line = "ms-master: " + text;
    if (s.held > 0)
      line += " (and " + std::to_string(s.held) + " more " + kind +
              " events in the last second)";
    std::fprintf(stderr, "%s\n", line.c_str());
    s.printed = true;
    s.last = Clock::now();
    s.held = 0;
    s.latest.clear();
  }

  std::map<std::string, State> kinds_;
};

struct Settings {
  std::vector<std::string> listen;
  std::string servers_path;
  int probe_interval_s = 30;
  int expire = 3;
  int per_address = 8;
  int max_connections = 10000;
  std::string http;
};

struct Metrics {
  std::atomic<std::uint64_t> exchanges{0};
  std::atomic<std::uint64_t> refused_by_limit{0};
  std::atomic<std::uint64_t> closed_without_answer{0};
  std::atomic<std::uint64_t> open_connections{0};
  std::atomic<std::uint64_t> listed{0};
  std::atomic<std::uint64_t> candidates{0};
  std::atomic<std::uint64_t> probes_sent{0};
  std::atomic<std::uint64_t> probe_replies{0};
  std::atomic<std::uint64_t> probe_timeouts{0};
};

bool ParseEndpoint(const std::string& text, asio::ip::address* address,
                   unsigned short* port) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = text.substr(0, colon);
  // An IPv6 address may come in brackets: [::1]:28900.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  asio::error_code error;
  *address = asio::ip::make_address(host, error);
  if (error) return false;
  try {
    const int value = std::stoi(text.substr(colon + 1));
    if (value < 1 || value > 65535) return false;
    *port = static_cast<unsigned short>(value);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

class Master;

// A client whose exchange could not be done at once, when it was accepted:
// the rest of its request is waited for (until the deadline), or the rest of
// the list is written when the socket can take it; then it is closed.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(Master& master, tcp::socket socket, std::uint64_t peer)
      : master_(master), socket_(std::move(socket)), peer_(peer) {}
  ~Exchange();

  // got: the bytes of the request that already came.
  void Start(const char* got, std::size_t count);
  // The request was answered; `sent` bytes of the list went already.
  void Finish(std::shared_ptr<const std::string> list, std::size_t sent);
  // Past the deadline without a request: closed without an answer.
  void Expire();
  void Close() {
    asio::error_code ignored;
    socket_.close(ignored);
  }

 private:
  void AwaitRequest();
  void ReadRequest();
  void WriteList();
  Master& master_;
  tcp::socket socket_;
  std::uint64_t peer_;
  bool answered_ = false;
  char request_[3] = {};
  std::size_t got_ = 0;
  std::shared_ptr<const std::string> list_;
  std::size_t sent_ = 0;
};

class Master {
  struct Listener {
    explicit Listener(asio::io_context& io) : acceptor(io) {}
    tcp::acceptor acceptor;
  };
  struct Deadline {
    Clock::time_point when;
    std::weak_ptr<Exchange> exchange;
  };

 public:
  explicit Master(Settings settings)
      : settings_(std::move(settings)),
        registry_({settings_.probe_interval_s * 1000LL, settings_.expire}),
        probe_socket_(io_),
        probe_timer_(io_),
        reload_timer_(io_),
        snapshot_timer_(io_),
        deadline_timer_(io_),
        signals_(io_, SIGINT, SIGTERM, SIGHUP) {}

  int Run() {
    if (!LoadServers()) return 1;
    for (const std::string& where : settings_.listen)
      if (!Listen(where)) return 1;
    probe_socket_.open(udp::v4());
    probe_socket_.bind(udp::endpoint(udp::v4(), 0));
    ReceiveReplies();
    ScheduleProbes();
    SweepDeadlines();
    FileChanged();  // the stamp of what was read at start
    WatchServersFile();
    if (!settings_.http.empty()) PublishSnapshot();  // the page's data only
    WaitForSignals();
    if (!settings_.http.empty() && !StartHttp()) return 1;
    std::fprintf(stderr, "ms-master: ready: %zu candidates, listening on",
                 registry_.candidates());
    for (const std::string& where : settings_.listen)
      std::fprintf(stderr, " %s", where.c_str());
    if (!settings_.http.empty())
      std::fprintf(stderr, ", status page on http://%s/",
                   settings_.http.c_str());
    std::fprintf(stderr, "\n");
    io_.run();
    EndExchanges();
    AbandonLookup();
    if (http_thread_.joinable()) {
      http_.stop();
      http_thread_.join();
    }
    std::fprintf(stderr, "ms-master: stopped\n");
    return 0;
  }

  // Called by exchanges.
  std::shared_ptr<const std::string> List() { return registry_.ListMessage(); }
  Metrics& metrics() { return metrics_; }
  void Closed(Exchange* exchange, std::uint64_t peer) {
    live_.erase(exchange);
    auto it = per_address_.find(peer);
    if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
    --open_;
    metrics_.open_connections = open_;
    if (stopping_ && !ending_ && open_ == 0) Finish();
  }

 private:
  // After the loop stopped: the exchanges still open are closed and their
  // handlers run to their end here, while everything they touch is alive.
  void EndExchanges() {
    ending_ = true;
    for (Exchange* exchange :
         std::vector<Exchange*>(live_.begin(), live_.end()))
      exchange->Close();
    io_.restart();
    io_.run();
  }

  bool Listen(const std::string& where) {
    asio::ip::address address;
    unsigned short port = 0;
    if (!ParseEndpoint(where, &address, &port)) {
      std::fprintf(stderr, "ms-master: --listen %s is not ADDRESS:PORT\n",
                   where.c_str());
      return false;
    }
    auto listener = std::make_unique<Listener>(io_);
    tcp::acceptor* acceptor = &listener->acceptor;
    asio::error_code error;
    const tcp::endpoint endpoint(address, port);
    acceptor->open(endpoint.protocol(), error);
    if (!error) acceptor->set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) acceptor->bind(endpoint, error);
    if (!error)
      acceptor->listen(asio::socket_base::max_listen_connections, error);
    if (!error) {
      // The kernel hands a connection over once its request has arrived
      // (or after 5 s): a client that connects and says nothing costs the
      // master nothing meanwhile, and the request is read without a wait.
      const int defer_s = 5;
      ::setsockopt(acceptor->native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT,
                   &defer_s, sizeof defer_s);
    }
    if (error) {
      std::fprintf(stderr, "ms-master: cannot listen on %s: %s\n",
                   where.c_str(), error.message().c_str());
      return false;
    }
    asio::error_code ignored;
    acceptor->non_blocking(true, ignored);
    WaitForClients(*listener);
    listeners_.push_back(std::move(listener));
    return true;
  }

  void WaitForClients(Listener& listener) {
    listener.acceptor.async_wait(
        tcp::acceptor::wait_read, [this, &listener](asio::error_code error) {
          if (stopping_ || error == asio::error::operation_aborted) return;
          TakeClients(listener);
        });
  }

  // Accepts what the backlog holds and serves each client at once where it
  // can: with deferred accepts the request is nearly always there already,
  // so the common exchange is accept, read, write, close and nothing else:
  // no allocation, no registration with the loop. At most kAcceptBatch per
  // turn, so timers and probe replies are not kept waiting by a flood.
  void TakeClients(Listener& listener) {
    constexpr int kAcceptBatch = 64;
    const int fd = listener.acceptor.native_handle();
    const std::shared_ptr<const std::string> list = registry_.ListMessage();
    std::uint64_t served = 0;
    int taken = 0;
    int error = 0;
    for (; taken < kAcceptBatch; ++taken) {
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      const int client = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer),
                                   &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (client >= 0) {
        if (Serve(client, peer, list)) ++served;
        continue;
      }
      // That connection went before it was taken; the next may not.
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      error = errno;
      break;
    }
    metrics_.exchanges += served;
    if (taken == kAcceptBatch) {
      asio::post(io_, [this, &listener] {
        if (!stopping_) TakeClients(listener);
      });
    } else if (error == EAGAIN || error == EWOULDBLOCK) {
      WaitForClients(listener);
    } else {
      // Out of descriptors or memory: try again shortly rather than spin.
      log_.Say("accept", std::string("accept failed: ") + std::strerror(error));
      auto pause = std::make_shared<asio::steady_timer>(
          io_, std::chrono::milliseconds(100));
      pause->async_wait([this, &listener, pause](asio::error_code) {
        if (!stopping_) WaitForClients(listener);
      });
    }
  }

  // One accepted client: refused by a limit, served at once, or handed to
  // an Exchange that waits for the rest of its request or of the list.
  // True when the list was sent whole here.
  bool Serve(int client, const sockaddr_storage& remote,
             const std::shared_ptr<const std::string>& list) {
    const std::uint64_t peer = ClientKey(remote);
    const auto held = per_address_.find(peer);
    const bool peer_full =
        held != per_address_.end() && held->second >= settings_.per_address;
    if (peer_full ||
        open_ >= static_cast<std::uint64_t>(settings_.max_connections)) {
      ++metrics_.refused_by_limit;
      // Under a flood most of these are held back: no text is made for them.
      if (log_.Due("limit"))
        log_.Say("limit",
                 "connection from " + AddressText(remote) + " refused: " +
                     (peer_full ? "per-address limit" : "connection limit"));
      ::close(client);
      return false;
    }
    // Three bytes at most are read: whatever else a client sends stays in
    // the kernel and goes with the connection.
    char request[3];
    const ssize_t got = ::recv(client, request, sizeof request, 0);
    if (got == 3) {
      if (std::memcmp(request, "001", 3) != 0) {
        ++metrics_.closed_without_answer;
        ::close(client);
        return false;
      }
      // One send nearly always takes the whole list. MSG_MORE holds its
      // last segment back for the close to add the FIN to: the client gets
      // the end of the list and of the connection in one packet.
      const ssize_t sent =
          ::send(client, list->data(), list->size(), MSG_NOSIGNAL | MSG_MORE);
      if (sent == static_cast<ssize_t>(list->size())) {
        ::close(client);
        return true;
      }
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        ::close(client);
        return false;
      }
      if (auto exchange = Adopt(client, remote.ss_family, peer))
        exchange->Finish(list, sent < 0 ? 0 : static_cast<std::size_t>(sent));
      return false;
    }
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
      ++metrics_.closed_without_answer;
      ::close(client);
      return false;
    }
    if (auto exchange = Adopt(client, remote.ss_family, peer))
      exchange->Start(request, got < 0 ? 0 : static_cast<std::size_t>(got));
    return false;
  }

  // The client becomes an Exchange the loop watches; it counts against the
  // limits until it is closed.
  std::shared_ptr<Exchange> Adopt(int client, int family, std::uint64_t peer) {
    asio::error_code error;
    tcp::socket socket(io_);
    socket.assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), client, error);
    if (error) {
      ::close(client);
      return nullptr;
    }
    // It was accepted non-blocking; the socket's own reads must know it.
    socket.non_blocking(true, error);
    if (error) return nullptr;  // the socket closes it
    ++per_address_[peer];
    ++open_;
    metrics_.open_connections = open_;
    auto exchange = std::make_shared<Exchange>(*this, std::move(socket), peer);
    // Every client has the same deadline after its accept, so one queue in
    // order of arrival and one timer serve them all.
    deadlines_.push_back({Clock::now() + kClientDeadline, exchange});
    live_.insert(exchange.get());
    return exchange;
  }

  // What the per-address limit counts by: an IPv4 address (also when it
  // comes mapped into IPv6), or an IPv6 /64, the block one subscriber
  // usually holds whole, with the top bit set to keep it apart from IPv4.
  static std::uint64_t ClientKey(const sockaddr_storage& remote) {
    if (remote.ss_family == AF_INET)
      return ntohl(
          reinterpret_cast<const sockaddr_in&>(remote).sin_addr.s_addr);
    if (remote.ss_family != AF_INET6) return 0;
    const unsigned char* bytes =
        reinterpret_cast<const sockaddr_in6&>(remote).sin6_addr.s6_addr;
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0,    0,
                                                  0, 0, 0, 0, 0xFF, 0xFF};
    std::uint64_t key = 0;
    if (std::memcmp(bytes, kMapped, sizeof kMapped) == 0) {
      for (int i = 12; i < 16; ++i) key = key << 8 | bytes[i];
      return key;
    }
    for (int i = 0; i < 8; ++i) key = key << 8 | bytes[i];
    return key | 1ULL << 63;
  }

  static std::string AddressText(const sockaddr_storage& remote) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (remote.ss_family == AF_INET)
      ::inet_ntop(AF_INET,
                  &reinterpret_cast<const sockaddr_in&>(remote).sin_addr, text,
                  sizeof text);
    else if (remote.ss_family == AF_INET6)
      ::inet_ntop(AF_INET6,
                  &reinterpret_cast<const sockaddr_in6&>(remote).sin6_addr,
                  text, sizeof text);
    return text;
  }

  // Closes the exchanges whose deadline passed; forgets finished ones.
  void SweepDeadlines() {
    const auto now = Clock::now();
    while (!deadlines_.empty() && deadlines_.front().when <= now) {
      if (auto exchange = deadlines_.front().exchange.lock())
        exchange->Expire();
      deadlines_.pop_front();
    }
    deadline_timer_.expires_after(std::chrono::milliseconds(250));
    deadline_timer_.async_wait([this](asio::error_code error) {
      if (!error && !stopping_) SweepDeadlines();
    });
  }

  void ReceiveReplies() {
    probe_socket_.async_receive_from(
        asio::buffer(datagram_), sender_,
        [this](asio::error_code error, std::size_t n) {
          if (stopping_ || error == asio::error::operation_aborted) return;
          // A datagram that fills the buffer may have been cut: too large.
          if (!error && n > 0 && n <= 2048 && sender_.address().is_v4()) {
            registry_.Reply(
                {sender_.address().to_v4().to_uint(), sender_.port()},
                datagram_, n, NowMs());
            Changed();
          }
          ReceiveReplies();
        });
  }

  void ScheduleProbes() {
    const std::int64_t now = NowMs();
    registry_.ExpireProbes(now);
    for (const Endpoint& e : registry_.TakeDueProbes(now)) {
      asio::error_code ignored;
      static constexpr char kQuery[] = {'\\', 's', 't', 'a',
                                        't',  'u', 's', '\\'};
      probe_socket_.send_to(
          asio::buffer(kQuery),
          udp::endpoint(asio::ip::address_v4(e.address), e.port), 0, ignored);
    }
    Changed();
    std::int64_t next = registry_.NextDueMs();
    if (next < 0) next = now + 1000;
    probe_timer_.expires_after(
        std::chrono::milliseconds(std::max<std::int64_t>(next - now, 1)));
    probe_timer_.async_wait([this](asio::error_code error) {
      if (!error && !stopping_) ScheduleProbes();
    });
  }

  // After anything that may change the listing: log what did, publish.
  void Changed() {
    for (const Event& e : registry_.TakeEvents()) {
      if (e.kind == EventKind::kLive)
        log_.Say("live", e.server + " answers: listed");
      else
        log_.Say("expired", e.server + " stopped answering: no longer listed");
    }
    const Counters& c = registry_.counters();
    metrics_.probes_sent = c.probes_sent;
    metrics_.probe_replies = c.probe_replies;
    metrics_.probe_timeouts = c.probe_timeouts;
    snapshot_dirty_ = true;
  }

  // The servers of the file with their addresses, or what was wrong.
  struct Resolved {
    std::vector<std::pair<Endpoint, std::string>> candidates;
    std::string error;  // empty when every entry has its address
  };

  // Reads and parses the servers file; its entries, or the problem said.
  bool ReadServers(bool first, ServersFile* file) {
    std::ifstream in(settings_.servers_path, std::ios::binary);
    if (!in) {
      log_.Say("reload", "cannot read " + settings_.servers_path +
                             (first ? "" : "; keeping the previous list"));
      return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    *file = ParseServersFile(text.str());
    if (file->error_line != 0) {
      log_.Say("reload", settings_.servers_path + " line " +
                             std::to_string(file->error_line) + ": " +
                             file->error +
                             (first ? "" : "; keeping the previous list"));
      return false;
    }
    return true;
  }

  // Looks up every name; a dotted address is taken as it stands. Touches
  // nothing of the master's: it may run on a thread of its own.
  static Resolved ResolveServers(const std::string& path,
                                 const ServersFile& file) {
    Resolved resolved;
    for (const ServerEntry& entry : file.entries) {
      ms::Ipv4 address = 0;
      if (!ms::SystemPlatform().Resolve(entry.host.c_str(), &address)) {
        resolved.error = path + " line " + std::to_string(entry.line) + ": " +
                         entry.host + " does not resolve";
        return resolved;
      }
      resolved.candidates.push_back(
          {{address, entry.port},
           entry.host + ":" + std::to_string(entry.port)});
    }
    return resolved;
  }

  // At start: read and looked up before anything is served.
  bool LoadServers() {
    ServersFile file;
    if (!ReadServers(true, &file)) return false;
    return ApplyServers(ResolveServers(settings_.servers_path, file), true);
  }

  // On a change or SIGHUP. Names are looked up on a thread of their own: a
  // resolver that takes its time (a dead DNS server costs each name several
  // seconds) must not keep the loop from answering clients. One lookup at a
  // time; a change that comes meanwhile is read again once it is done.
  void ReloadServers() {
    if (lookup_) {
      reload_again_ = true;
      return;
    }
    ServersFile file;
    if (!ReadServers(false, &file)) return;
    auto lookup = std::make_shared<Lookup>();
    lookup_ = lookup;
    std::thread([this, lookup, path = settings_.servers_path,
                 file = std::move(file)] {
      Resolved resolved = ResolveServers(path, file);
      // The master sets abandoned under this lock before its loop goes.
      std::lock_guard<std::mutex> lock(lookup->mutex);
      if (lookup->abandoned) return;
      asio::post(io_, [this, lookup, resolved = std::move(resolved)] {
        lookup_.reset();
        if (stopping_) return;
        ApplyServers(resolved, false);
        if (reload_again_) {
          reload_again_ = false;
          ReloadServers();
        }
      });
    }).detach();
  }

  // The new candidates, or on any problem the previous ones kept.
  bool ApplyServers(const Resolved& resolved, bool first) {
    if (!resolved.error.empty()) {
      log_.Say("reload",
               resolved.error + (first ? "" : "; keeping the previous list"));
      return false;
    }
    const Registry::Change change =
        registry_.SetCandidates(resolved.candidates, NowMs());
    metrics_.candidates = registry_.candidates();
    auto names = [](const std::vector<std::string>& list) {
      std::string joined;
      for (std::size_t i = 0; i < list.size() && i < 5; ++i)
        joined += (i ? ", " : "") + list[i];
      if (list.size() > 5) joined += ", ...";
      return joined;
    };
    log_.Say(
        "reload",
        "read " + settings_.servers_path + ": " +
            std::to_string(registry_.candidates()) + " servers; added " +
            std::to_string(change.added.size()) +
            (change.added.empty() ? "" : " (" + names(change.added) + ")") +
            ", removed " + std::to_string(change.removed.size()) +
            (change.removed.empty() ? "" : " (" + names(change.removed) + ")"));
    Changed();
    return true;
  }

  // A lookup still running when the master stops is left to finish alone.
  void AbandonLookup() {
    if (!lookup_) return;
    std::lock_guard<std::mutex> lock(lookup_->mutex);
    lookup_->abandoned = true;
  }

  bool FileChanged() {
    struct stat st {};
    if (::stat(settings_.servers_path.c_str(), &st) != 0) return false;
    const auto stamp = std::make_pair(
        static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL +
            st.st_mtim.tv_nsec,
        static_cast<long long>(st.st_size));
    if (stamp == file_stamp_) return false;
    const bool first = file_stamp_.first == 0 && file_stamp_.second == 0;
    file_stamp_ = stamp;
    return !first;
  }

  // Reads the file again when its time or size changes.
  void WatchServersFile() {
    reload_timer_.expires_after(std::chrono::seconds(1));
    reload_timer_.async_wait([this](asio::error_code error) {
      if (error || stopping_) return;
      if (FileChanged()) ReloadServers();
      log_.Flush();
      WatchServersFile();
    });
  }

  // The page's data, rebuilt at most twice a second by the loop.
  void PublishSnapshot() {
    if (snapshot_dirty_) {
      snapshot_dirty_ = false;
      nlohmann::json servers = nlohmann::json::array();
      const std::int64_t now = NowMs();
      const std::vector<const ServerState*> listed = registry_.Listed();
      for (const ServerState* s : listed) {
        const ServerRecord& r = s->record;
        nlohmann::json players = nlohmann::json::array();
        for (const PlayerEntry& p : r.players)
          if (p.name[0])
            players.push_back(
                {{"name", std::string(p.name, strnlen(p.name, sizeof p.name))},
                 {"score", p.score},
                 {"ping", p.ping}});
        servers.push_back(
            {{"address", ToString(s->endpoint)},
             {"name", s->name},
             {"hostname",
              std::string(r.hostname, strnlen(r.hostname, sizeof r.hostname))},
             {"mapname",
              std::string(r.mapname, strnlen(r.mapname, sizeof r.mapname))},
             {"gametype", std::string(ms::GameTypeName(r.gametype))},
             {"numplayers", r.numplayers},
             {"maxplayers", r.maxplayers},
             {"ping", s->ping_ms},
             {"last_seen_s",
              s->last_seen_ms < 0 ? -1.0 : (now - s->last_seen_ms) / 1000.0},
             {"players", players}});
      }
      metrics_.listed = listed.size();
      nlohmann::json all = {{"candidates", registry_.candidates()},
                            {"servers", servers}};
      auto text = std::make_shared<const std::string>(
          all.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      std::lock_guard<std::mutex> lock(snapshot_mutex_);
      snapshot_ = std::move(text);
    }
    snapshot_timer_.expires_after(std::chrono::milliseconds(500));
    snapshot_timer_.async_wait([this](asio::error_code error) {
      if (!error && !stopping_) PublishSnapshot();
    });
  }

  std::shared_ptr<const std::string> Snapshot() {
    std::lock_guard<std::mutex> lock(snapshot_mutex_);
    return snapshot_;
  }

  std::string MetricsText() {
    std::ostringstream out;
    auto metric = [&](const char* name, const char* type, const char* help,
                      std::uint64_t value) {
      out << "# HELP " << name << " " << help << "\n# TYPE " << name << " "
          << type << "\n"
          << name << " " << value << "\n";
    };
    metric("ms_master_exchanges_total", "counter",
           "Lists sent to clients that asked with 001.", metrics_.exchanges);
    metric("ms_master_connections_refused_total", "counter",
           "Connections closed at once by the per-address or total limit.",
           metrics_.refused_by_limit);
    metric(
        "ms_master_connections_dropped_total", "counter",
        "Connections closed without an answer (wrong request or none in 5 s).",
        metrics_.closed_without_answer);
    metric("ms_master_open_connections", "gauge", "Client connections open.",
           metrics_.open_connections);
    metric("ms_master_servers_listed", "gauge",
           "Game servers listed (answered one of their last probes).",
           metrics_.listed);
    metric("ms_master_servers_probed", "gauge",
           "Game servers in the servers file, probed.", metrics_.candidates);
    metric("ms_master_probes_sent_total", "counter", "Status probes sent.",
           metrics_.probes_sent);
    metric("ms_master_probe_replies_total", "counter",
           "Status replies received.", metrics_.probe_replies);
    metric("ms_master_probe_timeouts_total", "counter",
           "Probes without an answer in time.", metrics_.probe_timeouts);
    return out.str();
  }

  bool StartHttp() {
    asio::ip::address address;
    unsigned short port = 0;
    if (!ParseEndpoint(settings_.http, &address, &port)) {
      std::fprintf(stderr, "ms-master: --http %s is not ADDRESS:PORT\n",
                   settings_.http.c_str());
      return false;
    }
    http_.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kStatusPage, "text/html; charset=utf-8");
    });
    http_.Get("/servers.json", [this](const httplib::Request&,
                                      httplib::Response& res) {
      const auto snapshot = Snapshot();
      res.set_header("Cache-Control", "no-store");
      res.set_content(snapshot ? *snapshot : std::string("{\"servers\":[]}"),
                      "application/json");
    });
    http_.Get("/metrics",
              [this](const httplib::Request&, httplib::Response& res) {
                res.set_content(MetricsText(), "text/plain; version=0.0.4");
              });
    if (!http_.bind_to_port(address.to_string().c_str(), port)) {
      std::fprintf(stderr, "ms-master: cannot serve the status page on %s\n",
                   settings_.http.c_str());
      return false;
    }
    http_thread_ = std::thread([this] { http_.listen_after_bind(); });
    return true;
  }

  void WaitForSignals() {
    signals_.async_wait([this](asio::error_code error, int signal) {
      if (error || stopping_) return;
      if (signal == SIGHUP) {
        log_.Say("reload", "SIGHUP: reading the servers file again");
        ReloadServers();
        WaitForSignals();
        return;
      }
      Stop();
    });
  }

  // Listening stops; open exchanges get kDrainTime to finish. A timer that
  // had fired already when it was cancelled still runs its handler: every
  // periodic handler looks at stopping_, or it would keep the loop alive.
  void Stop() {
    stopping_ = true;
    std::fprintf(stderr, "ms-master: stopping: %llu exchanges open\n",
                 static_cast<unsigned long long>(open_));
    asio::error_code ignored;
    for (auto& listener : listeners_) listener->acceptor.close(ignored);
    deadline_timer_.cancel();
    probe_timer_.cancel();
    reload_timer_.cancel();
    snapshot_timer_.cancel();
    probe_socket_.close(ignored);
    if (open_ == 0) {
      Finish();
      return;
    }
    auto drain = std::make_shared<asio::steady_timer>(io_, kDrainTime);
    drain->async_wait([this, drain](asio::error_code) { Finish(); });
  }

  void Finish() { io_.stop(); }

  Settings settings_;
  // One thread runs the loop, which Asio takes as a hint for its queues;
  // its locking stays, so the lookup thread may post to it.
  asio::io_context io_{1};
  Registry registry_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::deque<Deadline> deadlines_;
  udp::socket probe_socket_;
  udp::endpoint sender_;
  char datagram_[2049];
  asio::steady_timer probe_timer_;
  asio::steady_timer reload_timer_;
  asio::steady_timer snapshot_timer_;
  asio::steady_timer deadline_timer_;
  asio::signal_set signals_;
  std::pair<long long, long long> file_stamp_{0, 0};
  struct Lookup {
    std::mutex mutex;
    bool abandoned = false;
  };
  std::shared_ptr<Lookup> lookup_;  // the names being looked up, if any
  bool reload_again_ = false;
  std::unordered_map<std::uint64_t, int> per_address_;
  std::uint64_t open_ = 0;
  bool stopping_ = false;
  bool ending_ = false;
  std::unordered_set<Exchange*> live_;
  bool snapshot_dirty_ = true;
  Metrics metrics_;
  Log log_;
  std::mutex snapshot_mutex_;
  std::shared_ptr<const std::string> snapshot_;
  httplib::Server http_;
  std::thread http_thread_;
};

Exchange::~Exchange() { master_.Closed(this, peer_); }

void Exchange::Expire() {
  if (answered_ || !socket_.is_open()) return;
  ++master_.metrics().closed_without_answer;
  Close();
}

void Exchange::Start(const char* got, std::size_t count) {
  std::memcpy(request_, got, count);
  got_ = count;
  AwaitRequest();  // the socket was just found to hold no more
}

void Exchange::Finish(std::shared_ptr<const std::string> list,
                      std::size_t sent) {
  answered_ = true;
  list_ = std::move(list);
  sent_ = sent;
  WriteList();
}

// The socket is waited on, not polled, until the request is whole.
void Exchange::AwaitRequest() {
  auto self = shared_from_this();
  socket_.async_wait(tcp::socket::wait_read, [self](asio::error_code error) {
    if (error) {
      if (error != asio::error::operation_aborted)
        ++self->master_.metrics().closed_without_answer;
      return self->Close();
    }
    self->ReadRequest();
  });
}

void Exchange::ReadRequest() {
  asio::error_code error;
  const std::size_t got =
      socket_.read_some(asio::buffer(request_ + got_, 3 - got_), error);
  if (error == asio::error::would_block) return AwaitRequest();
  if (error) {
    ++master_.metrics().closed_without_answer;
    return Close();
  }
  got_ += got;
  if (got_ < 3) return ReadRequest();
  if (std::memcmp(request_, "001", 3) != 0) {
    ++master_.metrics().closed_without_answer;
    return Close();
  }
  Finish(master_.List(), 0);
}

// Closing after the list ends the message for the client.
void Exchange::WriteList() {
  auto self = shared_from_this();
  asio::async_write(socket_,
                    asio::buffer(list_->data() + sent_, list_->size() - sent_),
                    [self](asio::error_code write_error, std::size_t) {
                      if (!write_error) ++self->master_.metrics().exchanges;
                      self->Close();
                    });
}

// As many descriptors as the system allows this process: each client
// connection holds one.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace
}  // namespace ms_master

int main(int argc, char** argv) {
  using namespace ms_master;
  Settings settings;
  CLI::App app(
      "The master server of a game community: lists the game servers of the "
      "servers file that answer status probes, and answers each client's "
      "request (\"001\") with that list.",
      "ms-master");
  app.add_option("--servers", settings.servers_path,
                 "the servers file: one host:port per line, # comments; read "
                 "again when it changes and on SIGHUP")
      ->required();
  app.add_option("--listen", settings.listen,
                 "ADDRESS:PORT ([ADDRESS]:PORT for IPv6) to listen on, may be "
                 "given twice (default "
                 "0.0.0.0:28900)")
      ->expected(1)
      ->take_all();
  app.add_option("--probe-interval", settings.probe_interval_s,
                 "seconds between two status probes of a server (default 30); "
                 "probes are spread over the interval")
      ->check(CLI::Range(1, 86400));
  app.add_option("--expire", settings.expire,
                 "a server is listed while it answered one of its last N "
                 "probes (default 3); a new one once it first answers")
      ->check(CLI::Range(1, 32));
  app.add_option("--per-address", settings.per_address,
                 "simultaneous connections allowed per client address, an "
                 "IPv6 client's per /64 (default 8); more are closed at once")
      ->check(CLI::Range(1, 1000000));
  app.add_option("--max-connections", settings.max_connections,
                 "simultaneous connections in all (default 10000)")
      ->check(CLI::Range(1, 1000000));
  app.add_option("--http", settings.http,
                 "ADDRESS:PORT of the status page (/, /servers.json, "
                 "/metrics); off by default");
  app.footer(
      "Clients query at most 128 servers: when more are live, the list puts "
      "servers with players first, then the ones that answered the master "
      "fastest.\n"
      "A client has 5 s to send its request. SIGTERM stops listening and "
      "lets open exchanges finish within 1 s.\n"
      "Exit status: 0 stopped by a signal, 1 could not start (servers file, "
      "address), 2 bad usage.");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return 0;
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "ms-master: %s (see --help)\n", e.what());
    return 2;
  }
  if (settings.listen.empty()) settings.listen.push_back("0.0.0.0:28900");
  if (settings.listen.size() > 2) {
    std::fprintf(stderr, "ms-master: --listen may be given twice at most\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit();
  Master master(std::move(settings));
  return master.Run();
}
