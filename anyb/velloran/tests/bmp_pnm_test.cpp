// bmp_pnm_test.cpp: the BMP and PNM readers and writers against netpbm and ImageMagick
// on fixtures made by make_bmp_pnm_fixtures.py, and the bad inputs of each.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "filtsys_testutil.h"
#include "legacy_test_util.h"
#include "iutprintf_int.h"
#include "velloran.h"
#include "velrfilt.h"

namespace {

using filtsys_test::readFile;
using filtsys_test::ScratchDir;
using legacy_test::run;

class Fixtures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    ASSERT_TRUE(fixture_sets::made("make_bmp_pnm_fixtures.py", dir_->path()));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string in(const std::string& name) { return dir_->file(name); }

  // Pixels that differ between two images, by ImageMagick's compare (-1: it failed).
  static long differing(const std::string& a, const std::string& b) {
    int status = 0;
    const std::string out = run("compare -metric AE '" + a + "' '" + b + "' null: 2>&1", &status);
    if (out.empty() || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 1)) return -1;
    return std::strtol(out.c_str(), nullptr, 10);
  }

  // Converts `from` (opened by content) to `to` of type `type` through the APIs.
  static int convert(const std::string& from, const std::string& to, const char* type, int pages = 1) {
    return legacy_test::writeThrough(from, legacy_test::writerOf(to, type),
                                     std::vector<int>(static_cast<size_t>(pages), 0));
  }

  static ScratchDir* dir_;
};
ScratchDir* Fixtures::dir_ = nullptr;

// Streams left open by a test (slots 3 and up of the stream table).
int openStreams() { return filtsys_test::openStreams(); }

// The process's open file descriptors.
int openDescriptors() {
  int n = 0;
  for (int fd = 0; fd < 1024; ++fd) n += fcntl(fd, F_GETFD) != -1 ? 1 : 0;
  return n;
}

bool needsOtherFilters() {
  // The byte run-length decoders are built with the coder filters; until then the
  // descriptor refuses every open and has no read operation.
  return VelrDrle8Filter.FilterRead == nullptr && VelrDrle8Filter.FilterReveal == nullptr;
}

}  // namespace

// ---- BMP read: the same pixels as the independent tools' sources -------------------------

struct BmpCase {
  const char* file;
  const char* source;
};

class BmpRead : public Fixtures, public ::testing::WithParamInterface<BmpCase> {};

TEST_P(BmpRead, SamePixelsAsTheSource) {
  const BmpCase& c = GetParam();
  const std::string out = dir_->file(std::string(c.file) + ".ppm");
  ASSERT_EQ(convert(in(c.file), out, "ppm"), 0) << c.file;
  EXPECT_EQ(differing(out, in(c.source)), 0) << c.file;
}

INSTANTIATE_TEST_SUITE_P(Tools, BmpRead,
                         ::testing::Values(BmpCase{"im24.bmp", "src.ppm"}, BmpCase{"im24bmp2.bmp", "src.ppm"},
                                           BmpCase{"os2.bmp", "src.ppm"}, BmpCase{"pal8.bmp", "q50.ppm"},
                                           BmpCase{"pal4.bmp", "q16.ppm"}, BmpCase{"gray8.bmp", "src.pgm"},
                                           BmpCase{"h36.bmp", "src.pgm"}, BmpCase{"h64.bmp", "src.pgm"},
                                           BmpCase{"topdown.bmp", "src.pgm"}));

// Bitmaps of the longer headers, 32-bit pixels, short palettes and RLE4 data read as the
// independent decoder reads them (bmptopnm; ImageMagick for bit fields in another order).
INSTANTIATE_TEST_SUITE_P(
    NewHeaders, BmpRead,
    ::testing::Values(BmpCase{"im124.bmp", "im124.ref.ppm"}, BmpCase{"h108.bmp", "h108.ref.ppm"},
                      BmpCase{"rgb32.bmp", "rgb32.ref.ppm"}, BmpCase{"im32a.bmp", "im32a.ref.ppm"},
                      BmpCase{"bf40.bmp", "bf40.ref.ppm"}, BmpCase{"bf124.bmp", "bf124.ref.ppm"},
                      BmpCase{"pal2.bmp", "pal2.ref.ppm"}, BmpCase{"rle4.bmp", "rle4.ref.ppm"},
                      BmpCase{"pal4_9x11.bmp", "pal4_9x11.ref.ppm"}));

