// registry_test.cpp: the registry store on a throw-away root: values, types, listing,
// refused names, unreadable values, other machines, failed writes, and the rqlreg tool.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "machine.h"
#include "registry.h"

using kmx::os::RegResult;
using kmx::os::RegValue;

namespace {

// kKey is a key in backslash form; kDir is where the store keeps it below the root: the HKLM hive
// directory with the backslashes turned into slashes.
const char* const kKey = "SOFTWARE\\KTX\\RQL Extenders\\PROFILES\\RQL";
const char* const kDir = "HKLM/SOFTWARE/KTX/RQL Extenders/PROFILES/RQL";

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Lists a directory's entries without "." and ".." in readdir order; callers compare only
// single-entry lists or sizes, where order does not matter.
std::vector<std::string> dirEntries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
    closedir(d);
  }
  return out;
}

// Each test points RQLREGISTRY at a fresh temporary root so the store never touches the default
// one; TearDown restores the caller's earlier value, or its absence.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kmxregXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    // hadSaved tells an unset variable from one that was set, since the two are restored
    // differently.
    if (const char* old = getenv("RQLREGISTRY")) saved = old, hadSaved = true;
    setenv("RQLREGISTRY", root.c_str(), 1);
  }
  void TearDown() override {
    if (hadSaved)
      setenv("RQLREGISTRY", saved.c_str(), 1);
    else
      unsetenv("RQLREGISTRY");
    std::string cmd = "rm -rf '" + root + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::string path(const std::string& rel) const { return root + "/" + rel; }

  std::string root, saved;
  bool hadSaved = false;
};

TEST_F(Registry, RootComesFromTheEnvironmentOrTheDefault) {
  EXPECT_EQ(kmx::os::registryRoot(), root);
  unsetenv("RQLREGISTRY");
  // An unset variable and an empty one both fall back to the default root.
  EXPECT_EQ(kmx::os::registryRoot(), "/var/lib/rql/registry");
  setenv("RQLREGISTRY", "", 1);
  EXPECT_EQ(kmx::os::registryRoot(), "/var/lib/rql/registry");
  // Puts the fixture's root back, so TearDown removes the throw-away directory and not the
  // default.
  setenv("RQLREGISTRY", root.c_str(), 1);
}

TEST_F(Registry, ValuesRoundTripWithTheirBytesAndTypes) {
  ASSERT_EQ(kmx::os::regSetValue(nullptr, kKey, "RQLMMDATAPATH", "/data/mm"), RegResult::ok);
  // The value file holds exactly the given bytes, with no line end added.
  EXPECT_EQ(slurp(path(kDir) + "/RQLMMDATAPATH"), "/data/mm");
  EXPECT_NE(access((path(kDir) + "/RQLMMDATAPATH.type").c_str(), F_OK), 0) << "a text value has no type file";

  // The data holds a NUL and a 0xff byte, so only a length-aware, byte-exact round trip passes.
  const std::string binary("a\0b\xff", 4);
  ASSERT_EQ(kmx::os::regSetValue(nullptr, kKey, "BIN", binary, kmx::os::kRegBinary), RegResult::ok);
  // The type is stored as a decimal number followed by a newline.
  EXPECT_EQ(slurp(path(kDir) + "/BIN.type"), "3\n");

  RegValue v;
  ASSERT_EQ(kmx::os::regGetValue(nullptr, kKey, "RQLMMDATAPATH", &v), RegResult::ok);
  EXPECT_EQ(v.data, "/data/mm");
  EXPECT_EQ(v.type, kmx::os::kRegString);
  ASSERT_EQ(kmx::os::regGetValue(nullptr, kKey, "BIN", &v), RegResult::ok);
  EXPECT_EQ(v.data, binary);
  EXPECT_EQ(v.type, kmx::os::kRegBinary);

  // Rewriting as text replaces the bytes and drops the type.
  ASSERT_EQ(kmx::os::regSetValue(nullptr, kKey, "BIN", ""), RegResult::ok);
  ASSERT_EQ(kmx::os::regGetValue(nullptr, kKey, "BIN", &v), RegResult::ok);
  EXPECT_EQ(v.data, "");
  EXPECT_EQ(v.type, kmx::os::kRegString);

  // A hand-written type file with a line end or blanks is read too.
  std::ofstream(path(kDir) + "/BIN.type") << " 4 \n";
  // A leading blank is refused, while trailing blanks and a line end are accepted, and "4" reads
  // back as kRegDword.
  EXPECT_EQ(kmx::os::regGetValue(nullptr, kKey, "BIN", &v), RegResult::ioError) << "leading blank";
  std::ofstream(path(kDir) + "/BIN.type") << "4 \n";
  ASSERT_EQ(kmx::os::regGetValue(nullptr, kKey, "BIN", &v), RegResult::ok);
  EXPECT_EQ(v.type, kmx::os::kRegDword);
}

