// machine.h: this machine's computer name as the system knows it.
#ifndef KMX_OS_MACHINE_H
#define KMX_OS_MACHINE_H

#include <string>
#include <string_view>

#include "kmxapi.h"

namespace kmx::os {

// Longest computer name the system keeps.
constexpr size_t kComputerNameMax = 15;

// The host name cut to its first 15 characters and upper-cased (ASCII letters only);
// the empty string when the host name cannot be read.
KMX_API std::string computerName();

// True when name names this machine: equal to computerName() or to the full host name
// (which node files hold), without regard to the case of ASCII letters. Up to two leading
// backslashes ("\\NODE1") are ignored.
KMX_API bool isThisMachine(std::string_view name);

// The administrators' group when no setting names another.
constexpr const char* kDefaultAdministratorGroup = "kmxadm";

// The setting that names the administrators' group: "cfg/kmxadmgroup" in the installed tree
// of the running program (the parent of the directory that holds it, as the kernel names
// it: nothing of the caller's environment or command line counts). Empty when the program's
// path cannot be read.
KMX_API std::string administratorGroupSetting();

// The administrators' group named by the setting file at path: its first line, when the
// file is a regular file (not a link) owned by root and writable by root alone, every
// directory above it up to "/" is root's and writable by nobody else (a sticky directory
// such as /tmp, where nobody can move root's entries, counts as closed), and the line is a
// group name (letters, digits, ".", "_", "-"; at most 32). Anything else, a missing file
// included, gives kDefaultAdministratorGroup: a setting another account could have written
// never names the group.
KMX_API std::string administratorGroupFrom(const std::string& path);

// True when the calling process may administer extender instances: it runs as root, or one
// of its groups (real, effective or supplementary) is the administrators' group
// (administratorGroupFrom(administratorGroupSetting())). The caller's environment is not
// read. A group that does not exist admits nobody but root.
KMX_API bool isAdministrator();

// Whether an installed tree (the directory dir, its real path taken) is closed to other accounts,
// as a tree whose programs root runs must be: dir and every directory above it up to "/" are
// root's and writable by nobody else (a sticky directory above it, such as /tmp, where nobody can
// move root's entries, counts as closed), and so are its bin/, lib/, pglib/ and cfg/ where they
// exist, with no sticky exception. Empty when it is closed (or dir does not exist); otherwise a
// sentence that names the first directory found open and why.
KMX_API std::string openTreeDirectory(const std::string& dir);

}  // namespace kmx::os

#endif
