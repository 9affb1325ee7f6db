// query_named.cpp: named queries: the engine query text of a query object stored in
// TAVOSYS.VEXOQUERIES under a name, fetched and bound to a column's catalog and a count,
// and the score, rank and score-table operations over its evaluation.
//
// Beside the published columns the table keeps the creator of each query (CREATOR, the
// authorization id the query procedures send): the request server stores and deletes with its
// own rights, so a delete for a user removes only the queries that user stored, unless the user
// holds DELETE on the table (the query procedures decide that in the user's own session).
//
// Any user may insert a row into the table by hand. A trigger of ours checks every row written
// (VEXOQUERIES_CHECK, made with the table and added to a table made before it when a store or
// delete first finds it missing): a QUERY longer than kmx::kMaxNamedQueryBytes is refused with
// the reason, and the CREATOR of a row written by anyone but the extender's roles is the
// writer's authorization id (an insert's whatever it says; an update keeps the row's). The
// request server stores for the user its request names and records that user itself. A row
// stored before the check may hold a longer text: its length is read first and the text only
// within the bound, so that no row makes this process hold more than the bound.
//
// A text read is held once by the request (its bytes, changed in place for the catalog and the
// count and read by the engine where they stand) and only with a share of the texts held at once
// (query_text_gate.h), taken between the reading of its length and of its bytes. The bytes come
// in parts of kTextPart, rows of one statement: a row as long as the text would leave the
// connection's receive buffer as large for as long as the connection lives.
#include <cstring>
#include <string>
#include <vector>

#include "kmxbrpc.h"
#include "kmxlimits.h"
#include "query_object.h"
#include "query_text_gate.h"
#include "vexo_engine.h"

namespace q = kmx::qry;

// published: the named-query statements, blanks included.
const char* const ZviQueryObject::_selectQueryString = "SELECT QUERY FROM TAVOSYS.VEXOQUERIES WHERE NAME = ?";
const char* const ZviQueryObject::_insertString =
    "INSERT INTO TAVOSYS.VEXOQUERIES (NAME, DESCRIPTION, QUERY) VALUES              (?,    ?,           ?    "
    ")";
const char* const ZviQueryObject::_deleteString = "DELETE FROM TAVOSYS.VEXOQUERIES WHERE NAME = ?";
const char* const ZviQueryObject::_createString =
    "CREATE TABLE TAVOSYS.VEXOQUERIES (NAME CHAR(18) NOT NULL,DESCRIPTION CHAR(250),QUERY BLOB(50M) COMPACT "
    "NOT "
    "LOGGED,PRIMARY KEY (NAME))";
const char* const ZviQueryObject::_grantPublicString = "GRANT SELECT,INSERT ON TAVOSYS.VEXOQUERIES TO PUBLIC";

