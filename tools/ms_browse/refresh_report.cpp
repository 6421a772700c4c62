#include "refresh_report.h"

#include <cstdlib>
#include <sstream>

namespace ms_browse {
namespace {

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The number that follows prefix in text, or 0.
int NumberAfter(const std::string& text, const std::string& prefix) {
  const std::size_t at = text.find(prefix);
  if (at == std::string::npos) return 0;
  return std::atoi(text.c_str() + at + prefix.size());
}

// "host:port" of a trace label "host:port" or "host:port (a.b.c.d)".
std::string MasterOf(const std::string& label) {
  return label.substr(0, label.find(' '));
}

std::string HostOf(const std::string& master) {
  return master.substr(0, master.rfind(':'));
}

// A sentence for one master's outcome, or empty for a list.
std::string MasterSentence(const std::string& master,
                           const std::string& outcome) {
  if (StartsWith(outcome, "the name did not resolve"))
    return "the master's name '" + HostOf(master) + "' could not be resolved";
  if (StartsWith(outcome, "connection refused"))
    return master + " refused the connection (no master running there?)";
  if (StartsWith(outcome, "connection timed out"))
    return master + " did not answer the connection within 3 s";
  if (StartsWith(outcome, "the request could not be sent"))
    return master + " took the connection but the request could not be sent";
  if (StartsWith(outcome, "connection reset"))
    return master + " broke the connection before sending a list";
  if (StartsWith(outcome, "closed the connection without a list"))
    return master + " closed the connection without a list";
  if (StartsWith(outcome, "silent"))
    return master + " kept the connection open but sent no list within 3 s";
  if (StartsWith(outcome, "over "))
    return master + " sent more than 4 MiB without a complete list";
  if (StartsWith(outcome, "no socket"))
    return "no socket could be opened for " + master;
  if (StartsWith(outcome, "out of memory"))
    return "memory ran out while reading the list from " + master;
  return {};
}

std::string Plural(int n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

RefreshReport ReadRefreshReport(const std::string& trace_text) {
  RefreshReport report;
  std::istringstream lines(trace_text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Each line: the milliseconds, right-aligned in six columns, a space.
    if (line.size() < 8) continue;
    const std::string text = line.substr(7);
    if (StartsWith(text, "masters from ")) {
      // A new refresh starts: what came before belongs to an older one.
      report = RefreshReport();
      report.traced = true;
      const std::size_t colon = text.find(": ");
      report.source = text.substr(13, colon - 13);
      report.no_usable_master =
          colon != std::string::npos && text.substr(colon + 2) == "none usable";
    } else if (StartsWith(text, "master ")) {
      const std::size_t colon = text.find(": ", 7);
      if (colon == std::string::npos) continue;
      const std::string master = MasterOf(text.substr(7, colon - 7));
      const std::string outcome = text.substr(colon + 2);
      if (StartsWith(outcome, "list of ")) {
        report.have_list = true;
        report.list_master = master;
      } else if (StartsWith(outcome, "a message that is not a list")) {
        continue;
      } else {
        const std::string sentence = MasterSentence(master, outcome);
        if (!sentence.empty()) report.master_failures.push_back(sentence);
      }
    } else if (StartsWith(text, "list: ")) {
      report.listed = NumberAfter(text, "list: ");
      report.lines_skipped = NumberAfter(text, "servers, ");
      report.beyond_limit = NumberAfter(text, "skipped, ");
    } else if (StartsWith(text, "reply from ")) {
      if (text.find(" accepted") != std::string::npos) ++report.replies;
      if (text.find("dropped: empty") != std::string::npos)
        ++report.dropped_empty;
      if (text.find("dropped: too large") != std::string::npos)
        ++report.dropped_too_large;
      if (text.find("dropped: after the window") != std::string::npos ||
          text.find("dropped: table full") != std::string::npos)
        ++report.dropped_late;
    } else if (StartsWith(text, "result ")) {
      report.result = NumberAfter(text, "result ");
    }
  }
  return report;
}

std::string NoListSentence(const RefreshReport& report) {
  if (!report.traced) return {};
  if (report.no_usable_master)
    return report.source +
           " names no usable master (host or host:port, port 1 to 65535)";
  std::string sentence;
  for (const std::string& failure : report.master_failures) {
    if (!sentence.empty()) sentence += "; then ";
    sentence += failure;
  }
  if (report.have_list && report.listed == 0 && report.beyond_limit == 0) {
    if (!sentence.empty()) sentence += "; then ";
    sentence += report.list_master + " sent a list of 0 servers";
  }
  return sentence;
}

std::string CountsSentence(const RefreshReport& report, int answered) {
  if (!report.traced || !report.have_list) return {};
  const int dropped = report.dropped_empty + report.dropped_too_large;
  const int heard = answered >= 0 ? answered : report.replies;
  if (heard == 0 && dropped == 0)
    return Plural(report.listed, "server", "servers") +
           " listed, none answered within 1.2 s";
  int silent = report.listed - heard - dropped;
  if (silent < 0) silent = 0;
  std::string sentence = std::to_string(report.listed) + " listed, " +
                         std::to_string(heard) + " answered, " +
                         std::to_string(silent) + " silent";
  if (report.dropped_empty > 0)
    sentence += ", " +
                Plural(report.dropped_empty, "empty reply", "empty replies") +
                " dropped";
  if (report.dropped_too_large > 0)
    sentence += ", " + Plural(report.dropped_too_large, "reply", "replies") +
                " over 2048 bytes dropped";
  if (report.beyond_limit > 0)
    sentence += "; the list named " + std::to_string(report.beyond_limit) +
                " more beyond the " + std::to_string(128) + " queried";
  return sentence;
}

}  // namespace ms_browse
