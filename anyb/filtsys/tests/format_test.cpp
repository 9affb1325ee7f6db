// format_test.cpp: formatted output and the scanner, on tables of formats, over a
// memory stream, a file and a chain of filters.

#include <cerrno>
#include <cstdio>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "filtsys_testutil.h"

namespace filtsys_test {
namespace {

// Where the formatted bytes go or come from.
enum class Medium { Memory, File, Filters };

const char* mediumName(Medium m) {
  switch (m) {
    case Medium::Memory:
      return "Memory";
    case Medium::File:
      return "File";
    default:
      return "Filters";
  }
}

// Opens `bytes` for reading on the chosen medium; close() closes every stream opened.
class Source {
 public:
  // Each medium opens the stream to be scanned. The input is copied into bytes_, and for the
  // filter chain its coded form into coded_. Both are members, so they live as long as the Source.
  Source(Medium m, const std::string& bytes, const ScratchDir& dir) : bytes_(bytes) {
    switch (m) {
      case Medium::Memory:
        top_ = memoryStream(bytes_);
        streams_ = {top_};
        break;
      case Medium::File: {
        const std::string path = dir.file("scan.txt");
        writeFile(path, bytes_);
        top_ = F_fopen(path.c_str(), "rb");
        streams_ = {top_};
        break;
      }
      case Medium::Filters: {
        // Stored xor 0x33, read back through two xor coders (0x11 then 0x22).
        coded_ = xorBytes(bytes_, 0x33);
        F_FILE* base = memoryStream(coded_);
        // The coders get the addresses of k1_ and k2_, which are members, so each key lasts as
        // long as the stream that reads it.
        F_FILE* mid = F_ffilter(base, &xorFilter(), &k1_);
        top_ = F_ffilter(mid, &xorFilter(), &k2_);
        // The streams are listed from the top down, so the destructor closes each filter before
        // the stream beneath it.
        streams_ = {top_, mid, base};
        break;
      }
    }
  }
  // Closes in streams_ order. A stream that did not open (for example a file that F_fopen refused)
  // is null and is skipped.
  ~Source() {
    for (F_FILE* f : streams_) {
      if (f != nullptr) F_fclose(f);
    }
  }
  F_FILE* get() const { return top_; }

