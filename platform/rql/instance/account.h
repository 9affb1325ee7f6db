// account.h: the operating-system side of an instance: its owner account, running the
// server's programs as that account, and removing directory trees.
#ifndef RQL_INSTANCE_ACCOUNT_H
#define RQL_INSTANCE_ACCOUNT_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace kmx::rql {

struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;  // primary group: the instance's users reach the socket through it
  std::string group;
};

// Looks an account up by name; false when there is none.
bool findAccount(const std::string& name, Account* out);
// The account this process runs as.
Account currentAccount();

// Makes sure the account exists, creating a system account with a group of its own
// when it does not (root only). A system group of that name that no account has as its
// primary group (left behind by an earlier account of the name) becomes the new account's
// group; any other group of the name is refused. Safe when several processes create the
// same account at once. Throws kmx::Error on failure.
Account ensureAccount(const std::string& name, const std::string& home);
// Removes an account this tool created (root only; nothing when it does not exist).
// Throws kmx::Error when it cannot be removed (for example while it still runs processes).
void removeAccount(const std::string& name);
// Removes a system group this tool created (root only) when it exists and is no account's
// primary group. Throws kmx::Error when it cannot be removed.
void removeGroup(const std::string& name);
// Adds user to group (root only). Throws kmx::Error on failure.
void addToGroup(const std::string& user, const std::string& group);

// A system group of the instance (root only): creates the group when missing and makes
// members (comma-separated; empty: none) its only members, so that what the group opens is
// open to those accounts and no other. Throws kmx::Error on failure.
void ensureInstanceGroup(const std::string& group, const std::string& members);
// The same, but an existing group keeps its members. The group's id.
gid_t ensureGroupExists(const std::string& group);

// Runs program (a full path) with argv and exactly the environment env, as account
// as (switching user when running as root), waits for it and returns its exit status
// (128 + signal when killed). Output goes to the caller's streams unless quiet, which
// sends standard output to /dev/null. Throws kmx::Error when it cannot be started.
int runAs(const Account& as, const std::string& program, const std::vector<std::string>& argv,
          const std::vector<std::string>& env, bool quiet = false);

// Runs fn in a child process as the account as when this process is root (as this process's own
// account otherwise), so that what fn does to files goes through that account's rights alone: a
// link or a file that account put somewhere reaches nothing it could not reach itself. What fn
// writes to the descriptor it is given comes back in *out (when not null). fn's result is the
// exit status (125: the account could not be taken; 128 + signal when the child was killed).
// Throws kmx::Error when no child can be started.
int runFunctionAs(const Account& as, const std::function<int(int out)>& fn, std::string* out);

// Removes everything in the directory open as dirFd (closed here), entering no link: each
// subdirectory is opened below dirFd without following a link, and each entry is removed by its
// name there. An entry that is gone meanwhile is not an error. False with errno set when
// something stays.
bool emptyDirectory(int dirFd);

// Removes a directory tree without following symbolic links: each directory is opened below its
// parent's descriptor, so that a directory replaced by a link meanwhile is not entered. Throws on
// failure.
void removeTree(const std::string& path);

// Creates directory path with mode and owner (chown only when running as root); an
// existing directory gets the mode and owner. The mode and owner are set through a descriptor
// of the directory opened without following a link: a link in its place is refused. Throws on
// failure.
void makeDir(const std::string& path, mode_t mode, const Account& owner);

}  // namespace kmx::rql

#endif
