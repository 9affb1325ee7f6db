// Tests of the shared image-query engine pieces: catalog directory, name checks, feature
// aliases, the kept engine connection, the engine lock and the catalog directory lock.
#include "vexo_engine.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fd.h"
#include "filelock.h"
#include "kmxvexo.h"
#include "registry.h"

using namespace kmx::srv;

namespace {

std::string tempDir() {
  char t[] = "/tmp/vexoengXXXXXX";
  const char* d = ::mkdtemp(t);
  return d ? d : "";
}

}  // namespace

TEST(VexoEngine, FeatureAliasesAreCaseBlindAndOthersPassUnchanged) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"average", "ZvColorFeatureClass"},
      {"AvErAgE", "ZvColorFeatureClass"},
      {"averagecolor", "ZvColorFeatureClass"},
      {"draw", "ZvDrawFeatureClass"},
      {"Positional", "ZvDrawFeatureClass"},
      {"histogram", "ZvColorHistogramFeatureClass"},
      {"HISTOGRAMCOLOR", "ZvColorHistogramFeatureClass"},
      {"zvcolorfeatureclass", "ZvColorFeatureClass"},
      {"ZvColorHistogramFeatureClass", "ZvColorHistogramFeatureClass"},
      {"zvDrawFeatureClass", "ZvDrawFeatureClass"},
      {"ZvTextureFeatureClass", "ZvTextureFeatureClass"},
      {"texture", "ZvTextureFeatureClass"},
      {"ZvTextFeatureClass", "ZvTextFeatureClass"},
      {"NoSuch", "NoSuch"},
      {"", ""},
      {"average ", "average "},
  };
  for (const auto& c : cases) EXPECT_EQ(vexoFeatureFullName(c.in), c.out) << c.in;
}

TEST(VexoEngine, TableAndColumnNamesMustBeOrdinaryIdentifiers) {
  struct {
    const char* name;
    bool table;
    bool column;
  } cases[] = {
      {"BARS.PICS", true, false},
      {"BARS", false, true},
      {"B_1.P$2", true, false},
      {"", false, false},
      {"BARS.PICS.X", false, false},
      {"BARS.", false, false},
      {".PICS", false, false},
      {"BARS.PI'CS", false, false},
      {"BARS.PICS' OR 'A'='A", false, false},
      {"BARS.PICS;DROP", false, false},
      {"BARS .PICS", false, false},
      {"1BARS.PICS", false, false},
      {"PI CS", false, false},
      {"PI\"CS", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isVexoTableName(c.name), c.table) << c.name;
    EXPECT_EQ(isVexoColumnName(c.name), c.column) << c.name;
  }
}

