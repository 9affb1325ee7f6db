// sqltext_test.cpp: parameter markers, the FREE LOCATOR statement and the SQLCODE table,
// without a server.
#include <gtest/gtest.h>

#include "cli_int.h"
#include "sqlcode.h"

namespace kmx::rql::cli {
namespace {

struct MarkerCase {
  const char* in;
  const char* out;
  int count;
};

class Markers : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(Markers, NumbersOnlyRealMarkers) {
  // n starts at -1, so a call that never writes the count fails the second check.
  int n = -1;
  EXPECT_EQ(numberMarkers(GetParam().in, &n), GetParam().out);
  EXPECT_EQ(n, GetParam().count);
}

// Covers doubled quotes inside literals and names, both kinds of comment, $$ and $body$ bodies, an
// unterminated literal whose marker stays unnumbered with a count of 0, and empty text.
INSTANTIATE_TEST_SUITE_P(
    Text, Markers,
    ::testing::Values(
        MarkerCase{"SELECT a FROM t WHERE k=? AND b=?", "SELECT a FROM t WHERE k=$1 AND b=$2", 2},
        MarkerCase{"SELECT '?', 'it''s ?', \"a?\" FROM t WHERE x=?",
                   "SELECT '?', 'it''s ?', \"a?\" FROM t WHERE x=$1", 1},
        MarkerCase{"SELECT 1 -- what?\n, ? /* ? */", "SELECT 1 -- what?\n, $1 /* ? */", 1},
        MarkerCase{"CREATE FUNCTION f() RETURNS int AS $$ SELECT ? $$ LANGUAGE sql; SELECT ?",
                   "CREATE FUNCTION f() RETURNS int AS $$ SELECT ? $$ LANGUAGE sql; SELECT $1", 1},
        MarkerCase{"SELECT $body$ ? $body$, ?", "SELECT $body$ ? $body$, $1", 1},
        MarkerCase{"SELECT 'unterminated ?", "SELECT 'unterminated ?", 0}, MarkerCase{"", "", 0}));

// Any case and any white space are accepted, with one trailing ;. A second marker, a longer word
// or the words inside a literal are refused.
TEST(FreeLocator, RecognisedInAnySpellingOnly) {
  EXPECT_TRUE(isFreeLocator("FREE LOCATOR ?"));
  EXPECT_TRUE(isFreeLocator("  free\tlocator   ?  "));
  EXPECT_TRUE(isFreeLocator("FREE LOCATOR ?;"));
  EXPECT_FALSE(isFreeLocator("FREE LOCATOR ?, ?"));
  EXPECT_FALSE(isFreeLocator("FREE LOCATORS ?"));
  EXPECT_FALSE(isFreeLocator("SELECT 'FREE LOCATOR ?'"));
}

struct StateCase {
  const char* state;
  const char* statement;
  int sqlcode;
  const char* reported;
};

class StateTable : public ::testing::TestWithParam<StateCase> {};

TEST_P(StateTable, MapsStateToSqlcode) {
  MappedError m = mapServerState(GetParam().state, GetParam().statement);
  EXPECT_EQ(m.sqlcode, GetParam().sqlcode);
  EXPECT_EQ(m.sqlstate, GetParam().reported);
}

// Covers an exact entry that replaces the reported state (42P01 to S0002), and the word rules: a
// lower-case DROP after blanks gives -204, while DROPX does not match the word; CREATE on 23505
// gives -601, while CREATED keeps -803. Class entries match 08006 and 38V03, and an unknown state
// gives -901 and keeps its own state.
INSTANTIATE_TEST_SUITE_P(
    Codes, StateTable,
    ::testing::Values(StateCase{"42P01", "SELECT 1 FROM x", -204, "S0002"},
                      StateCase{"42883", "SELECT f(1)", -440, "42883"},
                      StateCase{"42883", "  drop specific function x", -204, "42883"},
                      StateCase{"42883", "DROPX", -440, "42883"}, StateCase{"42P07", "", -601, "42P07"},
                      StateCase{"42710", "", -601, "42710"}, StateCase{"42723", "", -454, "42723"},
                      StateCase{"RQ456", "", -456, "42710"}, StateCase{"2BP01", "", -478, "2BP01"},
                      StateCase{"23505", "", -803, "23505"},
                      StateCase{"23505", "INSERT INTO t VALUES (1)", -803, "23505"},
                      StateCase{"23505", " create table s.tB4F1 (a int)", -601, "23505"},
                      StateCase{"23505", "CREATED", -803, "23505"}, StateCase{"23502", "", -407, "23502"},
                      StateCase{"42501", "", -551, "42501"}, StateCase{"40P01", "", -911, "40P01"},
                      StateCase{"55P03", "", -911, "55P03"}, StateCase{"57014", "", -911, "57014"},
                      StateCase{"08006", "", -30081, "08006"}, StateCase{"38V03", "", -443, "38V03"},
                      StateCase{"54001", "", -101, "54001"}, StateCase{"ZZ999", "", -901, "ZZ999"}));

TEST(Message, CarriesCodeStateAndOneLineOfText) {
  // The code is zero-padded to at least four digits with N for a negative code, and the trailing
  // line feed is dropped. -99999 shows five digits because the width is a minimum.
  EXPECT_EQ(formatMessage(-204, "relation \"x\" does not exist\n", "42P01"),
            "SQL0204N  relation \"x\" does not exist  SQLSTATE=42P01");
  EXPECT_EQ(formatMessage(-99999, "x", "HY010"), "SQL99999N  x  SQLSTATE=HY010");
}

}  // namespace
}  // namespace kmx::rql::cli
