// bind_test.cpp: package binding finds the bind file on the search path and hands it to
// the run-time's binder; the start-up call for embedded-SQL callers.
#include <gtest/gtest.h>

#include <string>

#include "kmxbrpc.h"
#include "nbase_int.h"
#include "nbase_test_util.h"

namespace {

using nbase_test::EnvScope;
using nbase_test::ScratchDir;

const unsigned char* u(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

// What the binder installed by the test was given.
std::string gBindFile;
std::string gMsgFile;
int32_t recordingBinder(const char* bindFile, const char* msgFile) {
  gBindFile = bindFile ? bindFile : "(null)";
  gMsgFile = msgFile ? msgFile : "(null)";
  return 0;
}

// Installs the recording binder for one test and puts back the one that was there.
class BinderScope {
 public:
  BinderScope() : old_(kmx::nbase::bindUtility().exchange(recordingBinder)) {
    gBindFile.clear();
    gMsgFile.clear();
  }
  ~BinderScope() { kmx::nbase::bindUtility().store(old_); }

 private:
  kmx::nbase::BindUtility old_;
};

TEST(Bind, WithoutABindFileNameNothingIsBound) {
  BinderScope binder;
  EXPECT_EQ(_bestBind(nullptr, u("msg.txt")), KMX_RC_NO_BIND_FILE);
  // A name whose path cannot be held is refused the same way.
  std::string longName(2000, 'b');
  EXPECT_EQ(_bestBind(u(longName.c_str()), u("msg.txt")), KMX_RC_NO_BIND_FILE);
  EXPECT_TRUE(gBindFile.empty());
}

TEST(Bind, TheBindFileIsFoundOnTheSearchPath) {
  ScratchDir tree;
  std::string bnd = tree.file("bnd/kmxadmin.bnd");
  EnvScope env({"PATH"});
  EnvScope::set("PATH", (tree.path("none") + ":" + tree.path("bnd")).c_str());
  BinderScope binder;
  EXPECT_EQ(_bestBind(u("kmxadmin"), u("bind.msg")), 0);
  EXPECT_EQ(gBindFile, bnd);
  EXPECT_EQ(gMsgFile, "bind.msg");
  // A bind file that is nowhere on the path is handed over as it was named.
  EXPECT_EQ(_bestBind(u("nosuch.bnd"), nullptr), 0);
  EXPECT_EQ(gBindFile, "nosuch.bnd");
  EXPECT_EQ(gMsgFile, "(null)");
}

TEST(Bind, TheRunTimeRefusesABindFileThatIsNotThere) {
  // The run-time's binder reads the bind file before it needs a database: a missing one
  // is SQLCODE -31 and nothing is bound.
  ScratchDir tree;
  EnvScope env({"PATH"});
  EnvScope::set("PATH", tree.path("none").c_str());
  EXPECT_EQ(_bestBind(u("kmxnosuchpackage.bnd"), nullptr), -31);
}

TEST(InitExtenders, DoesNothing) { _bestInitExtenders(nullptr); }

}  // namespace
