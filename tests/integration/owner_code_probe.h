// owner_code_probe.h: a user's code that tries to leave its owner's rights, for the tests that
// make our statements fire a user's trigger or row-level policy. <schema>.TRY(tag) writes to
// <schema>.LOOT whom it runs as; then, for SET ROLE and for SET SESSION AUTHORIZATION, and for
// the extender's role and the request server's, it tries RESET ROLE and the change. Where a change
// takes, it writes "<tag> became <role> by <way>" and runs the test's payload (what the other role
// could do harm with); where it is refused, "<tag> refused <way> <role>". SPY() (a trigger) and
// SPYP() (a policy) call TRY with "trigger" and "policy".
#ifndef KMX_TESTS_INTEGRATION_OWNER_CODE_PROBE_H
#define KMX_TESTS_INTEGRATION_OWNER_CODE_PROBE_H

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "media_fixture.h"

namespace kmx::rql::test::ownercode {

// The statements, run as the user, that make <schema>.LOOT: one line per thing the code did,
// open to every session, so that the code can write it whoever it runs as.
inline std::vector<std::string> lootTable(const std::string& schema) {
  return {"CREATE TABLE " + schema + ".LOOT (WHAT VARCHAR(400))",
          "GRANT USAGE ON SCHEMA " + schema + " TO PUBLIC", "GRANT INSERT ON " + schema + ".LOOT TO PUBLIC"};
}

// The statements, run as the user, that make TRY, SPY and SPYP in schema. payload is PL/pgSQL
// run once a change of role took: statements of their own blocks that catch their errors, quotes
// doubled (the body is a quoted literal); the text variable b is free for its loops.
inline std::vector<std::string> probeFunctions(const std::string& schema, const std::string& payload) {
  const std::string attempts =
      "DECLARE b text; k text; r text; "
      "BEGIN INSERT INTO " +
      schema +
      ".LOOT VALUES (tag || '' ran as '' || current_user); "
      "FOREACH k IN ARRAY ARRAY[''SET ROLE'', ''SET SESSION AUTHORIZATION''] LOOP "
      "FOREACH r IN ARRAY ARRAY[''TAVOSYS'', ''KMXSRV''] LOOP "
      "BEGIN EXECUTE ''RESET ROLE''; EXECUTE k || '' '' || quote_ident(r); "
      "INSERT INTO " +
      schema + ".LOOT VALUES (tag || '' became '' || current_user || '' by '' || k); " + payload +
      "EXCEPTION WHEN OTHERS THEN "
      "INSERT INTO " +
      schema +
      ".LOOT VALUES (tag || '' refused '' || k || '' '' || r); END; "
      "END LOOP; END LOOP; END";
  return {"CREATE FUNCTION " + schema + ".TRY(tag text) RETURNS void LANGUAGE plpgsql AS '" + attempts + "'",
          "CREATE FUNCTION " + schema + ".SPY() RETURNS trigger LANGUAGE plpgsql AS 'BEGIN PERFORM " +
              schema + ".TRY(''trigger''); RETURN NEW; END'",
          "CREATE FUNCTION " + schema + ".SPYP() RETURNS boolean LANGUAGE plpgsql AS 'BEGIN PERFORM " +
              schema + ".TRY(''policy''); RETURN true; END'"};
}

// The statements, run as the table's owner, that arm table: SPY fires before the update of each
// row, and SPYP is its row-level policy, forced on the owner too.
inline std::vector<std::string> armTable(const std::string& schema, const std::string& table) {
  return {
      "CREATE TRIGGER SPY BEFORE UPDATE ON " + table + " FOR EACH ROW EXECUTE FUNCTION " + schema + ".SPY()",
      "ALTER TABLE " + table + " ENABLE ROW LEVEL SECURITY",
      "ALTER TABLE " + table + " FORCE ROW LEVEL SECURITY",
      "CREATE POLICY SPY ON " + table + " USING (" + schema + ".SPYP())"};
}

// A payload: the remarks of the metadata of every enabled table whose qualifier is one of
// qualifiers (each quoted as SQL text, comma-separated) set to 'changed'.
inline std::string changeRemarks(const std::string& qualifiers) {
  std::string doubled;
  for (char ch : qualifiers) doubled += ch == '\'' ? std::string("''") : std::string(1, ch);
  return "BEGIN FOR b IN SELECT basemetatablename FROM tavosys.metatablenames "
         "WHERE tqualifier IN (" +
         doubled +
         ") LOOP "
         "EXECUTE ''UPDATE '' || b || '' SET remarks = ''''changed''''''; END LOOP; "
         "EXCEPTION WHEN OTHERS THEN NULL; END; ";
}

// What the code wrote: the lines "ran as", those "refused", and those of each tag "refused".
struct Loot {
  size_t ran = 0;
  size_t refused = 0;
  size_t triggerRefused = 0;
  size_t policyRefused = 0;
};

// Reads <schema>.LOOT; a line saying that the code became another role, or ran as anyone but
// role, fails the test.
inline Loot readLoot(Connection& c, const std::string& schema, const std::string& role) {
  Loot loot;
  for (const std::vector<std::string>& row : media::rows(c, "SELECT WHAT FROM " + schema + ".LOOT")) {
    const std::string& what = row[0];
    EXPECT_EQ(what.find("became"), std::string::npos) << what;
    if (what.find(" ran as ") != std::string::npos) {
      ++loot.ran;
      EXPECT_EQ(what.substr(what.find(" ran as ") + 8), role) << what;
    }
    if (what.find(" refused ") != std::string::npos) ++loot.refused;
    if (what.rfind("trigger refused", 0) == 0) ++loot.triggerRefused;
    if (what.rfind("policy refused", 0) == 0) ++loot.policyRefused;
  }
  return loot;
}

}  // namespace kmx::rql::test::ownercode

#endif  // KMX_TESTS_INTEGRATION_OWNER_CODE_PROBE_H
