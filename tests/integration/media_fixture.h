// media_fixture.h: what the integration tests of the media UDFs and procedures share when they
// set up the database server beside the throw-away instance: the built libraries copied into
// the server's $KMXPATH/lib, the directories of the file-name settings (RQLMM*, RQL<MEDIA>*)
// reachable by the server's account, and the group through which the server's processes reach
// kmxsrv's pipe.
//
// The settings themselves are set at static initialisation, before the test environment starts
// the instance: "rql instance start" passes them to the database server from this process.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "rql_fixture.h"

namespace kmx::rql::test {

// A settings top directory of its own for this test process ("/tmp/<prefix>.<pid>").
inline std::string mediaTop(const char* prefix) {
  return std::string("/tmp/") + prefix + "." + std::to_string(::getpid());
}

// Copies the named libraries of the build directory, and any further files, into the server's
// $KMXPATH/lib, so that each finds the others beside it.
inline void placeBuiltLibraries(const std::string& builtDir, std::initializer_list<const char*> names,
                                std::initializer_list<std::string> more = {}) {
  std::vector<std::string> files;
  for (const char* name : names) files.push_back(builtDir + "/" + name);
  files.insert(files.end(), more.begin(), more.end());
  ASSERT_NO_THROW(ThrowAwayInstance::shared().placeServerFiles(files));
}

// The primary group of the instance's owner; this process's group when the owner is us.
inline gid_t ownerGroup(const std::string& owner) {
  if (!owner.empty())
    if (struct passwd* pw = ::getpwnam(owner.c_str())) return pw->pw_gid;
  return ::getgid();
}

// Makes the top directory afresh (one left by an earlier run of the same process number goes)
// with the named directories below it, group-owned by the owner's group and set-group-id, so
// that the database server's account reaches them through its group.
inline void makeSettingsDirectories(const std::string& top, const std::string& owner,
                                    std::initializer_list<const char*> dirs) {
  runCommand("/bin/rm", {"-rf", top});
  ASSERT_EQ(::mkdir(top.c_str(), 0755), 0) << top;
  ::chmod(top.c_str(), 0755);
  const gid_t gid = ownerGroup(owner);
  for (const char* d : dirs) {
    const std::string p = top + "/" + d;
    ASSERT_EQ(::mkdir(p.c_str(), 0770), 0) << p;
    ASSERT_EQ(::chown(p.c_str(), static_cast<uid_t>(-1), gid), 0) << p;
    ::chmod(p.c_str(), 02770);
  }
}

// The database server's processes reach kmxsrv's pipe through the owner's group.
inline void setPipeGroup(const std::string& owner) {
  if (owner.empty()) return;
  if (struct passwd* pw = ::getpwnam(owner.c_str()))
    if (struct group* gr = ::getgrgid(pw->pw_gid)) ::setenv("KMXPIPEGROUP", gr->gr_name, 1);
}

// Undoes the above at the end of a suite: the pipe group setting and the settings directories.
inline void removeMediaSetup(const std::string& top) {
  ::unsetenv("KMXPIPEGROUP");
  runCommand("/bin/rm", {"-rf", top});
}

}  // namespace kmx::rql::test
