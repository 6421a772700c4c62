// The serving account, its state files, and the drop from root.
#include "net/privileges.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ms_master {

// Compares the effective user id with 0; the other functions here call it to decide whether there
// is anything to look up, hand over or drop.
bool RunningAsRoot() { return ::geteuid() == 0; }

// The order is needed: setgroups and setgid must run while still root, since once setuid leaves
// root the process can no longer change its groups. When not started as root this returns true
// without looking the user up.
bool DropPrivileges(const std::string& user, std::string* error) {
  if (!RunningAsRoot()) return true;
  // Cleared so that a null entry with errno still 0 reads as an unknown user, not as some earlier
  // call's error.
  errno = 0;
  const passwd* entry = ::getpwnam(user.c_str());
  if (entry == nullptr) {
    *error = errno ? std::strerror(errno) : "no such user";
    return false;
  }
  // An account other than "root" that still has uid 0 is refused as well.
  if (entry->pw_uid == 0) {
    *error = "that is root, and ms-master does not serve as root";
    return false;
  }
  const gid_t group = entry->pw_gid;
  const uid_t uid = entry->pw_uid;
  if (::setgroups(1, &group) != 0 || ::setgid(group) != 0 ||
      ::setuid(uid) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  // Root must be out of reach for good.
  if (::setuid(0) == 0) {
    *error = "root could be taken back";
    return false;
  }
  // Reached only when the ids changed and a setuid(0) afterwards failed.
  return true;
}

// When not root, the process's own effective ids are used, and the name is the passwd name or else
// the uid in decimal. When root, `user` is looked up and root_now marks that files will be opened
// as root.
bool ServingAccount(const std::string& user, Account* account,
                    std::string* error) {
  if (!RunningAsRoot()) {
    account->uid = ::geteuid();
    account->gid = ::getegid();
    const passwd* entry = ::getpwuid(account->uid);
    account->name = entry ? entry->pw_name : std::to_string(account->uid);
    account->root_now = false;
    return true;
  }
  // Reset for the same reason as in DropPrivileges.
  errno = 0;
  const passwd* entry = ::getpwnam(user.c_str());
  if (entry == nullptr) {
    *error = errno ? std::strerror(errno) : "no such user";
    return false;
  }
  account->name = user;
  account->uid = entry->pw_uid;
  account->gid = entry->pw_gid;
  account->root_now = true;
  return true;
}

namespace {

// Falls back to "#" and the uid, so uid 1001 with no passwd entry reads "#1001".
std::string UserName(unsigned uid) {
  const passwd* entry = ::getpwuid(uid);
  return entry ? std::string(entry->pw_name) : "#" + std::to_string(uid);
}

// What the mode bits let the account do (its own group only).
bool Allows(const struct stat& st, const Account& account, mode_t user_bits,
            mode_t group_bits, mode_t other_bits) {
  // Uid 0 may do anything. Otherwise one class is chosen, as the kernel does: an owner is judged
  // by the user bits alone, even when the group or other bits would allow it. A file of mode 0066
  // owned by the account gives false. Only the account's primary gid is compared.
  if (account.uid == 0) return true;
  if (st.st_uid == account.uid) return (st.st_mode & user_bits) == user_bits;
  if (st.st_gid == account.gid) return (st.st_mode & group_bits) == group_bits;
  return (st.st_mode & other_bits) == other_bits;
}

}  // namespace

std::string SymbolicLinkSentence(const std::string& path) {
  return path +
         " is a symbolic link: ms-master keeps its state only in a file of "
         "its own; give the file itself as --state, or add "
         "--state-follow-link if the link is yours";
}

// The link test uses lstat, so it sees the link itself. It runs only without follow_link; with
// follow_link, stat below looks through the link.
std::string StateFileProblem(const std::string& path, const Account& account,
                             bool follow_link) {
  struct stat link {};
  if (!follow_link && ::lstat(path.c_str(), &link) == 0 &&
      S_ISLNK(link.st_mode))
    return SymbolicLinkSentence(path);
  // "state.db" gives ".", "/state.db" gives "/", and "/var/lib/ms/state.db" gives "/var/lib/ms".
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  struct stat st {};
  // errno is read straight after the failed stat, before any other call can change it.
  if (::stat(folder.c_str(), &st) != 0)
    return "the folder " + folder + " of the state file " + path +
           (errno == ENOENT ? " does not exist"
                            : std::string(": ") + std::strerror(errno)) +
           ": create it (writable by " + account.name +
           "), or give another --state file";
  if (!S_ISDIR(st.st_mode))
    return folder + " (of the state file " + path +
           ") is not a folder; give another --state file";
  // Making a file in a folder needs both write and search permission on it.
  const bool folder_writable = Allows(st, account, S_IWUSR | S_IXUSR,
                                      S_IWGRP | S_IXGRP, S_IWOTH | S_IXOTH);
  bool missing = false;
  // Only the main file's absence counts as missing; an absent -wal or -shm is skipped.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string file = path + suffix;
    if (::stat(file.c_str(), &st) != 0) {
      if (*suffix == '\0') missing = true;
      continue;
    }
    // Root's own files are handed over once opened (HandStateFiles).
    if (account.root_now && st.st_uid == 0) continue;
    if (Allows(st, account, S_IRUSR | S_IWUSR, S_IRGRP | S_IWGRP,
               S_IROTH | S_IWOTH))
      continue;
    // Another user's file calls for chown. The account's own file that it cannot read and write
    // calls for chmod.
    if (st.st_uid != account.uid)
      return file + " belongs to user " + UserName(st.st_uid) +
             ", and ms-master runs as " + account.name + ": chown " +
             account.name + " " + path + "*, or give another --state file";
    return file + " cannot be written by " + account.name +
           ", the user ms-master runs as: chmod u+rw " + path +
           "*, or give another --state file";
  }
  // Started as root, the files are made as root and then handed over.
  if (missing && !folder_writable && !account.root_now)
    return account.name + ", the user ms-master runs as, cannot write in " +
           folder + " to make the state file " + path + " (and its -wal " +
           "and -shm beside it): give it that folder, or another --state file";
  // Empty means no problem was found.
  return {};
}

// Only files that exist and are owned by root are handed over. The first chown that fails stops
// the loop, and any files already handed stay handed.
bool HandStateFiles(const std::string& path, const Account& account,
                    std::string* error) {
  if (!account.root_now) return true;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string file = path + suffix;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || st.st_uid != 0) continue;
    if (::chown(file.c_str(), account.uid, account.gid) != 0) {
      *error = "cannot hand " + file + " to user " + account.name + ": " +
               std::strerror(errno);
      return false;
    }
  }
  return true;
}

}  // namespace ms_master
