// What a datagram at a probe socket must be to count as a server's answer:
// status text, within its probe's window (and, confirming a first answer,
// about as fast as that one); and the counts of what did not.
#pragma once

#include <cstddef>
#include <cstdint>

#include "registry/server_state.h"

namespace ms_master {

// A probe that has no answer after this long (or the interval, if shorter)
// counts as unanswered; a reply after it counts for nothing.
inline constexpr std::int64_t kProbeTimeoutMs = 2000;
// The query carries no secret but its source port, so a blind forger
// sprays replies over the ports; its cost grows as the window a reply may
// come in shrinks. A server whose reply time the master has measured gets
// a window of kReplyWindowFactor times it, at least this long (and at most
// the timeout); one not measured yet, or measured before it fell silent,
// the whole timeout (kDefaultReplyWindowMs: defaults.h).
inline constexpr std::int64_t kReplyWindowFactor = 3;

// Two late replies of a listed server are alike when this close, or an
// eighth of the later's time when more: a slower path delays every reply
// about equally, while a forger's sprayed ones land at random, so the
// band is kept narrower than the confirmation's (which takes a bad link's
// jitter between two answers).
inline constexpr std::int64_t kLateAlikeMs = 50;

// What became of the probes and of the datagrams at the probe sockets.
struct Counters {
  std::uint64_t probes_sent = 0;
  std::uint64_t probe_replies = 0;
  std::uint64_t probe_timeouts = 0;
  // Datagrams at the probe sockets that counted for nothing, by why.
  std::uint64_t replies_from_strangers = 0;  // not a candidate
  std::uint64_t replies_unasked = 0;       // no probe out, or after its window
  std::uint64_t replies_wrong_socket = 0;  // not where its probe left from
  std::uint64_t replies_malformed = 0;     // empty, or not key/value text
  std::uint64_t replies_oversize = 0;      // longer than a reply may be
  // Listed servers whose replies came late to two probes in a row, about
  // equally: their reply time estimate went up to it.
  std::uint64_t reply_time_jumps = 0;
};

// What became of one datagram at a probe socket.
enum class ReplyVerdict {
  kCounted,
  kStranger,
  kUnasked,
  kWrongSocket,
  kMalformed,
  kOversize,
};

// Why a candidate's latest refused datagram was refused, for the page:
// "over 2048 bytes", and so on; empty for kCounted and kStranger.
const char* RefusalReason(ReplyVerdict verdict);

// True for the text of a status reply: backslash, key, backslash, value,
// and so on, each key printable ASCII. Random bytes almost never are.
bool IsStatusText(const char* data, std::size_t length);

// How long after its probe a server's reply may come: timeout_ms, or for a
// server whose reply time is measured kReplyWindowFactor times it, at least
// options.reply_window_ms.
std::int64_t ReplyWindowMs(const RegistryOptions& options,
                           const ServerState& server, std::int64_t timeout_ms);
// How far a reply time may be from reference_ms and still count as about
// as fast: floor_ms, or an eighth of reference_ms when more (the
// confirmation band, with options.confirm_band_ms; late replies alike,
// with kLateAlikeMs).
std::int64_t AboutAsFastMs(std::int64_t floor_ms, std::int64_t reference_ms);
// Whether a reply elapsed_ms after its probe counts: within the window,
// and, confirming a first answer, within the confirmation band of it.
bool InReplyWindow(const RegistryOptions& options, const ServerState& server,
                   std::int64_t elapsed_ms, std::int64_t timeout_ms);

}  // namespace ms_master