TEST_F(Registry, MissingKeysAndValuesAreNotFoundAndLeaveTheOutputAlone) {
  RegValue v;
  // Sentinel: each failed lookup below must leave v.data as it was.
  v.data = "untouched";
  EXPECT_EQ(kmx::os::regGetValue(nullptr, kKey, "NOPE", &v), RegResult::notFound);
  ASSERT_EQ(kmx::os::regSetValue(nullptr, kKey, "A", "1"), RegResult::ok);
  EXPECT_EQ(kmx::os::regGetValue(nullptr, kKey, "NOPE", &v), RegResult::notFound);
  // A value standing where a key is asked for is no key.
  EXPECT_EQ(kmx::os::regGetValue(nullptr, std::string(kKey) + "\\A", "X", &v), RegResult::notFound);
  EXPECT_EQ(v.data, "untouched");
  std::vector<std::string> names;
  EXPECT_EQ(kmx::os::regListValues(nullptr, "SOFTWARE\\NOPE", &names), RegResult::notFound);
  EXPECT_EQ(kmx::os::regDeleteValue(nullptr, kKey, "NOPE"), RegResult::notFound);
}

TEST_F(Registry, ListingShowsValuesAndSubkeysApartAndSorted) {
  for (const char* n : {"RQLMMTEMP", "KMXPORTRANGE", "Zeta", "alpha"})
    ASSERT_EQ(kmx::os::regSetValue(nullptr, kKey, n, "v", n[0] == 'K' ? 4 : 1), RegResult::ok);
  // Creating NODES\\0 also creates the missing NODES key, which then lists as a subkey and never
  // as a value.
  ASSERT_EQ(kmx::os::regCreateKey(nullptr, std::string(kKey) + "\\NODES\\0"), RegResult::ok);
  ASSERT_EQ(kmx::os::regCreateKey(nullptr, std::string(kKey) + "\\NODES\\1"), RegResult::ok);
  // A temporary file left by an interrupted writer is not a value.
  std::ofstream(path(kDir) + "/.tmp.abcdef") << "partial";

  std::vector<std::string> names;
  ASSERT_EQ(kmx::os::regListValues(nullptr, kKey, &names), RegResult::ok);
  // Sorted bytewise, so uppercase comes before lowercase: "Zeta" precedes "alpha". The temporary
  // file and the .type companion do not appear.
  EXPECT_EQ(names, (std::vector<std::string>{"KMXPORTRANGE", "RQLMMTEMP", "Zeta", "alpha"}));
  ASSERT_EQ(kmx::os::regListSubkeys(nullptr, kKey, &names), RegResult::ok);
  EXPECT_EQ(names, (std::vector<std::string>{"NODES"}));
  ASSERT_EQ(kmx::os::regListSubkeys(nullptr, std::string(kKey) + "\\NODES", &names), RegResult::ok);
  EXPECT_EQ(names, (std::vector<std::string>{"0", "1"}));

  ASSERT_EQ(kmx::os::regDeleteValue(nullptr, kKey, "KMXPORTRANGE"), RegResult::ok);
  EXPECT_NE(access((path(kDir) + "/KMXPORTRANGE.type").c_str(), F_OK), 0)
      << "type file removed with the value";
  ASSERT_EQ(kmx::os::regListValues(nullptr, kKey, &names), RegResult::ok);
  EXPECT_EQ(names, (std::vector<std::string>{"RQLMMTEMP", "Zeta", "alpha"}));
}

