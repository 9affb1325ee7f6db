// redist_caller_test.cpp: the client entry of redistribution on an instance of one node. The
// edition check refuses it before anything reaches the server: no package is bound, the
// procedure never runs (it would write its log and make the redistribution directory).
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "kmximage.h"
#include "kmxrd.h"
#include "rql_fixture.h"
#include "rqlapp.h"

namespace kmx::rql::test {
namespace {

// The client finds the bind files of its packages on the search path.
[[maybe_unused]] const bool kBindPath =
    ::setenv("PATH", (std::string(BIND_FILE_DIR) + ":" + std::getenv("PATH")).c_str(), 1) == 0;

// Whether a file or directory called name lies anywhere below dir.
bool holdsFile(const std::string& dir, const std::string& name) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    const std::string entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    const std::string path = dir + "/" + entry;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (entry == name || (S_ISDIR(st.st_mode) && holdsFile(path, name))) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

TEST(RedistributionCaller, OneNodeInstanceIsRefusedBeforeTheServerRunsAnything) {
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  const std::string db = inst.database();
  // The caller's own log goes to the temporary directory, away from the instance.
  char temp[] = "/tmp/kmxrdcallerXXXXXX";
  ASSERT_NE(::mkdtemp(temp), nullptr);
  ::setenv("RQLMMTEMP", temp, 1);
  sqlca ca{};
  ASSERT_EQ(rqlaConnectTo(db.c_str(), nullptr, nullptr, &ca), 0);

  EXPECT_EQ(KMXRedistribute("RQLDEFAULTGROUP", ""), -1);
  int32_t code = 0;
  char text[KMX_MEDIA_ERROR_SIZE] = {};
  DBiGetError(&code, text);
  EXPECT_STREQ(text, "ERROR This is not OMX PXN!.");

  Connection c;
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM sysktx.rql_packages WHERE pkgname = 'KMXDIST3'"), "0")
      << "the package was bound";
  ASSERT_TRUE(holdsFile(inst.root(), "PG_VERSION")) << "the search does not see the instance";
  EXPECT_FALSE(holdsFile(inst.root(), "dist.log")) << "the procedure ran";
  EXPECT_FALSE(holdsFile(inst.root(), "redist")) << "the procedure ran";
  EXPECT_TRUE(holdsFile(temp, "dist.log")) << "the caller logs its refusal";
  rqlaConnectReset(&ca);
  ::unlink((std::string(temp) + "/dist.log").c_str());
  ::rmdir(temp);
}

}  // namespace
}  // namespace kmx::rql::test
