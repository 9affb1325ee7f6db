// kmxpath_test.cpp: instance, node, image-query, redistribution, log and trace paths;
// the top directory and its settings, trace and server files; file name normalisation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "child_env.h"
#include "kmxenv.h"
#include "kmxpath.h"

using kmxtest::inChild;

namespace {

// Fixture for the path tests. Each test does its work inside inChild, and standardProfile calls
// enterChild before any setenv or put, so it must only be called from inside that callable.
class Paths : public kmxtest::EnvTest {
 protected:
  // In the child: instance RQL, data path /d/mm, instance path /i/rql.
  void standardProfile(const char* dataPath = "/d/mm") const {
    enterChild();
    setenv("RQLINSTANCE", "RQL", 1);
    // A null dataPath leaves RQLMMDATAPATH unset, which the test
    // WithoutADataPathPathsBeginAtTheSeparator relies on.
    if (dataPath) put(kmxtest::kKmxInstanceKey + std::string("RQL"), "RQLMMDATAPATH", dataPath);
    // RQLINSTPROF is what _bestGetInstancePath returns, and the node list file is built under it
    // as /i/rql/RQL/rqlnodes.cfg, that is instance path, instance name, file name.
    put(kmxtest::kRqlInstanceKey + std::string("RQL"), "RQLINSTPROF", "/i/rql");
  }
};

// For results the caller must not free. A null result becomes "(null)" so that a refusal compares
// as text.
std::string kept(const char* s) { return s ? s : "(null)"; }

// For results the caller owns: copies, then frees. std::free(nullptr) does nothing, so refused
// (null) results pass through too.
std::string taken(char* s) {
  std::string r = s ? s : "(null)";
  std::free(s);
  return r;
}

TEST_F(Paths, InstanceNodeAndImageQueryPaths) {
  inChild([&] {
    standardProfile();
    EXPECT_STREQ(_bestGetInstancePath(), "/i/rql");
    EXPECT_STREQ(_bestGetNodeListFile(), "/i/rql/RQL/rqlnodes.cfg");
    // Node numbers are zero-padded to four digits, and wider numbers are printed in full: 3 gives
    // NODE0003, 12345 gives NODE12345.
    EXPECT_STREQ(_bestGetNodeDataPath(3), "/d/mm/NODE0003");
    EXPECT_STREQ(_bestGetNodeDataPath(12), "/d/mm/NODE0012");
    EXPECT_STREQ(_bestGetNodeDataPath(12345), "/d/mm/NODE12345");
    EXPECT_EQ(_bestGetNodeDataPath(12), _bestGetNodeDataPath(12)) << "cached per node";
    // Unlike the node path, the redistribution path is a fresh allocation, hence taken; a null
    // name gives null.
    EXPECT_EQ(taken(_bestGetRedistDataPath("redist.log")), "/i/rql/RQL/kmx/redist/redist.log");
    EXPECT_EQ(_bestGetRedistDataPath(nullptr), nullptr);

    const char* sample = _bestGetVexoDataPath(0, "SAMPLE");
    EXPECT_STREQ(sample, "/d/mm/NODE0000/VEXO/SAMPLE");
    // The same pointer for the same node and database shows the result is cached per pair;
    // changing either the node or the database gives another string.
    EXPECT_EQ(_bestGetVexoDataPath(0, "SAMPLE"), sample) << "cached per node and database";
    EXPECT_STREQ(_bestGetVexoDataPath(0, "OTHER"), "/d/mm/NODE0000/VEXO/OTHER");
    EXPECT_STREQ(_bestGetVexoDataPath(5, "SAMPLE"), "/d/mm/NODE0005/VEXO/SAMPLE");
    EXPECT_NE(_bestGetVexoDataPath(5, "SAMPLE"), sample);
  });
}

TEST_F(Paths, LogAndTraceFiles) {
  inChild([&] {
    standardProfile();
    // Node -1 means no node directory and no node number in the name; node 7 gives
    // NODE0007/kmx0007.log.
    EXPECT_STREQ(_bestGetLogFile(-1), "/d/mm/kmx.log");
    EXPECT_STREQ(_bestGetLogFile(7), "/d/mm/NODE0007/kmx0007.log");
    EXPECT_EQ(_bestGetLogFile(7), _bestGetLogFile(7));
    // kmxGetLogFile uses at most the first four characters of the name ("kmxsrv" gives "kmxs",
    // "ab" stays whole). A null or empty name means "kmx", and a negative node drops the number.
    EXPECT_EQ(taken(kmxGetLogFile(nullptr)), "/d/mm/kmx.log");
    EXPECT_EQ(taken(kmxGetLogFile("")), "/d/mm/kmx.log");
    EXPECT_EQ(taken(kmxGetLogFile("ab")), "/d/mm/ab.log");
    EXPECT_EQ(taken(kmxGetLogFile("kmxsrv")), "/d/mm/kmxs.log");
    EXPECT_EQ(taken(kmxGetNodeLogFile("kmxsrv", 2)), "/d/mm/kmxs0002.log");
    EXPECT_EQ(taken(kmxGetNodeLogFile("kmxsrv", -1)), "/d/mm/kmxs.log");
    EXPECT_EQ(taken(kmxGetTraceFile("kmxssd")), "/d/mm/kmxs.trc");
    EXPECT_EQ(taken(kmxGetNodeTraceFile("ab", 12345)), "/d/mm/ab12345.trc");
    EXPECT_EQ(taken(kmxGetNodeTraceFile(nullptr, -5)), "/d/mm/kmx.trc");
  });
}

TEST_F(Paths, WithoutADataPathPathsBeginAtTheSeparator) {
  inChild([&] {
    standardProfile(nullptr);
    // With no data path the base is "", so "/NODE0003" is appended to nothing and the result
    // starts at the separator.
    EXPECT_STREQ(_bestGetDataPath(), "");
    EXPECT_STREQ(_bestGetNodeDataPath(3), "/NODE0003");
    EXPECT_STREQ(_bestGetLogFile(-1), "/kmx.log");
  });
}

TEST_F(Paths, ADataPathWithPercentSignsIsTakenLiterally) {
  inChild([&] {
    // Percent signs in the data path and in names are copied as they are, never read as format
    // directives; "%n" in a format would write memory.
    standardProfile("/d/%s%n%d");
    EXPECT_STREQ(_bestGetNodeDataPath(1), "/d/%s%n%d/NODE0001");
    EXPECT_STREQ(_bestGetVexoDataPath(1, "DB%s"), "/d/%s%n%d/NODE0001/VEXO/DB%s");
    EXPECT_STREQ(_bestGetLogFile(2), "/d/%s%n%d/NODE0002/kmx0002.log");
    EXPECT_EQ(taken(kmxGetLogFile("%s%s")), "/d/%s%n%d/%s%s.log");
  });
}

TEST_F(Paths, NodesBeyond32BitsAreRefused) {
  inChild([&] {
    standardProfile();
    // wide is 2^32 + 1, whose low 32 bits equal node 1. It must be refused with null, not silently
    // mapped to node 1, while INT32_MAX is still accepted and printed whole.
    const long wide = 1L + (1L << 32);  // the same low 32 bits as node 1
    EXPECT_STREQ(_bestGetNodeDataPath(1), "/d/mm/NODE0001");
    EXPECT_EQ(_bestGetNodeDataPath(wide), nullptr);
    EXPECT_EQ(_bestGetLogFile(wide), nullptr);
    EXPECT_EQ(_bestGetVexoDataPath(wide, "SAMPLE"), nullptr);
    EXPECT_STREQ(_bestGetNodeDataPath(INT32_MAX), "/d/mm/NODE2147483647");
  });
}

// Every helper that puts a caller's name into a path, each refusing the same names. The log
// and trace helpers take no name (null or empty) as "kmx", so only the others count there.
struct NamedPath {
  const char* helper;
  // True for the log and trace helpers, which read a null or empty name as "kmx".
  bool acceptsNoName;                     // null and "" mean the default name
  std::string (*call)(const char* name);  // the path made from name, "(null)" when refused
};

// Results go through kept for library-owned buffers and taken for allocated ones. The node helpers
// use node 3 and the Vexo path uses node 0.
const NamedPath kNamedPaths[] = {
    {"_bestGetVexoDataPath", false, [](const char* n) { return kept(_bestGetVexoDataPath(0, n)); }},
    {"_bestGetServerFile", false, [](const char* n) { return kept(_bestGetServerFile(n)); }},
    {"_bestGetSettingsFile", false, [](const char* n) { return kept(_bestGetSettingsFile(n)); }},
    {"_bestGetTraceFile", false, [](const char* n) { return kept(_bestGetTraceFile(n)); }},
    {"_bestGetRedistDataPath", false, [](const char* n) { return taken(_bestGetRedistDataPath(n)); }},
    {"kmxGetLogFile", true, [](const char* n) { return taken(kmxGetLogFile(n)); }},
    {"kmxGetNodeLogFile", true, [](const char* n) { return taken(kmxGetNodeLogFile(n, 3)); }},
    {"kmxGetTraceFile", true, [](const char* n) { return taken(kmxGetTraceFile(n)); }},
    {"kmxGetNodeTraceFile", true, [](const char* n) { return taken(kmxGetNodeTraceFile(n, 3)); }},
};

TEST_F(Paths, NamesThatClimbOutAreRefusedByEveryHelper) {
  inChild([&] {
    standardProfile();
    for (const NamedPath& h : kNamedPaths) {
      for (const char* bad :
           {static_cast<const char*>(nullptr), "", ".", "..", "../../etc", "..//x", "a/b", "/abs", "ab/"}) {
        // The null and empty names are skipped only for helpers that treat them as the default;
        // every other entry in the list must give null.
        const bool isDefault = !bad || !*bad;
        if (isDefault && h.acceptsNoName) continue;
        EXPECT_EQ(h.call(bad), "(null)") << h.helper << "(\"" << (bad ? bad : "null") << "\")";
      }
      // Dots inside a name are harmless: the name stays one component of the directory.
      EXPECT_NE(h.call("a..b"), "(null)") << h.helper;
    }
  });
}

// ---- the top directory ---------------------------------------------------------------------

struct TopCase {
  const char* label;
  const char* envTop;      // RQLMMTOP in the environment
  const char* profileTop;  // RQLMMTOP in the extender's instance profile
  const char* kmxpath;     // KMXPATH in the environment
  const char* expected;
};

// Paths' profile setup, plus one TopCase per instantiation.
class Top : public Paths, public ::testing::WithParamInterface<TopCase> {};

// Precedence: RQLMMTOP in the environment, then RQLMMTOP in the instance profile, then KMXPATH +
// "/INSTANCE/" + instance name, and finally the instance path "/i/rql".
TEST_P(Top, ComesFromTheVariablesOrTheInstanceDirectory) {
  const TopCase& c = GetParam();
  inChild([&] {
    standardProfile();
    if (c.envTop) setenv("RQLMMTOP", c.envTop, 1);
    if (c.profileTop) put(kmxtest::kKmxInstanceKey + std::string("RQL"), "RQLMMTOP", c.profileTop);
    if (c.kmxpath) setenv("KMXPATH", c.kmxpath, 1);
    const char* top = _bestGetMMTop();
    EXPECT_STREQ(top, c.expected);
    // After the first call, changing RQLMMTOP must not change the result. The identical pointer
    // shows the value is worked out once per process.
    setenv("RQLMMTOP", "/changed", 1);
    EXPECT_EQ(_bestGetMMTop(), top) << "computed once";
  });
}

// Each case removes the source ranked above the previous one, so every step of the precedence is
// reached once.
INSTANTIATE_TEST_SUITE_P(
    Sources, Top,
    ::testing::Values(TopCase{"rqlmmtop", "/top", nullptr, "/opt/kmx", "/top"},
                      TopCase{"profile", nullptr, "/ptop", "/opt/kmx", "/ptop"},
                      TopCase{"kmxpath", nullptr, nullptr, "/opt/kmx", "/opt/kmx/INSTANCE/RQL"},
                      TopCase{"neither", nullptr, nullptr, nullptr, "/i/rql"}),
    [](const ::testing::TestParamInfo<TopCase>& i) { return std::string(i.param.label); });

TEST_F(Paths, FilesUnderTheTopDirectoryShareAPerThreadBuffer) {
  inChild([&] {
    standardProfile();
    setenv("RQLMMTOP", "/top", 1);
    const char* first = _bestGetSettingsFile("SAMPLE");
    EXPECT_STREQ(first, "/top/SAMPLE.set");
    const char* second = _bestGetSettingsFile("kmxloop");
    // The settings, trace, server and instance files share one per-thread buffer, so the second
    // call overwrote the text first points to.
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "/top/kmxloop.set");
    EXPECT_STREQ(_bestGetTraceFile("kmxsrv"), "/top/trace/kmxsrv.trc");
    EXPECT_STREQ(_bestGetServerFile("SAMPLE"), "/top/SAMPLE");
    // The format must carry exactly two %s (the top directory, then the name) and may contain %%.
    // Any other directive, a third %s, a trailing % or a null format gives null.
    EXPECT_STREQ(_bestGetInstanceFile("%s/x%%/%s.cfg", "A"), "/top/x%/A.cfg");
    for (const char* format : {"%s/%d", "%s", "%s/%s/%s", "%s/%n%s", "%s/%s%"})
      EXPECT_EQ(_bestGetInstanceFile(format, "A"), nullptr) << format;
    EXPECT_EQ(_bestGetInstanceFile(nullptr, "A"), nullptr);
    // Results that do not fit in 1000 characters are refused, never cut.
    EXPECT_EQ(_bestGetServerFile(std::string(996, 'n').c_str()), nullptr) << "1001 characters";
    const char* longest = _bestGetServerFile(std::string(995, 'n').c_str());
    ASSERT_NE(longest, nullptr);
    EXPECT_EQ(std::strlen(longest), 1000u);

    const char* mine = _bestGetServerFile("MAIN");
    const char* theirs = nullptr;
    std::string theirText;
    // A second thread gets its own buffer, so mine still reads /top/MAIN after its call. theirText
    // is copied before that thread ends, so the check never reads its buffer afterwards.
    std::thread([&] {
      theirs = _bestGetServerFile("OTHER");
      theirText = theirs;
    }).join();
    EXPECT_NE(mine, theirs);
    EXPECT_STREQ(mine, "/top/MAIN");
    EXPECT_EQ(theirText, "/top/OTHER");
  });
}

