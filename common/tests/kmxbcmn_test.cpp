// kmxbcmn_test.cpp: the umbrella header stands on its own and brings every service.
#include "kmxbcmn.h"

#include <gtest/gtest.h>

TEST(Umbrella, DeclaresListsMapsStringsAndMessages) {
  KmxList list;
  KmxIntMap map;
  char text[] = "abc";
  EXPECT_EQ(list.numberOfElements() + map.numberOfElements(), 0);
  EXPECT_STREQ(convertToUpper(text), "ABC");
  EXPECT_STREQ(_bestGetMessage(9, KMX0009E_msg, "kmxmsg.dll", nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr),
               KMXMSGLIST[9]);
}
