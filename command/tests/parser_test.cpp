// Tests of the command table, the normalisation and the parsers: each line goes through
// process() in-process; the result is the records the scripted back end received, or the
// output and nothing sent.
#include <gtest/gtest.h>

#include <functional>

#include "clp_test_util.h"
#include "clpmsg.h"
#include "cmdtable.h"

using namespace kmx::clp;
using clptest::CaptureStdout;
using clptest::Session;

namespace {

// The result code process returned, what it printed, and only the request records the back end
// received during this one call.
struct Outcome {
  short result;
  std::string out;
  std::vector<KMX_CMD_STRUCT> sent;
};

// Counts the session's records before the call, so the slice taken afterwards holds only the
// records this line produced.
Outcome run(const Session& s, const std::string& line) {
  size_t before = s.requests().size();
  std::vector<char> buf(line.begin(), line.end());
  // Appends 5000 NULs, which end the string and leave writable space after the text in the buffer
  // process receives.
  buf.resize(buf.size() + 5000, '\0');
  CaptureStdout cap;
  Outcome r;
  r.result = process(buf.data());
  r.out = cap.stop();
  auto all = s.requests();
  // min keeps the slice start inside the list even if it now holds fewer records than were counted
  // before.
  r.sent.assign(all.begin() + static_cast<long>(std::min(before, all.size())), all.end());
  return r;
}

// The expected syntax error: message 60's body with the command name inserted, then the syntax
// line and a line end.
std::string syntaxOf(const char* cmd, const char* syntax) { return MsgBody(60, {cmd}) + syntax + "\n"; }

// Most parsers fill the scrivel_ext member of the record, so the checks below reach it through
// this shorthand.
const _scrivel_extender_cmd_struct& g(const KMX_CMD_STRUCT& r) { return r.scrivel_ext; }

}  // namespace

// The cases give exact outputs rather than a general rule. Blank runs and tabs shrink to single
// blanks, ends are trimmed, and blanks around '.' go. A line of only blanks or tabs, or an empty
// line, returns 2, and any tabs become blanks.
TEST(GetRidBlanks, Normalises) {
  struct Case {
    std::string in, out;
    int rc;
  } cases[] = {
      {"ENABLE  TABLE  t FOR rqlimage , rqlaudio", "ENABLE TABLE t FOR rqlimage,rqlaudio", 0},
      {"enable table schema . table for rqlimage", "enable table schema.table for rqlimage", 0},
      {"? KMX0067E", "?KMX0067E", 0},
      {"\t\t\t", "   ", 2},
      {"   ", "   ", 2},
      {"", "", 2},
      {"  connect\tto   db  ", "connect to db", 0},
      {"ab , c", "ab ,c", 0},
      {"a , b", "a,b", 0},  // a blank at the second position is never kept
      {"FOR RQLVIDEO ,RQLIMAGE", "FOR RQLVIDEO,RQLIMAGE", 0},
  };
  for (const auto& c : cases) {
    std::vector<char> buf(c.in.begin(), c.in.end());
    buf.push_back('\0');
    // The buffer is rewritten in place, so the same buffer is both the input and the checked
    // output.
    EXPECT_EQ(GetRidBlanks(buf.data()), c.rc) << c.in;
    EXPECT_EQ(std::string(buf.data()), c.out) << c.in;
  }
}

