// authority.cpp: the connected user's authorities (sqlgadau), read from the server's roles:
// SYSADM = superuser (the instance owner is the cluster's first superuser); DBADM = owner of
// the database; SYSCTRL = CREATEDB; SYSMAINT = a member of pg_checkpoint. The group forms hold
// when a role the user is a member of (not the user) has the authority. CREATETAB and BINDADD
// every user holds, alone and through PUBLIC, as GRANT and REVOKE of them on the database change
// nothing: tables go to the user's own schema (made on first use), packages are bound with the
// database. SYSCAT.DBAUTH reports the same.
#include <cstring>
#include <string>

#include "app_int.h"

namespace kmx::rql::app {
namespace {

// One row of 0/1 values in the order of the record's fields after len.
constexpr char kSql[] =
    "WITH me AS (SELECT oid, rolsuper, rolcreatedb FROM pg_roles WHERE rolname = session_user), "
    "grp AS (SELECT r.* FROM pg_roles r, me WHERE r.oid <> me.oid AND pg_has_role(me.oid, r.oid, 'MEMBER')), "
    "db AS (SELECT datdba FROM pg_database WHERE datname = current_database()) "
    "SELECT (SELECT rolsuper FROM me)::int, "
    "((SELECT oid FROM me) = (SELECT datdba FROM db))::int, "
    "1, 1, "
    "has_database_privilege(session_user, current_database(), 'CONNECT')::int, "
    "(EXISTS (SELECT 1 FROM grp WHERE rolsuper))::int, "
    "(EXISTS (SELECT 1 FROM grp, db WHERE grp.oid = db.datdba))::int, "
    "1, 1, "
    "(EXISTS (SELECT 1 FROM grp WHERE has_database_privilege(grp.oid, current_database(), 'CONNECT')))::int, "
    "(SELECT rolcreatedb FROM me)::int, "
    "(EXISTS (SELECT 1 FROM grp WHERE rolcreatedb))::int, "
    "(SELECT EXISTS (SELECT 1 FROM pg_auth_members m, me WHERE m.member = me.oid "
    "  AND m.roleid = 'pg_checkpoint'::regrole))::int, "
    "(EXISTS (SELECT 1 FROM grp WHERE pg_has_role(grp.oid, 'pg_checkpoint', 'MEMBER') "
    "  AND grp.rolname <> 'pg_checkpoint'))::int, "
    "(SELECT rolsuper FROM me)::int, (EXISTS (SELECT 1 FROM grp WHERE rolsuper))::int, "
    "has_database_privilege(session_user, current_database(), 'CREATE')::int, "
    "(EXISTS (SELECT 1 FROM grp WHERE has_database_privilege(grp.oid, current_database(), 'CREATE')))::int, "
    "(SELECT rolsuper FROM me)::int, (EXISTS (SELECT 1 FROM grp WHERE rolsuper))::int";

}  // namespace
}  // namespace kmx::rql::app

using namespace kmx::rql::app;

extern "C" RQLAPP_API int sqlgadau(sql_authorizations* auth, sqlca* ca) noexcept {
  if (!ca) return -1;
  sqlcaClear(ca);
  if (!auth) return fail(ca, -1, "58004", "no authorization record");
  return kmx::guard(
      [&]() -> int {
        if (ensureConnected(ca) != 0) return ca->sqlcode;
        Stmt s;
        SQLRETURN rc = SQLExecDirect(s.h, reinterpret_cast<SQLCHAR*>(const_cast<char*>(kSql)), SQL_NTS);
        if (rc == SQL_SUCCESS) rc = SQLFetch(s.h);
        int16_t values[20] = {0};
        for (SQLUSMALLINT i = 0; rc == SQL_SUCCESS && i < 20; ++i) {
          SQLINTEGER got = 0;
          rc = SQLGetData(s.h, static_cast<SQLUSMALLINT>(i + 1), SQL_C_SHORT, &values[i], sizeof values[i],
                          &got);
          if (got == SQL_NULL_DATA) values[i] = 0;
        }
        if (rc != SQL_SUCCESS) return fromCli(ca, rc, s.h);
        sql_authorizations out;
        out.len = static_cast<int16_t>(sizeof out);
        static_assert(sizeof out == 42, "the authorization record is 42 bytes");
        std::memcpy(reinterpret_cast<char*>(&out) + sizeof out.len, values, sizeof values);
        *auth = out;
        return ca->sqlcode = 0;
      },
      failIn(ca));
}
