// filelock_test.cpp: lockable files: conflicts between two handles of one process and
// between processes, release on unlock and on close, open-always and writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <fstream>
#include <string>

#include "filelock.h"

namespace {

// Every whole-file lock in these tests spans this many bytes from offset 0, so it also covers
// offset 100 used by the overlap check.
constexpr off_t kRange = 2147483647;

// Each test gets a fresh temporary directory, and path names a lock file inside it that opening
// creates; TearDown removes the file and then the directory.
class LockableFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kmxlockXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/lock";
  }
  void TearDown() override {
    unlink(path.c_str());
    rmdir(dir.c_str());
  }
  // Runs a lock attempt in a child process: its exit code is 1 when the lock was taken.
  int lockInChild() {
    // The lock must be taken through a handle of a separate process, since only that shows a
    // conflict between processes; _exit skips the child's copy of gtest's exit handlers.
    pid_t pid = fork();
    if (pid == 0) {
      kmx::os::LockableFile f(path.c_str());
      _exit(f.isOpen() && f.tryLock(0, kRange) ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string dir, path;
};

TEST_F(LockableFile, TwoHandlesInOneProcessConflict) {
  kmx::os::LockableFile a(path.c_str()), b(path.c_str());
  ASSERT_TRUE(a.isOpen());
  ASSERT_TRUE(b.isOpen());
  EXPECT_TRUE(a.tryLock(0, kRange));
  // A second handle in the same process is refused, unlike plain POSIX record locks, which never
  // conflict within one process.
  EXPECT_FALSE(b.tryLock(0, kRange));
  EXPECT_FALSE(b.tryLock(100, 1)) << "an overlapping range conflicts too";
  EXPECT_TRUE(a.unlock(0, kRange));
  EXPECT_TRUE(b.tryLock(0, kRange));
  EXPECT_FALSE(a.tryLock(0, kRange));
}

TEST_F(LockableFile, ProcessesExcludeEachOtherUntilUnlockOrClose) {
  {
    kmx::os::LockableFile a(path.c_str());
    ASSERT_TRUE(a.tryLock(0, kRange));
    // Exit code 0 means the child could not lock while the parent held the range.
    EXPECT_EQ(lockInChild(), 0);
    ASSERT_TRUE(a.unlock(0, kRange));
    EXPECT_EQ(lockInChild(), 1);
    ASSERT_TRUE(a.tryLock(0, kRange));
    EXPECT_EQ(lockInChild(), 0);
  }
  // a left scope here, so closing it must have dropped its lock with no explicit unlock.
  EXPECT_EQ(lockInChild(), 1) << "closing the file released the lock";
}

TEST_F(LockableFile, OpenCreatesOrKeepsAndWritesAtThePosition) {
  {
    kmx::os::LockableFile f(path.c_str());
    ASSERT_TRUE(f.isOpen());
    EXPECT_TRUE(f.write("abc", 3));
    EXPECT_TRUE(f.write("de", 2));
  }
  {
    kmx::os::LockableFile f(path.c_str());
    ASSERT_TRUE(f.isOpen());
    EXPECT_TRUE(f.write("X", 1));
  }
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second open neither truncated nor appended: "X" replaced the first byte of "abcde".
  EXPECT_EQ(text, "Xbcde") << "present contents kept, writes start at the beginning";
  EXPECT_TRUE(fcntl(kmx::os::LockableFile(path.c_str()).fd(), F_GETFD) >= 0);
}

TEST_F(LockableFile, BadArgumentsFailCleanly) {
  kmx::os::LockableFile none(nullptr);
  EXPECT_FALSE(none.isOpen());
  EXPECT_FALSE(none.tryLock(0, kRange));
  EXPECT_FALSE(none.unlock(0, kRange));
  EXPECT_FALSE(none.write("x", 1));
  kmx::os::LockableFile missingDir((dir + "/no/such/dir").c_str());
  EXPECT_FALSE(missingDir.isOpen());
  kmx::os::LockableFile f(path.c_str());
  // A negative offset is refused; a null buffer fails unless its length is zero.
  EXPECT_FALSE(f.tryLock(-1, 10));
  EXPECT_FALSE(f.write(nullptr, 1));
  EXPECT_TRUE(f.write(nullptr, 0));
}

}  // namespace

TEST(ReusableFileLock, SecondOpenWaitsUntilTheFirstUnlocks) {
  char dir[] = "/tmp/reuselockXXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/s.lock";
  kmx::os::ReusableFileLock a(path.c_str()), b(path.c_str());
  ASSERT_TRUE(a.isOpen());
  ASSERT_TRUE(a.lock());
  // A second lock() on a handle that already holds the lock returns true at once instead of
  // blocking.
  EXPECT_TRUE(a.lock());  // held already
  std::atomic<bool> got{false};
  std::thread t([&] { got = b.lock(); });
  // b cannot have it while a holds it.
  for (int i = 0; i < 20; ++i) {
    // Each of the twenty checks is followed by a yield, which gives the thread time to run while
    // got must stay false.
    EXPECT_FALSE(got.load());
    std::this_thread::yield();
  }
  a.unlock();
  t.join();
  EXPECT_TRUE(got.load());
  b.unlock();
  EXPECT_TRUE(a.lock());  // again, on the same open
  a.unlock();
  ::unlink(path.c_str());
  ::rmdir(dir);
}
