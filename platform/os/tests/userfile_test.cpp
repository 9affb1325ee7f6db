// userfile_test.cpp: openRegularFile and openRegularStream over real files, FIFOs,
// directories, devices and symbolic links: only regular files open, and nothing waits.
#include "userfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace kmx::os {
namespace {

// Each test gets a fresh directory holding a regular file with seven bytes, a FIFO, a symbolic
// link to that file and a subdirectory. TearDown removes all of it.
class UserFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kmx_userfile_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_ = dir_ + "/file";
    FILE* f = std::fopen(file_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("content", f);
    std::fclose(f);
    ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink(file_.c_str(), (dir_ + "/link").c_str()), 0);
    ASSERT_EQ(::mkdir((dir_ + "/dir").c_str(), 0700), 0);
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string dir_, file_;
};

// Each open returns at once: a FIFO without a partner would keep a blocking open waiting.
TEST_F(UserFileTest, OnlyRegularFilesOpenAndNothingWaits) {
  // name is relative to the test directory. A wantErrno of 0 means the open must succeed.
  struct Case {
    const char* name;
    int flags;
    int wantErrno;  // 0: opens
  } cases[] = {
      {"file", O_RDONLY, 0},
      {"file", O_WRONLY | O_APPEND, 0},
      {"new", O_WRONLY | O_CREAT | O_TRUNC, 0},
      {"fifo", O_RDONLY, EINVAL},
      {"fifo", O_WRONLY, ENXIO},  // no reader: the open fails at once
      {"fifo", O_RDWR, EINVAL},
      {"link", O_RDONLY, ELOOP},
      {"dir", O_RDONLY, EISDIR},
      {"missing", O_RDONLY, ENOENT},
  };
  for (const Case& c : cases) {
    // errno is cleared for each case, so an errno seen after a failure comes from this open.
    errno = 0;
    const int fd = openRegularFile(dir_ + "/" + c.name, c.flags, 0600);
    if (c.wantErrno == 0) {
      EXPECT_GE(fd, 0) << c.name << " " << c.flags << ": " << errno;
      // A returned descriptor must be blocking and close-on-exec.
      if (fd >= 0) {
        EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << c.name;  // cleared after the check
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << c.name;
        ::close(fd);
      }
    } else {
      EXPECT_EQ(fd, -1) << c.name << " " << c.flags;
      EXPECT_EQ(errno, c.wantErrno) << c.name << " " << c.flags;
    }
  }
  errno = 0;
  // /dev/null is a character device, so it is refused with EINVAL, like the FIFO read cases.
  EXPECT_EQ(openRegularFile("/dev/null", O_RDONLY), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(UserFileTest, StreamsReadAndWriteRegularFilesOnly) {
  FILE* in = openRegularStream(file_, "rb");
  ASSERT_NE(in, nullptr);
  char buf[16] = {};
  // The file holds "content", which is 7 bytes, so a 16-byte read returns 7 and the zeroed buffer
  // stays terminated.
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, in), 7u);
  EXPECT_STREQ(buf, "content");
  std::fclose(in);
  FILE* out = openRegularStream(dir_ + "/written", "wb");
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::fputs("x", out), 1);
  std::fclose(out);
  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/written").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1);
  // Every mode is refused for both the FIFO and the link. Only the FIFO case checks that errno was
  // set.
  for (const char* mode : {"rb", "wb", "ab", "r+b"}) {
    errno = 0;
    EXPECT_EQ(openRegularStream(dir_ + "/fifo", mode), nullptr) << mode;
    EXPECT_NE(errno, 0) << mode;
    EXPECT_EQ(openRegularStream(dir_ + "/link", mode), nullptr) << mode;
  }
  errno = 0;
  // An unrecognised mode string is refused with EINVAL.
  EXPECT_EQ(openRegularStream(file_, "x"), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
}  // namespace kmx::os
