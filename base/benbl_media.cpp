// benbl_media.cpp: the media enable workers shared by the image, audio and video enable
// libraries, and the procedures' variable access.
#include "benbl_media.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "benbl_int.h"
#include "kmxbrpc.h"
#include "kmxmsg.h"
#include "kmxproc.h"
#include "kmxtrace.h"
#include "rqlapp.h"

namespace kmx::benbl {

const char* const ZEP_SCHEMA = "TAVOSYS";
const char* const udfDropFunction = "DROP SPECIFIC FUNCTION tavosys.%s";

namespace {

constexpr int32_t kNotAuthorized = -10006;
// The upload table of query examples (client files and buffers) and its image column.
constexpr char kUploadTableName[] = "VEXOTEMP";
constexpr char kUploadColumnName[] = "SAMPLE";
// Each user's rights on the upload table: his own sample ids' rows only. Run again on a table
// that has them, it changes nothing and takes no lock on the table (a caller whose open unit of
// work read the table is not made to wait for itself). The policy names the server's own
// operator: an unqualified one is bound by the path of the session that makes the policy (the
// request server's), whose schemas are not all the extender's; a policy bound to any other
// operator (made so before) is made again.
constexpr char kUploadTableRights[] =
    "DO $$\n"
    "BEGIN\n"
    "  IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_attribute WHERE attrelid = 'tavosys.vexotemp'::regclass\n"
    "                  AND attname = 'sampler_id' AND NOT attisdropped) THEN\n"
    "    RETURN;\n"
    "  END IF;\n"
    "  IF EXISTS (SELECT 1 FROM pg_catalog.pg_policy p, pg_catalog.pg_depend d, pg_catalog.pg_operator o\n"
    "              WHERE p.polrelid = 'tavosys.vexotemp'::regclass AND p.polname = 'vexotemp_own_samples'\n"
    "                AND d.classid = 'pg_catalog.pg_policy'::regclass AND d.objid = p.oid\n"
    "                AND d.refclassid = 'pg_catalog.pg_operator'::regclass AND o.oid = d.refobjid\n"
    "                AND o.oprnamespace OPERATOR(pg_catalog.<>) 'pg_catalog'::regnamespace) THEN\n"
    "    DROP POLICY vexotemp_own_samples ON tavosys.vexotemp;\n"
    "  END IF;\n"
    "  IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_policy WHERE polrelid = 'tavosys.vexotemp'::regclass\n"
    "                  AND polname = 'vexotemp_own_samples') THEN\n"
    "    CREATE POLICY vexotemp_own_samples ON tavosys.vexotemp\n"
    "      USING (pg_catalog.split_part(sampler_id, ' ', 1) OPERATOR(pg_catalog.=)\n"
    "             pg_catalog.upper(session_user::text))\n"
    "      WITH CHECK (pg_catalog.split_part(sampler_id, ' ', 1) OPERATOR(pg_catalog.=)\n"
    "                  pg_catalog.upper(session_user::text));\n"
    "  END IF;\n"
    "  IF NOT (SELECT relrowsecurity FROM pg_catalog.pg_class WHERE oid = 'tavosys.vexotemp'::regclass) "
    "THEN\n"
    "    ALTER TABLE tavosys.vexotemp ENABLE ROW LEVEL SECURITY;\n"
    "  END IF;\n"
    "  IF (SELECT count(DISTINCT a.privilege_type) FROM pg_catalog.pg_class c,\n"
    "        pg_catalog.aclexplode(c.relacl) a WHERE c.oid = 'tavosys.vexotemp'::regclass AND a.grantee = 0\n"
    "        AND a.privilege_type IN ('SELECT', 'INSERT', 'DELETE')) < 3 THEN\n"
    "    GRANT SELECT, INSERT, DELETE ON tavosys.vexotemp TO PUBLIC;\n"
    "  END IF;\n"
    "END\n"
    "$$";

bool identifierChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '@' || c == '#' || c == '$';
}

// An ordinary identifier of at most max characters.
bool identifier(const std::string& s, size_t max) {
  if (s.empty() || s.size() > max) return false;
  return std::all_of(s.begin(), s.end(), identifierChar);
}

// A table argument: "schema.name" or "name", schema at most 8, name at most 18.
bool tableArgument(const std::string& t) {
  const size_t dot = t.find('.');
  if (dot == std::string::npos) return identifier(t, 18);
  return identifier(t.substr(0, dot), 8) && identifier(t.substr(dot + 1), 18);
}

// A table-space specification: up to three names separated by commas, blanks around them;
// an empty part is the default table space.
bool tableSpaceSpec(const std::string& spec) {
  std::string s;
  for (char c : spec)
    if (c != ' ') s += c;
  size_t start = 0;
  for (int part = 0; part < 3 && start <= s.size(); ++part) {
    const size_t comma = s.find(',', start);
    const std::string p = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!p.empty() && !identifier(p, 18)) return false;
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
  return false;
}

struct Session {
  USESessionHandle hdbc = nullptr;
  int32_t* sqlcode;
  char* msg;
  const MediaKind& k;
  std::string db;