TEST_F(Registry, DeletingAKeyRemovesEverythingBelowIt) {
  // Setting a value under a missing key creates the whole key path first.
  ASSERT_EQ(kmx::os::regSetValue(nullptr, std::string(kKey) + "\\NODES\\3", "X", "1"), RegResult::ok);
  ASSERT_EQ(kmx::os::regSetValue(nullptr, "SOFTWARE\\KTX\\RQL Extenders\\GLOBAL_PROFILE", "G", "1"),
            RegResult::ok);
  EXPECT_EQ(kmx::os::regDeleteKey(nullptr, kKey), RegResult::ok);
  EXPECT_NE(access(path(kDir).c_str(), F_OK), 0);
  EXPECT_EQ(kmx::os::regDeleteKey(nullptr, kKey), RegResult::notFound);
  // An empty key would resolve to the hive directory itself, so it is refused as a bad name.
  EXPECT_EQ(kmx::os::regDeleteKey(nullptr, ""), RegResult::badName) << "the whole hive is never removed";
  RegValue v;
  // A sibling key under the same parent survives the recursive delete.
  EXPECT_EQ(kmx::os::regGetValue(nullptr, "SOFTWARE\\KTX\\RQL Extenders\\GLOBAL_PROFILE", "G", &v),
            RegResult::ok);
}

// ---- names that must never become paths outside the key ------------------------------------

struct BadName {
  const char* label;
  std::string key;
  std::string name;
};

class RefusedNames : public Registry, public ::testing::WithParamInterface<BadName> {};

// Each key or name, if joined into a path, would reach outside its key or collide with the store's
// own files; every operation must refuse it before touching the disk.
TEST_P(RefusedNames, AreRefusedEverywhereAndCreateNothing) {
  const BadName& c = GetParam();
  // Something outside the hive that a traversal would reach.
  ASSERT_EQ(mkdir(path("outside").c_str(), 0755), 0);
  std::ofstream(path("outside/V")) << "secret";

  RegValue v;
  std::vector<std::string> names;
  EXPECT_EQ(kmx::os::regSetValue(nullptr, c.key, c.name, "x"), RegResult::badName);
  EXPECT_EQ(kmx::os::regGetValue(nullptr, c.key, c.name, &v), RegResult::badName);
  EXPECT_EQ(kmx::os::regDeleteValue(nullptr, c.key, c.name), RegResult::badName);
  // Where the name is the plain "V", the fault lies in the key, so the key-level operations are
  // checked too; bad names use the plain key SOFTWARE.
  if (c.name == "V") {  // the key itself is the bad part
    EXPECT_EQ(kmx::os::regListValues(nullptr, c.key, &names), RegResult::badName);
    EXPECT_EQ(kmx::os::regCreateKey(nullptr, c.key), RegResult::badName);
    EXPECT_EQ(kmx::os::regDeleteKey(nullptr, c.key), RegResult::badName);
  }
  EXPECT_EQ(slurp(path("outside/V")), "secret");
  // The root holds only outside: not even the HKLM hive directory was created.
  EXPECT_EQ(dirEntries(root), std::vector<std::string>{"outside"}) << "nothing created";
}

INSTANTIATE_TEST_SUITE_P(
    Traversal, RefusedNames,
    ::testing::Values(
        BadName{"dotdot_key", "..\\outside", "V"}, BadName{"inner_dotdot", "SOFTWARE\\..\\..\\outside", "V"},
        BadName{"dot_component", "SOFTWARE\\.\\X", "V"}, BadName{"empty_component", "SOFTWARE\\\\X", "V"},
        BadName{"leading_backslash", "\\SOFTWARE", "V"}, BadName{"trailing_backslash", "SOFTWARE\\", "V"},
        BadName{"slash_in_key", "SOFTWARE/../../outside", "V"},
        BadName{"nul_in_key", std::string("SOFT\0WARE", 9), "V"},
        BadName{"long_component", std::string(300, 'K'), "V"}, BadName{"empty_name", "SOFTWARE", ""},
        BadName{"dot_name", "SOFTWARE", "."}, BadName{"dotdot_name", "SOFTWARE", ".."},
        BadName{"slash_in_name", "SOFTWARE", "../../outside/V"}, BadName{"hidden_name", "SOFTWARE", ".tmp.x"},
        BadName{"type_suffix", "SOFTWARE", "A.type"},
        BadName{"nul_in_name", "SOFTWARE", std::string("A\0B", 3)},
        BadName{"long_name", "SOFTWARE", std::string(260, 'N')}),
    [](const ::testing::TestParamInfo<BadName>& i) { return std::string(i.param.label); });

