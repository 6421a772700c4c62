// The library's few file operations. Each system implements them in its
// platform file, through calls that cannot block: only regular files are
// read or written.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace ms {

// The whole file at path when it is a regular file of at most max_bytes.
FileStatus ReadRegularFile(const std::string& path, std::size_t max_bytes,
                           std::string* text);

// Appends text to the regular file at path, creating it, and first emptying
// it when its size plus the text would pass limit_bytes (text longer than
// that is cut). False when it is not a regular file or cannot be written.
bool AppendRegularFile(const char* path, std::string_view text,
                       std::size_t limit_bytes);

// folder + file_name, or empty when the folder is not known: a file that
// belongs beside the library is never looked for relative to whatever the
// current directory happens to be.
inline std::string PathInFolder(const std::string& folder,
                                const char* file_name) {
  if (folder.empty()) return {};
  return folder + file_name;
}

}  // namespace ms
