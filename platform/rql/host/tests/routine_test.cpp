// routine_test.cpp: reading the source text of rqlc functions as the dialect translator writes
// it, and the RQL value forms.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "routine.h"

namespace {

// A type text for rqlParseType, paired with the form and length the parser must read from it; a
// length of 0 means the table expects no width for that form.
struct TypeCase {
  const char* text;
  RqlForm form;
  int64_t length;
};

// Makes gtest print the quoted type text when a case fails, in place of the struct's raw bytes.
void PrintTo(const TypeCase& c, std::ostream* os) { *os << "\"" << c.text << "\""; }

class Types : public ::testing::TestWithParam<TypeCase> {};

// The text is passed by pointer and byte count rather than as a C string, and form and length are
// only checked once the parse returns 0.
TEST_P(Types, ReadsTheFormAndLength) {
  RqlType t{};
  std::string text = GetParam().text;
  ASSERT_EQ(rqlParseType(text.data(), text.size(), &t), 0) << text;
  EXPECT_EQ(t.form, GetParam().form) << text;
  EXPECT_EQ(t.length, GetParam().length) << text;
}

// The cases set these rules. Names match in any case and may have blanks inside. FLOAT(20) is REAL
// while FLOAT is DOUBLE. Plain CHAR has width 1. Dates and times get the width of their RQL text,
// so TIMESTAMP "yyyy-mm-dd-hh.mm.ss.ffffff" gives 4+6×3+6 = 26. BLOB defaults to 1048576, and K, M
// and G multiply by powers of 1024 (2M = 2×1048576 = 2097152). FOR BIT DATA makes a VARCHAR
// LONG_VARBINARY and keeps its width. Any other name, with or without a schema, is DISTINCT.
INSTANTIATE_TEST_SUITE_P(
    Routine, Types,
    ::testing::Values(
        TypeCase{"INTEGER", RQL_FORM_INTEGER, 0}, TypeCase{"int", RQL_FORM_INTEGER, 0},
        TypeCase{"SMALLINT", RQL_FORM_SMALLINT, 0}, TypeCase{"BIGINT", RQL_FORM_BIGINT, 0},
        TypeCase{"DOUBLE", RQL_FORM_DOUBLE, 0}, TypeCase{"DOUBLE PRECISION", RQL_FORM_DOUBLE, 0},
        TypeCase{"FLOAT", RQL_FORM_DOUBLE, 0}, TypeCase{"FLOAT(20)", RQL_FORM_REAL, 0},
        TypeCase{"REAL", RQL_FORM_REAL, 0}, TypeCase{"VARCHAR(250)", RQL_FORM_VARCHAR, 250},
        TypeCase{"character varying (18)", RQL_FORM_VARCHAR, 18}, TypeCase{"CHAR", RQL_FORM_CHAR, 1},
        TypeCase{"CHAR(26)", RQL_FORM_CHAR, 26}, TypeCase{"TIMESTAMP", RQL_FORM_TIMESTAMP, 26},
        TypeCase{"DATE", RQL_FORM_DATE, 10}, TypeCase{"TIME", RQL_FORM_TIME, 8},
        TypeCase{"LONG VARCHAR", RQL_FORM_LONG_VARCHAR, 0},
        TypeCase{"LONG VARCHAR FOR BIT DATA", RQL_FORM_LONG_VARBINARY, 0},
        TypeCase{"VARCHAR(100) FOR BIT DATA", RQL_FORM_LONG_VARBINARY, 100},
        TypeCase{"BLOB", RQL_FORM_BLOB, 1048576}, TypeCase{"BLOB(2M)", RQL_FORM_BLOB, 2097152},
        TypeCase{"BLOB(2 M)", RQL_FORM_BLOB, 2097152}, TypeCase{"BLOB(100K)", RQL_FORM_BLOB, 102400},
        TypeCase{"BLOB(2G) AS LOCATOR", RQL_FORM_LOCATOR, 2147483648LL},
        TypeCase{"BLOB(2 G) AS LOCATOR", RQL_FORM_LOCATOR, 2147483648LL},
        TypeCase{"TAVOSYS.RQLIMAGE", RQL_FORM_DISTINCT, 0}, TypeCase{"RQLAUDIO", RQL_FORM_DISTINCT, 0}));

TEST(Routine, RefusesWhatIsNoTypeOfTheStyle) {
  // Refused: the empty text, VARCHAR without a width, widths out of range (0, 40000, CHAR 255), a
  // bad or negative BLOB size, DECIMAL, a repeated word, AS LOCATOR on anything but a BLOB, and
  // texts that are not one name.
  for (const char* text :
       {"", "VARCHAR", "VARCHAR(0)", "VARCHAR(40000)", "CHAR(255)", "BLOB(2X)", "BLOB(-1)", "DECIMAL(5,2)",
        "INTEGER INTEGER", "VARCHAR(10) AS LOCATOR", "A B", "1ABC", "X;Y"}) {
    RqlType t{};
    // char_traits gives the literal's length, 0 for "", so the empty case is passed with size 0.
    EXPECT_NE(rqlParseType(text, std::char_traits<char>::length(text), &t), 0) << "\"" << text << "\"";
  }
}

TEST(Routine, ReadsTheTranslatorsSourceText) {
  // As platform/rql/dialect writes it for a media UDF.
  const char* src =
      "external=KMXBUDF.DLL!_BESTGETREMARKS;specific=TAVOSYS.GETREMARKSRQLIMAGE;function=TAVOSYS.COMMENT;"
      "params=TAVOSYS.RQLIMAGE|LONG VARCHAR;returns=LONG VARCHAR;style=RQLSQL;dbinfo=yes;"
      "externalaction=yes;fenced=no;finalcall=yes;nullcall=no;parallel=allow;scratchpad=100;sql=no;variant="
      "yes";
  RoutineDecl s;
  char err[200] = "";
  // The source is key=value pairs separated by ';'; err receives the reason if the parse fails,
  // and gtest shows it.
  ASSERT_EQ(rqlParseRoutine(src, &s, err, sizeof err), 0) << err;
  // The library comes back in lower case without its .DLL suffix, while the entry keeps its case.
  EXPECT_STREQ(s.library, "kmxbudf");
  EXPECT_STREQ(s.entry, "_BESTGETREMARKS");
  // The specific name loses its TAVOSYS schema; the function name keeps it.
  EXPECT_STREQ(s.specific, "GETREMARKSRQLIMAGE");
  EXPECT_STREQ(s.function, "TAVOSYS.COMMENT");
  // params splits on '|' into one type per argument, and the distinct type TAVOSYS.RQLIMAGE reads
  // as RQL_FORM_DISTINCT.
  ASSERT_EQ(s.nargs, 2);
  EXPECT_EQ(s.args[0].form, RQL_FORM_DISTINCT);
  EXPECT_EQ(s.args[1].form, RQL_FORM_LONG_VARCHAR);
  // A function declared with returns= has exactly one result and is not a table function.
  ASSERT_EQ(s.nresults, 1);
  EXPECT_FALSE(s.table);
  // scratchpad=100, finalcall=yes and dbinfo=yes read as 100, true and true.
  EXPECT_EQ(s.scratchpadLen, 100);
  EXPECT_TRUE(s.finalCall);
  EXPECT_TRUE(s.dbinfo);
}

TEST(Routine, ReadsTableColumnsAndDefaults) {
  // Pairs may also be separated by newlines, a library without .DLL is taken as it is, and table=
  // lists the result columns as name-type pairs joined by '|'.
  const char* src =
      "external=kmxqapi!_ZVSCORETABLEFROMSTRING\nparams=LONG VARCHAR|VARCHAR(18)|VARCHAR(18)|INTEGER\n"
      "table=IMAGE_ID TAVOSYS.RQLIMAGE|SCORE DOUBLE\nscratchpad=0";
  RoutineDecl s;
  char err[200] = "";
  ASSERT_EQ(rqlParseRoutine(src, &s, err, sizeof err), 0) << err;
  EXPECT_TRUE(s.table);
  // Each table column is one result, typed by the words after its name.
  ASSERT_EQ(s.nresults, 2);
  EXPECT_EQ(s.results[0].form, RQL_FORM_DISTINCT);
  EXPECT_EQ(s.results[1].form, RQL_FORM_DOUBLE);
  EXPECT_EQ(s.nargs, 4);
  EXPECT_EQ(s.scratchpadLen, 0);
  // Keys left out take defaults: finalcall and dbinfo false, specific empty.
  EXPECT_FALSE(s.finalCall);
  EXPECT_FALSE(s.dbinfo);
  EXPECT_STREQ(s.specific, "");
}

TEST(Routine, ReadsAProcedureOfStyleSqlda) {
  RoutineDecl s;
  char err[200] = "";
  // Blanks around '=' are allowed and the style value is read in any case. With SQLDA style and no
  // params or returns, the declaration reads as a procedure with no arguments and no results.
  ASSERT_EQ(rqlParseRoutine("external=KMXIENBL.DLL!dbiEnableDatabaseSP; style = sqlda", &s, err, sizeof err),
            0)
      << err;
  EXPECT_TRUE(s.procedure);
  EXPECT_STREQ(s.library, "kmxienbl");
  EXPECT_STREQ(s.entry, "dbiEnableDatabaseSP");
  EXPECT_EQ(s.nargs, 0);
  EXPECT_EQ(s.nresults, 0);
}

// A source text that rqlParseRoutine must refuse, paired with a piece of the message it must write
// into err.
struct BadCase {
  const char* src;
  const char* reason;  // a part of the reason given
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << "\"" << c.src << "\""; }

class BadSource : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadSource, IsRefusedWithAReason) {
  RoutineDecl s;
  char err[300] = "";
  // -1 is the refusal value; err must contain the case's fragment, so rewording a parser message
  // can break these cases.
  EXPECT_EQ(rqlParseRoutine(GetParam().src, &s, err, sizeof err), -1) << GetParam().src;
  EXPECT_NE(std::string(err).find(GetParam().reason), std::string::npos) << err;
}

