#include "net/reloader.h"

#include <thread>

#include "platform/platform.h"
#include "protocol/server_list.h"
#include "registry/candidate_address.h"

namespace ms_master {

bool Reloader::Load() {
  ReadFileStamp(path_, &stamp_);  // the stamp of what is read now
  stamp_since_ms_ = loop_.NowMs();
  ServersFile file;
  if (!ReadServers(true, &file)) return false;
  return ApplyServers(ResolveServers(path_, file), true);
}

void Reloader::Watch() { Tick(); }

void Reloader::Tick() {
  timer_->After(kWatchMs, [this] {
    if (stopped_) return;
    if (FileSettled()) Reload();
    log_.Flush();
    Tick();
  });
}

void Reloader::Reload(bool forced) {
  if (lookup_) {
    reload_again_ = true;
    reload_again_forced_ = reload_again_forced_ || forced;
    return;
  }
  change_pending_ = false;
  ServersFile file;
  if (!ReadServers(false, &file)) {
    ++metrics_.reload_failures;
    return;
  }
  auto lookup = std::make_shared<Lookup>();
  lookup_ = lookup;
  std::thread([this, lookup, forced, path = path_, file = std::move(file)] {
    Resolved resolved = ResolveServers(path, file);
    // The master sets abandoned under this lock before its loop goes.
    std::lock_guard<std::mutex> lock(lookup->mutex);
    if (lookup->abandoned) return;
    loop_.Post([this, lookup, forced, resolved = std::move(resolved)] {
      lookup_.reset();
      if (stopped_) return;
      if (ApplyServers(resolved, forced))
        ++metrics_.reloads;
      else
        ++metrics_.reload_failures;
      if (reload_again_) {
        const bool again_forced = reload_again_forced_;
        reload_again_ = reload_again_forced_ = false;
        Reload(again_forced);
      }
    });
  }).detach();
}

void Reloader::Stop() {
  stopped_ = true;
  timer_->Cancel();
}

void Reloader::Abandon() {
  if (!lookup_) return;
  std::lock_guard<std::mutex> lock(lookup_->mutex);
  lookup_->abandoned = true;
}

// Reads and parses the file; its entries, or the problem said.
bool Reloader::ReadServers(bool first, ServersFile* file) {
  const std::string keeping = first ? "" : "; keeping the previous list";
  std::string text;
  std::string error;
  if (!ReadRegularFile(path_, kMaxServersFileBytes, &text, &error)) {
    log_.Say("reload", "cannot read " + path_ + ": " + error + keeping);
    return false;
  }
  *file = ParseServersFile(text);
  if (file->error_line != 0) {
    log_.Say("reload", path_ + " line " + std::to_string(file->error_line) +
                           ": " + file->error + keeping);
    return false;
  }
  return true;
}

// A dotted address is taken as it stands (the parser refused the unusable
// ones); a name is looked up, and skipped when it finds no address or one
// no server can have. Touches nothing of the master's: it runs on the
// lookup's thread.
Reloader::Resolved Reloader::ResolveServers(const std::string& path,
                                            const ServersFile& file) {
  Resolved resolved;
  auto skip = [&](const ServerEntry& entry, const std::string& why) {
    resolved.skipped += (resolved.skipped.empty() ? "" : "; ") +
                        std::string("line ") + std::to_string(entry.line) +
                        ": " + entry.host + " " + why;
  };
  for (const ServerEntry& entry : file.entries) {
    ms::Ipv4 address = 0;
    if (!ms::SystemPlatform().Resolve(entry.host.c_str(), &address)) {
      skip(entry, "does not resolve");
      continue;
    }
    if (const char* unusable = UnusableServerAddress(address)) {
      char dotted[ms::kDottedAddressBytes];
      ms::FormatDottedAddress(address, dotted);
      skip(entry, std::string("resolves to ") + dotted + ": " + unusable);
      continue;
    }
    resolved.candidates.push_back(
        {{address, entry.port}, entry.host + ":" + std::to_string(entry.port)});
  }
  if (!resolved.skipped.empty())
    resolved.skipped = path + ": skipped " + resolved.skipped;
  return resolved;
}

// The new candidates, unless the file lost more than half of the servers
// in use and SIGHUP did not say so: then it is kept aside.
bool Reloader::ApplyServers(const Resolved& resolved, bool forced) {
  if (!resolved.skipped.empty()) log_.Say("skipped", resolved.skipped);
  const std::size_t count = resolved.candidates.size();
  if (!forced && count * 2 < servers_in_use_) {
    log_.Say("reload", path_ + " now has " + std::to_string(count) +
                           " servers where " + std::to_string(servers_in_use_) +
                           " are in use: kept aside, the previous list "
                           "stays (SIGHUP applies it)");
    return false;
  }
  servers_in_use_ = count;
  const Registry::Change change =
      registry_.SetCandidates(resolved.candidates, loop_.NowMs());
  auto names = [](const std::vector<std::string>& list) {
    std::string joined;
    for (std::size_t i = 0; i < list.size() && i < 5; ++i)
      joined += (i ? ", " : "") + list[i];
    if (list.size() > 5) joined += ", ...";
    return joined;
  };
  log_.Say(
      "reload",
      "read " + path_ + ": " + std::to_string(registry_.candidates()) +
          " servers; added " + std::to_string(change.added.size()) +
          (change.added.empty() ? "" : " (" + names(change.added) + ")") +
          ", removed " + std::to_string(change.removed.size()) +
          (change.removed.empty() ? "" : " (" + names(change.removed) + ")"));
  changed_();
  return true;
}

// A stamp that moved starts the settle time again; a file that cannot be
// looked at (gone, being replaced) waits.
bool Reloader::FileSettled() {
  FileStamp stamp;
  const std::int64_t now = loop_.NowMs();
  if (!ReadFileStamp(path_, &stamp)) return false;
  if (!(stamp == stamp_)) {
    stamp_ = stamp;
    stamp_since_ms_ = now;
    change_pending_ = true;
    return false;
  }
  return change_pending_ && now - stamp_since_ms_ >= kSettleMs;
}

}  // namespace ms_master
