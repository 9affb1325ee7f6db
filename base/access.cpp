// access.cpp: the check every UDF that serves, copies or changes an object makes first. The
// tables of an object come from the extender's own catalogue (TAVOSYS.EXTENDERINFO and the
// extender's METATABLENAMES, as the enable procedures recorded them), never from the handle's
// text, and the user the calling statement acts for must hold the right on the user table or
// column the object belongs to, by the database server's own privilege check. Results are kept
// for the statement in a record the scratchpad points to (offset 16), so a getter asks once.
// Where the table's row-level policies limit the user's rows (the upload table of query
// examples shows each user only the rows of his own examples), the handle's row must also be
// one the user sees, and for a change one the user may update: asked for every handle, in the
// user's own session, never kept. A change's handle must also carry the identity of an object of
// the table it names (identityOfTable), for every table.
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <utility>

#include "budf_int.h"

// The run-time's privilege and row checks (absent outside the database server: then nothing is
// allowed).
#pragma weak sqludf_privilege
#pragma weak sqludf_row_visible
#pragma weak sqludf_row_changeable

namespace kmx::budf {
namespace {

constexpr size_t kAccessSlot = KMX_SP_ACCESS;  // the cache record's pointer
constexpr size_t kCacheEntries = 64;           // kept per statement; the cache starts again beyond
constexpr const char kNoPrivilege[] = "38704";

struct Verdict {
  int16_t rc = 0;
  std::string state;
  std::string text;
  MEDIA_TABLES tables{};
  bool readRight = true;  // the right asked was SELECT (else UPDATE)
};

// The bytes of a handle its verdict depends on: column, kind and database (14 to 52) and the
// schema, extender, suffix and user table fields (65 to 122), then the right. A row whose bytes
// equal the last row's gets the last verdict without being decoded again: every caller decodes
// the handle for its own use as well.
constexpr size_t kRawLength = 39 + 58 + 1;

bool rawKey(const char* handle, int16_t right, char* out) {
  if (!handle || strnlen(handle, 123) < 123) return false;
  std::memcpy(out, handle + 14, 39);
  std::memcpy(out + 39, handle + 65, 58);
  out[97] = static_cast<char>('0' + right);
  return true;
}

struct AccessCache {
  std::map<std::string, Verdict> verdicts;
  char lastRaw[kRawLength] = {0};
  const Verdict* last = nullptr;  // the verdict of the bytes in lastRaw
};

AccessCache* cacheOf(const SCRATCHPAD* scratch) {
  if (!scratch) return nullptr;
  AccessCache* c = nullptr;
  std::memcpy(&c, scratch->data + kAccessSlot, sizeof c);
  return c;
}

void setCache(SCRATCHPAD* scratch, AccessCache* c) { std::memcpy(scratch->data + kAccessSlot, &c, sizeof c); }

std::string trimmed(const char* s) {
  std::string out(s ? s : "");
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The first row of a catalogue query on the connection: 0 with the columns' texts, 100 for no
// row, negative for a failure.
// lost (may be null) is set when the request got no answer (the request server ended).
int32_t catalogueRow(USESessionHandle hdbc, const std::string& sql, size_t columns, std::string* out,
                     bool* lost = nullptr) {
  USEStatementHandle h = nullptr;
  int32_t rc = _bestAllocStmt(hdbc, &h);
  if (rc < 0 || !h) return rc < 0 ? rc : -1;
  char buf[4][64] = {};
  SQLINTEGER len[4] = {};
  rc = _bestExecDirect(h, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS);
  for (size_t i = 0; rc >= 0 && i < columns && i < 4; ++i)
    rc = _bestBindCol(h, static_cast<SQLUSMALLINT>(i + 1), SQL_C_CHAR, buf[i], sizeof buf[i], &len[i]);
  if (rc >= 0) rc = _bestFetch(h);
  if (rc == 0)
    for (size_t i = 0; i < columns && i < 4; ++i)
      out[i] = len[i] == SQL_NULL_DATA ? std::string() : trimmed(buf[i]);
  if (rc < 0) {
    // A request lost to a request server that ended leaves no error record (SQLCODE 0): it
    // stays a failure with its own code, never a row that is not there.
    const int32_t native = processUseError(rc, hdbc, h, "38626", nullptr, nullptr);
    if (native == 0 && lost) *lost = true;
    if (native != 0) rc = native;
  }
  _bestFreeStmt(h, SQL_DROP);
  return rc < 0 ? rc : (rc == 0 ? 0 : 100);
}

// True when s is an ordinary identifier of at most max characters (it becomes part of a name).
bool identifier(const std::string& s, size_t max) {
  if (s.empty() || s.size() > max) return false;
  return plainName(reinterpret_cast<const unsigned char*>(s.c_str())) && s.find(' ') == std::string::npos;
}

// What one lookup needs: the handle's fields that name the object's tables and column.
struct Wanted {
  std::string schema, extender, baseTable;  // baseTable as the handle builds it
  std::string userSchema, userTable;        // empty: not compared (a copy's source part)
  std::string column;                       // the identity's column, empty when blank
  int16_t right = KMX_ACCESS_READ;
};

Verdict refuse(int16_t rc, const char* state, const std::string& text) {
  Verdict v;
  v.rc = rc;
  v.state = state;
  v.text = text;
  return v;
}

Verdict badHandle() { return refuse(KMX_RC_BAD_HANDLE, "38610", message(70)); }

Verdict lookUp(USESessionHandle hdbc, const Wanted& w) {
  Verdict v;
  v.readRight = w.right == KMX_ACCESS_READ;
  MEDIA_TABLES& t = v.tables;
  if (!identifier(w.extender, 8) || !identifier(w.schema, 8)) return badHandle();
  std::string row[4];
  bool lost = false;
  // A failed request: its SQLCODE, or the request server's missing answer.
  auto failed = [&](int32_t rc) {
    return refuse(static_cast<int16_t>(rc), "38626",
                  lost ? requestErrorText(rc, 0, reinterpret_cast<const SQLCHAR*>(""))
                       : message(208, std::to_string(rc).c_str(), ""));
  };
  int32_t rc = catalogueRow(hdbc,
                            format("SELECT EXTENDERSCHEMA FROM TAVOSYS.EXTENDERINFO WHERE EXTENDERNAME='%s'",
                                   literal(w.extender.c_str()).c_str()),
                            1, row, &lost);
  if (rc == 100 || rc == -204) return badHandle();
  if (rc < 0) return failed(rc);
  const std::string schema = row[0];
  // The catalogue's names only: the handle's schema must be the extender's own.
  if (!identifier(schema, 8) || schema != w.schema) return badHandle();
  rc = catalogueRow(
      hdbc,
      format("SELECT TQUALIFIER, TNAME, BASEMETATABLENAME, ATTRMETATABLENAME FROM %s.METATABLENAMES "
             "WHERE EXTENDERNAME='%s' AND BASEMETATABLENAME='%s'",
             schema.c_str(), literal(w.extender.c_str()).c_str(), literal(w.baseTable.c_str()).c_str()),
      4, row, &lost);
  if (rc == 100 || rc == -204) return badHandle();
  if (rc < 0) return failed(rc);
  const std::string prefix = schema + "." + w.extender;
  if (row[2] != w.baseTable || row[3].compare(0, prefix.size(), prefix) != 0 ||
      !identifier(row[2].substr(schema.size() + 1), 18) || !identifier(row[3].substr(schema.size() + 1), 18))
    return badHandle();
  if (!w.userTable.empty() && (row[0] != w.userSchema || row[1] != w.userTable)) return badHandle();
  std::snprintf(t.extenderSchema, sizeof t.extenderSchema, "%s", schema.c_str());
  std::snprintf(t.extenderName, sizeof t.extenderName, "%s", w.extender.c_str());
  std::snprintf(t.tableSchema, sizeof t.tableSchema, "%s", row[0].c_str());
  std::snprintf(t.tableName, sizeof t.tableName, "%s", row[1].c_str());
  std::snprintf(t.column, sizeof t.column, "%s", w.column.c_str());
  std::snprintf(t.baseTable, sizeof t.baseTable, "%s", row[2].c_str());
  std::snprintf(t.attrTable, sizeof t.attrTable, "%s", row[3].c_str());
  std::snprintf(t.baseStaging, sizeof t.baseStaging, "%s.%sBASEIMPORT", schema.c_str(), w.extender.c_str());
  std::snprintf(t.attrStaging, sizeof t.attrStaging, "%s.%sATTRIMPORT", schema.c_str(), w.extender.c_str());

  const int32_t right = w.right == KMX_ACCESS_READ      ? SQLUDF_PRIVILEGE_READ
                        : w.right == KMX_ACCESS_CHANGED ? SQLUDF_PRIVILEGE_CHANGED
                                                        : SQLUDF_PRIVILEGE_UPDATE;
  const int32_t p = sqludf_privilege ? sqludf_privilege(t.tableSchema, t.tableName, t.column, right)
                                     : SQLUDF_RC_NOT_IN_CALL;
  if (p == SQLUDF_RC_OK) return v;
  const std::string table = row[0] + "." + row[1];
  const char* name = w.right == KMX_ACCESS_READ ? "SELECT" : "UPDATE";
  Verdict no = refuse(KMX_RC_NO_PRIVILEGE, kNoPrivilege, message(98, name, table.c_str()));
  no.tables = t;
  return no;
}

// An allowed verdict holds for the object only when the user also sees the row of its identity
// (the first 33 characters of a handle: no two objects of a column share them) in its user
// table, where that table's policies limit the user's rows. Else the refusal of a missing right,
// as for a table the user may not read.
int16_t deliver(const Verdict& v, const char* identity, MEDIA_TABLES* tables, char* sqlstate, char* msgtext) {
  if (tables) *tables = v.tables;
  if (v.rc != 0) {
    setError(sqlstate, msgtext, v.state.c_str(), v.text);
    return v.rc;
  }
  if (!identity) return 0;
  const MEDIA_TABLES& t = v.tables;
  const std::string id(identity, strnlen(identity, kIdentityLength));
  // A row to change must be one the user may update, by the policies for updating it too.
  const auto rowCheck = v.readRight ? sqludf_row_visible : sqludf_row_changeable;
  const int32_t seen = rowCheck && id.size() == kIdentityLength
                           ? rowCheck(t.tableSchema, t.tableName, t.column, id.c_str())
                           : SQLUDF_RC_NOT_IN_CALL;
  if (seen == SQLUDF_RC_OK) return 0;
  const std::string table = std::string(t.tableSchema) + "." + t.tableName;
  setError(sqlstate, msgtext, kNoPrivilege, message(98, v.readRight ? "SELECT" : "UPDATE", table.c_str()));
  return KMX_RC_NO_PRIVILEGE;
}

// raw (may be null): the handle's bytes (rawKey), remembered with the verdict. identity (may be
// null: no row check, the change of a row of the user's own statement) names the object's row.
int16_t checkAccess(SCRATCHPAD* scratch, USESessionHandle hdbc, const Wanted& w, const char* raw,
                    const char* identity, MEDIA_TABLES* tables, char* sqlstate, char* msgtext) {
  const std::string key = w.schema + '|' + w.extender + '|' + w.baseTable + '|' + w.userSchema + '|' +
                          w.userTable + '|' + w.column + '|' + std::to_string(w.right);
  AccessCache* cache = cacheOf(scratch);
  auto remember = [&](const Verdict& v) {
    if (raw) {
      std::memcpy(cache->lastRaw, raw, kRawLength);
      cache->last = &v;
    }
  };
  if (cache) {
    auto it = cache->verdicts.find(key);
    if (it != cache->verdicts.end()) {
      remember(it->second);
      return deliver(it->second, identity, tables, sqlstate, msgtext);
    }
  }
  const Verdict v = lookUp(hdbc, w);
  // A failed catalogue query is not kept: the next row asks again.
  if (scratch && (v.rc == 0 || v.rc == KMX_RC_BAD_HANDLE || v.rc == KMX_RC_NO_PRIVILEGE)) {
    if (!cache && (cache = new (std::nothrow) AccessCache()) != nullptr) setCache(scratch, cache);
    if (cache) {
      if (cache->verdicts.size() >= kCacheEntries) {
        cache->verdicts.clear();
        cache->last = nullptr;
      }
      remember(cache->verdicts.emplace(key, v).first->second);
    }
  }
  return deliver(v, identity, tables, sqlstate, msgtext);
}

// The row to check for right: the handle's own for reading and updating; none for a change
// (KMX_ACCESS_CHANGED), which the user's statement makes to a row of its own table, already
// past the table's policies (a deleted row is no longer there to be seen).
const char* rowOf(const char* identity, int16_t right) {
  return right == KMX_ACCESS_CHANGED ? nullptr : identity;
}

// The handle's identity names an object of the table and column it names: the table's base
// metadata table (the catalogue's) holds a row of its first 32 characters (the time, the
// uniquifier and the column; the kind letter of the last change is not kept there). Every change
// asks it before it stages under the handle's change identity: a handle is text any user can
// write, and another object's identity beside the names of a table the user may change would
// stage under that object's change identity. 0, or KMX_RC_BAD_HANDLE with 38626 and KMX0089E
// when no such row is there (as for any handle whose metadata row is not there), or the failed
// request's code.
int16_t identityOfTable(USESessionHandle hdbc, const MEDIA_TABLES& t, const char* handle, char* sqlstate,
                        char* msgtext) {
  const std::string p = literal(std::string(handle, 32).c_str());
  std::string list;
  for (const char kind : std::string(" ITRFCU")) list += (list.empty() ? "'" : ", '") + p + kind + "'";
  std::string row[1];
  bool lost = false;
  const int32_t rc =
      catalogueRow(hdbc, format("SELECT IDENTITY FROM %s WHERE IDENTITY IN (%s)", t.baseTable, list.c_str()),
                   1, row, &lost);
  if (rc == 0) return 0;
  if (rc == 100) {
    setError(sqlstate, msgtext, "38626", message(89));
    return KMX_RC_BAD_HANDLE;
  }
  setError(sqlstate, msgtext, "38626",
           lost ? requestErrorText(rc, 0, reinterpret_cast<const SQLCHAR*>(""))
                : message(208, std::to_string(rc).c_str(), ""));
  return static_cast<int16_t>(rc);
}

int16_t checkHandleRight(SCRATCHPAD* scratch, USESessionHandle hdbc, const char* handle, int16_t right,
                         MEDIA_TABLES* tables, char* sqlstate, char* msgtext) {
  char raw[kRawLength];
  const bool haveRaw = rawKey(handle, right, raw);
  if (AccessCache* c = cacheOf(scratch);
      haveRaw && c && c->last && std::memcmp(c->lastRaw, raw, kRawLength) == 0)
    return deliver(*c->last, rowOf(handle, right), tables, sqlstate, msgtext);
  Decoded d;
  if (!handle || decode(handle, d) != 0) {
    setError(sqlstate, msgtext, "38610", message(70));
    return KMX_RC_BAD_HANDLE;
  }
  Wanted w;
  w.schema = d.schema;
  w.extender = d.extender;
  w.baseTable = d.baseTable;
  const std::string user(d.userTable);
  const size_t dot = user.find('.');
  w.userSchema = user.substr(0, dot);
  w.userTable = dot == std::string::npos ? std::string() : user.substr(dot + 1);
  if (w.userTable.empty()) {
    setError(sqlstate, msgtext, "38610", message(70));
    return KMX_RC_BAD_HANDLE;
  }
  w.column = d.column;
  w.right = right;
  return checkAccess(scratch, hdbc, w, haveRaw ? raw : nullptr, rowOf(handle, right), tables, sqlstate,
                     msgtext);
}

}  // namespace

int16_t checkHandleAccess(SCRATCHPAD* scratch, USESessionHandle hdbc, const char* handle, int16_t right,
                          MEDIA_TABLES* tables, char* sqlstate, char* msgtext) {
  MEDIA_TABLES found{};
  const int16_t rc = checkHandleRight(scratch, hdbc, handle, right, &found, sqlstate, msgtext);
  if (tables) *tables = found;
  // A change acts on the handle's identity: it must be an object of the table it names.
  if (rc != 0 || right != KMX_ACCESS_UPDATE) return rc;
  return identityOfTable(hdbc, found, handle, sqlstate, msgtext);
}

int16_t checkSourceAccess(SCRATCHPAD* scratch, USESessionHandle hdbc, const char* handle,
                          MEDIA_TABLES* tables, char* sqlstate, char* msgtext) {
  Decoded d;
  if (!handle || decode(handle, d) != 0 || std::strlen(handle) < 176) {
    setError(sqlstate, msgtext, "38610", message(70));
    return KMX_RC_BAD_HANDLE;
  }
  // The copy's source part: its base metadata table suffix at 133 and its identity at 144,
  // whose column sits at 158.
  Wanted w;
  w.schema = d.schema;
  w.extender = d.extender;
  std::string suffix(handle + 133, 10);
  suffix = suffix.substr(0, suffix.find(' '));
  w.baseTable = w.schema + "." + w.extender + suffix;
  std::string column(handle + 158, 18);
  w.column = column.substr(0, column.find(' '));
  w.right = KMX_ACCESS_READ;
  return checkAccess(scratch, hdbc, w, nullptr, handle + 144, tables, sqlstate, msgtext);
}

void releaseAccess(SCRATCHPAD* scratch) {
  if (AccessCache* c = cacheOf(scratch)) {
    delete c;
    setCache(scratch, nullptr);
  }
}

}  // namespace kmx::budf

using namespace kmx::budf;

extern "C" KMX_API int16_t _bestCheckAccess(SCRATCHPAD* scratch, USESessionHandle hdbc,
                                            const unsigned char* handle, int16_t right, MEDIA_TABLES* tables,
                                            char* sqlstate, char* msgtext) noexcept {
  int16_t rc = KMX_RC_NO_MEMORY;
  if (kmx::guard([&] {
        if (right != KMX_ACCESS_READ && right != KMX_ACCESS_UPDATE && right != KMX_ACCESS_CHANGED) {
          setError(sqlstate, msgtext, "38610", message(70));
          rc = KMX_RC_BAD_HANDLE;
          return;
        }
        rc = checkHandleAccess(scratch, hdbc, reinterpret_cast<const char*>(handle), right, tables, sqlstate,
                               msgtext);
      }) != 0)
    setError(sqlstate, msgtext, "38601", message(9));
  return rc;
}

extern "C" KMX_API void _bestReleaseAccess(SCRATCHPAD* scratch) noexcept {
  kmx::guard([&] { releaseAccess(scratch); });
}