 private:
  std::string bytes_;
  std::string coded_;
  unsigned char k1_ = 0x11;
  unsigned char k2_ = 0x22;
  F_FILE* top_ = nullptr;
  std::vector<F_FILE*> streams_;
};

// ---- The scanner --------------------------------------------------------------------

struct ScanCase {
  const char* name;
  const char* input;
  // Each case gives a lambda with no captures here, which converts to this plain function pointer.
  std::string (*scan)(F_FILE*);  // runs F_fscanf and describes the result
  const char* expect;            // "result|value|value..."
  int next;                      // the next byte afterwards, -1 at the end
};

// This is the end of the recursion: the result code alone, with no bar.
std::string join(int rc) { return std::to_string(rc); }
template <typename T, typename... Rest>
std::string join(int rc, T v, Rest... rest) {
  std::string s = join(rc, rest...);
  std::string value;
  // A char array passed by value deduces to char*, not const char*. The cases therefore cast their
  // buffers, or to_string would be picked and fail to compile.
  if constexpr (std::is_same_v<T, const char*>) {
    value = v;
  } else {
    value = std::to_string(v);
  }
  const size_t bar = s.find('|');
  return bar == std::string::npos ? s + "|" + value : s.substr(0, bar) + "|" + value + s.substr(bar);
}

const ScanCase kScanCases[] = {
    {"NegativeThenLetter", "  -12x",
     [](F_FILE* f) {
       int a = 0;
       const int rc = F_fscanf(f, "%d", &a);
       return join(rc, a);
     },
     "1|-12", 'x'},
    {"EmptyInput", "",
     [](F_FILE* f) {
       int a = 0;
       const int rc = F_fscanf(f, "%d", &a);
       return join(rc);
     },
     "-1", -1},
    {"LetterFirst", "abc",
     [](F_FILE* f) {
       int a = 0;
       const int rc = F_fscanf(f, "%d", &a);
       return join(rc);
     },
     "-1", 'a'},
    {"BlanksThenLetter", "  abc",
     [](F_FILE* f) {
       int a = 0;
       const int rc = F_fscanf(f, "%d", &a);
       return join(rc);
     },
     "0", 'a'},
    {"SignWithoutDigits", "-x",
     [](F_FILE* f) {
       int a = 7;
       const int rc = F_fscanf(f, "%d", &a);
       return join(rc, a);
     },
     "0|7", 'x'},
    {"WidthSplitsDigits", "12345",
     [](F_FILE* f) {
       int a = 0, b = 0;
       const int rc = F_fscanf(f, "%3d%d", &a, &b);
       return join(rc, a, b);
     },
     "2|123|45", -1},
    {"SizeLetters", "7 -8 9",
     [](F_FILE* f) {
       short a = 0;
       long b = 0;
       unsigned short c = 0;
       const int rc = F_fscanf(f, "%hd %ld %hu", &a, &b, &c);
       return join(rc, a, b, c);
     },
     "3|7|-8|9", -1},
    {"UnsignedFullRange", "4294967295",
     [](F_FILE* f) {
       unsigned a = 0;
       const int rc = F_fscanf(f, "%u", &a);
       return join(rc, a);
     },
     "1|4294967295", -1},
    {"TwoWords", "hello world\n",
     [](F_FILE* f) {
       char a[16] = "", b[16] = "";
       const int rc = F_fscanf(f, "%s %s", a, b);
       return join(rc, static_cast<const char*>(a), static_cast<const char*>(b));
     },
     "2|hello|world", '\n'},
    {"StringWidth", "abcdef",
     [](F_FILE* f) {
       char a[16] = "", b[16] = "";
       const int rc = F_fscanf(f, "%3s%s", a, b);
       return join(rc, static_cast<const char*>(a), static_cast<const char*>(b));
     },
     "2|abc|def", -1},
    {"CharsKeepBlanks", " xyz",
     [](F_FILE* f) {
       char a[4] = "";
       const int rc = F_fscanf(f, "%2c", a);
       return join(rc, static_cast<const char*>(a));
     },
     "1| x", 'y'},
    {"CharsCutShort", "ab",
     [](F_FILE* f) {
       char a[8] = "";
       const int rc = F_fscanf(f, "%5c", a);
       return join(rc);
     },
     "0", -1},
    {"CountConsumed", "10 20",
     [](F_FILE* f) {
       int a = 0, n = 0, b = 0;
       const int rc = F_fscanf(f, "%d%n %d", &a, &n, &b);
       return join(rc, a, n, b);
     },
     "2|10|2|20", -1},
    {"HexStopsAtNoDigits", "1f zz",
     [](F_FILE* f) {
       unsigned a = 0, b = 5;
       const int rc = F_fscanf(f, "%x %x", &a, &b);
       return join(rc, a, b);
     },
     "1|31|5", 'z'},
    {"HexGivesBackSeveralBytes", "0x1F,5",
     [](F_FILE* f) {
       unsigned a = 0;
       int b = 0;
       const int rc = F_fscanf(f, "%x,%d", &a, &b);
       return join(rc, a, b);
     },
     "2|31|5", -1},
    {"OctalThenNotOctal", "777 8",
     [](F_FILE* f) {
       unsigned a = 0, b = 0;
       const int rc = F_fscanf(f, "%o %o", &a, &b);
       return join(rc, a);
     },
     "1|511", '8'},
    {"FloatAndDouble", "3.25 -1e3x",
     [](F_FILE* f) {
       float a = 0;
       double b = 0;
       const int rc = F_fscanf(f, "%f %lf", &a, &b);
       return join(rc, static_cast<int>(a * 100), static_cast<int>(b));
     },
     "2|325|-1000", 'x'},
    {"FloatOfLetters", "abc",
     [](F_FILE* f) {
       float a = 0;
       const int rc = F_fscanf(f, "%f", &a);
       return join(rc);
     },
     "-1", 'a'},
    {"ExponentForm", "1.5e2",
     [](F_FILE* f) {
       double a = 0;
       const int rc = F_fscanf(f, "%le", &a);
       return join(rc, static_cast<int>(a));
     },
     "1|150", -1},
    {"PercentLiteral", "5%!",
     [](F_FILE* f) {
       int a = 0;
       const int rc = F_fscanf(f, "%d%%", &a);
       return join(rc, a);
     },
     "1|5", '!'},
    {"Suppressed", "5 6",
     [](F_FILE* f) {
       int a = 0;
       const int rc = F_fscanf(f, "%*d %d", &a);
       return join(rc, a);
     },
     "1|6", -1},
    {"UnsupportedConversion", "12",
     [](F_FILE* f) {
       int a = 0;
       const int rc = F_fscanf(f, "%i", &a);
       return join(rc);
     },
     "-1", '1'},
    {"LiteralMismatchAfterInput", "ab",
     [](F_FILE* f) {
       int a = 0;
       const int rc = F_fscanf(f, "ax%d", &a);
       return join(rc);
     },
     "0", 'b'},
    {"BlankInFormatSkipsAllWhitespace", "\n\t 42",
     [](F_FILE* f) {
       char c = 0;
       int a = 0;
       const int rc = F_fscanf(f, " %c%d", &c, &a);
       return join(rc, static_cast<int>(c), a);
     },
     "2|52|2", -1},
};

class ScanTest : public StreamTest, public ::testing::WithParamInterface<std::tuple<Medium, ScanCase>> {
 protected:
  ScratchDir dir_;
};

// Checks the assignments and result through the case's string, then reads one byte to show where
// the scanner stopped.
TEST_P(ScanTest, AssignsStopsAndLeavesTheRest) {
  const auto& [medium, c] = GetParam();
  Source src(medium, c.input, dir_);
  ASSERT_NE(src.get(), nullptr);
  EXPECT_EQ(c.scan(src.get()), c.expect);
  EXPECT_EQ(F_fgetc(src.get()), c.next);
}

// Combines three media with the 24 scan cases, giving 72 tests with names such as
// "File_EmptyInput".
INSTANTIATE_TEST_SUITE_P(Format, ScanTest,
                         ::testing::Combine(::testing::Values(Medium::Memory, Medium::File, Medium::Filters),
                                            ::testing::ValuesIn(kScanCases)),
                         [](const auto& info) {
                           return std::string(mediumName(std::get<0>(info.param))) + "_" +
                                  std::get<1>(info.param).name;
                         });

// A null stream gives -1 and sets errno to F_EBADSTREAM.
TEST_F(StreamTest, ScanOfAClosedStreamFails) {
  int a = 0;
  errno = 0;
  EXPECT_EQ(F_fscanf(nullptr, "%d", &a), -1);
  EXPECT_EQ(errno, F_EBADSTREAM);
}

// Successive scans over more than one buffer of input, where tokens straddle refills.
TEST_F(StreamTest, ScansAcrossBufferRefills) {
  // Builds 400 numbers, i*7919 mod 100000, ending every third one with a newline and the rest with
  // a blank. For example, i = 13 gives 102947 mod 100000 = 2947.
  std::string text;
  for (int i = 0; i < 400; ++i) text += std::to_string(i * 7919 % 100000) + (i % 3 == 0 ? "\n" : " ");
  // Both keys are 0x11, so the two coders cancel and the plain text stored in base reads back
  // unchanged.
  unsigned char k1 = 0x11, k2 = 0x11;
  F_FILE* base = memoryStream(text);
  F_FILE* mid = F_ffilter(base, &xorFilter(), &k1);
  F_FILE* top = F_ffilter(mid, &xorFilter(), &k2);
  ASSERT_NE(top, nullptr);
  for (int i = 0; i < 400; ++i) {
    int v = -1;
    ASSERT_EQ(F_fscanf(top, "%d", &v), 1) << "at " << i;
    EXPECT_EQ(v, i * 7919 % 100000);
  }
  int v = 0;
  // i = 399 is a multiple of 3, so the text ends in a newline.
  EXPECT_EQ(F_fscanf(top, "%d", &v), 0);  // only the last newline was left
  EXPECT_EQ(F_fclose(top), 0);
  EXPECT_EQ(F_fclose(mid), 0);
  EXPECT_EQ(F_fclose(base), 0);
}

// ---- Formatted output ---------------------------------------------------------------

struct PrintCase {
  const char* name;
  int (*print)(F_FILE*);
  std::string expect;
};

// The argument is 900 bytes and the format has 300 literal bytes. They feed the long cases in
// kPrintCases.
const std::string kLongArg(900, 'v');
const std::string kLongFormat = std::string(300, 'f') + "%s";

const PrintCase kPrintCases[] = {
    {"Integers", [](F_FILE* f) { return F_fprintf(f, "%d|%5d|%-4u|%ld", -3, 42, 7u, 1234567890123L); },
     "-3|   42|7   |1234567890123"},
    {"RadixAndChars", [](F_FILE* f) { return F_fprintf(f, "%x %X %o %c%c", 255, 255, 8, 'o', 'k'); },
     "ff FF 10 ok"},
    {"Reals", [](F_FILE* f) { return F_fprintf(f, "%.2f %e %g", 3.14159, 1500.0, 0.5); },
     "3.14 1.500000e+03 0.5"},
    {"Percent", [](F_FILE* f) { return F_fprintf(f, "%%"); }, "%"},
    {"Empty", [](F_FILE* f) { return F_fprintf(f, "%s", ""); }, ""},
    {"LongerThanTheWorkBuffer", [](F_FILE* f) { return F_fprintf(f, "%600s|", "r"); },
     std::string(599, ' ') + "r|"},
    {"LongFormatLongerStill", [](F_FILE* f) { return F_fprintf(f, kLongFormat.c_str(), kLongArg.c_str()); },
     std::string(300, 'f') + kLongArg},
};

class PrintTest : public StreamTest, public ::testing::WithParamInterface<std::tuple<Medium, PrintCase>> {
 protected:
  ScratchDir dir_;
};

// F_fprintf must return the length of the expected text, whichever medium took it.
TEST_P(PrintTest, WritesTheWholeTextAndCountsIt) {
  const auto& [medium, c] = GetParam();
  std::string memory;
  SinkState sink{&memory, -1};
  unsigned char key = 0x44;
  const std::string path = dir_.file("print.txt");
  // The file medium opens through F_fopen with mode "w". The other two media start from a sink
  // that collects into memory.
  F_FILE* base =
      medium == Medium::File ? F_fopen(path.c_str(), "w") : F_ffilter(nullptr, &sinkFilter(), &sink);
  ASSERT_NE(base, nullptr);
  F_FILE* top = medium == Medium::Filters ? F_ffilter(base, &xorFilter(), &key) : base;
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(c.print(top), static_cast<int>(c.expect.size()));
  // The coder is closed before base, the stream it writes through.
  if (top != base) {
    EXPECT_EQ(F_fclose(top), 0);
  }
  EXPECT_EQ(F_fclose(base), 0);
  std::string got = medium == Medium::File ? readFile(path) : memory;
  // Xor with the same key undoes the coder, turning the captured bytes back into plain text.
  if (medium == Medium::Filters) got = xorBytes(got, key);
  EXPECT_EQ(got, c.expect);
}

INSTANTIATE_TEST_SUITE_P(Format, PrintTest,
                         ::testing::Combine(::testing::Values(Medium::Memory, Medium::File, Medium::Filters),
                                            ::testing::ValuesIn(kPrintCases)),
                         [](const auto& info) {
                           return std::string(mediumName(std::get<0>(info.param))) + "_" +
                                  std::get<1>(info.param).name;
                         });

TEST_F(StreamTest, PrintToNoStreamFails) {
  EXPECT_EQ(F_fprintf(nullptr, "x"), -1);
  std::string out;
  // Built like the sink above, but with 3 in place of -1. The test then expects the 600-byte print
  // to report fewer than 600 bytes.
  SinkState sink{&out, 3};
  F_FILE* f = F_ffilter(nullptr, &sinkFilter(), &sink);
  ASSERT_NE(f, nullptr);
  EXPECT_LT(F_fprintf(f, "%600s", "x"), 600);  // a refused write is a short count
  F_fclose(f);
}

}  // namespace
}  // namespace filtsys_test
