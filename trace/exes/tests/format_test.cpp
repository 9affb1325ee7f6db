// format_test.cpp: kmxtrc FORMAT on fixed inputs: the checked-in trace file against its
// hand-written text by every input and output path, and the edge cases of the format.
#include "trace_test_env.h"

namespace kmx::trace::test {
namespace {

const std::string kFixedTrc = std::string(TRACE_FIXTURES) + "/fixed.trc";
const std::string kFixedTxt = std::string(TRACE_FIXTURES) + "/fixed.txt";

// The same expected text must come out by three paths: file to standard output, standard input to
// standard output, and file to file. The command word is typed as FORMAT, format and Format, so it
// is matched without regard to case.
TEST_F(TraceEnv, FormatsTheFixedFileByEveryPath) {
  const std::string expected = readFile(kFixedTxt);
  Result toStdout = kmxtrc("FORMAT " + shellQuote(kFixedTrc));
  EXPECT_EQ(toStdout.rc, 0);
  EXPECT_EQ(toStdout.out, expected);

  Result fromStdin = kmxtrc("format < " + shellQuote(kFixedTrc));
  EXPECT_EQ(fromStdin.rc, 0);
  EXPECT_EQ(fromStdin.out, expected);

  const std::string out = root_ + "/out.txt";
  writeFile(out, std::string(5000, 'z'));  // an existing output file is emptied first
  Result toFile = kmxtrc("Format " + shellQuote(kFixedTrc) + " " + shellQuote(out));
  EXPECT_EQ(toFile.rc, 0);
  // With an output file named, nothing may reach standard output.
  EXPECT_EQ(toFile.out, "");
  EXPECT_EQ(readFile(out), expected);
}

struct FormatCase {
  const char* name;
  std::string input;
  std::string output;  // "@" stands for the input file's name
  // The exit code kmxtrc must end with.
  int rc;
};

// Lets the test framework show a case by its name instead of its raw bytes.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

// One expected hex-dump line: a tab, the hex text padded to 32 columns, four blanks, then the
// characters padded to 16 and a line feed. For "f5" and "." that is 30 blanks after the hex and 15
// after the dot. hex must be at most 32 characters and chars at most 16.
std::string dumpLine(const std::string& hex, const std::string& chars) {
  return "\t" + hex + std::string(32 - hex.size(), ' ') + "    " + chars +
         std::string(16 - chars.size(), ' ') + "\n";
}

// The text of the record entry below. In the words {8, 7, 0, 3, 7}, the first word 8 gives
// fnc/entry, then pid 7 and tid 0, component 3 gives image, and function 7 gives _dbiTestSP.
const std::string kEntryLine = "pid: 7; tid: 0; type: fnc/entry; component: image; function: _dbiTestSP;\n";
// "@" is replaced by the input file's path in each case.
const std::string kReadError = "KMX0194E: The system cannot read from file \"@\".\n";

std::vector<FormatCase> formatCases() {
  // A whole fnc/entry record of five 32-bit words (20 bytes). Cases put it before a bad record to
  // show that the good record's text is written before the error and exit code 1.
  const std::string entry = words({8, 7, 0, 3, 7});
  return {
      {"Empty", "", "", 0},
      {"DataOfLengthZero", words({1, 7, 0, 1, 1, 9, 0}),
       "pid: 7; tid: 0; type: api/data; component: base; function: _BESTGETREMARKS; trace point: 9 data "
       "size: 0 "
       "bytes\n",
       0},
      {"ByteF5", words({4, 7, 0, 6, 19, 1, 1}) + "\xF5",
       "pid: 7; tid: 0; type: cei/data; component: video; function: udfPrepareVideo; trace point: 1 data "
       "size: 1 "
       "bytes\n" +
           dumpLine("f5", "."),
       0},
      {"NegativeNumbers", words({6, -1, -2, 2, 31, -2147483647 - 1}),
       "pid: -1; tid: -2; type: cei/retcode; component: audio; function: <unknown>;\nreturn code: "
       "-2147483648;\n",
       0},
      {"UnknownComponentAndImageLocator", words({2, 7, 0, 77, 1}) + words({2, 7, 0, 3, 35}),
       "pid: 7; tid: 0; type: api/entry; component: <unknown>; function: <unknown>;\n"
       "pid: 7; tid: 0; type: api/entry; component: image; function: <unknown>;\n",
       0},
      {"FirstWordTen", words({10, 7, 0, 1, 1}), "KMX0198E: The trace code 10 in the input file is unknown.\n",
       1},
      {"UnknownAfterGoodRecord", entry + words({0}) + entry,
       kEntryLine + "KMX0198E: The trace code 0 in the input file is unknown.\n", 1},
      {"RecordCutShort", entry + words({8, 7, 0}), kEntryLine + kReadError, 1},
      {"TypeWordCutShort", entry + "\x02\x00", kEntryLine + kReadError, 1},
      {"DataCutShort", entry + words({1, 7, 0, 1, 1, 1, 20}) + "abc", kEntryLine + kReadError, 1},
      {"HugeDataLength", entry + words({1, 7, 0, 1, 1, 1, 2147483647}) + "abc", kEntryLine + kReadError, 1},
      {"NegativeDataLength", entry + words({1, 7, 0, 1, 1, 1, -5}) + "abcde", kEntryLine + kReadError, 1},
  };
}

class Format : public TraceEnv, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(Format, WritesTheTextOfEachRecord) {
  const FormatCase& c = GetParam();
  // Each case writes its input to the same file in the test's own directory.
  const std::string in = root_ + "/in.trc";
  writeFile(in, c.input);
  Result r = kmxtrc("FORMAT " + shellQuote(in));
  EXPECT_EQ(r.rc, c.rc);
  std::string expected = c.output;
  // Each "@" becomes the input path. The search goes on after the inserted path, so an "@" within
  // the path is never replaced again.
  for (size_t at = expected.find('@'); at != std::string::npos; at = expected.find('@', at + in.size()))
    expected.replace(at, 1, in);
  EXPECT_EQ(r.out, expected);
}

// Each instance is named by its case name, so the names must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Kmxtrc, Format, ::testing::ValuesIn(formatCases()),
                         [](const ::testing::TestParamInfo<FormatCase>& i) {
                           return std::string(i.param.name);
                         });

// Each names the file and says why, and ends with exit code 1.
TEST_F(TraceEnv, FormatReportsFilesItCannotOpen) {
  // An input that does not exist gives KMX0194E and then the system's reason for that path.
  const std::string missing = root_ + "/missing.trc";
  Result in = kmxtrc("FORMAT " + shellQuote(missing));
  EXPECT_EQ(in.rc, 1);
  EXPECT_EQ(in.out, "KMX0194E: The system cannot read from file \"" + missing + "\".\nkmxtrc: " + missing +
                        ": No such file or directory\n");

  // A directory opens for reading; it is refused, not formatted as an empty trace.
  Result dir = kmxtrc("FORMAT " + shellQuote(root_));
  EXPECT_EQ(dir.rc, 1);
  EXPECT_EQ(dir.out, "KMX0194E: The system cannot read from file \"" + root_ + "\".\nkmxtrc: " + root_ +
                         ": Is a directory\n");

  // An output under directories that do not exist gives KMX0193E, the write message, not the read
  // one.
  const std::string badOut = root_ + "/no/such/dir/out.txt";
  Result out = kmxtrc("FORMAT " + shellQuote(kFixedTrc) + " " + shellQuote(badOut));
  EXPECT_EQ(out.rc, 1);
  EXPECT_EQ(out.out, "KMX0193E: The system cannot write to file \"" + badOut + "\".\nkmxtrc: " + badOut +
                         ": No such file or directory\n");

  // Output that cannot be written whole (a full device) fails too.
  Result full = kmxtrc("FORMAT " + shellQuote(kFixedTrc) + " /dev/full");
  EXPECT_EQ(full.rc, 1);
  EXPECT_EQ(full.out,
            "KMX0193E: The system cannot write to file \"/dev/full\".\nkmxtrc: /dev/full: No space left on "
            "device\n");
}

}  // namespace
}  // namespace kmx::trace::test
