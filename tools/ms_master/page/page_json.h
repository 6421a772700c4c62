// The JSON the status page reads: /servers.json (the listed servers, and
// the candidates that do not answer) and /servers/ADDRESS.json (one
// server's history). Pure: the master serves what these return.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "page/page_data.h"

namespace ms_master {

// /servers.json:
//   {"candidates": 42, "now": UNIX_MS,
//    "servers": [{"address": "a.b.c.d:port", "name": ..., "hostname": ...,
//                 "mapname": ..., "gametype": "CTF", "numplayers": 3,
//                 "maxplayers": 16, "ping": MS, "last_seen_s": 1.5,
//                 "known_by": ["file", "heartbeat", "peer"],
//                 "players": [{"name": ..., "score": 5, "ping": MS}]}],
//    "not_answering": [{"address": ..., "name": ...,
//                       "state": "live" | "not answering" | "new",
//                       "since": UNIX_MS, "last_answer": UNIX_MS | null,
//                       "refused_replies": "over 2048 bytes" | null,
//                       "known_by": [...]}]}
// Servers in list order. Text is valid UTF-8 whatever the servers sent.
std::string ServersJson(const PageData& data);

// /servers/ADDRESS.json:
//   {"address": "a.b.c.d:port", "uptime_percent": 99.5,
//    "uptime_since": UNIX_MS,
//    "samples": [{"at": UNIX_MS, "players": 3, "ping": MS}]}
// Samples oldest first, as given; the uptime is over [uptime_since, now).
std::string ServerHistoryJson(const std::string& address,
                              const std::vector<Sample>& samples,
                              double uptime_percent,
                              std::int64_t uptime_since_ms);

// Where a server's uptime is counted from: the start of the span shown
// (span_start_ms), or later, when the master has known the server for less
// time: from when it first knew it (known_since_ms, -1 when unknown) or its
// first sample, whichever is earlier (a restart forgets when a server was
// first seen, its stored samples do not).
std::int64_t UptimeSince(const std::vector<Sample>& samples,
                         std::int64_t known_since_ms,
                         std::int64_t span_start_ms);

// How much of [since_ms, now_ms) a server answered, in percent, from its
// thinned samples (at most one per period_ms while it answers): the time
// from a sample to the next counts as up when they are at most two
// periods apart, and so does the time after the last sample for two
// periods. 0 for an empty span.
double UptimePercent(const std::vector<Sample>& samples, std::int64_t since_ms,
                     std::int64_t now_ms,
                     std::int64_t period_ms = kHistoryThinningMs);

// The "known_by" words of KnownBy bits, in bit order.
std::vector<std::string> KnownByWords(std::uint8_t known_by);

}  // namespace ms_master
