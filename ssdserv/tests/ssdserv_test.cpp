// ssdserv_test.cpp: the supervisor daemon's parts that need no instance: the command line,
// the request server's command line, the program lookup, the name and status rules of the
// control service, and the small helpers of node preparation.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ssdserv_int.h"

namespace kmx::ssd {
namespace {

// An argument vector the way main receives it (writable strings).
class Argv {
 public:
  // Each pointer aims into a string owned by args_, so args_ must not change once the pointers are
  // taken; the trailing null matches main's argv[argc], which is always null.
  explicit Argv(std::vector<std::string> args) : args_(std::move(args)) {
    for (auto& a : args_) ptrs_.push_back(a.data());
    ptrs_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(args_.size()); }
  char** argv() { return ptrs_.data(); }

 private:
  std::vector<std::string> args_;
  std::vector<char*> ptrs_;
};

// Runs parseCommandLine with its error stream pointed at a temporary file, then reads that file
// back so a test can compare the exact text written; the parse result goes out through r.
std::string parseErrors(const std::vector<std::string>& args, SsdSettings& s, ParseResult* r) {
  Argv a(args);
  FILE* err = std::tmpfile();
  *r = parseCommandLine(a.argc(), a.argv(), s, err);
  // After parsing, the position is at the end of what was written, so it must go back to the start
  // before reading.
  std::rewind(err);
  std::string text;
  for (int c; (c = std::fgetc(err)) != EOF;) text += static_cast<char>(c);
  std::fclose(err);
  return text;
}

// The exit code is 5 for a usage error, 6 for a negative node number and 0 for help asked for
// alone; in every case proceed stays false.
TEST(SsdCommandLine, BadCommandLinesEndWithTheirCodeAndMessage) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* message;
  };
  const char* usageOne = "KMX0507E: Usage: kmxssd -1 [-d] [-s] node [args ...]\n";
  const Case cases[] = {
      {{"kmxssd", "-1", "-2", "0", "inst", "owner"}, 5, usageOne},
      {{"kmxssd", "0", "inst", "owner"}, 5, usageOne},
      {{"kmxssd", "-1", "-x", "0", "inst", "owner"},
       5,
       "KMX0507E: Usage: kmxssd  [-d] [-s] node [args ...]\n"},
      {{"kmxssd", "-1", "-5", "inst", "owner"},
       6,
       "KMX0508E: kmxssd: Node number must be greater than or equal to 0\n"},
      {{"kmxssd", "-1", "0", "inst"}, 5, usageOne},
      {{"kmxssd", "-1", "0"}, 5, usageOne},
      {{"kmxssd"}, 5, usageOne},
      {{"kmxssd", "-1", "-x" + std::string(1000, 'a'), "0", "inst", "owner"},
       5,
       "KMX0507E: Usage: kmxssd  [-d] [-s] node [args ...]\n"},
      // an option it does not take is no node number
      {{"kmxssd", "-1", "-Z", "0", "inst", "owner"}, 5, usageOne},
      {{"kmxssd", "-1", "--help", "inst", "owner"}, 5, usageOne},
      {{"kmxssd", "-Z"}, 5, usageOne},
      // asked for alone: the usage on standard output, nothing on standard error, 0
      {{"kmxssd", "--help"}, 0, ""},
      {{"kmxssd", "-h"}, 0, ""},
  };
  for (const Case& c : cases) {
    // The trace label is the second argument and the argument count, or "none" when only the
    // program name is given.
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] + " " + std::to_string(c.args.size()) : "none");
    SsdSettings s;
    ParseResult r;
    EXPECT_EQ(parseErrors(c.args, s, &r), c.message);
    EXPECT_FALSE(r.proceed);
    EXPECT_EQ(r.exitCode, c.exitCode);
  }
}

// Asked for its usage, the daemon prints it as plain text on standard output (no error
// identifier: nothing failed), nothing on standard error, and ends with 0.
TEST(SsdCommandLine, HelpIsPlainUsageOnStandardOutput) {
  for (const char* word : {"-h", "-?", "--help"}) {
    SCOPED_TRACE(word);
    // Flushing first keeps output already buffered from landing in the temporary file once
    // descriptor 1 is redirected.
    std::fflush(stdout);
    FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    // The real standard output is saved so it can be restored after the parse prints its usage
    // into the temporary file.
    const int saved = ::dup(1);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(::dup2(::fileno(out), 1), 1);
    SsdSettings s;
    ParseResult r;
    const std::string err = parseErrors({"kmxssd", word}, s, &r);
    // Flush again before restoring descriptor 1, or the usage text could still be in the buffer
    // and go to the real output.
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    std::rewind(out);
    std::string text;
    for (int c; (c = std::fgetc(out)) != EOF;) text += static_cast<char>(c);
    std::fclose(out);
    EXPECT_EQ(text, "Usage: kmxssd -1 [-d] [-s] node [args ...]\n");
    EXPECT_EQ(err, "");
    EXPECT_FALSE(r.proceed);
    EXPECT_EQ(r.exitCode, 0);
  }
}

