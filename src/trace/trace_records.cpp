/*
 * Writes trace records as text lines and reads such lines back into records. Each record kind has
 * a pattern in which '%' stands for a field. Writer fills a pattern through Fill into a fixed-size
 * Body and hands it to Trace::Text. ReadRecord first strips the millisecond offset with
 * TraceLineText, then tries each reader in turn. Each reader matches one or more patterns with
 * Match and parses numbers with ParseNumber. Outcome and drop phrases come from two tables ordered
 * by enum value, which are checked at compile time and searched in both directions.
 */
#include "trace/trace_records.h"

#include <charconv>
#include <cstddef>
#include <type_traits>

namespace ms {

// Entry i must hold enumerator i, which the static_assert below checks. Reading back takes the
// first entry whose whole phrase begins the text and is followed by a space or the end. So
// "connection failed" never matches "connection refused", even though the two share a first word.
constexpr MasterOutcomeName kMasterOutcomeNames[16] = {
    {MasterOutcome::kList, "list of"},
    {MasterOutcome::kSocketFailed, "no socket could be created"},
    {MasterOutcome::kResolveFailed, "the name did not resolve"},
    {MasterOutcome::kConnectRefused, "connection refused"},
    {MasterOutcome::kUnreachable, "unreachable, no route"},
    {MasterOutcome::kConnectFailed, "connection failed"},
    {MasterOutcome::kConnectTimedOut, "connection timed out"},
    {MasterOutcome::kSendFailed, "the request could not be sent"},
    {MasterOutcome::kReceiveFailed, "connection reset or failed"},
    {MasterOutcome::kClosed, "closed the connection without a list"},
    {MasterOutcome::kSilent, "silent, no list"},
    {MasterOutcome::kOverflow, "over"},
    {MasterOutcome::kOutOfMemory, "out of memory"},
    {MasterOutcome::kEmptyList, "no server listed, passed over"},
    {MasterOutcome::kOutpaced, "connection given up"},
    {MasterOutcome::kQuiet, "quiet after the request"},
};

// Ordered the same way as the table above, and checked by the same static_assert.
constexpr ReplyDropName kReplyDropNames[4] = {
    {ReplyDrop::kEmpty, "empty"},
    {ReplyDrop::kTooLarge, "too large"},
    {ReplyDrop::kLate, "after the window"},
    {ReplyDrop::kTableFull, "table full"},
};

namespace {

// Each table lists its enum's values in order, so a value added to an enum
// without a name fails here instead of going unnamed.
template <typename Entry, std::size_t N, typename Enum>
constexpr bool InEnumOrder(const Entry (&table)[N], Enum Entry::*value,
                           Enum last) {
  // For example, kReplyDropNames[2].drop is kLate; converted to an integer it is 2, matching its
  // index.
  for (std::size_t i = 0; i < N; ++i)
    if (static_cast<std::size_t>(table[i].*value) != i) return false;
  // Compares the entry count with the enumerator passed as last: kTableFull is 3, so the table
  // must have 3 + 1 = 4 entries.
  return static_cast<std::size_t>(last) + 1 == N;
}

static_assert(InEnumOrder(kMasterOutcomeNames, &MasterOutcomeName::outcome,
                          MasterOutcome::kQuiet));
static_assert(InEnumOrder(kReplyDropNames, &ReplyDropName::drop,
                          ReplyDrop::kTableFull));

// Each line's pattern: '%' stands for a field. The writer fills the fields
// in; the reader takes each field up to the text that follows it.
constexpr std::string_view kMastersFrom = "masters from %: %";
// Written when the record says no masters were listed. The bare form has no ": " part.
constexpr std::string_view kMastersFromBare = "masters from %";
constexpr std::string_view kNoneUsable = "none usable";
constexpr std::string_view kMaster = "master %: %";
// The four fields are filled in the order servers, lines_skipped, beyond_limit, limit, which is
// also the order ReadListLine parses them in.
constexpr std::string_view kList =
    "list: % servers, % lines skipped, % more beyond the limit of %";
constexpr std::string_view kReplyAccepted =
    "reply from % accepted: ping % ms, % bytes";
constexpr std::string_view kReplyDropped = "reply from % dropped: %";
constexpr std::string_view kResult = "result %";
constexpr std::string_view kSkippedLine = "list line % skipped: %";
constexpr std::string_view kQueriesSent =
    "sweep: % queries sent (% refused by the system)";
constexpr std::string_view kCollecting =
    "sweep: collecting replies for up to % ms";
constexpr std::string_view kSweepEnd =
    "sweep: % replies to % queries, % silent";
constexpr std::string_view kSweepOutOfMemory =
    "sweep: out of memory, nothing sent";
constexpr std::string_view kFileNotUsed = "settings: % not used: %";
// Between a master and the address its name resolved to.
constexpr std::string_view kAddressOpen = " (";
// When a master line carries an address, ReadMasterLine requires the subject to end with this
// text.
constexpr std::string_view kAddressClose = ")";

// Room for a line's body: the trace cuts lines longer than this anyway.
constexpr std::size_t kBodyBytes = 512;

// Builds a line's body without allocating. Text past kBodyBytes is dropped without notice.
class Body {
 public:
  void Add(std::string_view text) {
    // The copy is clamped to the room left: with 500 bytes used, a 20-byte text copies only 12.
    const std::size_t n =
        text.size() < kBodyBytes - used_ ? text.size() : kBodyBytes - used_;
    text.copy(text_ + used_, n);
    used_ += n;
  }
  std::string_view view() const { return {text_, used_}; }