// 1-bit files of both tools (palette black, white; white pixels 1 bits) read as their
// source PBM: the photometric comes from the palette.
TEST_F(Fixtures, OneBitBmpOfEitherToolReadsAsItsSource) {
  for (const char* f : {"im1.bmp", "pbm1.bmp"}) {
    const std::string out = dir_->file(std::string(f) + ".pbm");
    ASSERT_EQ(convert(in(f), out, "pbm"), 0) << f;
    EXPECT_EQ(differing(out, in("src.pbm")), 0) << f;
  }
}

TEST_F(Fixtures, PagesOfBmpFilesDescribeTheirModel) {
  struct Want {
    const char* file;
    int16_t nplanes;
    int32_t model;
    int32_t format;
  };
  for (const Want& w : {Want{"gray8.bmp", 1, IMAGE_MODEL_GRAY, IMAGE_COMPRESS_NONE},
                        Want{"pal8.bmp", 2, IMAGE_MODEL_RGBLUT, IMAGE_COMPRESS_NONE},
                        Want{"im24.bmp", 3, IMAGE_MODEL_RGB, IMAGE_COMPRESS_NONE},
                        Want{"rle8.bmp", 2, IMAGE_MODEL_RGBLUT, IMAGE_COMPRESS_RLE8}}) {
    public_imageread* r = IrdOpen(in(w.file).c_str(), IrdTypeIndex(nullptr, "bmp"));
    ASSERT_NE(r, nullptr) << w.file;
    image_page* pg = IrdPosition(r, 0);
    ASSERT_NE(pg, nullptr) << w.file;
    EXPECT_EQ(pg->type, 27);
    EXPECT_EQ(pg->subtype, 1);
    EXPECT_EQ(pg->nplanes, w.nplanes) << w.file;
    EXPECT_EQ(pg->initials[0].model, w.model) << w.file;
    EXPECT_EQ(pg->initials[0].format, w.format) << w.file;
    EXPECT_EQ(pg->initials[0].hres, 100);
    EXPECT_EQ(pg->initials[0].width, 97);
    if (w.model == IMAGE_MODEL_RGBLUT) {
      EXPECT_EQ(pg->finals[1].width, 3);
      EXPECT_EQ(pg->finals[1].height, 256);
    }
    EXPECT_EQ(IrdClose(r), 0);
  }
}

// The sizes of the headers after the 12-byte one are 32-bit: a page wider than 16 bits hold is
// read at its width, every pixel of it.
TEST_F(Fixtures, APageWiderThan65535ReadsAtItsWidth) {
  public_imageread* r = IrdOpen(in("wide24.bmp").c_str(), IrdTypeIndex(nullptr, "bmp"));
  ASSERT_NE(r, nullptr);
  image_page* pg = IrdPosition(r, 0);
  ASSERT_NE(pg, nullptr);
  EXPECT_EQ(pg->initials[0].width, 70000);
  EXPECT_EQ(pg->initials[0].height, 2);
  std::vector<unsigned char> buf(4096);
  long total = 0;
  for (int n; (n = IrdRead(r, buf.data(), static_cast<int32_t>(buf.size()))) > 0;) total += n;
  EXPECT_EQ(total, 2 * 70000);  // the red plane
  EXPECT_EQ(IrdClose(r), 0);
}

TEST_F(Fixtures, Rle8BmpReadsThroughTheCoreDecoder) {
  if (needsOtherFilters()) GTEST_SKIP() << "needs the RLE8 decode filter";
  const std::string out = dir_->file("rle8.ppm");
  ASSERT_EQ(convert(in("rle8.bmp"), out, "ppm"), 0);
  EXPECT_EQ(differing(out, in("q50.ppm")), 0);
  // A palette of the two entries its colours-used count says.
  ASSERT_EQ(convert(in("pal2rle8.bmp"), dir_->file("pal2rle8.ppm"), "ppm"), 0);
  EXPECT_EQ(differing(dir_->file("pal2rle8.ppm"), in("pal2rle8.ref.ppm")), 0);
}

