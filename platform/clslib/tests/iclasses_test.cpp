// iclasses_test.cpp: IBuffer, IException and ITrace, the smaller classes of the class library.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "ibuffer.h"
#include "iexception.h"
#include "itrace.h"

namespace {

// The literals contain NUL bytes, so their lengths are given explicitly and checked with memcmp;
// resize(2) keeps the first two bytes.
TEST(IBuffer, HoldsAppendedBytesIncludingZeros) {
  IBuffer b("a\0b", 3);
  b.append("\0c", 2);
  ASSERT_EQ(b.size(), 5u);
  EXPECT_EQ(std::memcmp(b.data(), "a\0b\0c", 5), 0);
  b.resize(2);
  EXPECT_EQ(std::memcmp(b.data(), "a\0", 2), 0);
  b.clear();
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(IBuffer(4).size(), 4u);
}

// what() is read through the std::exception base; a text-only IException has error id 0.
TEST(IException, CarriesItsTextAndErrorId) {
  const IException e(IString("could not open \"x\""), 1117);
  const std::exception& base = e;
  EXPECT_STREQ(base.what(), "could not open \"x\"");
  EXPECT_EQ(e.errorId(), 1117u);
  EXPECT_EQ(e.text(), "could not open \"x\"");
  EXPECT_EQ(IException(IString("t")).errorId(), 0u);
}

// enable() overrides whatever KMX_ITRACE gave, and this state is process-wide, so later tests in
// the same run see the last disable(); the expected line is the process id in brackets, a space,
// the text and a newline.
TEST(ITrace, WritesOneLineWithTheProcessIdOnlyWhileEnabled) {
  ITrace::enable();
  EXPECT_TRUE(ITrace::isEnabled());
  ::testing::internal::CaptureStderr();
  ITrace::write(IString("reading \"a\""));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[" + std::to_string(::getpid()) + "] reading \"a\"\n");

  ITrace::disable();
  EXPECT_FALSE(ITrace::isEnabled());
  ::testing::internal::CaptureStderr();
  ITrace::write(IString("not written"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
