// Whom ms-master serves as: the account it runs under, the state files it
// must be able to keep as that account, and the drop from root after
// binding.
#pragma once

#include <string>

namespace ms_master {

// Who the master serves as: started as root, `user` (looked up; *error
// when unknown); otherwise the process's own user.
struct Account {
  std::string name;
  unsigned uid = 0;
  unsigned gid = 0;
  bool root_now = false;  // started as root: the files are opened as root
};
bool ServingAccount(const std::string& user, Account* account,
                    std::string* error);
// Why `account` cannot keep its state file at path, as a sentence naming
// the file and what to do; empty when it can (as far as the file's folder,
// owner and modes tell): the folder is missing or not a folder; the file
// (or its -wal, -shm) belongs to another user or cannot be written; the
// folder cannot be written to make them.
// A symbolic link is refused unless follow_link: it may lead to another
// program's file, which the master would then write into (and, started as
// root, hand to its user).
std::string StateFileProblem(const std::string& path, const Account& account,
                             bool follow_link = false);
// What is said of a state file that is a symbolic link.
std::string SymbolicLinkSentence(const std::string& path);
// Started as root: the state file and its -wal and -shm, where root owns
// them, become the account's. False with *error when that fails.
bool HandStateFiles(const std::string& path, const Account& account,
                    std::string* error);

// Started as root: after binding, the process becomes `user` (its group,
// and no other groups). False with *error when that user is unknown, is
// root itself, or the change fails. Not root: nothing to do.
bool DropPrivileges(const std::string& user, std::string* error);
bool RunningAsRoot();

}  // namespace ms_master