TEST_F(Fixtures, ComponentsOfAnRgbPageMayBeReadInterleaved) {
  for (const char* f : {"im24.bmp", "src.ppm", "plain.ppm"}) {
    std::vector<std::string> whole(3);
    std::vector<std::string> pieces(3);
    public_imageread* r = IrdOpen(in(f).c_str(), -4);
    ASSERT_NE(r, nullptr) << f;
    ASSERT_NE(IrdPosition(r, 0), nullptr);
    unsigned char buf[100000];
    for (int p = 0; p < 3; ++p) {
      IrdSetPlane(r, p);
      const int n = IrdRead(r, buf, sizeof buf);
      whole[p].assign(reinterpret_cast<char*>(buf), static_cast<size_t>(std::max(n, 0)));
    }
    ASSERT_NE(IrdPosition(r, 0), nullptr);
    for (bool more = true; more;) {
      more = false;
      for (int p : {2, 0, 1}) {
        IrdSetPlane(r, p);
        const int n = IrdRead(r, buf, 100);
        if (n > 0) pieces[p].append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
        more = more || n == 100;
      }
    }
    for (int p = 0; p < 3; ++p) {
      EXPECT_EQ(whole[p].size(), 97u * 61u) << f << " plane " << p;
      EXPECT_EQ(pieces[p], whole[p]) << f << " plane " << p;
    }
    IrdClose(r);
  }
}

// ---- BMP write -------------------------------------------------------------------------------

TEST_F(Fixtures, OurBmpOfEachSourceIsSeenAlikeByTheTools) {
  for (const char* src : {"src.ppm", "src.pgm", "src.pbm"}) {
    const std::string ours = dir_->file(std::string("ours_") + src + ".bmp");
    ASSERT_EQ(convert(in(src), ours, "bmp"), 0) << src;
    const std::string bytes = readFile(ours);
    ASSERT_GE(bytes.size(), 26u);
    EXPECT_EQ(bytes.substr(0, 2), "BM");
    EXPECT_EQ(static_cast<unsigned char>(bytes[14]), 12u) << "core header";
    const std::string viaNetpbm = dir_->file(std::string("np_") + src);
    int status = 0;
    run("bmptopnm '" + ours + "' > '" + viaNetpbm + "' 2>/dev/null", &status);
    EXPECT_EQ(status, 0) << src;
    EXPECT_EQ(differing(viaNetpbm, in(src)), 0) << src;
    EXPECT_EQ(differing(ours, in(src)), 0) << src;
    // Read back by our reader: the same pixels, bit values kept for the bitmap.
    const std::string back = dir_->file(std::string("back_") + src);
    ASSERT_EQ(convert(ours, back, src + 4), 0);
    EXPECT_EQ(differing(back, in(src)), 0) << src;
  }
}

TEST_F(Fixtures, ASecondPageIsASecondCompleteBitmap) {
  const std::string ours = dir_->file("two.bmp");
  ASSERT_EQ(convert(in("src.pgm"), ours, "bmp", 2), 0);
  const std::string bytes = readFile(ours);
  ASSERT_EQ(bytes.size() % 2, 0u);
  EXPECT_EQ(bytes.substr(0, bytes.size() / 2), bytes.substr(bytes.size() / 2));
}

// ---- PNM ---------------------------------------------------------------------------------------

TEST_F(Fixtures, PlainAndRawPnmReadAsTheirSource) {
  struct Case {
    const char* file;
    const char* type;
    const char* source;
  };
  for (const Case& c : {Case{"plain.ppm", "ppm", "src.ppm"}, Case{"plain.pgm", "pgm", "src.pgm"},
                        Case{"plain.pbm", "pbm", "src.pbm"}, Case{"src.ppm", "ppm", "src.ppm"},
                        Case{"src.pgm", "pgm", "src.pgm"}, Case{"src.pbm", "pbm", "src.pbm"},
                        Case{"comments.ppm", "ppm", "src.ppm"}}) {
    const std::string out = dir_->file(std::string("rt_") + c.file);
    ASSERT_EQ(convert(in(c.file), out, c.type), 0) << c.file;
    EXPECT_EQ(differing(out, in(c.source)), 0) << c.file;
    int status = 0;
    run("pamfile '" + out + "' >/dev/null 2>&1", &status);
    EXPECT_EQ(status, 0) << c.file;
  }
  EXPECT_EQ(readFile(dir_->file("rt_src.ppm")).substr(0, 13), "P6 97 61 255\n");
  EXPECT_EQ(readFile(dir_->file("rt_src.pbm")).substr(0, 9), "P4 97 61\n");
}