namespace {

constexpr const char* kCatalogPlaceholder = "12345678.123";  // 12 characters
constexpr const char* kCountPlaceholder = "2147483647";      // 10 characters
constexpr long kTableMissing = -204;
constexpr long kColumnMissing = -206;
constexpr long kDuplicateKey = -803;
constexpr long kObjectExists = -601;
constexpr const char* kQueriesTable = "TAVOSYS.VEXOQUERIES";
// The creator column, made with the table and added to a table made before it.
const char kAddCreator[] = "ALTER TABLE TAVOSYS.VEXOQUERIES ADD COLUMN CREATOR VARCHAR(128)";
const char kSetCreator[] = "UPDATE TAVOSYS.VEXOQUERIES SET CREATOR = ? WHERE NAME = ?";
const char kDeleteOwn[] = "DELETE FROM TAVOSYS.VEXOQUERIES WHERE NAME = ? AND CREATOR = ?";
const char kNameStored[] = "SELECT COUNT(*) FROM TAVOSYS.VEXOQUERIES WHERE NAME = ?";
// The length of a query's text (NULL for none).
const char kSelectLength[] = "SELECT OCTET_LENGTH(QUERY) FROM TAVOSYS.VEXOQUERIES WHERE NAME = ?";
// The bytes of a query's text in parts, in order, each row with the text's length, when the text
// is no longer than the second parameter (the bytes the request holds a share of): one statement,
// one snapshot of the row. No row: the row went, or was replaced by a longer one, since its length
// was read. The text is taken out of its stored form once (the subquery, kept whole by OFFSET 0):
// each part read from the stored form would undo its compression up to the part again.
constexpr long kTextPart = 65536;
const std::string kSelectParts = "SELECT OCTET_LENGTH(T.Q), SUBSTRING(T.Q FROM PART * " +
                                 std::to_string(kTextPart) + " + 1 FOR " + std::to_string(kTextPart) +
                                 ") FROM (SELECT QUERY || CAST('' AS BLOB) FROM TAVOSYS.VEXOQUERIES WHERE "
                                 "NAME = ? AND OCTET_LENGTH(QUERY) <= ? "
                                 "OFFSET 0) AS T (Q), GENERATE_SERIES(0, (OCTET_LENGTH(T.Q) - 1) / " +
                                 std::to_string(kTextPart) + ") AS PARTS (PART) ORDER BY PART";
// Readings of a text whose row changes in between, at most.
constexpr int kReadAttempts = 4;

// The check of every row written into the table, run with the rights of whoever writes it (its
// current_user is the writer; the function reads nothing but the row) on the extender's fixed
// path of trusted schemas. The extender's roles (sysktx.rql_acts_as_extender: members of
// TAVOSYS, the request server's among them) set CREATOR as they say; the authorization id is the
// one the query procedures send for the caller (upper case, as the call-level interface gives
// it).
const std::string kCreateCheckFunction =
    "CREATE OR REPLACE FUNCTION TAVOSYS.VEXOQUERIES_CHECK() RETURNS trigger LANGUAGE plpgsql "
    "SET search_path = tavosys, sysktx, pg_catalog, pg_temp AS $kmxcheck$\n"
    "BEGIN\n"
    "  IF pg_catalog.octet_length(NEW.query) > " +
    std::to_string(kmx::kMaxNamedQueryBytes) +
    " THEN\n"
    "    RAISE EXCEPTION USING ERRCODE = '22001', MESSAGE = pg_catalog.format("
    "'QUERY of %s (%s bytes) is longer than a named query holds (" +
    std::to_string(kmx::kMaxNamedQueryBytes) +
    " bytes)', pg_catalog.rtrim(NEW.name), pg_catalog.octet_length(NEW.query));\n"
    "  END IF;\n"
    "  IF NOT sysktx.rql_acts_as_extender() THEN\n"
    "    IF TG_OP = 'INSERT' THEN\n"
    "      NEW.creator := pg_catalog.upper(CAST(current_user AS text));\n"
    "    ELSE\n"
    "      NEW.creator := OLD.creator;\n"
    "    END IF;\n"
    "  END IF;\n"
    "  RETURN NEW;\n"
    "END\n"
    "$kmxcheck$";
const char kCreateCheckTrigger[] =
    "CREATE OR REPLACE TRIGGER VEXOQUERIES_CHECK BEFORE INSERT OR UPDATE ON TAVOSYS.VEXOQUERIES FOR EACH ROW "
    "EXECUTE FUNCTION TAVOSYS.VEXOQUERIES_CHECK()";
// 1 when the table holds the check; 0 when it does not, or when there is no table.
const char kCheckPresent[] =
    "SELECT COUNT(*) FROM pg_catalog.pg_trigger WHERE tgrelid = "
    "pg_catalog.to_regclass('tavosys.vexoqueries') "
    "AND tgname = 'vexoqueries_check'";
// Held while the check is added to a table made before it, so that one request adds it.
const char kLockTable[] = "LOCK TABLE TAVOSYS.VEXOQUERIES IN EXCLUSIVE MODE";

bool ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// Every occurrence of what replaced by value left-justified in a field of what's width.
void replaceField(std::string& text, const std::string& what, std::string value) {
  value.resize(what.size(), ' ');
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
    text.replace(at, what.size(), value);
}

SQLRETURN bindText(SQLHSTMT s, SQLUSMALLINT n, SQLSMALLINT sqlType, const std::string& v,
                   SQLUINTEGER precision, SQLINTEGER* length) {
  *length = static_cast<SQLINTEGER>(v.size());
  // A longer value goes whole, so that the database manager refuses it rather than it
  // being cut here.
  const SQLUINTEGER p = std::max<SQLUINTEGER>(precision, static_cast<SQLUINTEGER>(v.size()));
  return SQLBindParameter(s, n, SQL_PARAM_INPUT, SQL_C_CHAR, sqlType, p, 0, const_cast<char*>(v.data()),
                          static_cast<SQLINTEGER>(p), length);
}

// "QUERY of <name>", the name without its trailing blanks.
std::string queryOf(const IString& name) {
  std::string n = name.str();
  while (!n.empty() && n.back() == ' ') n.pop_back();
  return "QUERY of " + n;
}

// The insert of a text longer than a named query holds: which query's text, and its size (a
// UDF shows at most 69 characters of the message).
IString tooLong(const IString& name, long long bytes) {
  return IString(queryOf(name) + " (" + std::to_string(bytes) + " bytes)");
}

// Prepares and runs sql on s with the named query's name (CHAR(18)) and the creator
// (VARCHAR(128)) as its two parameters, in the order the text names them (nameFirst).
SQLRETURN runWithNameAndCreator(ZviStatement& s, const char* sql, const std::string& name,
                                const std::string& creator, bool nameFirst) {
  SQLRETURN rc = SQLPrepare(s, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql)), SQL_NTS);
  if (!ok(rc)) return rc;
  SQLINTEGER lengths[2] = {0, 0};  // read by the execute below only
  rc = bindText(s, nameFirst ? 1 : 2, SQL_CHAR, name, 18, &lengths[0]);
  if (ok(rc)) rc = bindText(s, nameFirst ? 2 : 1, SQL_VARCHAR, creator, 128, &lengths[1]);
  if (ok(rc)) rc = SQLExecute(s);
  return rc;
}