// ---- unreadable values -------------------------------------------------------------------

TEST_F(Registry, UnreadableValuesAreReportedNotReturned) {
  ASSERT_EQ(kmx::os::regSetValue(nullptr, kKey, "GOOD", "1"), RegResult::ok);
  RegValue v;
  v.data = "untouched";
  // A directory where a value file belongs.
  ASSERT_EQ(mkdir((path(kDir) + "/DIRVALUE").c_str(), 0755), 0);
  // A directory where a value file belongs is reported as an I/O error, not as missing.
  EXPECT_EQ(kmx::os::regGetValue(nullptr, kKey, "DIRVALUE", &v), RegResult::ioError);
  // A type file that holds no number, or too big a number.
  for (const char* bad : {"text", "", "-1", "4294967296"}) {
    std::ofstream(path(kDir) + "/GOOD.type") << bad;
    EXPECT_EQ(kmx::os::regGetValue(nullptr, kKey, "GOOD", &v), RegResult::ioError) << bad;
  }
  // A type file that is a directory.
  unlink((path(kDir) + "/GOOD.type").c_str());
  ASSERT_EQ(mkdir((path(kDir) + "/GOOD.type").c_str(), 0755), 0);
  EXPECT_EQ(kmx::os::regGetValue(nullptr, kKey, "GOOD", &v), RegResult::ioError);
  // A value larger than the store reads.
  ASSERT_EQ(truncate((path(kDir) + "/GOOD").c_str(), kmx::os::kRegValueMax + 1), 0);
  // The directory is removed so that GOOD has no type file, and only the size can cause the
  // failure.
  rmdir((path(kDir) + "/GOOD.type").c_str());
  EXPECT_EQ(kmx::os::regGetValue(nullptr, kKey, "GOOD", &v), RegResult::ioError);
  // A symbolic link that loops.
  ASSERT_EQ(symlink("LOOP", (path(kDir) + "/LOOP").c_str()), 0);
  // The link points to itself, so opening it fails with a loop error; after every failure above,
  // v.data still holds the sentinel.
  EXPECT_EQ(kmx::os::regGetValue(nullptr, kKey, "LOOP", &v), RegResult::ioError);
  EXPECT_EQ(v.data, "untouched");
  // Writing over a directory fails and leaves no temporary file.
  EXPECT_EQ(kmx::os::regSetValue(nullptr, kKey, "DIRVALUE", "x"), RegResult::ioError);
  // Temporary files start with ".tmp.", and a failed write must leave none behind.
  for (const std::string& e : dirEntries(path(kDir))) EXPECT_NE(e.rfind(".tmp.", 0), 0u) << e;
}

// ---- other machines ------------------------------------------------------------------------

TEST_F(Registry, OnlyThisMachinesRegistryCanBeReached) {
  ASSERT_EQ(kmx::os::regSetValue(nullptr, kKey, "A", "1"), RegResult::ok);
  std::string self = kmx::os::computerName();
  ASSERT_FALSE(self.empty());
  // The tests below need a non-empty name of at most 15 characters.
  ASSERT_LE(self.size(), 15u);
  std::string lower = self;
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));

  RegValue v;
  // The exact name, its lowercase form, a leading double backslash and an empty string all select
  // this machine, as nullptr does.
  for (const std::string& m : {self, lower, "\\\\" + self, std::string()}) {
    EXPECT_EQ(kmx::os::regGetValue(m.c_str(), kKey, "A", &v), RegResult::ok) << m;
    EXPECT_EQ(v.data, "1");
  }
  const char* other = "NO-SUCH-HOST-X";
  std::vector<std::string> names;
  EXPECT_EQ(kmx::os::regConnect(other), RegResult::unreachable);
  EXPECT_EQ(kmx::os::regGetValue(other, kKey, "A", &v), RegResult::unreachable);
  EXPECT_EQ(kmx::os::regSetValue(other, kKey, "B", "2"), RegResult::unreachable);
  EXPECT_EQ(kmx::os::regDeleteValue(other, kKey, "A"), RegResult::unreachable);
  EXPECT_EQ(kmx::os::regListValues(other, kKey, &names), RegResult::unreachable);
  EXPECT_EQ(kmx::os::regDeleteKey(other, kKey), RegResult::unreachable);
  // The set aimed at the other machine created nothing here.
  EXPECT_EQ(kmx::os::regGetValue(nullptr, kKey, "B", &v), RegResult::notFound);
  // A prefix of this machine's name is another machine.
  EXPECT_EQ(kmx::os::regConnect(self.substr(0, self.size() - 1).c_str()),
            self.size() > 1 ? RegResult::unreachable : RegResult::ok);
}