  // Connect; the connect code on failure, with KMX0071E.
  int32_t connect() {
    std::string name = db;
    const int32_t rc = _bestConnect(reinterpret_cast<SQLCHAR*>(name.data()), 1, &hdbc);
    if (rc < 0 || !hdbc) {
      hdbc = nullptr;
      // The application is connected: what does not answer is the database's request server
      // (gone, for one, with the last disabled extender).
      std::string text = message(71, KMX0071E_msg, db.c_str());
      while (!text.empty() && text.back() == '\n') text.pop_back();
      text += " The request server kmxsrv of \"" + db +
              "\" does not answer: start it with START SERVER (rqlext), _bestStartServer or kmxc enable " +
              db + ".\n";
      putMessage(msg, text);
      if (!k.image && sqlcode) *sqlcode = rc;
      return rc < 0 ? rc : -1;
    }
    return 0;
  }
  void cleanup() {
    if (!hdbc) return;
    _bestTransact(hdbc, 1);
    _bestDisconnect(hdbc);
    hdbc = nullptr;
  }
  // The request server's error of a statement, then cleanup. A request server that went away
  // mid-statement leaves no error record: the message says so.
  int32_t failStatement(USEStatementHandle st, int32_t rc) {
    SQLCHAR state[6] = {0};
    SQLINTEGER native = 0;
    SQLCHAR text[1125] = {0};
    SQLSMALLINT len = 0;
    _bestGetError(hdbc, st, state, &native, text, 1124, &len);
    if (sqlcode) *sqlcode = native ? native : rc;
    putMessage(msg, text[0] != '\0' ? std::string(reinterpret_cast<char*>(text)) : noAnswerMessage(rc));
    _bestFreeStmt(st, 1);
    cleanup();
    return native ? native : rc;
  }
  // Commit and disconnect.
  int32_t finish(bool withIdentifier) {
    const int32_t rc = _bestTransact(hdbc, 0);
    if (rc != 0) {
      cleanup();
      if (sqlcode) *sqlcode = rc;
      const std::string m = message(99, KMX0099E_msg);
      putMessage(msg, withIdentifier ? m : m.substr(std::min<size_t>(10, m.size())));
      return rc;
    }
    _bestDisconnect(hdbc);
    hdbc = nullptr;
    // Success: no SQLCODE and no message, whatever tolerated step reported one.
    if (sqlcode) *sqlcode = 0;
    if (msg) msg[0] = '\0';
    return 0;
  }
  bool accepted(int32_t rc) const { return k.image ? rc == 0 : rc >= 0; }
  // After a failed database enable: the staging tables it made (before its unit of work) are
  // dropped on a connection of their own, each drop committed; the outputs keep the failure.
  void dropStaging(int16_t& made) {
    if (!made) return;
    made = 0;
    std::string name = db;
    USESessionHandle h = nullptr;
    if (_bestConnect(reinterpret_cast<SQLCHAR*>(name.data()), 1, &h) < 0 || !h) return;
    int32_t code = 0;
    char text[1025] = {0};
    _bestDropStagingTables(h, ZEP_SCHEMA, k.extender, &code, text);
    _bestDisconnect(h);
  }
};

// The qualified table name: the user name (to its first blank) as schema when there is none.
std::string qualify(const std::string& table, const std::string& user) {
  if (table.find('.') != std::string::npos) return table.substr(0, 27);
  const std::string u = user.substr(0, user.find(' '));
  return u + "." + table;
}

int32_t badTable(const std::string& table, int32_t* sqlcode, char* msg) {
  if (sqlcode) *sqlcode = KMX_RC_BAD_TABLE_NAME;
  putMessage(msg, message(100, KMX0100E_msg, table.c_str()));
  return KMX_RC_BAD_TABLE_NAME;
}

// The caller's authority: DBADM, SYSADM or SYSCTRL; for a table also CONTROL or ALTER on it.
// Checked on the caller's own connection before anything else runs, since the procedures'
// statements run with the request server's rights.
int32_t checkAuthority(const std::string* table, int32_t* sqlcode, char* msg) {
  sql_authorizations auth{};
  auth.len = sizeof auth;
  sqlca ca{};
  if (sqlgadau(&auth, &ca) == 0 && ca.sqlcode == 0) {
    if (auth.sysadm || auth.dbadm || auth.sysctrl || auth.sysadm_grp || auth.dbadm_grp || auth.sysctrl_grp)
      return 0;
  }
  if (table) {
    // CONTROL or ALTER on the table, from its rows of SYSCAT.TABAUTH, for the user, PUBLIC or a
    // group. The rows are those of the table itself, found by identity: the catalogue shows names in
    // upper case and compares them without trailing blanks, so the rows of another user's table whose
    // schema's name differs only so would pass for this table's (sysktx.rql_table_auth).
    SQLHENV env = 0;
    SQLHDBC dbc = 0;
    SQLHSTMT st = 0;
    SQLCHAR empty[] = "";
    bool allowed = false;
    if (SQLAllocEnv(&env) == SQL_SUCCESS && SQLAllocConnect(env, &dbc) == SQL_SUCCESS &&
        SQLConnect(dbc, empty, SQL_NTS, empty, SQL_NTS, empty, SQL_NTS) == SQL_SUCCESS &&
        SQLAllocStmt(dbc, &st) == SQL_SUCCESS) {
      const size_t dot = table->find('.');
      std::string schema = norm(table->substr(0, dot).c_str(), 8, false);
      std::string name = norm(table->substr(dot + 1).c_str(), 18, false);
      std::string sql =
          "SELECT COUNT(*) FROM TABLE(SYSKTX.RQL_TABLE_AUTH(?, ?)) AS A WHERE (CONTROLAUTH='Y' OR "
          "ALTERAUTH='Y') AND ((GRANTEETYPE='U' AND GRANTEE=USER) OR (GRANTEETYPE='G' AND (GRANTEE='PUBLIC  "
          "' OR "
          "GRANTEE IN (SELECT UPPER(G.ROLNAME) FROM PG_CATALOG.PG_ROLES AS G, PG_CATALOG.PG_ROLES AS U WHERE "
          "UPPER(U.ROLNAME) = USER AND G.OID <> U.OID AND NOT G.ROLCANLOGIN AND PG_HAS_ROLE(U.OID, G.OID, "
          "'USAGE')))))";
      SQLINTEGER nts = SQL_NTS, nts2 = SQL_NTS;
      SQLBindParameter(st, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 8, 0, schema.data(), 9, &nts);
      SQLBindParameter(st, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 18, 0, name.data(), 19, &nts2);
      if (SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(sql.data()), SQL_NTS) == SQL_SUCCESS &&
          SQLFetch(st) == SQL_SUCCESS) {
        char buf[32] = {0};
        SQLINTEGER len = 0;
        SQLGetData(st, 1, SQL_C_CHAR, buf, sizeof buf, &len);
        allowed = std::atol(buf) > 0;
      }
    }
    if (st) SQLFreeStmt(st, SQL_DROP);
    if (dbc) {
      SQLDisconnect(dbc);
      SQLFreeConnect(dbc);
    }
    if (env) SQLFreeEnv(env);
    if (allowed) return 0;
  }
  if (sqlcode) *sqlcode = -551;
  putMessage(msg, message(98, KMX0098E_msg, table ? "CONTROL" : "DBADM", table ? table->c_str() : ""));
  return kNotAuthorized;
}