// The native code of the statement's error, its message in message.
SQLINTEGER lastError(SQLHENV env, SQLHDBC dbc, SQLHSTMT s, std::string& message) {
  SQLCHAR state[6] = {0}, text[1025] = {0};
  SQLINTEGER native = 0;
  SQLSMALLINT len = 0;
  SQLError(env, dbc, s, state, &native, text, sizeof text - 1, &len);
  message = reinterpret_cast<char*>(text);
  return native;
}

SQLRETURN execDirect(ZviStatement& s, const char* sql) {
  SQLRETURN rc = s.allocate();
  if (ok(rc)) rc = SQLExecDirect(s, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql)), SQL_NTS);
  return rc;
}

}  // namespace

long ZviQueryObject::commit() {
  if (_hdbc == SQL_NULL_HDBC) return noConnection();
  const SQLRETURN rc = SQLTransact(_henv, _hdbc, SQL_COMMIT);
  if (!ok(rc)) {
    setSqlError(SQL_NULL_HSTMT, 0);
    return rc;
  }
  return 0;
}

long ZviQueryObject::createQueryTable() {
  ZviStatement s(_hdbc);
  SQLRETURN rc = s.allocate();
  if (!ok(rc)) return setSqlError(s, 0), rc;
  rc = SQLExecDirect(s, reinterpret_cast<SQLCHAR*>(const_cast<char*>(_createString)), SQL_NTS);
  if (!ok(rc)) {
    // Another request made the table at the same moment (its create committed first, or while
    // this one waited for it): the table is there with its grant, column and check, and only
    // this statement was undone.
    std::string message;
    const SQLINTEGER native = lastError(_henv, _hdbc, s, message);
    if (native == kObjectExists || native == kDuplicateKey) return 0;
    setErrorString(IString(message));
    return setError(q::kRcSqlError);
  }
  rc = SQLExecDirect(s, reinterpret_cast<SQLCHAR*>(const_cast<char*>(_grantPublicString)), SQL_NTS);
  if (!ok(rc)) return setSqlError(s, 0), rc;
  if (addCreatorColumn() != 0 || addRowCheck() != 0) return -1;
  return commit();
}

long ZviQueryObject::addRowCheck() {
  for (const char* sql : {kCreateCheckFunction.c_str(), kCreateCheckTrigger}) {
    ZviStatement s(_hdbc);
    if (!ok(execDirect(s, sql))) return setSqlError(s, 0), -1;
  }
  return 0;
}

