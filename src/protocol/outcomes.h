// What became of a master and of a datagram in a refresh: the outcomes the
// master exchange and the status sweep report, and the trace names.
#pragma once

#include <optional>
#include <string_view>

namespace ms {

// How the exchange with one master ended, or, for the last two, what the
// refresh made of a master besides its exchange. kMasterOutcomeNames
// (trace_records.h) names each, in this order, ending with the last value.
enum class MasterOutcome {
  kList,
  kSocketFailed,     // no socket could be created
  kResolveFailed,    // the name did not resolve
  kConnectRefused,   // nothing listens on the master's port
  kUnreachable,      // no route to the master's host or network
  kConnectFailed,    // any other error of the connection attempt
  kConnectTimedOut,  // no answer within kConnectTimeoutMs (master_list.h)
  kSendFailed,       // the request could not be sent
  kReceiveFailed,    // reset, or another read error
  kClosed,           // closed before a list message
  kSilent,           // kMasterWindowMs (master_list.h) passed without a list
  kOverflow,         // too much text without a list
  kOutOfMemory,
  kEmptyList,  // a list that names no server
  kOutpaced,   // connection given up: another master's was made first
  // Passed over: connected, then sent nothing within kStaggerMs of the
  // request while another master was left to ask (a frozen master).
  kQuiet,
};

// The words the trace names each outcome with (kMasterOutcomeNames in
// trace_records.h, which writes and reads the trace's lines).
const char* Phrase(MasterOutcome outcome);
// The outcome whose phrase begins text (BeginsWithPhrase); nullopt for any
// other text, such as the line of a dropped message.
std::optional<MasterOutcome> MasterOutcomeOfPhrase(std::string_view text);

// Why a datagram took no slot. kReplyDropNames (trace_records.h) names
// each, in this order, ending with the last value.
enum class ReplyDrop {
  kEmpty,      // 0 bytes
  kTooLarge,   // longer than kMaxDatagramBytes (wire.h), lost whole
  kLate,       // still waiting when the window closed
  kTableFull,  // still waiting when every query had its answer
};
const char* Phrase(ReplyDrop drop);
// The drop whose phrase begins text (BeginsWithPhrase); nullopt for any
// other text.
std::optional<ReplyDrop> ReplyDropOfPhrase(std::string_view text);

}  // namespace ms