TEST(Checks, SmallTests) {
  // kmxcmp ignores case. It returns 0 when the text is exactly the keyword, 1 when a blank and
  // more text follow it, and -1 when other characters run straight on from it.
  EXPECT_EQ(kmxcmp("connect to x", "CONNECT TO", 10), 1);
  EXPECT_EQ(kmxcmp("Connect To", "CONNECT TO", 10), 0);
  EXPECT_EQ(kmxcmp("CONNECT TOx", "CONNECT TO", 10), -1);
  // Both checks return 0 to accept and 1 to reject; an empty string is accepted as numeric.
  EXPECT_EQ(numeric(""), 0);
  EXPECT_EQ(numeric("12a"), 1);
  EXPECT_EQ(alphanumeric("ab12"), 0);
  EXPECT_EQ(alphanumeric("ab-1"), 1);
  // Null text and text of only blanks, tabs and line ends count as having no junk left.
  EXPECT_TRUE(NoRemainingJunk(nullptr));
  EXPECT_TRUE(NoRemainingJunk(" \t\n"));
  // 28 characters in, the last 20 out: 17 'x' followed by "abc".
  EXPECT_EQ(GetLast20Bytes(std::string(25, 'x') + "abc"), std::string(17, 'x') + "abc");
  char word[6];
  bool tooLong = false;
  // A 6-byte buffer holds at most 5 characters. "ab.c_" fits and the returned pointer sits just
  // past it. "ab.c_de" has 7, which gives null with tooLong set. Blanks alone give null and an
  // empty word.
  const char* p = GetPossiblyQualifiedWord("  ab.c_ rest", word, sizeof word, &tooLong);
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(word, "ab.c_");
  EXPECT_STREQ(p, " rest");
  EXPECT_EQ(GetPossiblyQualifiedWord("  ab.c_de rest", word, sizeof word, &tooLong), nullptr);
  EXPECT_TRUE(tooLong);
  EXPECT_EQ(GetPossiblyQualifiedWord("   ", word, sizeof word, &tooLong), nullptr);
  EXPECT_STREQ(word, "");
}

TEST(Parsers, RefusedLocally) {
  Session s("local");
  std::string s495 = Msg(495), s496 = Msg(496);
  // Each case holds a line, its exact expected output and its expected result code. Result codes
  // vary between refusals, and ATTACH and QUIT return 1.
  struct Case {
    std::string line, out;
    short result;
  } cases[] = {
      {"", "", 0},
      {"     ", Msg(67), 0},
      {"CREATE VEXO SAMPLER x", Msg(67), 0},
      {"REMOVE", Msg(67), 0},
      {"connectto db", Msg(67), 0},
      {"GET SERVER TYPE", Msg(395), 0},
      {"ACK", Msg(395), 0},
      {"RQL select * from t", Msg(395), 0},
      {"GET COLUMN ATTRIBUTES x", Msg(395), 0},
      {"? CONNECT", "", 0},
      {"CONNECT TO abcdefghi", Msg(69, {"abcdefghi"}), 0},
      {"CONNECT TO db USER u", syntaxOf("CONNECT", cmdSyntax[0]), 0},
      {"CONNECT TO", syntaxOf("CONNECT", cmdSyntax[0]), 0},
      {"START SERVER NODENUM 2a", syntaxOf("START SERVER", cmdSyntax[8]), 0},
      {"ENABLE COLUMN t c FOR RQLFPRT", Msg(59, {"RQLFPRT"}), 0},
      {"ENABLE DATABASE FOR rqlimage,,rqlaudio", Msg(59, {""}), 2},
      {"DISABLE TABLE t FOR rqlimage,,rqlaudio", Msg(56, {",", ","}), 2},
      {"REORG DATABASE FOR rqlimage,,rqlaudio", Msg(56, {",", ","}), 2},
      {"GET REFERENCED FILES FOR rqlimage,,rqlaudio", Msg(56, {",", ","}), 2},
      {"GRANT select for rqlimage on t to abcdefghi", syntaxOf("GRANT", cmdSyntax[43]), 0},
      {"ENABLE TABLE abcdefghi.t FOR rqlimage", s495, 2},
      {"ENABLE TABLE s." + std::string(19, 't') + " FOR rqlimage", s495, 2},
      {"ENABLE TABLE " + std::string(31, 's') + ".t FOR rqlimage", s496, 2},
      {"ENABLE TABLE s." + std::string(129, 't') + " FOR rqlimage", s496, 2},
      {"ENABLE COLUMN t " + std::string(31, 'c') + " FOR rqlimage", s496, 0},
      {"GET EXTENDER STATUS IN", syntaxOf("GET EXTENDER STATUS IN", msgSyntaxGetStatusTable), 0},
      {"GET EXTENDER STATUS foo", syntaxOf("GET EXTENDER STATUS", cmdSyntax[17]), 0},
      {"GET REFERENCED FILES IN t", syntaxOf("GET REFERENCED FILES IN", msgSyntaxGetReferencedFilesIn), 2},
      {"OPEN VEXO CATALOG " + std::string(101, 't') + " c", s496, 2},
      {"OPEN VEXO CATALOG t " + std::string(101, 'c'), Msg(62, {"", "t"}), 2},
      {"OPEN VEXO CATALOG t " + std::string(31, 'c'), Msg(62, {std::string(31, 'c').c_str(), "t"}), 2},
      {"ADD VEXO FEATURE " + std::string(50, 'f'),
       Msg(139, {std::string(50, 'f').c_str(), "ADD VEXO FEATURE"}), 0},
      {"ADD VEXO FEATURE " + std::string(101, 'f'), Msg(139, {"", "ADD VEXO FEATURE"}), 0},
      {"CREATE VEXO CATALOG t c MAYBE", syntaxOf("CREATE VEXO CATALOG", cmdSyntax[22]), 0},
      {"ATTACH TO " + std::string(19, 'a'),
       Msg(470, {std::string(19, 'a').c_str()}) + "\nThe subsystem name is too long \n", 1},
      {"QUIT", Msg(55, {"QUIT"}), 1},
      {"DISCONNECT SERVER FOR DATABASE db-1", syntaxOf("DISCONNECT SERVER", cmdSyntax[42]), 0},
      {"REDISTRIBUTE NODEGROUP ng AGAIN", syntaxOf("REDISTRIBUTE NODEGROUP", cmdSyntax[41]), 0},
      {"GETENV x", syntaxOf("GETENV", "GETENV"), 0},
      {"CONNECT TO db USER " + std::string(31, 'u') + " USING p",
       Msg(65, {std::string(31, 'u').c_str(), "USER"}), 2},
  };
  // Every refused line must leave the back end untouched, whatever message or result it produced.
  for (const auto& c : cases) {
    Outcome r = run(s, c.line);
    EXPECT_EQ(r.out, c.out) << c.line;
    EXPECT_EQ(r.result, c.result) << c.line;
    EXPECT_TRUE(r.sent.empty()) << c.line;
  }
}

