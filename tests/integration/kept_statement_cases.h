// kept_statement_cases.h: changes of definition made to what a kept statement reads between two of
// its runs, for the tests of kept statements on the call-level interface's two roads (rqlcli_test:
// the server's prepared statements over libpq; sproc_test: the in-server driver's kept plans). A
// road makes the table of kKeptTable, prepares kKeptQuery, runs it with 2, runs a case's
// statements in the same session, runs the statement again and finds the case's answer, and the
// session's server process is the same one throughout.
#ifndef KMX_TESTS_INTEGRATION_KEPT_STATEMENT_CASES_H
#define KMX_TESTS_INTEGRATION_KEPT_STATEMENT_CASES_H

#include <string>
#include <vector>

namespace kmx::rql::test {

// The table a kept statement reads, made afresh for each case (after a DROP TABLE KEPT that may
// fail), and its rows.
inline const std::vector<std::string> kKeptTable = {
    "CREATE TABLE KEPT (ID INTEGER, V VARCHAR(20), X INTEGER)",
    "INSERT INTO KEPT VALUES (1, 'one', 0), (2, 'two', 0)",
};

// The kept statement: one parameter, one result column.
constexpr char kKeptQuery[] = "SELECT V FROM KEPT WHERE ID = ?";

struct KeptCase {
  const char* what;
  std::vector<std::string> change;  // run between the two runs, in the same session
  const char* value;                // the second run's value, or
  int sqlcode;                      // its SQLCODE (0: it succeeds)
};

inline const std::vector<KeptCase> kKeptCases = {
    {"a column added", {"ALTER TABLE KEPT ADD COLUMN W INTEGER"}, "two", 0},
    {"a column dropped", {"ALTER TABLE KEPT DROP COLUMN X"}, "two", 0},
    {"the result column's type changed",
     {"ALTER TABLE KEPT ALTER COLUMN V SET DATA TYPE VARCHAR(40)"},
     "two",
     0},
    {"the parameter's column's type changed",
     {"ALTER TABLE KEPT ALTER COLUMN ID SET DATA TYPE BIGINT"},
     "two",
     0},
    {"an index made", {"CREATE INDEX KEPTI ON KEPT (ID)"}, "two", 0},
    {"the table dropped and made again",
     {"DROP TABLE KEPT", "CREATE TABLE KEPT (ID INTEGER, V VARCHAR(20))",
      "INSERT INTO KEPT VALUES (2, 'TWO')"},
     "TWO",
     0},
    {"the table dropped", {"DROP TABLE KEPT"}, "", -204},
};

}  // namespace kmx::rql::test

#endif
