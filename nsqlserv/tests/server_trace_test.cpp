// server_trace_test.cpp: the request server's trace stream: switches, the ring and its
// flush order, file names, and appends from many threads at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server_trace.h"

namespace {

class TraceFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kmxtrace.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    base_ = dir_ + "/MYDB";
  }
  void TearDown() override {
    std::remove((base_ + ".trc").c_str());
    ::rmdir(dir_.c_str());
  }
  std::vector<std::string> lines() const {
    std::ifstream in(base_ + ".trc");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  std::string dir_, base_;
};

TEST_F(TraceFile, OffWritesNothingAnywhere) {
  KmxTrace t;
  t.filename(IString(base_.c_str()));
  t.echo(1);
  t.buffered(0);
  t.file(1);
  ::testing::internal::CaptureStderr();
  t << "hidden" << 5 << kendl;
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  t.file(0);
  EXPECT_TRUE(lines().empty());
}

TEST_F(TraceFile, RingKeepsTheLastLinesInOrder) {
  {
    KmxTrace t;
    t.filename(IString(base_.c_str()));
    EXPECT_EQ(t.traceFileName(), IString((base_ + ".trc").c_str()));
    t.start();
    t.file(1);  // buffered by default
    for (int i = 0; i < 150; ++i) t << "line " << i << kendl;
    EXPECT_TRUE(lines().empty());  // nothing before a flush
    t.flush();
    t.count(50);  // the ring never shrinks: no second flush happens here
  }
  // The flush above and the one of the destructor each write the ring once.
  std::vector<std::string> l = lines();
  ASSERT_EQ(l.size(), 200u);
  EXPECT_EQ(l[0], "");  // the slot of the line under construction comes first
  EXPECT_EQ(l[1], "line 51");
  EXPECT_EQ(l[99], "line 149");
  EXPECT_EQ(l[101], "line 51");
}

TEST_F(TraceFile, UnbufferedLinesReachTheFileAtOnce) {
  KmxTrace t;
  t.filename(IString(base_.c_str()));
  t.start();
  t.buffered(0);
  t.file(1);
  t << "::: "
    << "CONNECT"
    << "(" << 4L << ")" << kendl;
  std::vector<std::string> l = lines();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0], "::: CONNECT(4)");
}

// A new name with the file open sends the following lines to the new file; the same name
// again keeps the file open.
TEST_F(TraceFile, RenameWithTheFileOpenOpensTheNewFile) {
  const std::string other = dir_ + "/OTHER";
  {
    KmxTrace t;
    t.filename(IString(base_.c_str()));
    t.start();
    t.buffered(0);
    t.file(1);
    t << "first" << kendl;
    t.filename(IString(base_.c_str()));  // the same name: still open
    t << "second" << kendl;
    t.filename(IString(other.c_str()));
    t << "third" << kendl;
    std::ifstream in(other + ".trc");
    std::string l;
    ASSERT_TRUE(std::getline(in, l)) << "the new file was not opened";
    EXPECT_EQ(l, "third");
  }
  EXPECT_EQ(lines(), (std::vector<std::string>{"first", "second"}));
  std::remove((other + ".trc").c_str());
}

TEST(Trace, FileWithoutANameStaysOff) {
  KmxTrace t;
  t.start();
  t.file(1);
  t << "x" << kendl;  // must not crash or write anywhere
  t.flush();
  SUCCEED();
}

TEST_F(TraceFile, ConcurrentAppendsLoseNothing) {
  {
    KmxTrace t;
    t.filename(IString(base_.c_str()));
    t.start();
    t.buffered(0);
    t.file(1);
    std::vector<std::thread> th;
    for (int k = 0; k < 8; ++k)
      th.emplace_back([&t, k] {
        for (int i = 0; i < 500; ++i)
          t << std::string("thread-" + std::to_string(k) + "-line").c_str() << kendl;
      });
    for (auto& x : th) x.join();
  }
  // Pieces of lines may interleave; no piece is lost or torn.
  std::ifstream in(base_ + ".trc");
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  size_t pieces = 0;
  for (size_t at = text.find("thread-"); at != std::string::npos; at = text.find("thread-", at + 1)) {
    ++pieces;
    EXPECT_EQ(text.compare(at + 8, 5, "-line"), 0);
  }
  EXPECT_EQ(pieces, 4000u);
  EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), 4000u);
}

}  // namespace
