// resolved_file_test.cpp: the import core's entry for a file that a media UDF library wrote
// itself takes only a full path inside an import, store or temporary directory of the
// extender; anything else is refused with 38686 before anything is staged.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "kmxbudf.h"

namespace {

// Each test gets a fresh directory under /tmp with import, store, temp and elsewhere
// subdirectories. The first three are named by the extender settings set below; elsewhere is named
// by none.
class ResolvedFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/budfresolved.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // All six settings are cleared before the three below are set, so during a test only the
    // import, store and temp directories are named.
    for (const char* v : kSettings) ::unsetenv(v);
    for (const char* sub : {"/import", "/store", "/temp", "/elsewhere"})
      ASSERT_EQ(::mkdir((dir_ + sub).c_str(), 0755), 0);
    ::setenv("RQLMMPATH", (dir_ + "/import").c_str(), 1);
    ::setenv("RQLIMAGESTORE", (dir_ + "/store").c_str(), 1);
    ::setenv("RQLMMTEMP", (dir_ + "/temp").c_str(), 1);
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)std::system(cmd.c_str());
    for (const char* v : kSettings) ::unsetenv(v);
  }
  // Writes a small file at a path relative to the fixture directory and returns its full path. The
  // parent directory must already exist.
  std::string make(const std::string& rel) {
    const std::string p = dir_ + "/" + rel;
    std::ofstream(p) << "content";
    return p;
  }
  // The SQLSTATE of an import of path (the scratchpad holds no connection, so a path that is
  // accepted fails later, at the core's first statement).
  std::string importState(const std::string& path) {
    // The name is passed as a length and bytes, with no terminating NUL. The length is cut to 16
    // bits.
    sqludf_lvarchar name{};
    name.length = static_cast<uint16_t>(path.size());
    std::memcpy(name.data, path.data(), path.size());
    SCRATCHPAD sp{};
    sp.length = sizeof sp.data;
    DATABASE_INFO info{};
    std::strcpy(info.rqlextServer, "TESTDB");
    const sqludf_call_type first = SQLUDF_FIRST_CALL;
    const char storage = 'I';
    unsigned char handle[199] = {};
    unsigned char identity[34] = {};
    unsigned char attr[64] = {};
    long pk = 0;
    char state[6] = {};
    char msg[71] = {};
    int16_t rc = _bestImportFromResolvedFile(
        &sp, &first, &info, reinterpret_cast<const unsigned char*>("TAVOSYS"),
        reinterpret_cast<const unsigned char*>("RQLIMAGE"), reinterpret_cast<const unsigned char*>("ZEP"),
        nullptr, &name, nullptr, &storage, handle, identity, &pk, attr, state, msg);
    // Every case must fail: a refused path with 38686, and an accepted one later, at the first
    // statement.
    EXPECT_NE(rc, 0) << path;
    // The message text is checked only for a refusal.
    if (std::strcmp(state, "38686") == 0) {
      EXPECT_EQ(std::string(msg), "Can't resolve import file.") << path;
    }
    // A final call follows every first call, with the same scratchpad. Its return code is ignored,
    // and the state it leaves is what importState returns.
    const sqludf_call_type final = SQLUDF_FINAL_CALL;
    _bestImportFromResolvedFile(&sp, &final, &info, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr, state, msg);
    return state;
  }
  // Both the RQLMM and RQLIMAGE spelling of each setting, cleared in SetUp and again in TearDown.
  static constexpr const char* kSettings[] = {"RQLMMPATH",    "RQLMMSTORE",    "RQLMMTEMP",
                                              "RQLIMAGEPATH", "RQLIMAGESTORE", "RQLIMAGETEMP"};
  std::string dir_;
};

TEST_F(ResolvedFile, OnlyFilesInsideTheExtendersDirectoriesPass) {
  const std::string outside = make("elsewhere/out.gif");
  // A link inside temp whose target lies in elsewhere. Its name is inside an allowed directory,
  // but it must still be refused.
  ASSERT_EQ(::symlink(outside.c_str(), (dir_ + "/temp/link.gif").c_str()), 0);
  struct Case {
    std::string path;
    bool refused;
  };
  // The accepted cases are one file in each of the three directories. The refused cases are a file
  // outside, a system file, the link, a ".." path that starts inside temp, a missing file, a bare
  // relative name and the empty text.
  const Case cases[] = {
      {make("temp/conv.gif"), false},
      {make("store/copy.gif"), false},
      {make("import/picture.bmp"), false},
      {outside, true},
      {"/etc/hostname", true},
      {dir_ + "/temp/link.gif", true},
      {dir_ + "/temp/../elsewhere/out.gif", true},
      {dir_ + "/temp/missing.gif", true},
      {"conv.gif", true},
      {"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // An accepted path only has to end with a state other than 38686.
    const std::string state = importState(c.path);
    if (c.refused)
      EXPECT_EQ(state, "38686");
    else
      EXPECT_NE(state, "38686");
  }
}

}  // namespace
