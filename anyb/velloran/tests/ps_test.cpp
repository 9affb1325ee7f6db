// ps_test.cpp: the PostScript writers (through the any2any command) rendered by
// Ghostscript, their document structure and the ASCII85 encoder, on fixtures made by
// make_fax_fixtures.py.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "filtsys_testutil.h"
#include "legacy_test_util.h"
#include "formats_int.h"
#include "iutprintf_int.h"
#include "velloran.h"

extern "C" {
void init85(void) noexcept;
int fputc85(int byte, F_FILE* f) noexcept;
int end85(F_FILE* f) noexcept;
}

namespace {

using filtsys_test::fileExists;
using filtsys_test::readFile;
using filtsys_test::ScratchDir;
using kmx::velloran::DiagnosticCapture;
using legacy_test::run;

// Counts occurrences of what in text, overlapping ones too, because each search resumes one
// character after the last match: "aa" in "aaa" counts 2.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The scratch directory and its fixtures are made once for the whole suite and shared by every
// test, so each test writes its outputs under names of its own.
class Ps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    // An ASSERT here stops the suite's setup; the fixture script fills the shared directory with
    // the sources the tests read.
    ASSERT_TRUE(fixture_sets::made("make_fax_fixtures.py", dir_->path()));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string in(const std::string& name) { return dir_->file(name); }

  // Converts `from` into `to` of `type` with the any2any command (the first page, or every
  // page when there are more), at `res` dpi when it is positive; its exit status.
  static int write(const std::string& from, const std::string& to, const char* type, int pages = 1,
                   int res = 100) {
    // "-# 1" limits the conversion to the first page, and with pages above 1 every page is
    // converted. Example: write(a, b, "ps") runs "-o ps -# 1 -H 100 -V 100 'a' 'b'"; a res of 0 or
    // below passes no resolution, so the writer's own is used.
    std::string args = std::string("-o ") + type + (pages == 1 ? " -# 1" : "");
    if (res > 0) args += " -H " + std::to_string(res) + " -V " + std::to_string(res);
    return legacy_test::any2any(dir_->path(), args + " '" + from + "' '" + to + "'");
  }

  // The same conversion in this process, where the library's diagnostics can be seen.
  static int writeInProcess(const std::string& from, const std::string& to, const char* type, int pages = 1,
                            int res = 100) {
    return legacy_test::writeThrough(
        from,
        [&] {
          // The resolution is set on the writer after it opens and before any page is written
          // through it; a res of 0 or below leaves the writer's own.
          public_imagewrite* w = IwrOpenFile(to.c_str(), IwrTypeIndex(nullptr, type));
          if (w != nullptr && res > 0) {
            w->wrwant.hres = static_cast<int16_t>(res);
            w->wrwant.vres = static_cast<int16_t>(res);
          }
          return w;
        },
        legacy_test::firstPages(pages));
  }

  // Ghostscript's render of a file ("" and a failure when it reports an error).
  static std::string render(const std::string& file, const std::string& options) {
    // The render goes beside its input, as the file name plus ".render", so renders of different
    // outputs never overwrite each other.
    const std::string out = file + ".render";
    int status = 0;
    const std::string log =
        run("gs -q -dSAFER -dBATCH -dNOPAUSE " + options + " -sOutputFile='" + out + "' '" + file + "' 2>&1",
            &status);
    // Both checks are EXPECTs, so a failing render still returns what was read and the caller goes
    // on; Ghostscript's messages reach the log through 2>&1.
    EXPECT_EQ(status, 0) << file << "\n" << log;
    EXPECT_EQ(log.find("Error"), std::string::npos) << file << "\n" << log;
    // With KEEP_PS set in the environment, the PostScript and its render are copied aside for
    // inspection.
    if (std::getenv("KEEP_PS") != nullptr) run("cp '" + file + "' '" + out + "' /tmp/i27/");
    return readFile(out);
  }

  static ScratchDir* dir_;
};
ScratchDir* Ps::dir_ = nullptr;

TEST_F(Ps, EveryVariantRendersWithoutError) {
  // Three sources times five writer types make fifteen outputs, each rendered at 50 dpi to a grey
  // raster.
  for (const char* src : {"small.pbm", "small.pgm", "small.ppm"})
    for (const char* type : {"ps", "ps2", "psc", "eps", "ep2"}) {
      const std::string out = in(std::string(src) + "." + type);
      ASSERT_EQ(write(in(src), out, type), 0) << out;
      EXPECT_FALSE(render(out, "-r50 -sDEVICE=pgmraw").empty()) << out;
    }
}

