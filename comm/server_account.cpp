// server_account.cpp: the account a server of the system runs as (see server_account.h).
#include "server_account.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kmxbcmn.h"
#include "profile.h"

namespace kmx::comm {

// The owner is the user id that stat reports for the data subdirectory of the instance directory;
// a missing instance name is looked up as the empty name, and both an empty directory path and a
// failed stat give the not-found message.
bool instanceOwnerAccount(uid_t* owner, std::string* why) {
  const char* inst = _bestGetInstanceName();
  const std::string dir = kmx::rql::instanceDir(inst ? inst : "");
  struct stat st;
  if (dir.empty() || ::stat((dir + "/data").c_str(), &st) != 0) {
    *why = std::string("the instance \"") + (inst ? inst : "") + "\" cannot be found";
    return false;
  }
  *owner = st.st_uid;
  return true;
}

bool leaveRoot(uid_t owner, std::string* why) {
  if (::geteuid() != 0) return true;
  if (owner == 0) {
    *why = "the instance is owned by root";
    return false;
  }
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  // The account's strings land in buf, so found->pw_name and pw_dir stay usable only while buf
  // lives. Groups and the group id are set before the user id, because once setuid leaves root
  // they can no longer be changed.
  if (::getpwuid_r(owner, &pw, buf.data(), buf.size(), &found) != 0 || !found) {
    *why = "the instance owner's account " + std::to_string(owner) + " cannot be found";
    return false;
  }
  // setuid(0) succeeding afterwards would mean root could be taken back.
  if (::initgroups(found->pw_name, found->pw_gid) != 0 || ::setgid(found->pw_gid) != 0 ||
      ::setuid(found->pw_uid) != 0 || ::setuid(0) == 0) {
    *why = std::string("cannot take the account \"") + found->pw_name + "\": " + std::strerror(errno);
    return false;
  }
  ::setenv("USER", found->pw_name, 1);
  ::setenv("LOGNAME", found->pw_name, 1);
  ::setenv("HOME", found->pw_dir, 1);
  // USER, LOGNAME and HOME were set just above, so programs started later see the owner's account,
  // not root's.
  return true;
}

bool leaveRootForInstanceOwner(std::string* why) {
  // A process not running as root succeeds without looking up the instance. Otherwise the && runs
  // leaveRoot only once the owner was found, and either failure leaves why set.
  if (::geteuid() != 0) return true;
  uid_t owner = 0;
  return instanceOwnerAccount(&owner, why) && leaveRoot(owner, why);
}

}  // namespace kmx::comm
