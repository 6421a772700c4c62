// The trace's lines as records: each kind of line the library writes and
// ms-browse reads back is a struct, written by one function and read by
// one. A line stays readable to a person: the milliseconds since the
// refresh began, then a sentence whose outcome words come from the name
// tables below. Text fields of a record are views: those written point
// into the caller's buffers, those read into the line that was read.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "protocol/outcomes.h"
#include "trace/trace.h"

namespace ms {

struct MasterOutcomeName {
  MasterOutcome outcome;
  const char* name;
};
struct ReplyDropName {
  ReplyDrop drop;
  const char* name;
};

// One entry per outcome: the words that name it in the trace, after
// "master host:port: "; numbers may follow ("connection timed out after
// 3000 ms").
extern const MasterOutcomeName kMasterOutcomeNames[16];
// One entry per drop: the words after "reply from a.b.c.d dropped: ".
extern const ReplyDropName kReplyDropNames[4];

// Phrase and ...OfPhrase, declared beside each enum, read these tables.

// "masters from SOURCE: a:1, b:2" or "masters from SOURCE: none usable".
// masters is empty when none was usable; with no_masters_text, the list was
// not written (memory ran out) and the line ends after SOURCE.
struct MastersFromRecord {
  std::string_view source;
  std::string_view masters;
  bool none_usable = false;
  bool listed = true;
  bool operator==(const MastersFromRecord& o) const {
    return source == o.source && masters == o.masters &&
           none_usable == o.none_usable && listed == o.listed;
  }
};

// "master host:port[ (a.b.c.d)]: [outcome words ]detail": what became of
// one master, or (outcome empty) a note about it.
struct MasterRecord {
  std::string_view master;   // "host:port"
  std::string_view address;  // the resolved address, if any
  std::optional<MasterOutcome> outcome;
  std::string_view detail;  // numbers after the outcome's words, or the note
  bool operator==(const MasterRecord& o) const {
    return master == o.master && address == o.address && outcome == o.outcome &&
           detail == o.detail;
  }
};

// "list: N servers, N lines skipped, N more beyond the limit of N".
struct ListRecord {
  std::uint32_t servers = 0;
  std::uint32_t lines_skipped = 0;
  std::uint32_t beyond_limit = 0;
  std::uint32_t limit = 0;
  bool operator==(const ListRecord& o) const {
    return servers == o.servers && lines_skipped == o.lines_skipped &&
           beyond_limit == o.beyond_limit && limit == o.limit;
  }
};

// "reply from a.b.c.d accepted: ping N ms, N bytes" or
// "reply from a.b.c.d dropped: drop words".
struct ReplyRecord {
  std::string_view from;
  std::optional<ReplyDrop> dropped;  // nullopt: accepted
  std::int32_t ping_ms = 0;          // accepted only
  std::uint32_t bytes = 0;           // accepted only
  bool operator==(const ReplyRecord& o) const {
    return from == o.from && dropped == o.dropped && ping_ms == o.ping_ms &&
           bytes == o.bytes;
  }
};

// "result N": what the refresh answered the host.
struct ResultRecord {
  std::int32_t code = 0;
  bool operator==(const ResultRecord& o) const { return code == o.code; }
};

// "list line N skipped: why".
struct SkippedLineRecord {
  std::uint32_t line = 0;
  std::string_view reason;
  bool operator==(const SkippedLineRecord& o) const {
    return line == o.line && reason == o.reason;
  }
};

// "sweep: N queries sent (N refused by the system)".
struct QueriesSentRecord {
  std::uint32_t sent = 0;
  std::uint32_t refused = 0;
  bool operator==(const QueriesSentRecord& o) const {
    return sent == o.sent && refused == o.refused;
  }
};

// "sweep: collecting replies for up to N ms": reply times count from here.
struct CollectingRecord {
  std::uint32_t window_ms = 0;
  bool operator==(const CollectingRecord& o) const {
    return window_ms == o.window_ms;
  }
};

// "sweep: N replies to N queries, N silent".
struct SweepEndRecord {
  std::uint32_t replies = 0;
  std::uint32_t queries = 0;
  std::uint32_t silent = 0;
  bool operator==(const SweepEndRecord& o) const {
    return replies == o.replies && queries == o.queries && silent == o.silent;
  }
};

// "sweep: out of memory, nothing sent".
struct SweepOutOfMemoryRecord {
  bool operator==(const SweepOutOfMemoryRecord&) const { return true; }
};

// "settings: FILE not used: why": the settings file was passed over.
struct FileNotUsedRecord {
  std::string_view file;
  std::string_view problem;
  bool operator==(const FileNotUsedRecord& o) const {
    return file == o.file && problem == o.problem;
  }
};

using TraceRecord =
    std::variant<MastersFromRecord, MasterRecord, ListRecord, ReplyRecord,
                 ResultRecord, SkippedLineRecord, QueriesSentRecord,
                 CollectingRecord, SweepEndRecord, SweepOutOfMemoryRecord,
                 FileNotUsedRecord>;

// The writer: appends the record's line to the trace (nothing when off).
void WriteRecord(Trace& trace, const TraceRecord& record);

// The reader: one line of a trace file, without its line feed (a carriage
// return is allowed). The line's milliseconds go to *offset_ms when given.
// nullopt for a line of another kind or one that is not well formed.
std::optional<TraceRecord> ReadRecord(std::string_view line,
                                      std::uint32_t* offset_ms = nullptr);

}  // namespace ms
