// ms-master's settings and its command line.
#pragma once

#include <asio.hpp>
#include <string>
#include <vector>

#include "client_limits.h"
#include "http_limits.h"
#include "peers.h"
#include "registry.h"

namespace ms_master {

// Who a master started as root becomes once its ports are bound.
inline constexpr const char* kDefaultUser = "nobody";

struct Settings {
  std::vector<std::string> listen;  // ADDRESS:PORT, one or two
  std::string servers_path;
  int probe_interval_s = static_cast<int>(kDefaultProbeIntervalMs / 1000);
  int expire = 3;
  int per_address = 8;
  int max_connections = 10000;
  int list_rate = kListRate;  // lists per second and address; 0: no limit
  int list_burst = kListBurst;
  std::string http;  // ADDRESS:PORT of the status page; empty: none
  // Running unattended: servers register themselves, peers share their
  // lists, and what the master knows outlives a restart.
  std::string heartbeat_listen;  // ADDRESS:PORT; empty: off
  int forget_after_s = 30 * 60;
  int servers_per_address = 32;
  int max_servers = 10000;
  int unverified_probes = kDefaultUnverifiedProbes;
  int peer_adds = static_cast<int>(kDefaultPeerAdds);
  int reply_window_ms = static_cast<int>(kDefaultReplyWindowMs);
  int confirm_answers = kDefaultConfirmAnswers;
  int heartbeat_rate = 4;          // per second and source address
  std::string game_name;           // empty: any
  std::vector<std::string> peers;  // HOST[:PORT]
  int peer_interval_s = 600;
  std::string state_path;  // empty: nothing kept across restarts
  int history_days = 14;
  HttpLimits http_limits;
  // Started as root: who to become after binding (kDefaultUser if empty).
  std::string user;
};

// Reads the command line into *settings. -1 when the master is to start;
// otherwise the exit status (0 after --help, 2 for bad usage, said).
int ParseCommandLine(int argc, char** argv, Settings* settings);

// "a.b.c.d:port", "[v6]:port" or "v6:port".
bool ParseEndpoint(const std::string& text, asio::ip::address* address,
                   unsigned short* port);

}  // namespace ms_master
