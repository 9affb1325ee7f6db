// benbl_table.cpp: table enable and disable, column enable and disable.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>

#include "benbl_int.h"
#include "kmxbrpc.h"
#include "kmxmsg.h"

namespace kmx::benbl {

// The metadata rows of one column (the pattern: identityPattern).
const char* const DeleteColumnRows = "DELETE FROM %s WHERE CAST(IDENTITY AS VARCHAR(%d)) LIKE '%%%s%%'";

// An index on IDENTITY of a metadata table: the getters look a row up by identity alone.
const char* const MetaIdentityIndex = "CREATE INDEX %sX ON %s (IDENTITY)";

// The triggers of a base metadata table (with file names): a row of storage 'X' deleted, or
// its file name changed, leaves a record of the name it gave up in the extender's RELEASED
// table, in the same transaction; the request server removes a store file the system wrote
// once no row names it any more.
const char* const ReleasedOnDelete =
    "CREATE TRIGGER %sD AFTER DELETE ON %s REFERENCING OLD AS old FOR EACH ROW MODE RQLSQL WHEN "
    "(old.STORAGETYPE = 'X' AND old.FILENAME IS NOT NULL) BEGIN ATOMIC INSERT INTO %s.%sRELEASED "
    "(FILENAME) VALUES (old.FILENAME); END";
const char* const ReleasedOnUpdate =
    "CREATE TRIGGER %sU AFTER UPDATE OF FILENAME ON %s REFERENCING NEW AS new OLD AS old FOR EACH ROW "
    "MODE RQLSQL WHEN (old.STORAGETYPE = 'X' AND old.FILENAME IS NOT NULL) BEGIN ATOMIC INSERT INTO "
    "%s.%sRELEASED (FILENAME) VALUES (old.FILENAME); END";

namespace {

struct TableName {
  std::string creator;  // blank-padded to 8 (empty without a schema)
  std::string name;
  std::string schema() const { return trimRight(creator); }
};

TableName split(const char* userTable) {
  unsigned char c[9], n[19];
  GetCreatorName(reinterpret_cast<const unsigned char*>(userTable ? userTable : ""), c, n);
  return {reinterpret_cast<char*>(c), reinterpret_cast<char*>(n)};
}

// The column-name test of a metadata row: characters 15 to 32 of IDENTITY are the column
// name blank-padded to 18, character 33 the (blank) kind letter. The pattern covers all 33
// characters, so the '%' around it match nothing and the name sits at 15 exactly; '_' and
// '%' of the name are escaped with the server's escape character.
std::string identityPattern(const std::string& column) {
  std::string p = std::string(14, '_');
  for (char ch : pad(column, 18)) {
    if (ch == '_' || ch == '%' || ch == '\\') p += '\\';
    p += ch;
  }
  return p + "_";
}

// The triggers of a base metadata table: the letter after the table's name in the trigger's
// name, and the text.
struct ReleasedTrigger {
  char letter;
  const char* text;
};
const ReleasedTrigger kReleasedTriggers[] = {{'D', ReleasedOnDelete}, {'U', ReleasedOnUpdate}};

// The triggers that record released store files, on a new base metadata table; none in a
// database enabled before the extender's RELEASED table was made (enable it again to have them).
// *made: how many of them were made (the first ones of kReleasedTriggers).
int32_t releasedTriggers(Runner& r, const std::string& schema, const std::string& ext,
                         const std::string& base, int* made) {
  *made = 0;
  long n = 0;
  int32_t rc = r.count(fmt("SELECT COUNT(*) FROM SYSCAT.TABLES WHERE TABSCHEMA='%s' AND TABNAME='%sRELEASED'",
                           pad(schema, 8).c_str(), ext.c_str()),
                       n);
  if (rc < 0 || n == 0) return rc < 0 ? rc : 0;
  for (const ReleasedTrigger& trigger : kReleasedTriggers) {
    rc = r.exec(fmt(trigger.text, base.c_str(), base.c_str(), schema.c_str(), ext.c_str()));
    if (rc < 0) return rc;
    ++*made;
  }
  return 0;
}

// Whether name (as the database server keeps it, in lower case) is one of the trigger names
// that the enables of extender (lower case) give.
bool enableTriggerName(const std::string& name, const std::string& extender) {
  if (name.compare(0, extender.size(), extender) != 0) return false;
  const std::string rest = name.substr(extender.size());
  auto hex = [](const std::string& s) {
    return s.size() == 8 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
  };
  if (rest.size() == 9 && hex(rest.substr(0, 8)) && rest[8] >= 'a' && rest[8] <= 'p') return true;
  return rest.size() == 10 && rest[0] == 'b' && hex(rest.substr(1, 8)) && (rest[9] == 'd' || rest[9] == 'u');
}

}  // namespace

int32_t dropOrphanTriggerFunctions(Runner& r, const std::string& schema, const std::string& extender) {
  std::string lowSchema = trimRight(schema), lowExt = trimRight(extender);
  for (std::string* s : {&lowSchema, &lowExt})
    for (char& c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Both are ordinary identifiers (checked by the callers): they may stand in the text.
  std::vector<std::vector<std::string>> rows;
  int32_t rc =
      r.query(fmt("SELECT p.proname FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n ON "
                  "n.oid = p.pronamespace JOIN pg_catalog.pg_type t ON t.oid = p.prorettype WHERE "
                  "n.nspname = '%s' AND t.typname = 'trigger' AND p.pronargs = 0 AND p.proname LIKE "
                  "'%s%%' AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_trigger g WHERE g.tgfoid = p.oid)",
                  lowSchema.c_str(), lowExt.c_str()),
              1, rows);
  if (rc < 0) return rc;
  for (const auto& row : rows) {
    const std::string name = trimRight(row[0]);
    if (!enableTriggerName(name, lowExt)) continue;
    // DROP TRIGGER drops the function of a trigger whose table is gone.
    rc = r.exec(fmt("DROP TRIGGER %s.%s", lowSchema.c_str(), name.c_str()));
    if (rc < 0 && rc != -204) return rc;
  }
  return 0;
}

}  // namespace kmx::benbl

using namespace kmx::benbl;

extern "C" KMX_API int16_t _bestEnableTable(USESessionHandle hdbc, const char* databaseName,
                                            const char* extenderSchema, const char* extenderName,
                                            const char* userTable, const char* tableSpaceSpecs,
                                            char* attrTableName, int32_t* sqlcode, char* errorMsgText) {
  UdfRunner r(hdbc, sqlcode, errorMsgText);
  if (r.allocated() != 0) return static_cast<int16_t>(r.allocated());
  const std::string ext = norm(extenderName, 8, false), schema = norm(extenderSchema, 8, false);
  const TableName t = split(userTable);
  unsigned char m[129], ix[129], lg[129];
  GetTableSpaces(reinterpret_cast<const unsigned char*>(tableSpaceSpecs ? tableSpaceSpecs : ""), m, ix, lg,
                 129);
  const std::string tsm = norm(reinterpret_cast<char*>(m), 128, false);
  const std::string tsi = norm(reinterpret_cast<char*>(ix), 128, false);
  const std::string tsl = norm(reinterpret_cast<char*>(lg), 128, false);

  // The request server's role may not read the table: a function of the database layer
  // looks it up and locks it as a read would (waiting for another client's lock).
  std::string found;
  int32_t rc = lockUserTable(r, t.creator, t.name, found);
  if (rc == 0 && trimRight(found) == "0") rc = 100;
  if (rc == 100 || rc == -99999 || rc == -204) {
    r.fail(rc == 100 ? -204 : r.sqlcode() ? *r.sqlcode() : rc, message(12, KMX0012E_msg, userTable));
    r.rollback();
    return KMX_ENBL_NO_TABLE;
  }
  if (rc < 0) {
    r.rollback();
    return static_cast<int16_t>(rc);
  }
  // Node groups of the table and of its metadata table spaces.
  std::string tg, g[3];
  rc = r.value(
      fmt("SELECT A.NGNAME FROM SYSCAT.TABLESPACES AS A,  SYSCAT.TABLES AS B WHERE B.TABSCHEMA='%s' AND  "
          "B.TABNAME='%s' AND A.TBSPACE=B.TBSPACE",
          t.creator.c_str(), t.name.c_str()),
      tg);
  if (rc < 0) return static_cast<int16_t>(rc);
  bool all = rc == 0;
  const std::string* spaces[3] = {&tsm, &tsi, &tsl};
  for (int i = 0; i < 3; ++i) {
    const int32_t q =
        r.value(fmt("SELECT NGNAME FROM SYSCAT.TABLESPACES WHERE TBSPACE='%s'", spaces[i]->c_str()), g[i]);
    if (q < 0) return static_cast<int16_t>(q);
    if (q != 0) all = false;
  }
  tg = trimRight(tg);
  if (all)
    for (std::string& x : g)
      if (trimRight(x) != tg) {
        r.fail(KMX_ENBL_TABLE_NODEGROUP, message(387, KMX0387E_msg));
        return KMX_ENBL_TABLE_NODEGROUP;
      }
  std::string udt;
  rc =
      r.value(fmt("SELECT UDTNAME FROM TAVOSYS.EXTENDERINFO  WHERE EXTENDERNAME='%s' and EXTENDERSCHEMA='%s'",
                  ext.c_str(), schema.c_str()),
              udt);
  if (rc == 100 || rc == -204) {
    r.fail(KMX_ENBL_NOT_ENABLED, message(5, KMX0005E_msg, ext.c_str()));
    r.rollback();
    return KMX_ENBL_NOT_ENABLED;
  }
  if (rc < 0) {
    r.rollback();
    return static_cast<int16_t>(rc);
  }
  // A table dropped and created again since it was enabled: its old enablement goes first. The
  // table's creation time is that of the table itself, found by identity: the catalogue shows
  // names in upper case and compares them without trailing blanks, and a table of another schema
  // whose name differs only so is not this one (sysktx.rql_table_created).
  long n = 0;
  rc = r.count(fmt("SELECT COUNT(*) FROM %s.METATABLENAMES WHERE TQUALIFIER='%s' AND TNAME='%s'",
                   schema.c_str(), t.creator.c_str(), t.name.c_str()),
               n);
  if (rc < 0) {
    r.rollback();
    return -1;
  }
  if (n > 0) {
    long stale = 0;
    rc = r.count(fmt("SELECT COUNT(*) FROM %s.METATABLENAMES a WHERE a.TQUALIFIER='%s' AND a.TNAME='%s' AND "
                     "a.EXTENDERNAME = '%s' AND a.ENABLE_TIME < SYSKTX.RQL_TABLE_CREATED('%s', '%s')",
                     schema.c_str(), t.creator.c_str(), t.name.c_str(), ext.c_str(), t.creator.c_str(),
                     t.name.c_str()),
                 stale);
    if (rc < 0) {
      r.rollback();
      return -1;
    }
    if (stale > 0) {
      rc = _bestDisableTable(hdbc, databaseName, extenderSchema, extenderName, userTable, sqlcode,
                             errorMsgText);
      if (rc < 0) return static_cast<int16_t>(rc);
    }
  }
  std::string flag = "Y";
  r.value("SELECT MANAGEDBLOB from TAVOSYS.EXTENDERINFO", flag);
  flag = trimRight(flag);

  std::string ng = tg.substr(0, 18);
  const std::string spacesText = fmt("%s,%s,%s", tsm.c_str(), tsi.c_str(), tsl.c_str()).substr(0, 128);
  long tm = static_cast<long>(std::time(nullptr));
  for (int attempt = 0; attempt < 100; ++attempt, ++tm) {
    const std::string suffix = fmt("%8X", static_cast<unsigned>(tm));
    const std::string base = fmt("%s.%sB%s", extenderSchema, ext.c_str(), suffix.c_str());
    const std::string attr = fmt("%s.%sA%s", extenderSchema, ext.c_str(), suffix.c_str());
    if (attrTableName) std::snprintf(attrTableName, 28, "%s", attr.c_str());
    rc =
        r.exec(fmt(MetaTableNamesInsert, schema.c_str(), ext.c_str(), schema.c_str(), t.creator.c_str(),
                   t.name.c_str(), flag.c_str(), ng.c_str(), base.c_str(), attr.c_str(), spacesText.c_str()));
    if (rc == -204) {
      r.rollback();
      r.fail(KMX_ENBL_NOT_ENABLED, message(5, KMX0005E_msg, ext.c_str()));
      return KMX_ENBL_NOT_ENABLED;
    }
    if (rc == -803) {
      const std::string schemaName = t.schema();
      std::vector<std::vector<std::string>> rows;
      const int32_t q =
          r.query(fmt("SELECT BASEMETATABLENAME, ATTRMETATABLENAME FROM %s.METATABLENAMES WHERE "
                      "EXTENDERNAME='%s' AND TQUALIFIER='%s' AND TNAME='%s'",
                      schema.c_str(), ext.c_str(), t.creator.c_str(), t.name.c_str()),
                  2, rows);
      if (q < 0 || rows.empty()) {
        r.rollback();
        return static_cast<int16_t>(q < 0 ? q : -1);
      }
      const std::string b = trimRight(rows[0][0]), a = trimRight(rows[0][1]);
      if (attrTableName) std::snprintf(attrTableName, 28, "%s", a.c_str());
      int32_t e = r.exec(fmt("SELECT 1 FROM %s", b.c_str()));
      if (e == 0 || e == 100) e = r.exec(fmt("SELECT 1 FROM %s", a.c_str()));
      r.rollback();
      if (e == 0 || e == 100) {
        r.fail(KMX_ENBL_ALREADY, message(16, KMX0016W_msg, schemaName.c_str(), t.name.c_str(), ext.c_str()));
        return KMX_ENBL_ALREADY;
      }
      if (e == -204) {
        r.fail(KMX_ENBL_METATABLE_MISSING, message(17, KMX0017E_msg, schemaName.c_str(), t.name.c_str(),
                                                   extenderName, b.c_str(), a.c_str()));
        return KMX_ENBL_METATABLE_MISSING;
      }
      return static_cast<int16_t>(e);
    }
    if (rc < 0) {
      r.rollback();
      return static_cast<int16_t>(rc);
    }
    rc = r.exec(fmt(flag == "N" ? MetaDataTableDefinition : MetaDataTableDefinitionWithBLOB, base.c_str(),
                    tsm.c_str(), tsi.c_str(), tsl.c_str()));
    const bool baseMade = rc >= 0;
    bool attrMade = false;
    if (rc >= 0) {
      rc = r.exec(fmt(AttrDataTableDefinition, attr.c_str(), tsm.c_str(), tsi.c_str(), tsl.c_str()));
      attrMade = rc >= 0;
    }
    if (rc >= 0) {
      for (const std::string& mt : {base, attr}) {
        rc = r.exec(fmt(MetaIdentityIndex, mt.c_str(), mt.c_str()));
        if (rc < 0) break;
      }
    }
    int triggersMade = 0;
    if (rc >= 0 && flag != "N") rc = releasedTriggers(r, schema, ext, base, &triggersMade);
    if (rc >= 0) {
      if (sqlcode) *sqlcode = 0;
      return 0;
    }
    // A name of the suffix taken (-601): it exists, or another session's enable started in the
    // same second made it and has committed since (this CREATE waited for that unit of work).
    if (rc != -601) {
      r.rollback();
      return static_cast<int16_t>(rc);
    }
    // Only this attempt is undone (its row and what it made: the triggers first, whose functions
    // a dropped table would leave behind, then the tables with their indexes), not the unit of
    // work, which may hold the removal of a re-created table's stale enablement; the next attempt
    // takes the next suffix.
    const int32_t rcAttempt = rc;
    std::vector<std::string> undo;
    for (int i = triggersMade - 1; i >= 0; --i)
      undo.push_back(fmt("DROP TRIGGER %s%c", base.c_str(), kReleasedTriggers[i].letter));
    if (attrMade) undo.push_back(fmt("DROP TABLE %s", attr.c_str()));
    if (baseMade) undo.push_back(fmt("DROP TABLE %s", base.c_str()));
    undo.push_back(
        fmt("DELETE FROM %s.METATABLENAMES WHERE TQUALIFIER='%s' AND TNAME='%s' AND EXTENDERNAME='%s'",
            schema.c_str(), t.creator.c_str(), t.name.c_str(), ext.c_str()));
    for (const std::string& sql : undo) {
      if ((rc = r.exec(sql)) < 0) {
        r.rollback();
        return static_cast<int16_t>(rc);
      }
    }
    rc = rcAttempt;
  }
  r.rollback();
  return static_cast<int16_t>(rc);
}

extern "C" KMX_API int16_t _bestDisableTable(USESessionHandle hdbc, const char*, const char* extenderSchema,
                                             const char* extenderName, const char* userTable,
                                             int32_t* sqlcode, char* errorMsgText) {
  const TableName t = split(userTable);
  const std::string ext = norm(extenderName, 8, false), schema = norm(extenderSchema, 8, false);
  UdfRunner r(hdbc, sqlcode, errorMsgText);
  if (r.allocated() != 0) return static_cast<int16_t>(r.allocated());
  const char *s = schema.c_str(), *e = ext.c_str(), *q = t.creator.c_str(), *n = t.name.c_str();
  long count = 0;
  int32_t rc = r.count(fmt("SELECT COUNT(*) FROM %s.METATABLENAMES WHERE TQUALIFIER='%s' AND TNAME='%s' AND "
                           "EXTENDERNAME='%s'",
                           s, q, n, e),
                       count);
  if (rc < 0) return static_cast<int16_t>(rc);
  if (count == 0) {
    r.fail(r.sqlcode() ? *r.sqlcode() : 0, message(95, KMX0095W_msg, t.schema().c_str(), n, e));
    return KMX_ENBL_NOT_ENABLED_WARN;
  }
  // The media values of the enabled columns go to NULL: trigger P deletes their metadata rows.
  // The catalog's triggers are listed under the bare column name, the column's own under the
  // name blank-padded: each column is named once, by its name without the padding.
  std::vector<std::vector<std::string>> cols;
  rc = r.query(
      fmt("SELECT DISTINCT USERCOLUMN FROM %s.%sTRIGGERS WHERE TQUALIFIER='%s' AND TNAME='%s'", s, e, q, n),
      1, cols);
  if (rc < 0 && rc != -204) return static_cast<int16_t>(rc);
  // A NOT NULL column keeps its values, as before; naming it would make the server refuse the
  // whole statement and leave the other columns' handles without their metadata.
  std::vector<std::vector<std::string>> notNull;
  rc = r.query(
      fmt("SELECT COLNAME FROM SYSCAT.COLUMNS WHERE TABSCHEMA='%s' AND TABNAME='%s' AND NULLS='N'", q, n), 1,
      notNull);
  if (rc < 0) return static_cast<int16_t>(rc);
  std::string update = fmt("UPDATE %s.%s SET ", t.schema().c_str(), n);
  bool any = false;
  std::vector<std::string> enabled;
  for (const auto& c : cols) {
    const std::string col = trimRight(c[0]);
    if (col.empty() || std::find(enabled.begin(), enabled.end(), col) != enabled.end()) continue;
    enabled.push_back(col);
    bool keeps = false;
    for (const auto& k : notNull) keeps = keeps || trimRight(k[0]) == col;
    if (keeps) continue;
    update += std::string(any ? "," : "") + col + "=NULL";
    any = true;
  }
  // In the table owner's own session, committed there before this unit of work touches the
  // table. A statement the server refuses (an owner's trigger that raises, a lock it waited
  // for too long) fails the disable with the server's error, before any catalog, right or
  // metadata row goes, so that no handle is left without its metadata. A table whose owner gets
  // no session of its own is not disabled, and one dropped while it was enabled (-204) has
  // nothing to set: its metadata goes as for any other.
  if (any && (rc = updateAsOwner(r, t.creator, t.name, [&](Runner& owner) {
                const int32_t set = owner.exec(update);
                return set == 100 ? 0 : set;
              })) < 0) {
    if (rc != -204) return static_cast<int16_t>(rc);
    if (r.sqlcode()) *r.sqlcode() = 0;
  }
  // The image query catalogs of the columns go once their values are NULL (the catalog's
  // deletion also empties its queues of the rows the statement queued).
  if (ext == "RQLIMAGE")
    for (const std::string& col : enabled) {
      std::string tn = t.schema() + "." + t.name;
      std::string cn = col;
      _bestDeleteVexoCatalog(hdbc, reinterpret_cast<SQLCHAR*>(tn.data()),
                             reinterpret_cast<SQLCHAR*>(cn.data()));
    }
  // The request server's rights on the columns go with their enablement.
  for (const std::string& col : enabled)
    if ((rc = columnRights(r, t.creator, t.name, col, false)) < 0) return static_cast<int16_t>(rc);
  // The metadata tables.
  std::vector<std::vector<std::string>> names;
  rc = r.query(
      fmt("SELECT BASEMETATABLENAME, ATTRMETATABLENAME FROM %s.METATABLENAMES WHERE TQUALIFIER='%s' AND "
          "TNAME='%s' AND EXTENDERNAME='%s'",
          s, q, n, e),
      2, names);
  if (rc < 0) return static_cast<int16_t>(rc);
  // The base metadata table's triggers, with their functions (a drop of the table would leave
  // the functions); none in a database enabled before they were made.
  if (!names.empty())
    for (const char* letter : {"D", "U"}) {
      rc = r.exec(fmt("DROP TRIGGER %s%s", trimRight(names[0][0]).c_str(), letter));
      if (rc < 0 && rc != -204) return static_cast<int16_t>(rc);
    }
  if (!names.empty())
    for (const std::string& mt : {trimRight(names[0][0]), trimRight(names[0][1])}) {
      rc = r.exec(fmt("DROP TABLE %s", mt.c_str()));
      if (rc < 0 && rc != -204) return static_cast<int16_t>(rc);
    }
  // The triggers.
  std::string found;
  rc = r.value(
      fmt("SELECT EXTENDERNAME FROM TAVOSYS.EXTENDERINFO WHERE EXTENDERSCHEMA='%s' AND EXTENDERNAME='%s'", s,
          e),
      found);
  if (rc < 0) return static_cast<int16_t>(rc);
  int32_t result = 0;
  if (rc == 0) {
    std::vector<std::vector<std::string>> trig;
    rc = r.query(fmt("SELECT TRIGGERNAME FROM             %s.%sTRIGGERS WHERE TQUALIFIER='%s' AND TNAME='%s'",
                     s, e, q, n),
                 1, trig);
    if (rc < 0) return static_cast<int16_t>(rc);
    // The first failure ends the drops: after a lock timeout (-911) the unit of work is rolled
    // back, and each further drop would wait the whole timeout again on the same lock.
    for (const auto& tr : trig) {
      const int32_t d = r.exec(fmt("DROP TRIGGER %s", trimRight(tr[0]).c_str()));
      if (d < 0 && d != -204) {
        result = d;
        break;
      }
    }
    if (result != 0) return static_cast<int16_t>(result);
    rc = r.value(
        fmt("SELECT EXTENDERNAME FROM TAVOSYS.EXTENDERINFO WHERE EXTENDERSCHEMA='%s' and EXTENDERNAME= "
            "'%s'",
            s, e),
        found);
    if (rc < 0) return static_cast<int16_t>(rc);
    for (const std::string& d :
         {fmt("DELETE FROM %s.%sCOLUMNS WHERE TQUALIFIER='%s' AND TNAME='%s'", s, e, q, n),
          fmt("DELETE FROM %s.%sTRIGGERS WHERE TQUALIFIER='%s' AND TNAME='%s'", s, e, q, n)}) {
      rc = r.exec(d);
      if (rc < 0) return static_cast<int16_t>(rc);
    }
  }
  rc = r.exec(fmt("DELETE FROM %s.METATABLENAMES WHERE TQUALIFIER='%s' AND TNAME='%s' AND EXTENDERNAME='%s'",
                  s, q, n, e));
  if (rc < 0) return static_cast<int16_t>(rc);
  rc = r.exec(fmt("DELETE FROM %s.%sCOLUMNS WHERE    TQUALIFIER='%s' AND TNAME='%s'", s, e, q, n));
  if (rc < 0 && rc != -204) return static_cast<int16_t>(rc);
  if (sqlcode) *sqlcode = 0;
  return 0;
}

extern "C" KMX_API int16_t _bestEnableColumn(USESessionHandle hdbc, const char* databaseName,
                                             const char* extenderSchema, const char* extenderName,
                                             const char* userTable, const char* column, int32_t* sqlcode,
                                             char* errorMsgText) {
  const std::string db = norm(databaseName, 18, true), ext = norm(extenderName, 8, true);
  const std::string schema = norm(extenderSchema, 8, true), schema8 = pad(schema, 8);
  const std::string col = norm(column, 18, false);
  UdfRunner r(hdbc, sqlcode, errorMsgText);
  if (r.allocated() != 0) return static_cast<int16_t>(r.allocated());
  std::string udt;
  int32_t rc = r.value(fmt("SELECT UDTNAME FROM TAVOSYS.EXTENDERINFO  WHERE EXTENDERNAME='%s' and "
                           "EXTENDERSCHEMA='%s'",
                           ext.c_str(), schema.c_str()),
                       udt);
  if (rc == 100 || rc == -204) {
    r.fail(KMX_ENBL_NOT_ENABLED, message(5, KMX0005E_msg, ext.c_str()));
    r.rollback();
    return KMX_ENBL_NOT_ENABLED;
  }
  if (rc < 0) {
    r.rollback();
    return static_cast<int16_t>(rc);
  }
  udt = trimRight(udt);
  const TableName t = split(userTable);
  std::vector<std::vector<std::string>> type;
  rc =
      r.query(fmt("SELECT TYPESCHEMA, TYPENAME FROM SYSCAT.COLUMNS WHERE TABSCHEMA='%s' AND TABNAME='%s' AND "
                  "COLNAME='%s'",
                  t.creator.c_str(), t.name.c_str(), col.c_str()),
              2, type);
  if (rc < 0) {
    r.rollback();
    return static_cast<int16_t>(rc);
  }
  if (type.empty()) {
    r.fail(KMX_ENBL_NO_COLUMN, message(13, KMX0013E_msg, col.c_str(), t.schema().c_str(), t.name.c_str()));
    r.rollback();
    return KMX_ENBL_NO_COLUMN;
  }
  if (pad(type[0][0].substr(0, 8), 8) != schema8 || trimRight(type[0][1]) != udt) {
    r.fail(KMX_ENBL_COLUMN_TYPE, message(11, KMX0011E_msg, col.c_str(), ext.c_str(), udt.c_str()));
    r.rollback();
    return KMX_ENBL_COLUMN_TYPE;
  }
  std::vector<std::vector<std::string>> names;
  rc = r.query(
      fmt("SELECT BASEMETATABLENAME, ATTRMETATABLENAME FROM %s.METATABLENAMES WHERE EXTENDERNAME='%s' "
          "AND TQUALIFIER='%s' AND TNAME='%s'",
          schema.c_str(), ext.c_str(), t.creator.c_str(), t.name.c_str()),
      2, names);
  if (rc == -204 || (rc >= 0 && names.empty())) {
    r.rollback();
    r.fail(KMX_ENBL_NOT_ENABLED, message(7, KMX0007E_msg, t.schema().c_str(), t.name.c_str(), ext.c_str()));
    return KMX_ENBL_NOT_ENABLED;
  }
  if (rc < 0) {
    r.rollback();
    return static_cast<int16_t>(rc);
  }
  const std::string base = trimRight(names[0][0]), attr = trimRight(names[0][1]);
  std::string flag = "Y";
  r.value("SELECT MANAGEDBLOB from TAVOSYS.EXTENDERINFO", flag);
  flag = trimRight(flag);
  rc = r.exec(fmt(ColumnsInsert, schema.c_str(), ext.c_str(), schema.c_str(), t.creator.c_str(),
                  t.name.c_str(), col.c_str(), flag.c_str(), base.c_str(), attr.c_str(), 'N', 'N'));
  if (rc == -803) {
    r.fail(KMX_ENBL_ALREADY,
           message(14, KMX0014W_msg, col.c_str(), t.schema().c_str(), t.name.c_str(), ext.c_str()));
    r.rollback();
    return KMX_ENBL_ALREADY;
  }
  if (rc < 0) {
    r.rollback();
    return static_cast<int16_t>(rc);
  }
  const std::string bt = base.substr(base.find('.') + 1), at = attr.substr(attr.find('.') + 1);
  rc = createTriggers(r, db, schema, ext, pad(t.creator, 8), t.name, col, bt, at);
  if (rc < 0) {
    r.rollback();
    return static_cast<int16_t>(rc);
  }
  if (sqlcode) *sqlcode = 0;
  return 0;
}

extern "C" KMX_API int16_t _bestDisableColumn(USESessionHandle hdbc, const char*, const char* extenderSchema,
                                              const char* extenderName, const char* table,
                                              const char* columnName, int32_t* sqlcode, char* errorMsgText) {
  if (sqlcode) *sqlcode = 0;
  const std::string ext = norm(extenderName, 8, true), schema = norm(extenderSchema, 8, true);
  const std::string col = norm(columnName, 18, false);
  const TableName t = split(table);
  if (ext == "RQLIMAGE") {
    std::string tn = table ? table : "";
    std::string cn = col;
    _bestDeleteVexoCatalog(hdbc, reinterpret_cast<SQLCHAR*>(tn.data()),
                           reinterpret_cast<SQLCHAR*>(cn.data()));
  }
  UdfRunner r(hdbc, sqlcode, errorMsgText);
  if (r.allocated() != 0) return static_cast<int16_t>(r.allocated());
  const char *s = schema.c_str(), *e = ext.c_str(), *q = t.creator.c_str(), *n = t.name.c_str(),
             *c = col.c_str();
  long count = 0;
  int32_t rc = r.count(fmt("SELECT COUNT(*) FROM %s.%sCOLUMNS WHERE TQUALIFIER='%s' AND TNAME='%s' AND "
                           "USERCOLUMN='%s'",
                           s, e, q, n, c),
                       count);
  if (rc < 0) return static_cast<int16_t>(rc);
  if (count == 0) {
    r.fail(r.sqlcode() ? *r.sqlcode() : 0, message(96, KMX0096W_msg, c, t.schema().c_str(), n, e));
    return KMX_ENBL_NOT_ENABLED_WARN;
  }
  std::vector<std::vector<std::string>> trig;
  rc = r.query(fmt("SELECT TRIGGERNAME FROM %s.%sTRIGGERS        WHERE TQUALIFIER='%s' AND TNAME='%s' AND "
                   "USERCOLUMN='%s'",
                   s, e, q, n, c),
               1, trig);
  if (rc < 0) return static_cast<int16_t>(rc);
  // The column goes to NULL in the table owner's own session, committed there before this unit
  // of work locks the table by dropping its triggers (the column's triggers delete the metadata
  // rows of the values). A NOT NULL column is left holding empty strings, which the column's
  // triggers refuse: its triggers and metadata rows go first, committed, and the next disable
  // completes one that failed after that.
  const std::string setNull = fmt("UPDATE %s.%s SET %s=NULL", t.schema().c_str(), n, c);
  bool notNull = false;
  rc = updateAsOwner(r, t.creator, t.name, [&](Runner& owner) {
    const int32_t set = owner.exec(setNull);
    notNull = set == -407;
    return notNull ? 0 : set;
  });
  if (rc < 0) return static_cast<int16_t>(rc);
  int32_t result = 0;
  for (const auto& tr : trig) {  // the first failure ends the drops, as for a table
    const int32_t d = r.exec(fmt("DROP TRIGGER %s", trimRight(tr[0]).c_str()));
    if (d < 0 && d != -204) {
      result = d;
      break;
    }
  }
  if (result != 0) return static_cast<int16_t>(result);
  rc = r.exec(fmt("DELETE FROM %s.%sTRIGGERS WHERE TQUALIFIER='%s' AND TNAME='%s' AND USERCOLUMN='%s'", s, e,
                  q, n, c));
  if (rc < 0) return static_cast<int16_t>(rc);
  std::vector<std::vector<std::string>> info;
  rc =
      r.query(fmt("SELECT BASEMETATABLENAME, ATTRMETATABLENAME,CONTROLSOURCE, DELETESOURCE FROM %s.%sCOLUMNS "
                  "WHERE TQUALIFIER='%s' AND TNAME='%s' AND USERCOLUMN='%s'",
                  s, e, q, n, c),
              4, info);
  if (rc < 0) return static_cast<int16_t>(rc);
  if (!info.empty()) {
    const std::string pattern = identityPattern(col);
    for (const std::string& mt : {trimRight(info[0][0]), trimRight(info[0][1])}) {
      rc = r.exec(fmt(DeleteColumnRows, mt.c_str(), 33, pattern.c_str()));
      if (rc < 0) return static_cast<int16_t>(rc);
    }
  }
  if (notNull) {
    // The drops are committed, so that the owner's session does not wait for their locks.
    if ((rc = _bestTransact(r.hdbc(), 0)) < 0) {
      r.fail(rc, "the drops of the column's triggers were not committed");
      return static_cast<int16_t>(rc);
    }
    rc = updateAsOwner(r, t.creator, t.name, [&](Runner& owner) {
      return owner.exec(fmt("UPDATE %s.%s SET %s=''", t.schema().c_str(), n, c));
    });
    if (rc < 0) return static_cast<int16_t>(rc);
  }
  if ((rc = columnRights(r, t.creator, t.name, col, false)) < 0) return static_cast<int16_t>(rc);
  rc = r.exec(fmt("DELETE FROM %s.%sCOLUMNS WHERE TQUALIFIER='%s' AND TNAME='%s' AND USERCOLUMN='%s'", s, e,
                  q, n, c));
  if (rc < 0) return static_cast<int16_t>(rc);
  if (sqlcode) *sqlcode = 0;
  return 0;
}
