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

// True when the calling process may administer extender instances: it runs as root, or one
// of its groups (real, effective or supplementary) is the group named by $KMXADMGROUP
// (default "kmxadm"). A group that does not exist admits nobody but root.
KMX_API bool isAdministrator();

}  // namespace kmx::os

#endif