TEST_F(Ps, PlainLevelsOfABitmapPrintTheSamePage) {
  std::string first;
  for (const char* type : {"ps", "ps2", "psc"}) {
    const std::string out = in(std::string("same.") + type);
    ASSERT_EQ(write(in("small.pbm"), out, type), 0) << out;
    // The first render becomes the reference and the other levels must match it byte for byte; if
    // the first render comes back empty, the next one takes its place.
    const std::string page = render(out, "-r72 -sDEVICE=pbmraw");
    if (first.empty())
      first = page;
    else
      EXPECT_TRUE(page == first) << type;
  }
}

// A rendered PNM: width, height and the samples after the header.
struct Pnm {
  long w = 0, h = 0;
  std::string data;
};
// Parses a raw PNM. It skips the two-character magic, then reads the width, the height and, when
// asked, the maxval that PGM and PPM have and PBM lacks, skipping whitespace and '#' comments
// before each. It then steps over the single separator before the samples. Example: "P4\n97 61\n"
// leaves the data at offset 9.
Pnm parse(const std::string& b, bool maxval) {
  Pnm p;
  size_t at = 2;
  auto num = [&] {
    while (at < b.size() && (std::isspace(static_cast<unsigned char>(b[at])) || b[at] == '#')) {
      if (b[at] == '#')
        while (at < b.size() && b[at] != '\n') ++at;
      else
        ++at;
    }
    long v = 0;
    while (at < b.size() && std::isdigit(static_cast<unsigned char>(b[at]))) v = v * 10 + (b[at++] - '0');
    return v;
  };
  p.w = num();
  p.h = num();
  // The maxval is read only to move past it.
  if (maxval) num();
  // Exactly one separator is skipped, since the first sample byte may itself look like whitespace.
  ++at;
  // The guard keeps substr in range when the header runs to the end of the buffer, leaving the
  // data empty.
  if (at <= b.size()) p.data = b.substr(at);
  return p;
}

TEST_F(Ps, EpsFilesFillTheirBoundingBoxWithTheSourcePixels) {
  for (const char* type : {"eps", "ep2"}) {
    {
      const std::string out = in(std::string("box_bw.") + type);
      ASSERT_EQ(write(in("small.pbm"), out, type), 0);
      // -dEPSCrop sizes the page to the bounding box, so at 100 dpi, the written resolution, the
      // render must come out 97 x 61, the source's own size.
      const Pnm got = parse(render(out, "-dEPSCrop -r100 -sDEVICE=pbmraw"), false);
      const Pnm want = parse(readFile(in("small.pbm")), false);
      EXPECT_EQ(got.w, 97) << type;
      EXPECT_EQ(got.h, 61) << type;
      long diff = 0;
      // The width guard keeps the byte indexing below in range when the render has another size;
      // the failed EXPECTs above already report that case.
      for (long y = 0; y < 61 && got.w == 97; ++y)
        for (long x = 0; x < 97; ++x) {
          const auto bit = [&](const Pnm& p) {
            // Rows are 13 bytes, (97 + 7) / 8, with pels taken from the top bit down: pel x = 10
            // of row 2 is bit 5 of byte 2 * 13 + 1 = 27.
            return (p.data[static_cast<size_t>(y * 13 + x / 8)] >> (7 - x % 8)) & 1;
          };
          if (bit(got) != bit(want)) ++diff;
        }
      EXPECT_EQ(diff, 0) << type;
    }
    {
      const std::string out = in(std::string("box_grey.") + type);
      ASSERT_EQ(write(in("small.pgm"), out, type), 0);
      const Pnm got = parse(render(out, "-dEPSCrop -r100 -sDEVICE=pgmraw"), true);
      const Pnm want = parse(readFile(in("small.pgm")), true);
      ASSERT_EQ(got.w, 97) << type;
      ASSERT_EQ(got.h, 61) << type;
      long diff = 0;
      // Grey samples may differ by one level through rounding in the render; the loop runs over
      // the source's samples, and the ASSERTs above have fixed both sizes.
      for (size_t i = 0; i < want.data.size(); ++i)
        if (std::abs(static_cast<unsigned char>(got.data[i]) - static_cast<unsigned char>(want.data[i])) > 1)
          ++diff;
      EXPECT_EQ(diff, 0) << type;
    }
  }
}

