// What the status page shows, as the master fills it from its registry and
// its stored history. Plain values: the page and its JSON are rendered from
// this alone, so they can be rendered (and tested) without a running master.
// Times are milliseconds of the wall clock (Unix epoch). Text from game
// servers is kept as the bytes they sent; the renderers make it safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "registry/registry.h"  // KnownBy
#include "store/history.h"      // Sample, TotalSample

namespace ms_master {

struct PagePlayer {
  std::string name;
  int score = 0;
  int ping_ms = 0;
};

// A listed server, with what its last reply said.
struct PageServer {
  std::string address;  // "a.b.c.d:port"
  // The name the operator gave it in the servers file; empty when it has
  // none (an address there, or known by heartbeat or peer alone).
  std::string name;
  std::string hostname;  // what its last reply calls it
  std::string mapname;
  std::string gametype;  // its name ("CTF"), "?" when unknown
  int numplayers = 0;
  int maxplayers = 0;
  int ping_ms = -1;                  // as the master measured it; -1: none yet
  double last_seen_s = -1;           // since its last answer; -1: never
  std::uint8_t known_by = 0;         // KnownBy bits
  std::int64_t known_since_ms = -1;  // since when the master knows it
  std::vector<PagePlayer> players;
};

enum class CandidateState {
  kLive,          // still listed, but its latest probes went unanswered
  kNotAnswering,  // off the list: answered once, silent since
  kNew,           // never answered yet
};

// A candidate that does not answer now.
struct PageCandidate {
  std::string address;  // "a.b.c.d:port"
  // The name the operator gave it (as PageServer's), and what its last
  // reply called it; either may be empty (the page then shows the other,
  // or the address alone).
  std::string name;
  std::string hostname;
  CandidateState state = CandidateState::kNew;
  // Not answering since (the first probe it missed); for a new one, since
  // when the master knows it.
  std::int64_t since_ms = -1;
  std::int64_t last_answer_ms = -1;  // -1: never answered
  std::uint8_t known_by = 0;         // KnownBy bits
  std::int64_t known_since_ms = -1;  // since when the master knows it
  // Why what it sends does not count ("over 2048 bytes"), when it sent
  // something since its last answer; empty otherwise.
  std::string refused_replies;
};

struct PageData {
  std::int64_t now_ms = 0;
  std::size_t candidates = 0;       // every server the master knows of
  std::vector<PageServer> servers;  // listed, in list order
  // Candidates that do not answer, in the order the page names them.
  std::vector<PageCandidate> not_answering;
  // Players online in all (one sample a minute), oldest first; the page
  // charts the last 24 hours and the last 7 days of it.
  std::vector<TotalSample> history;
  // More than half of the listed servers miss at once: the master keeps
  // them listed, taking the fault to be its own link.
  bool panic = false;
  std::size_t panic_missing = 0;
  std::size_t panic_listed = 0;
  std::int64_t panic_since_ms = -1;  // Unix
};

}  // namespace ms_master
