// grab_test.cpp: the screen grab reader with a stand-in capture program (a script named
// xwd first on PATH that copies a netpbm pnmtoxwd file to its -out argument), without any
// capture program, and with Debian's xwd on a virtual X display (Xvfb) when installed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "legacy_test_util.h"
#include "velloran.h"

namespace {

using legacy_test::any2any;
using legacy_test::openFds;
using legacy_test::readPnm;
using legacy_test::run;
using legacy_test::ScratchDir;

int entries(const std::string& dir) {
  int n = 0;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  while (const dirent* e = readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++n;
  closedir(d);
  return n;
}

class Grab : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = dir_.file("tmp");
    stub_ = dir_.file("stub");
    empty_ = dir_.file("empty");
    for (const auto& d : {tmp_, stub_, empty_}) mkdir(d.c_str(), 0700);
    // A 23 x 11 picture and its window dump made by netpbm.
    std::string ppm = "P6\n23 11\n255\n";
    for (int i = 0; i < 23 * 11 * 3; ++i) ppm += static_cast<char>((i * 37) % 256);
    legacy_test::writeFile(dir_.file("src.ppm"), ppm);
    int status = 0;
    run("pnmtoxwd '" + dir_.file("src.ppm") + "' > '" + dir_.file("shot.xwd") + "' 2>/dev/null", &status);
    ASSERT_EQ(status, 0);
    legacy_test::writeFile(stub_ + "/xwd",
                           "#!/bin/sh\nwhile [ $# -gt 0 ]; do\n  if [ \"$1\" = -out ]; then cp '" +
                               dir_.file("shot.xwd") + "' \"$2\"; fi\n  shift\ndone\n");
    chmod((stub_ + "/xwd").c_str(), 0755);
  }
  std::string env(const std::string& path) const {
    return "env -u DISPLAY TMPDIR='" + tmp_ + "' PATH='" + path + "'";
  }

  ScratchDir dir_;
  std::string tmp_, stub_, empty_;
};

TEST_F(Grab, CapturesThroughTheProgramAndRemovesTheDump) {
  std::string err;
  ASSERT_EQ(any2any(dir_.path(), "-i grab screen g.ppm", &err, env(stub_ + ":/usr/bin:/bin")), 0) << err;
  EXPECT_EQ(readPnm(dir_.file("g.ppm")).raster, readPnm(dir_.file("src.ppm")).raster);
  EXPECT_EQ(entries(tmp_), 0);

  // Through the reader API: the capture is made at the first positioning, named as the
  // record's file, and removed at close.
  const std::string oldPath = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  setenv("PATH", (stub_ + ":/usr/bin:/bin").c_str(), 1);
  setenv("TMPDIR", tmp_.c_str(), 1);
  public_imageread* r = IrdOpen("screen", IrdTypeIndex(nullptr, "grab"));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(entries(tmp_), 0);
  const legacy_test::Page p = legacy_test::readPage(r, 0);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.final.width, 23);
  EXPECT_EQ(entries(tmp_), 1);
  const std::string name = r->filename != nullptr ? r->filename : "";
  EXPECT_EQ(name.rfind(tmp_ + "/kmxgrab", 0), 0u) << name;
  EXPECT_EQ(name.substr(name.size() - 4), ".xwd");
  EXPECT_TRUE(legacy_test::readPage(r, 0).ok);  // positioned again: the same capture
  EXPECT_EQ(entries(tmp_), 1);
  IrdClose(r);
  EXPECT_EQ(entries(tmp_), 0);
  setenv("PATH", oldPath.c_str(), 1);
  unsetenv("TMPDIR");
}

TEST_F(Grab, NoProgramOrNoDisplayFailsCleanly) {
  // No capture program at all.
  std::string err;
  EXPECT_NE(any2any(dir_.path(), "-i grab screen n.ppm", &err, env(empty_)), 0);
  EXPECT_EQ(entries(tmp_), 0);
  // A program that writes nothing (as xwd does without a display).
  legacy_test::writeFile(empty_ + "/xwd", "#!/bin/sh\nexit 1\n");
  chmod((empty_ + "/xwd").c_str(), 0755);
  const int before = openFds();
  EXPECT_NE(any2any(dir_.path(), "-i grab screen n.ppm", &err, env(empty_ + ":/usr/bin:/bin")), 0);
  EXPECT_EQ(entries(tmp_), 0);
  EXPECT_EQ(openFds(), before);
}

// Starts Xvfb on a display it chooses; the display number once it accepts clients, or -1.
int startXvfb(pid_t& pid) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const std::string fd = std::to_string(fds[1]);
  pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "64x48x24", "-nolisten", "tcp",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string text;
  char c = 0;
  while (read(fds[0], &c, 1) == 1 && c != '\n') text += c;  // written when the server is ready
  close(fds[0]);
  return text.empty() ? -1 : std::atoi(text.c_str());
}

TEST_F(Grab, CapturesAVirtualDisplayWithXwd) {
  if (run("command -v Xvfb >/dev/null && command -v xwd >/dev/null && echo yes") != "yes\n")
    GTEST_SKIP() << "Xvfb or xwd not installed";
  pid_t pid = -1;
  const int display = startXvfb(pid);
  ASSERT_GE(display, 0);
  std::string err;
  const int rc = any2any(dir_.path(), "-i grab screen x.ppm", &err,
                         "TMPDIR='" + tmp_ + "' DISPLAY=:" + std::to_string(display));
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  ASSERT_EQ(rc, 0) << err;
  const legacy_test::Pnm p = readPnm(dir_.file("x.ppm"));
  EXPECT_EQ(p.width, 64);
  EXPECT_EQ(p.height, 48);
  EXPECT_EQ(entries(tmp_), 0);
}

}  // namespace