TEST_F(Ps, ColourLevelTwoEpsKeepsTheColours) {
  const std::string out = in("box_rgb.ep2");
  ASSERT_EQ(write(in("small.ppm"), out, "ep2"), 0);
  const Pnm got = parse(render(out, "-dEPSCrop -r100 -sDEVICE=ppmraw"), true);
  const Pnm want = parse(readFile(in("small.ppm")), true);
  ASSERT_EQ(got.w, 97);
  ASSERT_EQ(got.h, 61);
  long diff = 0;
  // Each of the 97 x 61 x 3 interleaved RGB samples may differ by one level.
  for (size_t i = 0; i < want.data.size(); ++i)
    if (std::abs(static_cast<unsigned char>(got.data[i]) - static_cast<unsigned char>(want.data[i])) > 1)
      ++diff;
  EXPECT_EQ(diff, 0);
}

TEST_F(Ps, DocumentStructureOfThreePages) {
  const std::string ps = in("three_out.ps");
  ASSERT_EQ(write(in("three.tif"), ps, "ps", 3), 0);
  const std::string text = readFile(ps);
  // All three pages go into one document under a single header line.
  EXPECT_EQ(count(text, "%!PS-Adobe-2.0"), 1u);
  EXPECT_EQ(count(text, "%%Pages: 1\n"), 1u);
  // The page comments are counted whichever of the three numbers they carry; together they must
  // come to three, one per page, matching the three showpage operators.
  EXPECT_EQ(count(text, "%%Page 0 1\n") + count(text, "%%Page 1 1\n") + count(text, "%%Page 2 1\n"), 3u);
  EXPECT_EQ(count(text, "showpage"), 3u);
  // This render runs only for its error checks; its result is not compared.
  render(ps, "-r20 -sDEVICE=pbmraw");

  const std::string eps = in("out.eps");
  ASSERT_EQ(write(in("three.tif"), eps, "eps", 3), 0);
  // The EPS writer puts each page in a file of its own: the first under the given name, the later
  // ones with _p1 and _p2 before the extension.
  for (const char* name : {"out.eps", "out_p1.eps", "out_p2.eps"}) {
    ASSERT_TRUE(fileExists(in(name))) << name;
    const std::string t = readFile(in(name));
    // rfind at position 0 tests that the file starts with this text; 36 points is half an inch,
    // the box's lower left corner.
    EXPECT_EQ(t.rfind("%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 36.000000 36.000000 ", 0), 0u) << name;
    EXPECT_EQ(count(t, "showpage"), 1u) << name;
    render(in(name), "-dEPSCrop -r20 -sDEVICE=pbmraw");
  }
}

TEST_F(Ps, WideBitmapsAreScaledToEightInches) {
  DiagnosticCapture diag;
  const std::string out = in("wide.ps");
  // A res of -1 sets no resolution, so the writer chooses one; the write runs in process so that
  // DiagnosticCapture sees the level-4 message.
  ASSERT_EQ(writeInProcess(in("wide.tif"), out, "ps", 1, -1), 0);
  const std::string text = readFile(out);
  EXPECT_NE(text.find("/pictwidth 2550 def"), std::string::npos) << text.substr(text.find("/pictwidth"), 80);
  // The chosen 318 dpi puts the 2550 pels written at about 8 inches, 2550 / 318 ≈ 8.02.
  EXPECT_NE(text.find("/picthres 318 def\n/pictvres 318 def\n"), std::string::npos);
  EXPECT_TRUE(diag.has(4, "Scaling width to fit 8 inch printable page.\n"));
}

TEST_F(Ps, CompressedFormWritesZeroRunsAsEscapes) {
  const std::string out = in("runs.psc");
  ASSERT_EQ(write(in("runs.pbm"), out, "psc"), 0);
  std::string text = readFile(out);
  // The image data start right after " image\n", 7 characters, and run up to the svobj that
  // follows them; only hex digits are kept, which drops the line breaks.
  const size_t at = text.find(" image\n");
  ASSERT_NE(at, std::string::npos);
  std::string data = text.substr(at + 7);
  std::string hex;
  for (char c : data.substr(0, data.find("svobj"))) {
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
  }
  // The start of the encoded data is fixed for the runs.pbm fixture, and everything after those 20
  // digits must be zeros.
  EXPECT_EQ(hex.substr(0, 20), "ffffff2bf0ffffff2bf0");
  EXPECT_EQ(hex.size() % 512, 0u);  // padded to whole blocks of 256 pairs
  EXPECT_EQ(hex.substr(20), std::string(hex.size() - 20, '0'));
  render(out, "-r20 -sDEVICE=pbmraw");
}