int32_t checkDatabase(const MediaKind& k, const char* db, int32_t* sqlcode, char* msg) {
  if (!db || !identifier(db, 18)) {
    putMessage(msg, message(71, KMX0071E_msg, db ? db : ""));
    if (sqlcode) *sqlcode = -1;
    (void)k;
    return -1;
  }
  return 0;
}

int32_t checkSpaces(const char* spaces, int32_t* sqlcode, char* msg) {
  if (spaces && !tableSpaceSpec(spaces)) {
    if (sqlcode) *sqlcode = KMX_RC_BAD_TABLE_NAME;
    putMessage(msg, message(57, KMX0057E_msg, spaces));
    return KMX_RC_BAD_TABLE_NAME;
  }
  return 0;
}

// The table argument checked and qualified, or the failure.
int32_t tableArg(const char* table, const char* user, std::string& qualified, int32_t* sqlcode, char* msg) {
  const std::string t = table ? table : "";
  if (!tableArgument(t)) return badTable(t, sqlcode, msg);
  if (t.find('.') == std::string::npos) {
    const std::string u = user ? std::string(user).substr(0, std::string(user).find(' ')) : std::string();
    if (!identifier(u, 8)) return badTable(t, sqlcode, msg);
  }
  qualified = qualify(t, user ? user : "");
  return 0;
}

int32_t run(Session& s, USEStatementHandle st, const std::string& sql) {
  _bestEnableLog(sql.c_str(), 0);
  std::string text = sql;
  return _bestExecDirect(st, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS);
  (void)s;
}

