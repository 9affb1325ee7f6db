// rqlapp_test.cpp: the embedded-SQL run-time (librqlapp) on a throw-away instance: packages
// (-805, binding from bind files, GRANT EXECUTE ON PACKAGE, the bind-and-retry path), static
// statements with host variables of every type, DESCRIBE into single and doubled areas, the
// database directory scan, the caller's authorities and the edition probe.
//
// Divided into: helpers; packages; host variables; DESCRIBE; directory; authorities; edition
// probe.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <sys/stat.h>

#include "cursor_trace.h"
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

// A CALL name is looked up in the catalogue once per connection; a kept name that no longer
// serves (the procedure renamed away) is looked up again and the CALL made on what is found, and
// another connection looks it up anew.
TEST_F(App, ProcedureNamesAreKeptPerConnectionAndLookedUpAgainWhenGone) {
  const char* const name = "RQLTESTPROC.DLL!ChangeAll";
  Area one(1, false);
  one.set(0, 497, 4, i32(1));
  ASSERT_EQ(rqlaCall(nullptr, name, one.da, &ca), 0) << tokens(ca);
  Connection c;
  // The catalogue's look-up answers nothing for a while (put back however the test ends).
  struct Lookup {
    Connection& c;
    std::string definition =
        c.scalar("SELECT pg_get_functiondef('sysktx.rql_procedure(text)'::regprocedure)");
    void blank() {
      c.execOk(
          "CREATE OR REPLACE FUNCTION sysktx.rql_procedure(name text) RETURNS text LANGUAGE sql STABLE "
          "STRICT AS $$ SELECT NULL::text $$");
    }
    ~Lookup() { c.execOk(definition); }
  } lookup{c};
  ASSERT_FALSE(lookup.definition.empty());
  lookup.blank();
  EXPECT_EQ(rqlaCall(nullptr, name, one.da, &ca), 0) << "the kept name, no look-up: " << tokens(ca);
  ASSERT_EQ(rqlaConnectReset(&ca), 0);
  ASSERT_EQ(rqlaConnectTo(ThrowAwayInstance::shared().database().c_str(), nullptr, nullptr, &ca), 0);
  EXPECT_EQ(rqlaCall(nullptr, name, one.da, &ca), -1106) << "a new connection looks up anew";
  sqlca end;
  rqlaRollback(&end);  // as an application ends a failed unit
  c.execOk(lookup.definition);
  ASSERT_EQ(rqlaCall(nullptr, name, one.da, &ca), 0) << tokens(ca);
  // Renamed away and back: each time the kept name fails, is looked up again, and the CALL runs
  // the procedure once.
  struct Renamed {
    Connection& c;
    ~Renamed() { c.exec("ALTER PROCEDURE rqlproc.\"ChangeAllMoved\"(bytea) RENAME TO \"ChangeAll\""); }
  } renamed{c};
  c.execOk("ALTER PROCEDURE rqlproc.\"ChangeAll\"(bytea) RENAME TO \"ChangeAllMoved\"");
  EXPECT_EQ(rqlaCall(nullptr, name, one.da, &ca), 0) << tokens(ca);
  c.execOk("ALTER PROCEDURE rqlproc.\"ChangeAllMoved\"(bytea) RENAME TO \"ChangeAll\"");
  EXPECT_EQ(rqlaCall(nullptr, name, one.da, &ca), 0) << tokens(ca);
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

// The rows of a cursor are computed as they are fetched: the first row alone, then batches of
// 2, 4, 8 ... rows, on the client and inside the server alike. CNTCALL counts its calls in a
// sequence; after row i the count is the rows of the batches fetched so far (never the table).
TEST_F(App, CursorsComputeRowsAsTheyAreFetched) {
  ASSERT_EQ(rqlaExecImmediate(nullptr, "CREATE TABLE CNTROWS (K INTEGER)", &ca), 0) << tokens(ca);
  ASSERT_EQ(rqlaExecImmediate(nullptr, "INSERT INTO CNTROWS SELECT generate_series(1, 20)", &ca), 0)
      << tokens(ca);
  ASSERT_EQ(rqlaExecImmediate(nullptr, "CREATE SEQUENCE CNTCALLS", &ca), 0) << tokens(ca);
  ASSERT_EQ(rqlaExecImmediate(nullptr,
                              "CREATE FUNCTION CNTCALL(K INTEGER) RETURNS INTEGER LANGUAGE SQL VOLATILE "
                              "AS 'SELECT K + 0 * CAST(nextval(''cntcalls'') AS INTEGER)'",
                              &ca),
            0)
      << tokens(ca);
  ASSERT_EQ(rqlaCommit(&ca), 0);
  const char* query = "SELECT CNTCALL(K) FROM CNTROWS";
  const char* counter =
      "SELECT CASE WHEN is_called THEN CAST(last_value AS INTEGER) ELSE 0 END FROM CNTCALLS";
  std::string expected;
  long computed = 0, batch = 1;
  for (int k = 1; k <= 20; ++k) {
    if (k > computed) {
      computed = std::min<long>(computed + batch, 20);
      batch *= 2;
    }
    expected += std::to_string(k) + ":" + std::to_string(computed) + ";";
  }
  expected += "end 100";

  struct Road {
    const char* name;
    bool inServer;
  } roads[] = {{"client", false}, {"inside the server", true}};
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    if (road.inServer && !RQLTEST_SERVER_CLI) continue;  // the run-time cannot be loaded into the server
    ASSERT_EQ(rqlaExecImmediate(nullptr, "SELECT setval('cntcalls', 1, false)", &ca), 0) << tokens(ca);
    std::string trace;
    if (road.inServer) {
      Area a(3, false);
      a.set(0, 461, 200, std::string(query) + '\0');
      a.set(1, 461, 200, std::string(counter) + '\0');
      a.set(2, 461, 1000, std::string(1, '\0'), -1);
      ASSERT_EQ(rqlaCall(nullptr, "RQLTESTPROC.DLL!FetchOnSession", a.da, &ca), 0) << tokens(ca);
      trace = cstr(a.data(2), 1000);
    } else {
      trace = cursorTrace(query, counter);
    }
    EXPECT_EQ(trace, expected);
    ASSERT_EQ(rqlaRollback(&ca), 0);
  }
}