// Beyond the shapes of external=, the cases cover these refusals: leaving out external= or
// returns= ("missing"), more than one result for a function, an unknown type, a style other than
// RQLSQL or SQLDA, SQLDA with declared params or returns, flags that are not yes or no, an
// oversized scratchpad, a specific that is not a name, and a piece without '='.
INSTANTIATE_TEST_SUITE_P(
    Routine, BadSource,
    ::testing::Values(
        // The library loads from $KMXPATH/lib only: no directory, no dots but the .DLL suffix.
        BadCase{"external=../../tmp/x!e;returns=INTEGER", "may hold only"},
        BadCase{"external=/tmp/x!e;returns=INTEGER", "may hold only"},
        BadCase{"external=a.b!e;returns=INTEGER", "may hold only"},
        BadCase{"external=x!e(1);returns=INTEGER", "not a C name"},
        BadCase{"external=x!;returns=INTEGER", "entry name"},
        BadCase{"external=!e;returns=INTEGER", "library"},
        BadCase{"external=xe;returns=INTEGER", "library!entry"}, BadCase{"returns=INTEGER", "missing"},
        BadCase{"external=x!e", "missing"}, BadCase{"external=x!e;returns=INTEGER|INTEGER", "more than 1"},
        BadCase{"external=x!e;returns=DECIMAL(5,2)", "not a type"},
        BadCase{"external=x!e;returns=INTEGER;style=GENERAL", "neither RQLSQL nor SQLDA"},
        BadCase{"external=x!e;returns=INTEGER;style=SQLDA", "descriptor"},
        BadCase{"external=x!e;params=INTEGER;style=SQLDA", "descriptor"}, BadCase{"style=SQLDA", "missing"},
        BadCase{"external=x!e;returns=INTEGER;finalcall=maybe", "neither yes nor no"},
        BadCase{"external=x!e;returns=INTEGER;scratchpad=99999", "scratchpad"},
        BadCase{"external=x!e;returns=INTEGER;specific=A B", "not a name"},
        BadCase{"external=x!e;returns=INTEGER;junk", "key=value"}));

