// The files ms-master reads itself: a file's stamp (has it changed?), its
// identity (is it still the same file?), and the whole of a regular file
// within a size limit.
#pragma once

#include <cstddef>
#include <string>

namespace ms_master {

// A file's modification time and size: a change of either is a change of
// the file. False when the file cannot be looked at.
struct FileStamp {
  long long modified_ns = 0;
  long long size_bytes = 0;
  bool operator==(const FileStamp& o) const {
    return modified_ns == o.modified_ns && size_bytes == o.size_bytes;
  }
};
bool ReadFileStamp(const std::string& path, FileStamp* stamp);

// The whole of a regular file of at most max_bytes; false with *error (the
// system's reason, "not a regular file", "larger than N bytes").
bool ReadRegularFile(const std::string& path, std::size_t max_bytes,
                     std::string* text, std::string* error);

// A file's identity: which file a path names now, and how long it is.
struct FileIdentity {
  unsigned long long device = 0;
  unsigned long long inode = 0;
  long long size_bytes = 0;
};
// False (errno set) when the path cannot be looked at.
bool ReadFileIdentity(const std::string& path, FileIdentity* identity);

}  // namespace ms_master