int32_t allocate(Session& s, USEStatementHandle& st) {
  const int32_t rc = _bestAllocStmt(s.hdbc, &st);
  if (rc != 0) {
    SQLCHAR state[6] = {0};
    SQLINTEGER native = 0;
    SQLCHAR text[1125] = {0};
    SQLSMALLINT len = 0;
    _bestGetError(s.hdbc, nullptr, state, &native, text, 1124, &len);
    if (s.k.image)
      putMessage(s.msg, message(54, KMX0054E_msg, s.db.c_str()));
    else
      putMessage(s.msg, text[0] != '\0' ? std::string(reinterpret_cast<char*>(text)) : noAnswerMessage(rc));
    if (s.sqlcode) *s.sqlcode = native ? native : rc;
    s.cleanup();
    return rc < 0 ? rc : -rc;
  }
  return 0;
}

}  // namespace

int32_t enableDatabase(const MediaKind& k, const char* db, const char* spaces, int32_t* sqlcode, char* msg) {
  if (int32_t rc = checkDatabase(k, db, sqlcode, msg)) return rc;
  if (int32_t rc = checkSpaces(spaces, sqlcode, msg)) return rc;
  if (int32_t rc = checkAuthority(nullptr, sqlcode, msg)) return rc;
  Session s{nullptr, sqlcode, msg, k, db};
  int32_t rc = 0;
  int16_t made = 0;
  // The staging tables (unlogged) with their attribute columns are made before the enable's unit
  // of work, each statement committed by itself: no unit of work that is rolled back makes one.
  const std::string attrColumns = k.alterText(std::string(ZEP_SCHEMA) + "." + k.extender + "ATTRIMPORT");
  for (int attempt = 0; attempt < 2; ++attempt) {
    if ((rc = s.connect()) != 0) return s.dropStaging(made), rc;
    rc = _bestMakeStagingTables(s.hdbc, ZEP_SCHEMA, k.extender, 1, spaces ? spaces : "", attrColumns.c_str(),
                                &made, sqlcode, msg);
    if (rc == 0)
      rc = _bestEnableDatabase(s.hdbc, db, ZEP_SCHEMA, k.extender, 1, k.extender, spaces ? spaces : "",
                               sqlcode, msg);
    if (rc == 0) break;
    s.cleanup();
  }
  if (rc != 0) return s.dropStaging(made), rc;
  USEStatementHandle st = nullptr;
  if ((rc = allocate(s, st)) != 0) return s.dropStaging(made), rc;
  for (const MediaUdfTable& t : k.udfs)
    for (size_t i = 0; i < t.count; ++i) {
      const MediaUdf& u = t.rows[i];
      run(s, st, fmt(udfDropFunction, u.specific));
      rc = run(s, st,
               t.fencedLast ? fmt(t.createTemplate, u.name, u.returnType, u.specific, t.library, u.entry,
                                  u.nullOK, u.parallelOK, u.dbinfoOK, u.fencedOK)
                            : fmt(t.createTemplate, u.name, u.returnType, u.specific, t.library, u.entry,
                                  u.nullOK, u.fencedOK, u.parallelOK, u.dbinfoOK));
      if (!s.accepted(rc)) {
        rc = s.failStatement(st, rc);
        return s.dropStaging(made), rc;
      }
    }
  _bestFreeStmt(st, 1);
  if (sqlcode) *sqlcode = 0;
  if ((rc = s.finish(!k.image)) != 0) {
    s.dropStaging(made);
    return rc;
  }
  // A database enabled again keeps the upload table of query examples that its first catalog
  // made (a disable disables it with every other table): it is enabled again for images.
  return k.image ? enableUploadTable(k, db, sqlcode, msg) : 0;
}

int32_t enableTable(const MediaKind& k, const char* db, const char* user, const char* spaces,
                    const char* table, int32_t* sqlcode, char* msg) {
  std::string qualified;
  if (int32_t rc = tableArg(table, user, qualified, sqlcode, msg)) return rc;
  if (int32_t rc = checkDatabase(k, db, sqlcode, msg)) return rc;
  if (int32_t rc = checkSpaces(spaces, sqlcode, msg)) return rc;
  if (int32_t rc = checkAuthority(&qualified, sqlcode, msg)) return rc;
  Session s{nullptr, sqlcode, msg, k, db};
  int32_t rc = s.connect();
  if (rc != 0) return rc;
  char attr[28] = {0};
  rc = _bestEnableTable(s.hdbc, db, ZEP_SCHEMA, k.extender, qualified.c_str(), spaces ? spaces : "", attr,
                        sqlcode, msg);
  if (rc != 0) {
    s.cleanup();
    return rc;
  }
  USEStatementHandle st = nullptr;
  if ((rc = allocate(s, st)) != 0) return rc;
  rc = run(s, st, k.alterText(attr));
  if (!s.accepted(rc)) return s.failStatement(st, rc);
  _bestFreeStmt(st, 1);
  return s.finish(true);
}

