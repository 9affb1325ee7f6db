// copy.cpp: a copied media value becomes an object of its own: GenerateHandle builds the
// copy's handle from the source handle and the column's template, CopyData stages a copy of
// the source object's base and attribute rows (content included) under the copy's identity.
//
// Divided into: column lists; one row's copy; the copy of an object; the entries.
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "budf_int.h"

namespace kmx::budf {
namespace {

// ---- column lists -----------------------------------------------------------------------

struct ColumnDesc {
  const char* name;
  SQLINTEGER size;      // buffer size in bytes
  SQLSMALLINT sqlType;  // call-level interface SQL type
  SQLSMALLINT cType;    // C type the value is fetched and bound as
};

const ColumnDesc kBaseColumns[] = {
    {"PK", 4, SQL_INTEGER, SQL_C_LONG},
    {"IDENTITY", 34, SQL_CHAR, SQL_C_CHAR},
    {"BID", 19, SQL_VARCHAR, SQL_C_CHAR},
    {"VALIDFLAG", 2, SQL_CHAR, SQL_C_CHAR},
    {"IMPORTER", 9, SQL_CHAR, SQL_C_CHAR},
    {"IMPORTTIME", 16, SQL_TIMESTAMP, SQL_C_TIMESTAMP},
    {"UPDATOR", 9, SQL_CHAR, SQL_C_CHAR},
    {"UPDATETIME", 16, SQL_TIMESTAMP, SQL_C_TIMESTAMP},
    {"SIZE", 4, SQL_INTEGER, SQL_C_LONG},
    {"STORAGETYPE", 2, SQL_CHAR, SQL_C_CHAR},
    {"LASTBLOBSEG", 4, SQL_INTEGER, SQL_C_LONG},
    {"FILENAME", 32700, SQL_LONGVARCHAR, SQL_C_CHAR},
    {"REMARKS", 32700, SQL_LONGVARCHAR, SQL_C_CHAR},
    {"CONTENT", 4, SQL_BLOB_LOCATOR, SQL_C_BLOB_LOCATOR},
};

const ColumnDesc kImageColumns[] = {
    {"PK", 4, SQL_INTEGER, SQL_C_LONG},
    {"IDENTITY", 34, SQL_VARCHAR, SQL_C_CHAR},
    {"BID", 19, SQL_VARCHAR, SQL_C_CHAR},
    {"VALIDFLAG", 2, SQL_CHAR, SQL_C_CHAR},
    {"WIDTH", 4, SQL_INTEGER, SQL_C_SLONG},
    {"HEIGHT", 4, SQL_INTEGER, SQL_C_SLONG},
    {"BPP", 4, SQL_INTEGER, SQL_C_SLONG},
    {"FORMAT", 9, SQL_VARCHAR, SQL_C_CHAR},
    {"THUMBNAIL", 32700, SQL_LONGVARCHAR, SQL_C_BINARY},
    {"CONVERSION", 17, SQL_VARCHAR, SQL_C_CHAR},
};

const ColumnDesc kAudioColumns[] = {
    {"PK", 4, SQL_INTEGER, SQL_C_LONG},
    {"IDENTITY", 34, SQL_CHAR, SQL_C_CHAR},
    {"BID", 19, SQL_VARCHAR, SQL_C_CHAR},
    {"VALIDFLAG", 2, SQL_CHAR, SQL_C_CHAR},
    {"ALIGNVALUE", 2, SQL_SMALLINT, SQL_C_USHORT},
    {"BYTESPERSEC", 4, SQL_INTEGER, SQL_C_SLONG},
    {"BITSPERSAMPLE", 2, SQL_SMALLINT, SQL_C_USHORT},
    {"TICKSPERSEC", 2, SQL_SMALLINT, SQL_C_USHORT},
    {"FORMAT", 9, SQL_VARCHAR, SQL_C_CHAR},
    {"NUMTRACKS", 2, SQL_SMALLINT, SQL_C_USHORT},
    {"NUMCHANNELS", 2, SQL_SMALLINT, SQL_C_USHORT},
    {"DURATION", 4, SQL_INTEGER, SQL_C_SLONG},
    {"SAMPLINGRATE", 4, SQL_INTEGER, SQL_C_SLONG},
    {"TICKSPERQNOTE", 2, SQL_SMALLINT, SQL_C_USHORT},
    {"TRACKNAMES", 1537, SQL_VARCHAR, SQL_C_CHAR},
    {"INSTRUMENTS", 1537, SQL_VARCHAR, SQL_C_CHAR},
};

const ColumnDesc kVideoColumns[] = {
    {"PK", 4, SQL_INTEGER, SQL_C_LONG},
    {"IDENTITY", 34, SQL_CHAR, SQL_C_CHAR},
    {"BID", 19, SQL_VARCHAR, SQL_C_CHAR},
    {"VALIDFLAG", 2, SQL_CHAR, SQL_C_CHAR},
    {"ALIGNVALUE", 2, SQL_SMALLINT, SQL_C_USHORT},
    {"ASPECTRATIO", 2, SQL_SMALLINT, SQL_C_USHORT},
    {"BITSPERSAMPLE", 2, SQL_SMALLINT, SQL_C_USHORT},
    {"COMPRESSION", 9, SQL_VARCHAR, SQL_C_CHAR},
    {"DURATION", 4, SQL_INTEGER, SQL_C_SLONG},
    {"FORMAT", 9, SQL_VARCHAR, SQL_C_CHAR},
    {"FRAMERATE", 2, SQL_SMALLINT, SQL_C_USHORT},
    {"HEIGHT", 4, SQL_INTEGER, SQL_C_SLONG},
    {"MAXBYTESPERSEC", 4, SQL_INTEGER, SQL_C_SLONG},
    {"NUMAUDIOTRACKS", 2, SQL_SMALLINT, SQL_C_USHORT},
    {"NUMCHANNELS", 2, SQL_SMALLINT, SQL_C_USHORT},
    {"NUMFRAMES", 4, SQL_INTEGER, SQL_C_SLONG},
    {"NUMVIDEOTRACKS", 2, SQL_SMALLINT, SQL_C_USHORT},
    {"SAMPLINGRATE", 4, SQL_INTEGER, SQL_C_SLONG},
    {"THUMBNAIL", 32700, SQL_LONGVARCHAR, SQL_C_BINARY},
    {"WIDTH", 4, SQL_INTEGER, SQL_C_SLONG},
};

struct MediaColumns {
  const char* extender;
  const ColumnDesc* columns;
  size_t count;
};
const MediaColumns kMedia[] = {
    {"RQLIMAGE", kImageColumns, sizeof kImageColumns / sizeof kImageColumns[0]},
    {"RQLAUDIO", kAudioColumns, sizeof kAudioColumns / sizeof kAudioColumns[0]},
    {"RQLVIDEO", kVideoColumns, sizeof kVideoColumns / sizeof kVideoColumns[0]},
};

// A column being copied: its description, its fetch buffer and length.
struct Column {
  Column(std::string n, SQLINTEGER size, SQLSMALLINT sqlType, SQLSMALLINT cType)
      : name(std::move(n)), desc{nullptr, size, sqlType, cType} {
    desc.name = name.c_str();
  }
  explicit Column(const ColumnDesc& d) : Column(d.name, d.size, d.sqlType, d.cType) {}
  Column(const Column& o) : Column(o.name, o.desc.size, o.desc.sqlType, o.desc.cType) {}
  Column& operator=(const Column&) = delete;
  std::string name;
  ColumnDesc desc;  // desc.name points into name
  std::vector<char> buf;
  SQLINTEGER len = 0;
};

// ---- one row's copy -----------------------------------------------------------------------

constexpr SQLINTEGER kTransferMax = 524288;
constexpr int kTransferTries = 5;

// The copy's connections and statements (the scratchpad view of CopyData).
struct CopyState {
  USESessionHandle hdbcRO = nullptr;
  USEStatementHandle hstmt = nullptr;      // the base row's INSERT and UPDATE on the scratchpad's connection
  USEStatementHandle hstmtAttr = nullptr;  // the attribute row's INSERT, on the same connection
  USEStatementHandle hstmtAppend = nullptr;  // the UPDATE that appends content, on the same connection
  USEStatementHandle hstmtRO = nullptr;      // the SELECTs
  USEStatementHandle hstmtLOB = nullptr;     // locator operations
  char srcBaseTable[64] = {0};
  char srcAttrTable[64] = {0};
  char tgtBaseTable[40] = {0};
  char tgtAttrTable[40] = {0};
  char srcIdentity[34] = {0};
  char tgtIdentity[34] = {0};
  SQLINTEGER tgtKey = 0;
  std::string preparedBase, preparedAttr, preparedAppend;  // the texts prepared on the three
};

struct RowCopy {
  USESessionHandle hdbc;
  CopyState* st;
  USEStatementHandle ins;  // the statement that stages the row
  std::string* prepared;   // the text prepared on ins: rows of one statement share it
  const char* source;
  const char* target;
  std::vector<Column> cols;
  std::string tempFile;  // file mode: CONTENT travels through this file
  bool* locatorInvalid;
  char* sqlstate;
  char* msgtext;
};

int16_t fail(RowCopy& r, int32_t rc, USESessionHandle h, USEStatementHandle s, const char* step) {
  processUseError(rc, h, s, step, r.sqlstate, r.msgtext);
  return static_cast<int16_t>(rc < 0 ? rc : -1);
}

// Copies one row of r.source (the row of the source identity) into r.target under the
// target identity and key. 0 or negative with SQLSTATE written.
int16_t copyRow(RowCopy& r) {
  CopyState& st = *r.st;
  // Who stages the row: this statement (its mark; the source's metadata row has no such column).
  const std::string mark = stagedSql(KMX_STAGED_MARK);
  if (mark.empty()) {
    setNoMark(r.sqlstate, r.msgtext);
    return -1;
  }
  std::string list;
  for (Column& c : r.cols) {
    if (!list.empty()) list += ", ";
    list += c.desc.name;
    c.buf.assign(static_cast<size_t>(c.desc.size > 9 ? c.desc.size + 1 : 20), '\0');
  }
  const std::string select = format("SELECT %s FROM %s WHERE IDENTITY='%s' FOR FETCH ONLY", list.c_str(),
                                    r.source, literal(st.srcIdentity).c_str());
  int32_t rc =
      _bestExecDirect(st.hstmtRO, reinterpret_cast<SQLCHAR*>(const_cast<char*>(select.c_str())), SQL_NTS);
  if (rc < 0) return fail(r, rc, st.hdbcRO, st.hstmtRO, "38625");
  SQLSMALLINT n = 1;
  SQLSMALLINT nameLen = 0;
  SQLUINTEGER option = SQL_FILE_CREATE;
  SQLINTEGER fileLen = 0;
  for (Column& c : r.cols) {
    if (c.desc.cType == SQL_C_BLOB_LOCATOR && !r.tempFile.empty()) {
      nameLen = static_cast<SQLSMALLINT>(r.tempFile.size());
      rc = _bestBindFileToCol(st.hstmtRO, n, reinterpret_cast<SQLCHAR*>(&r.tempFile[0]), &nameLen, &option,
                              255, &fileLen, &c.len);
    } else {
      rc = _bestBindCol(st.hstmtRO, n, c.desc.cType, c.buf.data(), static_cast<SQLINTEGER>(c.buf.size()),
                        &c.len);
    }
    if (rc < 0) return fail(r, rc, st.hdbcRO, st.hstmtRO, "38620");
    ++n;
  }
  rc = _bestFetch(st.hstmtRO);
  if (rc != 0) {
    // No row (the source handle has no metadata row) is reported as such, with 38626.
    const int16_t out = fail(r, rc, st.hdbcRO, st.hstmtRO, "38626");
    _bestFreeStmt(st.hstmtRO, SQL_UNBIND);
    _bestFreeStmt(st.hstmtRO, SQL_CLOSE);
    return out;
  }
  // The values: markers for fetched values, NULL for null ones.
  std::string values;
  SQLINTEGER locator = 0;
  for (Column& c : r.cols) {
    if (!values.empty()) values += ", ";
    bool marker = c.len != SQL_NULL_DATA;
    if (c.desc.cType == SQL_C_BLOB_LOCATOR) {
      if (r.tempFile.empty()) {
        std::memcpy(&locator, c.buf.data(), sizeof locator);
        marker = marker && locator != 0;
      }
    }
    values += marker ? "?" : "NULL";
  }
  const std::string insert = format("INSERT INTO %s (%s, STAGEDBY) VALUES(%s, %s)", r.target, list.c_str(),
                                    values.c_str(), mark.c_str());
  std::vector<unsigned char> transfer;
  SQLINTEGER total = 0, chunk = 0;
  int16_t result = 0;
  if (r.tempFile.empty() && locator != 0) {
    SQLINTEGER ind = 0;
    rc = _bestGetLength(st.hstmtLOB, SQL_C_BLOB_LOCATOR, locator, &total, &ind);
    if (rc < 0) {
      *r.locatorInvalid = true;
      result = fail(r, rc, st.hdbcRO, st.hstmtLOB, "38628");
    }
    // One transfer's buffer, no larger than the object: a buffer of the largest transfer,
    // zeroed here and again where the request is answered, costs a small object more than
    // its copy.
    SQLINTEGER size = total > 0 && total < kTransferMax ? total : kTransferMax;
    for (int i = 0; result == 0 && i < kTransferTries; ++i, size /= 2) {
      try {
        transfer.resize(static_cast<size_t>(size));
        break;
      } catch (const std::bad_alloc&) {
      }
    }
    if (result == 0 && transfer.empty()) {
      setError(r.sqlstate, r.msgtext, "38601", message(9));
      result = -1;
    }
    if (result == 0) {
      chunk =
          total < static_cast<SQLINTEGER>(transfer.size()) ? total : static_cast<SQLINTEGER>(transfer.size());
      SQLINTEGER got = 0;
      rc = _bestGetSubString(st.hstmtLOB, SQL_C_BLOB_LOCATOR, locator, 1, chunk, SQL_C_BINARY,
                             transfer.data(), static_cast<SQLINTEGER>(transfer.size()), &got, &ind);
      if (rc < 0 || got != chunk) {
        *r.locatorInvalid = true;
        result = fail(r, rc < 0 ? rc : -1, st.hdbcRO, st.hstmtLOB, "38629");
      }
    }
  }
  if (result == 0 && *r.prepared != insert) {
    r.prepared->clear();
    rc = _bestPrepare(r.ins, reinterpret_cast<SQLCHAR*>(const_cast<char*>(insert.c_str())), SQL_NTS);
    if (rc < 0)
      result = fail(r, rc, r.hdbc, r.ins, "38623");
    else
      *r.prepared = insert;
  }
  SQLSMALLINT tempNameLen = static_cast<SQLSMALLINT>(r.tempFile.size());
  SQLUINTEGER readOption = SQL_FILE_READ;
  SQLINTEGER fileInd = 0;
  SQLINTEGER identityLen = static_cast<SQLINTEGER>(kIdentityLength);
  SQLINTEGER keyLen = 4;
  n = 1;
  for (Column& c : r.cols) {
    if (result != 0) break;
    if (c.len == SQL_NULL_DATA) continue;
    if (std::strcmp(c.desc.name, "PK") == 0) {
      rc = _bestSetParam(r.ins, n++, SQL_C_LONG, SQL_INTEGER, 4, 0, &st.tgtKey, &keyLen);
    } else if (std::strcmp(c.desc.name, "IDENTITY") == 0) {
      rc = _bestSetParam(r.ins, n++, SQL_C_CHAR, c.desc.sqlType, 33, 0, st.tgtIdentity, &identityLen);
    } else if (c.desc.cType == SQL_C_BLOB_LOCATOR) {
      if (!r.tempFile.empty()) {
        rc = _bestBindFileToParam(r.ins, n++, SQL_BLOB, reinterpret_cast<SQLCHAR*>(&r.tempFile[0]),
                                  &tempNameLen, &readOption, tempNameLen, &fileInd);
      } else if (locator != 0) {
        rc = _bestSetParam(r.ins, n++, SQL_C_BINARY, SQL_BLOB, static_cast<SQLINTEGER>(transfer.size()), 0,
                           transfer.data(), &chunk);
      }
    } else {
      rc = _bestSetParam(r.ins, n++, c.desc.cType, c.desc.sqlType, c.desc.size, 0, c.buf.data(), &c.len);
    }
    if (rc < 0) result = fail(r, rc, r.hdbc, r.ins, "38622");
  }
  if (result == 0 && (rc = _bestExecute(r.ins)) < 0) result = fail(r, rc, r.hdbc, r.ins, "38624");
  _bestFreeStmt(r.ins, SQL_RESET_PARAMS);
  if (result == 0 && r.tempFile.empty() && locator != 0 && chunk < total) {
    // Restricted to the copy's own staged row (its identity and this statement's mark): other
    // staged rows may be present. Its own statement keeps it prepared for the next row.
    const std::string append = format("UPDATE %s SET %s=%s||? WHERE IDENTITY=? AND %s", r.target, "CONTENT",
                                      "CONTENT", stagedSql(KMX_STAGED_OWN).c_str());
    rc = 0;
    if (st.preparedAppend != append) {
      st.preparedAppend.clear();
      rc = _bestPrepare(st.hstmtAppend, reinterpret_cast<SQLCHAR*>(const_cast<char*>(append.c_str())),
                        SQL_NTS);
      if (rc >= 0) st.preparedAppend = append;
    }
    if (rc >= 0)
      rc = _bestSetParam(st.hstmtAppend, 1, SQL_C_BINARY, SQL_BLOB, static_cast<SQLINTEGER>(transfer.size()),
                         0, transfer.data(), &chunk);
    if (rc >= 0)
      rc = _bestSetParam(st.hstmtAppend, 2, SQL_C_CHAR, SQL_CHAR, 33, 0, st.tgtIdentity, &identityLen);
    if (rc < 0) result = fail(r, rc, r.hdbc, st.hstmtAppend, "38623");
    for (SQLINTEGER at = chunk + 1; result == 0 && at <= total;) {
      const SQLINTEGER want = total - at + 1 < static_cast<SQLINTEGER>(transfer.size())
                                  ? total - at + 1
                                  : static_cast<SQLINTEGER>(transfer.size());
      SQLINTEGER got = 0, ind = 0;
      rc = _bestGetSubString(st.hstmtLOB, SQL_C_BLOB_LOCATOR, locator, at, want, SQL_C_BINARY,
                             transfer.data(), static_cast<SQLINTEGER>(transfer.size()), &got, &ind);
      if (rc < 0 || got != want) {
        *r.locatorInvalid = true;
        result = fail(r, rc < 0 ? rc : -1, st.hdbcRO, st.hstmtLOB, "38629");
        break;
      }
      chunk = got;
      if ((rc = _bestExecute(st.hstmtAppend)) < 0) result = fail(r, rc, r.hdbc, st.hstmtAppend, "38624");
      at += got;
    }
    _bestFreeStmt(st.hstmtAppend, SQL_RESET_PARAMS);
    if (result != 0) st.preparedAppend.clear();
  }
  if (locator != 0) {
    SQLINTEGER ind = 4;
    _bestSetParam(st.hstmtLOB, 1, SQL_C_BLOB_LOCATOR, SQL_BLOB_LOCATOR, 4, 0, &locator, &ind);
    _bestExecDirect(st.hstmtLOB, reinterpret_cast<SQLCHAR*>(const_cast<char*>("FREE LOCATOR ?")), SQL_NTS);
    _bestFreeStmt(st.hstmtLOB, SQL_RESET_PARAMS);
  }
  _bestFreeStmt(st.hstmtRO, SQL_UNBIND);
  _bestFreeStmt(st.hstmtRO, SQL_CLOSE);
  // After a failure the next row prepares again: nothing is assumed of the failed statement.
  if (result != 0) r.prepared->clear();
  return result;
}

// ---- the copy of an object ----------------------------------------------------------------

// Reads the columns of a table from the catalogue: for extenders other than the three media
// extenders. Built-in types only; at most 100 columns. false with SQLSTATE written.
bool catalogueColumns(CopyState& st, const char* table, std::vector<Column>& cols, char* sqlstate,
                      char* msgtext) {
  struct TypeMap {
    const char* name;
    SQLSMALLINT cType;
    SQLSMALLINT sqlType;
  };
  static const TypeMap kTypes[] = {
      {"CHARACTER", 1, 1},    {"VARCHAR", 1, 12}, {"LONG VARCHAR", 1, -1}, {"TIME", 10, 10}, {"DATE", 9, 9},
      {"TIMESTAMP", 11, 11},  {"INTEGER", 4, 4},  {"SMALLINT", 5, 5},      {"CLOB", 41, 41}, {"BLOB", 31, 31},
      {"DBCLOB", -351, -351}, {"DECIMAL", 1, 3},  {"REAL", 7, 7},          {"DOUBLE", 8, 8},
  };
  const std::string t(table);
  const size_t dot = t.find('.');
  if (dot == std::string::npos) return false;
  const std::string sql = format(
      "SELECT COLNAME, TYPESCHEMA, TYPENAME, LENGTH, SCALE FROM SYSCAT.COLUMNS WHERE TABSCHEMA='%s' AND "
      "TABNAME='%s' ORDER BY COLNO",
      literal(t.substr(0, dot).c_str()).c_str(), literal(t.substr(dot + 1).c_str()).c_str());
  char name[129] = {0}, schema[129] = {0}, type[129] = {0};
  SQLINTEGER length = 0, scale = 0, l1 = 0, l2 = 0, l3 = 0, l4 = 0, l5 = 0;
  int32_t rc =
      _bestExecDirect(st.hstmtRO, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS);
  if (rc >= 0) rc = _bestBindCol(st.hstmtRO, 1, SQL_C_CHAR, name, sizeof name, &l1);
  if (rc >= 0) rc = _bestBindCol(st.hstmtRO, 2, SQL_C_CHAR, schema, sizeof schema, &l2);
  if (rc >= 0) rc = _bestBindCol(st.hstmtRO, 3, SQL_C_CHAR, type, sizeof type, &l3);
  if (rc >= 0) rc = _bestBindCol(st.hstmtRO, 4, SQL_C_LONG, &length, 4, &l4);
  if (rc >= 0) rc = _bestBindCol(st.hstmtRO, 5, SQL_C_LONG, &scale, 4, &l5);
  bool ok = rc >= 0;
  while (ok && (rc = _bestFetch(st.hstmtRO)) == 0) {
    std::string s(schema);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    const TypeMap* m = nullptr;
    for (const TypeMap& tm : kTypes)
      if (s == "SYSKTX" && std::strcmp(tm.name, type) == 0) m = &tm;
    // Identifier characters only: the names go into statement texts.
    bool plain = true;
    for (const char* p = name; *p; ++p)
      if (!((*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '_')) plain = false;
    if (!m || !plain || cols.size() >= 100) {
      ok = false;
      break;
    }
    SQLINTEGER size = m->cType == 31 || m->cType == 41 || m->cType == -351 ? 4 : length + 1;
    if (m->cType == 11) size = 16;
    cols.emplace_back(std::string(name), size, m->sqlType, m->cType);
  }
  if (rc < 0) ok = false;
  _bestFreeStmt(st.hstmtRO, SQL_UNBIND);
  _bestFreeStmt(st.hstmtRO, SQL_CLOSE);
  if (!ok || cols.empty()) setError(sqlstate, msgtext, "38626", message(208, "-1", "00000"));
  return ok && !cols.empty();
}

// Copies base and attribute row; on failure rolls back (nothing staged).
int16_t copyZepData(SCRATCHPAD* scratch, CopyState& st, const char* extender, bool* locatorInvalid,
                    char* sqlstate, char* msgtext) {
  USESessionHandle hdbc = _bestScratchConnection(scratch);
  std::string tempFile;
  if (*locatorInvalid) {
    unsigned char* temp = nullptr;
    if (_bestResolveTempFile(reinterpret_cast<const unsigned char*>(extender), &temp, sqlstate, msgtext) != 0)
      return -1;
    tempFile = reinterpret_cast<char*>(temp);
    std::free(temp);  // malloc()ed by the resolver
  }
  *locatorInvalid = false;
  const MediaColumns* media = nullptr;
  for (const MediaColumns& m : kMedia)
    if (std::strcmp(m.extender, extender) == 0) media = &m;
  RowCopy base{hdbc, &st,      st.hstmt,       &st.preparedBase, st.srcBaseTable, st.tgtBaseTable,
               {},   tempFile, locatorInvalid, sqlstate,         msgtext};
  RowCopy attr{hdbc, &st,           st.hstmtAttr,   &st.preparedAttr, st.srcAttrTable, st.tgtAttrTable,
               {},   std::string(), locatorInvalid, sqlstate,         msgtext};
  int16_t rc = 0;
  if (media) {
    for (const ColumnDesc& d : kBaseColumns) base.cols.emplace_back(d);
    for (size_t i = 0; i < media->count; ++i) attr.cols.emplace_back(media->columns[i]);
  } else if (!catalogueColumns(st, st.srcBaseTable, base.cols, sqlstate, msgtext) ||
             !catalogueColumns(st, st.srcAttrTable, attr.cols, sqlstate, msgtext)) {
    rc = -1;
  }
  if (rc == 0) rc = copyRow(base);
  if (rc == 0) rc = copyRow(attr);
  if (!tempFile.empty()) ::unlink(tempFile.c_str());
  if (rc != 0) {
    _bestTransact(hdbc, SQL_ROLLBACK);
    return rc;
  }
  _bestTransact(hdbc, SQL_COMMIT);
  clearError(sqlstate, msgtext);
  return _bestNoteStaged(st.tgtBaseTable, reinterpret_cast<const unsigned char*>(st.tgtIdentity), sqlstate,
                         msgtext);
}

CopyState* copyState(const SCRATCHPAD* scratch) { return static_cast<CopyState*>(basePointer(scratch)); }

void freeCopy(SCRATCHPAD* scratch) {
  if (CopyState* st = copyState(scratch)) {
    if (st->hstmt) {
      _bestFreeStmt(st->hstmt, SQL_RESET_PARAMS);
      _bestFreeStmt(st->hstmt, SQL_DROP);
    }
    if (st->hstmtAttr) {
      _bestFreeStmt(st->hstmtAttr, SQL_RESET_PARAMS);
      _bestFreeStmt(st->hstmtAttr, SQL_DROP);
    }
    if (st->hstmtAppend) {
      _bestFreeStmt(st->hstmtAppend, SQL_RESET_PARAMS);
      _bestFreeStmt(st->hstmtAppend, SQL_DROP);
    }
    if (st->hstmtRO) _bestFreeStmt(st->hstmtRO, SQL_DROP);
    if (st->hstmtLOB) _bestFreeStmt(st->hstmtLOB, SQL_DROP);
    if (st->hdbcRO) _bestDisconnect(st->hdbcRO);
    delete st;
    setBasePointer(scratch, nullptr);
  }
  releaseAccess(scratch);
  if (USESessionHandle h = _bestScratchConnection(scratch)) {
    _bestDisconnect(h);
    _bestSetScratchConnection(scratch, nullptr);
  }
}

int16_t copyFirstCall(SCRATCHPAD* scratch, const Decoded& d, char* sqlstate, char* msgtext) {
  USESessionHandle hdbc = nullptr;
  int32_t rc = _bestConnect(reinterpret_cast<SQLCHAR*>(const_cast<char*>(d.database)), 1, &hdbc);
  if (rc != 0 || !hdbc) {
    if (hdbc) _bestDisconnect(hdbc);
    setNoServer(sqlstate, msgtext, d.database);
    return -1;
  }
  _bestSetScratchConnection(scratch, hdbc);
  // A row's binds and resets go out with its executes: a bind that fails shows in the execute.
  _bestSetBackToBack(hdbc, 1);
  auto* st = new (std::nothrow) CopyState();
  if (!st) {
    setError(sqlstate, msgtext, "38601", message(9));
    return -1;
  }
  setBasePointer(scratch, st);
  if ((rc = _bestAllocStmt(hdbc, &st->hstmt)) < 0 || (rc = _bestAllocStmt(hdbc, &st->hstmtAttr)) < 0 ||
      (rc = _bestAllocStmt(hdbc, &st->hstmtAppend)) < 0) {
    processUseError(rc, hdbc, nullptr, "38617", sqlstate, msgtext);
    return -1;
  }
  rc = _bestConnect(reinterpret_cast<SQLCHAR*>(const_cast<char*>(d.database)), 0, &st->hdbcRO);
  if (rc != 0 || !st->hdbcRO) {
    setNoServer(sqlstate, msgtext, d.database);
    return -1;
  }
  _bestSetBackToBack(st->hdbcRO, 1);
  if ((rc = _bestAllocStmt(st->hdbcRO, &st->hstmtRO)) < 0 ||
      (rc = _bestAllocStmt(st->hdbcRO, &st->hstmtLOB)) < 0) {
    processUseError(rc, st->hdbcRO, nullptr, "38617", sqlstate, msgtext);
    return -1;
  }
  return 0;
}

// The copy's target staging tables and source metadata tables, from the extender's catalogue:
// the caller must be allowed to change the target's table (the copy's own row) and to read the
// source object. 0, or negative with SQLSTATE and message written.
int16_t copyTables(SCRATCHPAD* scratch, const char* handle, char* sqlstate, char* msgtext) {
  CopyState& st = *static_cast<CopyState*>(basePointer(scratch));
  USESessionHandle hdbc = _bestScratchConnection(scratch);
  MEDIA_TABLES target, source;
  int16_t rc = checkHandleAccess(scratch, hdbc, handle, KMX_ACCESS_CHANGED, &target, sqlstate, msgtext);
  if (rc == 0) rc = checkSourceAccess(scratch, hdbc, handle, &source, sqlstate, msgtext);
  if (rc != 0) return rc;
  std::snprintf(st.tgtBaseTable, sizeof st.tgtBaseTable, "%s", target.baseStaging);
  std::snprintf(st.tgtAttrTable, sizeof st.tgtAttrTable, "%s", target.attrStaging);
  std::snprintf(st.srcBaseTable, sizeof st.srcBaseTable, "%s", source.baseTable);
  std::snprintf(st.srcAttrTable, sizeof st.srcAttrTable, "%s", source.attrTable);
  return 0;
}

// True when handle carries the identity of a copy, as GenerateHandle gives it: the name of its
// column (characters 15 to 32) and a blank kind letter. Staged under any other identity, a copy
// would stand for the staged rows of an import (the first 14 characters and blanks) or of a
// change (a kind letter), which the column's triggers move into the metadata tables of whichever
// row then claims that import or change.
bool copyIdentity(const char* handle) {
  if (strnlen(handle, kIdentityLength) < kIdentityLength || handle[32] != ' ') return false;
  for (size_t at = 14; at < 32; ++at)
    if (handle[at] != ' ') return true;
  return false;
}

void copyData(const char* handle, char* result, sqludf_nullind* resultInd, char* sqlstate, char* msgtext,
              SCRATCHPAD* scratch, sqludf_call_type call) {
  clearError(sqlstate, msgtext);
  *resultInd = -1;
  if (call == SQLUDF_FINAL_CALL) {
    freeCopy(scratch);
    return;
  }
  Decoded d;
  long key = 0;
  if (decode(handle, d) != 0 || !copyIdentity(handle) || !currentDatabase(d.database) ||
      _bestGetIdentityFromHandle(reinterpret_cast<const unsigned char*>(handle), nullptr, &key, nullptr,
                                 nullptr) != 0) {
    setError(sqlstate, msgtext, "38610", message(70));
    freeCopy(scratch);
    return;
  }
  if ((call == SQLUDF_FIRST_CALL || !copyState(scratch)) &&
      copyFirstCall(scratch, d, sqlstate, msgtext) != 0) {
    freeCopy(scratch);
    return;
  }
  if (copyTables(scratch, handle, sqlstate, msgtext) != 0) {
    freeCopy(scratch);
    return;
  }
  CopyState& st = *copyState(scratch);
  std::memcpy(st.tgtIdentity, handle, kIdentityLength);
  st.tgtKey = static_cast<SQLINTEGER>(key);
  std::memcpy(st.srcIdentity, handle + 144, kIdentityLength);
  const bool media = std::strcmp(d.schema, "TAVOSYS") == 0 &&
                     (std::strcmp(d.extender, "RQLIMAGE") == 0 || std::strcmp(d.extender, "RQLAUDIO") == 0 ||
                      std::strcmp(d.extender, "RQLVIDEO") == 0);
  bool locatorInvalid = false;
  int16_t rc = copyZepData(scratch, st, d.extender, &locatorInvalid, sqlstate, msgtext);
  for (int run = 1; media && rc != 0 && locatorInvalid && run < 3; ++run)
    rc = copyZepData(scratch, st, d.extender, &locatorInvalid, sqlstate, msgtext);
  if (rc != 0) {
    freeCopy(scratch);
    return;
  }
  std::memcpy(result, handle, std::strlen(handle) + 1);
  *resultInd = 0;
}

void generateHandle(const char* source, const char* templ, char* result, sqludf_nullind* resultInd,
                    char* sqlstate, char* msgtext) {
  *resultInd = -1;
  Decoded s, t;
  if (decode(source, s) != 0 || decode(templ, t) != 0 || !currentDatabase(s.database)) {
    setError(sqlstate, msgtext, "38610", message(70));
    return;
  }
  if (std::strcmp(s.schema, t.schema) != 0 || std::strcmp(s.extender, t.extender) != 0) {
    const std::string a = std::string(s.schema) + "." + s.extender;
    const std::string b = std::string(t.schema) + "." + t.extender;
    setError(sqlstate, msgtext, "38653", message(83, a.c_str(), b.c_str()));
    return;
  }
  std::string h(templ);
  h.resize(kHandleSize - 1, ' ');
  h.replace(144, 33, source, 33);
  h.replace(133, 10, source + 84, 10);
  struct timeval tv;
  ::gettimeofday(&tv, nullptr);
  // The copy's identity: the seconds and the uniquifier of a new identity, as an import's: the
  // database's next count through the module's keyed permutation, so the copies one INSERT ...
  // SELECT makes in one second each get their own, and nothing another user sees tells it.
  std::string u = format("%lX", identityUniquifier());
  if (u.size() > 6) u = u.substr(u.size() - 6);
  h.replace(8, u.size(), u);
  std::string c = format("%lX", static_cast<unsigned long>(tv.tv_sec));
  if (c.size() > 8) c = c.substr(c.size() - 8);
  h.replace(0, c.size(), c);
  h.replace(123, 10, "via Select");
  std::memcpy(result, h.c_str(), h.size() + 1);
  *resultInd = 0;
  clearError(sqlstate, msgtext);
}

}  // namespace
}  // namespace kmx::budf

using namespace kmx::budf;

extern "C" KMX_API void _BESTGENERATEHANDLE(const char* source, const char* templ, char* result,
                                            const sqludf_nullind* /*sourceInd*/,
                                            const sqludf_nullind* /*templInd*/, sqludf_nullind* resultInd,
                                            char* sqlstate, const char* /*fname*/, const char* /*fspecname*/,
                                            char* msgtext, SCRATCHPAD* /*scratch*/,
                                            const sqludf_call_type* calltype) noexcept {
  if (*calltype == SQLUDF_FINAL_CALL) return;
  if (kmx::guard([&] { generateHandle(source, templ, result, resultInd, sqlstate, msgtext); }) != 0) {
    *resultInd = -1;
    setError(sqlstate, msgtext, "38601", message(9));
  }
}

extern "C" KMX_API void _BESTCOPYMETADATA(const char* handle, char* result,
                                          const sqludf_nullind* /*handleInd*/, sqludf_nullind* resultInd,
                                          char* sqlstate, const char* fname, const char* fspecname,
                                          char* msgtext, SCRATCHPAD* scratch,
                                          const sqludf_call_type* calltype) noexcept {
  if (kmx::guard([&] {
        traceEntry(scratch, 5, handle, fname, fspecname, *calltype);
        copyData(handle, result, resultInd, sqlstate, msgtext, scratch, *calltype);
        traceExit(5, sqlstate, msgtext);
      }) != 0) {
    *resultInd = -1;
    setError(sqlstate, msgtext, "38601", message(9));
  }
}