TEST_F(Paths, WithoutAnInstanceProfileTheInstancePathIsTheCurrentDirectory) {
  inChild([&] {
    // There is no RQLINSTANCE and no profile here, so the instance path is the current directory
    // and the node list uses RQLMPP as the instance directory.
    enterChild();
    char buf[PATH_MAX];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    EXPECT_STREQ(_bestGetInstancePath(), buf);
    EXPECT_EQ(std::string(_bestGetNodeListFile()), std::string(buf) + "/RQLMPP/rqlnodes.cfg");
  });
}

// ---- file name normalisation ---------------------------------------------------------------

struct ConvertCase {
  const char* label;
  const char* in;
  const char* out;
};

class ConvertFilename : public ::testing::TestWithParam<ConvertCase> {};

// The conversion happens in place and returns 0. Parameters must fit the 64-byte buffer.
TEST_P(ConvertFilename, TurnsForeignSeparatorsIntoSlashes) {
  char buf[64];
  std::strcpy(buf, GetParam().in);
  EXPECT_EQ(_bestConvertFilename(buf), 0);
  EXPECT_STREQ(buf, GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConvertFilename,
    ::testing::Values(ConvertCase{"drive_backslashes", "C:\\u\\img\\a.gif", "/u/img/a.gif"},
                      ConvertCase{"backslashes", "\\u\\img\\a.gif", "/u/img/a.gif"},
                      ConvertCase{"mixed_without_slash_first", "C:\\u:img\\a.gif", "/u/img/a.gif"},
                      ConvertCase{"colons", "disk:img:a.gif", "disk/img/a.gif"},
                      ConvertCase{"drive_then_colons", "C:a:b", "C/a/b"},
                      ConvertCase{"already_native", "/u/img/a.gif", "/u/img/a.gif"},
                      ConvertCase{"native_with_drive", "C:/img/a.gif", "C:/img/a.gif"},
                      ConvertCase{"slash_wins_over_backslash", "a/b\\c", "a/b\\c"},
                      ConvertCase{"plain_name", "a.gif", "a.gif"}, ConvertCase{"drive_only", "C:", "C:"},
                      ConvertCase{"empty", "", ""}),
    [](const ::testing::TestParamInfo<ConvertCase>& i) { return std::string(i.param.label); });

// A null name is accepted and still returns 0.
TEST(ConvertFilenameNull, IsANoOp) { EXPECT_EQ(_bestConvertFilename(nullptr), 0); }

}  // namespace
