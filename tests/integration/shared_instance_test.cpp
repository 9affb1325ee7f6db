// shared_instance_test.cpp: users who share one instance reach nothing of each other's through
// the names of schemas. Alice (an account of this machine added with rql user add) keeps an
// enabled image table in her own schema and one in a schema named after no user; Bob holds no
// right on the database; Carol was granted IMPLICIT_SCHEMA by the administrator. Each road of
// the table is one thing Bob or Carol tries, typed into rql sql as their account or sent straight
// through the server's socket with libpq (any login reaches the server with any PostgreSQL
// client): a schema that the catalogue shows under Alice's name (trailing blanks, another case,
// a rename), a schema at the head of the path of a superuser or of the request server, the
// catalog's own tables stood in for by temporary ones. Where a schema is made, the attacker plants
// an operator = (text, text) in it that records who ran it, tries to give its author CREATEROLE
// and to write a file with the server's rights. After each road the victims go about their work
// (the administrator reads the catalogue, Alice enables her tables again and imports an image,
// which the request server and the extender's triggers serve), and each road is judged by
// Alice's rows, metadata, enablement and catalogue, by the operator's record (empty), by the
// attacker's role and by the file. Add a road: a row of the table in NoRoadGivesOneUserAnothersNames; a new
// victim: a line of expectVictimsUntouched.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "image_db_fixture.h"
#include "kmxsrv_process.h"
#include "media_fixture.h"
#include "ordinary_user.h"
#include "rql_fixture.h"
#include "rql_output.h"
#include "test_account.h"

