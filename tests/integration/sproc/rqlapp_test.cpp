// rqlapp_test.cpp: the embedded-SQL run-time (librqlapp) on a throw-away instance: packages
// (-805, binding from bind files, GRANT EXECUTE ON PACKAGE, the bind-and-retry path), static
// statements with host variables of every type, DESCRIBE into single and doubled areas, the
// database directory scan, the caller's authorities and the edition probe.
//
// Divided into: helpers; packages; host variables; DESCRIBE; directory; authorities; edition
// probe.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "rql_fixture.h"
#include "rqlapp.h"
#include "sqlda_area.h"
#include "testproc_entries.h"

namespace kmx::rql::test {
namespace {

// The server finds the test procedures as $KMXPATH/lib/librqltestproc.so; the instance's server
// takes KMXPATH from this process when the test environment starts it.
[[maybe_unused]] const bool kKmxPathSet = (::setenv("KMXPATH", RQLTEST_KMXPATH, 1), true);

std::string tokens(const sqlca& ca) { return std::string(ca.sqlerrmc, static_cast<size_t>(ca.sqlerrml)); }
std::string bindFile(const std::string& pkg) { return std::string(RQLTEST_BND_DIR) + "/" + pkg + ".bnd"; }

// A scratch file that is removed at the end of the test.
struct TempFile {
  explicit TempFile(const std::string& text) {
    char tmpl[] = "/tmp/rqlapp_testXXXXXX";
    const int fd = ::mkstemp(tmpl);
    path = tmpl;
    if (fd >= 0) {
      (void)!::write(fd, text.data(), text.size());
      ::close(fd);
    }
  }
  ~TempFile() { std::remove(path.c_str()); }
  std::string path;
};

class App : public ::testing::Test {
 protected:
  void SetUp() override {
    registerTestProcedures();
    ASSERT_EQ(rqlaConnectTo(ThrowAwayInstance::shared().database().c_str(), nullptr, nullptr, &ca), 0)
        << tokens(ca);
  }
  void TearDown() override {
    sqlca c;
    rqlaConnectReset(&c);
  }
  sqlca ca;
};

// ---- packages ----

constexpr char kProbe[] = "SELECT USER FROM (VALUES(1)) AS oneRowTab";

TEST_F(App, UnboundPackageFailsUntilBoundThenTheRetrySucceeds) {
  Area out(1, false);
  out.set(0, 461, 19, "");
  ASSERT_EQ(rqlaExecute("KMXBADM3", kProbe, nullptr, out.da, &ca), -805);
  EXPECT_EQ(std::string(ca.sqlstate, 5), "51002");
  EXPECT_EQ(tokens(ca), "TAVOSYS.KMXBADM3");
  Area none(1, false);
  none.set(0, 497, 4, i32(1));
  EXPECT_EQ(rqlaCall("KMXBADM3", "RQLTESTPROC.DLL!ChangeAll", none.da, &ca), -805);
  EXPECT_EQ(asI32(none.data(0)), 1);

  // The bind-and-retry path: bind, grant, repeat.
  EXPECT_EQ(sqlabndx(bindFile("kmxbadm3").c_str(), "NUL", nullptr, &ca), 0);
  ASSERT_EQ(ca.sqlcode, 0) << tokens(ca);
  EXPECT_EQ(rqlaExecImmediate(nullptr, "GRANT EXECUTE ON PACKAGE TAVOSYS.KMXBADM3 TO PUBLIC", &ca), 0)
      << tokens(ca);
  ASSERT_EQ(rqlaExecute("KMXBADM3", kProbe, nullptr, out.da, &ca), 0) << tokens(ca);
  EXPECT_FALSE(cstr(out.data(0), 19).empty());
  EXPECT_EQ(rqlaCall("KMXBADM3", "RQLTESTPROC.DLL!ChangeAll", none.da, &ca), 0) << tokens(ca);

  // The binding is the database's: another connection sees it.
  ASSERT_EQ(rqlaConnectReset(&ca), 0);
  ASSERT_EQ(rqlaConnectTo(ThrowAwayInstance::shared().database().c_str(), nullptr, nullptr, &ca), 0);
  EXPECT_EQ(rqlaExecute("TAVOSYS.KMXBADM3", kProbe, nullptr, out.da, &ca), 0) << tokens(ca);
}

TEST_F(App, PackagesWithoutABinderAreBoundWithTheDatabase) {
  Area out(1, false);
  out.set(0, 461, 19, "");
  for (const char* pkg : {"KMXCALL3", "KMXQADM3"})
    EXPECT_EQ(rqlaExecute(pkg, kProbe, nullptr, out.da, &ca), 0) << pkg;
}

TEST_F(App, BindFilesAreReadNeverRun) {
  Connection db;
  db.execOk("CREATE TABLE BINDVICTIM (X INTEGER)");
  TempFile sqlText("DROP TABLE BINDVICTIM\n");
  TempFile badName("RQLBIND 1\nPACKAGE X;DROP TABLE BINDVICTIM\n");
  TempFile longName("RQLBIND 1\nPACKAGE TAVOSYS.MUCHTOOLONG\n");
  TempFile msg("");
  std::string missing = bindFile("nosuch");
  for (std::string* f : {&sqlText.path, &badName.path, &longName.path, &missing}) {
    EXPECT_EQ(sqlabndx(f->c_str(), msg.path.c_str(), nullptr, &ca), 0) << *f;
    EXPECT_EQ(ca.sqlcode, -31) << *f;
  }
  std::ifstream in(msg.path);
  std::string line;
  std::getline(in, line);
  EXPECT_NE(line.find("nosuch"), std::string::npos) << line;  // the message file says what failed
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM BINDVICTIM"), "0");
  EXPECT_EQ(sqlabndx(nullptr, nullptr, nullptr, &ca), 0);
  EXPECT_EQ(ca.sqlcode, -31);
  EXPECT_EQ(rqlaExecImmediate(nullptr, "GRANT EXECUTE ON PACKAGE TAVOSYS.NEVERBND TO PUBLIC", &ca), -204);
}

// ---- host variables ----

TEST_F(App, HostVariablesOfEveryTypeGoInAndComeBack) {
  ASSERT_EQ(rqlaExecImmediate(nullptr,
                              "CREATE TABLE HV (S VARCHAR(20), C CHAR(6), L LONG VARCHAR, I INTEGER, "
                              "M SMALLINT, D DOUBLE, B BLOB(1 K))",
                              &ca),
            0)
      << tokens(ca);
  Area in(7, true);
  in.set(0, 461, 20, std::string("text\0", 5));
  in.set(1, 453, 6, "ab    ");
  in.set(2, 457, 40, i16(4) + "long");
  in.set(3, 497, 4, i32(-7));
  in.set(4, 501, 2, i16(12));
  in.set(5, 481, 8, f64(2.5));
  in.set(6, 405, 0, i32(3) + std::string("\x00\x01\xFF", 3), 0, 16);
  ASSERT_EQ(rqlaExecute(nullptr, "INSERT INTO HV VALUES (?, ?, ?, ?, ?, ?, ?)", in.da, nullptr, &ca), 0)
      << tokens(ca);
  EXPECT_EQ(ca.sqlerrd[2], 1);

  Area out(7, true);
  out.set(0, 461, 20, "");
  out.set(1, 453, 6, "");
  out.set(2, 457, 40, "");
  out.set(3, 497, 4, "");
  out.set(4, 501, 2, "");
  out.set(5, 481, 8, "");
  out.set(6, 405, 0, "", 0, 16);
  ASSERT_EQ(rqlaExecute(nullptr, "SELECT S, C, L, I, M, D, B FROM HV", nullptr, out.da, &ca), 0)
      << tokens(ca);
  EXPECT_EQ(cstr(out.data(0), 20), "text");
  EXPECT_EQ(std::string(out.data(1), 6), "ab    ");
  EXPECT_EQ(std::string(out.data(2), 6), i16(4) + "long");
  EXPECT_EQ(asI32(out.data(3)), -7);
  EXPECT_EQ(std::string(out.data(4), 2), i16(12));
  EXPECT_EQ(std::string(out.data(5), 8), f64(2.5));
  EXPECT_EQ(std::string(out.data(6), 7), i32(3) + std::string("\x00\x01\xFF", 3));
  for (int i = 0; i < 7; ++i) EXPECT_EQ(out.ind(i), 0) << i;
  EXPECT_TRUE(out.guardsIntact());
}

TEST_F(App, SingleRowRulesNullsAndCutStrings) {
  ASSERT_EQ(rqlaExecImmediate(nullptr, "CREATE TABLE SR (K INTEGER, V VARCHAR(30))", &ca), 0) << tokens(ca);
  ASSERT_EQ(
      rqlaExecImmediate(nullptr, "INSERT INTO SR VALUES (1, 'a fairly long text'), (2, NULL), (3, 'x')", &ca),
      0)
      << tokens(ca);
  struct Case {
    const char* what;
    const char* sql;
    bool indicator;
    int32_t sqlcode;
    int16_t ind;
    const char* value;
  } cases[] = {
      {"value", "SELECT V FROM SR WHERE K = 3", true, 0, 0, "x"},
      {"cut to the declared length", "SELECT V FROM SR WHERE K = 1", true, 0, 18, "a fairl"},
      {"null", "SELECT V FROM SR WHERE K = 2", true, 0, -1, ""},
      {"null without indicator", "SELECT V FROM SR WHERE K = 2", false, -305, 0, ""},
      {"no row", "SELECT V FROM SR WHERE K = 9", true, 100, 0, ""},
      {"more than one row", "SELECT V FROM SR", true, -811, 0, ""},
  };
  for (const Case& c : cases) {
    Area out(1, false);
    out.set(0, 461, 8, "");
    if (!c.indicator) out.da->sqlvar[0].sqlind = nullptr;
    EXPECT_EQ(rqlaExecute(nullptr, c.sql, nullptr, out.da, &ca), c.sqlcode) << c.what << ": " << tokens(ca);
    if (c.sqlcode == 0) {
      EXPECT_EQ(out.ind(0), c.ind) << c.what;
      if (c.ind >= 0) {
        EXPECT_EQ(cstr(out.data(0), 8), c.value) << c.what;
      }
    }
    EXPECT_TRUE(out.guardsIntact()) << c.what;
  }
}

TEST_F(App, CursorsFetchEveryRowInOrder) {
  ASSERT_EQ(rqlaExecImmediate(nullptr, "CREATE TABLE CUR (K INTEGER, V VARCHAR(10))", &ca), 0) << tokens(ca);
  ASSERT_EQ(rqlaExecImmediate(
                nullptr, "INSERT INTO CUR VALUES (1, 'one'), (2, 'two'), (3, 'three'), (4, 'four')", &ca),
            0);
  Area in(1, false);
  in.set(0, 497, 4, i32(1));
  int cursor = 0;
  ASSERT_EQ(
      rqlaOpen(nullptr, "SELECT K, V FROM CUR WHERE K > ? ORDER BY K FOR FETCH ONLY", in.da, &cursor, &ca), 0)
      << tokens(ca);
  Area out(2, false);
  out.set(0, 497, 4, "");
  out.set(1, 461, 11, "");
  std::string seen;
  while (rqlaFetch(cursor, out.da, &ca) == 0)
    seen += std::to_string(asI32(out.data(0))) + cstr(out.data(1), 11) + ";";
  EXPECT_EQ(ca.sqlcode, 100);
  EXPECT_EQ(seen, "2two;3three;4four;");
  EXPECT_EQ(rqlaClose(cursor, &ca), 0);
  EXPECT_EQ(rqlaFetch(cursor, out.da, &ca), -501);
  EXPECT_EQ(rqlaClose(cursor, &ca), -501);
  EXPECT_EQ(rqlaOpen("KMXDIST3", "SELECT K FROM CUR", nullptr, &cursor, &ca), -805);  // not bound
  EXPECT_EQ(rqlaOpen(nullptr, "SELECT K FROM NOSUCHTABLE", nullptr, &cursor, &ca), -204);
}

TEST_F(App, UnitOfWorkEndsWithCommitOrRollback) {
  ASSERT_EQ(rqlaExecImmediate(nullptr, "CREATE TABLE UOW (K INTEGER)", &ca), 0);
  ASSERT_EQ(rqlaCommit(&ca), 0);
  ASSERT_EQ(rqlaExecImmediate(nullptr, "INSERT INTO UOW VALUES (1)", &ca), 0);
  ASSERT_EQ(rqlaRollback(&ca), 0);
  ASSERT_EQ(rqlaExecImmediate(nullptr, "INSERT INTO UOW VALUES (2)", &ca), 0);
  ASSERT_EQ(rqlaCommit(&ca), 0);
  ASSERT_EQ(rqlaExecImmediate(nullptr, "INSERT INTO UOW VALUES (3)", &ca), 0);
  ASSERT_EQ(rqlaConnectReset(&ca), 0);  // the open unit of work rolls back
  Connection db;
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM UOW"), "1");
  EXPECT_EQ(db.scalar("SELECT MAX(K) FROM UOW"), "2");
}

// ---- DESCRIBE ----

TEST_F(App, DescribeReportsTypesAndDistinctTypeNames) {
  Connection db;
  db.execOk("CREATE DISTINCT TYPE TAVOSYS.DESCIMG AS VARCHAR(250) WITH COMPARISONS");
  db.execOk("CREATE TABLE TAVOSYS.DESCT (PIC TAVOSYS.DESCIMG, N INTEGER NOT NULL, B BLOB(2 K))");
  Area d(3, true);
  ASSERT_EQ(rqlaDescribe(nullptr, "SELECT PIC, N, B FROM TAVOSYS.DESCT", d.da, &ca), 0) << tokens(ca);
  ASSERT_EQ(d.da->sqld, 3);
  auto twinName = [&](int i) {
    const sqlname& n = sqldaTwin(d.da, i)->sqldatatype_name;
    return std::string(n.data, static_cast<size_t>(n.length));
  };
  EXPECT_EQ(twinName(0), "TAVOSYS.DESCIMG");
  EXPECT_EQ(twinName(1), "");
  EXPECT_EQ(d.da->sqlvar[1].sqltype, 496);  // NOT NULL: even code
  EXPECT_EQ(SQL_TYP_BASE(d.da->sqlvar[2].sqltype), SQL_TYP_BLOB);
  // The large object's length is the catalog's.
  EXPECT_EQ(std::to_string(sqldaTwin(d.da, 2)->sqllonglen),
            db.scalar("SELECT LENGTH FROM SYSCAT.COLUMNS WHERE TABNAME = 'DESCT' AND COLNAME = 'B'"));
  EXPECT_EQ(std::string(d.da->sqlvar[1].sqlname.data, static_cast<size_t>(d.da->sqlvar[1].sqlname.length)),
            "N");

  struct Room {
    int sqln;
    bool doubled;
    int32_t sqlcode;
  } rooms[] = {{2, false, 236}, {2, true, 237}};
  for (const Room& r : rooms) {
    Area small(r.sqln, r.doubled);
    EXPECT_EQ(rqlaDescribe(nullptr, "SELECT PIC, N, B FROM TAVOSYS.DESCT", small.da, &ca), r.sqlcode);
    EXPECT_EQ(small.da->sqld, 3);
  }
}

// ---- directory ----

TEST(Directory, ListsTheInstancesDatabases) {
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  ASSERT_EQ(inst.rql({"db", "create", "DIRTWO"}).status, 0);
  sqlca ca;
  unsigned short handle = 0, count = 0;
  ASSERT_EQ(sqledosd("", &handle, &count, &ca), 0) << tokens(ca);
  std::vector<std::string> names;
  sqledinfo* e = nullptr;
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(sqledgne(handle, &e, &ca), 0);
    names.emplace_back(e->dbname, 8);
    EXPECT_EQ(std::string(e->alias, 8), names.back());
  }
  EXPECT_EQ(sqledgne(handle, &e, &ca), 1014);
  EXPECT_EQ(sqledcls(handle, &ca), 0);
  EXPECT_EQ(sqledgne(handle, &e, &ca), -1);
  std::string db = inst.database();
  db.resize(8, ' ');
  EXPECT_NE(std::find(names.begin(), names.end(), db), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "DIRTWO  "), names.end());
  EXPECT_EQ(sqledosd("/elsewhere", &handle, &count, &ca), -1031);
}

