// The files read without Asio: their stamps, identities and contents.
#include "net/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ms_master {

bool ReadFileStamp(const std::string& path, FileStamp* stamp) {
  struct stat st {};
  // stat follows a symbolic link, so the stamp is that of the file it names; on failure *stamp is
  // left as it was.
  if (::stat(path.c_str(), &st) != 0) return false;
  // Nanoseconds since the epoch: 2 s and 500 ns give 2000000500, so two writes within the same
  // second still differ.
  stamp->modified_ns =
      static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL +
      st.st_mtim.tv_nsec;
  stamp->size_bytes = static_cast<long long>(st.st_size);
  return true;
}

bool ReadRegularFile(const std::string& path, std::size_t max_bytes,
                     std::string* text, std::string* error) {
  // O_NONBLOCK keeps the open from hanging on a FIFO or device before the regular-file check below
  // rejects it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (!ok) {
    *error = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    *error = "not a regular file";
    ok = false;
  }
  text->clear();
  char buffer[65536];
  // The limit is checked before appending, so a file of exactly max_bytes is read and one byte
  // more is refused. On any failure, *text keeps what was read so far.
  while (ok) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = std::strerror(errno);
      ok = false;
    } else if (text->size() + static_cast<std::size_t>(n) > max_bytes) {
      *error = "larger than " + std::to_string(max_bytes) + " bytes";
      ok = false;
    } else {
      text->append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return ok;
}

bool ReadFileIdentity(const std::string& path, FileIdentity* identity) {
  struct stat st {};
  // stat sets errno on failure, which is what callers of the false result see.
  if (::stat(path.c_str(), &st) != 0) return false;
  identity->device = st.st_dev;
  identity->inode = st.st_ino;
  identity->size_bytes = static_cast<long long>(st.st_size);
  return true;
}

}  // namespace ms_master