// Options are read only up to the node number "3"; the "-d" after it is left among the passed-on
// arguments.
TEST(SsdCommandLine, OptionsStandOnlyBeforeTheNodeNumber) {
  SsdSettings s;
  ParseResult r;
  EXPECT_EQ(parseErrors({"kmxssd", "-s", "-1", "-xother.exe", "3", "inst", "owner", "-d"}, s, &r), "");
  ASSERT_TRUE(r.proceed);
  EXPECT_EQ(s.passOneFlag, 1);
  // passOneArg is the index of "-1" (2), and firstArg is the index of the node number (4), not of
  // "inst".
  EXPECT_EQ(s.passOneArg, 2);
  EXPECT_EQ(s.shutdownFlag, 1);
  EXPECT_EQ(s.debugFlag, 0);  // after the node number: passed on
  EXPECT_EQ(s.execFlag, 1);
  EXPECT_STREQ(s.execName, "other.exe");
  EXPECT_EQ(s.firstArg, 4);
  EXPECT_EQ(s.nodeNumber, 3);
  // The address is built from the node number padded to four digits: 3 gives NODE0003.
  EXPECT_STREQ(s.SsdServerAddress, "NODE0003/SSDSERV");

  SsdSettings t;
  // "12abc" yields its leading 12, and "node" has no leading digits, so it yields 0.
  EXPECT_EQ(parseErrors({"kmxssd", "-d", "-2", "12abc", "inst", "owner"}, t, &r), "");
  EXPECT_EQ(t.nodeNumber, 12);  // the leading decimal integer
  EXPECT_EQ(t.debugFlag, 1);
  SsdSettings u;
  EXPECT_EQ(parseErrors({"kmxssd", "-2", "node", "inst", "owner"}, u, &r), "");
  EXPECT_EQ(u.nodeNumber, 0);
  EXPECT_STREQ(u.SsdServerAddress, "NODE0000/SSDSERV");
}