// COMMIT and ROLLBACK close the cursors of the unit of work; an error of a row shows at the fetch
// that computes it, after the rows before it.
TEST_F(App, CursorsEndWithTheUnitOfWorkAndFailAtTheRowThatFails) {
  ASSERT_EQ(rqlaExecImmediate(nullptr, "CREATE TABLE CURDIV (K INTEGER)", &ca), 0) << tokens(ca);
  ASSERT_EQ(rqlaExecImmediate(nullptr, "INSERT INTO CURDIV VALUES (1), (2), (4), (0)", &ca), 0);
  ASSERT_EQ(rqlaCommit(&ca), 0);
  for (const bool commit : {true, false}) {
    int cursor = 0;
    ASSERT_EQ(rqlaOpen(nullptr, "SELECT K FROM CURDIV", nullptr, &cursor, &ca), 0) << tokens(ca);
    IntegerOut row;
    ASSERT_EQ(rqlaFetch(cursor, &row.da, &ca), 0) << tokens(ca);
    ASSERT_EQ(commit ? rqlaCommit(&ca) : rqlaRollback(&ca), 0);
    EXPECT_EQ(rqlaFetch(cursor, &row.da, &ca), -501) << commit;
    EXPECT_EQ(rqlaClose(cursor, &ca), -501) << commit;
  }
  int cursor = 0;
  ASSERT_EQ(rqlaOpen(nullptr, "SELECT 8 / K FROM CURDIV", nullptr, &cursor, &ca), 0) << tokens(ca);
  IntegerOut row;
  ASSERT_EQ(rqlaFetch(cursor, &row.da, &ca), 0);
  EXPECT_EQ(row.value, 8);
  for (const int32_t v : {4, 2}) {  // the batch of rows 2 and 3
    ASSERT_EQ(rqlaFetch(cursor, &row.da, &ca), 0);
    EXPECT_EQ(row.value, v);
  }
  EXPECT_EQ(rqlaFetch(cursor, &row.da, &ca), -802);  // 8 / 0 in the next batch
  EXPECT_EQ(rqlaClose(cursor, &ca), 0);
  // The unit of work goes on: the failing fetch undid only itself.
  ASSERT_EQ(rqlaExecute(nullptr, "SELECT COUNT(*) FROM CURDIV", nullptr, &row.da, &ca), 0) << tokens(ca);
  EXPECT_EQ(row.value, 4);
}

// ---- large-object file references ----

// A file reference entry's data: the name and the option.
std::string fileRef(const std::string& name, uint32_t option) {
  sqlfile f{};
  f.name_length = static_cast<uint32_t>(name.size());
  f.file_options = option;
  std::memcpy(f.name, name.data(), std::min(name.size(), sizeof f.name));
  return std::string(reinterpret_cast<const char*>(&f), sizeof f);
}

std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A directory of its own, removed with what is in it.
struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/rqlapp_lobXXXXXX";
    path = ::mkdtemp(tmpl) ? tmpl : "";
  }
  ~TempDir() {
    if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
  }
  std::string path;
};