// Libraries load from $KMXPATH/lib by the naming rule; a copy of a small test library stands in
// for a UDF library under the name "libroutinetest.so".
class LoadEntry : public ::testing::Test {
 protected:
  // Remembers whether KMXPATH was set and to what, so TearDown can restore the environment, then
  // points KMXPATH at a fresh directory whose lib holds a copy of the test library.
  void SetUp() override {
    const char* old = getenv("KMXPATH");
    hadKmxpath_ = old != nullptr;
    if (old) oldKmxpath_ = old;
    char tmpl[] = "/tmp/rqlhost_load_XXXXXX";
    // mkdtemp rewrites the XXXXXX in tmpl in place, so dir_ takes the name it made.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directory(dir_ + "/lib");
    // The file is copied, not linked, because the last test shows that a link to a file outside
    // $KMXPATH/lib is refused.
    std::filesystem::copy_file(ROUTINETEST_LIBRARY, dir_ + "/lib/libroutinetest.so");
    ASSERT_EQ(setenv("KMXPATH", dir_.c_str(), 1), 0);
  }
  // Restores or removes KMXPATH first, since a test below unsets it, then deletes the whole
  // directory.
  void TearDown() override {
    if (hadKmxpath_)
      setenv("KMXPATH", oldKmxpath_.c_str(), 1);
    else
      unsetenv("KMXPATH");
    std::filesystem::remove_all(dir_);
  }
  // Builds a declaration from an external= value alone, adding returns=INTEGER because a source
  // without it is refused; the parse must succeed for a load result to mean anything.
  RoutineDecl decl(const char* external) {
    RoutineDecl d{};
    char err[256] = "";
    std::string src = std::string("external=") + external + ";returns=INTEGER";
    EXPECT_EQ(rqlParseRoutine(src.c_str(), &d, err, sizeof err), 0) << err;
    return d;
  }
  // Parses and loads in one step for tests that only look at the result; the path it fills is
  // discarded.
  RqlLoadResult load(const char* external, void (**entry)(void), const char** why = nullptr) {
    RoutineDecl d = decl(external);
    char path[512];
    return rqlLoadEntry(&d, path, sizeof path, entry, why);
  }
  std::string dir_;
  bool hadKmxpath_ = false;
  std::string oldKmxpath_;
};