// Extender lists after FOR produce one request per extender. An unqualified extender gets the
// schema "TAVOSYS", and a qualified one is split into schema and name.
TEST(Parsers, RequestsSent) {
  Session s("sent");
  using Check = std::function<void(const std::vector<KMX_CMD_STRUCT>&)>;
  struct Case {
    std::string line;
    size_t count;
    Check check;
  } cases[] = {
      {"ENABLE DATABASE FOR rqlimage,rqlaudio", 2,
       [](auto& v) {
         // ENABLE DATABASE is command id 2.
         EXPECT_EQ(v[0].command_id, 2);
         EXPECT_STREQ(g(v[0]).extenderSchema, "TAVOSYS");
         EXPECT_STREQ(g(v[0]).extender, "rqlimage");
         EXPECT_STREQ(g(v[1]).extender, "rqlaudio");
       }},
      {"ENABLE DATABASE FOR myschema.rqlimage USING ts1,ts2", 1,
       [](auto& v) {
         EXPECT_STREQ(g(v[0]).extenderSchema, "myschema");
         EXPECT_STREQ(g(v[0]).extender, "rqlimage");
         // The USING tablespace list is kept as one comma-joined string.
         EXPECT_STREQ(g(v[0]).tablespace, "ts1,ts2");
       }},
      {"enable table SHOP.ITEMS for rqlimage , rqlvideo with a, b", 2,
       [](auto& v) {
         EXPECT_EQ(v[0].command_id, 3);
         // With a WITH list sql holds one blank; the next case shows it stays empty without one.
         // "a, b" loses its blank in normalisation.
         EXPECT_STREQ(g(v[0]).sql, " ");
         EXPECT_STREQ(g(v[0]).table, "SHOP.ITEMS");
         EXPECT_STREQ(g(v[0]).tablespace, "a,b");
       }},
      {"ENABLE TABLE t FOR rqlimage", 1, [](auto& v) { EXPECT_STREQ(g(v[0]).sql, ""); }},
      {"ENABLE COLUMN SHOP.ITEMS PIC FOR rqlimage", 1,
       [](auto& v) {
         EXPECT_EQ(v[0].command_id, 4);
         EXPECT_STREQ(g(v[0]).column, "PIC");
         // With no file options given, fileown and filedelete both start with 'N'.
         EXPECT_EQ(g(v[0]).fileown[0], 'N');
         EXPECT_EQ(g(v[0]).filedelete[0], 'N');
       }},
      {"ENABLE COLUMN t c FOR me.RQLFPRT", 1,
       [](auto& v) {
         EXPECT_STREQ(g(v[0]).extenderSchema, "me");
         EXPECT_STREQ(g(v[0]).extender, "RQLFPRT");
       }},
      {"DISABLE DATABASE FOR rqlimage", 1,
       [](auto& v) {
         EXPECT_EQ(v[0].command_id, 18);
         // DISABLE DATABASE sets discard to 1.
         EXPECT_EQ(g(v[0]).discard, 1);
       }},
      {"DISABLE SERVER FOR rqlimage", 1, [](auto& v) { EXPECT_EQ(v[0].command_id, 40); }},
      {"GRANT select for rqlimage on t to public", 1,
       [](auto& v) {
         EXPECT_EQ(v[0].command_id, 43);
         // GRANT upper-cases the privilege, extender, table and grantee, and leaves database
         // empty. ENABLE keeps the case as typed.
         EXPECT_STREQ(g(v[0]).priv, "SELECT");
         EXPECT_STREQ(g(v[0]).extender, "RQLIMAGE");
         EXPECT_STREQ(g(v[0]).table, "T");
         EXPECT_STREQ(g(v[0]).grantee, "PUBLIC");
         EXPECT_STREQ(g(v[0]).database, "");
       }},
      {"REVOKE update for all on s.t from user bob", 1,
       [](auto& v) {
         EXPECT_EQ(v[0].command_id, 47);
         EXPECT_STREQ(g(v[0]).grantee, "BOB");
       }},
      {"CONNECT TO db USER u USING secret", 1,
       [](auto& v) {
         EXPECT_STREQ(g(v[0]).database, "db");
         EXPECT_STREQ(g(v[0]).user, "u");
         EXPECT_STREQ(g(v[0]).pw, "secret");
       }},
      {"START SERVER nodenum 2", 1, [](auto& v) { EXPECT_EQ(g(v[0]).nodenum, 2); }},
      {"START SERVER", 1, [](auto& v) { EXPECT_EQ(g(v[0]).nodenum, -1); }},
      {"GET SERVER STATUS NODENUM 3 ALL", 1,
       [](auto& v) {
         // The trailing ALL lands in the database field, next to the node number.
         EXPECT_STREQ(g(v[0]).database, "ALL");
         EXPECT_EQ(g(v[0]).nodenum, 3);
       }},
      {"DISCONNECT SERVER AT NODENUM 3 FOR DATABASE db", 1,
       [](auto& v) {
         EXPECT_EQ(v[0].command_id, 42);
         // DISCONNECT SERVER upper-cases the database name.
         EXPECT_STREQ(g(v[0]).database, "DB");
         EXPECT_EQ(g(v[0]).nodenum, 3);
       }},
      {"RECONNECT SERVER FOR DATABASE db", 1,
       [](auto& v) {
         EXPECT_EQ(v[0].command_id, 45);
         // Without a NODENUM clause the node number is -1, as for START SERVER.
         EXPECT_EQ(g(v[0]).nodenum, -1);
       }},
      {"MIGRATE DB x", 1, [](auto& v) { EXPECT_EQ(v[0].command_id, 21); }},
      {"GET VEXO CATALOG INFO", 1, [](auto& v) { EXPECT_EQ(v[0].command_id, 30); }},
      {"GET VEXO CATALOG INFORMATION", 1, [](auto& v) { EXPECT_EQ(v[0].command_id, 30); }},
      {"CATALOG VEXO COLUMN", 1,
       [](auto& v) {
         EXPECT_EQ(v[0].command_id, 33);
         // CATALOG VEXO COLUMN fills the vexo_ext member; with no FOR clause the scope is "NEW".
         EXPECT_STREQ(v[0].vexo_ext.scope, "NEW");
       }},
      {"CATALOG VEXO COLUMN FOR ALL", 1, [](auto& v) { EXPECT_STREQ(v[0].vexo_ext.scope, "ALL"); }},
      {"CREATE VEXO CATALOG s.t c ON USING ts", 1,
       [](auto& v) {
         // ON sets flag to 1, while the tablespace still goes to the scrivel_ext member.
         EXPECT_EQ(v[0].vexo_ext.flag, 1);
         EXPECT_STREQ(v[0].vexo_ext.table, "s.t");
         EXPECT_STREQ(v[0].vexo_ext.column, "c");
         EXPECT_STREQ(g(v[0]).tablespace, "ts");
       }},
      {"GET REFERENCED FILES IN SHOP.ITEMS FOR rqlimage,rqlaudio", 2,
       [](auto& v) {
         // GET REFERENCED FILES IN is id 49, with one request per listed extender.
         EXPECT_EQ(v[0].command_id, 49);
         EXPECT_STREQ(g(v[1]).extender, "rqlaudio");
       }},
      {"GET INACCESSIBLE FILES USER bob FOR rqlimage", 1,
       [](auto& v) {
         EXPECT_EQ(v[0].command_id, 54);
         EXPECT_STREQ(g(v[0]).user, "bob");
       }},
      {"GET EXTENDER STATUS COLUMN SHOP.ITEMS PIC", 1, [](auto& v) { EXPECT_EQ(v[0].command_id, 57); }},
      {"REDISTRIBUTE NODEGROUP ng continue", 1, [](auto& v) { EXPECT_STREQ(g(v[0]).cont, "CONTINUE"); }},
      {"ENABLE SERVER FOR rqlimage,me.rqlaudio WLM ENVIRONMENT w1,w2 EXTERNAL SECURITY user", 2,
       [](auto& v) {
         // ENABLE SERVER keeps the WLM list as written but upper-cases the security word. Each
         // extender carries its own schema.
         EXPECT_EQ(v[0].command_id, 39);
         EXPECT_STREQ(g(v[0]).wlm, "w1,w2");
         EXPECT_STREQ(g(v[0]).security, "USER");
         EXPECT_STREQ(g(v[1]).extenderSchema, "me");
         EXPECT_STREQ(g(v[1]).extender, "rqlaudio");
       }},
      {"'connect to db", 0, nullptr},  // a quote inside a line is no keyword
  };
  // The count is asserted first, so a check lambda only indexes records that exist. A case with
  // count 0 has no check.
  for (const auto& c : cases) {
    Outcome r = run(s, c.line);
    ASSERT_EQ(r.sent.size(), c.count) << c.line << "\n" << r.out;
    if (c.check) c.check(r.sent);
  }
}

