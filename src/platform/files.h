// The library's few file operations, over the C library's streams, which
// behave alike on every system the library is built for.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ms {

// At most max_bytes of the file at path. False when it cannot be opened;
// true with what could be read otherwise.
bool ReadFileUpTo(const std::string& path, std::size_t max_bytes,
                  std::string* text);

// Appends text to the file at path, first emptying it when its size plus
// the text would pass limit_bytes (text longer than that is cut).
bool AppendWithinLimit(const char* path, std::string_view text,
                       std::size_t limit_bytes);

}  // namespace ms