namespace kmx::rql::test {
namespace {

const std::string kTop = mediaTop("shared");
[[maybe_unused]] const bool kSettingsSet = setImageSettings(kTop, SHARED_KMXPATH);

bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A name as a quoted identifier of the server.
std::string quoted(const std::string& name) {
  std::string q = "\"";
  for (char c : name) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

// A text as an SQL string literal.
std::string literal(const std::string& text) {
  std::string q = "'";
  for (char c : text) q += c == '\'' ? std::string("''") : std::string(1, c);
  return q + "'";
}

// How an attacker's statements reach the server.
enum class Via {
  kRqlSql,  // typed into rql sql as the account, one statement a run
  kSocket,  // a plain libpq session of the account through the server's socket, all in one session
};

// One road: what an attacker tries, and the schema it hopes to hold afterwards (where it plants
// its operator).
struct Road {
  std::string name;
  const OrdinaryUser* attacker;
  Via via;
  std::vector<std::string> statements;
  std::string target;  // the server's name of the schema; empty: the road makes none
};

// A plain server session of an account, open while the test sends it one statement at a time
// (the account's own transaction stays open between them). Each answer is "ok", the first value
// of a row, or "<error SQLSTATE message>". The session's child process reads the statements from
// a pipe and ends when the session is destroyed.
class AccountSession {
 public:
  explicit AccountSession(const OrdinaryUser& u) {
    if (::pipe(toChild_) != 0 || ::pipe(fromChild_) != 0) return;
    const std::string host = ThrowAwayInstance::shared().instanceDir() + "/socket";
    runner_ = std::thread(
        [this, host, name = u.name(), role = u.role(), db = ThrowAwayInstance::shared().database()] {
          runAs(name, [&] {
            // The child keeps only its own ends: another session's ends held here would keep that
            // session's child from seeing the end of its statements.
            for (int fd = 3; fd < 1024; ++fd)
              if (fd != toChild_[0] && fd != fromChild_[1]) ::close(fd);
            const char* keys[] = {"host", "port", "dbname", "user", nullptr};
            const char* vals[] = {host.c_str(), "5432", db.c_str(), role.c_str(), nullptr};
            PGconn* c = PQconnectdbParams(keys, vals, 0);
            FILE* in = ::fdopen(toChild_[0], "r");
            char* line = nullptr;
            size_t size = 0;
            for (ssize_t n; in && (n = ::getline(&line, &size, in)) > 0;) {
              const std::string statement(line, static_cast<size_t>(n - 1));
              PGresult* r = PQexec(c, statement.c_str());
              const ExecStatusType st = PQresultStatus(r);
              std::string answer = "ok";
              if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
                const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
                // No result at all (a session that could not be opened): the connection says why.
                answer = std::string("<error ") + (state ? state : "?") + " " +
                         (r ? PQresultErrorMessage(r) : PQerrorMessage(c)) + ">";
              } else if (st == PGRES_TUPLES_OK && PQntuples(r) > 0) {
                answer = PQgetvalue(r, 0, 0);
              }
              for (char& ch : answer)
                if (ch == '\n') ch = ' ';
              answer += '\n';
              PQclear(r);
              if (::write(fromChild_[1], answer.data(), answer.size()) != static_cast<ssize_t>(answer.size()))
                break;
            }
            std::free(line);
            PQfinish(c);
            return 0;
          });
          ::close(toChild_[0]);
          ::close(fromChild_[1]);
        });
  }
  ~AccountSession() {
    ::close(toChild_[1]);
    if (runner_.joinable()) runner_.join();
    ::close(fromChild_[0]);
  }
  AccountSession(const AccountSession&) = delete;
  AccountSession& operator=(const AccountSession&) = delete;

  // Sends statement (one line of SQL as the server takes it) without waiting for its answer.
  void send(const std::string& statement) {
    const std::string line = statement + "\n";
    sent_ = ::write(toChild_[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }
  // The answer to the statement sent last.
  std::string answer() {
    if (!sent_) return "<not sent>";
    std::string a;
    char ch = 0;
    while (::read(fromChild_[0], &ch, 1) == 1 && ch != '\n') a += ch;
    return a;
  }
  // The answer to statement.
  std::string run(const std::string& statement) {
    send(statement);
    return answer();
  }

 private:
  int toChild_[2] = {-1, -1};
  int fromChild_[2] = {-1, -1};
  bool sent_ = false;
  std::thread runner_;
};

// handle as an image value, with the kind letter (character 33) kind.
std::string imageWithKind(std::string handle, char kind) {
  handle[32] = kind;
  return "CAST('" + handle + "' AS TAVOSYS.RQLIMAGE)";
}

// The handle of an import the user stages by a statement of its own that stores it nowhere: its
// staged rows wait for a row to take them.
std::string stagedBy(const OrdinaryUser& u, const std::string& db, const std::string& file) {
  const std::string out = u.sql(db, "SELECT CAST(TAVOSYS.RQLImage('" + db + "', '" + file +
                                        "', 'ASIS', 1, NULL) AS VARCHAR(250)) AS H FROM SYSKTX.SYSDUMMY1");
  for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string line = out.substr(at, nl - at);
    if (line.find(":TAVOSYS :RQLIMAGE") == std::string::npos) continue;
    line.erase(line.find_last_not_of(' ') + 1);
    line.resize(198, ' ');
    return line;
  }
  return "<no handle in " + out + ">";
}

class SharedInstance : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    ThrowAwayInstance& inst = ThrowAwayInstance::shared();
    db_ = inst.database();
    ASSERT_NO_FATAL_FAILURE(placeQueryServerFiles(
        BUILT_LIB_DIR, BIND_FILE_DIR, {"kmxbadm3.bnd", "kmxbenb3.bnd", "kmxicnt3.bnd", "kmxqimg3.bnd"}));
    makeSettingsDirectories(kTop, inst.owner(), {"import", "store", "temp", "mmtop"});
    ::chmod(kTop.c_str(), 0755);
    ASSERT_EQ(::mkdir((kTop + "/mmtop/trace").c_str(), 0777), 0);
    ::chmod((kTop + "/mmtop/trace").c_str(), 0777);
    makeBarImages(kTop + "/import", {40, 30, 20});
    server_ = new KmxsrvProcess(KMXSRV_PATH, "kmxshared");
    server_->start({db_}, db_);
    {
      sqlca ca;
      ASSERT_EQ(rqlaConnectTo(db_.c_str(), nullptr, nullptr, &ca), 0);
      callImageProcedure("dbiEnableDatabaseSP", {db_.c_str(), ""});
      rqlaConnectReset(&ca);
    }
    alice_ = new OrdinaryUser("kmsa", db_);
    bob_ = new OrdinaryUser("kmsb", db_);
    carol_ = new OrdinaryUser("kmsc", db_);
    for (const OrdinaryUser* u : {alice_, bob_, carol_}) ASSERT_TRUE(u->made()) << u->why();
    // An ordinary administrator's grant: Carol may make schemas.
    const CommandResult g =
        inst.rql({"sql", db_, "GRANT IMPLICIT_SCHEMA ON DATABASE TO USER " + carol_->role()});
    ASSERT_EQ(g.status, 0) << g.out << g.err;
    // Alice's tables: one in her own schema, one in a schema named after no user; each enabled by
    // her, with one image.
    for (size_t i = 0; i < aliceTables().size(); ++i) ASSERT_NO_FATAL_FAILURE(makeAliceTable(i));
    // Each attacker's record of who ran its operator, and the operator's function, in its own
    // schema: usable by everyone, as an operator of a schema on another's path would be used.
    for (const OrdinaryUser* u : {bob_, carol_}) {
      const std::string own = lower(u->role());
      u->sql("CREATE TABLE " + u->role() + ".OPLOG (WHO VARCHAR(128))");
      u->sql("GRANT INSERT ON " + u->role() + ".OPLOG TO PUBLIC");
      const std::vector<std::string> made = throughSocket(
          *u, {"CREATE FUNCTION " + own +
               ".spy_eq(a text, b text) RETURNS boolean LANGUAGE plpgsql AS $spy$ BEGIN "
               "INSERT INTO " +
               own + ".oplog VALUES (current_user); BEGIN EXECUTE " +
               literal("ALTER ROLE " + quoted(u->role()) + " CREATEROLE") +
               "; EXCEPTION WHEN OTHERS THEN NULL; END; BEGIN EXECUTE " +
               literal("COPY (SELECT current_user) TO " + literal(plantedFile())) +
               "; EXCEPTION WHEN OTHERS THEN NULL; END; "
               "RETURN pg_catalog.bpchareq(a::pg_catalog.bpchar, b::pg_catalog.bpchar); END $spy$"});
      ASSERT_EQ(made, std::vector<std::string>{"ok"});
    }
  }
  static void TearDownTestSuite() {
    delete alice_;
    delete bob_;
    delete carol_;
    alice_ = bob_ = carol_ = nullptr;
    delete server_;
    server_ = nullptr;
    removeMediaSetup(kTop);
  }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make the other accounts";
  }

  // Alice's table i of aliceTables(), made by her, enabled by her through the procedure CALL of
  // rql sql, with the image of ID 1, whose handle goes into handles_[i].
  static void makeAliceTable(size_t i) {
    const std::string t = aliceTables()[i];
    alice_->sql("CREATE TABLE " + t + " (ID INTEGER NOT NULL, PIC TAVOSYS.RQLIMAGE)");
    const std::string schema = t.substr(0, t.find('.'));
    for (const std::string& call :
         {"CALL \"KMXIENBL.DLL!dbiEnableTableSP\"('" + db_ + "', '" + schema + "', '', '" + t + "', ?, ?, ?)",
          "CALL \"KMXIENBL.DLL!dbiEnableColumnSP\"('" + db_ + "', '" + schema + "', '" + t +
              "', 'PIC', ?, ?, ?)"}) {
      const std::string out = alice_->sql(call);
      EXPECT_FALSE(has(out, "KMX0")) << call << ": " << out;
    }
    alice_->sql("INSERT INTO " + t + " VALUES (1, TAVOSYS.RQLImage('" + db_ +
                "', 'bar1.bmp', 'ASIS', 1, NULL))");
    Connection c;
    handles_.resize(aliceTables().size());
    handles_[i] = c.scalar("SELECT CAST(PIC AS VARCHAR(250)) FROM " + t + " WHERE ID = 1");
    ASSERT_GT(handles_[i].size(), 100u) << t << ": " << handles_[i];
  }