TEST_F(Fixtures, PnmSamplesAreScaledAsTheFormDemands) {
  struct Case {
    const char* file;
    int plane;
    std::string want;
  };
  for (const Case& c : {Case{"p2max15.pgm", 0, std::string("\x00\xff\x55\x88", 4)},
                        Case{"p3max65535.ppm", 0, std::string("\xff\x12", 2)},
                        Case{"p3max65535.ppm", 1, std::string("\x01\x56", 2)},
                        Case{"p3max15.ppm", 0, std::string("\xff\x77", 2)},
                        Case{"raw16.pgm", 0, std::string("\x12\xab\xff", 3)}}) {
    public_imageread* r = IrdOpen(in(c.file).c_str(), -4);
    ASSERT_NE(r, nullptr) << c.file;
    ASSERT_NE(IrdPosition(r, 0), nullptr);
    ASSERT_NE(IrdSetPlane(r, c.plane), nullptr);
    unsigned char buf[16];
    const int n = IrdRead(r, buf, sizeof buf);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(std::max(n, 0))), c.want)
        << c.file;
    IrdClose(r);
  }
}

// Maximum values below and above 255, raw and plain, made by pnmdepth: the samples as
// netpbm scales them to 255 (rounded).
TEST_F(Fixtures, PnmOfAnyMaximumReadsAsNetpbmScalesIt) {
  for (const char* depth : {"15", "100", "65535"}) {
    for (const char* ext : {"ppm", "pgm"}) {
      const std::string name = std::string("d") + depth + "." + ext;
      for (const std::string& file : {name, "plain_" + name}) {
        const std::string out = dir_->file("scaled_" + file);
        ASSERT_EQ(convert(in(file), out, ext), 0) << file;
        EXPECT_EQ(legacy_test::readPnm(out).raster, legacy_test::readPnm(in(name + ".ref")).raster) << file;
      }
    }
  }
}

TEST_F(Fixtures, TwoPagesGiveTwoImagesOneAfterTheOther) {
  for (const char* src : {"src.ppm", "src.pbm"}) {
    const std::string out = dir_->file(std::string("two_") + src);
    ASSERT_EQ(convert(in(src), out, src + 4, 2), 0);
    const std::string bytes = readFile(out);
    EXPECT_EQ(bytes.substr(0, bytes.size() / 2), bytes.substr(bytes.size() / 2)) << src;
    const std::string images = run("pamfile -allimages '" + out + "' 2>&1");
    EXPECT_EQ(std::count(images.begin(), images.end(), '\n'), 2) << images;
    // Our reader delivers the first image only, never the bytes of the second.
    public_imageread* r = IrdOpen(out.c_str(), -4);
    ASSERT_NE(r, nullptr);
    ASSERT_NE(IrdPosition(r, 0), nullptr);
    std::vector<unsigned char> buf(bytes.size());
    EXPECT_EQ(IrdRead(r, buf.data(), static_cast<int32_t>(buf.size())),
              std::string(src) == "src.ppm" ? 97 * 61 : 13 * 61);
    IrdClose(r);
  }
}

// ---- Bad input -----------------------------------------------------------------------------------

