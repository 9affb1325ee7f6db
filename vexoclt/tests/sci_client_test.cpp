// sci_client_test.cpp: the client half of the call interface without a database: descriptor
// areas (sized from the run-time's records; run under the address sanitizer), the setters at
// their limits and the recorded outcome of a procedure's return code and message.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "kmxmsg.h"
#include "kmxsci.h"

namespace {

std::string lastMessage() {
  char buf[SCI_ERROR_STRING_SIZE];
  sciClntGetErrorMsg(buf, sizeof buf);
  return buf;
}

TEST(SciClientArea, SingleAndDoubledAreasHoldEveryEntryAndTwin) {
  // The eight-parameter search and the doubled three-parameter named query: every entry and
  // every twin is written, which the sanitizer checks against the allocation.
  const struct {
    int32_t vars;
    int32_t doubled;
  } cases[] = {{8, 1}, {3, 2}, {1, 1}, {0, 2}};
  for (const auto& c : cases) {
    sqlda* da = nullptr;
    ASSERT_EQ(sciClntDoAllocSqlda(&da, c.vars, c.doubled), 1);
    ASSERT_NE(da, nullptr);
    const int n = c.vars + 2;
    EXPECT_EQ(da->sqld, n);
    EXPECT_EQ(da->sqln, n);
    EXPECT_EQ(static_cast<size_t>(da->sqldabc), sqldaSize(n, c.doubled == 2));
    EXPECT_EQ(sqldaIsDoubled(da), c.doubled == 2);
    EXPECT_EQ(da->sqlvar[0].sqltype, SQL_TYP_INTEGER);
    EXPECT_EQ(da->sqlvar[0].sqldata, reinterpret_cast<char*>(&ErrorCode));
    EXPECT_EQ(da->sqlvar[1].sqltype, SQL_TYP_CSTR);
    EXPECT_EQ(da->sqlvar[1].sqllen, SCI_ERROR_STRING_SIZE);
    EXPECT_EQ(da->sqlvar[1].sqldata, ErrorString);
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(*da->sqlvar[i].sqlind, -1) << i;
      *da->sqlvar[i].sqlind = 0;
      if (c.doubled == 2) {
        sqlvar2* t = sqldaTwin(da, i);
        ASSERT_NE(t->sqldatalen, nullptr);
        EXPECT_EQ(*t->sqldatalen, 0);
        t->sqllonglen = 7;
      }
    }
    // A second allocation only resets the indicators.
    sqlda* same = da;
    EXPECT_EQ(sciClntDoAllocSqlda(&da, c.vars, c.doubled), 0);
    EXPECT_EQ(da, same);
    for (int i = 0; i < n; ++i) EXPECT_EQ(*da->sqlvar[i].sqlind, -1) << i;
    if (c.doubled == 2) {
      EXPECT_EQ(sqldaTwin(da, 0)->sqllonglen, 7);
    }
    std::free(da);
  }
}

TEST(SciClientSetters, StringsAndBlobsAtTheirLimits) {
  sqlda* da = nullptr;
  ASSERT_EQ(sciClntDoAllocSqlda(&da, 9, 2), 1);
  const struct {
    size_t length;
    size_t kept;
  } strings[] = {{4000, 3999}, {3999, 3999}, {0, 0}, {5000, 3999}};
  for (const auto& s : strings) {
    const std::string value(s.length, 'x');
    sciClntDoSetCstr(da, 0, value.c_str());
    EXPECT_EQ(da->sqlvar[2].sqldata, sciClntBuf(0));
    EXPECT_EQ(std::strlen(da->sqlvar[2].sqldata), s.kept) << s.length;
    EXPECT_EQ(da->sqlvar[2].sqllen, static_cast<int16_t>(s.kept + 1)) << s.length;
  }
  sciClntDoSetCstrTmp(da, 7);
  EXPECT_EQ(da->sqlvar[9].sqldata, sciClntBuf(7));
  EXPECT_EQ(da->sqlvar[9].sqllen, SCI_BUFFER_SIZE);
  // Parameter 8 has no buffer: the setter leaves the entry without data.
  EXPECT_EQ(sciClntBuf(8), nullptr);
  EXPECT_EQ(sciClntBuf(-3), nullptr);
  sciClntDoSetCstr(da, 8, "lost");
  EXPECT_EQ(da->sqlvar[10].sqldata, nullptr);

  char out[64];
  sciClntDoSetCstrRet(da, 1, out, 40000);
  EXPECT_EQ(da->sqlvar[3].sqldata, out);
  EXPECT_EQ(da->sqlvar[3].sqllen, 32767);
  char blob[16];
  sciClntDoSetBlob(da, 2, blob, 10, 16);
  EXPECT_EQ(da->sqlvar[4].sqldata, blob);
  EXPECT_EQ(da->sqlvar[4].sqllen, 0);
  EXPECT_EQ(sqldaTwin(da, 4)->sqllonglen, 16);
  EXPECT_EQ(*sqldaTwin(da, 4)->sqldatalen, 10);
  sciClntDoSetBlobRet(da, 3, blob, 16);
  EXPECT_EQ(*sqldaTwin(da, 5)->sqldatalen, 16);
  // The setters change neither the type nor the indicator.
  for (int i = 2; i < 6; ++i) {
    EXPECT_EQ(*da->sqlvar[i].sqlind, -1);
    EXPECT_EQ(da->sqlvar[i].sqltype, SQL_TYP_INTEGER);
  }
  std::free(da);
}