// ---- failed writes -------------------------------------------------------------------------

class FailedWrite : public Registry {
 protected:
  // Puts back the real write and rename calls before the base TearDown, so a test's failing
  // replacements never reach other tests.
  void TearDown() override {
    kmx::os::registryCalls() = savedCalls;
    Registry::TearDown();
  }
  // Copied when the fixture is built, before any test body replaces the calls.
  kmx::os::RegistryCalls savedCalls = kmx::os::registryCalls();
};

TEST_F(FailedWrite, FullDiskOrFailedRenameKeepsTheOldValueAndNoTemporaryFile) {
  ASSERT_EQ(kmx::os::regSetValue(nullptr, kKey, "A", "old"), RegResult::ok);
  auto& sys = kmx::os::registryCalls();

  // The store's write now fails as on a full disk: regSetValue must report ioError and keep the
  // old value.
  sys.write = [](int, const void*, size_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  };
  EXPECT_EQ(kmx::os::regSetValue(nullptr, kKey, "A", "new"), RegResult::ioError);
  // The real calls come back before the next fault, so only rename fails in the second attempt.
  sys = savedCalls;
  sys.rename = [](const char*, const char*) {
    errno = EIO;
    return -1;
  };
  EXPECT_EQ(kmx::os::regSetValue(nullptr, kKey, "A", "new"), RegResult::ioError);
  sys = savedCalls;

  RegValue v;
  ASSERT_EQ(kmx::os::regGetValue(nullptr, kKey, "A", &v), RegResult::ok);
  EXPECT_EQ(v.data, "old");
  // Only A is left: neither failure left a temporary file behind.
  EXPECT_EQ(dirEntries(path(kDir)), std::vector<std::string>{"A"});
}

// A typed value is two files; failing the second write or the first rename must leave
// both the old bytes and the old type.
TEST_F(FailedWrite, ATypedValueChangesWhollyOrNotAtAll) {
  ASSERT_EQ(kmx::os::regSetValue(nullptr, kKey, "T", "old", kmx::os::kRegDword), RegResult::ok);
  // Statics can be used from the captureless lambdas below. calls counts write and rename calls
  // together, and failAt picks the one that fails.
  static int calls;
  static int failAt;
  auto& sys = kmx::os::registryCalls();
  sys.write = [](int fd, const void* buf, size_t n) -> ssize_t {
    if (++calls == failAt) {
      errno = ENOSPC;
      return -1;
    }
    return ::write(fd, buf, n);
  };
  sys.rename = [](const char* from, const char* to) {
    if (++calls == failAt) {
      errno = EIO;
      return -1;
    }
    return ::rename(from, to);
  };
  // Call order: write value, write type, rename type, rename value.
  for (int n : {1, 2, 3}) {
    calls = 0;
    failAt = n;
    EXPECT_EQ(kmx::os::regSetValue(nullptr, kKey, "T", "new", kmx::os::kRegBinary), RegResult::ioError) << n;
    RegValue v;
    ASSERT_EQ(kmx::os::regGetValue(nullptr, kKey, "T", &v), RegResult::ok);
    EXPECT_EQ(v.data, "old") << "failure " << n;
    EXPECT_EQ(v.type, kmx::os::kRegDword) << "failure " << n;
    // Two entries: the value file T and its T.type file.
    EXPECT_EQ(dirEntries(path(kDir)).size(), 2u) << "no temporary file left after failure " << n;
  }
}

TEST_F(Registry, ReadersNeverSeeAHalfWrittenValue) {
  // 50000 and 25000 bytes: the lengths differ, so a partial or mixed read matches neither string.
  const std::string a(200000 / 4, 'a'), b(100000 / 4, 'b');
  ASSERT_EQ(kmx::os::regSetValue(nullptr, kKey, "BIG", a), RegResult::ok);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, reads{0};
  std::thread writer([&] {
    // i starts at 0, so b is written first, and the value then alternates between b and a for 200
    // writes.
    for (int i = 0; i < 200; ++i) kmx::os::regSetValue(nullptr, kKey, "BIG", i % 2 ? a : b);
    stop = true;
  });
  std::thread reader([&] {
    while (!stop) {
      RegValue v;
      // A failed read counts as torn too, because the value must be readable at every moment.
      if (kmx::os::regGetValue(nullptr, kKey, "BIG", &v) != RegResult::ok || (v.data != a && v.data != b))
        ++torn;
      ++reads;
    }
  });
  writer.join();
  reader.join();
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
}