 private:
  // Bytes past used_ are never initialised; only view reads, and it stops at used_.
  char text_[kBodyBytes];
  std::size_t used_ = 0;
};

// A number's decimal digits.
class Number {
 public:
  // Holds the digits as to_chars writes them: no terminating zero, no '+' sign and no leading
  // zeros.
  template <typename T>
  explicit Number(T value) {
    used_ = static_cast<std::size_t>(
        std::to_chars(text_, text_ + sizeof text_, value).ptr - text_);
  }
  std::string_view view() const { return {text_, used_}; }

 private:
  char text_[16];
  std::size_t used_ = 0;
};

// Copies each literal stretch of the pattern, then the next field in place of each '%'. For
// kResult with {"0"}, the body is "result " followed by "0". Surplus fields are ignored, and a '%'
// with no field left becomes nothing.
template <std::size_t N>
void Fill(Trace& trace, std::string_view pattern,
          const std::string_view (&fields)[N]) {
  Body body;
  std::size_t field = 0;
  for (std::size_t at = 0; at < pattern.size();) {
    const std::size_t mark = pattern.find('%', at);
    // When there is no further '%', mark - at is larger than what remains, so substr takes the
    // rest of the pattern.
    body.Add(pattern.substr(at, mark - at));
    if (mark == std::string_view::npos) break;
    if (field < N) body.Add(fields[field++]);
    at = mark + 1;
  }
  // Trace::Text still cuts lines longer than its own limit.
  trace.Text(body.view());
}

// Matches text against pattern, the fields going to fields; false when the
// text is not of the pattern's form. A field runs to the first place the
// text after it follows (the last field, to the end of the line).
template <std::size_t N>
bool Match(std::string_view pattern, std::string_view text,
           std::string_view (&fields)[N]) {
  // Checks each literal in turn, and ends each field at the first place the following literal
  // occurs. For kMaster on "master m (a.b.c.d): connection refused", field 0 is "m (a.b.c.d)" and
  // field 1 runs to the end. A field whose own text contains the literal after it is therefore cut
  // short at that literal.
  std::size_t field = 0;
  std::size_t pos = 0;
  for (std::size_t at = 0;;) {
    const std::size_t mark = pattern.find('%', at);
    const std::string_view literal = pattern.substr(at, mark - at);
    // substr clamps to the text, so text shorter than the literal compares unequal and fails.
    if (text.substr(pos, literal.size()) != literal) return false;
    pos += literal.size();
    // After the last literal the text must end, so extra trailing words make the match fail.
    if (mark == std::string_view::npos) return pos == text.size();
    // A pattern with more '%' marks than the array has slots never matches.
    if (field >= N) return false;
    const std::size_t next_mark = pattern.find('%', mark + 1);
    const std::string_view next =
        pattern.substr(mark + 1, next_mark - (mark + 1));
    // An empty literal after a field happens only for a '%' at the end of the pattern. That field
    // takes the rest of the text.
    const std::size_t end = next.empty() ? text.size() : text.find(next, pos);
    if (end == std::string_view::npos) return false;
    fields[field++] = text.substr(pos, end - pos);
    pos = end;
    at = mark + 1;
  }
}

template <typename T>
bool ParseNumber(std::string_view text, T* value) {
  // Eleven characters fit "-2147483648". Leading zeros such as "07" or "-0" are refused, while "0"
  // alone is accepted, so a number is read only in the form Number writes it.
  if (text.empty() || text.size() > 11) return false;
  if (text.size() > 1 && text[text.front() == '-' ? 1 : 0] == '0') return false;
  const auto parsed =
      std::from_chars(text.data(), text.data() + text.size(), *value);
  // The whole field must be consumed, so "12ms" fails. A value out of range for T comes back with
  // an error code and fails as well.
  return parsed.ec == std::errc() && parsed.ptr == text.data() + text.size();
}

// One overload per record kind. std::visit requires every alternative of TraceRecord to have a
// matching overload, so a new kind without one fails to compile.
struct Writer {
  Trace& trace;