// A word after the password is reported with message 64, the password shown as asterisks, and the
// request is still sent. The real password must not appear in the output.
TEST(Parsers, SixthConnectWordIsReportedAndSent) {
  Session s("sixth");
  Outcome r = run(s, "CONNECT TO db USER u USING p extra");
  ASSERT_EQ(r.sent.size(), 1u);
  EXPECT_EQ(r.out.rfind(Msg(64, {"extra", "********"}), 0), 0u) << r.out;
  EXPECT_EQ(r.out.find(" p "), std::string::npos);
}

TEST(Parsers, EnableTableListRefusedByHostServer) {
  Session s("host");
  // The back end's answer is exactly "---".
  s.script("3 raw ---\n");
  // The scripted back end answers ENABLE TABLE with the raw text "---". Only one request goes out
  // for the two extenders, and the output is that answer followed by ENABLE TABLE's syntax
  // message, with result 0.
  Outcome r = run(s, "ENABLE TABLE t FOR rqlimage,rqlaudio");
  EXPECT_EQ(r.sent.size(), 1u);
  EXPECT_EQ(r.out, "---" + syntaxOf("ENABLE TABLE", cmdSyntax[3]));
  EXPECT_EQ(r.result, 0);
}

TEST(Parsers, MigrateEchoHidesThePassword) {
  Session s("migrate");
  // The record keeps the real password while the echoed line replaces it with eight asterisks.
  // echoText masks the word after USING in a connect line but leaves a tablespace after USING
  // alone.
  Outcome r = run(s, "MIGRATE DATABASE db USER u USING secret");
  ASSERT_EQ(r.sent.size(), 1u);
  EXPECT_STREQ(g(r.sent[0]).pw, "secret");
  EXPECT_EQ(r.out.rfind("MIGRATE DATABASE db USER u USING ******** \n", 0), 0u) << r.out;
  EXPECT_EQ(r.out.find("secret"), std::string::npos);
  EXPECT_EQ(echoText("connect to db user u using secret"), "connect to db user u using ********");
  EXPECT_EQ(echoText("ENABLE DATABASE FOR rqlimage USING ts"), "ENABLE DATABASE FOR rqlimage USING ts");
}