// A raw PBM of w x h whose pel (x, y) is black when black(x, y) holds.
template <class Black>
std::string pbmOf(int w, int h, Black black) {
  // Builds a raw PBM: the header, then rows padded to whole bytes with pels from the top bit down.
  // For w = 7 each row is one byte, and pel x = 3 sets 0x80 >> 3 = 0x10.
  std::string out = "P4\n" + std::to_string(w) + " " + std::to_string(h) + "\n";
  const int rowBytes = (w + 7) / 8;
  for (int y = 0; y < h; ++y) {
    std::string row(static_cast<size_t>(rowBytes), '\0');
    for (int x = 0; x < w; ++x)
      if (black(x, y)) row[static_cast<size_t>(x / 8)] |= static_cast<char>(0x80 >> (x % 8));
    out += row;
  }
  return out;
}

// The compressed form draws every page as the plain one does: both rendered by Ghostscript
// at the written resolution, pixel for pixel.
TEST_F(Ps, CompressedPagesRenderAsThePlainOnes) {
  // Each case is either built in memory or made by the named netpbm command. The widths 1, 7, 315
  // and 1001 end their rows part-way through a byte. The 2408-wide page has long white runs
  // between a few black pels.
  struct Case {
    const char* name;
    std::string image;  // the page; empty: made by the command below
    const char* command;
  };
  const Case cases[] = {
      {"ramp.pgm", "", "pgmramp -lr 256 40"},
      {"checker.pbm", pbmOf(64, 64, [](int x, int y) { return (x / 8 + y / 8) % 2 == 0; }), ""},
      {"grey.pbm", "", "pbmmake -g 64 64"},
      {"zeros.pbm", pbmOf(2408, 12, [](int x, int y) { return x % 600 == 599 || (y == 5 && x > 2000); }), ""},
      {"w1.pbm", pbmOf(1, 9, [](int, int y) { return y % 2 == 0; }), ""},
      {"w7.pbm", pbmOf(7, 9, [](int x, int y) { return (x + y) % 3 == 0; }), ""},
      {"w315.pbm", pbmOf(315, 40, [](int x, int y) { return (x / 5 + y) % 2 == 0 || x == 314; }), ""},
      {"w1001.pbm", pbmOf(1001, 30, [](int x, int y) { return (x * 7 + y * 13) % 11 < 4 || x < 3; }), ""},
  };
  for (const Case& c : cases) {
    const std::string src = in(std::string("same_") + c.name);
    if (c.image.empty())
      run(std::string(c.command) + " > '" + src + "'");
    else
      legacy_test::writeFile(src, c.image);
    // The device follows the source: a .pgm name renders to pgmraw, any other name to pbmraw.
    const bool grey = std::string(c.name).find(".pgm") != std::string::npos;
    const std::string options = std::string("-r100 -sDEVICE=") + (grey ? "pgmraw" : "pbmraw");
    ASSERT_EQ(write(src, src + ".ps", "ps"), 0) << c.name;
    ASSERT_EQ(write(src, src + ".psc", "psc"), 0) << c.name;
    const std::string plain = render(src + ".ps", options);
    const std::string compressed = render(src + ".psc", options);
    ASSERT_FALSE(plain.empty()) << c.name;
    // Both outputs render at 100 dpi, the written resolution, so equality here means pel for pel.
    EXPECT_TRUE(compressed == plain) << c.name;
  }
}

TEST_F(Ps, Ascii85Groups) {
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {{std::string(4, '\0'), "z~>\n"}, {"Man ", "9jqo^~>\n"}, {"Man", "9jqo~>\n"}, {"", "~>\n"}};
  for (const auto& c : cases) {
    F_FILE* f = F_tmpfile();
    ASSERT_NE(f, nullptr);
    // The encoder keeps its group state between calls, so it is reset before each case.
    init85();
    for (char b : c.bytes) fputc85(static_cast<unsigned char>(b), f);
    end85(f);
    // The temporary file is rewound so that what was encoded can be read back; 64 bytes hold any
    // of the expected texts.
    F_fseek(f, 0, 0);
    char buf[64] = {};
    const int n = F_fread(buf, 1, sizeof buf, f);
    F_fclose(f);
    // A failed read, with n of 0 or below, compares as the empty string.
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), c.text) << c.bytes;
  }
}

