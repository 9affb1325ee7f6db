// machine_test.cpp: which names stand for this machine, and who may administer instances.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "machine.h"

namespace {

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  gethostname(buf, sizeof buf - 1);
  return buf;
}

std::string swapCase(std::string s) {
  for (char& c : s)
    c = std::isupper(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c))
                                                    : static_cast<char>(std::toupper(c));
  return s;
}

TEST(MachineTest, ComputerNameAndFullHostNameBothNameThisMachine) {
  const std::string host = hostName();
  ASSERT_FALSE(host.empty());
  struct Case {
    std::string name;
    bool self;
  } cases[] = {
      {kmx::os::computerName(), true},
      {swapCase(kmx::os::computerName()), true},
      {host, true},
      {swapCase(host), true},
      {"\\\\" + host, true},
      {host + "x", false},
      {"", false},
      {"no-such-machine-anywhere", false},
  };
  for (const auto& c : cases) EXPECT_EQ(kmx::os::isThisMachine(c.name), c.self) << c.name;
}

// Runs isAdministrator() in a child that has left root for the account nobody (group
// nogroup) with KMXADMGROUP set as given; its answer.
bool administratorAsNobody(const char* group) {
  pid_t pid = fork();
  if (pid == 0) {
    if (group)
      setenv("KMXADMGROUP", group, 1);
    else
      unsetenv("KMXADMGROUP");
    struct group* ng = getgrnam("nogroup");
    gid_t gid = ng ? ng->gr_gid : 65534;
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(65534) != 0) _exit(3);
    _exit(kmx::os::isAdministrator() ? 1 : 0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_NE(WEXITSTATUS(st), 3) << "could not leave root";
  return WIFEXITED(st) && WEXITSTATUS(st) == 1;
}

TEST(MachineTest, AdministratorIsRootOrMemberOfTheAdministratorsGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  EXPECT_TRUE(kmx::os::isAdministrator());
  // The caller's environment names no group: naming its own group does not make it one.
  EXPECT_FALSE(administratorAsNobody("nogroup"));
  EXPECT_FALSE(administratorAsNobody(nullptr));  // kmxadm, of which nobody is no member
  EXPECT_FALSE(administratorAsNobody("root"));
}

// The setting names the group only when no account but root can have written it.
TEST(MachineTest, AdministratorGroupSettingCountsOnlyWhenRootAloneCanChangeIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own the setting";
  char tmpl[] = "/tmp/kmx_admgroup.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, cfg = dir + "/cfg", file = cfg + "/kmxadmgroup";
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(cfg.c_str(), 0755), 0);
  const std::string kDefault = kmx::os::kDefaultAdministratorGroup;
  struct Case {
    const char* label;
    std::function<void()> make;  // turns the good setting into the case
    std::string group;           // the group it names
  };
  const Case cases[] = {
      {"root's file", [] {}, "admins"},
      {"another account's file", [&] { ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0); }, kDefault},
      {"group may write it", [&] { ASSERT_EQ(chmod(file.c_str(), 0664), 0); }, kDefault},
      {"others may write it", [&] { ASSERT_EQ(chmod(file.c_str(), 0646), 0); }, kDefault},
      {"its directory another account's", [&] { ASSERT_EQ(chown(cfg.c_str(), 65534, 65534), 0); }, kDefault},
      {"its directory open to all", [&] { ASSERT_EQ(chmod(cfg.c_str(), 0777), 0); }, kDefault},
      {"its directory open to all but sticky", [&] { ASSERT_EQ(chmod(cfg.c_str(), 01777), 0); }, "admins"},
      {"a link to root's file",
       [&] {
         std::ofstream(dir + "/real") << "admins\n";
         ASSERT_EQ(unlink(file.c_str()), 0);
         ASSERT_EQ(symlink((dir + "/real").c_str(), file.c_str()), 0);
       },
       kDefault},
      {"no group name", [&] { std::ofstream(file) << "adm ins\n"; }, kDefault},
      {"an option", [&] { std::ofstream(file) << "-admins\n"; }, kDefault},
      {"empty", [&] { std::ofstream(file) << ""; }, kDefault},
      {"missing", [&] { ASSERT_EQ(unlink(file.c_str()), 0); }, kDefault},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    unlink(file.c_str());
    unlink((dir + "/real").c_str());
    ASSERT_EQ(chown(cfg.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(cfg.c_str(), 0755), 0);
    std::ofstream(file) << "  admins \n";
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    c.make();
    EXPECT_EQ(kmx::os::administratorGroupFrom(file), c.group);
  }
  EXPECT_EQ(kmx::os::administratorGroupFrom("relative/kmxadmgroup"), kDefault);
  // The running program's own tree: <tree>/bin/<program> gives <tree>/cfg/kmxadmgroup.
  const std::string own = kmx::os::administratorGroupSetting();
  EXPECT_EQ(own.size() > 16 ? own.substr(own.size() - 16) : own, "/cfg/kmxadmgroup");
  std::system(("rm -rf " + dir).c_str());
}

// An installed tree is closed when it, every directory above it and its bin/, lib/, pglib/ and
// cfg/ are root's and writable by no other account; a sticky directory counts as closed above the
// tree only. A link to a closed tree is judged by the tree it names.
TEST(MachineTest, AnInstalledTreeIsClosedOnlyWhenRootAloneCanChangeIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own the tree";
  char tmpl[] = "/tmp/kmx_tree.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string top = tmpl, tree = top + "/tree", bin = tree + "/bin", cfg = tree + "/cfg";
  struct Case {
    const char* label;
    std::function<void()> make;  // turns the closed tree into the case
    std::string open;            // the directory named as open; empty: closed
  };
  const Case cases[] = {
      {"root's alone", [] {}, ""},
      {"the tree another account's", [&] { ASSERT_EQ(chown(tree.c_str(), 65534, 65534), 0); }, tree},
      {"the tree writable by its group", [&] { ASSERT_EQ(chmod(tree.c_str(), 0775), 0); }, tree},
      {"bin/ writable by all", [&] { ASSERT_EQ(chmod(bin.c_str(), 0777), 0); }, bin},
      {"bin/ writable by all, sticky", [&] { ASSERT_EQ(chmod(bin.c_str(), 01777), 0); }, bin},
      {"cfg/ another account's", [&] { ASSERT_EQ(chown(cfg.c_str(), 65534, 65534), 0); }, cfg},
      {"the directory above writable by all", [&] { ASSERT_EQ(chmod(top.c_str(), 0777), 0); }, top},
      {"the directory above writable by all, sticky", [&] { ASSERT_EQ(chmod(top.c_str(), 01777), 0); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::system(("rm -rf " + tree).c_str());
    ASSERT_EQ(chmod(top.c_str(), 0755), 0);
    for (const std::string& d : {tree, bin, cfg}) {
      ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
      ASSERT_EQ(chmod(d.c_str(), 0755), 0);
    }
    c.make();
    const std::string why = kmx::os::openTreeDirectory(tree);
    if (c.open.empty()) {
      EXPECT_EQ(why, "");
    } else {
      EXPECT_NE(why.find("\"" + c.open + "\""), std::string::npos) << why;
    }
  }
  // A link is followed to the tree it names: here a closed one.
  ASSERT_EQ(chmod(top.c_str(), 0755), 0);
  ASSERT_EQ(chmod(bin.c_str(), 0755), 0);
  ASSERT_EQ(symlink(tree.c_str(), (top + "/link").c_str()), 0);
  EXPECT_EQ(kmx::os::openTreeDirectory(top + "/link"), "");
  std::system(("rm -rf " + top).c_str());
}

}  // namespace
