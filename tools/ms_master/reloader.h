// ms-master's servers file: read at start, read again when its time or
// size changes and on SIGHUP. Names are looked up on a thread of their own:
// a resolver that takes its time (a dead DNS server costs each name several
// seconds) must not keep the loop from answering clients. A file that
// cannot be read, has a bad line or names a host that does not resolve
// leaves the previous candidates in place.
#pragma once

#include <asio.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "log.h"
#include "metrics.h"
#include "registry.h"
#include "servers_file.h"
#include "system.h"

namespace ms_master {

class Reloader {
 public:
  // `changed` runs after the candidates changed.
  Reloader(asio::io_context& io, std::string path, Registry& registry,
           Metrics& metrics, Log& log, std::function<void()> changed)
      : io_(io),
        path_(std::move(path)),
        registry_(registry),
        metrics_(metrics),
        log_(log),
        changed_(std::move(changed)),
        timer_(io) {}

  // At start: read and looked up before anything is served. False (and
  // said) when the file is not usable.
  bool Load();
  // Looks at the file's time and size once a second from now on; the
  // log's held-back lines are said on the same tick.
  void Watch();
  // On a change or SIGHUP. One lookup at a time; a change that comes
  // meanwhile is read again once it is done.
  void Reload();
  void Stop();
  // A lookup still running when the master stops is left to finish alone.
  void Abandon();

 private:
  // The servers of the file with their addresses, or what was wrong.
  struct Resolved {
    std::vector<std::pair<Endpoint, std::string>> candidates;
    std::string error;  // empty when every entry has its address
  };
  struct Lookup {
    std::mutex mutex;
    bool abandoned = false;
  };

  bool ReadServers(bool first, ServersFile* file);
  static Resolved ResolveServers(const std::string& path,
                                 const ServersFile& file);
  bool ApplyServers(const Resolved& resolved, bool first);
  bool FileChanged();
  void Tick();

  asio::io_context& io_;
  std::string path_;
  Registry& registry_;
  Metrics& metrics_;
  Log& log_;
  std::function<void()> changed_;
  asio::steady_timer timer_;
  FileStamp stamp_;
  std::shared_ptr<Lookup> lookup_;  // the names being looked up, if any
  bool reload_again_ = false;
  bool stopped_ = false;
};

}  // namespace ms_master
