// ms-master's servers file: read at start, read again once a change of its
// time or size has settled (kSettleMs without another), and at once on
// SIGHUP. Names are looked up on a thread of their own: a resolver that
// takes its time (a dead DNS server costs each name several seconds) must
// not keep the loop from answering clients. A file that cannot be read or
// has a bad line leaves the previous candidates in place; a name that does
// not resolve, or resolves to an address no server can have, is skipped
// with a log line. A file that lost more than half of the servers of the
// one in use (an empty one, or one caught half-written) is kept aside with
// a log line until SIGHUP says it is meant.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "metrics.h"
#include "net/files.h"
#include "net/log.h"
#include "net/loop.h"
#include "registry/registry.h"
#include "registry/servers_file.h"

namespace ms_master {

// A changed file is read once its time and size stayed the same this long:
// an editor or a shell that truncates and then writes is not caught midway.
inline constexpr std::int64_t kSettleMs = 1000;
// How often the file's time and size are looked at.
inline constexpr std::int64_t kWatchMs = 250;
// A servers file larger than this is refused.
inline constexpr std::size_t kMaxServersFileBytes = 32u << 20;

class Reloader {
 public:
  // `changed` runs after the candidates changed.
  Reloader(Loop& loop, std::string path, Registry& registry, Metrics& metrics,
           Log& log, std::function<void()> changed)
      : loop_(loop),
        path_(std::move(path)),
        registry_(registry),
        metrics_(metrics),
        log_(log),
        changed_(std::move(changed)),
        timer_(loop.NewTimer()) {}

  // At start: read and looked up before anything is served. False (and
  // said) when the file is not usable.
  bool Load();
  // Looks at the file's time and size every kWatchMs from now on; the
  // log's held-back lines are said on the same tick.
  void Watch();
  // On a settled change, or forced by SIGHUP (then a file that lost most of
  // its servers is applied too). One lookup at a time; a change that comes
  // meanwhile is read again once it is done.
  void Reload(bool forced = false);
  void Stop();
  // A lookup still running when the master stops is left to finish alone.
  void Abandon();

 private:
  // The servers of the file with their addresses, or what was wrong.
  struct Resolved {
    std::vector<std::pair<Endpoint, std::string>> candidates;
    std::string skipped;  // the lines skipped and why, for the log
  };
  struct Lookup {
    std::mutex mutex;
    bool abandoned = false;
  };

  bool ReadServers(bool first, ServersFile* file);
  static Resolved ResolveServers(const std::string& path,
                                 const ServersFile& file);
  bool ApplyServers(const Resolved& resolved, bool forced);
  // True once a change of the file's stamp has settled.
  bool FileSettled();
  void Tick();

  Loop& loop_;
  std::string path_;
  Registry& registry_;
  Metrics& metrics_;
  Log& log_;
  std::function<void()> changed_;
  std::unique_ptr<LoopTimer> timer_;
  FileStamp stamp_;                  // as last looked at
  std::int64_t stamp_since_ms_ = 0;  // when it last changed
  bool change_pending_ = false;      // changed since the last read
  std::size_t servers_in_use_ = 0;   // the file's servers now probed
  std::shared_ptr<Lookup> lookup_;   // the names being looked up, if any
  bool reload_again_ = false;
  bool reload_again_forced_ = false;
  bool stopped_ = false;
};

}  // namespace ms_master