// Values go from a client file into the database (read) and come back into client files by the
// option: create makes a new file (mode 0600) and fails on an existing name or a symbolic link,
// overwrite replaces, append extends; a null value leaves the file alone; the same through a
// cursor's fetch.
TEST_F(App, FileReferencesReadAndWriteClientFiles) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  std::string value(70000, '\0');
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>((i * 7) % 256);
  const std::string source = dir.path + "/source.bin";
  writeBytes(source, value);
  ASSERT_EQ(rqlaExecImmediate(nullptr, "CREATE TABLE LOBS (K INTEGER, B BLOB(1M))", &ca), 0) << tokens(ca);
  Area in(2, false);
  in.set(0, 497, 4, i32(1));
  in.set(1, SQL_TYP_BLOB_FILE, sizeof(sqlfile), fileRef(source, SQL_FILE_READ));
  ASSERT_EQ(rqlaExecute(nullptr, "INSERT INTO LOBS VALUES (?, ?)", in.da, nullptr, &ca), 0) << tokens(ca);
  ASSERT_EQ(rqlaExecImmediate(nullptr, "INSERT INTO LOBS VALUES (2, NULL)", &ca), 0);
  Area len(1, false);
  len.set(0, 497, 4, "");
  ASSERT_EQ(rqlaExecute(nullptr, "SELECT LENGTH(B) FROM LOBS WHERE K = 1", nullptr, len.da, &ca), 0);
  EXPECT_EQ(asI32(len.data(0)), 70000);

  const std::string other = dir.path + "/other";
  writeBytes(other, "kept");
  ASSERT_EQ(::symlink(other.c_str(), (dir.path + "/link").c_str()), 0);
  ASSERT_EQ(::symlink((dir.path + "/nowhere").c_str(), (dir.path + "/dangling").c_str()), 0);
  writeBytes(dir.path + "/old", "0123456789");
  struct Case {
    const char* name;
    int key;
    uint32_t option;
    int32_t code;
    std::string content;  // of the file afterwards ("-": no file)
  } cases[] = {
      {"new", 1, SQL_FILE_CREATE, 0, value},
      {"old", 1, SQL_FILE_CREATE, -452, "0123456789"},
      {"link", 1, SQL_FILE_CREATE, -452, "kept"},
      {"dangling", 1, SQL_FILE_OVERWRITE, -452, "-"},
      {"old", 1, SQL_FILE_APPEND, 0, "0123456789" + value},
      {"old", 1, SQL_FILE_OVERWRITE, 0, value},
      {"nullvalue", 2, SQL_FILE_CREATE, 0, "-"},
      {"badoption", 1, SQL_FILE_READ, -804, "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " option " + std::to_string(c.option));
    const std::string path = dir.path + "/" + c.name;
    Area key(1, false), out(1, false);
    key.set(0, 497, 4, i32(c.key));
    out.set(0, SQL_TYP_NULLABLE(SQL_TYP_BLOB_FILE), sizeof(sqlfile), fileRef(path, c.option));
    EXPECT_EQ(rqlaExecute(nullptr, "SELECT B FROM LOBS WHERE K = ?", key.da, out.da, &ca), c.code)
        << tokens(ca);
    struct stat st;
    const bool exists = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);  // a link: its target
    EXPECT_EQ(exists ? fileBytes(path) : "-", c.content);
    if (c.code == 0) {
      sqlfile f;
      std::memcpy(&f, out.data(0), sizeof f);
      EXPECT_EQ(f.data_length, c.key == 1 ? value.size() : 0u);
      EXPECT_EQ(out.ind(0), c.key == 1 ? 0 : -1);
    }
    if (std::string(c.name) == "new") {
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_TRUE(out.guardsIntact());
  }
  EXPECT_FALSE(::access((dir.path + "/nowhere").c_str(), F_OK) == 0);  // the link was not followed

  // Through a cursor, with the key as an input value.
  int cursor = 0;
  Area key(1, false);
  key.set(0, 497, 4, i32(1));
  ASSERT_EQ(rqlaOpen(nullptr, "SELECT B FROM LOBS WHERE K = ?", key.da, &cursor, &ca), 0) << tokens(ca);
  Area out(1, false);
  out.set(0, SQL_TYP_BLOB_FILE, sizeof(sqlfile), fileRef(dir.path + "/fetched", SQL_FILE_CREATE));
  ASSERT_EQ(rqlaFetch(cursor, out.da, &ca), 0) << tokens(ca);
  EXPECT_EQ(fileBytes(dir.path + "/fetched"), value);
  EXPECT_EQ(rqlaFetch(cursor, out.da, &ca), 100);
  EXPECT_EQ(rqlaClose(cursor, &ca), 0);

  // Input files that cannot be read, and an input option other than read.
  struct Bad {
    std::string path;
    uint32_t option;
    int32_t code;
  } bad[] = {{dir.path + "/missing", SQL_FILE_READ, -452},
             {dir.path + "/link", SQL_FILE_READ, -452},
             {dir.path, SQL_FILE_READ, -452},
             {"", SQL_FILE_READ, -452},
             {source, SQL_FILE_CREATE, -804}};
  for (const Bad& b : bad) {
    in.set(1, SQL_TYP_BLOB_FILE, sizeof(sqlfile), fileRef(b.path, b.option));
    EXPECT_EQ(rqlaExecute(nullptr, "INSERT INTO LOBS VALUES (?, ?)", in.da, nullptr, &ca), b.code) << b.path;
  }
  in.set(1, SQL_TYP_BLOB_FILE, 8, fileRef(source, SQL_FILE_READ));  // shorter than a file reference
  EXPECT_EQ(rqlaExecute(nullptr, "INSERT INTO LOBS VALUES (?, ?)", in.da, nullptr, &ca), -804);
  ASSERT_EQ(rqlaExecute(nullptr, "SELECT COUNT(*) FROM LOBS", nullptr, len.da, &ca), 0);
  EXPECT_EQ(asI32(len.data(0)), 2);
  rqlaRollback(&ca);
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
