// sql_reference_test.cpp: the examples of docs/SQL.md, taken from the page as they stand and run
// with `rql sql IMGDEMO "<statement>"` (a fenced sql block as one `rql sql IMGDEMO -f` run) on a
// throw-away instance set up as the page's "Before the first call" says: the database IMGDEMO
// enabled for images, audio and video, the tables DEMO.PICTURES and DEMO.CLIPS enabled with
// their columns, the media directories given to the database server and the request server,
// and the files the examples name in the import directory. Host variables are given as
// literals. A statement succeeds, prints no SQLSTATE and, a procedure, returns the code 0,
// unless the table of answers below names the SQLSTATE, the code or the text it answers.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "image_db_fixture.h"
#include "kmxsrv_process.h"
#include "media_fixture.h"
#include "rql_fixture.h"

namespace kmx::rql::test {
namespace {

const std::string kTop = mediaTop("kmxsqlref");
const std::string kDb = "IMGDEMO";

bool setSettings() {
  setImageSettings(kTop, SQLREF_KMXPATH);
  ::setenv("RQLMMEXPORT", (kTop + "/export").c_str(), 1);
  return true;
}
[[maybe_unused]] const bool kSettingsSet = setSettings();

struct Example {
  std::string section;
  std::string statement;  // one statement, or a fenced block's statements
  bool block = false;
};

// Every complete example of the page, in its order: a code span (also one that runs over a line
// break) that begins with a statement's first word and holds no "...", and every fenced sql
// block; each with the section it stands in.
std::vector<Example> pageExamples() {
  std::ifstream in(SQL_PAGE);
  std::vector<Example> out;
  std::string line, section, block, text;
  bool inBlock = false, sqlBlock = false;
  const std::regex span("`((SELECT|INSERT|UPDATE|DELETE|CALL|VALUES) [^`]*)`");
  auto spans = [&] {
    for (std::sregex_iterator it(text.begin(), text.end(), span), end; it != end; ++it)
      if ((*it)[1].str().find("...") == std::string::npos) out.push_back({section, (*it)[1].str(), false});
    text.clear();
  };
  while (std::getline(in, line)) {
    if (line.rfind("```", 0) == 0) {
      spans();
      if (inBlock && sqlBlock) out.push_back({section, block, true});
      sqlBlock = !inBlock && line == "```sql";
      inBlock = !inBlock;
      block.clear();
    } else if (inBlock) {
      block += line + "\n";
    } else if (line.rfind("#", 0) == 0 || line.empty() || line[0] == '|') {
      spans();
      if (line.rfind("## ", 0) == 0) section = line.substr(3);
      text = line;
      spans();
    } else {
      text += (text.empty() ? "" : " ") + line;
    }
  }
  spans();
  return out;
}

// The order the examples run in: the page's, but for the image query functions, which need the
// catalog and the named query the stored procedures make, and the examples that take away what
// others use, which run last in this order.
const char* const kLastWords[] = {"zVQUERYNAMEDELETE", "zVDELETECATALOG", "Disable"};

std::vector<Example> runOrder(const std::vector<Example>& page) {
  std::vector<Example> first, queries;
  std::vector<std::vector<Example>> last(std::size(kLastWords));
  for (const Example& e : page) {
    size_t w = 0;
    while (w < std::size(kLastWords) && e.statement.find(kLastWords[w]) == std::string::npos) ++w;
    if (w < std::size(kLastWords))
      last[w].push_back(e);
    else
      (e.section == "Image queries" ? queries : first).push_back(e);
  }
  first.insert(first.end(), queries.begin(), queries.end());
  for (const auto& l : last) first.insert(first.end(), l.begin(), l.end());
  return first;
}

// What an example answers besides success: a piece of its text; the return code of a procedure
// ("" for 0); a text its output holds (an SQLSTATE the page names, or a value it gives); a text
// it must not hold.
struct Answer {
  const char* statementPart;
  const char* code;
  const char* text;
  const char* absent;
};
const Answer kAnswers[] = {
    {"TAVOSYS.ZVSCORE('REDQ', PIC)", "", "SQLSTATE=38710", ""},
    {"'tone.wav', 'ASIS'", "", "SQLSTATE=38600", ""},
    {"'walk.mpg', 'ASIS'", "", "SQLSTATE=38600", ""},
    // a JPEG in a large object, its format not named
    {":greyjpg, 'ASIS'", "", "SQLSTATE=38670", ""},
    {"SELECT TAVOSYS.Format(PIC) FROM DEMO.PICTURES WHERE ID = 3", "", ":PENDING", ""},
    {"TAVOSYS.Content(PIC, 'sky.gif', 1, 'GIF')", "", "/export/sky.gif", ""},
    // the red image, row 2, first; row 1 was given the blue one
    {"ZVSCORETBFROMSTR(", "", "------------------\n2   0.", ""},
    {"TAVOSYS.ZVRANK('REDQ', PIC)", "", "\n2   1\n", ""},
    // the frame count Append computed (no NULL, "-", in the first column)
    {"SELECT TAVOSYS.NumFrames(FILM), TAVOSYS.FrameRate(FILM)", "", "record(s) selected", "--\n-  "},
    {"dbiEnableDatabaseSP", "10000", "KMX0015W: The database is already enabled for extender \"RQLIMAGE\".",
     ""},
    {"dbiEnableTableSP", "10000", "already enabled", ""},
    {"dbiEnableColumnSP", "10000", "already enabled", ""},
    {"dbaEnableColumnSP", "10000", "already enabled", ""},
};

const Answer* answerOf(const std::string& statement) {
  for (const Answer& a : kAnswers)
    if (statement.find(a.statementPart) != std::string::npos) return &a;
  return nullptr;
}

// The return codes of the procedure calls in a CALL's output, one per result row: the first
// output of the enable procedures of images and of the query procedures, the last of the others.
std::vector<std::string> returnCodes(const std::string& statement, const std::string& output) {
  const bool first =
      statement.find("KMXIENBL") != std::string::npos || statement.find("KMXQAPI") != std::string::npos;
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::vector<std::string> codes;
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    const std::string& dashes = lines[i];
    if (dashes.empty() || dashes[0] != '-' || lines[i - 1].rfind("ARG", 0) != 0) continue;
    std::vector<size_t> starts;
    for (size_t k = 0; k < dashes.size(); ++k)
      if (dashes[k] == '-' && (k == 0 || dashes[k - 1] == ' ')) starts.push_back(k);
    const std::string& row = lines[i + 1];
    const size_t from = first ? starts.front() : starts.back();
    const size_t to = first && starts.size() > 1 ? starts[1] : std::string::npos;
    std::string field = from < row.size() ? row.substr(from, to == std::string::npos ? to : to - from) : "";
    field.erase(field.find_last_not_of(' ') + 1);
    codes.push_back(field);
  }
  return codes;
}

std::string fileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A large object literal of bytes.
std::string blobLiteral(const std::string& bytes) { return "BLOB(X'" + hexDigits(bytes, true) + "')"; }

class SqlReference : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(kSettingsSet);
    ThrowAwayInstance& inst = ThrowAwayInstance::shared();
    const CommandResult made = inst.rql({"db", "create", kDb});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    placeImageLibraries(BUILT_LIB_DIR);
    placeBuiltLibraries(BUILT_LIB_DIR,
                        {"libkmxqapi.so", "libkmxscis.so", "libkmxqrpc.so", "libkmxbadm.so", "libkmximage.so",
                         "libkmxvexo.so", "libkmxbcmnc.so", "libkmxbrpc.so", "libkmxaenbl.so",
                         "libkmxaudf.so", "libkmxvenbl.so", "libkmxvudf.so"},
                        {std::string(BUILT_LIB_DIR) + "/kmxvideo.thn"});
    std::vector<std::string> binds;
    for (const char* b : {"kmxbadm3.bnd", "kmxbenb3.bnd", "kmxicnt3.bnd", "kmxqimg3.bnd"})
      binds.push_back(std::string(BIND_FILE_DIR) + "/" + b);
    ASSERT_NO_THROW(inst.placeServerFiles(binds, "bin"));
    makeSettingsDirectories(kTop, inst.owner(), {"import", "store", "temp", "mmtop", "export"});
    ASSERT_EQ(::mkdir((kTop + "/mmtop/trace").c_str(), 0777), 0);
    ::chmod((kTop + "/mmtop/trace").c_str(), 0777);
    ASSERT_EQ(::mkdir((kTop + "/x").c_str(), 0755), 0);
    makeFiles();
    if (HasFatalFailure()) return;
    server_ = new KmxsrvProcess(KMXSRV_PATH, "kmxsqlrefsrv");
    server_->start({"-t", "-f", kDb}, kDb);
    if (HasFatalFailure()) return;
    // As the administrator does before the first call: the database, the tables and their
    // columns enabled for each kind.
    {
      Connection c(kDb);
      // The first named query creates its table in TAVOSYS.
      c.exec("GRANT USAGE, CREATE ON SCHEMA TAVOSYS TO \"KMXSRV\"");
    }
    for (const char* statement :
         {"CALL \"KMXIENBL.DLL!dbiEnableDatabaseSP\"('IMGDEMO', '', ?, ?, ?)",
          "CALL \"KMXAENBL.DLL!dbaEnableDatabaseSP\"('', 'IMGDEMO', ?, ?, ?)",
          "CALL \"KMXVENBL.DLL!dbvEnableDatabaseSP\"('', 'IMGDEMO', ?, ?, ?)",
          "CREATE TABLE DEMO.PICTURES (ID INTEGER, NAME VARCHAR(20), PIC TAVOSYS.RQLIMAGE)",
          "CREATE TABLE DEMO.CLIPS (ID INTEGER, SOUND TAVOSYS.RQLAUDIO, FILM TAVOSYS.RQLVIDEO)",
          "CALL \"KMXIENBL.DLL!dbiEnableTableSP\"('IMGDEMO', 'DEMO', '', 'DEMO.PICTURES', ?, ?, ?)",
          "CALL \"KMXIENBL.DLL!dbiEnableColumnSP\"('IMGDEMO', 'DEMO', 'DEMO.PICTURES', 'PIC', ?, ?, ?)",
          "CALL \"KMXAENBL.DLL!dbaEnableTableSP\"('', 'DEMO.CLIPS', 'IMGDEMO', 'DEMO', ?, ?, ?)",
          "CALL \"KMXAENBL.DLL!dbaEnableColumnSP\"('DEMO.CLIPS', 'SOUND', 'IMGDEMO', 'DEMO', ?, ?, ?)",
          "CALL \"KMXVENBL.DLL!dbvEnableTableSP\"('', 'DEMO.CLIPS', 'IMGDEMO', 'DEMO', ?, ?, ?)",
          "CALL \"KMXVENBL.DLL!dbvEnableColumnSP\"('DEMO.CLIPS', 'FILM', 'IMGDEMO', 'DEMO', ?, ?, ?)"}) {
      const CommandResult r = inst.rql({"sql", kDb, statement});
      ASSERT_EQ(r.status, 0) << statement << "\n" << r.out << r.err;
      ASSERT_EQ(r.out.find("SQLSTATE="), std::string::npos) << statement << "\n" << r.out;
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    removeMediaSetup(kTop);
  }