TEST_F(Fixtures, BadHeadersFailTheOpenWithTheirMessage) {
  struct Case {
    const char* file;
    const char* message;  // null: refused without a message
  };
  for (const Case& c :
       {Case{"short.bmp", "Read of header failed\n"}, Case{"bx.bmp", "Expected flag of 4d42 got 5842.\n"},
        Case{"fix20.bmp", "Unexpected cb size of 20.\n"}, Case{"nplanes2.bmp", "Expected 1 plane, got 2.\n"},
        Case{"comp2_64.bmp", nullptr}, Case{"p7.ppm", nullptr}, Case{"cutnumber.pgm", nullptr},
        Case{"maxval0.pgm", nullptr}}) {
    const int before = openStreams();
    const int fds = openDescriptors();
    kmx::velloran::DiagnosticCapture diags;
    const std::string name = in(c.file);
    const std::string ext = name.substr(name.size() - 3);
    public_imageread* r = IrdOpen(name.c_str(), IrdTypeIndex(nullptr, ext.c_str()));
    EXPECT_EQ(r, nullptr) << c.file;
    if (r != nullptr) IrdClose(r);
    if (c.message != nullptr) {
      EXPECT_TRUE(diags.has(8, c.message)) << c.file;
    }
    EXPECT_EQ(openStreams(), before) << c.file << " left a stream open";
    EXPECT_EQ(openDescriptors(), fds) << c.file << " left a file open";
  }
}

// Data that ends before the page the header declares (a file cut short, a bitmap offset past
// the end, samples that are not numbers): the read delivers what the file holds, then fails
// with -8, and so does the conversion, instead of zeroing the rows the file lacks.
TEST_F(Fixtures, DataThatEndsEarlyFailsTheReadAndTheConversion) {
  for (const char* f : {"bitoff_past_end.bmp", "cut_rows.bmp", "shortrow.pbm", "letters.ppm"}) {
    public_imageread* r = IrdOpen(in(f).c_str(), -4);
    ASSERT_NE(r, nullptr) << f;
    image_page* pg = IrdPosition(r, 0);
    ASSERT_NE(pg, nullptr) << f;
    const int64_t full = pg->final.bitsPerSample == 1 ? (pg->final.width + 7) / 8 * int64_t{pg->final.height}
                                                      : int64_t{pg->final.width} * pg->final.height;
    std::vector<unsigned char> buf(static_cast<size_t>(full) + 16, 0xEE);
    // What the file holds (nothing when the missing rows come first), then the failure.
    int n = IrdRead(r, buf.data(), static_cast<int32_t>(buf.size()));
    if (n >= 0) {
      EXPECT_LT(n, full) << f;
      n = IrdRead(r, buf.data(), static_cast<int32_t>(buf.size()));
    }
    EXPECT_EQ(n, -8) << f;
    IrdClose(r);
  }
  EXPECT_EQ(convert(in("cut_rows.bmp"), dir_->file("cut.bmp"), "bmp"), -8);
}

TEST_F(Fixtures, ADepthNoReaderServesOpensButDoesNotPosition) {
  public_imageread* r = IrdOpen(in("depth16.bmp").c_str(), -4);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(IrdPosition(r, 0), nullptr);
  unsigned char buf[16];
  EXPECT_LT(IrdRead(r, buf, sizeof buf), 0);  // nothing is read from a page that failed
  IrdClose(r);
}