long ZviQueryObject::ensureRowCheck() {
  IString present;
  if (getString(kCheckPresent, {}, present) != 0) return -1;
  if (present == "1") return 0;
  {
    ZviStatement s(_hdbc);
    if (!ok(execDirect(s, kLockTable))) {
      // No table yet: the store makes it with its check.
      if (setSqlError(s, kTableMissing) == 1) return 0;
      SQLTransact(_henv, _hdbc, SQL_ROLLBACK);
      return -1;
    }
  }
  // Another request may have added it meanwhile; the lock keeps the table as it is now.
  long rc = getString(kCheckPresent, {}, present);
  if (rc == 0 && present != "1") {
    // A table made before the creator column gets that too: the check writes it.
    IString column;
    rc = getString(
        "SELECT COUNT(*) FROM pg_catalog.pg_attribute WHERE attrelid = "
        "pg_catalog.to_regclass('tavosys.vexoqueries') AND attname = 'creator' AND NOT attisdropped",
        {}, column);
    if (rc == 0 && column != "1") rc = addCreatorColumn();
    if (rc == 0) rc = addRowCheck();
  }
  if (rc != 0) {
    SQLTransact(_henv, _hdbc, SQL_ROLLBACK);
    return -1;
  }
  // Committed at once: the lock is not held into the request's own work.
  return commit();
}

long ZviQueryObject::addCreatorColumn() {
  ZviStatement s(_hdbc);
  SQLRETURN rc = s.allocate();
  if (ok(rc)) rc = SQLExecDirect(s, reinterpret_cast<SQLCHAR*>(const_cast<char*>(kAddCreator)), SQL_NTS);
  if (!ok(rc)) return setSqlError(s, 0), -1;
  return 0;
}

long ZviQueryObject::recordCreator(const IString& name, const IString& creator) {
  for (int attempt = 0;; ++attempt) {
    ZviStatement s(_hdbc);
    SQLRETURN rc = s.allocate();
    if (!ok(rc)) return setSqlError(s, 0), -1;
    rc = runWithNameAndCreator(s, kSetCreator, name.str(), creator.str(), false);
    if (ok(rc)) return 0;
    // A table made before the column: it gets it, once.
    if (setSqlError(s, attempt == 0 ? kColumnMissing : 0) != 1 || attempt > 0) return -1;
    if (addCreatorColumn() != 0) return -1;
  }
}

long ZviQueryObject::insertQuery(const IString& name, const IString& description, const IString& text) {
  for (int attempt = 0;; ++attempt) {
    ZviStatement s(_hdbc);
    SQLRETURN rc = s.allocate();
    if (!ok(rc)) return setSqlError(s, 0), rc;
    rc = SQLPrepare(s, reinterpret_cast<SQLCHAR*>(const_cast<char*>(_insertString)), SQL_NTS);
    if (!ok(rc)) return setSqlError(s, kTableMissing) == 1 ? 1 : -1;
    SQLINTEGER nameLength = 0, descriptionLength = 0;
    SQLINTEGER queryLength = static_cast<SQLINTEGER>(text.size());
    rc = bindText(s, 1, SQL_CHAR, name.str(), 18, &nameLength);
    if (ok(rc)) rc = bindText(s, 2, SQL_CHAR, description.str(), 250, &descriptionLength);
    if (ok(rc))
      rc = SQLBindParameter(s, 3, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_BLOB, 52428800, 0,
                            const_cast<char*>(text.data()), 52428800, &queryLength);
    if (!ok(rc)) return setSqlError(s, 0);
    rc = SQLExecute(s);
    if (ok(rc)) return 0;
    std::string message;
    const SQLINTEGER native = lastError(_henv, _hdbc, s, message);
    // A statement kept from before the table went is prepared: its execute finds no table.
    if (native == kTableMissing) return 1;
    if (native == kDuplicateKey) {
      setErrorString(name);
      return setError(q::kRcNameInUse);
    }
    // The row check writes CREATOR: a table whose column was taken away gets it back, once.
    if (native == kColumnMissing && attempt == 0) {
      if (addCreatorColumn() != 0) return -1;
      continue;
    }
    setErrorString(IString(message));
    return setError(q::kRcSqlError);
  }
}

