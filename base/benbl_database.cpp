// benbl_database.cpp: the extender metadata schema and database enable and disable.
#include <chrono>
#include <cstring>
#include <thread>

#include "benbl_int.h"
#include "kmxbrpc.h"
#include "kmxmsg.h"

namespace kmx::benbl {

// ---- the metadata schema ----------------------------------------------------------------

const char* const ExtendersTableDefinition =
    "CREATE TABLE TAVOSYS.EXTENDERINFO (EXTENDERNAME VARCHAR(8) NOT NULL, EXTENDERSCHEMA VARCHAR(8) NOT "
    "NULL, "
    "MANAGEDBLOB CHAR NOT NULL,UDTNAME VARCHAR(18) NOT NULL,NODEGRP VARCHAR(18) NOT NULL,TABLESPACE "
    "VARCHAR(128)) PARTITIONING KEY(EXTENDERNAME)";
const char* const MetaDataMapTableDefinition =
    "CREATE TABLE %s.METATABLENAMES (EXTENDERNAME VARCHAR(8) NOT NULL,   EXTENDERSCHEMA VARCHAR(8) NOT NULL, "
    "TQUALIFIER    CHAR(8) NOT NULL,  TNAME         VARCHAR(18) NOT NULL, MANAGEDBLOB    CHAR NOT "
    "NULL,NODEGRP        VARCHAR(18) NOT NULL, BASEMETATABLENAME VARCHAR(27) NOT NULL, ATTRMETATABLENAME "
    "VARCHAR(27) NOT NULL, TABLESPACE    VARCHAR(128), ENABLE_TIME   TIMESTAMP,PRIMARY KEY (EXTENDERNAME, "
    "EXTENDERSCHEMA, TQUALIFIER, TNAME)) IN %s INDEX IN %s LONG IN %s PARTITIONING KEY(EXTENDERNAME)";
const char* const ColumnTableDefinition =
    "CREATE TABLE %s.%sCOLUMNS  (EXTENDERSCHEMA   VARCHAR(8) NOT NULL, TQUALIFIER        CHAR(8) NOT NULL, "
    "TNAME             VARCHAR(18) NOT NULL, USERCOLUMN        VARCHAR(18) NOT NULL, MANAGEDBLOB       CHAR "
    "NOT NULL,BASEMETATABLENAME VARCHAR(27) NOT NULL, ATTRMETATABLENAME VARCHAR(27) NOT NULL, CONTROLSOURCE  "
    "   CHAR,     DELETESOURCE      CHAR, PRIMARY KEY (EXTENDERSCHEMA, TQUALIFIER, TNAME, USERCOLUMN)) IN %s "
    "INDEX IN %s LONG IN %s PARTITIONING KEY(USERCOLUMN)";
const char* const TriggerTableDefinition =
    "CREATE TABLE %s.%sTRIGGERS (EXTENDERSCHEMA   VARCHAR(8) NOT NULL, TQUALIFIER        CHAR(8),TNAME      "
    "       VARCHAR(18),USERCOLUMN        VARCHAR(18),TRIGGERNAME       VARCHAR(27)) IN %s INDEX IN %s "
    "PARTITIONING KEY(USERCOLUMN)";
const char* const MetaDataTableDefinitionWithBLOB =
    "CREATE TABLE %s  (PK           INTEGER NOT NULL, IDENTITY     CHAR(33) NOT NULL, VALIDFLAG    CHAR NOT "
    "NULL, BID          CHAR(18) NOT NULL, IMPORTER     CHAR(8),   IMPORTTIME   TIMESTAMP, UPDATOR      "
    "CHAR(8),   UPDATETIME   TIMESTAMP, REMARKS      LONG VARCHAR, SIZE         INTEGER, STORAGETYPE  CHAR, "
    "FILENAME     LONG VARCHAR, CONTENT      BLOB(2G) NOT LOGGED,LASTBLOBSEG  INTEGER,PRIMARY KEY ( PK, "
    "IDENTITY )) PARTITIONING KEY(PK) IN %s INDEX IN %s LONG IN %s";
const char* const ImportMetaDataTableDefinitionWithBLOB =
    "CREATE TABLE %s  (PK           INTEGER NOT NULL, IDENTITY     CHAR(33) NOT NULL, VALIDFLAG    CHAR NOT "
    "NULL, BID          CHAR(18) NOT NULL, IMPORTER     CHAR(8),   IMPORTTIME   TIMESTAMP, UPDATOR      "
    "CHAR(8),   UPDATETIME   TIMESTAMP, REMARKS      LONG VARCHAR, SIZE         INTEGER, STORAGETYPE  CHAR, "
    "FILENAME     LONG VARCHAR, CONTENT      BLOB(2G) NOT LOGGED, LASTBLOBSEG  INTEGER ) PARTITIONING "
    "KEY(PK) "
    "IN %s INDEX IN %s LONG IN %s";
const char* const MetaDataTableDefinition =
    "CREATE TABLE %s  (PK          INTEGER NOT NULL,  IDENTITY     CHAR(33) NOT NULL, VALIDFLAG    CHAR NOT "
    "NULL, BID          CHAR(18) NOT NULL, PRIMARY KEY( PK, IDENTITY ))  IN %s INDEX IN %s LONG IN %s";
const char* const AttrDataTableDefinition =
    "CREATE TABLE %s (PK           INTEGER NOT NULL, IDENTITY     CHAR(33) NOT NULL, VALIDFLAG    CHAR NOT "
    "NULL, BID          CHAR(18) NOT NULL, PRIMARY KEY ( PK, IDENTITY )) PARTITIONING KEY(PK) IN %s INDEX IN "
    "%s LONG IN %s";
const char* const ImportAttrDataTableDefinition =
    "CREATE TABLE %s (PK           INTEGER NOT NULL, IDENTITY     CHAR(33) NOT NULL, VALIDFLAG    CHAR NOT "
    "NULL, BID          CHAR(18) NOT NULL ) PARTITIONING KEY(PK) IN %s INDEX IN %s LONG IN %s";
// The store files that a committed delete or change of a base metadata row gave up: the
// change's own transaction writes the name (the triggers of the base metadata table, made by
// table enable), and the request server removes the file once no row names it, then the record.
const char* const ReleasedTableDefinition =
    "CREATE TABLE %s.%sRELEASED (FILENAME LONG VARCHAR NOT NULL) IN %s INDEX IN %s LONG IN %s";
const char* const DistinctTypeDefinition = "CREATE DISTINCT TYPE %s.%s AS VARCHAR(%d) WITH COMPARISONS";
const char* const grant = "GRANT SELECT ON %s.%s TO PUBLIC";
const char* const ExtenderInsert =
    "INSERT INTO TAVOSYS.EXTENDERINFO VALUES ('%s', '%s', '%s', '%s', '%s', '%s')";
const char* const MetaTableNamesInsert =
    "INSERT INTO %s.METATABLENAMES VALUES ('%s','%s','%s','%s', '%s', '%s','%s','%s','%s',CURRENT TIMESTAMP)";
const char* const ColumnsInsert =
    "INSERT INTO %s.%sCOLUMNS (EXTENDERSCHEMA, TQUALIFIER, TNAME, USERCOLUMN, MANAGEDBLOB, "
    "BASEMETATABLENAME, "
    "ATTRMETATABLENAME, CONTROLSOURCE, DELETESOURCE) VALUES ('%s', '%s', '%s', '%s', '%s', '%s', '%s', '%c', "
    "'%c')";
// The unique key on IDENTITY of a staging table: two imports staging the same identity
// collide, and the import retries with a new uniquifier.
const char* const StagingIdentityIndex = "CREATE UNIQUE INDEX %s.%sX ON %s.%s (IDENTITY)";
// The column triggers find their staged rows by comparing IDENTITY with a text result
// (SUBSTR(...) || blanks, CONCAT(...)); that comparison ignores trailing blanks as the key's
// does, but the key index above cannot serve it. This index on the key's text without its
// blanks, in the padded text order, can: each trigger's move reads its own rows instead of
// every row staged (and deleted) before it in the statement.
const char* const StagingTextIndex =
    "CREATE INDEX %s.%sP ON %s.%s ((RTRIM(CAST(IDENTITY AS TEXT), ' ')) SYSKTX.RQL_TEXT_PADDED_OPS)";

// CreateTable: an existing table is the warning 10000; any other failure rolls back.
int32_t createTable(Runner& r, const std::string& sql) {
  const int32_t rc = r.exec(sql);
  if (rc == -601 || rc == -99999) return KMX_ENBL_ALREADY;
  if (rc < 0) r.rollback();
  return rc < 0 ? rc : 0;
}

namespace {

struct TableSpaces {
  std::string meta, index, lng, joined;
};

TableSpaces tableSpaces(const char* spec) {
  unsigned char m[129], i[129], l[129];
  GetTableSpaces(reinterpret_cast<const unsigned char*>(spec ? spec : ""), m, i, l, sizeof m);
  TableSpaces t{norm(reinterpret_cast<char*>(m), 128, false), norm(reinterpret_cast<char*>(i), 128, false),
                norm(reinterpret_cast<char*>(l), 128, false), ""};
  t.joined = fmt("%s,%s,%s", t.meta.c_str(), t.index.c_str(), t.lng.c_str()).substr(0, 128);
  return t;
}

// The node group of a table space: 0 found, 100 not found, negative a failure.
int32_t nodeGroup(Runner& r, const std::string& ts, std::string& group) {
  return r.value(fmt("SELECT NGNAME FROM SYSCAT.TABLESPACES WHERE TBSPACE='%s'", ts.c_str()), group);
}

int32_t addExtenders(Runner& r, const std::string& name, const std::string& schema, char flag,
                     const std::string& udt, const std::string& group, const std::string& spaces,
                     const char* nameAsPassed) {
  // Database enables run one at a time from here to the end of their unit of work: they read and
  // write this table (an enable of an extender finds the row another enable of it wrote) and
  // grant on the tables every extender shares (two GRANTs on one table at once fail on the
  // server, "tuple concurrently updated"). The lock's mode (the server's SHARE ROW EXCLUSIVE)
  // conflicts with itself and with writers of the table, never with its readers: every media
  // call reads the table to the end of its unit of work, and PUBLIC may read it, so neither an
  // open reader holds up an enable nor an enable that waits holds up the readers queued behind
  // it. Only the extender's administrators may take it (the mode needs UPDATE, DELETE or TRUNCATE
  // on the table; PUBLIC has SELECT). A wait longer than the connection's lock timeout fails
  // with -911 naming the table, the mode and the sessions that hold it. The first enable of the
  // database makes the table; one that started at the same moment waits for that unit of work
  // (its CREATE then answers -601) and locks the table it made.
  const char* const lockExtenders = "LOCK TABLE TAVOSYS.EXTENDERINFO IN SHARE ROW EXCLUSIVE MODE";
  int32_t rc = r.exec(lockExtenders);
  if (rc == -204 || rc == -99999) {
    rc = r.exec(ExtendersTableDefinition);
    if (rc >= 0 || rc == -601) rc = r.exec(lockExtenders);
  }
  if (rc < 0) {
    r.rollback();
    return rc;
  }
  std::vector<std::vector<std::string>> rows;
  rc = r.query(fmt("SELECT UDTNAME, TABLESPACE FROM TAVOSYS.EXTENDERINFO WHERE EXTENDERSCHEMA ='%s' "
                   "and EXTENDERNAME='%s'",
                   schema.c_str(), name.c_str()),
               2, rows);
  if (rc < 0) {
    r.rollback();
    return rc;
  }
  if (!rows.empty()) {
    const std::string storedUdt = trimRight(rows[0][0]);
    const std::string storedSpaces = trimRight(rows[0][1]);
    const std::string wantUdt = norm(udt.c_str(), 18, false);
    int32_t result;
    if (storedUdt != wantUdt) {
      r.fail(KMX_ENBL_OTHER_UDT, message(10, KMX0010E_msg, name.c_str(), storedUdt.c_str()));
      result = KMX_ENBL_OTHER_UDT;
    } else if (storedSpaces == spaces) {
      r.fail(r.sqlcode() ? *r.sqlcode() : 0, message(15, KMX0015W_msg, nameAsPassed));
      result = KMX_ENBL_ALREADY;
    } else {
      r.fail(KMX_ENBL_OTHER_TABLESPACES, message(364, KMX0364E_msg, name.c_str(), storedSpaces.c_str()));
      result = KMX_ENBL_OTHER_TABLESPACES;
    }
    r.rollback();
    return result;
  }
  const char f[2] = {flag, '\0'};
  rc = r.exec(fmt(ExtenderInsert, name.c_str(), schema.c_str(), f, norm(udt.c_str(), 18, false).c_str(),
                  group.substr(0, 18).c_str(), spaces.c_str()));
  if (rc < 0) {
    r.rollback();
    return rc;
  }
  return 0;
}

}  // namespace

}  // namespace kmx::benbl

