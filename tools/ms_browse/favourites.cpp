#include "favourites.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <system_error>

#include "discovery/server_list.h"
#include "discovery/status_sweep.h"
#include "discovery/trace.h"
#include "discovery/wire.h"
#include "listing.h"
#include "platform/platform.h"

namespace ms_browse {
namespace {

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

bool Write(const std::string& path, const std::vector<std::string>& lines) {
  std::error_code error;
  const std::filesystem::path file(path);
  std::filesystem::create_directories(file.parent_path(), error);
  // Written beside and renamed over, so a full disk leaves the old list.
  const std::string fresh = path + ".new";
  {
    std::ofstream out(fresh, std::ios::trunc);
    for (const std::string& line : lines) out << line << '\n';
    out.flush();
    if (!out) {
      std::remove(fresh.c_str());
      return false;
    }
  }
  std::filesystem::rename(fresh, file, error);
  if (error) std::remove(fresh.c_str());
  return !error;
}

// Every line of the file as it is, so comments survive an edit.
std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

}  // namespace

std::string NormalEndpoint(const std::string& text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size() ||
      text.size() - colon - 1 > 5)
    return {};
  long port = 0;
  for (std::size_t i = colon + 1; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return {};
    port = port * 10 + (text[i] - '0');
  }
  if (port < 1 || port > 65535) return {};
  const ms::Ipv4 address = ms::ParseDottedAddress(text.substr(0, colon));
  if (address == ms::kAddressNone || colon == 0 || text[0] == ' ') return {};
  char dotted[ms::kDottedAddressBytes];
  ms::FormatDottedAddress(address, dotted);
  return std::string(dotted) + ":" + std::to_string(port);
}

std::string FavouritesPath() {
#if defined(_WIN32)
  const std::string base = Variable("APPDATA");
  if (base.empty()) return {};
  return base + "\\ms-browse\\favourites";
#else
  std::string base = Variable("XDG_CONFIG_HOME");
  if (base.empty()) {
    const std::string home = Variable("HOME");
    if (home.empty()) return {};
    base = home + "/.config";
  }
  return base + "/ms-browse/favourites";
#endif
}

std::vector<std::string> ReadFavourites(const std::string& path) {
  std::vector<std::string> favourites;
  std::set<std::string> seen;
  for (const std::string& line : Lines(path)) {
    const std::string endpoint =
        NormalEndpoint(line.substr(0, line.find_first_of(" \t#")));
    if (!endpoint.empty() && seen.insert(endpoint).second)
      favourites.push_back(endpoint);
  }
  return favourites;
}

std::string AddFavourite(const std::string& path, const std::string& endpoint,
                         bool* ok) {
  *ok = true;
  for (const std::string& kept : ReadFavourites(path))
    if (kept == endpoint) return endpoint + " is already a favourite";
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
  for (const std::string& line : Lines(path)) {
    if (NormalEndpoint(line.substr(0, line.find_first_of(" \t#"))) ==
        endpoint) {
      found = true;
      continue;
    }
    kept.push_back(line);
  }
  if (!found) return endpoint + " is not a favourite";
  *ok = Write(path, kept);
  return *ok ? endpoint + " removed from the favourites"
             : "cannot write " + path;
}

std::vector<ServerRecord> QueryDirectly(
    const std::vector<std::string>& servers) {
  std::vector<ms::ListedServer> listed;
  for (const std::string& endpoint : servers) {
    if (listed.size() == static_cast<std::size_t>(ms::kMaxServers)) break;
    const std::size_t colon = endpoint.rfind(':');
    listed.push_back(
        {ms::ParseDottedAddress(endpoint.substr(0, colon)),
         static_cast<std::uint16_t>(std::atoi(endpoint.c_str() + colon + 1))});
  }
  if (listed.empty()) return {};

  ms::Platform& platform = ms::SystemPlatform();
  if (platform.StartUp() != 0) return {};
  // The sweep takes what a master's message holds after its head.
  const std::string message = ms::EncodeListMessage(listed);
  const std::string list_text = message.substr(message.find(ms::kHeadEnd) + 1);
  struct Table {
    ServerRecord slots[ms::kMaxServers];
  };
  const auto table = std::make_unique<Table>();
  std::int32_t count = 0;
  ms::Trace trace(platform);  // off
  ms::QueryServers(platform, table->slots, count, list_text,
                   platform.CounterFrequency(), trace);
  platform.CleanUp();

  // A reply is the server's at the address it came from; the port is the
  // one it was asked on, whatever port the reply itself names.
  std::vector<ServerRecord> replies;
  std::set<std::size_t> taken;
  for (std::int32_t i = 0; i < count; ++i) {
    ServerRecord record = table->slots[i];
    const std::string address =
        FieldText(record.address, sizeof record.address);
    std::size_t match = listed.size();
    for (std::size_t k = 0; k < listed.size(); ++k) {
      if (taken.count(k)) continue;
      if (ms::ParseDottedAddress(address) != listed[k].address) continue;
      if (match == listed.size() || listed[k].port == record.hostport)
        match = k;
    }
    if (match == listed.size()) continue;
    taken.insert(match);
    record.hostport = listed[match].port;
    replies.push_back(record);
  }
  return replies;
}

}  // namespace ms_browse