TEST(SciClientErrors, ReturnCodesBecomeCatalogueMessages) {
  const std::string a = "alpha", b = "beta";
  const std::string msg3 =
      _bestGetMessage(3, KMXMSGLIST[3], "kmxmsg.cat", "x", "", "", "", "", "", "", "", "");
  const struct {
    int32_t code;
    std::string parms;
    std::string expected;
  } cases[] = {
      {145, a + '\xff' + b,
       _bestGetMessage(145, KMXMSGLIST[145], "kmxmsg.cat", "alpha", "beta", "", "", "", "", "", "", "")},
      {3, "x", msg3},
      {533, "zvQueryNameCreate()",
       _bestGetMessage(533, KMXMSGLIST[533], "kmxmsg.cat", "zvQueryNameCreate()", "", "", "", "", "", "", "",
                       "")},
      // A procedure's message of several inserts comes formatted already (without the final
      // line end): the same text as its inserts would give.
      {98, "KMX0098E: The user does not have \"DELETE\" authority on table \"TAVOSYS.VEXOQUERIES\".",
       _bestGetMessage(98, KMXMSGLIST[98], "kmxmsg.cat", "DELETE", "TAVOSYS.VEXOQUERIES", "", "", "", "", "",
                       "", "")},
      {98, "DELETE\xffTAVOSYS.VEXOQUERIES",
       _bestGetMessage(98, KMXMSGLIST[98], "kmxmsg.cat", "DELETE", "TAVOSYS.VEXOQUERIES", "", "", "", "", "",
                       "", "")},
      // The identifier of another message is an insert like any other.
      {171, "KMX0098E: x",
       _bestGetMessage(171, KMXMSGLIST[171], "kmxmsg.cat", "KMX0098E: x", "", "", "", "", "", "", "", "")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sciClntSetError(c.code, c.parms.c_str()), -1);
    int32_t sqlcode = 1, usercode = 0;
    EXPECT_EQ(sciClntGetErrorCode(&sqlcode, &usercode), 0);
    EXPECT_EQ(sqlcode, 0);
    EXPECT_EQ(usercode, c.code);
    EXPECT_EQ(lastMessage(), c.expected);
    EXPECT_EQ(ErrorCode, 0);
  }
  // A negative code and one above the catalogue have no text of their own: the outcome is
  // "ERROR NO MSG" as it stands, once, whatever inserts came with it.
  const struct {
    int32_t code;
    const char* parms;
  } uncatalogued[] = {
      {-7, nullptr},
      {-1,
       "a\xff"
       "b"},
      {536, ""},
      {INT32_MIN, "x"},
      {INT32_MAX, nullptr},
  };
  for (const auto& c : uncatalogued) {
    EXPECT_EQ(sciClntSetError(c.code, c.parms), -1);
    int32_t sqlcode = 1, usercode = 0;
    sciClntGetErrorCode(&sqlcode, &usercode);
    EXPECT_EQ(sqlcode, 0);
    EXPECT_EQ(usercode, c.code);
    EXPECT_EQ(lastMessage(), "ERROR NO MSG") << c.code;
    EXPECT_EQ(ErrorCode, 0);
  }
  // The last catalogued number still has its text.
  EXPECT_EQ(sciClntSetError(535, nullptr), -1);
  EXPECT_EQ(lastMessage().compare(0, 10, KMXMSGLIST[535], 10), 0) << lastMessage();
  // A code of 0 clears the outcome.
  EXPECT_EQ(sciClntSetError(0, "ignored"), 0);
  EXPECT_EQ(lastMessage(), "");
}

TEST(SciClientErrors, MessageBuffersAndLongNames) {
  sciClntSetError(145, "a");
  const std::string whole = lastMessage();
  ASSERT_GT(whole.size(), 9u);
  char small[10];
  std::memset(small, 'z', sizeof small);
  sciClntGetErrorMsg(small, sizeof small);
  EXPECT_EQ(std::string(small), whole.substr(0, 9));
  char untouched[4] = "abc";
  sciClntGetErrorMsg(untouched, 0);
  EXPECT_STREQ(untouched, "abc");

  // A name of 256 characters is refused before anything, and the last outcome stays.
  sqlda* da = nullptr;
  sciClntDoAllocSqlda(&da, 1, 1);
  EXPECT_EQ(sciClntDoCall(std::string(256, 'P').c_str(), da), -1);
  EXPECT_EQ(lastMessage(), whole);
  std::free(da);
}

}  // namespace