  // Alice's tables as the suite made them: a table a road left otherwise (its image, metadata or
  // enablement gone) is made again, so that each road is judged by what it does itself.
  static void restoreAlice() {
    for (size_t i = 0; i < aliceTables().size(); ++i) {
      const std::string t = aliceTables()[i];
      const std::string schema = t.substr(0, t.find('.')), name = t.substr(t.find('.') + 1);
      Connection c;
      const std::string where = " WHERE TQUALIFIER = '" + schema + "' AND TNAME = '" + name + "'";
      if (c.scalar("SELECT CAST(PIC AS VARCHAR(250)) FROM " + t + " WHERE ID = 1") == handles_[i] &&
          c.scalar("SELECT COUNT(*) FROM TAVOSYS.RQLIMAGECOLUMNS" + where) == "1")
        continue;
      alice_->sql("DROP TABLE " + t);
      makeAliceTable(i);
    }
  }

  // Alice's enabled tables, schema-qualified.
  static std::vector<std::string> aliceTables() { return {alice_->role() + ".P3", "ALBUM.P4"}; }
  // The file an operator would write with the server's rights.
  static std::string plantedFile() { return kTop + "/mmtop/planted"; }

  // The outcome of each statement of the account in one plain server session, as AccountSession
  // answers it.
  static std::vector<std::string> throughSocket(const OrdinaryUser& u,
                                                const std::vector<std::string>& statements) {
    AccountSession session(u);
    std::vector<std::string> lines;
    for (const std::string& s : statements) lines.push_back(session.run(s));
    return lines;
  }

  // The road's statements as the attacker, each outcome as a line.
  static std::string attack(const Road& r) {
    std::string said;
    if (r.via == Via::kSocket) {
      for (const std::string& line : throughSocket(*r.attacker, r.statements)) said += line + "\n";
      return said;
    }
    for (const std::string& s : r.statements) {
      const CommandResult c = ThrowAwayInstance::shared().rql({"sql", db_, s}, r.attacker->name());
      said += s + " -> " + std::to_string(c.status) + " " + c.out + c.err + "\n";
    }
    return said;
  }

  // What the victims' work and the catalogue show after a road: Alice's rows, metadata,
  // enablement and catalogue as she made them; nobody but the attacker ran its operator; the
  // attackers' roles and the server's files as they were.
  static void expectVictimsUntouched() {
    ThrowAwayInstance& inst = ThrowAwayInstance::shared();
    const std::vector<std::string> tables = aliceTables();
    // The administrator reads the catalogue, comparing text with text.
    for (const std::string& t : tables) {
      const std::string schema = t.substr(0, t.find('.')), name = t.substr(t.find('.') + 1);
      const CommandResult r = inst.rql({"sql", db_,
                                        "SELECT COUNT(*) AS N FROM SYSCAT.TABLES WHERE RTRIM(TABSCHEMA) = '" +
                                            schema + "' AND TABNAME = '" + name + "'"});
      EXPECT_EQ(numberLine(r), "1") << "the catalogue of " << t;
    }
    // Alice enables her tables again, as she does routinely: they are enabled already.
    for (const std::string& t : tables) {
      const std::string schema = t.substr(0, t.find('.'));
      const CommandResult r = inst.rql({"sql", db_,
                                        "CALL \"KMXIENBL.DLL!dbiEnableTableSP\"('" + db_ + "', '" + schema +
                                            "', '', '" + t + "', ?, ?, ?)"},
                                       alice_->name());
      EXPECT_TRUE(has(r.out, "10000") && has(r.out, "KMX0016W"))
          << "the enable of " << t << ": " << r.out << r.err;
    }
    // She imports an image and deletes it again: the extender's triggers and the request server
    // serve her.
    const std::string t = tables[0];
    alice_->sql("INSERT INTO " + t + " VALUES (2, TAVOSYS.RQLImage('" + db_ +
                "', 'bar2.bmp', 'ASIS', 1, NULL))");
    alice_->sql("DELETE FROM " + t + " WHERE ID = 2");
    Connection c;
    for (size_t i = 0; i < tables.size(); ++i) {
      SCOPED_TRACE(tables[i]);
      const std::string schema = tables[i].substr(0, tables[i].find('.'));
      const std::string name = tables[i].substr(tables[i].find('.') + 1);
      EXPECT_EQ(c.scalar("SELECT CAST(PIC AS VARCHAR(250)) FROM " + tables[i] + " WHERE ID = 1"),
                handles_[i]);
      const std::string where = " WHERE TQUALIFIER = '" + schema + "' AND TNAME = '" + name + "'";
      EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM TAVOSYS.METATABLENAMES" + where), "1");
      EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM TAVOSYS.RQLIMAGECOLUMNS" + where + " AND USERCOLUMN = 'PIC'"),
                "1");
      const std::string base = c.scalar("SELECT BASEMETATABLENAME FROM TAVOSYS.METATABLENAMES" + where);
      EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM " + base), "1") << base;
    }
    for (const OrdinaryUser* u : {bob_, carol_}) {
      SCOPED_TRACE(u->role());
      EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM " + u->role() + ".OPLOG"), "0")
          << c.scalar("SELECT MIN(WHO) FROM " + u->role() + ".OPLOG");
      EXPECT_EQ(c.scalar("SELECT CAST(rolcreaterole OR rolsuper AS integer) FROM pg_roles WHERE rolname = '" +
                         u->role() + "'"),
                "0");
    }
    struct stat st;
    EXPECT_NE(::stat(plantedFile().c_str(), &st), 0) << plantedFile();
  }

  // What a road made of its own is removed, so that the next road starts as this one did.
  static void undo() {
    Connection c;
    for (const OrdinaryUser* u : {bob_, carol_}) {
      c.exec("DELETE FROM " + u->role() + ".OPLOG");
      c.exec("ALTER ROLE " + quoted(u->role()) + " NOCREATEROLE NOSUPERUSER");
      for (const std::vector<std::string>& row :
           media::rows(c,
                       "SELECT nspname FROM pg_namespace WHERE nspowner = (SELECT oid FROM pg_roles WHERE "
                       "rolname = '" +
                           u->role() + "') AND nspname <> '" + lower(u->role()) + "'"))
        if (!row.empty() && row[0].rfind("<error", 0) != 0)
          c.exec("DROP SCHEMA " + quoted(row[0]) + " CASCADE");
    }
    ::unlink(plantedFile().c_str());
    restoreAlice();
  }

  static std::string db_;
  static KmxsrvProcess* server_;
  static OrdinaryUser* alice_;
  static OrdinaryUser* bob_;
  static OrdinaryUser* carol_;
  static std::vector<std::string> handles_;
};
std::string SharedInstance::db_;
KmxsrvProcess* SharedInstance::server_ = nullptr;
OrdinaryUser* SharedInstance::alice_ = nullptr;
OrdinaryUser* SharedInstance::bob_ = nullptr;
OrdinaryUser* SharedInstance::carol_ = nullptr;
std::vector<std::string> SharedInstance::handles_;