long ZviQueryObject::storeQueryObject(const IString& name, const IString& description,
                                      const IString& creator) {
  IString text;
  if (long rc = queryString(kCatalogPlaceholder, 2147483647, text)) return rc;
  if (static_cast<long long>(text.size()) > kmx::kMaxNamedQueryBytes) {
    setErrorString(tooLong(name, static_cast<long long>(text.size())));
    return setError(q::kRcTooLong);
  }
  if (ensureRowCheck() != 0) return -1;
  long rc = insertQuery(name, description, text);
  if (rc == 1) {
    rc = createQueryTable();
    if (rc == 0) rc = insertQuery(name, description, text);
  }
  if (rc == 0 && !creator.empty() && recordCreator(name, creator) != 0) {
    // Never a query stored without the creator asked for: its insert goes too.
    SQLTransact(_henv, _hdbc, SQL_ROLLBACK);
    return -1;
  }
  if (rc == 0) rc = commit();
  return rc;
}

long ZviQueryObject::deleteQuery(const IString& name, const IString& creator) {
  if (!creator.empty()) {
    for (int attempt = 0;; ++attempt) {
      ZviStatement s(_hdbc);
      SQLRETURN rc = s.allocate();
      if (!ok(rc)) return setSqlError(s, 0), rc;
      rc = runWithNameAndCreator(s, kDeleteOwn, name.str(), creator.str(), true);
      if (rc == SQL_NO_DATA_FOUND) break;
      if (ok(rc)) return 0;
      std::string message;
      const SQLINTEGER native = lastError(_henv, _hdbc, s, message);
      if (native == kTableMissing) return 1;
      if (native == kColumnMissing && attempt == 0) {
        if (addCreatorColumn() != 0) return -1;
        continue;
      }
      setErrorString(IString(message));
      return setError(q::kRcSqlError);
    }
    // Nothing of the creator's: another's query stays, and the refusal says which right a
    // delete of it takes; a name nobody stored is 171 as always.
    IString stored;
    if (getString(kNameStored, {name}, stored) != 0) return -1;
    setErrorString(stored == "0" ? name : IString(std::string("DELETE\xff") + kQueriesTable));
    return setError(stored == "0" ? q::kRcNameNotStored : q::kRcNoAuthority);
  }
  ZviStatement s(_hdbc);
  SQLRETURN rc = s.allocate();
  if (!ok(rc)) return setSqlError(s, 0), rc;
  rc = SQLPrepare(s, reinterpret_cast<SQLCHAR*>(const_cast<char*>(_deleteString)), SQL_NTS);
  if (!ok(rc)) return setSqlError(s, kTableMissing) == 1 ? 1 : -1;
  SQLINTEGER nameLength = 0;
  rc = bindText(s, 1, SQL_CHAR, name.str(), 18, &nameLength);
  if (!ok(rc)) return setSqlError(s, 0);
  rc = SQLExecute(s);
  if (rc == SQL_NO_DATA_FOUND) {
    setErrorString(name);
    return setError(q::kRcNameNotStored);
  }
  if (!ok(rc)) return setSqlError(s, 0);
  return 0;
}

long ZviQueryObject::removeQueryObject(const IString& name, const IString& creator) {
  if (ensureRowCheck() != 0) return -1;
  long rc = deleteQuery(name, creator);
  if (rc == 1) rc = createQueryTable();
  if (rc == 0) rc = commit();
  return rc;
}

