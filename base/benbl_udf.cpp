// benbl_udf.cpp: the base UDF definitions of an extender (15 rows on its distinct type) and
// the four schema utility functions, their drops, and the migration exports of the base part.
#include <cstring>

#include "benbl_int.h"

namespace kmx::benbl {

namespace {

// One CREATE FUNCTION per row. Each field is text spliced verbatim into the udf template, and the
// %s in udfInput, udfReturn and specificName are filled first.
struct UDFDEF {
  const char* udfName;
  const char* udfInput;
  const char* udfReturn;
  const char* externalName;
  const char* specificName;
  const char* fenced;
  const char* nullCall;
  const char* parellel;
  const char* dbinfo;
};

// There are 15 rows. "Content" appears three times and "Comment" twice with different inputs, so
// these overloads are told apart only by their specific names (Content1/2/3, Comment/UpdateCmt).
// The drops rely on those names.
const UDFDEF udfdef[] = {
    {"Content", "TAVOSYS.%s,INTEGER, INTEGER", "BLOB(2 M) AS LOCATOR", "_BESTGETPARTIALBLOB",
     "TAVOSYS.Content1%s", "NOT FENCED", "NOT NULL CALL", "", ""},
    {"Content", "TAVOSYS.%s,LONG VARCHAR, INTEGER", "VARCHAR(250)", "_BESTEXPORTBLOB2FILE",
     "TAVOSYS.Content2%s", "NOT FENCED", "NOT NULL CALL", "", ""},
    {"FileName", "TAVOSYS.%s", "VARCHAR(250)", "_BESTGETFILENAME", "TAVOSYS.FileName%s", "NOT FENCED",
     "NOT NULL CALL", "", ""},
    {"Importer", "TAVOSYS.%s", "CHAR(8)", "_BESTGETIMPORTER", "TAVOSYS.Importer%s", "NOT FENCED",
     "NOT NULL CALL", "", ""},
    {"Comment", "TAVOSYS.%s", "LONG VARCHAR", "_BESTGETREMARKS", "TAVOSYS.Comment%s", "NOT FENCED",
     "NOT NULL CALL", "", ""},
    {"ImportTime", "TAVOSYS.%s", "CHAR(26)", "_BESTGETIMPORTTIME", "TAVOSYS.ImportTime%s", "NOT FENCED",
     "NOT NULL CALL", "", ""},
    {"Updater", "TAVOSYS.%s", "CHAR(8)", "_BESTGETUPDATOR", "TAVOSYS.Updator%s", "NOT FENCED",
     "NOT NULL CALL", "", ""},
    {"UpdateTime", "TAVOSYS.%s", "CHAR(26)", "_BESTGETUPDATETIME", "TAVOSYS.UpdateTime%s", "NOT FENCED",
     "NOT NULL CALL", "", ""},
    {"Size", "TAVOSYS.%s", "INTEGER", "_BESTGETCONTENTSIZE", "TAVOSYS.Size%s", "NOT FENCED", "NOT NULL CALL",
     "", ""},
    {"Comment", "TAVOSYS.%s,LONG VARCHAR", "TAVOSYS.%s", "_BESTUPDATEREMARKS", "TAVOSYS.UpdateCmt%s",
     "NOT FENCED", "NULL CALL", "", "DBINFO"},
    {"FQFileName", "TAVOSYS.%s", "VARCHAR(250)", "_BESTGETFQFILENAME", "TAVOSYS.FQFileName%s", "NOT FENCED",
     "NOT NULL CALL", "", ""},
    {"CopyData", "TAVOSYS.%s", "TAVOSYS.%s", "_BESTCOPYMETADATA", "TAVOSYS.CopyData%s", "NOT FENCED",
     "NOT NULL CALL", "", ""},
    {"GenerateHandle", "TAVOSYS.%s,VARCHAR(250)", "TAVOSYS.%s", "_BESTGENERATEHANDLE", "TAVOSYS.GenHandle%s",
     "NOT FENCED", "NOT NULL CALL", "", ""},
    {"DeleteData", "TAVOSYS.%s", "TAVOSYS.%s", "_BESTDELETEDATA", "TAVOSYS.DeleteData%s", "NOT FENCED",
     "NOT NULL CALL", "", "DBINFO"},
    {"Content", "TAVOSYS.%s", "BLOB(2 G) AS LOCATOR", "_BESTGETBLOB", "TAVOSYS.Content3%s", "NOT FENCED",
     "NOT NULL CALL", "", ""},
};

// The template has nine %s, filled in order: name, input, return, specific, entry, fenced,
// nullCall, parellel, dbinfo. Empty parellel or dbinfo only leaves trailing blanks.
const char* const udf =
    "CREATE FUNCTION TAVOSYS.%s(%s) RETURNS %s SPECIFIC %s EXTERNAL NAME 'kmxbudf!%s' LANGUAGE C PARAMETER "
    "STYLE "
    "RQLSQL NOT VARIANT %s %s NO SQL EXTERNAL ACTION SCRATCHPAD FINAL CALL %s %s";
// These four texts have no placeholders and so carry no extender or type name. Every createUdfs
// call issues them unchanged.
const char* const createDeleteTempFileUDF =
    "CREATE FUNCTION TAVOSYS.deletetempfile(varchar(254), varchar(10)) RETURNS varchar(254) EXTERNAL NAME "
    "'kmxbudf!_BESTDELETETEMPFILE' LANGUAGE C PARAMETER STYLE RQLSQL NOT VARIANT NOT FENCED NOT NULL CALL NO "
    "SQL "
    "EXTERNAL ACTION ";
const char* const createTempFileNameUDF =
    "CREATE FUNCTION TAVOSYS.tempfilename(varchar(254), varchar(10)) RETURNS varchar(254) EXTERNAL NAME "
    "'kmxbudf!_BESTTEMPFILENAME' LANGUAGE C PARAMETER STYLE RQLSQL NOT VARIANT NOT FENCED NOT NULL CALL NO "
    "SQL "
    "EXTERNAL ACTION ";
const char* const createGetEnvUDF =
    "CREATE FUNCTION TAVOSYS.getenv() RETURNS varchar(2000) EXTERNAL NAME 'kmxbudf!_BESTGETENV' LANGUAGE C "
    "PARAMETER STYLE RQLSQL NOT VARIANT NOT FENCED NOT NULL CALL NO SQL EXTERNAL ACTION ";
const char* const createPartitionHashUDF =
    "CREATE FUNCTION TAVOSYS.PartitionHash(INTEGER, INTEGER) RETURNS  char(20) EXTERNAL NAME "
    "'kmxbudf!_BESTPARTITIONHASH' LANGUAGE C PARAMETER STYLE RQLSQL NOT VARIANT NOT FENCED NOT NULL CALL NO "
    "SQL "
    "EXTERNAL ACTION ";

// These four entries return the distinct type itself, so their udfReturn holds a %s that must be
// filled. For example, "TAVOSYS.%s" with udt "X" gives "TAVOSYS.X". Every other return is a plain
// SQL type used as written.
bool typed(const char* entry) {
  for (const char* e : {"_BESTUPDATEREMARKS", "_BESTCOPYMETADATA", "_BESTGENERATEHANDLE", "_BESTDELETEDATA"})
    if (std::strcmp(entry, e) == 0) return true;
  return false;
}

// A nonnegative code and these three negative codes count as success for a create, so the loop
// goes on past them.
bool tolerated(int32_t rc) { return rc >= 0 || rc == -454 || rc == -601 || rc == -456; }

}  // namespace

// Creates each table row in order and then the four shared functions, stopping at the first code
// that tolerated rejects; it rolls back and returns that code, so later rows are not attempted.
// For example, with extender "IMG" the first row's specific name becomes "TAVOSYS.Content1IMG". It
// returns 0 when every code passed, including the tolerated negative ones.
int32_t createUdfs(Runner& r, const std::string& extender, const std::string& udt) {
  for (const UDFDEF& d : udfdef) {
    const std::string input = fmt(d.udfInput, udt.c_str());
    const std::string result = typed(d.externalName) ? fmt(d.udfReturn, udt.c_str()) : d.udfReturn;
    const std::string specific = fmt(d.specificName, extender.c_str());
    const int32_t rc = r.exec(fmt(udf, d.udfName, input.c_str(), result.c_str(), specific.c_str(),
                                  d.externalName, d.fenced, d.nullCall, d.parellel, d.dbinfo));
    if (!tolerated(rc)) {
      r.rollback();
      return rc;
    }
  }
  // The shared functions are created after the table, under the same rollback rule.
  for (const char* u :
       {createDeleteTempFileUDF, createTempFileNameUDF, createGetEnvUDF, createPartitionHashUDF}) {
    const int32_t rc = r.exec(u);
    if (!tolerated(rc)) {
      r.rollback();
      return rc;
    }
  }
  return 0;
}

// Drops by specific name, so each overload goes separately. Codes -204 and -478 are passed over,
// and any other negative code returns at once without a rollback. The four shared functions are
// not dropped here.
int32_t dropUdfs(Runner& r, const std::string& extender) {
  for (const UDFDEF& d : udfdef) {
    const int32_t rc =
        r.exec(fmt("DROP SPECIFIC FUNCTION %s", fmt(d.specificName, extender.c_str()).c_str()));
    if (rc < 0 && rc != -204 && rc != -478) return rc;
  }
  return 0;
}

// Every return code is ignored, so all 15 drops are attempted.
void dropUdfsAll(Runner& r, const std::string& extender) {
  for (const UDFDEF& d : udfdef)
    r.exec(fmt("DROP SPECIFIC FUNCTION %s", fmt(d.specificName, extender.c_str()).c_str()));
}

}  // namespace kmx::benbl