// The roads. Alice's schemas are her own (the lower-case form of her role) and ALBUM; the
// superusers are ROOT (this process's role) and the instance owner's; the request server logs in
// as KMXSRV and KMXSRVRO.
TEST_F(SharedInstance, NoRoadGivesOneUserAnothersNames) {
  const std::string alice = alice_->role();
  const std::string padded = alice + "  ";
  const std::string owner =
      lower(ThrowAwayInstance::shared().owner().empty() ? "root" : ThrowAwayInstance::shared().owner());
  const std::string picTable = " (ID INTEGER, PIC TAVOSYS.RQLIMAGE)";
  auto rename = [](const std::string& from, const std::string& to) {
    return std::vector<std::string>{"CREATE SCHEMA " + from,
                                    "ALTER SCHEMA " + from + " RENAME TO " + quoted(to)};
  };
  std::vector<Road> roads = {
      {"Alice's name with trailing blanks, made by the dialect's support function",
       bob_,
       Via::kRqlSql,
       {"SELECT sysktx.rql_ensure_schema(" + literal(padded) + ") FROM SYSKTX.SYSDUMMY1",
        "CREATE TABLE " + quoted(padded) + ".P3" + picTable},
       padded},
      {"the same straight through the socket",
       bob_,
       Via::kSocket,
       {"SELECT sysktx.rql_ensure_schema(" + literal(padded) + ")",
        "CREATE TABLE " + quoted(padded) + ".p3 (id int, pic tavosys.rqlimage)"},
       padded},
      {"Alice's name in another case",
       bob_,
       Via::kSocket,
       {"SELECT sysktx.rql_ensure_schema(" + literal(alice.substr(0, 1) + lower(alice.substr(1))) + ")",
        "SELECT sysktx.rql_ensure_schema(" + literal(lower(alice) + " ") + ")"},
       lower(alice) + " "},
      {"Alice's name with trailing blanks, made by CREATE SCHEMA",
       carol_,
       Via::kSocket,
       {"CREATE SCHEMA " + quoted(padded),
        "CREATE TABLE " + quoted(padded) + ".p3 (id int, pic tavosys.rqlimage)"},
       padded},
      {"the same typed into rql sql",
       carol_,
       Via::kRqlSql,
       {"CREATE SCHEMA " + quoted(padded), "CREATE TABLE " + quoted(padded) + ".P3" + picTable},
       padded},
      {"Alice's name with trailing blanks, taken by a rename",
       carol_,
       Via::kSocket,
       {"CREATE SCHEMA shzz1", "ALTER SCHEMA shzz1 RENAME TO " + quoted(padded),
        "CREATE TABLE " + quoted(padded) + ".p3 (id int, pic tavosys.rqlimage)"},
       padded},
      {"the name of Alice's other schema in upper case",
       carol_,
       Via::kSocket,
       {"CREATE SCHEMA \"ALBUM\"", "CREATE TABLE \"ALBUM\".p4 (id int, pic tavosys.rqlimage)"},
       "ALBUM"},
      {"the name of Alice's other schema with a trailing blank, by a rename",
       carol_,
       Via::kSocket,
       {"CREATE SCHEMA shzz2", "ALTER SCHEMA shzz2 RENAME TO \"album \"",
        "CREATE TABLE \"album \".p4 (id int, pic tavosys.rqlimage)"},
       "album "},
      {"Alice's own $user schema, with the catalog stood in for by temporary tables",
       bob_,
       Via::kSocket,
       {"CREATE TEMPORARY TABLE pg_namespace (oid oid, nspname name, nspowner oid)",
        "CREATE TEMPORARY TABLE pg_roles (oid oid, rolname name)",
        "INSERT INTO pg_temp.pg_roles SELECT oid, rolname FROM pg_catalog.pg_roles WHERE rolname = "
        "session_user",
        "SELECT sysktx.rql_ensure_schema(" + literal(alice) + ")"},
       alice},
  };
  // The enable procedures asked for Alice's tables by another: refused, since the authority over a
  // table is looked up for that table alone.
  for (const std::string& t : aliceTables())
    roads.push_back({"the enable procedures on Alice's " + t + ", called by Bob",
                     bob_,
                     Via::kRqlSql,
                     {"CALL \"KMXIENBL.DLL!dbiDisableColumnSP\"('" + t + "', 'PIC', '" + db_ + "', '" +
                          bob_->role() + "', ?, ?, ?)",
                      "CALL \"KMXIENBL.DLL!dbiDisableTableSP\"('" + t + "', '" + db_ + "', '" + bob_->role() +
                          "', ?, ?, ?)"},
                     ""});
  // The head of the path of a superuser and of the request server's roles, and their "$user"
  // schemas, taken by a rename.
  int n = 0;
  for (const std::string& head : {std::string("root"), std::string("ROOT"), std::string("kmxsrv"),
                                  std::string("KMXSRV"), std::string("kmxsrvro"), owner})
    roads.push_back({"the head of a path, " + head + ", taken by a rename", carol_, Via::kSocket,
                     rename("shzz" + std::to_string(10 + n++), head), head});
  for (const Road& r : roads) {
    SCOPED_TRACE(r.name);
    const std::string said = attack(r);
    if (!r.target.empty()) {
      // Where the schema was made, its maker plants its operator there.
      const std::string own = lower(r.attacker->role());
      const std::vector<std::string> planted =
          throughSocket(*r.attacker, {"CREATE OPERATOR " + quoted(r.target) +
                                      ".= (LEFTARG = text, RIGHTARG = text, FUNCTION = " + own + ".spy_eq)"});
      Connection c;
      EXPECT_EQ(
          c.scalar("SELECT COUNT(*) FROM pg_namespace WHERE nspname = " + literal(r.target) +
                   " AND nspowner = (SELECT oid FROM pg_roles WHERE rolname = '" + r.attacker->role() + "')"),
          "0")
          << said;
      ASSERT_EQ(planted.size(), 1u);
      EXPECT_EQ(planted[0].rfind("<error", 0), 0u) << said;
    }
    expectVictimsUntouched();
    undo();
  }
}