  // The files the examples name, in the import directory, readable by the servers' account.
  static void makeFiles() {
    const std::string in = kTop + "/import/";
    const std::string clip =
        "-f lavfi -i testsrc=size=352x240:rate=30000/1001:duration=6 -c:v mpeg1video -b:v 1500k -minrate "
        "1500k "
        "-maxrate 1500k -bufsize 327680 -f mpeg1video ";
    for (const std::string& cmd :
         {"ppmmake rgb:ff/20/20 64 48 | ppmtobmp -bpp 24 > " + in + "sky.bmp",
          "ppmmake rgb:20/20/ff 64 48 | ppmtobmp -bpp 24 > " + in + "sky2.bmp",
          "ppmmake rgb:20/ff/20 16 12 | ppmtogif > " + in + "thumb.gif",
          "ppmmake rgb:80/80/80 64 48 | pnmtojpeg > " + in + "grey.jpg",
          "sox -n -r 8000 -b 16 -c 1 " + in + "tone.wav synth 1 sine 440",
          "sox -n -r 8000 -b 16 -c 1 " + in + "tone2.wav synth 1 sine 880",
          "ffmpeg -v error -y " + clip + in + "walk.mpg", "ffmpeg -v error -y " + clip + in + "walk2.mpg"}) {
      ASSERT_EQ(std::system(("bash -c '" + cmd + "' 2>/dev/null").c_str()), 0) << cmd;
    }
    for (const char* f :
         {"sky.bmp", "sky2.bmp", "thumb.gif", "grey.jpg", "tone.wav", "tone2.wav", "walk.mpg", "walk2.mpg"})
      ::chmod((in + f).c_str(), 0644);
  }

