// ms-master's settings: what the command line sets, every default from
// defaults.h. The command line is read by options.h, checked by
// option_checks.h.
#pragma once

#include <string>
#include <vector>

#include "defaults.h"
#include "net/client_limits.h"
#include "net/probe_ports.h"
#include "page/http_limits.h"

namespace ms_master {

struct Settings {
  std::vector<std::string> listen;  // ADDRESS:PORT, one or two
  std::string servers_path;
  int probe_interval_s = static_cast<int>(kDefaultProbeIntervalMs / 1000);
  int expire = kDefaultExpire;
  // --per-address, --max-connections, --list-rate, --list-burst.
  ClientLimits clients;
  std::string http;  // ADDRESS:PORT of the status page; empty: none
  // Running unattended: servers register themselves, peers share their
  // lists, and what the master knows outlives a restart.
  std::string heartbeat_listen;  // ADDRESS:PORT; empty: off
  int forget_after_s = static_cast<int>(kDefaultForgetAfterMs / 1000);
  int servers_per_address = static_cast<int>(kDefaultServersPerAddress);
  int max_servers = static_cast<int>(kDefaultMaxServers);
  int unverified_probes = kDefaultUnverifiedProbes;
  int peer_adds = static_cast<int>(kDefaultPeerAdds);
  int reply_window_ms = static_cast<int>(kDefaultReplyWindowMs);
  int confirm_answers = kDefaultConfirmAnswers;
  int confirm_band_ms = static_cast<int>(kDefaultConfirmBandMs);
  PortRange probe_ports;  // where probe sockets are bound (--probe-ports)
  int heartbeat_rate = kDefaultHeartbeatRate;  // per second and address
  std::string game_name;                       // empty: any
  std::vector<std::string> peers;              // HOST[:PORT]
  int peer_interval_s = static_cast<int>(kDefaultPeerIntervalMs / 1000);
  std::string state_path;          // empty: nothing kept across restarts
  bool state_follow_link = false;  // a --state that is a symbolic link
  int history_days = kDefaultHistoryDays;
  HttpLimits http_limits;
  // Started as root: who to become after binding (kDefaultUser if empty).
  std::string user;
};

}  // namespace ms_master
