// dialect_test.cpp: the text rewrites of the RQL dialect translator, case by case.
#include <gtest/gtest.h>

#include "dialect.h"

using kmx::rql::translateStatement;

TEST(Dialect, Smoke) {
  auto r = translateStatement("SELECT 1 FROM x FOR FETCH ONLY");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], "SELECT 1 FROM x FOR READ ONLY");
}
