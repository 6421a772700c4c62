#include "reloader.h"

#include <fstream>
#include <sstream>
#include <thread>

#include "clock.h"
#include "platform/platform.h"

namespace ms_master {

bool Reloader::Load() {
  ServersFile file;
  if (!ReadServers(true, &file)) return false;
  return ApplyServers(ResolveServers(path_, file), true);
}

void Reloader::Watch() {
  FileChanged();  // the stamp of what was read at start
  Tick();
}

void Reloader::Tick() {
  timer_.expires_after(std::chrono::seconds(1));
  timer_.async_wait([this](asio::error_code error) {
    if (error || stopped_) return;
    if (FileChanged()) Reload();
    log_.Flush();
    Tick();
  });
}

void Reloader::Reload() {
  if (lookup_) {
    reload_again_ = true;
    return;
  }
  ServersFile file;
  if (!ReadServers(false, &file)) return;
  auto lookup = std::make_shared<Lookup>();
  lookup_ = lookup;
  std::thread([this, lookup, path = path_, file = std::move(file)] {
    Resolved resolved = ResolveServers(path, file);
    // The master sets abandoned under this lock before its loop goes.
    std::lock_guard<std::mutex> lock(lookup->mutex);
    if (lookup->abandoned) return;
    asio::post(io_, [this, lookup, resolved = std::move(resolved)] {
      lookup_.reset();
      if (stopped_) return;
      ApplyServers(resolved, false);
      if (reload_again_) {
        reload_again_ = false;
        Reload();
      }
    });
  }).detach();
}

void Reloader::Stop() {
  stopped_ = true;
  timer_.cancel();
}

void Reloader::Abandon() {
  if (!lookup_) return;
  std::lock_guard<std::mutex> lock(lookup_->mutex);
  lookup_->abandoned = true;
}

// Reads and parses the file; its entries, or the problem said.
bool Reloader::ReadServers(bool first, ServersFile* file) {
  std::ifstream in(path_, std::ios::binary);
  if (!in) {
    log_.Say("reload", "cannot read " + path_ +
                           (first ? "" : "; keeping the previous list"));
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  *file = ParseServersFile(text.str());
  if (file->error_line != 0) {
    log_.Say("reload", path_ + " line " + std::to_string(file->error_line) +
                           ": " + file->error +
                           (first ? "" : "; keeping the previous list"));
    return false;
  }
  return true;
}

// A dotted address is taken as it stands. Touches nothing of the master's:
// it runs on the lookup's thread.
Reloader::Resolved Reloader::ResolveServers(const std::string& path,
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
        {{address, entry.port}, entry.host + ":" + std::to_string(entry.port)});
  }
  return resolved;
}

// The new candidates, or on any problem the previous ones kept.
bool Reloader::ApplyServers(const Resolved& resolved, bool first) {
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
      "read " + path_ + ": " + std::to_string(registry_.candidates()) +
          " servers; added " + std::to_string(change.added.size()) +
          (change.added.empty() ? "" : " (" + names(change.added) + ")") +
          ", removed " + std::to_string(change.removed.size()) +
          (change.removed.empty() ? "" : " (" + names(change.removed) + ")"));
  changed_();
  return true;
}

// True when the file's time or size moved since it was last looked at
// (not the first look: that is what was read at start).
bool Reloader::FileChanged() {
  FileStamp stamp;
  if (!ReadFileStamp(path_, &stamp)) return false;
  if (stamp == stamp_) return false;
  const bool first = stamp_ == FileStamp{};
  stamp_ = stamp;
  return !first;
}

}  // namespace ms_master