  void operator()(const MastersFromRecord& r) const {
    // An unlisted record drops the ": " part entirely. ReadMastersFromLine tells the two forms
    // apart by that part.
    if (!r.listed) {
      Fill(trace, kMastersFromBare, {r.source});
      return;
    }
    // The phrase "none usable" stands in for an empty masters field. The reader maps that phrase
    // back to none_usable and leaves masters empty.
    Fill(trace, kMastersFrom,
         {r.source, r.none_usable ? kNoneUsable : r.masters});
  }
  // The subject is the master's name, followed by " (address)" only when an address is known.
  void operator()(const MasterRecord& r) const {
    Body subject;
    subject.Add(r.master);
    if (!r.address.empty()) {
      subject.Add(kAddressOpen);
      subject.Add(r.address);
      subject.Add(kAddressClose);
    }
    Body rest;
    if (r.outcome) {
      rest.Add(Phrase(*r.outcome));
      // The space goes in only between a phrase and a detail. A phrase alone, such as "connection
      // refused", is written with nothing after it, which BeginsWithPhrase accepts.
      if (!r.detail.empty()) rest.Add(" ");
    }
    rest.Add(r.detail);
    Fill(trace, kMaster, {subject.view(), rest.view()});
  }
  void operator()(const ListRecord& r) const {
    Fill(trace, kList,
         {Number(r.servers).view(), Number(r.lines_skipped).view(),
          Number(r.beyond_limit).view(), Number(r.limit).view()});
  }
  void operator()(const ReplyRecord& r) const {
    // A drop is written with its phrase alone. ReadReplyLine requires the text after "dropped: "
    // to equal a phrase exactly.
    if (r.dropped) {
      Fill(trace, kReplyDropped,
           {r.from, std::string_view(Phrase(*r.dropped))});
      return;
    }
    Fill(trace, kReplyAccepted,
         {r.from, Number(r.ping_ms).view(), Number(r.bytes).view()});
  }
  void operator()(const ResultRecord& r) const {
    Fill(trace, kResult, {Number(r.code).view()});
  }
  void operator()(const SkippedLineRecord& r) const {
    Fill(trace, kSkippedLine, {Number(r.line).view(), r.reason});
  }
  void operator()(const QueriesSentRecord& r) const {
    Fill(trace, kQueriesSent,
         {Number(r.sent).view(), Number(r.refused).view()});
  }
  void operator()(const CollectingRecord& r) const {
    Fill(trace, kCollecting, {Number(r.window_ms).view()});
  }
  void operator()(const SweepEndRecord& r) const {
    Fill(trace, kSweepEnd,
         {Number(r.replies).view(), Number(r.queries).view(),
          Number(r.silent).view()});
  }
  // This line has no fields, so it goes to the trace without passing through Fill.
  void operator()(const SweepOutOfMemoryRecord&) const {
    trace.Text(kSweepOutOfMemory);
  }
  void operator()(const FileNotUsedRecord& r) const {
    Fill(trace, kFileNotUsed, {r.file, r.problem});
  }
};

// The form with a masters field is tried first, since the bare pattern would also match such a
// line and take "x: y" whole as its source.
std::optional<TraceRecord> ReadMastersFromLine(std::string_view text) {
  std::string_view f[2];
  MastersFromRecord r;
  if (Match(kMastersFrom, text, f)) {
    r.source = f[0];
    r.none_usable = f[1] == kNoneUsable;
    if (!r.none_usable) r.masters = f[1];
    return r;
  }
  // The ": " searched for below is the last three characters of kMastersFrom, less the final '%'.
  std::string_view bare[1];
  // A source with ": " in it reads as a list of masters when written.
  if (!Match(kMastersFromBare, text, bare) ||
      bare[0].find(kMastersFrom.substr(kMastersFrom.size() - 3, 2)) !=
          std::string_view::npos)
    return std::nullopt;
  r.source = bare[0];
  r.listed = false;
  return r;
}

// The first " (" in the subject starts the address, so a master name containing " (" is split
// there.
std::optional<TraceRecord> ReadMasterLine(std::string_view text) {
  std::string_view f[2];
  if (!Match(kMaster, text, f)) return std::nullopt;
  MasterRecord r;
  const std::size_t open = f[0].find(kAddressOpen);
  r.master = f[0].substr(0, open);
  if (open != std::string_view::npos) {
    // With an address present, the subject must end in ")", and the address is what lies between "
    // (" and that ")".
    if (f[0].substr(f[0].size() - kAddressClose.size()) != kAddressClose)
      return std::nullopt;
    r.address = f[0].substr(
        open + kAddressOpen.size(),
        f[0].size() - open - kAddressOpen.size() - kAddressClose.size());
  }
  // If the text begins with a known phrase, the detail is what follows that phrase and its space.
  // For "connection refused after 3 tries", the detail is "after 3 tries". With no known phrase,
  // the whole text is the detail.
  r.outcome = MasterOutcomeOfPhrase(f[1]);
  r.detail = f[1];
  if (r.outcome) {
    const std::size_t words = std::string_view(Phrase(*r.outcome)).size();
    r.detail =
        words < f[1].size() ? f[1].substr(words + 1) : std::string_view();
  }
  return r;
}

// All four fields must be canonical numbers, or the line is not read as a list line.
std::optional<TraceRecord> ReadListLine(std::string_view text) {
  std::string_view f[4];
  ListRecord r;
  if (!Match(kList, text, f) || !ParseNumber(f[0], &r.servers) ||
      !ParseNumber(f[1], &r.lines_skipped) ||
      !ParseNumber(f[2], &r.beyond_limit) || !ParseNumber(f[3], &r.limit))
    return std::nullopt;
  return r;
}

// The dropped form is tried first because its pattern has no numbers to parse.
std::optional<TraceRecord> ReadReplyLine(std::string_view text) {
  ReplyRecord r;
  std::string_view dropped[2];
  if (Match(kReplyDropped, text, dropped)) {
    r.from = dropped[0];
    r.dropped = ReplyDropOfPhrase(dropped[1]);
    if (!r.dropped || dropped[1] != Phrase(*r.dropped)) return std::nullopt;
    return r;
  }
  std::string_view f[3];
  // The ping and the byte count must both parse, or the line is not read as a reply.
  if (!Match(kReplyAccepted, text, f) || !ParseNumber(f[1], &r.ping_ms) ||
      !ParseNumber(f[2], &r.bytes))
    return std::nullopt;
  r.from = f[0];
  return r;
}

std::optional<TraceRecord> ReadResultLine(std::string_view text) {
  std::string_view f[1];
  ResultRecord r;
  if (!Match(kResult, text, f) || !ParseNumber(f[0], &r.code))
    return std::nullopt;
  return r;
}

std::optional<TraceRecord> ReadSkippedLine(std::string_view text) {
  std::string_view f[2];
  SkippedLineRecord r;
  if (!Match(kSkippedLine, text, f) || !ParseNumber(f[0], &r.line))
    return std::nullopt;
  r.reason = f[1];
  return r;
}

// The exact out-of-memory line has no fields, so it is compared as a whole before any pattern is
// tried.
std::optional<TraceRecord> ReadSweep(std::string_view text) {
  if (text == kSweepOutOfMemory) return SweepOutOfMemoryRecord{};
  std::string_view f[3];
  QueriesSentRecord sent;
  // A line that fits the queries-sent pattern but carries bad numbers returns nullopt without
  // trying the other sweep patterns.
  if (Match(kQueriesSent, text, f))
    return ParseNumber(f[0], &sent.sent) && ParseNumber(f[1], &sent.refused)
               ? std::optional<TraceRecord>(sent)
               : std::nullopt;
  CollectingRecord collecting;
  if (Match(kCollecting, text, f))
    return ParseNumber(f[0], &collecting.window_ms)
               ? std::optional<TraceRecord>(collecting)
               : std::nullopt;
  SweepEndRecord end;
  // The collecting and sweep-end patterns have one and three fields; the same three-slot array
  // serves both.
  if (Match(kSweepEnd, text, f) && ParseNumber(f[0], &end.replies) &&
      ParseNumber(f[1], &end.queries) && ParseNumber(f[2], &end.silent))
    return end;
  return std::nullopt;
}

std::optional<TraceRecord> ReadFileNotUsed(std::string_view text) {
  std::string_view f[2];
  if (!Match(kFileNotUsed, text, f)) return std::nullopt;
  return FileNotUsedRecord{f[0], f[1]};
}

}  // namespace

// A linear scan of the table. "?" is returned only for a value that has no entry.
const char* Phrase(MasterOutcome outcome) {
  for (const MasterOutcomeName& entry : kMasterOutcomeNames)
    if (entry.outcome == outcome) return entry.name;
  return "?";
}

const char* Phrase(ReplyDrop drop) {
  for (const ReplyDropName& entry : kReplyDropNames)
    if (entry.drop == drop) return entry.name;
  return "?";
}

// The entries are tried in table order, and the first phrase that begins the text wins.
std::optional<MasterOutcome> MasterOutcomeOfPhrase(std::string_view text) {
  for (const MasterOutcomeName& entry : kMasterOutcomeNames)
    if (BeginsWithPhrase(text, entry.name)) return entry.outcome;
  return std::nullopt;
}

std::optional<ReplyDrop> ReplyDropOfPhrase(std::string_view text) {
  for (const ReplyDropName& entry : kReplyDropNames)
    if (BeginsWithPhrase(text, entry.name)) return entry.drop;
  return std::nullopt;
}

void WriteRecord(Trace& trace, const TraceRecord& record) {
  // Checking on() first means nothing is formatted while the trace is off.
  if (!trace.on()) return;
  std::visit(Writer{trace}, record);
}

std::optional<TraceRecord> ReadRecord(std::string_view line,
                                      std::uint32_t* offset_ms) {
  std::uint32_t ms = 0;
  const std::optional<std::string_view> text = TraceLineText(line, &ms);
  if (!text) return std::nullopt;
  std::optional<TraceRecord> record;
  // The readers are tried in this order, and the first one that returns a record wins. A line no
  // reader accepts gives nullopt.
  for (auto read :
       {ReadMastersFromLine, ReadMasterLine, ReadListLine, ReadReplyLine,
        ReadResultLine, ReadSkippedLine, ReadSweep, ReadFileNotUsed}) {
    record = read(*text);
    if (record) break;
  }
  // *offset_ms is written only when the line was read as a record.
  if (record && offset_ms) *offset_ms = ms;
  return record;
}

}  // namespace ms
