// machine_test.cpp: which names stand for this machine, and who may administer instances.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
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
  if (geteuid() != 0) {
    // Without root: the caller's primary group as the administrators' group admits it.
    struct group* g = getgrgid(getgid());
    ASSERT_NE(g, nullptr);
    setenv("KMXADMGROUP", g->gr_name, 1);
    EXPECT_TRUE(kmx::os::isAdministrator());
    setenv("KMXADMGROUP", "no_such_group_kmx", 1);
    EXPECT_FALSE(kmx::os::isAdministrator());
    unsetenv("KMXADMGROUP");
    return;
  }
  EXPECT_TRUE(kmx::os::isAdministrator());
  EXPECT_TRUE(administratorAsNobody("nogroup"));
  EXPECT_FALSE(administratorAsNobody("no_such_group_kmx"));
  EXPECT_FALSE(administratorAsNobody(nullptr));  // kmxadm, of which nobody is no member
  EXPECT_FALSE(administratorAsNobody("root"));
}

}  // namespace
