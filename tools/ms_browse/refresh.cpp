#include "refresh.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "module/settings.h"
#include "system.h"

namespace ms_browse {

// What a failed refresh means, named from the trace where it tells.
std::string RefreshFailure(int32_t code, const RefreshReport& report) {
  if (code != MS_CLIENT_RESULT_NO_SOCKET_LIBRARY) {
    const std::string sentence = NoListSentence(report);
    if (!sentence.empty()) return sentence;
  }
  switch (code) {
    case MS_CLIENT_RESULT_NO_SOCKET_LIBRARY:
      return "the socket library failed to start";
    case MS_CLIENT_RESULT_SOCKET_ERROR:
      return "the connection to the master server failed while sending the "
             "request or reading the list";
    case MS_CLIENT_RESULT_RESOLVE_FAILED:
      return "cannot resolve the master server's name";
    case MS_CLIENT_RESULT_CONNECT_FAILED:
      return "cannot connect to the master server";
    default:
      return "the refresh failed with code " + std::to_string(code);
  }
}

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A spinner on the terminal while the refresh blocks; never when output is
// piped or redirected.
class Spinner {
 public:
  explicit Spinner(bool on) {
    if (!on) return;
    thread_ = std::thread([this] {
      static const char* const kFrames[] = {"|", "/", "-", "\\"};
      const auto start = std::chrono::steady_clock::now();
      for (unsigned frame = 0; !done_; ++frame) {
        const double seconds = std::chrono::duration<double>(
                                   std::chrono::steady_clock::now() - start)
                                   .count();
        std::fprintf(stderr, "\r%s refreshing... %.1f s", kFrames[frame % 4],
                     seconds);
        std::fflush(stderr);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      std::fprintf(stderr, "\r\033[K");
      std::fflush(stderr);
    });
  }
  ~Spinner() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace

// One refresh, read as a host reads it: records until the answer is 1. The
// records after the last server are empty; they carry no address. Then the
// favourites the refresh did not hear are asked directly, even when the
// refresh failed: a player's own server is worth seeing without a master.
// Favourites kept by name are looked up each time, as their address may
// change.
Refreshed RefreshOnce(Library& library, const std::string& trace, bool spinner,
                      const Options& o, const std::vector<std::string>& kept) {
  Refreshed r;
  r.favourites = ResolveFavourites(kept);
  const std::vector<ms::Endpoint>& favourites = r.favourites.endpoints;
  {
    Spinner spin(spinner);
    r.result = library.Reset();
  }
  if (!trace.empty()) r.report = ReadRefreshReport(ReadFile(trace));
  // The library reads --master through MS_CLIENT_MASTER; the user typed
  // --master, and sentences about the setting name what was typed.
  if (!o.masters.empty() && r.report.source == ms::kMasterVariable)
    r.report.source = "--master";
  if (r.result == MS_CLIENT_RESULT_DONE) {
    for (int call = 0; call < 1000; ++call) {
      ServerRecord record;
      std::memset(&record, 0, sizeof record);
      const int32_t answer = library.GetServerInfo(&record);
      if (record.address[0]) r.replies.push_back(record);
      if (answer == 1) break;
    }
  }
  std::set<ms::Endpoint> heard;
  for (const ServerRecord& s : r.replies)
    if (const std::optional<ms::Endpoint> endpoint = EndpointOf(s))
      heard.insert(*endpoint);
  std::vector<ms::Endpoint> missing;
  for (const ms::Endpoint& f : favourites)
    if (!heard.count(f)) missing.push_back(f);
  r.direct = QueryDirectly(missing);
  return r;
}

namespace {

// The refresh's list held servers: the numbers say more than how it was
// got (a master that failed before it is reported on its own).
bool ListHadServers(const RefreshReport& report) {
  return report.have_list && (report.listed > 0 || report.beyond_limit > 0);
}

}  // namespace

// Why nothing is shown, or the numbers behind what is (servers counted
// once however often they answered).
std::string Explanation(const Refreshed& r, const Listing& listing) {
  const int answered = static_cast<int>(listing.answered);
  const int merged = static_cast<int>(listing.merged);
  if (ListHadServers(r.report))
    return CountsSentence(r.report, answered, merged);
  const std::string why = NoListSentence(r.report);
  return why.empty() ? CountsSentence(r.report, answered, merged) : why;
}

// "a refused the connection; b served the list" when the list came from
// a master after others failed; empty otherwise.
std::string FallbackSentence(const Refreshed& r) {
  if (r.result != MS_CLIENT_RESULT_DONE || !ListHadServers(r.report) ||
      r.report.master_failures.empty())
    return {};
  std::string failures;
  for (const std::string& failure : r.report.master_failures)
    failures += failure + "; ";
  return failures + r.report.list_master + " served the list";
}

}  // namespace ms_browse