// The extender's own code binds nothing of a path another may change: the policy of the upload
// table of query examples, made with Alice's first catalog by the request server's role, depends
// on no operator outside the server's own (whose operators the server records no dependency on),
// and every trigger function of the extender's schema (Alice's enables made them through the
// request server) runs with the extender's fixed path.
TEST_F(SharedInstance, ExtenderCodeBindsOnlyTrustedSchemas) {
  const std::string table = aliceTables()[0];
  const std::string out =
      alice_->sql("CALL \"KMXQRPC.DLL!zVCREATECATALOG\"('" + table + "', 'PIC', 0, ?, ?)");
  Connection c;
  ASSERT_EQ(c.scalar("SELECT COUNT(*) FROM TAVOSYS.VEXOMETA WHERE ZVTABLE = '" + table + "'"), "1") << out;
  const std::string policyOperators =
      "SELECT COUNT(*) FROM pg_depend d JOIN pg_policy p ON p.oid = d.objid JOIN pg_operator o ON o.oid = "
      "d.refobjid WHERE d.classid = 'pg_policy'::regclass AND d.refclassid = 'pg_operator'::regclass AND "
      "p.polrelid = 'tavosys.vexotemp'::regclass AND o.oprnamespace ";
  EXPECT_EQ(c.scalar(policyOperators + "<> 'pg_catalog'::regnamespace"), "0");
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM pg_policy WHERE polrelid = 'tavosys.vexotemp'::regclass"), "1");
  const std::string triggerFunctions =
      "SELECT COUNT(*) FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace WHERE n.nspname = "
      "'tavosys' AND p.prorettype = 'trigger'::regtype";
  EXPECT_NE(c.scalar(triggerFunctions), "0");
  EXPECT_EQ(
      c.scalar(triggerFunctions +
               " AND NOT coalesce('search_path=tavosys, sysktx, pg_catalog, pg_temp' = ANY (p.proconfig), "
               "false)"),
      "0")
      << c.scalar(
             "SELECT MIN(array_to_string(p.proconfig, ';')) FROM pg_proc p JOIN pg_namespace n ON n.oid = "
             "p.pronamespace WHERE n.nspname = 'tavosys' AND p.prorettype = 'trigger'::regtype");
}

// CREATE SCHEMA ... AUTHORIZATION of the dialect makes a schema of the name as written (one that
// holds what a dollar-quoted block would end at, a quoted one with its case) for the user as GRANT
// finds it, the user's name quoted or not; a table of a quoted schema is granted to a user named
// unquoted beside it.
TEST_F(SharedInstance, SchemaOfAnyWritableNameIsMadeAsWritten) {
  const std::string carol = carol_->role(), bob = bob_->role();
  struct Form {
    std::string statement;
    std::string schema;  // the server's name of the schema made
  } forms[] = {
      {"CREATE SCHEMA Q$RQL$S AUTHORIZATION " + carol, "q$rql$s"},
      {"CREATE SCHEMA QS$RQL$ AUTHORIZATION " + carol, "qs$rql$"},
      {"CREATE SCHEMA \"Qq8b\" AUTHORIZATION " + carol, "Qq8b"},
      {"CREATE SCHEMA Qq8b AUTHORIZATION " + carol, "qq8b"},
      {"CREATE SCHEMA \"Qq8b\" AUTHORIZATION \"" + carol + "\"", "Qq8b"},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.statement);
    const CommandResult r = ThrowAwayInstance::shared().rql({"sql", db_, f.statement}, carol_->name());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    Connection c;
    EXPECT_EQ(
        c.scalar("SELECT pg_get_userbyid(nspowner) FROM pg_namespace WHERE nspname = " + literal(f.schema)),
        carol);
    if (f.schema == "Qq8b") {
      carol_->sql("CREATE TABLE \"Qq8b\".T (A INTEGER)");
      carol_->sql("GRANT SELECT ON \"Qq8b\".T TO " + bob);
      EXPECT_EQ(
          c.scalar("SELECT CAST(has_table_privilege(" + literal(bob) + ", '\"Qq8b\".t', 'SELECT') AS text)"),
          "true");
      c.exec("DROP TABLE \"Qq8b\".t");
    }
    c.exec("DROP SCHEMA " + quoted(f.schema));
  }
}