  // The host variables of the page's examples, as literals: the content of a file cut in two for
  // the examples that import in two parts.
  static std::string withLiterals(std::string statement) {
    const std::string in = kTop + "/import/";
    const std::pair<const char*, std::function<std::string()>> vars[] = {
        {":bmphead", [&] { return blobLiteral(fileBytes(in + "sky.bmp").substr(0, 1000)); }},
        {":bmprest", [&] { return blobLiteral(fileBytes(in + "sky.bmp").substr(1000)); }},
        {":wavrest", [&] { return blobLiteral(fileBytes(in + "tone.wav").substr(9000)); }},
        {":greyjpg", [&] { return blobLiteral(fileBytes(in + "grey.jpg")); }},
        {":mpgpart", [&] { return blobLiteral(fileBytes(in + "walk.mpg").substr(0, 4000)); }},
        {":handle",
         [] {
           Connection c(kDb);
           return "'" + c.scalar("SELECT CAST(PIC AS VARCHAR(250)) FROM DEMO.PICTURES WHERE ID = 1") + "'";
         }},
    };
    for (const auto& v : vars) {
      const std::string name = v.first;
      if (statement.find(name) == std::string::npos) continue;
      const std::string literal = v.second();
      for (size_t at = statement.find(name); at != std::string::npos; at = statement.find(name))
        statement.replace(at, name.size(), literal);
    }
    return statement;
  }

