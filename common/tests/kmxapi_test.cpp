// kmxapi_test.cpp: kmx::guard, the one conversion of exceptions into result codes at a C edge.
#include "kmxapi.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

namespace {

TEST(Guard, GivesZeroWhenTheBodyReturns) {
  bool ran = false;
  EXPECT_EQ(kmx::guard([&] { ran = true; }), 0);
  EXPECT_TRUE(ran);
}

TEST(Guard, GivesTheCodeOfAnErrorAndKeepsItsText) {
  EXPECT_EQ(kmx::guard([] { throw kmx::Error(-452, "could not open \"x\""); }), -452);
  EXPECT_EQ(kmx::guard([] { throw kmx::Error(0, "code zero"); }, -9), 0);
  const kmx::Error e(7, "could not read \"y\"");
  EXPECT_EQ(e.code(), 7);
  EXPECT_STREQ(e.what(), "could not read \"y\"");
}

TEST(Guard, GivesTheInternalCodeForAnyOtherException) {
  EXPECT_EQ(kmx::guard([] { throw std::bad_alloc(); }), -1);
  EXPECT_EQ(kmx::guard([] { throw std::runtime_error("other"); }, -901), -901);
  EXPECT_EQ(kmx::guard([] { throw 42; }, -902), -902);
}

// The value form: the body's own result, or what onError makes of the exception (null for one
// that is no std::exception).
TEST(Guard, ValueFormGivesTheResultOrTheAnswerToTheException) {
  auto answer = [](const std::exception* e) -> short {
    if (!e) return -3;
    if (auto* k = dynamic_cast<const kmx::Error*>(e)) return static_cast<short>(k->code());
    return -2;
  };
  EXPECT_EQ(kmx::guard([]() -> short { return 100; }, answer), 100);
  EXPECT_EQ(kmx::guard([]() -> short { throw kmx::Error(-805, "no package"); }, answer), -805);
  EXPECT_EQ(kmx::guard([]() -> short { throw std::bad_alloc(); }, answer), -2);
  EXPECT_EQ(kmx::guard([]() -> short { throw 42; }, answer), -3);
  auto body = []() -> short { return 0; };
  static_assert(noexcept(kmx::guard(body, answer)), "the guard lets nothing out");
}

}  // namespace
