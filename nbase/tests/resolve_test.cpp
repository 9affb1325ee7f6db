// resolve_test.cpp: import, store, export and temporary file resolution along the
// directory lists of the environment, on real directory layouts, with the SQLSTATE and
// message of every failure.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <ostream>
#include <string>
#include <vector>

#include "kmxbcmn.h"
#include "kmxbrpc.h"
#include "nbase_test_util.h"
#include "socket.h"

namespace {

using nbase_test::EnvScope;
using nbase_test::ScratchDir;

// The resolvers take unsigned char strings; a null pointer stays null, which the bad-argument
// tests rely on.
const unsigned char* u(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

// All eight list variables are saved and cleared for each test through EnvScope, so values from
// the environment the tests run in cannot change where a file is found.
const std::vector<std::string> kListVariables = {"RQLIMAGEPATH", "RQLMMPATH",      "RQLIMAGESTORE",
                                                 "RQLMMSTORE",   "RQLIMAGEEXPORT", "RQLMMEXPORT",
                                                 "RQLIMAGETEMP", "RQLMMTEMP"};

// s with every "{root}" replaced by root; null stays null (an unset variable).
std::string fill(const char* s, const std::string& root) {
  std::string out(s);
  // "{root}" is six characters long, and every occurrence is replaced; with a root of /tmp/s,
  // "{root}/x;{root}/y" becomes "/tmp/s/x;/tmp/s/y".
  for (size_t at; (at = out.find("{root}")) != std::string::npos;) out.replace(at, 6, root);
  return out;
}

// The message a routine reports for a catalogue text: without its identifier and line end.
std::string routineText(const char* catalogueText) {
  // The first ten characters are the identifier with its colon and blank, as in "KMX0036E: "; the
  // routines report only the text after them, without the final newline.
  std::string s(catalogueText + 10);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// A resolver's name output: freed at the end.
struct OutName {
  // Owns the name the resolver returns and releases it with std::free; it stays null when a
  // resolver fails, and std::free on null does nothing.
  unsigned char* p = nullptr;
  ~OutName() { std::free(p); }
  // Gives "(null)" when nothing was returned, so a failed comparison shows a readable value
  // instead of dereferencing null.
  std::string str() const { return p ? reinterpret_cast<const char*>(p) : "(null)"; }
};

// SQLSTATE and message buffers, filled with a mark to see whether anything was written.
struct ReportBuffers {
  char sqlstate[KMX_SQLSTATE_SIZE];
  // Eight bytes beyond the routine's message size, all marked, so a message written past
  // KMX_UDF_MSGTEXT_SIZE lands in the mark and is caught in expectReport.
  char msgtext[KMX_UDF_MSGTEXT_SIZE + 8];
  ReportBuffers() {
    std::memset(sqlstate, '#', sizeof sqlstate);
    std::memset(msgtext, '#', sizeof msgtext);
  }
  // True only if every byte of both buffers still holds the '#' mark, that is, neither the
  // SQLSTATE nor the message was written at all.
  bool untouched() const {
    for (char ch : sqlstate)
      if (ch != '#') return false;
    for (char ch : msgtext)
      if (ch != '#') return false;
    return true;
  }
};

// Checks the report of a failure, or that nothing was written on success.
void expectReport(const ReportBuffers& b, int16_t rc, const char* sqlstate, const char* catalogueText) {
  // On success both buffers must be untouched; on failure the SQLSTATE is compared as a C string,
  // so the routine must end it with a NUL inside KMX_SQLSTATE_SIZE.
  if (rc == 0) {
    EXPECT_TRUE(b.untouched()) << "a success wrote an SQLSTATE or message";
    return;
  }
  EXPECT_STREQ(b.sqlstate, sqlstate);
  EXPECT_EQ(std::string(b.msgtext), routineText(catalogueText));
  // This is the first byte past the routine's buffer; the message and its NUL must end before it.
  EXPECT_EQ(b.msgtext[KMX_UDF_MSGTEXT_SIZE], '#') << "message longer than the routine's buffer";
}

// The SQLSTATE and catalogue message of each failure code.
struct Expected {
  int16_t rc;
  const char* sqlstate;
  // The address of the catalogue's message pointer, read through when a case is looked up rather
  // than copied into the table.
  const char* const* text;
};
// Eleven failure codes, one row each; a success has no row and is handled by rc 0 in the overload
// below.
const Expected kExpected[] = {
    {KMX_RC_IMPORT_ENV, "38681", &KMX0108E_msg},       {KMX_RC_IMPORT_UNRESOLVED, "38686", &KMX0109E_msg},
    {KMX_RC_IMPORT_OPEN, "38690", &KMX0076E_msg},      {KMX_RC_STORE_ENV, "38682", &KMX0111E_msg},
    {KMX_RC_STORE_UNRESOLVED, "38687", &KMX0112E_msg}, {KMX_RC_STORE_OPEN, "38691", &KMX0115E_msg},
    {KMX_RC_EXPORT_ENV, "38683", &KMX0107E_msg},       {KMX_RC_EXPORT_UNRESOLVED, "38688", &KMX0110E_msg},
    {KMX_RC_TEMP_ENV, "38684", &KMX0117E_msg},         {KMX_RC_TEMP_UNRESOLVED, "38689", &KMX0116E_msg},
    {KMX_RC_TEMP_OPEN, "38693", &KMX0118E_msg},
};

// A nonzero code with no row in kExpected is reported as a test failure rather than passing
// without any check.
void expectReport(const ReportBuffers& b, int16_t rc) {
  if (rc == 0) return expectReport(b, 0, nullptr, nullptr);
  for (const Expected& e : kExpected)
    if (e.rc == rc) return expectReport(b, rc, e.sqlstate, *e.text);
  ADD_FAILURE() << "no expected report for " << rc;
}

// A scratch tree with the list variables cleared.
class Resolve : public ::testing::Test {
 protected:
  // EnvScope restores the list variables at the end of each test, and ScratchDir gives each test
  // its own tree below root().
  EnvScope env_{kListVariables};
  ScratchDir tree_;
  std::string root() const { return tree_.root(); }
  // A null value unsets the variable; any other value has "{root}" filled in first, so lists can
  // name directories of the scratch tree.
  void setList(const char* name, const char* value) {
    EnvScope::set(name, value ? fill(value, root()).c_str() : nullptr);
  }
};

// ---- import ------------------------------------------------------------------------------

struct ImportCase {
  const char* name;
  std::vector<const char*> files;  // made below the scratch root
  const char* kindList;            // RQLIMAGEPATH; null: unset
  const char* generalList;         // RQLMMPATH; null: unset
  const char* filename;
  int16_t rc;
  // path and searched are compared only when rc is 0; failing cases give them as empty strings.
  const char* path;      // expected full path
  const char* searched;  // expected name as searched
};
// Failures name the case instead of dumping its bytes.
void PrintTo(const ImportCase& c, std::ostream* os) { *os << c.name; }

class ImportResolution : public Resolve, public ::testing::WithParamInterface<ImportCase> {};

TEST_P(ImportResolution, FindsTheFileAlongTheLists) {
  const ImportCase& tc = GetParam();
  // Only the files named by the case exist under the root, each with its directories created.
  for (const char* f : tc.files) tree_.file(f);
  // "empty" always exists, so lists naming {root}/empty point at a real directory that holds no
  // file.
  tree_.dir("empty");
  setList("RQLIMAGEPATH", tc.kindList);
  setList("RQLMMPATH", tc.generalList);
  // Filled so absolute names in the cases can point into the scratch tree.
  std::string filename = fill(tc.filename, root());

  OutName real, searched;
  ReportBuffers b;
  // The lowercase extender name here and the uppercase one below must select the same kind list,
  // because the kind-list cases expect the same path from both calls.
  int16_t rc = _bestResolveImportFileWithTempName(u("rqlimage"), u(filename.c_str()), &searched.p, &real.p,
                                                  b.sqlstate, b.msgtext);
  ASSERT_EQ(rc, tc.rc);
  expectReport(b, rc);
  // A failing resolver must leave both outputs null, not a partly built name.
  if (rc != 0) {
    EXPECT_EQ(real.p, nullptr);
    EXPECT_EQ(searched.p, nullptr);
    return;
  }
  EXPECT_EQ(real.str(), fill(tc.path, root()));
  // The searched name is the one looked up in the list: backslashes become slashes and a drive or
  // root is dropped, so "C:\img\a.bmp" is searched as "img/a.bmp".
  EXPECT_EQ(searched.str(), fill(tc.searched, root()));

  // The plain resolver gives the same path.
  OutName again;
  // The plain resolver, called with null report buffers, must agree with the resolver that also
  // returns the searched name.
  ASSERT_EQ(_bestResolveImportFile(u("RQLIMAGE"), u(filename.c_str()), &again.p, nullptr, nullptr), 0);
  EXPECT_EQ(again.str(), real.str());
}

// The generator uses each case name as the test name, so names must be unique and made only of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ImportResolution,
    ::testing::Values(
        ImportCase{"general_list_second_directory",
                   {"y/a.bmp"},
                   nullptr,
                   "{root}/x;{root}/y",
                   "a.bmp",
                   0,
                   "{root}/y/a.bmp",
                   "a.bmp"},
        ImportCase{"kind_list_second_directory",
                   {"pics/a.bmp"},
                   "{root}/img;{root}/pics",
                   nullptr,
                   "a.bmp",
                   0,
                   "{root}/pics/a.bmp",
                   "a.bmp"},
        ImportCase{"kind_list_before_general",
                   {"k/a.bmp", "g/a.bmp"},
                   "{root}/k",
                   "{root}/g",
                   "a.bmp",
                   0,
                   "{root}/k/a.bmp",
                   "a.bmp"},
        ImportCase{"general_after_kind_misses",
                   {"g/a.bmp"},
                   "{root}/k",
                   "{root}/g",
                   "a.bmp",
                   0,
                   "{root}/g/a.bmp",
                   "a.bmp"},
        ImportCase{"trailing_slash_not_doubled",
                   {"pics/a.bmp"},
                   "{root}/pics/",
                   nullptr,
                   "a.bmp",
                   0,
                   "{root}/pics/a.bmp",
                   "a.bmp"},
        ImportCase{"subdirectory_name",
                   {"pics/sub/a.bmp"},
                   "{root}/pics",
                   nullptr,
                   "sub/a.bmp",
                   0,
                   "{root}/pics/sub/a.bmp",
                   "sub/a.bmp"},
        ImportCase{"backslash_name",
                   {"pics/sub/a.bmp"},
                   "{root}/pics",
                   nullptr,
                   "sub\\a.bmp",
                   0,
                   "{root}/pics/sub/a.bmp",
                   "sub/a.bmp"},
        // An absolute name is used as given only inside a directory of the list.
        ImportCase{"existing_absolute_name_without_variables",
                   {"abs/a.bmp"},
                   nullptr,
                   nullptr,
                   "{root}/abs/a.bmp",
                   KMX_RC_IMPORT_ENV,
                   "",
                   ""},
        ImportCase{"existing_absolute_name_inside_the_list",
                   {"abs/a.bmp"},
                   "{root}/abs",
                   nullptr,
                   "{root}/abs/a.bmp",
                   0,
                   "{root}/abs/a.bmp",
                   "{root}/abs/a.bmp"},
        ImportCase{"existing_absolute_name_outside_the_list",
                   {"abs/a.bmp", "pics/b.bmp"},
                   "{root}/pics",
                   nullptr,
                   "{root}/abs/a.bmp",
                   KMX_RC_IMPORT_UNRESOLVED,
                   "",
                   ""},
        ImportCase{"network_name_never_found",
                   {"pics/a.bmp"},
                   "{root}/pics",
                   nullptr,
                   "\\\\server\\a.bmp",
                   KMX_RC_IMPORT_UNRESOLVED,
                   "",
                   ""},
        // A missing absolute name is looked for without its root; C:\img\a.bmp is /img/a.bmp.
        ImportCase{"missing_drive_path_searched_without_root",
                   {"lst/img/a.bmp"},
                   "{root}/lst",
                   nullptr,
                   "C:\\img\\a.bmp",
                   0,
                   "{root}/lst/img/a.bmp",
                   "img/a.bmp"},
        ImportCase{"drive_relative_name",
                   {"pics/a.bmp"},
                   "{root}/pics",
                   nullptr,
                   "C:a.bmp",
                   0,
                   "{root}/pics/a.bmp",
                   "a.bmp"},
        // An empty entry in the middle stands for the root directory; a trailing ";" adds none.
        ImportCase{
            "empty_middle_entry_is_root", {}, "{root}/empty;;{root}/x", nullptr, "tmp", 0, "/tmp", "tmp"},
        ImportCase{"trailing_semicolon_adds_no_root",
                   {},
                   "{root}/empty;",
                   nullptr,
                   "tmp",
                   KMX_RC_IMPORT_UNRESOLVED,
                   "",
                   ""},
        ImportCase{
            "neither_variable_set", {"pics/a.bmp"}, nullptr, nullptr, "a.bmp", KMX_RC_IMPORT_ENV, "", ""},
        ImportCase{
            "not_in_general_list", {}, nullptr, "{root}/empty", "a.bmp", KMX_RC_IMPORT_UNRESOLVED, "", ""},
        ImportCase{"not_in_kind_list_general_unset",
                   {},
                   "{root}/empty",
                   nullptr,
                   "a.bmp",
                   KMX_RC_IMPORT_UNRESOLVED,
                   "",
                   ""},
        ImportCase{"variables_set_but_empty", {}, "", "", "a.bmp", KMX_RC_IMPORT_UNRESOLVED, "", ""},
        // A name that climbs out of the listed directory is not looked for there.
        ImportCase{"dotdot_does_not_leave_the_list",
                   {"secret.txt", "pics/x"},
                   "{root}/pics",
                   "{root}/pics",
                   "../secret.txt",
                   KMX_RC_IMPORT_UNRESOLVED,
                   "",
                   ""},
        ImportCase{"empty_name", {}, "{root}/empty", nullptr, "", KMX_RC_IMPORT_UNRESOLVED, "", ""}),
    [](const ::testing::TestParamInfo<ImportCase>& i) { return std::string(i.param.name); });

// The file is found first, so the result is KMX_RC_IMPORT_OPEN rather than
// KMX_RC_IMPORT_UNRESOLVED; s must stay alive until the call returns so the socket file is still
// there.
TEST_F(Resolve, ImportOfAFileThatCannotBeOpenedIsReported) {
  // A socket file exists but opens for nobody, not even for root.
  std::string dir = tree_.dir("pics");
  int err = 0;
  kmx::os::Socket s = kmx::os::unixListen(dir + "/a.bmp", 1, 0600, &err);
  ASSERT_TRUE(s.valid()) << err;
  setList("RQLIMAGEPATH", "{root}/pics");
  OutName real;
  ReportBuffers b;
  ASSERT_EQ(_bestResolveImportFile(u("RQLIMAGE"), u("a.bmp"), &real.p, b.sqlstate, b.msgtext),
            KMX_RC_IMPORT_OPEN);
  expectReport(b, KMX_RC_IMPORT_OPEN);
  EXPECT_EQ(real.p, nullptr);
}

// Only the general list is set here, so every success below comes from RQLMMPATH.
TEST_F(Resolve, ImportBadArguments) {
  tree_.file("pics/a.bmp");
  setList("RQLMMPATH", "{root}/pics");
  OutName real;
  ReportBuffers b;
  // No file name, or nowhere to put the result: the file cannot be resolved.
  EXPECT_EQ(_bestResolveImportFile(u("RQLIMAGE"), nullptr, &real.p, b.sqlstate, b.msgtext),
            KMX_RC_IMPORT_UNRESOLVED);
  expectReport(b, KMX_RC_IMPORT_UNRESOLVED);
  EXPECT_EQ(_bestResolveImportFile(u("RQLIMAGE"), u("a.bmp"), nullptr, nullptr, nullptr),
            KMX_RC_IMPORT_UNRESOLVED);
  // Without an extender name only the general list is searched.
  ASSERT_EQ(_bestResolveImportFile(nullptr, u("a.bmp"), &real.p, nullptr, nullptr), 0);
  EXPECT_EQ(real.str(), tree_.path("pics/a.bmp"));
  // An over-long extender name names a variable that is not set; an over-long file name
  // names no file. Neither overruns anything.
  std::string longExtender(5000, 'X');
  OutName real2;
  // The kind variable built from 5000 X's is not set, so resolution falls back to the general list
  // and succeeds.
  ASSERT_EQ(_bestResolveImportFile(u(longExtender.c_str()), u("a.bmp"), &real2.p, nullptr, nullptr), 0);
  // A name of 5000 characters exists in no directory, and the failure is reported through the
  // buffers as for any other missing name.
  std::string longName(5000, 'n');
  OutName real3;
  ReportBuffers b3;
  EXPECT_EQ(_bestResolveImportFile(u("RQLIMAGE"), u(longName.c_str()), &real3.p, b3.sqlstate, b3.msgtext),
            KMX_RC_IMPORT_UNRESOLVED);
  expectReport(b3, KMX_RC_IMPORT_UNRESOLVED);
}

// With every list variable cleared, both calls fail with KMX_RC_IMPORT_ENV; b staying untouched
// shows that neither half of the report is written when the other buffer is null.
TEST_F(Resolve, ReportIsWrittenOnlyWhenBothBuffersAreGiven) {
  ReportBuffers b;
  OutName real;
  EXPECT_EQ(_bestResolveImportFile(u("RQLIMAGE"), u("a.bmp"), &real.p, b.sqlstate, nullptr),
            KMX_RC_IMPORT_ENV);
  EXPECT_EQ(_bestResolveImportFile(u("RQLIMAGE"), u("a.bmp"), &real.p, nullptr, b.msgtext),
            KMX_RC_IMPORT_ENV);
  EXPECT_TRUE(b.untouched());
}

// A link inside a listed directory that points outside it is not followed out: not for the
// file to import, nor for a place to write.
TEST_F(Resolve, LinksOutOfTheListedDirectoriesAreNotFollowed) {
  tree_.file("outside/secret.txt");
  tree_.dir("pics");
  tree_.dir("out");
  // A file link inside pics that points at a file outside every listed directory.
  ASSERT_EQ(::symlink(tree_.path("outside/secret.txt").c_str(), tree_.path("pics/link.bmp").c_str()), 0);
  // A directory link inside the export directory that points outside it, for the export case
  // below.
  ASSERT_EQ(::symlink(tree_.path("outside").c_str(), tree_.path("out/dir").c_str()), 0);
  setList("RQLMMPATH", "{root}/pics");
  setList("RQLMMEXPORT", "{root}/out");
  OutName real;
  EXPECT_EQ(_bestResolveImportFile(u("RQLIMAGE"), u("link.bmp"), &real.p, nullptr, nullptr),
            KMX_RC_IMPORT_UNRESOLVED);
  EXPECT_EQ(_bestResolveExportFile(u("RQLIMAGE"), u("dir/new.bin"), &real.p, nullptr, nullptr),
            KMX_RC_EXPORT_UNRESOLVED);
  // An absolute name outside every listed directory is refused, even though /etc/hostname exists.
  EXPECT_EQ(_bestResolveImportFile(u("RQLIMAGE"), u("/etc/hostname"), &real.p, nullptr, nullptr),
            KMX_RC_IMPORT_UNRESOLVED);
  // real is reused across three failing calls; each failure must leave it null.
  EXPECT_EQ(real.p, nullptr);
}

// _bestSearchPath has its own codes: KMX_RC_LIST_UNSET when the variable is unset or unnamed, and
// KMX_RC_NOT_FOUND for a missing file, a null file name or a null output pointer.
TEST_F(Resolve, SearchPath) {
  tree_.file("b/f.txt");
  OutName real;
  EXPECT_EQ(_bestSearchPath(u("RQLMMPATH"), u("f.txt"), &real.p), KMX_RC_LIST_UNSET);
  EXPECT_EQ(_bestSearchPath(nullptr, u("f.txt"), &real.p), KMX_RC_LIST_UNSET);
  setList("RQLMMPATH", "{root}/a;{root}/b");
  ASSERT_EQ(_bestSearchPath(u("RQLMMPATH"), u("f.txt"), &real.p), 0);
  EXPECT_EQ(real.str(), tree_.path("b/f.txt"));
  OutName none;
  EXPECT_EQ(_bestSearchPath(u("RQLMMPATH"), u("g.txt"), &none.p), KMX_RC_NOT_FOUND);
  EXPECT_EQ(none.p, nullptr);
  EXPECT_EQ(_bestSearchPath(u("RQLMMPATH"), nullptr, &none.p), KMX_RC_NOT_FOUND);
  EXPECT_EQ(_bestSearchPath(u("RQLMMPATH"), u("f.txt"), nullptr), KMX_RC_NOT_FOUND);
}

// ---- store and export ----------------------------------------------------------------------

enum class Target { store, exportFile };

struct TargetCase {
  const char* name;
  Target target;
  // Each file is created holding the text "content", which is checked again after the call.
  std::vector<const char*> files;  // made below the scratch root, holding "content"
  std::vector<const char*> dirs;   // made below the scratch root
  const char* kindList;            // RQLIMAGESTORE or RQLIMAGEEXPORT; null: unset
  const char* generalList;         // RQLMMSTORE or RQLMMEXPORT; null: unset
  const char* filename;
  int16_t rc;
  const char* path;  // expected full path
};
// Failures name the case instead of dumping its bytes.
void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

class TargetResolution : public Resolve, public ::testing::WithParamInterface<TargetCase> {};

// The tree is listed before the call, so the comparison afterwards shows that the resolver removed
// any file it made to test a place and changed no existing file.
TEST_P(TargetResolution, NamesAWritablePlaceAndLeavesEveryFileAsItWas) {
  const TargetCase& tc = GetParam();
  for (const char* f : tc.files) tree_.file(f);
  for (const char* d : tc.dirs) tree_.dir(d);
  const bool store = tc.target == Target::store;
  setList(store ? "RQLIMAGESTORE" : "RQLIMAGEEXPORT", tc.kindList);
  setList(store ? "RQLMMSTORE" : "RQLMMEXPORT", tc.generalList);
  std::string filename = fill(tc.filename, root());
  std::vector<std::string> before = nbase_test::listTree(root());

  OutName real;
  ReportBuffers b;
  // Both resolvers share one signature, so a single call serves store and export cases alike.
  auto resolve = store ? _bestResolveStoreFile : _bestResolveExportFile;
  int16_t rc = resolve(u("RQLIMAGE"), u(filename.c_str()), &real.p, b.sqlstate, b.msgtext);
  ASSERT_EQ(rc, tc.rc);
  expectReport(b, rc);
  if (rc == 0)
    EXPECT_EQ(real.str(), fill(tc.path, root()));
  else
    EXPECT_EQ(real.p, nullptr);

  // The test files are gone again and existing files keep their content.
  EXPECT_EQ(nbase_test::listTree(root()), before);
  for (const char* f : tc.files) {
    EXPECT_EQ(nbase_test::readFile(tree_.path(f)), "content") << f;
  }
}

// In store_existing_not_writable, "k/a.bmp" is a directory, so the name exists but cannot be
// opened for writing and gives KMX_RC_STORE_OPEN; in export_missing_absolute_goes_to_list,
// "/nodir/out.gif" does not exist, so its root is dropped and it is placed under {root}/e/nodir.
INSTANTIATE_TEST_SUITE_P(Layouts, TargetResolution,
                         ::testing::Values(TargetCase{"store_new_in_kind_list",
                                                      Target::store,
                                                      {},
                                                      {"k"},
                                                      "{root}/k",
                                                      "{root}/g",
                                                      "a.bmp",
                                                      0,
                                                      "{root}/k/a.bmp"},
                                           TargetCase{"store_first_writable_directory",
                                                      Target::store,
                                                      {},
                                                      {"k2"},
                                                      "{root}/missing;{root}/k2",
                                                      nullptr,
                                                      "a.bmp",
                                                      0,
                                                      "{root}/k2/a.bmp"},
                                           TargetCase{"store_general_after_kind_cannot",
                                                      Target::store,
                                                      {},
                                                      {"g"},
                                                      "{root}/missing",
                                                      "{root}/g",
                                                      "a.bmp",
                                                      0,
                                                      "{root}/g/a.bmp"},
                                           // An existing store file is proved writable without being emptied.
                                           TargetCase{"store_existing_file_kept",
                                                      Target::store,
                                                      {"g/a.bmp"},
                                                      {"k"},
                                                      "{root}/k;{root}/g",
                                                      nullptr,
                                                      "a.bmp",
                                                      0,
                                                      "{root}/g/a.bmp"},
                                           TargetCase{"store_existing_not_writable",
                                                      Target::store,
                                                      {},
                                                      {"k/a.bmp"},
                                                      "{root}/k",
                                                      nullptr,
                                                      "a.bmp",
                                                      KMX_RC_STORE_OPEN,
                                                      ""},
                                           TargetCase{"store_absolute_name_without_variables",
                                                      Target::store,
                                                      {},
                                                      {"abs"},
                                                      nullptr,
                                                      nullptr,
                                                      "{root}/abs/a.bmp",
                                                      KMX_RC_STORE_ENV,
                                                      ""},
                                           TargetCase{"store_absolute_name_inside_the_list",
                                                      Target::store,
                                                      {},
                                                      {"abs"},
                                                      nullptr,
                                                      "{root}/abs",
                                                      "{root}/abs/a.bmp",
                                                      0,
                                                      "{root}/abs/a.bmp"},
                                           TargetCase{"export_climbing_name_not_placed",
                                                      Target::exportFile,
                                                      {},
                                                      {"out"},
                                                      nullptr,
                                                      "{root}/out",
                                                      "../x.bin",
                                                      KMX_RC_EXPORT_UNRESOLVED,
                                                      ""},
                                           TargetCase{"store_neither_variable_set",
                                                      Target::store,
                                                      {},
                                                      {"k"},
                                                      nullptr,
                                                      nullptr,
                                                      "a.bmp",
                                                      KMX_RC_STORE_ENV,
                                                      ""},
                                           TargetCase{"store_no_place_general",
                                                      Target::store,
                                                      {},
                                                      {},
                                                      nullptr,
                                                      "{root}/missing",
                                                      "a.bmp",
                                                      KMX_RC_STORE_UNRESOLVED,
                                                      ""},
                                           TargetCase{"store_no_place_kind_general_unset",
                                                      Target::store,
                                                      {},
                                                      {},
                                                      "{root}/missing",
                                                      nullptr,
                                                      "a.bmp",
                                                      KMX_RC_STORE_UNRESOLVED,
                                                      ""},
                                           TargetCase{"store_dotdot_refused",
                                                      Target::store,
                                                      {},
                                                      {"k"},
                                                      "{root}/k",
                                                      nullptr,
                                                      "../a.bmp",
                                                      KMX_RC_STORE_UNRESOLVED,
                                                      ""},
                                           TargetCase{"export_new",
                                                      Target::exportFile,
                                                      {},
                                                      {"e"},
                                                      "{root}/e",
                                                      nullptr,
                                                      "out.gif",
                                                      0,
                                                      "{root}/e/out.gif"},
                                           TargetCase{"export_existing_target",
                                                      Target::exportFile,
                                                      {"e2/out.gif"},
                                                      {"e1"},
                                                      "{root}/e1;{root}/e2",
                                                      nullptr,
                                                      "out.gif",
                                                      0,
                                                      "{root}/e2/out.gif"},
                                           TargetCase{"export_general_list",
                                                      Target::exportFile,
                                                      {},
                                                      {"g"},
                                                      nullptr,
                                                      "{root}/g",
                                                      "out.gif",
                                                      0,
                                                      "{root}/g/out.gif"},
                                           TargetCase{"export_subdirectory_missing",
                                                      Target::exportFile,
                                                      {},
                                                      {"e"},
                                                      "{root}/e",
                                                      nullptr,
                                                      "sub/out.gif",
                                                      KMX_RC_EXPORT_UNRESOLVED,
                                                      ""},
                                           TargetCase{"export_no_writable_directory",
                                                      Target::exportFile,
                                                      {},
                                                      {},
                                                      "{root}/m1",
                                                      "{root}/m2",
                                                      "out.gif",
                                                      KMX_RC_EXPORT_UNRESOLVED,
                                                      ""},
                                           TargetCase{"export_kind_no_place_general_unset",
                                                      Target::exportFile,
                                                      {},
                                                      {},
                                                      "{root}/m1",
                                                      nullptr,
                                                      "out.gif",
                                                      KMX_RC_EXPORT_UNRESOLVED,
                                                      ""},
                                           TargetCase{"export_neither_variable_set",
                                                      Target::exportFile,
                                                      {},
                                                      {"e"},
                                                      nullptr,
                                                      nullptr,
                                                      "out.gif",
                                                      KMX_RC_EXPORT_ENV,
                                                      ""},
                                           TargetCase{"export_missing_absolute_goes_to_list",
                                                      Target::exportFile,
                                                      {},
                                                      {"e/nodir"},
                                                      "{root}/e",
                                                      nullptr,
                                                      "/nodir/out.gif",
                                                      0,
                                                      "{root}/e/nodir/out.gif"}),
                         [](const ::testing::TestParamInfo<TargetCase>& i) {
                           // Each case name becomes the test name.
                           return std::string(i.param.name);
                         });

// The store and export general lists both name {root}/k, which exists.
TEST_F(Resolve, TargetBadArguments) {
  tree_.dir("k");
  setList("RQLMMSTORE", "{root}/k");
  setList("RQLMMEXPORT", "{root}/k");
  OutName real;
  ReportBuffers b;
  EXPECT_EQ(_bestResolveStoreFile(u("RQLIMAGE"), nullptr, &real.p, b.sqlstate, b.msgtext),
            KMX_RC_STORE_UNRESOLVED);
  expectReport(b, KMX_RC_STORE_UNRESOLVED);
  EXPECT_EQ(_bestResolveExportFile(u("RQLIMAGE"), u("a"), nullptr, nullptr, nullptr),
            KMX_RC_EXPORT_UNRESOLVED);
  std::string longName(5000, 'n');
  EXPECT_EQ(_bestResolveExportFile(u("RQLIMAGE"), u(longName.c_str()), &real.p, nullptr, nullptr),
            KMX_RC_EXPORT_UNRESOLVED);
  // The failing calls must leave nothing behind in k, not even an empty file.
  EXPECT_TRUE(nbase_test::listTree(tree_.path("k")).empty());
}

// ---- temporary names -----------------------------------------------------------------------

// A directory that exists but in which no file can be created, also for root.
std::string unwritableDirectory(const ScratchDir& tree) {
  // Root can write into a 0555 directory, so /proc is used instead: no regular file can be created
  // there, even by root.
  if (::geteuid() == 0) return "/proc";
  std::string d = tree.dir("ro");
  ::chmod(d.c_str(), 0555);
  // Without write permission on the directory, a user other than root cannot create a file in it.
  return d;
}

struct TempCase {
  const char* name;
  std::vector<const char*> dirs;
  const char* kindList;     // RQLIMAGETEMP; null: unset; "{ro}" an unwritable directory
  const char* generalList;  // RQLMMTEMP
  int16_t rc;
  // Compared only when rc is 0; the name must lie directly inside this directory.
  const char* dir;  // the directory the name is in
};
// Failures name the case instead of dumping its bytes.
void PrintTo(const TempCase& c, std::ostream* os) { *os << c.name; }

class TempResolution : public Resolve, public ::testing::WithParamInterface<TempCase> {
 protected:
  // Fills "{root}" and then the first "{ro}" with an unwritable directory; the ro directory is
  // made only when a case asks for it.
  std::string fillTemp(const char* s) {
    std::string out = fill(s, root());
    size_t at = out.find("{ro}");
    if (at != std::string::npos) out.replace(at, 4, unwritableDirectory(tree_));
    return out;
  }
};

TEST_P(TempResolution, NamesAFreeFileInTheFirstExistingDirectory) {
  const TempCase& tc = GetParam();
  for (const char* d : tc.dirs) tree_.dir(d);
  EnvScope::set("RQLIMAGETEMP", tc.kindList ? fillTemp(tc.kindList).c_str() : nullptr);
  EnvScope::set("RQLMMTEMP", tc.generalList ? fillTemp(tc.generalList).c_str() : nullptr);

  OutName name;
  ReportBuffers b;
  int16_t rc = _bestResolveTempFile(u("RQLIMAGE"), &name.p, b.sqlstate, b.msgtext);
  ASSERT_EQ(rc, tc.rc);
  expectReport(b, rc);
  if (rc != 0) {
    EXPECT_EQ(name.p, nullptr);
    return;
  }
  std::string dir = fill(tc.dir, root());
  std::string n = name.str();
  // The name must begin with dir followed by "/", and the check below allows no further slash, so
  // it lies directly in dir.
  ASSERT_EQ(n.compare(0, dir.size() + 1, dir + "/"), 0) << n;
  EXPECT_EQ(n.find('/', dir.size() + 1), std::string::npos) << n;
  // The resolver returns a free name and must not leave the file created.
  EXPECT_FALSE(nbase_test::exists(n)) << "the temporary file was left behind";
}

// Within one list, the first existing directory decides: {ro} ahead of {root}/t gives
// KMX_RC_TEMP_OPEN. Across lists, a failing kind list falls back to the general list, as in
// general_after_kind_fails; with no general list, an unwritable directory gives KMX_RC_TEMP_OPEN
// and a missing one gives KMX_RC_TEMP_UNRESOLVED.
INSTANTIATE_TEST_SUITE_P(
    Layouts, TempResolution,
    ::testing::Values(
        TempCase{"general", {"t"}, nullptr, "{root}/t", 0, "{root}/t"},
        TempCase{"kind_first", {"k", "t"}, "{root}/k", "{root}/t", 0, "{root}/k"},
        TempCase{"first_existing_directory", {"t2"}, "{root}/t1;{root}/t2", nullptr, 0, "{root}/t2"},
        TempCase{"trailing_slash", {"t"}, "{root}/t/", nullptr, 0, "{root}/t"},
        TempCase{"general_after_kind_fails", {"t"}, "{ro}", "{root}/t", 0, "{root}/t"},
        TempCase{"neither_variable_set", {"t"}, nullptr, nullptr, KMX_RC_TEMP_ENV, ""},
        TempCase{"no_directory_exists", {}, "{root}/m1", "{root}/m2;{root}/m3", KMX_RC_TEMP_UNRESOLVED, ""},
        TempCase{"directory_not_writable", {"t"}, nullptr, "{ro};{root}/t", KMX_RC_TEMP_OPEN, ""},
        TempCase{"kind_not_writable_general_unset", {}, "{ro}", nullptr, KMX_RC_TEMP_OPEN, ""},
        TempCase{"kind_missing_general_unset", {}, "{root}/m", nullptr, KMX_RC_TEMP_UNRESOLVED, ""}),
    [](const ::testing::TestParamInfo<TempCase>& i) { return std::string(i.param.name); });

TEST_F(Resolve, TempNamesAreDistinctAndLeaveNothingBehind) {
  std::string dir = tree_.dir("t");
  setList("RQLMMTEMP", "{root}/t");
  std::set<std::string> names;
  // Two hundred calls in a row must give two hundred different names, so names do not repeat when
  // no file is kept.
  for (int i = 0; i < 200; ++i) {
    OutName n;
    ASSERT_EQ(_bestResolveTempFile(u("RQLIMAGE"), &n.p, nullptr, nullptr), 0);
    names.insert(n.str());
  }
  EXPECT_EQ(names.size(), 200u);
  // No call may leave a file in t, even though every call had to find a free name there.
  EXPECT_TRUE(nbase_test::listTree(dir).empty());
  // A null output pointer counts as unresolved, not as a bad argument with a separate code.
  EXPECT_EQ(_bestResolveTempFile(u("RQLIMAGE"), nullptr, nullptr, nullptr), KMX_RC_TEMP_UNRESOLVED);
}

// ---- access test ---------------------------------------------------------------------------

TEST_F(Resolve, FileAccess) {
  // Type 0 looks at nothing.
  std::string missing = tree_.path("missing/x");
  // Type 0 returns 0 without looking, even for a path under a missing directory or a null name,
  // and creates nothing.
  EXPECT_EQ(_bestFileAccess(u(missing.c_str()), 0), 0);
  EXPECT_EQ(_bestFileAccess(nullptr, 0), 0);
  EXPECT_FALSE(nbase_test::exists(missing));
  // Any other type opens for writing: an existing file keeps its content.
  std::string kept = tree_.file("kept.bin", "precious");
  // Opening for writing must not truncate, so the existing content "precious" survives.
  EXPECT_EQ(_bestFileAccess(u(kept.c_str()), 1), 0);
  EXPECT_EQ(nbase_test::readFile(kept), "precious");
  // A missing file is created.
  std::string made = tree_.path("made.bin");
  // A file that does not exist yet is created by the write test, and it stays afterwards.
  EXPECT_EQ(_bestFileAccess(u(made.c_str()), 2), 0);
  EXPECT_TRUE(nbase_test::exists(made));
  // What cannot be opened for writing.
  std::string dir = tree_.dir("adir");
  EXPECT_EQ(_bestFileAccess(u(dir.c_str()), 1), KMX_RC_CANNOT_WRITE);
  // The parent directory "missing" does not exist, so the file cannot be created, unlike made.bin
  // above.
  EXPECT_EQ(_bestFileAccess(u(missing.c_str()), 1), KMX_RC_CANNOT_WRITE);
  // A null name with a nonzero type fails, whereas with type 0 it succeeds.
  EXPECT_EQ(_bestFileAccess(nullptr, 1), KMX_RC_CANNOT_WRITE);
}

}  // namespace
