#include "registry/reply_check.h"

#include <algorithm>

#include "protocol/wire.h"

namespace ms_master {

std::int64_t ReplyWindowMs(const RegistryOptions& options,
                           const ServerState& server, std::int64_t timeout_ms) {
  if (server.answers.ping_estimate_ms < 0) return timeout_ms;
  return std::min(timeout_ms, std::max(options.reply_window_ms,
                                       kReplyWindowFactor *
                                           server.answers.ping_estimate_ms));
}

std::int64_t AboutAsFastMs(std::int64_t floor_ms, std::int64_t reference_ms) {
  return std::max<std::int64_t>(floor_ms, reference_ms / 8);
}

bool InReplyWindow(const RegistryOptions& options, const ServerState& server,
                   std::int64_t elapsed_ms, std::int64_t timeout_ms) {
  if (elapsed_ms > ReplyWindowMs(options, server, timeout_ms)) return false;
  // Confirming a first answer: about as fast as it.
  if (!AwaitsConfirmation(server)) return true;
  const std::int64_t band =
      AboutAsFastMs(options.confirm_band_ms, server.answers.first_answer_ms);
  return elapsed_ms >= server.answers.first_answer_ms - band &&
         elapsed_ms <= server.answers.first_answer_ms + band;
}

// The words below name the protocol's limit on a reply.
static_assert(ms::kMaxDatagramBytes == 2048);

const char* RefusalReason(ReplyVerdict verdict) {
  switch (verdict) {
    case ReplyVerdict::kUnasked:
      return "unasked, or after its probe's window";
    case ReplyVerdict::kWrongSocket:
      return "at another probe socket than its probe left from";
    case ReplyVerdict::kMalformed:
      return "empty, or not a status reply";
    case ReplyVerdict::kOversize:
      return "over 2048 bytes";
    case ReplyVerdict::kCounted:
    case ReplyVerdict::kStranger:
      break;
  }
  return "";
}

bool IsStatusText(const char* data, std::size_t length) {
  if (length < 2 || data[0] != '\\') return false;
  // Keys sit at the odd fields of the text split at backslashes: between
  // the first and second backslash, the third and fourth, and so on.
  std::size_t field = 0;
  std::size_t field_length = 0;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    if (c == '\\') {
      if (field % 2 == 0 && field_length == 0) return false;  // empty key
      ++field;
      field_length = 0;
      continue;
    }
    if (field % 2 == 0 && (c < 0x21 || c > 0x7E)) return false;
    ++field_length;
  }
  // At least one key with its value's backslash.
  return field >= 1;
}

}  // namespace ms_master
