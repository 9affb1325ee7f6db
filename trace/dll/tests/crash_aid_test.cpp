// crash_aid_test.cpp: the crash aid: switched on only by a trusted marker file in the
// instance's trace directory, logging a signal and the registered data, passing the
// signal on to the action it replaced (also the default action and "ignore"), and never
// writing through a link planted as its log.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "kmxtrace.h"

namespace {

// The top directory of this test process's instance. The top directory is worked out
// once per process, so every test of the process shares this one.
const std::string& top() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/kmx_trace_crash.XXXXXX";
    std::string d = ::mkdtemp(tmpl) ? tmpl : "/nonexistent";
    ::mkdir((d + "/trace").c_str(), 0700);
    ::mkdir((d + "/registry").c_str(), 0700);
    ::setenv("RQLMMTOP", d.c_str(), 1);
    ::setenv("RQLREGISTRY", (d + "/registry").c_str(), 1);
    return d;
  }();
  return dir;
}

class RemoveTop : public ::testing::Environment {
 public:
  void TearDown() override { std::system(("rm -rf '" + top() + "'").c_str()); }
};
const auto* const kRemoveTop = ::testing::AddGlobalTestEnvironment(new RemoveTop);

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

int gCalls = 0;
int gLastSignal = 0;
void countingHandler(int sig) {
  ++gCalls;
  gLastSignal = sig;
}

// The handler currently installed for sig.
void (*currentHandler(int sig))(int) {
  struct sigaction a;
  ::sigaction(sig, nullptr, &a);
  return a.sa_handler;
}

const std::string kEnabled = "kmxtrace: signal handling is enabled !!!!!!!!!!\n";

class CrashAid : public ::testing::Test {
 protected:
  void SetUp() override {
    trace_ = top() + "/trace";
    marker_ = trace_ + "/enable.sig";
    log_ = trace_ + "/enable.log";
    ::unlink(marker_.c_str());
    ::unlink(log_.c_str());
    gCalls = 0;
    gLastSignal = 0;
    ::signal(SIGUSR1, countingHandler);
    ::signal(SIGUSR2, SIG_IGN);
  }
  void TearDown() override {
    writeFile(marker_, "");
    _kmxtRestroreSignalHdlr();
    ::unlink(marker_.c_str());
    ::signal(SIGUSR1, SIG_DFL);
    ::signal(SIGUSR2, SIG_DFL);
  }

  std::string trace_, marker_, log_;
};

TEST_F(CrashAid, WithoutTheMarkerNothingIsInstalled) {
  EXPECT_EQ(_kmxtSetSignalHdlr(reinterpret_cast<void*>(1)), 0);
  EXPECT_EQ(currentHandler(SIGUSR1), countingHandler);
  EXPECT_NE(::access(log_.c_str(), F_OK), 0);
  ::raise(SIGUSR1);
  EXPECT_EQ(gCalls, 1);
}

TEST_F(CrashAid, SignalIsLoggedWithTheReportAndPassedOn) {
  writeFile(marker_, "");
  unsigned char data[17];
  for (int i = 0; i < 17; ++i) data[i] = static_cast<unsigned char>(i);
  ASSERT_EQ(_kmxtSetSignalHdlr(reinterpret_cast<void*>(1)), 0);
  EXPECT_EQ(readFile(log_), kEnabled);
  EXPECT_NE(currentHandler(SIGUSR1), countingHandler);
  unsigned char msg[] = "message";
  ASSERT_EQ(_kmxtSetSignalLogData(1, 4, 9, 42, msg, data, sizeof data), 0);

  ::raise(SIGUSR1);
  EXPECT_EQ(gCalls, 1);  // the replaced handler ran once
  EXPECT_EQ(gLastSignal, SIGUSR1);
  EXPECT_EQ(currentHandler(SIGUSR1), countingHandler);  // and is back in place
  EXPECT_EQ(readFile(log_), "kmxtrace: receive signal " + std::to_string(SIGUSR1) +
                                " !!!\n"
                                "pid " +
                                std::to_string(::getpid()) +
                                "; component base; function _BESTGETFILENAME; error code 42;\n"
                                "\t000102030405060708090a0b0c0d0e0f    ................\n"
                                "\t10" +
                                std::string(30, ' ') + "    ." + std::string(15, ' ') + "\n");
}

TEST_F(CrashAid, RestorePutsTheHandlersBack) {
  writeFile(marker_, "");
  _kmxtSetSignalHdlr(reinterpret_cast<void*>(1));
  EXPECT_NE(currentHandler(SIGUSR1), countingHandler);
  EXPECT_EQ(_kmxtRestroreSignalHdlr(), 0);
  EXPECT_EQ(currentHandler(SIGUSR1), countingHandler);
  EXPECT_EQ(currentHandler(SIGUSR2), SIG_IGN);
}

TEST_F(CrashAid, IgnoredSignalStaysIgnored) {
  writeFile(marker_, "");
  _kmxtSetSignalHdlr(nullptr);
  ::raise(SIGUSR2);
  EXPECT_EQ(readFile(log_), "kmxtrace: receive signal " + std::to_string(SIGUSR2) + " !!!\n");
  EXPECT_EQ(currentHandler(SIGUSR2), SIG_IGN);
}

TEST_F(CrashAid, DefaultActionStillTakesEffect) {
  // The replaced action is the default one: the process ends by the signal, as it would
  // have without the aid, instead of calling the default action as a function.
  EXPECT_EXIT(
      {
        ::signal(SIGUSR1, SIG_DFL);
        writeFile(marker_, "");
        _kmxtSetSignalHdlr(nullptr);
        ::raise(SIGUSR1);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGUSR1), "");
}

TEST_F(CrashAid, PlantedLogLinkIsNotFollowed) {
  const std::string victim = top() + "/victim";
  writeFile(victim, "keep");
  ASSERT_EQ(::symlink(victim.c_str(), log_.c_str()), 0);
  writeFile(marker_, "");
  _kmxtSetSignalHdlr(reinterpret_cast<void*>(1));
  ::raise(SIGUSR1);
  EXPECT_EQ(readFile(victim), "keep");
  EXPECT_EQ(gCalls, 1);
  ::unlink(log_.c_str());

  // A second name for the victim (a hard link) is refused the same way.
  ASSERT_EQ(::link(victim.c_str(), log_.c_str()), 0);
  _kmxtSetSignalHdlr(reinterpret_cast<void*>(1));
  EXPECT_EQ(readFile(victim), "keep");
}

TEST_F(CrashAid, UntrustedMarkerLeavesTheAidOff) {
  const std::string real = top() + "/real.sig";
  writeFile(real, "");
  ASSERT_EQ(::symlink(real.c_str(), marker_.c_str()), 0);
  _kmxtSetSignalHdlr(nullptr);
  EXPECT_EQ(currentHandler(SIGUSR1), countingHandler);
  ::unlink(marker_.c_str());

  if (::geteuid() != 0) GTEST_SKIP() << "a marker of another user needs root to make";
  writeFile(marker_, "");
  ASSERT_EQ(::chown(marker_.c_str(), 12345, 12345), 0);
  _kmxtSetSignalHdlr(nullptr);
  EXPECT_EQ(currentHandler(SIGUSR1), countingHandler);
}

}  // namespace