using namespace kmx::benbl;

extern "C" KMX_API int16_t _bestEnableDatabase(USESessionHandle hdbc, const char*, const char* extenderSchema,
                                               const char* extenderName, int16_t managedBLOB, const char* udt,
                                               const char* tableSpaceSpecs, int32_t* sqlcode,
                                               char* errorMsgText) {
  const std::string ext = norm(extenderName, 8, true), schema = norm(extenderSchema, 8, true);
  const TableSpaces ts = tableSpaces(tableSpaceSpecs);
  const char flag = managedBLOB ? 'Y' : 'N';
  UdfRunner r(hdbc, sqlcode, errorMsgText);
  if (r.allocated() != 0) return static_cast<int16_t>(r.allocated());

  std::string g[3];
  bool all = true;
  const std::string* spaces[3] = {&ts.meta, &ts.index, &ts.lng};
  for (int i = 0; i < 3; ++i) {
    const int32_t rc = nodeGroup(r, *spaces[i], g[i]);
    if (rc < 0) return static_cast<int16_t>(rc);
    if (rc != 0) all = false;
    g[i] = trimRight(g[i]);
  }
  if (all && (g[0] != g[1] || g[0] != g[2])) {
    r.fail(KMX_ENBL_NODEGROUPS, message(388, KMX0388E_msg));
    return KMX_ENBL_NODEGROUPS;
  }
  int32_t rc = r.exec(fmt(DistinctTypeDefinition, extenderSchema, udt, 250));
  if (rc < 0 && rc != -601) {
    r.rollback();
    return static_cast<int16_t>(rc);
  }
  rc = addExtenders(r, ext, schema, flag, udt, g[0], ts.joined, extenderName);
  if (rc != 0) return static_cast<int16_t>(rc);

  // The staging tables are made before this unit of work (_bestMakeStagingTables).
  const char *m = ts.meta.c_str(), *x = ts.index.c_str(), *l = ts.lng.c_str();
  const std::string creates[] = {
      fmt(ColumnTableDefinition, schema.c_str(), ext.c_str(), m, x, l),
      fmt(MetaDataMapTableDefinition, schema.c_str(), m, x, l),
      fmt(TriggerTableDefinition, schema.c_str(), ext.c_str(), m, x),
      fmt(ReleasedTableDefinition, schema.c_str(), ext.c_str(), m, x, l),
  };
  for (const std::string& c : creates) {
    rc = createTable(r, c);
    if (rc < 0) return static_cast<int16_t>(rc);
  }
  if (std::strcmp(extenderSchema, "TAVOSYS") == 0) {
    rc = createUdfs(r, extenderName, udt);
    if (rc < 0) return static_cast<int16_t>(rc);
  }
  const std::string cols = std::string(extenderName) + "COLUMNS";
  for (const auto& [s, t] : {std::pair<std::string, std::string>{"TAVOSYS", "EXTENDERINFO"},
                             {extenderSchema, "METATABLENAMES"},
                             {extenderSchema, cols}}) {
    rc = r.exec(fmt(grant, s.c_str(), t.c_str()));
    if (rc < 0) {
      r.rollback();
      return static_cast<int16_t>(rc);
    }
  }
  if (sqlcode) *sqlcode = 0;
  return 0;
}