// Runs check in a child whose settings are fresh (they are cached per process): the top
// directory dir/top, the instance profile's data path dir/<dataPath> (none when null) and
// RQLNODE node (unset when null). True when check held.
bool inChildWithProfile(const std::string& dir, const char* dataPath, const char* node,
                        const std::function<bool()>& check) {
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::setenv("RQLMMTOP", (dir + "/top").c_str(), 1);
    ::setenv("RQLINSTANCE", "RQL", 1);
    ::setenv("RQLREGISTRY", (dir + "/registry").c_str(), 1);
    ::unsetenv("RQLMMDATAPATH");
    if (dataPath && kmx::os::regSetValue(nullptr, "SOFTWARE\\KTX\\RQL Extenders\\PROFILES\\RQL",
                                         "RQLMMDATAPATH", dir + "/" + dataPath) != kmx::os::RegResult::ok)
      ::_exit(2);
    if (node)
      ::setenv("RQLNODE", node, 1);
    else
      ::unsetenv("RQLNODE");
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(VexoEngine, CatalogDirectoryFollowsDataPathElseTop) {
  // The settings are cached per process: one child per case.
  const std::string dir = tempDir();
  ASSERT_FALSE(dir.empty());
  struct {
    const char* dataPath;  // null: unset
    const char* node;
    std::string expected;
  } cases[] = {
      {nullptr, nullptr, dir + "/top/vexo/SAMPLE"},
      {nullptr, "3", dir + "/top/vexo/SAMPLE"},
      {"data", "3", dir + "/data/NODE0003/VEXO/SAMPLE"},
      {"data", nullptr, dir + "/data/NODE0000/VEXO/SAMPLE"},
      {"data", "abc", dir + "/data/NODE0000/VEXO/SAMPLE"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(inChildWithProfile(dir, c.dataPath, c.node, [&] {
      return vexoCatalogDirectory("SAMPLE") == c.expected && vexoCatalogDirectory("..").empty() &&
             vexoCatalogDirectory("A/B").empty();
    })) << c.expected;
  }
}

TEST(VexoEngine, CatalogDirectoriesAreTheNodeDirectoriesThatExist) {
  const std::string dir = tempDir();
  ASSERT_FALSE(dir.empty());
  // Node directories 0 and 12 hold the database's directory, 3 none; the rest are not node
  // directories.
  for (const char* d :
       {"/data", "/data/NODE0000", "/data/NODE0000/VEXO", "/data/NODE0000/VEXO/SAMPLE", "/data/NODE0012",
        "/data/NODE0012/VEXO", "/data/NODE0012/VEXO/SAMPLE", "/data/NODE0003", "/data/NODE12",
        "/data/NODE12/VEXO", "/data/NODE12/VEXO/SAMPLE", "/data/NODEabcd", "/data/NODEabcd/VEXO",
        "/data/NODEabcd/VEXO/SAMPLE", "/top", "/top/vexo", "/top/vexo/SAMPLE"})
    ASSERT_EQ(::mkdir((dir + d).c_str(), 0700), 0) << d;
  using List = std::vector<std::pair<long, std::string>>;
  struct {
    const char* dataPath;  // null: unset
    const char* node;
    List expected;
  } cases[] = {
      // The profile keeps the data path once set: the case without one comes first.
      {nullptr, "3", {{3, dir + "/top/vexo/SAMPLE"}}},
      {"data", nullptr, {{0, dir + "/data/NODE0000/VEXO/SAMPLE"}, {12, dir + "/data/NODE0012/VEXO/SAMPLE"}}},
      {"data", "3", {{0, dir + "/data/NODE0000/VEXO/SAMPLE"}, {12, dir + "/data/NODE0012/VEXO/SAMPLE"}}},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(inChildWithProfile(dir, c.dataPath, c.node, [&] {
      return kmx::vexoCatalogDirectories("SAMPLE") == c.expected &&
             kmx::vexoCatalogDirectories("OTHER").empty() && kmx::vexoCatalogDirectories("..").empty();
    })) << (c.dataPath ? c.dataPath : "no data path");
  }
}

TEST(VexoEngine, HandleNodeFieldNamesTheCatalogDirectory) {
  struct {
    const char* field;  // offsets 183 to 186
    long node;
  } cases[] = {
      {"    ", 0},  {"0   ", 0},  {"2   ", 2},  {"12  ", 12}, {"9999", 9999},
      {" 1  ", -1}, {"1 2 ", -1}, {"1x  ", -1}, {"-1  ", -1}, {"\0   ", -1},
  };
  std::string handle(198, 'h');
  handle[182] = ':';
  handle[187] = ':';
  for (const auto& c : cases) {
    handle.replace(kmx::kVexoHandleNodeOffset, kmx::kVexoHandleNodeWidth, std::string(c.field, 4));
    EXPECT_EQ(kmx::vexoHandleNode(handle), c.node) << '"' << c.field << '"';
  }
  EXPECT_EQ(kmx::vexoHandleNode(handle.substr(0, 186)), -1) << "too short for the field";
  EXPECT_TRUE(kmx::vexoHandleCatalogDirectory(handle.substr(0, 100), "SAMPLE").empty());

  // With a data path the handle's node picks the node directory, whatever RQLNODE says.
  const std::string dir = tempDir();
  ASSERT_FALSE(dir.empty());
  EXPECT_TRUE(inChildWithProfile(dir, "data", "1", [&] {
    handle.replace(kmx::kVexoHandleNodeOffset, kmx::kVexoHandleNodeWidth, "2   ");
    const bool two = kmx::vexoHandleCatalogDirectory(handle, "SAMPLE") == dir + "/data/NODE0002/VEXO/SAMPLE";
    handle.replace(kmx::kVexoHandleNodeOffset, kmx::kVexoHandleNodeWidth, "    ");
    return two && kmx::vexoHandleCatalogDirectory(handle, "SAMPLE") == dir + "/data/NODE0000/VEXO/SAMPLE";
  }));
}

TEST(VexoEngine, ParentDirectoriesAreMadeAndTheConnectionIsKept) {
  const std::string dir = tempDir();
  const std::string catalogs = dir + "/a/b/vexo/SAMPLE";
  EXPECT_EQ(keptVexoEngineConnection(catalogs), nullptr) << "nothing kept before it is made";
  VexoEngineLock lock;
  ZvConnectClass* c = vexoEngineConnection(catalogs);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(keptVexoEngineConnection(catalogs), c);
  struct stat st;
  ASSERT_EQ(::stat((dir + "/a/b/vexo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(::stat(catalogs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(vexoEngineConnection(catalogs), c) << "one connection for the process";
}

TEST(VexoEngine, CatalogFileLockSharesReadersAndExcludesWriters) {
  const std::string dir = tempDir();
  const std::string file = dir + "/catalog.lock";
  // Another open of the lock file stands for another process.
  auto tryLock = [&](int how) {
    kmx::os::Fd fd(::open(file.c_str(), O_RDWR));
    return fd.valid() && ::flock(fd.get(), how | LOCK_NB) == 0;
  };
  {
    VexoCatalogFileLock reader(dir, false);
    ASSERT_TRUE(reader.held());
    EXPECT_TRUE(tryLock(LOCK_SH)) << "readers share";
    EXPECT_FALSE(tryLock(LOCK_EX)) << "a writer waits for the reader";
  }
  {
    VexoCatalogFileLock writer(dir, true);
    ASSERT_TRUE(writer.held());
    EXPECT_FALSE(tryLock(LOCK_SH)) << "a reader waits for the writer";
  }
  EXPECT_TRUE(tryLock(LOCK_EX)) << "released at the end of its scope";
  EXPECT_FALSE(VexoCatalogFileLock(dir + "/missing", true).held());
}

namespace {

// A flag threads raise and wait for (bounded, so that a lock that never comes fails the test
// instead of hanging it).
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::minutes(2), [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace

TEST(VexoEngine, EvaluationsShareTheEngineLockAndChangesHoldItAlone) {
  // Two readers at once: the second gets in while the first holds the lock.
  {
    Gate firstIn, secondIn, release;
    std::thread first([&] {
      VexoEngineSharedLock shared;
      firstIn.open();
      release.wait();
    });
    ASSERT_TRUE(firstIn.wait());
    std::thread second([&] {
      VexoEngineSharedLock shared;
      secondIn.open();
    });
    EXPECT_TRUE(secondIn.wait()) << "a second reader waits for the first";
    release.open();
    first.join();
    second.join();
  }
  // A writer and a reader: the reader gets in only after the writer has let go.
  {
    std::atomic<int> step{0};
    int writerGone = -1;
    int readerIn = -1;
    Gate writerIn, release;
    std::thread writer([&] {
      VexoEngineLock exclusive;
      writerIn.open();
      release.wait();
      writerGone = ++step;
    });
    ASSERT_TRUE(writerIn.wait());
    std::thread reader([&] {
      VexoEngineSharedLock shared;
      readerIn = ++step;
    });
    release.open();
    writer.join();
    reader.join();
    EXPECT_LT(writerGone, readerIn);
  }
  // One thread nests both kinds below an exclusive hold, and readers again below readers.
  {
    VexoEngineLock outer;
    {
      VexoEngineSharedLock inner;
      VexoEngineLock again;
    }
  }
  {
    VexoEngineSharedLock outer;
    VexoEngineSharedLock inner;
  }
  // Everything was let go: another thread takes the lock exclusively.
  Gate done;
  std::thread last([&] {
    VexoEngineLock exclusive;
    done.open();
  });
  EXPECT_TRUE(done.wait());
  last.join();
}