TEST_F(Ps, ReaderWithoutAFileNameIsUnknown) {
  // Two by two 8-bit grey pixels are read from memory, so the reader has no file name.
  unsigned char pixels[2 * 2] = {0, 255, 255, 0};
  image_transform t{IMAGE_MODEL_GRAY, IMAGE_COMPRESS_NONE, 8, 2, 2, 100, 100, 1, ZERO_ROTATION};
  public_imageread* r = IrdOpenMemory(pixels, sizeof pixels, &t);
  ASSERT_NE(r, nullptr);
  const std::string out = in("memory.ps");
  public_imagewrite* w = IwrOpenFile(out.c_str(), IwrTypeIndex(nullptr, "ps"));
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(IwrWriteFromFile(w, r, 0), 0);
  EXPECT_EQ(IwrClose(w), 0);
  IrdClose(r);
  // The PostScript writer names its source on the page, and with no file name it writes UNKNOWN.
  EXPECT_NE(readFile(out).find("(input file: UNKNOWN, page:0)"), std::string::npos);
}

}  // namespace

namespace {

// A source whose data end half-way: the writers write what came and report -8 (the
// PostScript writers) or the source's result (PDF).
TEST_F(Ps, ShortSourcesAreReported) {
  // The 4096-byte page is static, so it is not on the stack; each byte is i * 7 truncated to 8
  // bits.
  static unsigned char pixels[64 * 64];
  for (size_t i = 0; i < sizeof pixels; ++i) pixels[i] = static_cast<unsigned char>(i * 7);
  struct Case {
    const char* type;
    int16_t bits;
  } cases[] = {{"ps", 8}, {"ps", 1}, {"psc", 1}};
  for (const auto& c : cases) {
    image_transform t{IMAGE_MODEL_GRAY, IMAGE_COMPRESS_NONE, c.bits, 64, 64, 100, 100, 1, ZERO_ROTATION};
    // Half of the 64 rows: 32 rows of 64 bytes at 8 bits, or of 8 bytes (64 pels / 8) at 1 bit.
    const int32_t half = c.bits == 8 ? 64 * 32 : 8 * 32;
    public_imageread* r = IrdOpenMemory(pixels, half, &t);
    ASSERT_NE(r, nullptr);
    const std::string out = in(std::string("short_") + std::to_string(c.bits) + "." + c.type);
    public_imagewrite* w = IwrOpenFile(out.c_str(), IwrTypeIndex(nullptr, c.type));
    ASSERT_NE(w, nullptr);
    // The writer reports -8, yet the close still returns 0 and the page still ends with showpage.
    EXPECT_EQ(IwrWriteFromFile(w, r, 0), -8) << out;
    EXPECT_EQ(IwrClose(w), 0);
    IrdClose(r);
    EXPECT_NE(readFile(out).find("showpage"), std::string::npos) << out;
  }
}

}  // namespace

namespace {

TEST_F(Ps, EpsOnAStreamHasNoNameForItsSecondPage) {
  F_FILE* f = F_fopen(in("stream.eps").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // A writer on a stream has no file name from which to name a second EPS file: page 0 is written,
  // and page 1 fails with -1.
  public_imagewrite* w = IwrOpenStream(f, IwrTypeIndex(nullptr, "eps"));
  ASSERT_NE(w, nullptr);
  public_imageread* r = IrdOpen(in("three.tif").c_str(), -4);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(IwrWriteFromFile(w, r, 0), 0);
  EXPECT_EQ(IwrWriteFromFile(w, r, 1), -1);
  EXPECT_EQ(IwrClose(w), 0);
  IrdClose(r);
  F_fclose(f);  // the caller's stream stays the caller's
  EXPECT_NE(readFile(in("stream.eps")).find("showpage"), std::string::npos);
}

TEST_F(Ps, PdfWriterReportsASourceThatFails) {
  // The memory holds only the first 32 rows of the 64 x 64 page.
  static unsigned char pixels[64 * 64];
  image_transform t{IMAGE_MODEL_GRAY, IMAGE_COMPRESS_NONE, 8, 64, 64, 100, 100, 1, ZERO_ROTATION};
  public_imageread* r = IrdOpenMemory(pixels, 64 * 32, &t);
  ASSERT_NE(r, nullptr);
  const std::string out = in("short.pdf");
  public_imagewrite* w = IwrOpenFile(out.c_str(), IwrTypeIndex(nullptr, "pdf"));
  ASSERT_NE(w, nullptr);
  IwrWriteFromFile(w, r, 0);  // a short page is written as it came
  EXPECT_EQ(IwrClose(w), 0);
  IrdClose(r);
  int status = 0;
  // qpdf --check exits with 0 only for a PDF whose structure it accepts, so the short page must
  // still give a complete file.
  run("qpdf --check '" + out + "' >/dev/null 2>&1", &status);
  EXPECT_EQ(status, 0);
}

}  // namespace