int32_t enableColumn(const MediaKind& k, const char* db, const char* user, const char* table,
                     const char* column, int32_t* sqlcode, char* msg) {
  std::string qualified;
  if (int32_t rc = tableArg(table, user, qualified, sqlcode, msg)) return rc;
  if (!column || !identifier(column, 18)) {
    if (sqlcode) *sqlcode = KMX_ENBL_NO_COLUMN;
    const size_t dot = qualified.find('.');
    putMessage(msg, message(13, KMX0013E_msg, column ? column : "", qualified.substr(0, dot).c_str(),
                            qualified.substr(dot + 1).c_str()));
    return KMX_ENBL_NO_COLUMN;
  }
  if (int32_t rc = checkDatabase(k, db, sqlcode, msg)) return rc;
  if (int32_t rc = checkAuthority(&qualified, sqlcode, msg)) return rc;
  Session s{nullptr, sqlcode, msg, k, db};
  int32_t rc = s.connect();
  if (rc != 0) return rc;
  rc = _bestEnableColumn(s.hdbc, db, ZEP_SCHEMA, k.extender, qualified.c_str(), column, sqlcode, msg);
  if (rc != 0) {
    s.cleanup();
    return rc;
  }
  return s.finish(true);
}

// The upload table of query examples is the extender's own (the request server makes it with a
// database's first image catalog, in the schema TAVOSYS): whoever makes that catalog, the table
// is enabled here with the extender's rights, without the caller's authority over it, in one
// unit of work with its column; an enablement another session made meanwhile (the warnings
// "already enabled") is no failure. Every user uploads examples into it, on a connection of the
// client library's own as that user, and looks them up and deletes them there: each user may
// insert, read and delete the rows of his own sample ids ("<USER> <timestamp>") and no other
// (a row-level policy; the extender's roles own the table and are not bound by it).
int32_t enableUploadTable(const MediaKind& k, const char* db, int32_t* sqlcode, char* msg) {
  if (int32_t rc = checkDatabase(k, db, sqlcode, msg)) return rc;
  Session s{nullptr, sqlcode, msg, k, db};
  int32_t rc = s.connect();
  if (rc != 0) return rc;
  long tables = 0, columns = 0;
  {
    // The runner's statement is freed before the connection may be let go below.
    UdfRunner r(s.hdbc, sqlcode, msg);
    rc = r.allocated();
    if (rc == 0)
      rc = r.count(fmt("SELECT COUNT(*) FROM SYSCAT.TABLES WHERE TABSCHEMA = '%s' AND TABNAME = '%s'",
                       ZEP_SCHEMA, kUploadTableName),
                   tables);
    if (rc == 0 && tables > 0)
      rc = r.count(fmt("SELECT COUNT(*) FROM %s.%sCOLUMNS WHERE TQUALIFIER = '%s' AND TNAME = '%s' AND "
                       "USERCOLUMN = '%s'",
                       ZEP_SCHEMA, k.extender, ZEP_SCHEMA, kUploadTableName, kUploadColumnName),
                   columns);
  }
  if (rc != 0 || tables == 0) {
    // A failure, or no upload table yet (no catalog made): nothing to do.
    s.cleanup();
    if (rc == 0 && sqlcode) *sqlcode = 0;
    if (rc == 0 && msg) msg[0] = '\0';
    return rc;
  }
  const std::string table = std::string(ZEP_SCHEMA) + "." + kUploadTableName;
  if (columns == 0) {
    char attr[28] = {0};
    rc = _bestEnableTable(s.hdbc, db, ZEP_SCHEMA, k.extender, table.c_str(), "", attr, sqlcode, msg);
    if (rc == 0) {
      USEStatementHandle st = nullptr;
      if ((rc = allocate(s, st)) != 0) return rc;
      rc = run(s, st, k.alterText(attr));
      if (!s.accepted(rc)) return s.failStatement(st, rc);
      _bestFreeStmt(st, 1);
    } else if (rc != KMX_ENBL_ALREADY) {
      s.cleanup();
      return rc;
    }
    rc =
        _bestEnableColumn(s.hdbc, db, ZEP_SCHEMA, k.extender, table.c_str(), kUploadColumnName, sqlcode, msg);
    if (rc != 0 && rc != KMX_ENBL_ALREADY) {
      s.cleanup();
      return rc;
    }
  }
  USEStatementHandle st = nullptr;
  if ((rc = allocate(s, st)) != 0) return rc;
  rc = run(s, st, kUploadTableRights);
  if (!s.accepted(rc)) return s.failStatement(st, rc);
  _bestFreeStmt(st, 1);
  return s.finish(true);
}