// The keeper's command line: the database first, then the daemon's list from the node
// number (without it under -x), then KMXSRV_TRACE when it is set.
TEST(SsdKeeper, CommandLineOfTheRequestServer) {
  struct Case {
    const char* name;
    bool exec;
    const char* trace;  // null: unset
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"plain", false, nullptr, {"SHOPDB", "3", "inst", "owner", "a", "b"}},
      {"-x drops the node", true, nullptr, {"SHOPDB", "inst", "owner", "a", "b"}},
      {"trace -t", false, "-t", {"SHOPDB", "3", "inst", "owner", "a", "b", "-t"}},
      {"trace empty", false, "", {"SHOPDB", "3", "inst", "owner", "a", "b", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Argv a(c.exec ? std::vector<std::string>{"kmxssd", "-2", "-xother.exe", "3", "inst", "owner", "a", "b"}
                  : std::vector<std::string>{"kmxssd", "-2", "3", "inst", "owner", "a", "b"});
    // settings() is shared state, so it is reset before the parse and again after the loop, so
    // other tests see defaults.
    SsdSettings& s = settings();
    s = SsdSettings();
    ParseResult r = parseCommandLine(a.argc(), a.argv(), s, stderr);
    ASSERT_TRUE(r.proceed);
    // A set KMXSRV_TRACE, even an empty one, becomes the last argument; an unset one adds nothing.
    if (c.trace)
      ::setenv("KMXSRV_TRACE", c.trace, 1);
    else
      ::unsetenv("KMXSRV_TRACE");
    // The keeper takes the passed-on arguments from firstArg, so the node number leads them unless
    // -x is given.
    SsdSqlServer keeper("SHOPDB", s.firstArg, a.argc(), a.argv());
    EXPECT_TRUE(keeper.valid());
    EXPECT_EQ(keeper.program(), c.exec ? "other.exe" : "kmxsrv");
    EXPECT_EQ(keeper.arguments(), c.expected);
  }
  ::unsetenv("KMXSRV_TRACE");
  settings() = SsdSettings();
}

TEST(SsdKeeper, MoreArgumentsThanTheVectorHoldsAreRefused) {
  std::vector<std::string> args = {"kmxssd", "-2", "0", "inst", "owner"};
  // This gives 101 entries; firstArg is 2, so argc - 1 passes 98 entries after the database name
  // and argc passes 99, and the limit lies between the two.
  for (int i = 0; i < 96; ++i) args.push_back("x");
  Argv a(args);
  settings() = SsdSettings();
  ASSERT_TRUE(parseCommandLine(a.argc(), a.argv(), settings(), stderr).proceed);
  ::unsetenv("KMXSRV_TRACE");
  SsdSqlServer fits("DB", settings().firstArg, a.argc() - 1, a.argv());  // 1 + 98 arguments
  EXPECT_TRUE(fits.valid());
  SsdSqlServer over("DB", settings().firstArg, a.argc(), a.argv());  // 1 + 99
  EXPECT_FALSE(over.valid());
  // An invalid keeper refuses to start and reports false.
  EXPECT_FALSE(over.start());
  settings() = SsdSettings();
}

// -xother.exe names other.exe, or other when only that exists; KMXPATH/bin comes first.
TEST(SsdKeeper, ProgramLookup) {
  char tmpl[] = "/tmp/ssdprog.XXXXXX";
  // mkdtemp rewrites the X's in tmpl in place, so tmpl then names the new directory.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string top = tmpl;
  ::mkdir((top + "/bin").c_str(), 0755);
  // Only "other" and "kmxsrv" exist at first, both executable, under KMXPATH/bin.
  for (const char* f : {"/bin/other", "/bin/kmxsrv"}) {
    std::ofstream(top + f) << "#!/bin/sh\n";
    ::chmod((top + f).c_str(), 0755);
  }
  ::setenv("KMXPATH", top.c_str(), 1);
  SsdSettings s;
  EXPECT_EQ(requestServerProgram(s), top + "/bin/kmxsrv");
  s.execFlag = 1;
  std::strcpy(s.execName, "other.exe");
  // With no other.exe present, the name is tried without its ".exe" suffix.
  EXPECT_EQ(requestServerProgram(s), top + "/bin/other");
  std::ofstream(top + "/bin/other.exe") << "#!/bin/sh\n";
  ::chmod((top + "/bin/other.exe").c_str(), 0755);
  // Once other.exe exists, the exact name is found first.
  EXPECT_EQ(requestServerProgram(s), top + "/bin/other.exe");
  std::strcpy(s.execName, "nosuchprogram.exe");
  // A name found under neither form comes back unchanged, for a path search to resolve.
  EXPECT_EQ(requestServerProgram(s), "nosuchprogram.exe");
  ::unsetenv("KMXPATH");
  std::system(("rm -rf " + top).c_str());
}

TEST(SsdService, DatabaseNames) {
  // Blanks, '*', path separators, newlines, the empty name and a 64-character name are refused;
  // underscores and '@#$' are accepted.
  for (const char* ok : {"SHOPDB", "a", "DB_1", "X@#$"}) EXPECT_TRUE(DatabaseTable::validName(ok)) << ok;
  for (const std::string& bad : {std::string(""), std::string("A B"), std::string("A*B"), std::string("../X"),
                                 std::string("A\nB"), std::string(64, 'A')})
    EXPECT_FALSE(DatabaseTable::validName(bad)) << bad;
}

TEST(SsdNode, Helpers) {
  char target[9];
  // Filling all nine bytes with 'z' makes the STREQ prove that copyDbString wrote a terminator:
  // trailing blanks are trimmed, and a longer source is cut at 8.
  std::memset(target, 'z', sizeof target);
  copyDbString(target, "SHOPDB  ", 8);
  EXPECT_STREQ(target, "SHOPDB");
  copyDbString(target, "ABCDEFGHIJ", 8);
  EXPECT_STREQ(target, "ABCDEFGH");
  // setError returns the code it is given but keeps only the first nonzero one in *first, so -1
  // survives the later -7.
  short first = 0;
  EXPECT_EQ(setError(&first, 0), 0);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(setError(&first, -1), -1);
  EXPECT_EQ(setError(&first, -7), -7);
  EXPECT_EQ(first, -1);
  // checkCliError maps success and success with info to 0 and no-data to 100, and passes -1
  // through.
  EXPECT_EQ(checkCliError(SQL_SUCCESS, 0, 0, 0), 0);
  EXPECT_EQ(checkCliError(SQL_SUCCESS_WITH_INFO, 0, 0, 0), 0);
  EXPECT_EQ(checkCliError(SQL_NO_DATA_FOUND, 0, 0, 0), 100);
  EXPECT_EQ(checkCliError(-1, 0, 0, 0), -1);
}

TEST(SsdNode, MakeDirMakesOneLevelOnly) {
  char tmpl[] = "/tmp/ssdmkdir.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // makeDir creates only the last path component; calling it again on an existing directory
  // returns 0 and prints nothing.
  EXPECT_EQ(makeDir((dir + "/a").c_str()), 0);
  EXPECT_EQ(makeDir((dir + "/a").c_str()), 0);  // exists: no message
  testing::internal::CaptureStderr();
  // A missing parent gives -1 and a message that carries errno 2 (ENOENT).
  EXPECT_EQ(makeDir((dir + "/x/y").c_str()), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "KMX0419E: Unable to create ZEP Extenders directory '" + dir + "/x/y'.  Return Code = 2\n");
  std::system(("rm -rf " + dir).c_str());
}

// An instance without a database directory has no catalogs to make: 0.
TEST(SsdNode, NoDatabaseDirectoryGivesZero) {
  char tmpl[] = "/tmp/ssdnoreg.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  ::setenv("RQLREGISTRY", tmpl, 1);
  ::setenv("RQLINSTANCE", "NOSUCHSSDINST", 1);
  EXPECT_EQ(makeVexoCatalog(0), 0);
  ::unsetenv("RQLREGISTRY");
  ::unsetenv("RQLINSTANCE");
  std::system((std::string("rm -rf ") + tmpl).c_str());
}

}  // namespace
}  // namespace kmx::ssd