namespace {

// Runs sql and commits it at once: 0, or the failure (reported, rolled back).
int32_t execCommitted(UdfRunner& r, USESessionHandle hdbc, const std::string& sql) {
  int32_t rc = r.exec(sql);
  if (rc >= 0) {
    rc = _bestTransact(hdbc, 0);
    if (rc == 0) return 0;
    r.fail(rc, message(99, KMX0099E_msg));
  }
  r.rollback();
  return rc;
}

const char* const StagingDrop = "DROP TABLE %s.%s%s";

// How many rows of TAVOSYS.EXTENDERINFO record the extender: the count's return code.
int32_t countExtender(UdfRunner& r, const std::string& schema, const std::string& ext, long& n) {
  return r.count(
      fmt("SELECT COUNT(*) FROM TAVOSYS.EXTENDERINFO WHERE EXTENDERSCHEMA= '%s' and EXTENDERNAME='%s'",
          schema.c_str(), ext.c_str()),
      n);
}

}  // namespace

// The staging tables are unlogged. A unit of work that made an unlogged table (or its index or
// its toast table) and is then rolled back has the database server remove the table's init fork
// at once, while the rollback's record may still wait in the log buffers; a crash before that
// record is written leaves the server's crash recovery unable to finish (it replays the table's
// making and cannot lay the init fork over the main fork still on disk). The database enable's
// unit of work is rolled back whenever it fails, or when the process running the CALL dies (the
// request server then ends its connection's unit of work while the database server restarts).
// So the staging tables, their indexes and the attribute columns are made here, before that
// unit of work, each statement committed by itself; a failed enable drops them again
// (_bestDropStagingTables), and a staging table left by an attempt that died is dropped first.
extern "C" KMX_API int16_t _bestMakeStagingTables(USESessionHandle hdbc, const char* extenderSchema,
                                                  const char* extenderName, int16_t managedBLOB,
                                                  const char* tableSpaceSpecs, const char* attrColumns,
                                                  int16_t* made, int32_t* sqlcode, char* errorMsgText) {
  if (made) *made = 0;
  const std::string ext = norm(extenderName, 8, true), schema = norm(extenderSchema, 8, true);
  const TableSpaces ts = tableSpaces(tableSpaceSpecs);
  UdfRunner r(hdbc, sqlcode, errorMsgText);
  if (r.allocated() != 0) return static_cast<int16_t>(r.allocated());
  // An enabled extender keeps its staging tables: the enable then reports what it finds.
  long enabled = 0;
  int32_t rc = countExtender(r, schema, ext, enabled);
  if (rc == -204 || rc == -99999) {
    enabled = 0;
  } else if (rc < 0) {
    r.rollback();
    return static_cast<int16_t>(rc);
  }
  _bestTransact(hdbc, rc < 0 ? 1 : 0);
  if (sqlcode) *sqlcode = 0;
  if (errorMsgText) errorMsgText[0] = '\0';
  if (enabled > 0) return 0;

  const char *m = ts.meta.c_str(), *x = ts.index.c_str(), *l = ts.lng.c_str();
  const std::string base = fmt("%s.%sBASEIMPORT", schema.c_str(), ext.c_str());
  const std::string attr = fmt("%s.%sATTRIMPORT", schema.c_str(), ext.c_str());
  const std::pair<const char*, std::string> tables[] = {
      {"BASEIMPORT", fmt(managedBLOB ? ImportMetaDataTableDefinitionWithBLOB : MetaDataTableDefinition,
                         base.c_str(), m, x, l)},
      {"ATTRIMPORT", fmt(ImportAttrDataTableDefinition, attr.c_str(), m, x, l)},
  };
  if (made) *made = 1;
  for (const auto& [kind, create] : tables) {
    rc = execCommitted(r, hdbc, create);
    if (rc == -601) {
      // Left by an enable that died before its unit of work was done: made anew.
      rc = execCommitted(r, hdbc, fmt(StagingDrop, schema.c_str(), ext.c_str(), kind));
      if (rc == 0) rc = execCommitted(r, hdbc, create);
    }
    if (rc != 0) break;
  }
  for (const char* kind : {"BASEIMPORT", "ATTRIMPORT"}) {
    const std::string t = ext + kind;
    for (const char* index : {StagingIdentityIndex, StagingTextIndex})
      if (rc == 0)
        rc = execCommitted(r, hdbc, fmt(index, schema.c_str(), t.c_str(), schema.c_str(), t.c_str()));
  }
  if (rc == 0 && attrColumns && *attrColumns) rc = execCommitted(r, hdbc, attrColumns);
  if (rc != 0) {
    int32_t code = 0;
    char text[1025] = {0};
    _bestDropStagingTables(hdbc, extenderSchema, extenderName, &code, text);
    if (made) *made = 0;
    return static_cast<int16_t>(rc < 0 ? rc : -rc);
  }
  return 0;
}