// ---- the command-line tool -----------------------------------------------------------------

struct ToolRun {
  int code;
  std::string out;
};

class RqlregTool : public Registry {
 protected:
  // Runs rqlreg from ../bin next to the test binary's directory, in a child whose standard output
  // goes to a file and whose standard error is discarded; returns the exit code and the captured
  // output.
  ToolRun run(const std::vector<std::string>& args) {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    EXPECT_GT(n, 0);
    // readlink does not add a terminator; n is clamped so that a failed call leaves an empty
    // string instead of indexing at -1.
    exe[n > 0 ? n : 0] = '\0';
    std::string tool = std::string(exe);
    tool = tool.substr(0, tool.find_last_of('/')) + "/../bin/rqlreg";
    std::string out = path("tool.out");
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      // argv[0] is "rqlreg"; the const_cast only suits execv's char* parameter.
      std::vector<char*> argv{const_cast<char*>("rqlreg")};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(tool.c_str(), argv.data());
      // Exit code 127 marks a failed execv, so a missing tool cannot pass as success.
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal gives code -1.
    ToolRun r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out)};
    unlink(out.c_str());
    return r;
  }
};

TEST_F(RqlregTool, SetsGetsListsAndDeletes) {
  EXPECT_EQ(run({"set", kKey, "RQLMMDATAPATH", "/data/mm"}).code, 0);
  EXPECT_EQ(run({"set", kKey, "KMXPORTRANGE", "5000,5010", "--type", "1"}).code, 0);
  EXPECT_EQ(run({"set", kKey, "N", "x", "--type", "3"}).code, 0);
  ToolRun get = run({"get", kKey, "RQLMMDATAPATH"});
  EXPECT_EQ(get.code, 0);
  EXPECT_EQ(get.out, "/data/mm\n");
  RegValue v;
  ASSERT_EQ(kmx::os::regGetValue(nullptr, kKey, "N", &v), RegResult::ok);
  EXPECT_EQ(v.type, 3u);
  EXPECT_EQ(run({"list", kKey}).out, "KMXPORTRANGE\nN\nRQLMMDATAPATH\n");
  EXPECT_EQ(run({"delete", kKey, "N"}).code, 0);
  EXPECT_EQ(run({"list", kKey}).out, "KMXPORTRANGE\nRQLMMDATAPATH\n");
  // A text value stored with its terminating NUL prints without it.
  ASSERT_EQ(kmx::os::regSetValue(nullptr, kKey, "Z", std::string("abc\0", 4)), RegResult::ok);
  // A trailing NUL in a text value is dropped on output, and get adds a line end.
  EXPECT_EQ(run({"get", kKey, "Z"}).out, "abc\n");
}

TEST_F(RqlregTool, FailuresGiveNonzeroExitCodes) {
  // Exit code 1 means the operation failed: a missing value or key, or a refused name. Code 2
  // means bad usage: a non-numeric type, an unknown option, a missing argument, an unknown
  // command, or no arguments at all.
  EXPECT_EQ(run({"get", kKey, "NOPE"}).code, 1);
  EXPECT_EQ(run({"delete", kKey, "NOPE"}).code, 1);
  EXPECT_EQ(run({"list", "SOFTWARE\\NOPE"}).code, 1);
  EXPECT_EQ(run({"set", "..\\..\\etc", "passwd", "x"}).code, 1);
  EXPECT_EQ(run({"set", kKey, "A", "x", "--type", "four"}).code, 2);
  EXPECT_EQ(run({"set", kKey, "A", "x", "--kind", "4"}).code, 2);
  EXPECT_EQ(run({"set", kKey, "A"}).code, 2);
  EXPECT_EQ(run({"rename", kKey, "A"}).code, 2);
  EXPECT_EQ(run({}).code, 2);
}

}  // namespace