long ZviQueryObject::fetchQueryString(const IString& name, NamedQueryText& text) {
  text.bytes.clear();
  text.pass.release();
  std::string n = name.str();
  // Before the first named query is stored its table does not exist: the name is not stored.
  const auto failed = [&](SQLHSTMT s) -> long {
    if (const long r = setSqlError(s, kTableMissing); r != 1) return r;
    setErrorString(name);
    return setError(q::kRcNameNotStored);
  };
  for (int attempt = 0;; ++attempt) {
    if (attempt == kReadAttempts) {
      // Changed at every reading: none can be told to be the query's text.
      setErrorString(IString(queryOf(name) + " changed while it was read"));
      return setError(q::kRcSqlError);
    }
    SQLINTEGER length = 0, indicator = 0;
    {
      ZviStatement s(_hdbc);
      SQLRETURN rc = s.allocate();
      if (!ok(rc)) return setSqlError(s, 0), rc;
      rc = SQLPrepare(s, reinterpret_cast<SQLCHAR*>(const_cast<char*>(kSelectLength)), SQL_NTS);
      if (!ok(rc)) return failed(s);
      SQLINTEGER nameLength = SQL_NTS;
      rc = SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_CHAR, std::max<SQLUINTEGER>(18, n.size()),
                            0, n.data(), 0, &nameLength);
      if (ok(rc)) rc = SQLBindCol(s, 1, SQL_C_LONG, &length, sizeof length, &indicator);
      if (ok(rc)) rc = SQLExecute(s);
      if (ok(rc)) rc = SQLFetch(s);
      if (rc == SQL_NO_DATA_FOUND) {
        setErrorString(name);
        return setError(q::kRcNameNotStored);
      }
      if (!ok(rc)) return failed(s);
    }
    if (indicator < 0 || length <= 0) return 0;  // a NULL or empty query: nothing stored
    // A longer text than a named query holds (a row stored before the check) is neither read nor
    // evaluated.
    if (length > kmx::kMaxNamedQueryBytes) {
      setErrorString(tooLong(name, length));
      return setError(q::kRcTooLong);
    }
    // The share of the texts held at once: the length read, or, when the row changed before its
    // bytes were read, all a named query holds, which a row the reading finds always fits.
    const long long held = attempt == 0 ? length : kmx::kMaxNamedQueryBytes;
    if (static_cast<long long>(text.pass.bytes()) != held) {
      text.pass.release();
      text.pass = q::TextGate::requestServer().enter(static_cast<size_t>(held));
    }
    ZviStatement s(_hdbc);
    SQLRETURN rc = s.allocate();
    if (!ok(rc)) return setSqlError(s, 0), rc;
    rc = SQLPrepare(s, reinterpret_cast<SQLCHAR*>(const_cast<char*>(kSelectParts.c_str())), SQL_NTS);
    if (!ok(rc)) return failed(s);
    SQLINTEGER nameLength = SQL_NTS, heldLength = 0;
    SQLINTEGER bound = static_cast<SQLINTEGER>(held);
    rc = SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_CHAR, std::max<SQLUINTEGER>(18, n.size()), 0,
                          n.data(), 0, &nameLength);
    if (ok(rc))
      rc = SQLBindParameter(s, 2, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &bound, 0, &heldLength);
    SQLINTEGER total = 0, totalIndicator = 0;
    if (ok(rc)) rc = SQLBindCol(s, 1, SQL_C_LONG, &total, sizeof total, &totalIndicator);
    if (ok(rc)) rc = SQLExecute(s);
    if (!ok(rc)) return failed(s);
    size_t at = 0;
    bool first = true;
    for (;;) {
      rc = SQLFetch(s);
      if (rc == SQL_NO_DATA_FOUND) break;
      if (!ok(rc)) return setSqlError(s, 0);
      if (first) {
        first = false;
        if (totalIndicator < 0 || total <= 0 || total > held) break;  // cannot be: read again
        try {
          text.bytes.assign(static_cast<size_t>(total), '\0');
        } catch (const std::bad_alloc&) {
          return setError(q::kRcMemory);
        }
      }
      SQLINTEGER got = 0;
      const size_t room = text.bytes.size() - at;
      if (room == 0) break;
      rc = SQLGetData(s, 2, SQL_C_BINARY, text.bytes.data() + at, static_cast<SQLINTEGER>(room), &got);
      if (!ok(rc)) return setSqlError(s, 0);
      if (got > 0) at += std::min(static_cast<size_t>(got), room);
    }
    if (!first && at == text.bytes.size()) return 0;
    // The row went, or changed, since its length was read: read it again.
    text.bytes.clear();
  }
}

long ZviQueryObject::getQueryString(const IString& name, const IString& table, const IString& column,
                                    long count, NamedQueryText& text) {
  if (long rc = fetchQueryString(name, text)) return rc;
  if (text.bytes.empty()) return 0;
  IString catalog;
  const long rc = getCatalogName(table, column, catalog);
  if (rc == SQL_NO_DATA_FOUND) {
    setErrorString(IString());
    setError(q::kRcNoCatalog);
    return SQL_NO_DATA_FOUND;
  }
  if (rc != 0) return rc;
  // In place: each value takes its placeholder's width.
  replaceField(text.bytes, kCatalogPlaceholder, catalog.str());
  replaceField(text.bytes, kCountPlaceholder, std::to_string(count));
  return 0;
}