TEST_F(LoadEntry, FindsTheEntryOfTheLibraryByTheNamingRule) {
  RoutineDecl d = decl("ROUTINETEST.DLL!routine_test_entry");
  char path[512];
  void (*entry)(void) = nullptr;
  // "ROUTINETEST.DLL" maps to $KMXPATH/lib/libroutinetest.so: lower case, a "lib" prefix, and
  // ".so" in place of ".DLL".
  ASSERT_EQ(rqlLoadEntry(&d, path, sizeof path, &entry, nullptr), RQL_LOAD_OK);
  EXPECT_EQ(std::string(path), dir_ + "/lib/libroutinetest.so");
  ASSERT_NE(entry, nullptr);
  // The entry comes back as void(*)(void). Calling it through its true type int(void) must return
  // this process's id, which shows the symbol is routinetest_lib.c's routine_test_entry.
  EXPECT_EQ(reinterpret_cast<int (*)(void)>(entry)(), getpid());
}

TEST_F(LoadEntry, NamesWhatIsMissing) {
  char path[512];
  void (*entry)(void) = nullptr;
  const char* why = nullptr;
  RoutineDecl noEntry = decl("ROUTINETEST!no_such_entry_here");
  // A library that loads but lacks the entry gives NO_ENTRY.
  EXPECT_EQ(rqlLoadEntry(&noEntry, path, sizeof path, &entry, &why), RQL_LOAD_NO_ENTRY);
  RoutineDecl noLib = decl("NOSUCHLIB!getpid");
  EXPECT_EQ(rqlLoadEntry(&noLib, path, sizeof path, &entry, &why), RQL_LOAD_NO_LIBRARY);
  // For a missing library the path is still filled with the file that was looked for, and why
  // names that file.
  EXPECT_EQ(std::string(path), dir_ + "/lib/libnosuchlib.so");
  ASSERT_NE(why, nullptr);
  EXPECT_NE(std::string(why).find("libnosuchlib.so"), std::string::npos) << why;
  EXPECT_EQ(entry, nullptr);
  // Without KMXPATH there is nowhere to look: the result is NO_KMXPATH and path comes back empty.
  unsetenv("KMXPATH");
  RoutineDecl d = decl("ROUTINETEST!routine_test_entry");
  EXPECT_EQ(rqlLoadEntry(&d, path, sizeof path, &entry, &why), RQL_LOAD_NO_KMXPATH);
  EXPECT_STREQ(path, "");
  EXPECT_EQ(entry, nullptr);
}

// Only what the named library itself defines is an entry: symbols the loader would find in the
// libraries it depends on (the C library's getpid and abort) are not, and a library that is a
// link to a file outside $KMXPATH/lib (here the C library itself, and the test library where it
// was built) is not one of the directory's libraries.
TEST_F(LoadEntry, RefusesSymbolsOfDependenciesAndLibrariesOutsideTheDirectory) {
  void (*entry)(void) = nullptr;
  // getpid, abort and dlopen resolve through the library's dependencies, so a dlsym on its handle
  // would find them; NO_ENTRY shows that the loader accepts only symbols the library itself
  // defines.
  for (const char* dependency : {"ROUTINETEST!getpid", "ROUTINETEST!abort", "routinetest!dlopen"})
    EXPECT_EQ(load(dependency, &entry), RQL_LOAD_NO_ENTRY) << dependency;
  Dl_info libc{};
  // dladdr reports the file that getpid was loaded from, the C library, to link into the
  // directory.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&getpid), &libc), 0);
  std::filesystem::create_symlink(libc.dli_fname, dir_ + "/lib/libclib.so");
  std::filesystem::create_symlink(ROUTINETEST_LIBRARY, dir_ + "/lib/libelsewhere.so");
  const char* why = nullptr;
  // Both links point outside $KMXPATH/lib, so neither counts as a library there, and why names the
  // directory.
  for (const char* outside : {"CLIB!getpid", "ELSEWHERE!routine_test_entry"}) {
    EXPECT_EQ(load(outside, &entry, &why), RQL_LOAD_NO_LIBRARY) << outside;
    ASSERT_NE(why, nullptr);
    EXPECT_NE(std::string(why).find("$KMXPATH/lib"), std::string::npos) << why;
  }
  EXPECT_EQ(entry, nullptr);
  // A link inside the directory is one of its libraries.
  std::filesystem::create_symlink("libroutinetest.so", dir_ + "/lib/libalias.so");
  EXPECT_EQ(load("ALIAS!routine_test_entry", &entry), RQL_LOAD_OK);
}

}  // namespace
