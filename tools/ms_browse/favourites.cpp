/*
 * Keeps a text file of favourite servers, one HOST:PORT per line, ignoring what follows a space,
 * tab or '#', and queries them without a master. Every entry passes through NormalFavourite, so
 * reading, adding and removing compare the same form. Edits keep every other line as it was and
 * replace the file by writing a copy beside it and renaming. ResolveFavourites turns entries into
 * distinct endpoints, resolving host names, and QueryDirectly sweeps those endpoints, tying each
 * reply back to the favourite it answered.
 */
#include "favourites.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "discovery/status_sweep.h"
#include "platform/platform.h"
#include "protocol/host_port.h"
#include "protocol/server_list.h"
#include "text.h"
#include "trace/trace.h"

namespace ms_browse {
namespace {

bool Write(const std::string& path, const std::vector<std::string>& lines) {
  std::error_code error;
  const std::filesystem::path file(path);
  // A failure to create the folder is not reported here; the write that follows fails if the
  // folder is not there.
  std::filesystem::create_directories(file.parent_path(), error);
  // Written beside and renamed over, so a full disk leaves the old list.
  const std::string fresh = path + ".new";
  {
    std::ofstream out(fresh, std::ios::trunc);
    for (const std::string& line : lines) out << line << '\n';
    out.flush();
    // After the flush a write error shows in the stream state; the partial copy is removed and the
    // old file is left as it was.
    if (!out) {
      std::remove(fresh.c_str());
      return false;
    }
  }
  // The finished copy replaces the list in one rename; if the rename fails the copy is removed and
  // false returned.
  std::filesystem::rename(fresh, file, error);
  if (error) std::remove(fresh.c_str());
  return !error;
}

// Every line of the file as it is, so comments survive an edit.
std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    // A carriage return from a Windows line end is dropped, so "a.test:1\r" reads as "a.test:1".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

}  // namespace

std::string NormalFavourite(const std::string& text, std::string* why) {
  std::string unused;
  // why may be null; the messages then go to a local string.
  if (!why) why = &unused;
  const char* fault = nullptr;
  const std::optional<ms::HostPort> parsed =
      ms::ParseHostPort(text, ms::kPortRequired, &fault);
  if (!parsed) {
    *why = "'" + text + "' is not HOST:PORT: " + fault;
    return {};
  }
  const std::optional<ms::Host> host = ms::ParseHost(parsed->host, why);
  if (!host) return {};
  const std::string port = ":" + std::to_string(parsed->port);
  // Host names are kept lower-cased with their port, so "Srv.Test:27001" and "srv.test:27001" are
  // one favourite; addresses are written back in dotted form.
  if (!host->is_address) return Lower(parsed->host) + port;
  // An address equal to kAddressNone is refused as no server's.
  if (host->address == ms::kAddressNone) {
    *why = "'" + text + "' is the broadcast address, no server's";
    return {};
  }
  char dotted[ms::kDottedAddressBytes];
  ms::FormatDottedAddress(host->address, dotted);
  return std::string(dotted) + port;
}

ResolvedFavourites ResolveFavourites(const std::vector<std::string>& kept) {
  ResolvedFavourites resolved;
  std::set<ms::Endpoint> seen;
  ms::Platform& platform = ms::SystemPlatform();
  // Names are resolved only when StartUp returned 0, and CleanUp is called only then, pairing with
  // it.
  const bool started = platform.StartUp() == 0;
  for (const std::string& favourite : kept) {
    const std::optional<ms::HostPort> written =
        ms::ParseHostPort(favourite, ms::kPortRequired);
    const std::optional<ms::Host> host =
        written ? ms::ParseHost(written->host) : std::nullopt;
    if (!host) {
      resolved.failures.push_back(favourite + " is not HOST:PORT");
      continue;
    }
    ms::Endpoint endpoint{host->address, written->port};
    // Only host names are resolved; when startup failed a name counts as not resolving.
    if (!host->is_address &&
        (!started ||
         !platform.Resolve(written->host.c_str(), &endpoint.address))) {
      resolved.failures.push_back(favourite + " does not resolve");
      continue;
    }
    // Endpoints repeated after resolution are dropped, keeping the first: two names for one
    // address and port give one endpoint.
    if (seen.insert(endpoint).second) resolved.endpoints.push_back(endpoint);
  }
  if (started) platform.CleanUp();
  return resolved;
}

std::vector<std::string> ReadFavourites(const std::string& path) {
  std::vector<std::string> favourites;
  std::set<std::string> seen;
  for (const std::string& line : Lines(path)) {
    const std::string endpoint =
        NormalFavourite(line.substr(0, line.find_first_of(" \t#")));
    if (!endpoint.empty() && seen.insert(endpoint).second)
      favourites.push_back(endpoint);
  }
  return favourites;
}

std::string AddFavourite(const std::string& path, const std::string& endpoint,
                         bool* ok) {
  *ok = true;
  // Entries are compared in normalised form, so endpoint only matches when given as
  // NormalFavourite writes it.
  for (const std::string& kept : ReadFavourites(path))
    if (kept == endpoint) return endpoint + " is already a favourite";
  // The new entry is appended to the raw lines, so comments and unreadable lines survive the edit.
  std::vector<std::string> lines = Lines(path);
  lines.push_back(endpoint);
  *ok = Write(path, lines);
  return *ok ? endpoint + " added to the favourites (" + path + ")"
             : "cannot write " + path;
}

std::string RemoveFavourite(const std::string& path,
                            const std::string& endpoint, bool* ok) {
  *ok = true;
  std::vector<std::string> kept;
  bool found = false;
  // Every line whose entry normalises to endpoint is dropped, duplicates included; all other lines
  // are kept as written.
  for (const std::string& line : Lines(path)) {
    if (NormalFavourite(line.substr(0, line.find_first_of(" \t#"))) ==
        endpoint) {
      found = true;
      continue;
    }
    kept.push_back(line);
  }
  // When nothing matched the file is not written and ok stays true.
  if (!found) return endpoint + " is not a favourite";
  *ok = Write(path, kept);
  return *ok ? endpoint + " removed from the favourites"
             : "cannot write " + path;
}

std::vector<ServerRecord> QueryDirectly(
    ms::Platform& platform, const std::vector<ms::Endpoint>& servers) {
  // At most kMaxServers favourites are queried; any beyond that are left out.
  const std::vector<ms::ListedServer> listed(
      servers.begin(),
      servers.begin() +
          static_cast<std::ptrdiff_t>(std::min(
              servers.size(), static_cast<std::size_t>(ms::kMaxServers))));
  if (listed.empty()) return {};

  if (platform.StartUp() != 0) return {};
  struct Table {
    ServerRecord slots[ms::kMaxServers];
  };
  // The table of kMaxServers records is allocated on the heap, not on the stack.
  const auto table = std::make_unique<Table>();
  // The trace is never started, so it records nothing.
  ms::Trace trace(platform);  // off
  const std::optional<ms::SweepResult> swept = ms::QueryServers(
      platform, listed, table->slots, platform.CounterFrequency(), trace);
  // CleanUp runs before the result is checked, so it pairs with the successful StartUp on both
  // paths.
  platform.CleanUp();
  if (!swept) return {};

  // Each favourite's first reply, with the port it was asked on, whatever
  // port the reply itself names.
  std::vector<ServerRecord> replies;
  std::vector<bool> answered(listed.size());
  // source[i] names the listed server that reply slot i came from, or kNoSource; only the first
  // reply from each favourite is kept.
  for (std::int32_t i = 0; i < swept->count; ++i) {
    const std::int32_t source = swept->source[i];
    if (source == ms::kNoSource || answered[source]) continue;
    answered[source] = true;
    ServerRecord record = table->slots[i];
    // The port is set to the one the favourite was asked on, so the record points back to the
    // entry in the file.
    record.hostport = listed[source].port;
    replies.push_back(record);
  }
  return replies;
}

std::vector<ServerRecord> QueryDirectly(
    const std::vector<ms::Endpoint>& servers) {
  return QueryDirectly(ms::SystemPlatform(), servers);
}

}  // namespace ms_browse
