// kmxitree.h: how the instance tools reach files below directories that another account owns
// (the RQL instance directory and what is below it, the supervisor's records, the data path).
//
// A tool run as root opens such a directory once, without following a link, and reaches every
// name below it through descriptors, each directory opened below its parent without following a
// link; a link is removed as a link, never followed. What is written or removed below a directory
// is done by a child process of the account that owns it (with no supplementary group), so that
// a link, a file or a directory that account put there reaches nothing that account could not
// reach itself: never root's files because a target turns out to be root's.
#ifndef KMX_ADMPXN_KMXITREE_H
#define KMX_ADMPXN_KMXITREE_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "fd.h"

namespace kmx::admin {

// An account that works on files: its user and primary group.
struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
};

// Opens the directory path without following a final link; an invalid Fd (errno set:
// ELOOP for a link, ENOTDIR for anything else that is no directory) when it cannot.
os::Fd openDirectory(const std::string& path);
// Opens the directory name below the directory dirFd, as openDirectory does.
os::Fd openDirectoryAt(int dirFd, const std::string& name);

// The account that owns what fd names; false when fstat fails.
bool ownerOf(int fd, Account* out);

// Runs work in a child process as account when this process is root and account is not (as this
// process's own account otherwise), with no supplementary group, and waits for it. work gets a
// descriptor whose bytes come back in *out (when out is not null); its result is the child's exit
// status. -1 when no child can be started, 125 when the account cannot be taken, 128 + the signal
// that ended the child.
int runAs(const Account& account, const std::function<int(int out)>& work, std::string* out = nullptr);

// The names in the directory open as fd, without "." and ".."; *read (when given) says whether
// the directory could be read.
std::vector<std::string> namesIn(int fd, bool* read = nullptr);

// Removes everything in the directory open as fd: a directory with all it holds, anything else
// (a link included) by its name. True when the directory is empty afterwards.
bool emptyDirectory(int fd);

// Removes the entry name of the directory dirFd: a link or a file by its name, a directory with
// everything it holds. True when it is gone (also when it was not there).
bool removeEntry(int dirFd, const std::string& name);

// Names up to five entries of a list as 'a', 'b', ... (", ..." for more).
std::string quotedNames(const std::vector<std::string>& names);

}  // namespace kmx::admin

#endif