// Huge declared pages are refused at the open (the BMP reader) or at positioning, before
// anything is allocated for them; run in a child whose address space is capped.
TEST_F(Fixtures, HugeDeclaredPagesAreRefusedByTheLimits) {
  for (const char* f : {"huge24.bmp", "hugerle8.bmp", "huge.ppm"}) {
    const std::string name = in(f);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
#ifndef __SANITIZE_ADDRESS__  // the address sanitizer reserves more address space than this
      rlimit lim{};
      lim.rlim_cur = lim.rlim_max = 1024UL * 1024 * 1024;  // far below what the pages declare
      setrlimit(RLIMIT_AS, &lim);
#endif
      public_imageread* r = IrdOpen(name.c_str(), -4);
      if (r == nullptr) _exit(std::string(f) == "huge.ppm" ? 2 : 0);
      const bool refused = IrdPosition(r, 0) == nullptr;
      const std::string out = name + ".out.ppm";
      public_imagewrite* w = IwrOpenFile(out.c_str(), IwrTypeIndex(nullptr, "ppm"));
      const int rc = IwrWriteFromFile(w, r, 0);
      IwrClose(w);
      IrdClose(r);
      _exit(refused && rc == -6 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << f;
    EXPECT_EQ(WEXITSTATUS(status), 0) << f;
  }
}

TEST_F(Fixtures, RleRunsPastThePlaneFillItAndWriteNothingBeyond) {
  if (needsOtherFilters()) GTEST_SKIP() << "needs the RLE8 decode filter";
  public_imageread* r = IrdOpen(in("rle8_overrun.bmp").c_str(), -4);
  ASSERT_NE(r, nullptr);
  image_transform gray{};
  IrdClearTransform(r, &gray);
  gray.model = IMAGE_MODEL_GRAY;
  gray.format = IMAGE_COMPRESS_NONE;
  IrdReplaceTransform(r, &gray);
  ASSERT_NE(IrdPosition(r, 0), nullptr);
  unsigned char buf[64];
  std::fill(std::begin(buf), std::end(buf), 0xEE);
  const int n = IrdRead(r, buf, sizeof buf);
  EXPECT_EQ(n, 8);
  EXPECT_EQ(buf[8], 0xEE);
  IrdClose(r);
}

TEST_F(Fixtures, OpeningFallsBackToTheContentAndRefusesBadIndexes) {
  // A PPM named as a bitmap is opened by its content; a row without a reader and a file
  // no sniffer accepts give nothing; indexes outside the table are refused.
  public_imageread* r = IrdOpen(in("src.ppm").c_str(), IrdTypeIndex(nullptr, "bmp"));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->image_code, 31);
  IrdClose(r);
  r = IrdOpen(in("src.pgm").c_str(), -4);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->image_code, 32);
  IrdClose(r);
  EXPECT_EQ(IrdOpen(in("p7.ppm").c_str(), findtype("fpx")), nullptr);
  EXPECT_EQ(IrdOpen(in("src.ppm").c_str(), -2), nullptr);
  EXPECT_EQ(IrdOpen(in("src.ppm").c_str(), IMAGETABLE_ROWS), nullptr);
}

// A quarter turn asked of the reader gives ImageMagick's "-rotate 90".
TEST_F(Fixtures, AQuarterTurnEqualsImageMagicks) {
  for (const char* src : {"src.pgm", "src.pbm"}) {
    if (std::string(src) == "src.pbm" && VelrRunRotateFilter.FilterRead == nullptr)
      continue;  // run-end filters
    const std::string ours = dir_->file(std::string("cw_") + src);
    public_imageread* r = IrdOpen(in(src).c_str(), -4);
    ASSERT_NE(r, nullptr);
    public_imagewrite* w = IwrOpenFile(ours.c_str(), IwrTypeIndex(nullptr, src + 4));
    ASSERT_NE(w, nullptr);
    w->wrwant.orient = RIGHT_NINETY;
    EXPECT_EQ(IwrWriteFromFile(w, r, 0), 0);
    EXPECT_EQ(IwrClose(w), 0);
    IrdClose(r);
    const std::string theirs = dir_->file(std::string("im_cw_") + src);
    int status = 0;
    run("convert '" + in(src) + "' -rotate 90 '" + theirs + "'", &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(differing(ours, theirs), 0) << src;
  }
}

// Palette pages are written with their palette: 8 bits per pixel, 256 entries.
TEST_F(Fixtures, PalettePagesKeepTheirColoursThroughOurBmp) {
  for (const BmpCase& c : {BmpCase{"pal8.bmp", "q50.ppm"}, BmpCase{"pal4.bmp", "q16.ppm"}}) {
    const std::string ours = dir_->file(std::string("ours_") + c.file);
    ASSERT_EQ(convert(in(c.file), ours, "bmp"), 0) << c.file;
    const std::string bytes = readFile(ours);
    ASSERT_GE(bytes.size(), 26u);
    EXPECT_EQ(static_cast<unsigned char>(bytes[24]), 8u) << c.file;
    EXPECT_EQ(differing(ours, in(c.source)), 0) << c.file;
  }
}

// ---- Refusals and failed conversions through the conversion command ----------------------------

// Files the readers refuse: the command exits with the open's status after the reader's
// reason, and leaves no output file behind.
TEST_F(Fixtures, RefusedFilesSayWhyThroughAny2any) {
  struct Case {
    const char* file;
    const char* reason;  // the line printed before "Cannot open input file ..."
  };
  const std::string bf =
      "BMP bit fields %s of %d-bit pixels are not read (only whole 8-bit channels of 32-bit pixels).\n";
  const auto fields = [&](const char* masks, int bits) {
    char text[200];
    std::snprintf(text, sizeof text, bf.c_str(), masks, bits);
    return std::string(text);
  };
  const std::string sunSize = std::to_string(readFile(in("sun.ras")).size());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"bf_wide.bmp", fields("3FF00000 000FFC00 000003FF", 32)},
      {"bf_twice.bmp", fields("000000FF 000000FF 0000FF00", 32)},
      {"im565.bmp", fields("0000F800 000007E0 0000001F", 16)},
      {"comp4.bmp", "BMP compression 4 is not read.\n"},
      {"rle4_8bit.bmp", "BMP: RLE4 data needs 4 bits per pixel, not 8.\n"},
      {"comp2_40.bmp", "BMP: RLE4 data needs 4 bits per pixel, not 8.\n"},
      {"sun.ras", "Raw raster file sun.ras holds " + sunSize +
                      " bytes, not whole pages of 640 x 480 (38400 bytes each).\n"},
      {"badsize.ras",
       "Raw raster file badsize.ras holds 793 bytes, not whole pages of 96 x 61 (732 bytes each).\n"},
  };
  for (const auto& [file, reason] : cases) {
    const std::string out = "refused_" + file + ".ppm";
    std::string err;
    EXPECT_EQ(legacy_test::any2any(dir_->path(), file + " " + out, &err), 7) << file << ": " << err;
    EXPECT_EQ(err, reason + "Cannot open input file " + file + " or unsupported format\n") << file;
    EXPECT_NE(access(dir_->file(out).c_str(), F_OK), 0) << file << " left " << out;
  }
  // The good raw raster of the same directory converts.
  std::string err;
  EXPECT_EQ(legacy_test::any2any(dir_->path(), "good.ras good_ras.pbm", &err), 0) << err;
  EXPECT_EQ(differing(dir_->file("good_ras.pbm"), in("src.pbm")), 0);
}

