/*
 * Reads up to a byte limit of a file and appends to a file kept under a size limit, both through C
 * stdio.
 */
#include "platform/files.h"

#include <cstdio>
#include <new>

namespace ms {

bool ReadFileUpTo(const std::string& path, std::size_t max_bytes,
                  std::string* text) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  text->clear();
  try {
    char chunk[4096];
    // Reads chunks of at most 4096 bytes, so text never grows past max_bytes.
    while (text->size() < max_bytes) {
      std::size_t want = max_bytes - text->size();
      if (want > sizeof chunk) want = sizeof chunk;
      const std::size_t got = std::fread(chunk, 1, want, file);
      if (got == 0) break;
      text->append(chunk, got);
    }
  } catch (const std::bad_alloc&) {
    // After a failed allocation the text is emptied, but the answer is still true.
    text->clear();
  }
  std::fclose(file);
  return true;
}

bool AppendWithinLimit(const char* path, std::string_view text,
                       std::size_t limit_bytes) {
  if (text.size() > limit_bytes) text = text.substr(0, limit_bytes);
  std::FILE* file = std::fopen(path, "ab");
  if (!file) return false;
  long size = -1;
  if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
  // Limit 100, file 90 bytes, text 20: since 110 > 100, the file is reopened empty before the
  // write.
  if (size < 0 ||
      static_cast<unsigned long>(size) + text.size() > limit_bytes) {
    file = std::freopen(path, "wb", file);
    if (!file) return false;
  }
  const bool written =
      std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // True only when both the write and the close succeed.
  return std::fclose(file) == 0 && written;
}

}  // namespace ms
