// server_account.h: the account a server of the system runs as. No server runs as root:
// started as root, it takes the account of the instance's owner (the account the database
// server runs as, the owner of the instance's data directory) before it opens anything.
#pragma once

#include <sys/types.h>

#include <string>

#include "kmxapi.h"

namespace kmx::comm {

// The account that owns the data directory of the instance this process belongs to
// (RQLINSTANCE, else the default instance). False, with why set, when the instance is not
// registered or its directory cannot be read.
KMX_API bool instanceOwnerAccount(uid_t* owner, std::string* why);

// Started as root, takes the account owner (its groups, user and group ids, and HOME, USER
// and LOGNAME, which programs started later inherit); nothing when not root. False, with
// why set, when owner is root or the switch fails: the caller must not go on as root.
KMX_API bool leaveRoot(uid_t owner, std::string* why);

// Both of the above: the server leaves root for the instance owner. True when it does not
// run as root afterwards.
KMX_API bool leaveRootForInstanceOwner(std::string* why);

}  // namespace kmx::comm
