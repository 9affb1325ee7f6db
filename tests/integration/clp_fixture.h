// clp_fixture.h: what the command line processor's tests on a running instance share: a run
// of rqlext and the count of rows read back with rql sql.
#ifndef KMX_TESTS_CLP_FIXTURE_H
#define KMX_TESTS_CLP_FIXTURE_H

#include <string>
#include <vector>

#include "rql_instance.h"
#include "rql_output.h"

namespace kmx::rql::test {

// One run of the front end rqlext with these arguments (RQLCLP from this process).
inline CommandResult rqlextRun(const std::vector<std::string>& args) { return runCommand(RQLEXT_PATH, args); }

// The value of "SELECT COUNT(*) AS N FROM from" in db through rql sql: the first output line
// that is a number; "?" and the output when there is none.
inline std::string rqlSqlCount(const std::string& db, const std::string& from) {
  return numberLine(ThrowAwayInstance::shared().rql({"sql", db, "SELECT COUNT(*) AS N FROM " + from}));
}

}  // namespace kmx::rql::test

#endif