int32_t disableDatabase(const MediaKind& k, const char* db, int32_t* sqlcode, char* msg) {
  if (int32_t rc = checkDatabase(k, db, sqlcode, msg)) return rc;
  if (int32_t rc = checkAuthority(nullptr, sqlcode, msg)) return rc;
  _bestSleep(2);
  Session s{nullptr, sqlcode, msg, k, db};
  int32_t rc = s.connect();
  if (rc != 0) return rc;
  rc = _bestDisableDatabase(s.hdbc, db, ZEP_SCHEMA, k.extender, sqlcode, msg);
  if (rc != 0) {
    s.cleanup();
    return rc;
  }
  USEStatementHandle st = nullptr;
  if ((rc = allocate(s, st)) != 0) return rc;
  for (const MediaUdfTable& t : k.udfs)
    for (size_t i = 0; i < t.count; ++i) run(s, st, fmt(udfDropFunction, t.rows[i].specific));
  _bestFreeStmt(st, 1);
  return s.finish(true);
}

int32_t disableTable(const MediaKind& k, const char* table, const char* db, const char* user,
                     int32_t* sqlcode, char* msg) {
  std::string qualified;
  if (int32_t rc = tableArg(table, user, qualified, sqlcode, msg)) return rc;
  if (int32_t rc = checkDatabase(k, db, sqlcode, msg)) return rc;
  if (int32_t rc = checkAuthority(&qualified, sqlcode, msg)) return rc;
  Session s{nullptr, sqlcode, msg, k, db};
  int32_t rc = s.connect();
  if (rc != 0) return rc;
  rc = _bestDisableTable(s.hdbc, db, ZEP_SCHEMA, k.extender, qualified.c_str(), sqlcode, msg);
  if (rc != 0) {
    s.cleanup();
    return rc;
  }
  return s.finish(true);
}

int32_t disableColumn(const MediaKind& k, const char* table, const char* column, const char* db,
                      const char* user, int32_t* sqlcode, char* msg) {
  std::string qualified;
  if (int32_t rc = tableArg(table, user, qualified, sqlcode, msg)) return rc;
  if (!column || !identifier(column, 18)) {
    if (sqlcode) *sqlcode = KMX_ENBL_NO_COLUMN;
    const size_t dot = qualified.find('.');
    putMessage(msg, message(13, KMX0013E_msg, column ? column : "", qualified.substr(0, dot).c_str(),
                            qualified.substr(dot + 1).c_str()));
    return KMX_ENBL_NO_COLUMN;
  }
  if (int32_t rc = checkDatabase(k, db, sqlcode, msg)) return rc;
  if (int32_t rc = checkAuthority(&qualified, sqlcode, msg)) return rc;
  Session s{nullptr, sqlcode, msg, k, db};
  int32_t rc = s.connect();
  if (rc != 0) return rc;
  rc = _bestDisableColumn(s.hdbc, db, ZEP_SCHEMA, k.extender, qualified.c_str(), column, sqlcode, msg);
  if (rc != 0) {
    s.cleanup();
    return rc;
  }
  return s.finish(true);
}

// ---- migration exports ------------------------------------------------------------------

namespace {

std::string createText(const MediaUdfTable& t, const MediaUdf& u) {
  return t.fencedLast ? fmt(t.createTemplate, u.name, u.returnType, u.specific, t.library, u.entry, u.nullOK,
                            u.parallelOK, u.dbinfoOK, u.fencedOK)
                      : fmt(t.createTemplate, u.name, u.returnType, u.specific, t.library, u.entry, u.nullOK,
                            u.fencedOK, u.parallelOK, u.dbinfoOK);
}

void statementError(SQLHENV henv, SQLHDBC hdbc, SQLHSTMT st, int32_t* sqlcode, char* msg, int16_t max) {
  SQLCHAR state[6] = {0};
  SQLINTEGER native = 0;
  SQLCHAR text[1025] = {0};
  SQLSMALLINT len = 0;
  SQLError(henv, hdbc, st, state, &native, text, sizeof text, &len);
  if (sqlcode) *sqlcode = native;
  if (msg && max > 0) std::snprintf(msg, static_cast<size_t>(max), "%s", reinterpret_cast<char*>(text));
}

}  // namespace

int32_t createFunctionsCli(const MediaUdfTable& t, SQLHENV henv, SQLHDBC hdbc, int32_t* sqlcode, char* msg,
                           int16_t max, bool commit, int32_t failResult) {
  SQLHSTMT st = 0;
  const SQLRETURN a = SQLAllocStmt(hdbc, &st);
  if (a != SQL_SUCCESS) {
    statementError(henv, hdbc, 0, sqlcode, msg, max);
    return a;
  }
  for (size_t i = 0; i < t.count; ++i) {
    std::string sql = createText(t, t.rows[i]);
    _bestEnableLog(sql.c_str(), 0);
    const SQLRETURN rc = SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(sql.data()), SQL_NTS);
    if (rc != SQL_SUCCESS) {
      statementError(henv, hdbc, st, sqlcode, msg, max);
      SQLTransact(henv, hdbc, SQL_ROLLBACK);
      SQLFreeStmt(st, SQL_DROP);
      return failResult != 0 ? failResult : rc;
    }
  }
  if (commit) SQLTransact(henv, hdbc, SQL_COMMIT);
  SQLFreeStmt(st, SQL_DROP);
  return 0;
}

