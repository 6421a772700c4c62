/*
 * Chooses the masters and the trace path from the environment, the settings file beside the
 * library, or the built-in list, in that order. LoadSettings reads the variables first and reads
 * the file only when one of them is missing. ParseSettingsFile walks the file line by line with
 * TakeLine and keeps a section flag. Every master entry, whatever its source, passes through
 * ParseMasterEntry.
 */
#include "module/settings.h"

#include "protocol/host_port.h"

#include <cctype>

namespace ms {
namespace {

// Strings of different lengths never match. Bytes go to tolower as unsigned char, so bytes above
// 127 are never passed as negative values.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The first line of text, without its line end; text moves past it.
std::string_view TakeLine(std::string_view* text) {
  // Without a '\n' the whole rest is the line and text is left empty.
  const std::size_t end = text->find('\n');
  const std::string_view line = text->substr(0, end);
  text->remove_prefix(end == std::string_view::npos ? text->size() : end + 1);
  return line;
}

// Returns empty for kAbsent and kRead, which LoadSettings never describes.
const char* Describe(FileStatus status) {
  switch (status) {
    case FileStatus::kNotRegular:
      return "not a regular file";
    case FileStatus::kTooLarge:
      static_assert(kMaxSettingsFileBytes == 64 * 1024, "the text says 64 KiB");
      return "larger than 64 KiB";
    case FileStatus::kUnreadable:
      return "could not be read";
    case FileStatus::kAbsent:
    case FileStatus::kRead:
      break;
  }
  return "";
}

}  // namespace

bool ParseMasterEntry(std::string_view text, MasterEndpoint* master) {
  static_assert(kMaxHostChars == kMaxHostNameChars);
  // A missing port becomes kMasterPort; the host must also pass ParseHost.
  std::optional<MasterEndpoint> parsed = ParseHostPort(text, kMasterPort);
  // "010.1.1.1" is refused, not taken as 8.1.1.1 as some readers take it.
  if (!parsed || !ParseHost(parsed->host)) return false;
  *master = std::move(*parsed);
  return true;
}

std::vector<MasterEndpoint> ParseMasterList(std::string_view text) {
  std::vector<MasterEndpoint> masters;
  // Stops once kMaxMasters entries are kept. Skipped entries do not count, so "a,,b" yields a and
  // b.
  while (masters.size() < kMaxMasters) {
    const std::size_t comma = text.find(',');
    MasterEndpoint master;
    if (ParseMasterEntry(text.substr(0, comma), &master))
      masters.push_back(std::move(master));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return masters;
}

SettingsFile ParseSettingsFile(std::string_view text) {
  // A byte order mark, as editors on Windows write one.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  SettingsFile file;
  // True at the start, so keys before any section header are read.
  bool in_our_section = true;
  while (!text.empty()) {
    const std::string_view line = Trim(TakeLine(&text));
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      const std::size_t close = line.find(']');
      // "[ MS_Client ]" matches. A header with no ']' turns reading off until the next header.
      in_our_section =
          close != std::string_view::npos &&
          EqualsIgnoringCase(Trim(line.substr(1, close - 1)), "ms_client");
      continue;
    }
    const std::size_t equals = line.find('=');
    if (!in_our_section || equals == std::string_view::npos) continue;
    const std::string_view key = Trim(line.substr(0, equals));
    std::string_view value = line.substr(equals + 1);
    // The value ends at the first ';' or '#': "trace = log#1" gives "log".
    value = Trim(value.substr(0, value.find_first_of(";#")));
    if (EqualsIgnoringCase(key, "master")) {
      // Set even for an unusable entry or one past the limit. The file then still wins over the
      // built-in list with no masters, and Refresh answers MS_CLIENT_RESULT_RESOLVE_FAILED.
      file.has_master_key = true;
      MasterEndpoint master;
      if (file.masters.size() < kMaxMasters && ParseMasterEntry(value, &master))
        file.masters.push_back(std::move(master));
    } else if (EqualsIgnoringCase(key, "trace")) {
      // A later trace line replaces an earlier one.
      file.trace_path.assign(value.data(), value.size());
    }
  }
  return file;
}

Settings LoadSettings(Platform& platform, const char* built_in_masters) {
  Settings settings;
  std::string variable;
  // Set but empty still counts here and yields no masters.
  const bool have_master_variable =
      platform.Environment(kMasterVariable, &variable);
  // An empty trace variable counts as absent, so the file's trace key can apply.
  const bool have_trace_variable =
      platform.Environment(kTraceVariable, &settings.trace_path) &&
      !settings.trace_path.empty();

  SettingsFile file;
  // When both variables are given, the file is never read.
  if (!have_master_variable || !have_trace_variable) {
    std::string text;
    const FileStatus status = platform.ReadModuleFile(
        kSettingsFileName, kMaxSettingsFileBytes, &text);
    if (status == FileStatus::kRead) {
      file = ParseSettingsFile(text);
    } else if (status != FileStatus::kAbsent) {
      // The player put a file there to choose a master: the built-in ones
      // would ask a master the player did not choose, and a part of the
      // file could name another one (a line cut at the limit).
      file.has_master_key = true;
      settings.file_problem = Describe(status);
    }
  }
  // The file's trace path applies only without a usable variable.
  if (!have_trace_variable) settings.trace_path = file.trace_path;

  if (have_master_variable) {
    settings.source = kMasterVariable;
    settings.masters = ParseMasterList(variable);
  } else if (file.has_master_key) {
    settings.source = kSettingsFileName;
    settings.masters = std::move(file.masters);
  } else {
    settings.source = "built-in";
    settings.masters = ParseMasterList(built_in_masters);
  }
  return settings;
}

}  // namespace ms