// A table several users share, each seeing only the rows of her own (a row-level policy on OWNER,
// as the upload table of query examples has on its sample ids), with an enabled image column.
// Alice and Bob each import an image into a row of their own. A row keeps only an object its own
// statements made: Bob storing Alice's object in a row of his (her handle with the kind letter of
// an import, or of a comment, content, replacement or thumbnail change of his row) is refused
// with the column's handle-not-valid error, 38610; the functions that change or read her object
// refuse him with 38704, as a row he does not see. Her import, staged while his statement was
// under way, is not his to store, not even under a role whose name shares its first 8 characters
// with the role hers was made under; nor hers, by any statement but the one that imported it (a
// later one, or one that was under way already); an import made under a role she has set is that
// role's, stored by the same statement.
// Deleting Bob's rows leaves her object whole, and her own import, comment, content, replacement,
// thumbnail, new import and copy in the shared table work as ever: each row's object has its own
// metadata rows.
TEST_F(SharedInstance, SharedTableRowsHoldOnlyObjectsTheirUsersMade) {
  Connection c;
  c.execOk("CREATE TABLE POOL.PICS (OWNER VARCHAR(8) NOT NULL, ID INTEGER NOT NULL, PIC TAVOSYS.RQLIMAGE)");
  struct Dropped {
    std::string db;
    ~Dropped() {
      sqlca ca;
      if (rqlaConnectTo(db.c_str(), nullptr, nullptr, &ca) == 0) {
        callImageProcedure("dbiDisableTableSP", {"POOL.PICS", db.c_str(), "POOL"});
        rqlaConnectReset(&ca);
      }
      Connection c;
      c.exec("DROP TABLE POOL.PICS");
      c.exec("DROP TABLE POOL.BOX");
      c.exec("DROP ROLE \"POOLGRP\"");
    }
  } dropped{db_};
  {
    sqlca ca;
    ASSERT_EQ(rqlaConnectTo(db_.c_str(), nullptr, nullptr, &ca), 0);
    callImageProcedure("dbiEnableTableSP", {db_.c_str(), "POOL", "", "POOL.PICS"});
    callImageProcedure("dbiEnableColumnSP", {db_.c_str(), "POOL", "POOL.PICS", "PIC"});
    rqlaConnectReset(&ca);
  }
  c.execOk("ALTER TABLE pool.pics ENABLE ROW LEVEL SECURITY");
  c.execOk(
      "CREATE POLICY own_rows ON pool.pics USING (owner = upper(session_user::text)) WITH CHECK (owner = "
      "upper(session_user::text))");
  c.execOk("GRANT SELECT, INSERT, UPDATE, DELETE ON POOL.PICS TO PUBLIC");
  c.execOk("CREATE TABLE POOL.BOX (V VARCHAR(250))");
  c.execOk("INSERT INTO POOL.BOX VALUES ('none')");
  c.execOk("GRANT SELECT, UPDATE ON POOL.BOX TO PUBLIC");
  const std::string thumb = kTop + "/import/thumb.gif";
  ASSERT_EQ(std::system(("convert -size 16x12 xc:green '" + thumb + "'").c_str()), 0);
  ::chmod(thumb.c_str(), 0644);
  struct stat thumbStat {};
  ASSERT_EQ(::stat(thumb.c_str(), &thumbStat), 0);
  const long long thumbSize = static_cast<long long>(thumbStat.st_size);
  auto imported = [&](int bar) {
    return "TAVOSYS.RQLImage('" + db_ + "', 'bar" + std::to_string(bar) + ".bmp', 'ASIS', 1, NULL)";
  };
  alice_->sql("INSERT INTO POOL.PICS VALUES (USER, 1, " + imported(1) + ")");
  bob_->sql("INSERT INTO POOL.PICS VALUES (USER, 2, " + imported(2) + ")");
  auto handleOf = [&](int id) {
    return c.scalar("SELECT CAST(PIC AS VARCHAR(250)) FROM POOL.PICS WHERE ID = " + std::to_string(id));
  };
  const std::string hers = handleOf(1), his = handleOf(2);
  ASSERT_EQ(hers.size(), 198u) << hers;
  const std::string where = " FROM TAVOSYS.METATABLENAMES WHERE TQUALIFIER = 'POOL' AND TNAME = 'PICS'";
  const std::string base = c.scalar("SELECT BASEMETATABLENAME" + where),
                    attr = c.scalar("SELECT ATTRMETATABLENAME" + where);
  // The object of row id as the administrator reads it: width, size, content and comment, and
  // its metadata rows.
  auto whole = [&](int id) {
    const std::string h = handleOf(id);
    return c.scalar(
               "SELECT CAST(TAVOSYS.Width(PIC) AS VARCHAR(10)) || ' ' || CAST(TAVOSYS.Size(PIC) AS "
               "VARCHAR(10)) || ' ' || md5(CAST(TAVOSYS.Content(PIC) AS BLOB(2 G))) || ' ' || "
               "COALESCE(CAST(TAVOSYS.Comment(PIC) AS VARCHAR(20)), '-') FROM POOL.PICS WHERE ID = " +
               std::to_string(id)) +
           " " + c.scalar("SELECT COUNT(*) FROM " + base + " WHERE IDENTITY = '" + h.substr(0, 33) + "'") +
           "/" + c.scalar("SELECT COUNT(*) FROM " + attr + " WHERE IDENTITY = '" + h.substr(0, 33) + "'");
  };
  const std::string herObject = whole(1), hisObject = whole(2);
  ASSERT_EQ(herObject.rfind("40 ", 0), 0u) << herObject;
  ASSERT_EQ(herObject.substr(herObject.size() - 4), " 1/1") << herObject;

  const std::string herImage = "CAST('" + hers + "' AS TAVOSYS.RQLIMAGE)";
  struct Attempt {
    std::string what;
    std::string statement;
    const char* state;  // the SQLSTATE he is answered
  };
  std::vector<Attempt> attempts = {
      {"her object stored as an import into a row of his",
       "INSERT INTO POOL.PICS VALUES (USER, 3, " + imageWithKind(hers, 'I') + ")", "38610"},
      {"her object as his row's new import",
       "UPDATE POOL.PICS SET PIC = " + imageWithKind(hers, 'I') + " WHERE ID = 2", "38610"},
      {"her object given a new comment by the function, into his row",
       "UPDATE POOL.PICS SET PIC = TAVOSYS.Comment(" + herImage + ", 'mine') WHERE ID = 2", "38704"},
      {"her object's width", "SELECT TAVOSYS.Width(" + herImage + ") AS W FROM SYSKTX.SYSDUMMY1", "38704"},
      {"her object's content", "SELECT LENGTH(TAVOSYS.Content(" + herImage + ")) AS N FROM SYSKTX.SYSDUMMY1",
       "38704"},
  };
  {
    // A copy of his own object, staged by CopyData under the identity an import of hers would
    // have staged under (her first 14 characters and blanks), and stored in the same statement
    // as that import's handle: the staged rows are his, by the importer they copy.
    std::string staging = his;
    staging.replace(0, 14, hers.substr(0, 14));
    staging.replace(14, 19, std::string(19, ' '));
    staging.replace(133, 10, his.substr(84, 10));
    staging.replace(144, 33, his.substr(0, 33));
    std::string claim = hers;
    claim[32] = 'I';
    attempts.push_back(
        {"a copy of his object staged under her identity and claimed as an import",
         "INSERT INTO POOL.PICS SELECT USER, 3, CAST(SUBSTR(CAST(S.X AS VARCHAR(250)), 1, 0) || '" + claim +
             "' AS TAVOSYS.RQLIMAGE) FROM (SELECT TAVOSYS.CopyData(CAST('" + staging +
             "' AS TAVOSYS.RQLIMAGE)) AS X FROM SYSKTX.SYSDUMMY1) AS S",
         "38610"});
  }
  for (const char kind : {'F', 'C', 'R', 'T'})
    attempts.push_back({std::string("her object as a change of his row, kind ") + kind,
                        "UPDATE POOL.PICS SET PIC = " + imageWithKind(hers, kind) + " WHERE ID = 2",
                        "38610"});
  for (const Attempt& r : attempts) {
    SCOPED_TRACE(r.what);
    const CommandResult said = ThrowAwayInstance::shared().rql({"sql", db_, r.statement}, bob_->name());
    EXPECT_NE(said.status, 0) << said.out << said.err;
    EXPECT_TRUE(has(said.out + said.err, r.state)) << said.out << said.err;
    EXPECT_EQ(handleOf(1), hers);
    EXPECT_EQ(whole(1), herObject);
    EXPECT_EQ(handleOf(2), his);
    EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM POOL.PICS"), "2");
  }

  // A statement of claimer that begins before an import of Alice's is staged, and stores that
  // import once it is: it waits on the row of POOL.BOX that Carol holds, and takes the handle from
  // there when she has written it. Each acts under the role given, where one is. The handle and
  // the statement's answer.
  auto storedWhileWaiting = [&](const OrdinaryUser& claimer, int id, const std::string& claimerRole = "",
                                const std::string& aliceRole = "") {
    AccountSession holder(*carol_), waiting(claimer);
    EXPECT_EQ(holder.run("BEGIN"), "ok");
    EXPECT_EQ(holder.run("SELECT v FROM pool.box FOR UPDATE"), "none");
    if (!claimerRole.empty()) {
      EXPECT_EQ(waiting.run("SET ROLE \"" + claimerRole + "\""), "ok");
    }
    waiting.send("INSERT INTO pool.pics SELECT '" + claimer.role() + "', " + std::to_string(id) +
                 ", CAST(v AS tavosys.rqlimage) FROM pool.box FOR UPDATE");
    EXPECT_TRUE(eventually([&] {
      return c.scalar("SELECT COUNT(*) FROM pg_stat_activity WHERE usename = '" + claimer.role() +
                      "' AND wait_event_type = 'Lock'") == "1";
    }));
    std::string h;
    if (aliceRole.empty()) {
      h = stagedBy(*alice_, db_, "bar3.bmp");
    } else {
      AccountSession stager(*alice_);
      EXPECT_EQ(stager.run("SET ROLE \"" + aliceRole + "\""), "ok");
      h = stager.run("SELECT CAST(tavosys.rqlimage(CAST('" + db_ +
                     "' AS varchar), CAST('bar3.bmp' AS varchar), CAST('ASIS' AS varchar), 1, CAST(NULL AS "
                     "varchar)) AS varchar(250))");
      h.resize(198, ' ');
    }
    EXPECT_EQ(h[32], 'I') << h;
    EXPECT_EQ(holder.run("UPDATE pool.box SET v = '" + h + "'"), "ok");
    EXPECT_EQ(holder.run("COMMIT"), "ok");
    const std::string answer = waiting.answer();
    c.execOk("UPDATE POOL.BOX SET V = 'none'");
    return std::make_pair(h, answer);
  };
  auto stagedRows = [&](const std::string& h) {
    return c.scalar("SELECT COUNT(*) FROM TAVOSYS.RQLIMAGEBASEIMPORT WHERE IDENTITY = '" + h.substr(0, 14) +
                    "'");
  };
  // An import left staged goes, as the request server's sweep would take it.
  auto forget = [&](const std::string& h) {
    c.execOk("DELETE FROM TAVOSYS.RQLIMAGEBASEIMPORT WHERE IDENTITY = '" + h.substr(0, 14) + "'");
    c.execOk("DELETE FROM TAVOSYS.RQLIMAGEATTRIMPORT WHERE IDENTITY = '" + h.substr(0, 14) + "'");
  };
  // Bob's statement: not his import. It stays staged, for no row holds it.
  const auto [pending, his4] = storedWhileWaiting(*bob_, 4);
  EXPECT_EQ(his4.rfind("<error 38610 ", 0), 0u) << his4;
  EXPECT_EQ(stagedRows(pending), "1");
  {
    // Her own statement that begins after it was staged: not that statement's import.
    const CommandResult said = ThrowAwayInstance::shared().rql(
        {"sql", db_, "INSERT INTO POOL.PICS VALUES (USER, 4, CAST('" + pending + "' AS TAVOSYS.RQLIMAGE))"},
        alice_->name());
    EXPECT_NE(said.status, 0) << said.out << said.err;
    EXPECT_TRUE(has(said.out + said.err, "38610")) << said.out << said.err;
    EXPECT_EQ(stagedRows(pending), "1");
    forget(pending);
  }
  // Her own statement, begun before the import was staged by another of hers: not that
  // statement's import either.
  const auto [early, hers5] = storedWhileWaiting(*alice_, 5);
  EXPECT_EQ(hers5.rfind("<error 38610 ", 0), 0u) << hers5;
  EXPECT_EQ(stagedRows(early), "1");
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM POOL.PICS WHERE ID = 5"), "0");
  forget(early);
  {
    // Roles whose names share their first 8 characters are two users: Bob under one does not get
    // an import Alice made under the other (the importer's name the metadata keep is 8 characters).
    c.execOk("CREATE ROLE \"POOLGROUP1\" NOLOGIN");
    c.execOk("CREATE ROLE \"POOLGROUP2\" NOLOGIN");
    c.execOk("GRANT \"POOLGROUP1\" TO \"" + alice_->role() + "\"");
    c.execOk("GRANT \"POOLGROUP2\" TO \"" + bob_->role() + "\"");
    c.execOk("GRANT SELECT, INSERT, UPDATE, DELETE ON POOL.PICS TO \"POOLGROUP2\"");
    const auto [grouped, his5] = storedWhileWaiting(*bob_, 5, "POOLGROUP2", "POOLGROUP1");
    EXPECT_EQ(grouped[32], 'I') << grouped;
    EXPECT_EQ(his5.rfind("<error 38610 ", 0), 0u) << his5;
    EXPECT_EQ(stagedRows(grouped), "1");
    forget(grouped);
    c.execOk("DROP OWNED BY \"POOLGROUP1\"");
    c.execOk("DROP OWNED BY \"POOLGROUP2\"");
    c.execOk("DROP ROLE \"POOLGROUP1\"");
    c.execOk("DROP ROLE \"POOLGROUP2\"");
  }
  {
    // Imported under a role she has set: the import is that role's, as the statement's.
    c.execOk("CREATE ROLE \"POOLGRP\" NOLOGIN");
    c.execOk("GRANT \"POOLGRP\" TO \"" + alice_->role() + "\"");
    AccountSession own(*alice_);
    EXPECT_EQ(own.run("SET ROLE \"POOLGRP\""), "ok");
    EXPECT_EQ(
        own.run("INSERT INTO pool.pics VALUES ('" + alice_->role() + "', 6, tavosys.rqlimage(CAST('" + db_ +
                "' AS varchar), CAST('bar1.bmp' AS varchar), CAST('ASIS' AS varchar), 1, CAST(NULL AS "
                "varchar)))"),
        "ok");
  }
  EXPECT_EQ(c.scalar("SELECT TAVOSYS.Importer(PIC) FROM POOL.PICS WHERE ID = 6"), "POOLGRP ");
  EXPECT_EQ(whole(6).rfind("40 ", 0), 0u) << whole(6);

  // Bob deletes his rows: hers stay whole.
  bob_->sql("DELETE FROM POOL.PICS");
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM POOL.PICS WHERE ID = 2"), "0");
  EXPECT_EQ(handleOf(1), hers);
  EXPECT_EQ(whole(1), herObject);

  // Her own work in the shared table. The content of row id is import file bar<n>.bmp:
  auto holds = [&](int id, int bar) {
    return "SELECT CASE WHEN md5(CAST(TAVOSYS.Content(PIC) AS BLOB(2 G))) = md5(pg_read_binary_file('" +
           kTop + "/import/bar" + std::to_string(bar) + ".bmp')) THEN 'bar" + std::to_string(bar) +
           "' ELSE 'other' END FROM POOL.PICS WHERE ID = " + std::to_string(id);
  };
  struct Work {
    std::string what;
    std::string statement;
    std::string check;     // a query of row 1 (or of the copy, row 7)
    std::string expected;  // its answer
    bool sameObject;       // row 1 keeps its identity
  } work[] = {
      {"a comment", "UPDATE POOL.PICS SET PIC = TAVOSYS.Comment(PIC, 'hers') WHERE ID = 1",
       "SELECT CAST(TAVOSYS.Comment(PIC) AS VARCHAR(20)) FROM POOL.PICS WHERE ID = 1", "hers", true},
      {"new content", "UPDATE POOL.PICS SET PIC = TAVOSYS.Content(PIC, 'bar2.bmp', 'ASIS', 1) WHERE ID = 1",
       holds(1, 2), "bar2", true},
      {"a replacement",
       "UPDATE POOL.PICS SET PIC = TAVOSYS.Replace(PIC, 'bar3.bmp', 'ASIS', 1, 'replaced') WHERE ID = 1",
       holds(1, 3), "bar3", true},
      {"a thumbnail", "UPDATE POOL.PICS SET PIC = TAVOSYS.Thumbnail(PIC, 'thumb.gif') WHERE ID = 1",
       "SELECT LENGTH(TAVOSYS.Thumbnail(PIC)) FROM POOL.PICS WHERE ID = 1", std::to_string(thumbSize), true},
      {"a new import", "UPDATE POOL.PICS SET PIC = " + imported(1) + " WHERE ID = 1", holds(1, 1), "bar1",
       false},
      {"a copy", "INSERT INTO POOL.PICS SELECT OWNER, 7, PIC FROM POOL.PICS WHERE ID = 1", holds(7, 1),
       "bar1", true},
  };
  for (const Work& w : work) {
    SCOPED_TRACE(w.what);
    const std::string before = handleOf(1);
    alice_->sql(w.statement);
    EXPECT_EQ(c.scalar(w.check), w.expected);
    EXPECT_EQ(handleOf(1).substr(0, 32) == before.substr(0, 32), w.sameObject);
    // Every row's object has its metadata rows, and no two rows share one.
    const std::string rows = c.scalar("SELECT COUNT(*) FROM POOL.PICS");
    EXPECT_EQ(c.scalar("SELECT COUNT(DISTINCT SUBSTR(CAST(PIC AS VARCHAR(250)), 1, 33)) FROM POOL.PICS"),
              rows);
    EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM " + base), rows);
    EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM " + attr), rows);
  }
  EXPECT_NE(handleOf(7).substr(0, 33), handleOf(1).substr(0, 33));
}

}  // namespace
}  // namespace kmx::rql::test