int32_t dropFunctionsCli(const MediaUdfTable& t, SQLHENV henv, SQLHDBC hdbc, int32_t* sqlcode, char* msg,
                         int16_t max) {
  SQLHSTMT st = 0;
  const SQLRETURN a = SQLAllocStmt(hdbc, &st);
  if (a != SQL_SUCCESS) {
    statementError(henv, hdbc, 0, sqlcode, msg, max);
    return a;
  }
  for (size_t i = 0; i < t.count; ++i) {
    std::string sql = fmt(udfDropFunction, t.rows[i].specific);
    _bestEnableLog(sql.c_str(), 0);
    if (SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(sql.data()), SQL_NTS) != SQL_SUCCESS)
      statementError(henv, hdbc, st, sqlcode, msg, max);
  }
  SQLTransact(henv, hdbc, SQL_COMMIT);
  SQLFreeStmt(st, SQL_DROP);
  return 0;
}

// ---- trace ------------------------------------------------------------------------------

ProcTrace::ProcTrace(const MediaKind& k, unsigned short function, const ProcArgs& a, int inputs) noexcept
    : k_(k), fn_(static_cast<unsigned short>(k.traceFunctionBase + function - 1)) {
  try {
    if (sqlt_trace_enabled == 0) _sqlt_trace_init(nullptr);
    if (sqlt_trace_enabled != 1) return;
    _sqlt_fnc_entry(k_.traceComponent, fn_);
    std::string v[4];
    for (int i = 0; i < inputs && i < 4; ++i) v[i] = a.text(i);
    auto p = [&v](int i) { return static_cast<void*>(v[i].data()); };
    switch (inputs) {
      case 1:
        _sqlt_fnc_data1(k_.traceComponent, fn_, 1, v[0].size(), p(0));
        break;
      case 2:
        _sqlt_fnc_data2(k_.traceComponent, fn_, 1, v[0].size(), p(0), v[1].size(), p(1));
        break;
      case 3:
        _sqlt_fnc_data3(k_.traceComponent, fn_, 1, v[0].size(), p(0), v[1].size(), p(1), v[2].size(), p(2));
        break;
      default:
        _sqlt_fnc_data4(k_.traceComponent, fn_, 1, v[0].size(), p(0), v[1].size(), p(1), v[2].size(), p(2),
                        v[3].size(), p(3));
        break;
    }
  } catch (...) {
    // Tracing never fails a call.
  }
}

void ProcTrace::exit(int32_t rc, int32_t sqlcode, const char* msg) noexcept {
  if (sqlt_trace_enabled != 1) return;
  void* m = const_cast<char*>(msg ? msg : "");
  const unsigned long len = std::strlen(static_cast<char*>(m));
  if (k_.image)
    _sqlt_fnc_data3(k_.traceComponent, fn_, 2, sizeof rc, &rc, sizeof sqlcode, &sqlcode, len, m);
  else
    _sqlt_fnc_data2(k_.traceComponent, fn_, 2, sizeof sqlcode, &sqlcode, len, m);
  _sqlt_fnc_retcode(k_.traceComponent, fn_, 1);
}

// ---- variables --------------------------------------------------------------------------

std::string ProcArgs::text(int i) const {
  if (!in_ || i < 0 || i >= in_->sqld) return {};
  const sqlvar& v = in_->sqlvar[i];
  if (!v.sqldata || v.sqllen <= 0 || (v.sqlind && *v.sqlind < 0)) return {};
  const size_t cap = static_cast<size_t>(v.sqllen);
  const void* nul = std::memchr(v.sqldata, '\0', cap);
  return std::string(v.sqldata, nul ? static_cast<size_t>(static_cast<const char*>(nul) - v.sqldata) : cap);
}

bool ProcArgs::isNull(int i) const {
  if (!in_ || i < 0 || i >= in_->sqld) return true;
  const sqlvar& v = in_->sqlvar[i];
  return !v.sqldata || (v.sqlind && *v.sqlind < 0);
}

void ProcArgs::setInt(int i, int32_t value, int16_t ind) {
  if (!out_ || i < 0 || i >= out_->sqld) return;
  sqlvar& v = out_->sqlvar[i];
  if (v.sqldata && v.sqllen >= static_cast<int16_t>(sizeof value))
    std::memcpy(v.sqldata, &value, sizeof value);
  if (v.sqlind) *v.sqlind = ind;
}

void ProcArgs::setText(int i, const std::string& s, int16_t ind) {
  if (!out_ || i < 0 || i >= out_->sqld) return;
  sqlvar& v = out_->sqlvar[i];
  if (v.sqldata && v.sqllen > 0) {
    const size_t n = std::min(s.size(), static_cast<size_t>(v.sqllen) - 1);
    std::memcpy(v.sqldata, s.data(), n);
    v.sqldata[n] = '\0';
  }
  if (v.sqlind) *v.sqlind = ind;
}

