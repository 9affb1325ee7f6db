// sqlmsg_test.cpp: message texts of SQLCAs and SQLSTATEs (sqlaintp, sqlogstt) and the line-width
// rule; no database needed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "rqlapp.h"

namespace {

// Builds an SQLCA as the server would leave it: cleared, then the code, the five state characters
// (no NUL copied) and the raw token bytes, with their count in sqlerrml.
sqlca make(int32_t code, const char* state, const std::string& tokens) {
  sqlca ca;
  sqlcaClear(&ca);
  ca.sqlcode = code;
  std::memcpy(ca.sqlstate, state, 5);
  std::memcpy(ca.sqlerrmc, tokens.data(), tokens.size());
  ca.sqlerrml = static_cast<int16_t>(tokens.size());
  return ca;
}

// buf is filled with '#' first, so a missing terminator or a write past size shows. An rc of -1
// (text cut) still yields the buffer's text; any rc of -2 or lower yields "". With the default
// width 0, the expected texts below come out as one line.
std::string text(sqlca ca, short size = 1024, short width = 0, int* rc = nullptr) {
  char buf[2100];
  std::memset(buf, '#', sizeof buf);
  int r = sqlaintp(buf, size, width, &ca);
  if (rc) *rc = r;
  return r == -2 || r < -2 ? "" : std::string(buf);
}

// Tokens separated by an 0xFF byte fill the quoted places in order: -551 takes three and -452 two.
// An unknown code such as -99999 still gets its number and a generic sentence. Every text ends
// with two blanks and SQLSTATE=.
TEST(Sqlaintp, TextsOfCodes) {
  struct Case {
    int32_t code;
    const char* state;
    std::string tokens;
    const char* expected;
  } cases[] = {
      {-805, "51002", "TAVOSYS.KMXBADM3",
       "SQL0805N  Package \"TAVOSYS.KMXBADM3\" was not found.  SQLSTATE=51002"},
      {-1106, "42724", "KMXBRPC.DLL!RQLOMXPXN",
       "SQL1106N  The library or entry of procedure \"KMXBRPC.DLL!RQLOMXPXN\" cannot be loaded.  "
       "SQLSTATE=42724"},
      {-1024, "08003", "", "SQL1024N  A database connection does not exist.  SQLSTATE=08003"},
      {-31, "58030", "/opt/kmx/bin/kmxbadm3.bnd",
       "SQL0031N  The bind file \"/opt/kmx/bin/kmxbadm3.bnd\" cannot be read.  SQLSTATE=58030"},
      {-1031, "58031", "", "SQL1031N  The database directory cannot be found.  SQLSTATE=58031"},
      {-551, "42501", std::string("JOE\xFFSELECT\xFFT1", 13),
       "SQL0551N  \"JOE\" does not have the authority to perform \"SELECT\" on \"T1\".  SQLSTATE=42501"},
      {-452, "428A1",
       std::string("/tmp/a.bmp\xFF"
                   "File exists",
                   22),
       "SQL0452N  Unable to access the file \"/tmp/a.bmp\" of a host variable: File exists.  SQLSTATE=428A1"},
      {100, "02000", "",
       "SQL0100W  No row was found for the fetch, update or delete, or the result of the query is empty.  "
       "SQLSTATE=02000"},
      {-7, "42601", "syntax error at or near \"FRM\"",
       "SQL0007N  syntax error at or near \"FRM\"  SQLSTATE=42601"},
      {-99999, "58004", "", "SQL99999N  An error occurred.  SQLSTATE=58004"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(make(c.code, c.state, c.tokens)), c.expected) << c.code;
}

TEST(Sqlaintp, LineWidthBreaksAtBlanks) {
  int rc = 0;
  // At width 20 the return value is the text's length. Every line, the last included, ends in a
  // newline and holds at most 20 characters, and the -1106 text needs more than four lines.
  const std::string t = text(make(-1106, "42724", "KMXBRPC.DLL!RQLOMXPXN"), 1024, 20, &rc);
  EXPECT_EQ(rc, static_cast<int>(t.size()));
  size_t start = 0, lines = 0;
  for (size_t nl; (nl = t.find('\n', start)) != std::string::npos; start = nl + 1, ++lines)
    EXPECT_LE(nl - start, 20u) << t;
  EXPECT_EQ(start, t.size()) << "every line ends with a line end";
  EXPECT_GT(lines, 4u);
  // A word longer than a line is cut.
  const std::string w = text(make(-7, "42601", std::string(30, 'x')), 1024, 10);
  // 30 x's at width 10 must come out as full 10-character pieces, each followed by a newline.
  EXPECT_NE(w.find(std::string(10, 'x') + "\n" + std::string(10, 'x') + "\n"), std::string::npos) << w;
}

// Size 10 keeps nine characters plus the NUL ("SQL0805N ") and leaves buf[10] unwritten. Each bad
// argument has its own code: a null buffer gives -6, size 0 gives -7, a negative width -4, SQLCODE
// 0 -2, and an SQLCA of zero bytes never set up by sqlcaClear -5.
TEST(Sqlaintp, BuffersAndArguments) {
  sqlca ca = make(-805, "51002", "P");
  char buf[16];
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(sqlaintp(buf, 10, 0, &ca), -1);  // cut and terminated within the size
  EXPECT_EQ(std::string(buf), "SQL0805N ");
  EXPECT_EQ(buf[10], '#');
  EXPECT_EQ(sqlaintp(nullptr, 10, 0, &ca), -6);
  EXPECT_EQ(sqlaintp(buf, 0, 0, &ca), -7);
  EXPECT_EQ(sqlaintp(buf, 10, -1, &ca), -4);
  sqlca ok = make(0, "00000", "");
  EXPECT_EQ(sqlaintp(buf, 10, 0, &ok), -2);
  sqlca junk;
  std::memset(&junk, 0, sizeof junk);
  EXPECT_EQ(sqlaintp(buf, 10, 0, &junk), -5);
}

// sqlogstt returns the length of the text it wrote. The state is passed with its NUL, and a null
// state gives -2.
TEST(Sqlogstt, TextsOfStates) {
  struct Case {
    const char* state;
    const char* expected;
  } cases[] = {
      {"42724", "SQLSTATE 42724: A syntax error or access rule violation occurred."},
      {"08003", "SQLSTATE 08003: A connection error occurred."},
      {"38T01", "SQLSTATE 38T01: An external function or procedure failed."},
      {"ZZ999", "SQLSTATE ZZ999: An error of an unknown class occurred."},
  };
  for (const auto& c : cases) {
    char buf[200];
    char state[6];
    std::memcpy(state, c.state, 6);
    EXPECT_EQ(sqlogstt(buf, sizeof buf, 0, state), static_cast<int>(std::strlen(c.expected)));
    EXPECT_EQ(std::string(buf), c.expected);
  }
  char buf[8];
  EXPECT_EQ(sqlogstt(buf, sizeof buf, 0, nullptr), -2);
}

}  // namespace
