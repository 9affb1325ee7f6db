// Tests of the catalog server's parts that need no database: the monitor's pass delay.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "catalog_server.h"

TEST(CatalogServer, PassDelayComesFromTheSettingElseSixty) {
  // Settings are cached per process: one child per value.
  struct {
    const char* value;  // null: unset
    long seconds;
  } cases[] = {{nullptr, 60}, {"5", 5}, {"1", 1}, {"0", 60}, {"-3", 60}, {"abc", 60}, {"", 60}};
  for (const auto& c : cases) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setenv("RQLREGISTRY", "/nonexistent/registry", 1);
      if (c.value)
        ::setenv("RQLMMCATALOGDELAY", c.value, 1);
      else
        ::unsetenv("RQLMMCATALOGDELAY");
      ::_exit(CatalogServer::catalogDelaySeconds() == c.seconds ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << (c.value ? c.value : "(unset)");
  }
}