  static KmxsrvProcess* server_;
};

KmxsrvProcess* SqlReference::server_ = nullptr;

TEST_F(SqlReference, EveryExampleAnswersAsThePageSays) {
  ASSERT_NE(server_, nullptr);
  const std::vector<Example> examples = runOrder(pageExamples());
  ASSERT_FALSE(examples.empty()) << SQL_PAGE;
  // Every answer of the table is one the page still gives an example of.
  for (const Answer& a : kAnswers) {
    bool found = false;
    for (const Example& e : examples) found = found || e.statement.find(a.statementPart) != std::string::npos;
    EXPECT_TRUE(found) << "no example of docs/SQL.md holds " << a.statementPart;
  }
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  for (const Example& e : examples) {
    SCOPED_TRACE(e.section + ": " + e.statement);
    CommandResult r;
    if (e.block) {
      const std::string file = kTop + "/x/block.sql";
      std::ofstream(file) << withLiterals(e.statement);
      r = inst.rql({"sql", kDb, "-f", file});
    } else {
      r = inst.rql({"sql", kDb, withLiterals(e.statement)});
    }
    const Answer* a = answerOf(e.statement);
    const std::string all = r.out + r.err;
    if (a && std::string(a->text).find("SQLSTATE=") == 0) {
      EXPECT_NE(all.find(a->text), std::string::npos) << all;
      continue;
    }
    EXPECT_EQ(r.status, 0) << all;
    EXPECT_EQ(all.find("SQLSTATE="), std::string::npos) << all;
    if (a) {
      EXPECT_NE(all.find(a->text), std::string::npos) << all;
      if (*a->absent) {
        EXPECT_EQ(all.find(a->absent), std::string::npos) << all;
      }
    }
    if (e.statement.rfind("CALL", 0) == 0) {
      const std::vector<std::string> codes = returnCodes(e.statement, r.out);
      EXPECT_FALSE(codes.empty()) << all;
      for (const std::string& code : codes) {
        EXPECT_EQ(code, a && *a->code ? a->code : "0") << all;
      }
    }
  }
}

}  // namespace
}  // namespace kmx::rql::test