extern "C" KMX_API int16_t _bestDropStagingTables(USESessionHandle hdbc, const char* extenderSchema,
                                                  const char* extenderName, int32_t* sqlcode,
                                                  char* errorMsgText) {
  const std::string ext = norm(extenderName, 8, true), schema = norm(extenderSchema, 8, true);
  UdfRunner r(hdbc, sqlcode, errorMsgText);
  if (r.allocated() != 0) return static_cast<int16_t>(r.allocated());
  int32_t result = 0;
  for (const char* kind : {"BASEIMPORT", "ATTRIMPORT"}) {
    const int32_t rc = execCommitted(r, hdbc, fmt(StagingDrop, schema.c_str(), ext.c_str(), kind));
    if (rc < 0 && rc != -204 && result == 0) result = rc;
  }
  return static_cast<int16_t>(result);
}

extern "C" KMX_API int16_t _bestDisableDatabase(USESessionHandle hdbc, const char* databaseName,
                                                const char* extenderSchema, const char* extenderName,
                                                int32_t* sqlcode, char* errorMsgText) {
  const std::string ext = norm(extenderName, 8, false), schema = norm(extenderSchema, 8, false);
  int32_t result = 0;
  {
    UdfRunner r(hdbc, sqlcode, errorMsgText);
    if (r.allocated() != 0) return static_cast<int16_t>(r.allocated());
    long n = 0;
    int32_t rc = countExtender(r, schema, ext, n);
    if (rc < 0) return static_cast<int16_t>(rc);
    if (n == 0) {
      r.fail(r.sqlcode() ? *r.sqlcode() : 0, message(97, KMX0097W_msg, ext.c_str()));
      return KMX_ENBL_NOT_ENABLED_WARN;
    }
    std::vector<std::vector<std::string>> tables;
    rc = r.query(
        fmt("SELECT TQUALIFIER, TNAME FROM                   %s.METATABLENAMES WHERE EXTENDERNAME='%s'",
            schema.c_str(), ext.c_str()),
        2, tables);
    if (rc < 0 && rc != -204) return static_cast<int16_t>(rc);
    for (const auto& t : tables) {
      const std::string name = trimRight(t[0]) + "." + trimRight(t[1]);
      result = _bestDisableTable(hdbc, databaseName, extenderSchema, extenderName, name.c_str(), sqlcode,
                                 errorMsgText);
      if (result != 0) break;
    }
    if (result == 0) {
      const std::string drops[] = {
          fmt("DROP TABLE %s.%sBASEIMPORT", schema.c_str(), ext.c_str()),
          fmt("DROP TABLE %s.%sATTRIMPORT", schema.c_str(), ext.c_str()),
          fmt("DROP TABLE %s.%sRELEASED", schema.c_str(), ext.c_str()),
          fmt("DELETE FROM TAVOSYS.EXTENDERINFO WHERE EXTENDERSCHEMA='%s' AND EXTENDERNAME='%s'",
              schema.c_str(), ext.c_str()),
          fmt("DROP TABLE %s.%sCOLUMNS", schema.c_str(), ext.c_str()),
          fmt("DROP TABLE %s.%sTRIGGERS", schema.c_str(), ext.c_str()),
      };
      for (const std::string& d : drops) {
        rc = r.exec(d);
        if (rc < 0 && rc != -204) {
          result = rc;
          break;
        }
      }
      if (result == 0) result = dropUdfs(r, ext);
      // The trigger functions of tables dropped while they were enabled (their triggers went
      // with the table, their functions stay) go with the extender.
      if (result == 0) result = dropOrphanTriggerFunctions(r, schema, ext);
    }
    if (result == 0) {
      long left = 0;
      rc = r.count("SELECT COUNT(*) FROM TAVOSYS.EXTENDERINFO", left);
      if (rc == 0 && left == 0) {
        r.exec(fmt("DROP TABLE %s.METATABLENAMES", schema.c_str()));
        r.exec("DROP TABLE TAVOSYS.EXTENDERINFO");
        r.exec("DROP FUNCTION TAVOSYS.partitionhash");
        r.exec("DROP FUNCTION TAVOSYS.getenv");
      }
      if (sqlcode) *sqlcode = 0;
    }
    if (result < 0) r.rollback();
  }
  return static_cast<int16_t>(result);
}