// ---- authorities ----

TEST_F(App, AuthoritiesFollowTheServersRoles) {
  sql_authorizations a;
  std::memset(&a, 0x55, sizeof a);
  ASSERT_EQ(sqlgadau(&a, &ca), 0) << tokens(ca);
  EXPECT_EQ(a.len, 42);
  Connection db;
  const bool super =
      db.scalar("SELECT CASE WHEN rolsuper THEN 1 ELSE 0 END FROM pg_roles WHERE rolname = session_user") ==
      "1";
  const bool owner = db.scalar(
                         "SELECT CASE WHEN datdba = (SELECT oid FROM pg_roles WHERE rolname = session_user) "
                         "THEN 1 ELSE 0 END "
                         "FROM pg_database WHERE datname = current_database()") == "1";
  EXPECT_EQ(a.sysadm, super ? 1 : 0);
  EXPECT_EQ(a.dbadm, owner ? 1 : 0);
  EXPECT_EQ(a.connect, 1);
  EXPECT_EQ(a.bindadd, 1);
  // Every user creates tables (in its own schema), as SYSCAT.DBAUTH says.
  EXPECT_EQ(a.createtab, 1);
  EXPECT_EQ(a.createtab_grp, 1);
  EXPECT_EQ(db.scalar("SELECT CREATETABAUTH FROM SYSCAT.DBAUTH WHERE GRANTEE = USER"), "Y");
  for (int16_t v : {a.sysadm_grp, a.dbadm_grp, a.sysctrl, a.sysctrl_grp, a.sysmaint, a.sysmaint_grp, a.load})
    EXPECT_TRUE(v == 0 || v == 1);
  if (!super) GTEST_SKIP() << "the test account cannot make roles";
  // Through a group: a role with CREATEDB that may run maintenance, of which the user is a member.
  db.execOk("CREATE ROLE AUTHGRP NOLOGIN CREATEDB");
  db.execOk("GRANT pg_checkpoint TO AUTHGRP");
  db.execOk("GRANT AUTHGRP TO \"" + db.scalar("SELECT session_user") + "\"");
  ASSERT_EQ(sqlgadau(&a, &ca), 0) << tokens(ca);
  EXPECT_EQ(a.sysctrl_grp, 1);
  EXPECT_EQ(a.sysmaint_grp, 1);
  EXPECT_EQ(a.sysmaint, 0);  // not a member of the maintenance role itself
}

// ---- edition probe ----

TEST_F(App, EditionProbeAnswersByTheNumberOfNodes) {
  const std::string nodeFile = ThrowAwayInstance::shared().instanceDir() + "/rqlnodes.cfg";
  std::string saved;
  {
    std::ifstream in(nodeFile);
    saved.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  struct Case {
    const char* nodes;
    int32_t sqlcode;
    int32_t value;
  } cases[] = {{"0 localhost 0\n", -1106, -1}, {"0 localhost 0\n1 localhost 1\n", 0, 2}};
  for (const Case& c : cases) {
    std::ofstream(nodeFile) << c.nodes;
    Area a(2, false);
    a.set(0, 453, 8, " ");
    a.set(1, 497, 4, i32(-1));
    EXPECT_EQ(rqlaCall(nullptr, "KMXBRPC.DLL!RQLOMXPXN", a.da, &ca), c.sqlcode) << c.nodes;
    EXPECT_EQ(asI32(a.data(1)), c.value);
  }
  if (saved.empty())
    std::remove(nodeFile.c_str());
  else
    std::ofstream(nodeFile) << saved;
}

}  // namespace
}  // namespace kmx::rql::test