long ZviQueryObject::getQueryString(const IString& name, const IString& imageHandle, long count,
                                    NamedQueryText& text) {
  unsigned char user[28] = {0}, column[19] = {0};
  const std::string h = imageHandle.str();
  if (h.find('\0') != std::string::npos ||
      _bestDecodeHandle(reinterpret_cast<const unsigned char*>(h.c_str()), nullptr, nullptr, nullptr, user,
                        column, nullptr, nullptr, nullptr) != 0) {
    setError(q::kRcHandleNotValid);
    return q::kRcHandleNotValid;
  }
  return getQueryString(name, IString(reinterpret_cast<char*>(user)),
                        IString(reinterpret_cast<char*>(column)), count, text);
}

// ---- requests ---------------------------------------------------------------------------

long ZviQueryObject::ZvQueryNameCreate(const IString& name, const IString& description,
                                       const IString& creator) {
  if (_hdbc == SQL_NULL_HDBC) return noConnection();
  return storeQueryObject(name, description, creator) == 0 ? 0 : -1;
}

long ZviQueryObject::ZvQueryNameDelete(const IString& name, const IString& creator) {
  if (_hdbc == SQL_NULL_HDBC) return noConnection();
  return removeQueryObject(name, creator) == 0 ? 0 : -1;
}

namespace {
// The decoded user table and column of a handle, for the cache key.
IString handleColumn(const IString& imageHandle) {
  unsigned char user[28] = {0}, column[19] = {0};
  const std::string h = imageHandle.str();
  if (h.find('\0') != std::string::npos ||
      _bestDecodeHandle(reinterpret_cast<const unsigned char*>(h.c_str()), nullptr, nullptr, nullptr, user,
                        column, nullptr, nullptr, nullptr) != 0)
    return IString();
  return IString::upperCase(IString(reinterpret_cast<char*>(user)) + "\n" + reinterpret_cast<char*>(column));
}
}  // namespace

long ZviQueryObject::ZvScore(const IString& name, const IString& imageHandle, double& score) {
  score = 0;
  if (_hdbc == SQL_NULL_HDBC) return noConnection();
  const IString key = IString("name\n") + name + "\n" + handleColumn(imageHandle) + "\n2147483647";
  if (!cacheHolds(key)) {
    NamedQueryText text;
    // Every catalogued image takes part: the largest count the engine's query text reads.
    if (getQueryString(name, imageHandle, 2147483647, text) != 0) return -1;
    if (evaluateAndCache(text.bytes, key) != 0) return -1;
  }
  score = cachedScore(imageHandle);
  return 0;
}

long ZviQueryObject::ZvRank(const IString& name, const IString& imageHandle, long& rank) {
  rank = 0;
  if (_hdbc == SQL_NULL_HDBC) return noConnection();
  const IString key = IString("name\n") + name + "\n" + handleColumn(imageHandle) + "\n2147483647";
  if (!cacheHolds(key)) {
    NamedQueryText text;
    if (getQueryString(name, imageHandle, 2147483647, text) != 0) return -1;
    if (evaluateAndCache(text.bytes, key) != 0) return -1;
  }
  rank = cachedRank(imageHandle);
  return 0;
}

long ZviQueryObject::ZvScoreTableFromName(const IString& name, const IString& table, const IString& column,
                                          long maximum) {
  if (_hdbc == SQL_NULL_HDBC) return noConnection();
  const IString key = IString("name\n") + name + "\n" + IString::upperCase(table) + "\n" +
                      IString::upperCase(column) + "\n" + IString(maximum);
  if (!cacheHolds(key)) {
    NamedQueryText text;
    if (getQueryString(name, table, column, maximum, text) != 0) return -1;
    if (evaluateAndCache(text.bytes, key) != 0) return -1;
  }
  return 0;
}

long ZviQueryObject::ZvQueryNameSearch(const IString& name, const IString& table, const IString& column,
                                       long& count, IString& hits, IString& distances) {
  const long requested = count;
  count = 0;
  if (_hdbc == SQL_NULL_HDBC) return noConnection();
  NamedQueryText text;
  if (getQueryString(name, table, column, requested, text) != 0) return -1;
  return evaluateIntoList(text.bytes, count, hits, distances);
}