void ProcArgs::clearText(int i) {
  if (!out_ || i < 0 || i >= out_->sqld) return;
  sqlvar& v = out_->sqlvar[i];
  if (v.sqldata && v.sqllen > 0) v.sqldata[0] = '\0';
}

void ProcArgs::setIndicator(int i, int16_t value) {
  if (!out_ || i < 0 || i >= out_->sqld) return;
  if (out_->sqlvar[i].sqlind) *out_->sqlvar[i].sqlind = value;
}

void ProcArgs::releaseInputs(int n) {
  if (!in_) return;
  for (int i = 0; i < n && i < in_->sqld; ++i)
    if (in_->sqlvar[i].sqlind) *in_->sqlvar[i].sqlind = -128;
}

namespace {

// Where a procedure finds each worker argument among its inputs (-1: not an argument).
struct ProcLayout {
  int inputs;
  int db, user, spaces, table, column;
};

// Image procedures take their inputs in the workers' order; audio and video ones take the
// spaces or object names first and the database and user last. The disables agree.
const ProcLayout imageLayout[] = {
    {2, 0, -1, 1, -1, -1},  {4, 0, 1, 2, 3, -1},  {4, 0, 1, -1, 2, 3},
    {1, 0, -1, -1, -1, -1}, {3, 1, 2, -1, 0, -1}, {4, 2, 3, -1, 0, 1},
};
const ProcLayout avLayout[] = {
    {2, 1, -1, 0, -1, -1},  {4, 2, 3, 0, 1, -1},  {4, 2, 3, -1, 0, 1},
    {1, 0, -1, -1, -1, -1}, {3, 1, 2, -1, 0, -1}, {4, 2, 3, -1, 0, 1},
};

// The outputs from position inputs. Image: return code (always returned), SQLCODE and message
// (returned only when the return code is not 0). Audio and video: SQLCODE, message and
// return code, all returned.
void procOutputs(const MediaKind& k, ProcArgs& a, int inputs, int32_t rc, int32_t sqlcode, const char* msg) {
  a.releaseInputs(inputs);
  if (k.image) {
    a.setInt(inputs, rc, 0);
    const int16_t ind = rc != 0 ? 0 : -128;
    a.setInt(inputs + 1, sqlcode, ind);
    a.setText(inputs + 2, msg, ind);
  } else {
    a.setInt(inputs, sqlcode, 0);
    a.setText(inputs + 1, msg, 0);
    a.setInt(inputs + 2, rc, 0);
  }
}

}  // namespace

int32_t runEnableProc(const MediaKind& k, EnableProc proc, sqlda* in, sqlda* out) noexcept {
  const unsigned short function = static_cast<unsigned short>(proc);
  const ProcLayout& l = (k.image ? imageLayout : avLayout)[function - 1];
  ProcArgs a(in, out ? out : in);
  ProcTrace trace(k, function, a, l.inputs);
  std::string v[4];
  bool null[4] = {false, false, false, false};
  for (int i = 0; i < l.inputs; ++i) {
    v[i] = a.text(i);
    null[i] = a.isNull(i);
  }
  // db, table and column pass a null input on as a null pointer; user and spaces as text.
  auto arg = [&](int i) -> const char* { return i < 0 || null[i] ? nullptr : v[i].c_str(); };
  auto str = [&](int i) -> const char* { return i < 0 ? nullptr : v[i].c_str(); };
  int32_t sqlcode = 0;
  char msg[1025] = {0};
  if (!k.image) a.clearText(l.inputs + 1);
  int32_t rc = 0;
  switch (proc) {
    case EnableProc::enableDatabase:
      rc = enableDatabase(k, arg(l.db), str(l.spaces), &sqlcode, msg);
      break;
    case EnableProc::enableTable:
      rc = enableTable(k, arg(l.db), str(l.user), str(l.spaces), arg(l.table), &sqlcode, msg);
      break;
    case EnableProc::enableColumn:
      rc = enableColumn(k, arg(l.db), str(l.user), arg(l.table), arg(l.column), &sqlcode, msg);
      break;
    case EnableProc::disableDatabase:
      rc = disableDatabase(k, arg(l.db), &sqlcode, msg);
      break;
    case EnableProc::disableTable:
      rc = disableTable(k, arg(l.table), arg(l.db), str(l.user), &sqlcode, msg);
      break;
    case EnableProc::disableColumn:
      rc = disableColumn(k, arg(l.table), arg(l.column), arg(l.db), str(l.user), &sqlcode, msg);
      break;
  }
  trace.exit(rc, sqlcode, msg);
  procOutputs(k, a, l.inputs, rc, sqlcode, msg);
  return 1;
}

}  // namespace kmx::benbl