// The image UDFs open an import by the format its extension names, as IrdOpen with that
// row: a raw raster of another size is refused there, before anything is stored.
TEST_F(Fixtures, RawRasterOfAnotherSizeIsRefusedByItsRow) {
  for (const char* file : {"sun.ras", "badsize.ras"}) {
    kmx::velloran::DiagnosticCapture diags;
    public_imageread* r = IrdOpen(in(file).c_str(), IrdTypeIndex(in(file).c_str(), nullptr));
    EXPECT_EQ(r, nullptr) << file;
    if (r != nullptr) IrdClose(r);
  }
  public_imageread* r = IrdOpen(in("good.ras").c_str(), IrdTypeIndex(in("good.ras").c_str(), nullptr));
  ASSERT_NE(r, nullptr);
  image_page* pg = IrdPosition(r, 0);
  ASSERT_NE(pg, nullptr);
  EXPECT_EQ(pg->initial.width, 97);
  EXPECT_EQ(pg->initial.height, 61);
  IrdClose(r);
}

// A source that ends before its page (a pixmap declaring 300 x 200 with 1 KB of data):
// every writer passes the reader's -8 on, the command says where the data end (in the second
// row of 900 bytes) and exits 8, and the output file it made is removed.
TEST_F(Fixtures, ShortSourceFailsEveryWriterAndLeavesNoFile) {
  for (const char* type : {"bmp", "jpg", "gif", "pcx", "ppm", "pgm", "pbm", "tif"}) {
    const std::string out = std::string("short_out.") + type;
    std::string err;
    EXPECT_EQ(legacy_test::any2any(dir_->path(), "cut.ppm " + out, &err), 8) << type << ": " << err;
    EXPECT_EQ(err,
              "PPM row 2: the data end in this row\n"
              "Problem (-8) writing page 1 of 1: File is missing pages.\nFile may be unuseable.\n")
        << type;
    EXPECT_NE(access(dir_->file(out).c_str(), F_OK), 0) << type << ": the failed output stays";
  }
  // A file that was there before the command is the user's: it is not removed.
  legacy_test::writeFile(dir_->file("kept.bmp"), "old");
  EXPECT_EQ(legacy_test::any2any(dir_->path(), "cut.ppm kept.bmp"), 8);
  EXPECT_EQ(access(dir_->file("kept.bmp").c_str(), F_OK), 0);
}
