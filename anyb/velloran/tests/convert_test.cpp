// convert_test.cpp: the conversion command (through the any2any program and in-process
// through ANYMAIN) and the JPEG, GIF and PCX/DCX formats, checked by independent tools
// (ImageMagick's compare, djpeg, giftext, pcxtoppm) on fixtures made by
// make_convert_fixtures.py; and the bad inputs of each format.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "filtsys_testutil.h"
#include "fixture_sets.h"
#include "image_limits.h"
#include "imgread_int.h"
#include "iutprintf_int.h"
#include "jpeg_int.h"
#include "velloran.h"
#include "velrfilt.h"

namespace {

using filtsys_test::readFile;
using filtsys_test::ScratchDir;
using Bytes = std::vector<unsigned char>;

// A shell command's standard output; its exit status in *status (-1: it did not exit).
std::string run(const std::string& command, int* status = nullptr) {
  int rc = -1;
  std::string out = fixture_sets::run(command, &rc);
  if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

struct Result {
  int status;
  std::string err;
  std::string out;
};

// Reads up to piece samples of plane p of r onto *into; false at the plane's end.
bool readPlanePiece(public_imageread* r, int p, int piece, std::string* into) {
  std::string buf(static_cast<size_t>(piece), '\0');
  IrdSetPlane(r, p);
  const int32_t n = IrdRead(r, reinterpret_cast<unsigned char*>(buf.data()), piece);
  if (n > 0) into->append(buf, 0, static_cast<size_t>(n));
  return n > 0;
}

class Convert : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    ASSERT_TRUE(fixture_sets::made("make_convert_fixtures.py", dir_->path()));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string in(const std::string& name) { return dir_->file(name); }

  // Runs the any2any program with `args` (shell words) in the fixture directory.
  static Result any2any(const std::string& args, const std::string& env = "") {
    const std::string errFile = in("stderr.txt");
    Result r{};
    r.out = run("cd '" + dir_->path() + "' && " + env + " '" KMX_ANY2ANY "' " + args + " 2>'" + errFile + "'",
                &r.status);
    r.err = readFile(errFile);
    return r;
  }

  // Pixels that differ between two images, by ImageMagick's compare (-1: it failed).
  static long differing(const std::string& a, const std::string& b) {
    int status = 0;
    const std::string out = run("compare -metric AE '" + in(a) + "' '" + in(b) + "' null: 2>&1", &status);
    if (out.empty() || (status != 0 && status != 1)) return -1;
    return std::strtol(out.c_str(), nullptr, 10);
  }

  static Bytes bytes(const std::string& name) {
    const std::string b = readFile(in(name));
    return Bytes(b.begin(), b.end());
  }
  // The samples of a raw PNM file of one byte a sample: what follows the magic, three numbers
  // and one blank; empty when the header is not of that form.
  static Bytes samplesOf(const Bytes& pnm) {
    size_t at = 2;
    for (int field = 0; field < 3; ++field) {
      while (at < pnm.size() && std::isspace(pnm[at]) != 0) ++at;
      if (at == pnm.size() || std::isdigit(pnm[at]) == 0) return {};
      while (at < pnm.size() && std::isdigit(pnm[at]) != 0) ++at;
    }
    return at < pnm.size() ? Bytes(pnm.begin() + static_cast<long>(at) + 1, pnm.end()) : Bytes{};
  }
  static void remove(const std::string& name) { std::remove(in(name).c_str()); }

  static ScratchDir* dir_;
};
ScratchDir* Convert::dir_ = nullptr;

// ---- JPEG -----------------------------------------------------------------------------------

TEST_F(Convert, BmpToPpmAndToJpegAsCjpegWritesIt) {
  ASSERT_EQ(any2any("src.bmp out.ppm").status, 0);
  EXPECT_EQ(differing("src.ppm", "out.ppm"), 0);
  ASSERT_EQ(any2any("src.bmp out.jpg").status, 0);
  EXPECT_EQ(bytes("out.jpg"), bytes("ref75.jpg"));
  EXPECT_EQ(run("djpeg -pnm '" + in("out.jpg") + "'"), run("djpeg -pnm '" + in("ref75.jpg") + "'"));
  // Quality: the setting, the -e option, and values that fall back to 75.
  const struct {
    std::string env, opt, ref;
  } cases[] = {{"JPEG_QUALITY=50", "", "ref50.jpg"},
               {"", "-e JPEG_QUALITY=50", "ref50.jpg"},
               {"JPEG_QUALITY=0", "", "ref75.jpg"},
               {"JPEG_QUALITY=101", "", "ref75.jpg"},
               {"JPEG_QUALITY=abc", "", "ref75.jpg"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env + c.opt);
    remove("q.jpg");
    ASSERT_EQ(any2any(c.opt + " src.bmp q.jpg", c.env).status, 0);
    EXPECT_EQ(bytes("q.jpg"), bytes(c.ref));
  }
  for (const std::string v : {"1", "no"}) {
    remove("p.jpg");
    ASSERT_EQ(any2any("src.bmp p.jpg", "JPEG_PROGRESSIVE=" + v).status, 0);
    const Bytes p = bytes("p.jpg");
    EXPECT_NE(std::string(p.begin(), p.end()).find("\xFF\xC2"), std::string::npos);
    EXPECT_EQ(p, bytes("refprog.jpg"));
  }
}

// Pixmaps and graymaps (odd widths, one pixel, several pieces of rows) become cjpeg's bytes,
// and cjpeg's JPEG files become djpeg's samples; the pixels go between the PNM and JPEG
// files without being split into planes.
TEST_F(Convert, PnmAndJpegConvertAsCjpegAndDjpeg) {
  for (const std::string name : {"src.ppm", "odd.ppm", "long.ppm", "odd.pgm", "long.pgm", "one.ppm"}) {
    SCOPED_TRACE(name);
    std::string stem = name;
    stem[stem.find('.')] = '_';
    remove("w.jpg");
    ASSERT_EQ(any2any(name + " w.jpg", "JPEG_QUALITY=85").status, 0);
    EXPECT_EQ(bytes("w.jpg"), bytes(stem + ".q85.jpg"));
    const std::string out = name.substr(name.size() - 3) == "pgm" ? "r.pgm" : "r.ppm";
    remove(out);
    ASSERT_EQ(any2any(stem + ".q85.jpg " + out).status, 0);
    // The samples after the headers, whose blanks differ.
    const Bytes ours = samplesOf(bytes(out));
    EXPECT_FALSE(ours.empty());
    EXPECT_EQ(ours, samplesOf(bytes(stem + ".dj.pnm")));
  }
}

TEST_F(Convert, JpegReadsAsDjpegDecodesIt) {
  for (const std::string f : {"ref75", "gray", "im", "nojfif"}) {
    SCOPED_TRACE(f);
    const bool gray = f == "gray";
    const std::string out = f + (gray ? ".out.pgm" : ".out.ppm");
    remove(out);
    ASSERT_EQ(any2any(f + ".jpg " + out).status, 0);
    run("djpeg -pnm '" + in(f + ".jpg") + "' > '" + in(f + ".dj.pnm") + "'");
    EXPECT_EQ(differing(out, f + ".dj.pnm"), 0);
  }
  // A grayscale file is one gray plane, a colour file three RGB planes.
  for (const auto& [name, planes] : {std::pair<const char*, int>{"gray.jpg", 1}, {"ref75.jpg", 3}}) {
    public_imageread* r = IrdOpen(in(name).c_str(), IrdTypeIndex(nullptr, "jpg"));
    ASSERT_NE(r, nullptr);
    image_page* pg = IrdPosition(r, 0);
    ASSERT_NE(pg, nullptr);
    EXPECT_EQ(pg->nplanes, planes);
    EXPECT_EQ(pg->initial.model, planes == 1 ? IMAGE_MODEL_GRAY : IMAGE_MODEL_RGB);
    IrdClose(r);
  }
}

// The reader decodes rows as the planes ask for them and keeps only the rows some plane has
// not read: whatever order the planes are read in, and after a positioning that starts the
// image again once rows are gone, every plane holds djpeg's samples.
TEST_F(Convert, JpegPlanesInAnyOrderHoldDjpegsSamples) {
  for (const std::string f : {"ref75", "gray"}) {
    SCOPED_TRACE(f);
    run("djpeg -pnm '" + in(f + ".jpg") + "' > '" + in(f + ".order.pnm") + "'");
    const std::string pnm = readFile(in(f + ".order.pnm"));
    char magic[3] = {};
    int width = 0, height = 0, maxval = 0, header = 0;
    ASSERT_EQ(std::sscanf(pnm.c_str(), "%2s %d %d %d%n", magic, &width, &height, &maxval, &header), 4);
    const int planes = magic[1] == '6' ? 3 : 1;
    const size_t samples = static_cast<size_t>(width) * height;
    ASSERT_EQ(pnm.size(), header + 1 + samples * planes);
    std::vector<std::string> expect(planes, std::string(samples, '\0'));
    for (size_t i = 0; i < samples; ++i)
      for (int p = 0; p < planes; ++p) expect[p][i] = pnm[header + 1 + i * planes + p];

    public_imageread* r = IrdOpen(in(f + ".jpg").c_str(), IrdTypeIndex(nullptr, "jpg"));
    ASSERT_NE(r, nullptr);
    std::vector<std::string> got(planes);
    const auto readPiece = [&](int p, int piece) { return readPlanePiece(r, p, piece, &got[p]); };
    const auto start = [&]() {
      ASSERT_NE(IrdPosition(r, 0), nullptr);
      for (std::string& g : got) g.clear();
    };
    const auto check = [&](const char* order) {
      for (int p = 0; p < planes; ++p) EXPECT_TRUE(got[p] == expect[p]) << order << ": plane " << p;
    };

    start();  // side by side, as the PNM writer reads them
    for (bool more = true; more;)
      for (int p = 0; p < planes; ++p) more = readPiece(p, 1000) && more;
    check("side by side");

    start();  // the last plane whole first: the image stays in the window for the others
    for (int p = planes - 1; p >= 0; --p)
      while (readPiece(p, 4096)) {
      }
    check("plane after plane");

    start();  // rows dropped, then positioned again: decoding starts over
    for (int i = 0; i < 40; ++i)
      for (int p = 0; p < planes; ++p) readPiece(p, 999);
    start();
    for (bool more = true; more;)
      for (int p = 0; p < planes; ++p) more = readPiece(p, 777) && more;
    check("again after rows were dropped");
    IrdClose(r);
  }
}

// Shrinking a colour JPEG page holds a few decoded rows however far apart the planes are
// read (a writer may read one plane whole before the next, which made the reader hold the
// page for the planes behind): the planes are shrunk together. Every plane is what the
// scaling filter makes of that plane alone.
TEST_F(Convert, ShrinkingAJpegPageHoldsAFewDecodedRows) {
  const std::string file = in("long_ppm.q85.jpg");  // 97 x 1001
  constexpr int kWidth = 97, kHeight = 1001;
  public_imageread* r = IrdOpen(file.c_str(), IrdTypeIndex(nullptr, "jpg"));
  ASSERT_NE(r, nullptr);
  std::vector<std::string> got(3);
  const auto readPiece = [&](int p, int piece) { return readPlanePiece(r, p, piece, &got[p]); };
  const auto wholePlane = [&](int p) {
    while (readPiece(p, 4096)) {
    }
  };
  ASSERT_NE(IrdPosition(r, 0), nullptr);
  for (int p = 0; p < 3; ++p) wholePlane(p);
  const std::vector<std::string> stored = got;
  for (const std::string& plane : stored) ASSERT_EQ(plane.size(), size_t{kWidth} * kHeight);

  const struct {
    int w, h;
  } targets[] = {{10, 10}, {64, 48}, {97, 9}, {5, 1001}, {1, 1}, {48, 500}, {96, 1000}};
  const struct {
    const char* name;
    std::vector<int> order;  // planes read whole, one after the other; empty: in turns
    int piece;
  } reads[] = {{"plane after plane", {0, 1, 2}, 4096},
               {"the last plane first", {2, 0, 1}, 100000},
               {"in turns of 8192", {}, 8192},
               {"in turns of 7", {}, 7}};
  for (const auto& t : targets) {
    // Each plane shrunk alone.
    std::vector<std::string> alone;
    for (const std::string& plane : stored) {
      F_FILE* m = filtsys_test::memoryStream(plane);
      ASSERT_NE(m, nullptr);
      scalingflt_param sp{kWidth, kHeight, t.w, t.h};
      F_FILE* f = F_ffilter(m, &VelrScalingFilter, &sp);
      ASSERT_NE(f, nullptr);
      alone.push_back(filtsys_test::drain(f, 4096));
      F_fclose(f);
      F_fclose(m);
      ASSERT_EQ(alone.back().size(), static_cast<size_t>(t.w) * t.h);
    }
    for (const auto& how : reads) {
      SCOPED_TRACE(std::to_string(t.w) + "x" + std::to_string(t.h) + ", " + how.name);
      kmx::velloran::SetScaledSize(r, kmx::velloran::ScaledSize{50, t.w, 50, t.h});
      image_transform want{-1, -1, -1, -1, -1, 50, 50, -1, -1};
      IrdReplaceTransform(r, &want);
      image_page* pg = IrdPosition(r, 0);
      ASSERT_NE(pg, nullptr);
      ASSERT_EQ(pg->final.width, t.w);
      ASSERT_EQ(pg->final.height, t.h);
      for (std::string& g : got) g.clear();
      if (!how.order.empty()) {
        for (int p : how.order)
          while (readPiece(p, how.piece)) {
          }
      } else {
        for (bool more = true; more;)
          for (int p = 0; p < 3; ++p) more = readPiece(p, how.piece) && more;
      }
      for (int p = 0; p < 3; ++p) EXPECT_TRUE(got[p] == alone[p]) << "plane " << p;
      // A few rows: the planes read each decoded row in turn.
      EXPECT_LE(kmx::velloran::JpegWindowPeak(r), 4);
    }
  }
  IrdClose(r);
}

TEST_F(Convert, JpegResolutionFollowsTheJfifDensities) {
  const struct {
    const char* file;
    int h, v;
    const char* warning;
  } cases[] = {{"dpi72.jpg", 72, 72, nullptr},
               {"dpcm28.jpg", 71, 71, nullptr},
               {"aspect12.jpg", 100, 200, nullptr},
               {"aspect120.jpg", 100, 100, "Weird X and Y densities ignored.  Using defaults\n"},
               {"nojfif.jpg", 100, 100, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    kmx::velloran::DiagnosticCapture diag;
    public_imageread* r = IrdOpen(in(c.file).c_str(), IrdTypeIndex(nullptr, "jpg"));
    ASSERT_NE(r, nullptr);
    image_page* pg = IrdPosition(r, 0);
    ASSERT_NE(pg, nullptr);
    EXPECT_EQ(pg->initial.hres, c.h);
    EXPECT_EQ(pg->initial.vres, c.v);
    if (c.warning != nullptr) {
      EXPECT_TRUE(diag.has(4, c.warning));
    }
    IrdClose(r);
    // The resolution reaches a written PCX header.
    remove("res.pcx");
    ASSERT_EQ(any2any(std::string(c.file) + " res.pcx").status, 0);
    const Bytes pcx = bytes("res.pcx");
    ASSERT_GE(pcx.size(), 128u);
    EXPECT_EQ(pcx[12] | (pcx[13] << 8), c.h);
    EXPECT_EQ(pcx[14] | (pcx[15] << 8), c.v);
  }
}

TEST_F(Convert, BadJpegInputsFailCleanly) {
  // Not JPEG, or an SOF too large: positioning fails (-6 from the command).
  for (const char* f : {"text.jpg", "huge.jpg", "12bit.jpg", "cmyk.jpg"}) {
    SCOPED_TRACE(f);
    remove("bad.ppm");
    const Result r = any2any(std::string(f) + " bad.ppm");
    EXPECT_EQ(r.status, 6);
  }
}

// A damaged JPEG file says libjpeg's reason: damage in the header (libjpeg's errors, and its
// warnings of corrupt data) refuses the page, and damage in the scan data ends the page at the
// first row it spoils, which the line names. The conversion command fails (as a file cut short
// of any format does) whether the page is written as it is or scaled (the import's thumbnail);
// a caller reading the page itself, which may keep what it read, gets the rows before the
// damage, as djpeg decodes them, then the failure and the same reason. libjpeg would hand out
// the rest gray or garbled.
TEST_F(Convert, DamagedJpegsSayWhyAndEndWhereTheDamageIs) {
  const std::string failed =
      "Problem (-8) writing page 1 of 1: File is missing pages.\nFile may be unuseable.\n";
  const std::string refused =
      "Problem (-6) writing page 1 of 1: File is missing pages.\nFile may be unuseable.\n";
  const struct {
    const char* file;
    const char* reason;  // the line said, without "JPEG row N: " for damage in the scan
    int status;          // of the conversion
    int32_t result;      // of the reader's read after the intact rows; 0: not positioned
  } cases[] = {
      {"cut.jpg", "Premature end of JPEG file", 8, -8},
      {"progcut.jpg", "Premature end of JPEG file", 8, -8},
      {"scanmarker.jpg", "Corrupt JPEG data: premature end of data segment", 8, -8},
      {"scanones.jpg", "Corrupt JPEG data: bad Huffman code", 8, -8},
      {"badhuff.jpg", "JPEG: Bogus Huffman table definition", 6, 0},
      {"height0.jpg", "JPEG: Empty JPEG image (DNL not supported)", 6, 0},
      {"garbage.jpg", "JPEG: Corrupt JPEG data: 8 extraneous bytes before marker 0xe0", 6, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // The reader's own road: the rows before the damage, then the failure.
    kmx::velloran::takeToldLines();
    public_imageread* r = IrdOpen(in(c.file).c_str(), IrdTypeIndex(nullptr, "jpg"));
    ASSERT_NE(r, nullptr);
    image_page* pg = IrdPosition(r, 0);
    std::string line;
    if (c.result == 0) {
      EXPECT_EQ(pg, nullptr);
      line = c.reason;
    } else {
      ASSERT_NE(pg, nullptr);
      const int32_t width = pg->initial.width;
      const int32_t height = pg->initial.height;
      std::string red;
      int32_t last = 0;
      for (int n = 0; n < 100000 && last >= 0; ++n) {
        std::string piece(1000, '\0');
        IrdSetPlane(r, 0);
        last = IrdRead(r, reinterpret_cast<unsigned char*>(&piece[0]), 1000);
        if (last > 0) red.append(piece, 0, static_cast<size_t>(last));
        if (last == 0) break;
      }
      EXPECT_EQ(last, c.result);
      ASSERT_EQ(red.size() % static_cast<size_t>(width), 0u);
      const size_t rows = red.size() / static_cast<size_t>(width);
      EXPECT_LT(rows, static_cast<size_t>(height));
      // Those rows are libjpeg's own: djpeg's decode of the same file.
      const std::string whole = run("djpeg -pnm '" + in(c.file) + "' 2>/dev/null");
      const Bytes djpeg = samplesOf(Bytes(whole.begin(), whole.end()));
      ASSERT_GE(djpeg.size(), rows * static_cast<size_t>(width) * 3);
      for (size_t i = 0; i < red.size(); ++i)
        ASSERT_EQ(static_cast<unsigned char>(red[i]), djpeg[3 * i]) << "sample " << i;
      line = "JPEG row " + std::to_string(rows + 1) + ": " + c.reason;
      if (std::string(c.file) == "progcut.jpg") {
        EXPECT_EQ(rows, 0u);  // a progressive file is read whole before its first row
      } else {
        EXPECT_GT(rows, 0u);
      }
    }
    char reason[200];
    EXPECT_GT(IrdTakeReason(reason, sizeof reason), 0);
    EXPECT_EQ(std::string(reason), line);
    IrdClose(r);
    // The conversion command: the page as it is and scaled, to PPM, JPEG and GIF; nothing
    // is written.
    for (const char* args : {" damaged.ppm", "-x 112 -y 84 -c 14 damaged.gif", "-m 0 damaged.jpg"}) {
      SCOPED_TRACE(args);
      const std::string out = std::strrchr(args, ' ') + 1;
      remove(out);
      const std::string opts(args, std::strrchr(args, ' ') - args);
      const Result cmd = any2any(opts + " " + c.file + " " + out);
      EXPECT_EQ(cmd.status, c.status);
      EXPECT_EQ(cmd.err, line + "\n" + (c.status == 6 ? refused : failed));
      EXPECT_FALSE(filtsys_test::fileExists(in(out)));
    }
  }
}

// The stored bytes of plane 0 of the first page of file (read by its extension), uncompressed,
// as the reader API delivers them to a caller that reads the page itself, in pieces of a few
// rows; the result of the read that ended them (0 at the plane's end), and the bytes of a row.
struct PlaneRead {
  std::string bytes;
  int32_t end = 0;
  int64_t rowBytes = 0;
};
PlaneRead readPlane0(const std::string& file) {
  PlaneRead out;
  public_imageread* r = IrdOpen(file.c_str(), IrdTypeIndex(file.c_str(), nullptr));
  if (r == nullptr) return out;
  image_transform t{-1, IMAGE_COMPRESS_NONE, -1, -1, -1, -1, -1, -1, -1};
  IrdReplaceTransform(r, &t);
  if (const image_page* pg = IrdPosition(r, 0); pg != nullptr) {
    out.rowBytes = (int64_t{pg->final.width} * pg->final.bitsPerSample + 7) / 8;
    IrdSetPlane(r, 0);
    std::string piece(static_cast<size_t>(3 * out.rowBytes + 5), '\0');
    for (;;) {
      out.end =
          IrdRead(r, reinterpret_cast<unsigned char*>(piece.data()), static_cast<int32_t>(piece.size()));
      if (out.end <= 0) break;
      out.bytes.append(piece, 0, static_cast<size_t>(out.end));
    }
  }
  IrdClose(r);
  return out;
}

// Every reader of rows, its file cut short after an intact header (a 64 x 48 picture made by
// netpbm, ImageMagick, Python or our writers): the conversion fails with status 8 instead of
// filling the missing rows, tells in the format's own words the row where the data end, and
// leaves no file; to PPM and to JPEG, scaled into GIF as the import's thumbnail is, and by -s.
// The reason is the one a caller running the command in-process takes. A caller that reads
// the page itself gets the rows before that row, as the whole file has them, then -8.
TEST_F(Convert, FilesCutShortAfterTheirHeaderFail) {
  // Our writers make the files of the formats no other tool writes.
  for (const char* made :
       {"cutsrc.pbm whole.im0", "cutsrc.pgm whole.im1", "cutsrc.ppm whole.col", "cutsrc.ppm whole.ima",
        "cutsrc.pbm whole.pct", "cutsrc.pbm whole.img", "cutsrc.pbm whole.cra", "cutsrc.ppm whole.dcx"})
    ASSERT_EQ(any2any(made).status, 0) << made;
  const std::string bottomUp = " (stored bottom up)";
  struct Case {
    const char* whole;
    long keep;        // bytes of it the cut file keeps; negative: all but these
    const char* row;  // the line's start, up to the row; the row itself where it is known
    const char* end;  // the rest of the line
    bool delivers;    // top row first: the rows before the one told are delivered
  } cases[] = {
      // Rows of known length: the row is where the cut is (64 x 48 pixels, 3, 1 or 1/8 bytes each).
      {"whole-24.bmp", 54 + 192 * 20 + 50, "BMP row 28", ": the data end in this row", false},
      {"whole-td.bmp", 54 + 192 * 20 + 50, "BMP row 21", ": the data end in this row", true},
      {"whole-8.bmp", 1078 + 64 * 10, "BMP row 38", ": the data end before this row", false},
      {"whole-4.bmp", 118 + 32 * 5 + 3, "BMP row 43", ": the data end in this row", false},
      {"whole-1.bmp", 62 + 8 * 30, "BMP row 18", ": the data end before this row", false},
      {"whole-rle8.bmp", 1078 + 10 * 12 + 4, "BMP row 36", ": the RLE8 data end in this row", false},
      {"whole-rle4.bmp", 118 + 10 * 7, "BMP row 41", ": the RLE4 data end before this row", false},
      {"whole.ppm", 13 + 192 * 20, "PPM row 21", ": the data end before this row", true},
      {"whole.pgm", 13 + 64 * 30 + 7, "PGM row 31", ": the data end in this row", true},
      {"cutsrc.pbm", 9 + 8 * 40, "PBM row 41", ": the data end before this row", true},
      {"whole.im0", 32 + 8 * 10 + 3, "IM0 row 11", ": the data end in this row", true},
      {"whole.im1", 32 + 64 * 25, "IM1 row 26", ": the data end before this row", true},
      {"whole.col", 6 + 192 * 40 + 100, "COLOR row 41", ": the data end in this row", true},
      {"whole.ima", 32 + 192 * 10, "IMAGE row 11", ": the data end before this row", true},
      // Coded rows, cut at a share of the file: the row is where the decoder finds the data end.
      {"whole-im.bmp", -2000, "BMP row ", ": the RLE8 data end in this row", false},
      {"whole.gif", -1000, "GIF row ", ": the LZW data end in this row", true},
      {"whole-il.gif", -1000, "GIF row ", ": the LZW data end in this row (interlaced)", true},
      {"whole-8.pcx", -1500, "PCX row ", ": the data end in this row", true},
      {"whole-24.pcx", -3000, "PCX row ", ": the data end in this row", true},
      {"whole.dcx", -3000, "DCX row ", ": the data end in this row", true},
      {"whole-plain.pgm", -5000, "PGM row ", ": the data end in this row", true},
      {"whole-plain.ppm", -9000, "PPM row ", ": the data end in this row", true},
      {"whole.xbm", -900, "XBM row ", ": the data end in this row", true},
      {"whole.pct", -300, "PCT row ", ": the Group 4 data end in this row", true},
      {"whole.img", -300, "IMG row ", ": the MMR data end in this row", true},
      {"whole.cra", -300, "CRASTER row ", ": the Group 4 data end in this row", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.whole);
    const std::string whole = readFile(in(c.whole));
    ASSERT_GT(whole.size(), 300u);
    const std::string ext = std::strrchr(c.whole, '.');
    const std::string cut = "short" + ext;
    const size_t keep =
        c.keep >= 0 ? static_cast<size_t>(c.keep) : whole.size() - static_cast<size_t>(-c.keep);
    ASSERT_LT(keep, whole.size());
    filtsys_test::writeFile(in(cut), whole.substr(0, keep));
    const Result r = any2any(cut + " made.ppm");
    EXPECT_EQ(r.status, 8) << r.err;
    const std::string line = r.err.substr(0, r.err.find('\n'));
    ASSERT_EQ(line.rfind(c.row, 0), 0u) << r.err;
    const bool bottom = !c.delivers;
    // Whether a cut at a share of the file falls in a row or between two is the coding's: the
    // table names those lines "in this row".
    std::string rest = line.substr(line.find(':'));
    const size_t before = rest.find(" before this row");
    if (c.keep < 0 && before != std::string::npos) rest.replace(before, 16, " in this row");
    EXPECT_EQ(rest, c.end + (bottom ? bottomUp : std::string())) << line;
    EXPECT_FALSE(filtsys_test::fileExists(in("made.ppm")));
    const long row = std::strtol(line.c_str() + line.find("row ") + 4, nullptr, 10);
    EXPECT_GE(row, 1);
    EXPECT_LE(row, 48);
    // A caller that reads the page itself: the rows before the one told, as in the whole file
    // (of coded rows, those decoded before the failure was known: the rows a decoder still
    // held when the data ended are not handed out after the failure).
    const PlaneRead part = readPlane0(in(cut));
    const PlaneRead all = readPlane0(in(c.whole));
    EXPECT_EQ(all.end, 0);
    EXPECT_EQ(part.end, -8);
    ASSERT_GT(part.rowBytes, 0);
    EXPECT_EQ(all.bytes.substr(0, part.bytes.size()), part.bytes);
    const auto rows = static_cast<long>(part.bytes.size() / static_cast<size_t>(part.rowBytes));
    if (c.keep >= 0 || !c.delivers) {
      EXPECT_EQ(rows, c.delivers ? row - 1 : 0);
    } else {
      EXPECT_LE(rows, row - 1);
    }
    // In-process, the command leaves the line for its caller.
    std::vector<std::string> words = {"any2any", in(cut), in("made.ppm")};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    int32_t reason = 0;
    EXPECT_EQ(::any2any(static_cast<int>(argv.size()), argv.data(), &reason), -8);
    char told[200];
    EXPECT_GT(IrdTakeReason(told, sizeof told), 0);
    EXPECT_EQ(std::string(told), line);
    // The same to a JPEG file, scaled into GIF as the import's thumbnail is, and by -s.
    for (const char* how : {" made.jpg", " -x 32 -y 24 -o gif -c 14 made.gif", " -s 0.5 made.gif"}) {
      SCOPED_TRACE(how);
      const std::string to = std::strrchr(how, ' ') + 1;
      const std::string opts(how, std::strrchr(how, ' ') - how);
      const Result o = any2any(opts + " " + cut + " " + to);
      EXPECT_EQ(o.status, 8) << o.err;
      EXPECT_EQ(o.err.substr(0, o.err.find('\n')), line);
      EXPECT_FALSE(filtsys_test::fileExists(in(to)));
      EXPECT_EQ(any2any(opts + " " + c.whole + " " + to).status, 0);
      remove(to);
    }
    remove(cut);
  }
}

// A number of n bytes at `at` of a TIFF file, in the file's byte order.
size_t tiffNumber(const std::string& tiff, size_t at, int n) {
  size_t v = 0;
  for (int i = 0; i < n; ++i)
    v = v << 8 |
        static_cast<unsigned char>(tiff[tiff[0] == 'I' ? at + static_cast<size_t>(n - 1 - i) : at + i]);
  return v;
}

// Where the values of `tag` lie in the first directory of a TIFF file (0: not there).
size_t tiffValues(const std::string& tiff, unsigned tag) {
  const size_t ifd = tiffNumber(tiff, 4, 4);
  for (size_t i = 0, n = tiffNumber(tiff, ifd, 2); i < n; ++i)
    if (tiffNumber(tiff, ifd + 2 + 12 * i, 2) == tag) return tiffNumber(tiff, ifd + 10 + 12 * i, 4);
  return 0;
}

// A file cut short in its header or palette, in a TIFF directory or the values it points to, or
// before a DCX page, says where it ends; a GIF without its trailer is whole (its one picture
// is), as is an 8-bit PCX without its palette (a gray page); a DCX file cut before a later page
// gives the pages before it.
TEST_F(Convert, HeadersCutShortSayWhereTheFileEnds) {
  for (const char* made : {"cutsrc.pbm whole.im0", "cutsrc.pgm whole.im1", "cutsrc.ppm whole.col",
                           "cutsrc.ppm whole.ima", "cutsrc.pbm whole.cra", "cutsrc.pbm whole.img",
                           "cutsrc.pbm whole.ips", "cutsrc.pbm whole.pct", "cutsrc.pbm whole.pseg"})
    ASSERT_EQ(any2any(made).status, 0) << made;
  const std::string dcx = readFile(in("im3.dcx"));
  const auto dcxPage = [&dcx](int n) {
    long at = 0;
    for (int i = 3; i >= 0; --i) at = at << 8 | static_cast<unsigned char>(dcx[4 * n + i]);
    return at;
  };
  const std::string tif = in("whole.tif");
  ASSERT_EQ(run("pnmtotiff -lzw '" + in("cutsrc.ppm") + "' > '" + tif + "' 2>/dev/null"), "");
  const std::string tiff = readFile(tif);
  // netpbm writes the directory last, in the machine's byte order, and the values it points to
  // after it: a palette page's colour map, a page of many strips its strip tables.
  const size_t ifd = tiffNumber(tiff, 4, 4);
  ASSERT_GT(ifd, tiff.size() / 2);
  ASSERT_EQ(run("pnmquant 16 '" + in("cutsrc.ppm") + "' 2>/dev/null | pnmtotiff > '" + in("whole-pal.tif") +
                "' 2>/dev/null"),
            "");
  ASSERT_EQ(run("pnmtotiff -rowsperstrip 1 '" + in("cutsrc.pgm") + "' > '" + in("whole-strips.tif") +
                "' 2>/dev/null"),
            "");
  const size_t colourMap = tiffValues(readFile(in("whole-pal.tif")), 320);
  const size_t stripOffsets = tiffValues(readFile(in("whole-strips.tif")), 273);
  ASSERT_GT(colourMap, tiffNumber(readFile(in("whole-pal.tif")), 4, 4));
  ASSERT_GT(stripOffsets, tiffNumber(readFile(in("whole-strips.tif")), 4, 4));
  const std::string refused = "\nCannot open input file short";
  const std::string unsupported = " or unsupported format\n";
  const struct {
    const char* whole;
    long keep;  // bytes kept; negative: all but these
    int status;
    std::string err;
  } cases[] = {
      {"whole-24.bmp", 40, 7,
       "BMP: the file ends in its 40-byte header.\nCannot open input file short.bmp or unsupported format\n"},
      {"whole-8.bmp", 54 + 500, 7,
       "BMP: the file ends in its palette of 256 colours.\nCannot open input file short.bmp or unsupported "
       "format\n"},
      {"whole.gif", 13 + 3, 7,
       "GIF: the file ends before its image data.\nCannot open input file short.gif or unsupported format\n"},
      {"whole.gif", -1, 0, "1 page written OK.\n"},
      {"whole.tif", static_cast<long>(ifd) - 10, 16,
       "TIFF page 1: the file ends before its directory (offset " + std::to_string(ifd) +
           ")\nNo pages found in input file.\n"},
      {"whole.tif", static_cast<long>(ifd) + 20, 16,
       "TIFF page 1: the file ends in its directory (offset " + std::to_string(ifd) +
           ")\nNo pages found in input file.\n"},
      {"whole-8.pcx", 100, 7,
       "PCX: the file ends in its header of 128 bytes.\nCannot open input file short.pcx or unsupported "
       "format\n"},
      // An 8-bit PCX cut in its palette (a mark and 768 bytes after the rows): short of one byte,
      // or of all of them after the mark; without the mark the rows end the file, a gray page.
      {"whole-8.pcx", -1, 7,
       "PCX: the file ends in its palette of 256 colours." + refused + ".pcx" + unsupported},
      {"whole-8.pcx", -768, 7,
       "PCX: the file ends in its palette of 256 colours." + refused + ".pcx" + unsupported},
      {"whole-8.pcx", -769, 0, "1 page written OK.\n"},
      {"im3.dcx", 6, 7,
       "DCX: the file ends in its page table, after 6 bytes." + refused + ".dcx" + unsupported},
      {"whole.gif", 10, 7, "GIF: the file ends in its header of 13 bytes." + refused + ".gif" + unsupported},
      {"whole.tif", 6, 7, "TIFF: the file ends in its header of 8 bytes." + refused + ".tif" + unsupported},
      {"whole-pal.tif", static_cast<long>(colourMap) + 100, 16,
       "TIFF page 1: the file ends in its ColorMap (offset " + std::to_string(colourMap) +
           ")\nNo pages found in input file.\n"},
      {"whole-strips.tif", static_cast<long>(stripOffsets) + 50, 16,
       "TIFF page 1: the file ends in its StripOffsets (offset " + std::to_string(stripOffsets) +
           ")\nNo pages found in input file.\n"},
      {"whole-24.bmp", 10, 7, "BMP: the file ends in its header." + refused + ".bmp" + unsupported},
      {"whole-24.bmp", 20, 7, "BMP: the file ends in its 40-byte header." + refused + ".bmp" + unsupported},
      {"whole.ppm", 5, 7,
       "PPM: the file ends in its header, before its height." + refused + ".ppm" + unsupported},
      {"whole.pgm", 12, 7,
       "PGM: the file ends in its header, before its data." + refused + ".pgm" + unsupported},
      {"whole-plain.pgm", 3, 7,
       "PGM: the file ends in its header, before its width." + refused + ".pgm" + unsupported},
      {"whole.xbm", static_cast<long>(readFile(in("whole.xbm")).find('\n')) + 8, 7,
       "XBM: the file ends in its header, before its height." + refused + ".xbm" + unsupported},
      {"whole.cra", 6, 16,
       "CRASTER page 1: the file ends in a plane header (offset 4)\nNo pages found in input file.\n"},
      {"whole.img", 10, 7, "IMG: the file ends in field X'94' (at byte 10)" + refused + ".img" + unsupported},
      {"whole.ips", 5, 7,
       "IPS page 1: the file ends in its parameter packet (at byte 5)" + refused + ".ips" + unsupported},
      {"whole.pct", 5, 7, "PCT: the file ends in its header of 288 bytes." + refused + ".pct" + unsupported},
      {"whole.pseg", 8, 7,
       "AFPDS: the file ends before its first page (at byte 8)" + refused + ".pseg" + unsupported},
      {"im3.dcx", dcxPage(3) + 50, 7,
       "DCX page 3: the file ends in its header of 128 bytes.\nCannot open input file short.dcx or "
       "unsupported "
       "format\n"},
      {"im3.dcx", 20, 7,
       "DCX page 1: the file ends before the page (offset " + std::to_string(dcxPage(1)) +
           ")\nCannot open input file short.dcx or unsupported format\n"},
      {"im3.dcx", dcxPage(3), 0,
       "DCX page 3: the file ends before the page (offset " + std::to_string(dcxPage(3)) +
           "); the pages end here\n2 pages written OK.\n"},
      {"whole.im0", 20, 7,
       "IM0: the file ends in its header of 32 bytes.\nCannot open input file short.im0 or unsupported "
       "format\n"},
      {"whole.im1", 20, 7,
       "IM1: the file ends in its header of 32 bytes.\nCannot open input file short.im1 or unsupported "
       "format\n"},
      {"whole.col", 3, 7,
       "COLOR: the file ends in its header of 6 bytes.\nCannot open input file short.col or unsupported "
       "format\n"},
      {"whole.ima", 20, 7,
       "IMAGE: the file ends in its header of 32 bytes.\nCannot open input file short.ima or unsupported "
       "format\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.whole) + " " + std::to_string(c.keep));
    const std::string whole = readFile(in(c.whole));
    const std::string ext = std::strrchr(c.whole, '.');
    filtsys_test::writeFile(in("short" + ext), whole.substr(0, c.keep >= 0 ? static_cast<size_t>(c.keep)
                                                                           : whole.size() + c.keep));
    const Result r = any2any("short" + ext + " made.ppm");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(filtsys_test::fileExists(in("made.ppm")), c.status == 0);
    remove("made.ppm");
    remove("short" + ext);
  }
}

// A file cut anywhere in its first few hundred bytes (its header, its palette or tables, and the
// first of its data), once the bytes it holds begin as its format does, says where it ends,
// whichever of its structures the cut falls in: the open or the page's positioning fails with
// the reader's reason, or reading the page ends with -8 and it. Files of every reader of the
// conversion command, made by netpbm, ImageMagick and our writers.
TEST_F(Convert, EveryCutNearTheStartSaysWhereTheFileEnds) {
  for (const char* made :
       {"cutsrc.pbm whole.im0", "cutsrc.pgm whole.im1", "cutsrc.ppm whole.col", "cutsrc.ppm whole.ima",
        "cutsrc.pbm whole.cra", "cutsrc.pbm whole.img", "cutsrc.pbm whole.ips", "cutsrc.pbm whole.pct",
        "cutsrc.pbm whole.pseg", "cutsrc.ppm whole.jpg"})
    ASSERT_EQ(any2any(made).status, 0) << made;
  ASSERT_EQ(run("pnmtotiff -lzw '" + in("cutsrc.ppm") + "' > '" + in("whole.tif") + "' 2>/dev/null"), "");
  const struct {
    const char* whole;
    size_t from;  // the first cut: the bytes of its signature that tell its format
  } files[] = {
      {"whole-8.bmp", 2},  {"whole-24.bmp", 2}, {"whole.gif", 6}, {"whole-il.gif", 6},    {"whole-8.pcx", 1},
      {"whole-24.pcx", 1}, {"im3.dcx", 1},      {"whole.ppm", 2}, {"whole-plain.ppm", 2}, {"whole.pgm", 2},
      {"cutsrc.pbm", 2},   {"whole.xbm", 1},    {"whole.im0", 1}, {"whole.im1", 1},       {"whole.col", 1},
      {"whole.ima", 1},    {"whole.cra", 1},    {"whole.img", 1}, {"whole.ips", 4},       {"whole.pct", 3},
      {"whole.pseg", 1},   {"whole.tif", 4},    {"whole.jpg", 2},
  };
  for (const auto& f : files) {
    const std::string whole = readFile(in(f.whole));
    const std::string ext = std::strrchr(f.whole, '.');
    const std::string cut = in("sweep" + ext);
    for (size_t keep = f.from; keep < std::min<size_t>(whole.size() - 2, 400); ++keep) {
      SCOPED_TRACE(std::string(f.whole) + " cut to " + std::to_string(keep) + " bytes");
      filtsys_test::writeFile(cut, whole.substr(0, keep));
      IrdTakeReason(nullptr, 0);
      public_imageread* r = IrdOpen(cut.c_str(), IrdTypeIndex(cut.c_str(), nullptr));
      bool failed = r == nullptr;
      if (r != nullptr) {
        image_transform t{-1, IMAGE_COMPRESS_NONE, -1, -1, -1, -1, -1, -1, -1};
        IrdReplaceTransform(r, &t);
        failed = IrdPosition(r, 0) == nullptr;
        IrdClose(r);
      }
      if (!failed) {
        EXPECT_EQ(readPlane0(cut).end, -8);
      }
      char reason[200];
      EXPECT_GT(IrdTakeReason(reason, sizeof reason), 0);
    }
    std::remove(cut.c_str());
  }
}

// A conversion that fails leaves no file it made, on every road: a later page that fails (the
// pages before it were written), a page whose data end early (decoded, or copied as stored), a
// file refused at its open, no page, a page out of range, a page above the picture limit; a
// file that was there before is the user's and stays.
TEST_F(Convert, AFailedConversionLeavesNoFile) {
  const std::string dcx = readFile(in("im3.dcx"));
  filtsys_test::writeFile(in("short.dcx"), dcx.substr(0, 200000));  // in the third page's data
  // A fax packet file cut in a data packet after some, and a video frame cut in row 101.
  ASSERT_EQ(run("pbmmake -g 200 300 > '" + in("gray.pbm") + "'"), "");
  ASSERT_EQ(any2any("gray.pbm whole.ips").status, 0);
  const std::string ips = readFile(in("whole.ips"));
  ASSERT_GT(ips.size(), 2048u);
  filtsys_test::writeFile(in("short.ips"), ips.substr(0, ips.size() * 7 / 10));
  ASSERT_EQ(any2any("cutsrc.ppm whole.yuv").status, 0);
  // A document cut in a structured field, a NIST file cut in its header.
  ASSERT_EQ(any2any("cutsrc.pbm whole.afp").status, 0);
  const std::string afp = readFile(in("whole.afp"));
  filtsys_test::writeFile(in("short.afp"), afp.substr(0, afp.size() * 6 / 10));
  ASSERT_EQ(any2any("cutsrc.pbm whole.pct").status, 0);
  filtsys_test::writeFile(in("short.pct"), readFile(in("whole.pct")).substr(0, 200));
  // Coded pages cut in their data, copied as stored into a file of a format that keeps them.
  const std::string pct = readFile(in("whole.pct"));
  filtsys_test::writeFile(in("data.pct"), pct.substr(0, pct.size() - 100));
  ASSERT_EQ(any2any("cutsrc.pbm whole.img").status, 0);
  const std::string img = readFile(in("whole.img"));
  filtsys_test::writeFile(in("data.img"), img.substr(0, img.size() - 100));
  filtsys_test::writeFile(in("short.yuv"), readFile(in("whole.yuv")).substr(0, 1440 * 100 + 10));
  const std::string tiff("II*\0\0\x10\0\0", 8);  // a directory past the end
  filtsys_test::writeFile(in("nodir.tif"), tiff);
  const struct {
    std::string args;
    std::string env;
    int status;
    const char* first;  // the first line of what the command says
  } cases[] = {
      {"short.dcx made.tif", "", 8, "DCX row "},
      {"short.dcx made.dcx", "", 8, "DCX row "},
      {"short.ips made.ppm", "", 8, "IPS page 1: the file ends in a data packet after line "},
      {"short.yuv made.ppm", "", 7, "YUV row 101: the data end in this row\nCannot open input file"},
      {"short.afp made.ppm", "", 7, "AFPDS: the file ends in the structured field at byte "},
      {"short.pct made.ppm", "", 7, "PCT: the file ends in its header of 288 bytes.\nCannot open input file"},
      {"data.pct made.tif", "", 8, "PCT: the file ends inside the page's coded data, after "},
      {"data.img made.img", "", 8, "IMG: the file ends inside the page's coded data, after "},
      {"nodir.tif made.ppm", "", 16, "TIFF page 1: the file ends before its directory (offset 4096)"},
      {"-# 3 whole.gif made.ppm", "", 16, "Requested page 3 out of range.  File only has 1 pages"},
      {"whole.gif made.ppm", "RQLIMAGEMAXPIXELS=3000", 6,
       "A page of 64 x 48 pixels is not read: it is above RQLIMAGEMAXPIXELS=3000."},
      {"-x 4000 whole.gif made.ppm", "RQLIMAGEMAXPIXELS=1000000", 6,
       "A page of 4000 x 3000 pixels is not made"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string out = c.args.substr(c.args.rfind(' ') + 1);
    const Result r = any2any(c.args, c.env);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err.rfind(c.first, 0), 0u) << r.err;
    EXPECT_FALSE(filtsys_test::fileExists(in(out)));
    // An output that was there before stays, whatever the command wrote into it.
    filtsys_test::writeFile(in(out), "old");
    EXPECT_EQ(any2any(c.args, c.env).status, c.status);
    EXPECT_TRUE(filtsys_test::fileExists(in(out)));
    remove(out);
  }
}

// ---- GIF ------------------------------------------------------------------------------------

TEST_F(Convert, GifReadsAndRewritesTheSamePixels) {
  for (const std::string f :
       {"im64", "iminter", "pam", "built", "one_pam", "one_im", "two_pam", "two_im", "emptycomment"}) {
    SCOPED_TRACE(f);
    remove(f + ".ppm");
    ASSERT_EQ(any2any(f + ".gif " + f + ".ppm").status, 0);
    EXPECT_EQ(differing(f + ".gif", f + ".ppm"), 0);
    remove(f + ".out.gif");
    ASSERT_EQ(any2any(f + ".gif " + f + ".out.gif").status, 0);
    EXPECT_EQ(differing(f + ".gif", f + ".out.gif"), 0);
    const std::string text = run("giftext '" + in(f + ".out.gif") + "' 2>&1");
    EXPECT_NE(text.find("Image #1"), std::string::npos);
    EXPECT_EQ(text.find("Image #2"), std::string::npos);
    const Bytes g = bytes(f + ".out.gif");
    EXPECT_EQ(std::string(g.begin(), g.begin() + 6), "GIF87a");
  }
  // No colour table: the 16-colour default (indexes 0, 1, 7, 15).
  remove("nomap.ppm");
  ASSERT_EQ(any2any("nomap.gif nomap.ppm").status, 0);
  const Bytes p = bytes("nomap.ppm");
  ASSERT_GE(p.size(), 12u);
  const Bytes px(p.end() - 12, p.end());
  EXPECT_EQ(px, (Bytes{0, 0, 0, 0, 0, 128, 200, 200, 200, 255, 255, 255}));
}

TEST_F(Convert, BilevelAndGrayPagesBecomeGif) {
  remove("text.gif");
  ASSERT_EQ(any2any("text.pbm text.gif").status, 0);
  EXPECT_EQ(differing("text.pbm", "text.gif"), 0);
  const Bytes g = bytes("text.gif");
  ASSERT_GT(g.size(), 30u);
  EXPECT_EQ(g[10], 0xF0);  // global table of 2 entries, 8-bit colour resolution
  EXPECT_EQ(Bytes(g.begin() + 13, g.begin() + 19), (Bytes{255, 255, 255, 0, 0, 0}));
  EXPECT_EQ(g[19], 0x2C);
  EXPECT_EQ(g[29], 2);  // minimum code size
  remove("ramp.gif");
  ASSERT_EQ(any2any("ramp.pgm ramp.gif").status, 0);
  EXPECT_EQ(differing("ramp.pgm", "ramp.gif"), 0);
  // The transparency setting: 89a and index 0 transparent for a value out of range.
  remove("tr.gif");
  ASSERT_EQ(any2any("text.pbm tr.gif", "VELLORAN_GIF_TRANSPARENCY=300").status, 0);
  const Bytes t = bytes("tr.gif");
  EXPECT_EQ(std::string(t.begin(), t.begin() + 6), "GIF89a");
  EXPECT_EQ(Bytes(t.begin() + 19, t.begin() + 27), (Bytes{0x21, 0xF9, 4, 1, 0, 0, 0, 0}));
}

// An RGB page with no more colours than a palette holds keeps them exactly in palette
// outputs: 64 and 256 colours close to each other (steps of 1 to 3 levels, which share
// the quantizer's cells), read back by netpbm.
TEST_F(Convert, PaletteOutputsKeepTheColoursOfAFewColourPage) {
  for (const int colours : {64, 256}) {
    SCOPED_TRACE(colours);
    const int w = 32, h = colours / 2;  // two pixels of each colour a row pair
    std::string ppm = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int c = (y * w + x) / 2 % colours;
        ppm += static_cast<char>(100 + c % 16);
        ppm += static_cast<char>(40 + 3 * (c / 16));
        ppm += static_cast<char>(200 - c % 5);
      }
    const std::string name = "few" + std::to_string(colours);
    std::FILE* f = std::fopen(in(name + ".ppm").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(ppm.data(), 1, ppm.size(), f);
    std::fclose(f);
    remove(name + ".gif");
    ASSERT_EQ(any2any(name + ".ppm " + name + ".gif").status, 0);
    int status = 0;
    const std::string back = run("giftopnm '" + in(name + ".gif") + "' 2>/dev/null", &status);
    ASSERT_EQ(status, 0);
    ASSERT_GE(back.size(), static_cast<size_t>(3 * w * h));
    EXPECT_TRUE(back.substr(back.size() - static_cast<size_t>(3 * w * h)) ==
                ppm.substr(ppm.size() - 3 * w * h));
  }
}

// Opens, positions and reads every plane of a file to its end; what the reader gave.
struct Drained {
  bool opened = false;
  bool positioned = false;
  long bytes = 0;
};
Drained drain(const std::string& path, const char* type) {
  Drained d;
  public_imageread* r = IrdOpen(path.c_str(), IrdTypeIndex(nullptr, type));
  if (r == nullptr) return d;
  d.opened = true;
  for (int page = 0; page < r->pagecount && page < 4; ++page) {
    image_page* pg = IrdPosition(r, page);
    if (pg == nullptr) continue;
    d.positioned = true;
    unsigned char buf[4096];
    for (int p = 0; p < pg->nplanes; ++p) {
      IrdSetPlane(r, p);
      int32_t n = 0;
      while ((n = IrdRead(r, buf, sizeof buf)) > 0) d.bytes += n;
    }
  }
  IrdClose(r);
  return d;
}

TEST_F(Convert, BadGifInputsFailCleanly) {
  for (const char* f : {"gif88a.gif", "gifscreen.gif", "giflabel.gif", "gifcomment0.gif", "gifhuge.gif"}) {
    SCOPED_TRACE(f);
    EXPECT_FALSE(drain(in(f), "gif").opened);
  }
  // Bad data opens; its decode fails or ends short, never past the page.
  for (const char* f :
       {"gifmin1.gif", "gifmin13.gif", "gifpast.gif", "giflongblock.gif", "gifinterlong.gif"}) {
    SCOPED_TRACE(f);
    const Drained d = drain(in(f), "gif");
    EXPECT_TRUE(d.opened);
    EXPECT_LE(d.bytes, 2 * 2 + 3 * 4);
  }
}

// LZW data that end before their picture's last pixel, whose end code, or the file, comes first
// (a 100 x 100 GIF of one pixel), fail on every road instead of being made up: decoded (to PGM,
// scaled into GIF as the import's thumbnail is, by -s) and copied as stored into their own
// format (and a TIFF strip into PDF), with the decoder's line and status 8, leaving no file.
// LZW data whose sub-blocks end without an end code after the last pixel hold a whole picture,
// as do whole files made the same way; they convert, and copy, to their pixels.
TEST_F(Convert, LzwDataThatEndBeforeTheLastPixelFailOnEveryRoad) {
  const std::string decoded[] = {" made.pgm", " -x 32 -y 24 -o gif -c 14 made.gif", " -s 0.5 made.gif"};
  const struct {
    const char* file;
    const char* line;    // the first line the command prints; null: the file is whole
    const char* stored;  // the target of a copy as stored; null: none
  } cases[] = {
      {"gifend1.gif", "GIF row 1: the LZW data end in this row", " made.gif"},
      {"gifendil.gif", "GIF row 2: the LZW data end before this row (interlaced)", " made.gif"},
      {"gifcutend.gif", "GIF: the file ends after the last row, before the LZW end code.", nullptr},
      {"lzwend.tif", "TIFF row 1: the LZW data end in this row", " made.tif"},
      {"lzwend.tif", "TIFF row 1: the LZW data end in this row", " made.pdf"},
      {"lzwend.cra", "CRASTER row 1: the LZW data end in this row", " made.cra"},
      {"gifnoend.gif", nullptr, " made.gif"},
      {"lzwwhole.tif", nullptr, " made.tif"},
      {"lzwwhole.cra", nullptr, " made.cra"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<std::string> ways(std::begin(decoded), std::end(decoded));
    if (c.stored != nullptr) ways.emplace_back(c.stored);
    for (const std::string& how : ways) {
      SCOPED_TRACE(how);
      const std::string to = how.substr(how.rfind(' ') + 1);
      const std::string opts = how.substr(0, how.rfind(' '));
      remove(to);
      const Result r = any2any(opts + " " + c.file + " " + to);
      if (c.line == nullptr) {
        EXPECT_EQ(r.status, 0) << r.err;
        if (how == " made.pgm") {
          EXPECT_EQ(differing("made.pgm", "lzwgray.pgm"), 0);
        }
      } else {
        EXPECT_EQ(r.status, 8) << r.err;
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.line);
        EXPECT_FALSE(filtsys_test::fileExists(in(to)));
      }
      // A copy as stored decodes as its source does.
      if (c.line == nullptr && how == c.stored) {
        const std::string back = "back-" + to + ".pgm";
        ASSERT_EQ(any2any(to + " " + back).status, 0);
        EXPECT_EQ(differing(back, "lzwgray.pgm"), 0);
        remove(back);
      }
      remove(to);
    }
  }
}

// ---- PCX and DCX ------------------------------------------------------------------------------

// An 8-bit PCX's palette is the mark (12) and the 768 bytes where its coded rows end: it is found
// there whatever follows it (other bytes; a second palette, the first being the picture's), and
// where the format puts it, 769 bytes before the end, only when other bytes than a mark follow
// the whole rows; the pages keep their colours.
TEST_F(Convert, APcxPaletteIsTheMarkWhereItsRowsEnd) {
  const std::string whole = readFile(in("whole-8.pcx"));
  const std::string rows = whole.substr(0, whole.size() - 769);
  const std::string palette = whole.substr(whole.size() - 769);
  ASSERT_EQ(palette[0], '\x0c');
  std::string other = palette;
  for (size_t i = 1; i < other.size(); ++i)
    other[i] = static_cast<char>(255 - static_cast<unsigned char>(other[i]));
  filtsys_test::writeFile(in("other.pcx"), rows + other);
  ASSERT_EQ(any2any("whole-8.pcx whole-8.ppm").status, 0);
  ASSERT_EQ(any2any("other.pcx other.ppm").status, 0);
  ASSERT_GT(differing("whole-8.ppm", "other.ppm"), 0);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"tail.pcx", whole + std::string(100, '\x5a')},
      {"second.pcx", whole + other},
      {"gap.pcx", rows + std::string(5, '\x5a') + palette},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    filtsys_test::writeFile(in(c.name), c.bytes);
    const Result r = any2any(std::string(c.name) + " made.ppm");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(differing("whole-8.ppm", "made.ppm"), 0);
    remove(c.name);
    remove("made.ppm");
  }
  for (const char* f : {"other.pcx", "other.ppm", "whole-8.ppm"}) remove(f);
}

// A file cut in its rows or palette where a byte 12 of its coded rows stands 769 bytes before the
// cut (a PCX of single pixels of 20 colours, and the DCX file our writer makes of it) is refused
// as every cut there is, the rows being decoded before the mark is looked for: in its palette at
// the open ("PCX: the file ends in its palette of 256 colours.", status 7), in its rows where they
// end (status 8); no byte of the rows is taken for the palette's mark.
TEST_F(Convert, APcxCutWhereItsRowsHoldAMarkIsRefused) {
  ASSERT_EQ(any2any("dots-8.pcx dots.dcx").status, 0);
  for (const char* name : {"dots-8.pcx", "dots.dcx"}) {
    SCOPED_TRACE(name);
    const std::string file = readFile(in(name));
    const std::string ext = std::strrchr(name, '.');
    const std::string what = ext == ".pcx" ? "PCX" : "DCX page 1";
    const size_t rowsEnd = file.size() - 769;  // where the palette's mark is
    ASSERT_EQ(file[rowsEnd], '\x0c');
    int inRows = 0;
    int inPalette = 0;
    for (size_t keep = 128 + 769; keep < file.size(); ++keep) {
      if (file[keep - 769] != '\x0c' || keep == rowsEnd) continue;
      SCOPED_TRACE(keep);
      const std::string cut = in("cut" + ext);
      filtsys_test::writeFile(cut, file.substr(0, keep));
      IrdTakeReason(nullptr, 0);
      public_imageread* r = IrdOpen(cut.c_str(), IrdTypeIndex(cut.c_str(), nullptr));
      char reason[200];
      if (keep > rowsEnd) {
        EXPECT_EQ(r, nullptr);
        ASSERT_GT(IrdTakeReason(reason, sizeof reason), 0);
        EXPECT_EQ(std::string(reason), what + ": the file ends in its palette of 256 colours.");
        if (inPalette++ == 0) {
          EXPECT_EQ(any2any("cut" + ext + " made.ppm").status, 7);
        }
      } else {
        ASSERT_NE(r, nullptr);
        IrdClose(r);
        EXPECT_EQ(readPlane0(cut).end, -8);
        ASSERT_GT(IrdTakeReason(reason, sizeof reason), 0);
        EXPECT_EQ(std::string(reason).rfind(ext == ".pcx" ? "PCX row " : "DCX row ", 0), 0u) << reason;
        if (inRows++ == 0) {
          EXPECT_EQ(any2any("cut" + ext + " made.ppm").status, 8);
        }
      }
      EXPECT_FALSE(filtsys_test::fileExists(in("made.ppm")));
      remove("cut" + ext);
    }
    EXPECT_GT(inRows, 0);
    EXPECT_GT(inPalette, 0);
  }
  remove("dots.dcx");
}

// A page read at a resolution far above its own (a hostile file's 2 dpi asked at 32767) whose
// side would lie beyond an int is refused at its positioning as a plane above the library's
// limit, with the size it would have, instead of computing a side that no int holds.
TEST_F(Convert, ASideBeyondAnIntAtTheResolutionAskedIsRefused) {
  ASSERT_EQ(run("pbmmake -w 140000 1 | pnmtotiff -xresolution 2 -yresolution 2 > '" + in("wide.tif") +
                "' 2>/dev/null"),
            "");
  public_imageread* r = IrdOpen(in("wide.tif").c_str(), IrdTypeIndex(nullptr, "tiff"));
  ASSERT_NE(r, nullptr);
  VelrTakeLimitRefusal();
  image_transform t{-1, -1, -1, -1, -1, 32767, -1, -1, -1};
  IrdReplaceTransform(r, &t);
  EXPECT_EQ(IrdPosition(r, 0), nullptr);
  int64_t width = 0;
  int64_t height = 0;
  EXPECT_EQ(VelrLimitRefusal(&width, &height), VELR_REFUSED_PLANE);
  EXPECT_EQ(width, 140000LL * 32767 / 2);
  EXPECT_EQ(height, 1);
  VelrTakeLimitRefusal();
  // At a resolution that keeps it within an int, the page is positioned at the size it asks.
  t.hres = 4;
  IrdReplaceTransform(r, &t);
  const image_page* pg = IrdPosition(r, 0);
  ASSERT_NE(pg, nullptr);
  EXPECT_EQ(pg->final.width, 280000);
  IrdClose(r);
  remove("wide.tif");
}

TEST_F(Convert, PcxOfEveryTypeReadsAsTheToolsSeeIt) {
  for (const std::string f : {"two", "packed", "planes4", "eight", "rgb24", "im"}) {
    SCOPED_TRACE(f);
    remove(f + ".ppm");
    ASSERT_EQ(any2any(f + ".pcx " + f + ".ppm").status, 0);
    run("pcxtoppm '" + in(f + ".pcx") + "' > '" + in(f + ".ref.ppm") + "' 2>/dev/null");
    EXPECT_EQ(differing(f + ".ref.ppm", f + ".ppm"), 0);
  }
}

// Checks the run-length coding of a PCX image: no run crosses a plane line and every
// literal byte is below 0xC0. The planes-by-bytes-per-line line size comes from the header.
void checkRuns(const Bytes& pcx, size_t end) {
  ASSERT_GE(pcx.size(), 128u);
  const auto line = static_cast<size_t>(pcx[66] | (pcx[67] << 8));
  const auto height = static_cast<size_t>(pcx[10] | (pcx[11] << 8)) + 1;
  size_t at = 128;
  size_t done = 0;
  const size_t total = line * pcx[65] * height;
  while (done < total && at < end) {
    const unsigned char c = pcx[at++];
    size_t n = 1;
    if ((c & 0xC0) == 0xC0) {
      n = c & 0x3F;
      ++at;
    }
    ASSERT_LE(done % line + n, line) << "a run crosses a plane line at byte " << at;
    done += n;
  }
  EXPECT_EQ(done, total);
}

TEST_F(Convert, PagesBecomePcxThatTheToolsRead) {
  for (const std::string f : {"src.ppm", "ramp.pgm", "text.pbm", "im64.gif"}) {
    SCOPED_TRACE(f);
    remove("w.pcx");
    ASSERT_EQ(any2any(f + " w.pcx").status, 0);
    // ImageMagick reads a 1-bit PCX with 1 as black whatever its palette says (also the
    // files of netpbm's ppmtopcx); netpbm follows the palette.
    if (f != "text.pbm") {
      EXPECT_EQ(differing(f, "w.pcx"), 0);
    }
    run("pcxtoppm '" + in("w.pcx") + "' > '" + in("w.ref.ppm") + "' 2>/dev/null");
    EXPECT_EQ(differing(f, "w.ref.ppm"), 0);
    const Bytes pcx = bytes("w.pcx");
    const bool palette = f != "src.ppm" && f != "text.pbm";
    checkRuns(pcx, palette ? pcx.size() - 769 : pcx.size());
  }
  // A literal byte of 0xC0 and above is a run of one (the ramp's last column is 255).
  remove("w.pcx");
  ASSERT_EQ(any2any("ramp.pgm w.pcx").status, 0);
  const Bytes pcx = bytes("w.pcx");
  const std::string s(pcx.begin() + 128, pcx.end() - 769);
  EXPECT_NE(s.find("\xC1\xFF"), std::string::npos);
}

TEST_F(Convert, DcxPagesAreReadAndWrittenPageByPage) {
  remove("p2.ppm");
  ASSERT_EQ(any2any("-# 2 im3.dcx p2.ppm").status, 0);
  EXPECT_EQ(differing("four.ppm", "p2.ppm"), 0);
  const Result r = any2any("-# 4 im3.dcx p4.ppm");
  EXPECT_EQ(r.status, 16);
  EXPECT_NE(r.err.find("Requested page 4 out of range.  File only has 3 pages\n"), std::string::npos);
  remove("ours.dcx");
  ASSERT_EQ(any2any("im3.dcx ours.dcx").status, 0);
  EXPECT_EQ(differing("text.pbm", "ours.dcx[0]"), 0);
  EXPECT_EQ(differing("four.ppm", "ours.dcx[1]"), 0);
  EXPECT_EQ(differing("src.ppm", "ours.dcx[2]"), 0);
  const Bytes d = bytes("ours.dcx");
  EXPECT_EQ(d[4] | (d[5] << 8), 260);
  // The 63rd page is refused.
  public_imageread* rd = IrdOpen(in("text.pbm").c_str(), -4);
  public_imagewrite* w = IwrOpenFile(in("many.dcx").c_str(), IwrTypeIndex(nullptr, "dcx"));
  ASSERT_NE(rd, nullptr);
  ASSERT_NE(w, nullptr);
  for (int i = 0; i < 62; ++i) ASSERT_EQ(IwrWriteFromFile(w, rd, 0), 0) << i;
  EXPECT_EQ(IwrWriteFromFile(w, rd, 0), -6);
  IwrClose(w);
  IrdClose(rd);
  const Drained many = drain(in("many.dcx"), "dcx");
  EXPECT_TRUE(many.positioned);
}

TEST_F(Convert, BadPcxAndDcxInputsFailCleanly) {
  for (const char* f : {"pcxflag.pcx", "pcxcomp0.pcx", "pcxplanes.pcx", "pcxbps.pcx", "pcxright.pcx",
                        "pcxbpl0.pcx", "pcxbplsmall.pcx"}) {
    SCOPED_TRACE(f);
    EXPECT_FALSE(drain(in(f), "pcx").opened);
  }
  EXPECT_TRUE(drain(in("pcxcountlast.pcx"), "pcx").opened);
  // 256 colours without the marker: gray.
  public_imageread* r = IrdOpen(in("pcxnopal.pcx").c_str(), IrdTypeIndex(nullptr, "pcx"));
  ASSERT_NE(r, nullptr);
  image_page* pg = IrdPosition(r, 0);
  ASSERT_NE(pg, nullptr);
  EXPECT_EQ(pg->initial.model, IMAGE_MODEL_GRAY);
  IrdClose(r);
  for (const char* f : {"dcxid.dcx", "dcxnone.dcx", "dcxpast.dcx", "dcxtable.dcx"}) {
    SCOPED_TRACE(f);
    EXPECT_FALSE(drain(in(f), "dcx").opened);
  }
  // 1100 entries without a 0: the first 1022 are pages.
  r = IrdOpen(in("dcx1100.dcx").c_str(), IrdTypeIndex(nullptr, "dcx"));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->pagecount, 1022);
  IrdClose(r);
}

// ---- the command's options ------------------------------------------------------------------

TEST_F(Convert, RotationNegationSizeAndResolution) {
  for (const std::string f : {"src.ppm", "text.pbm"}) {
    const std::string ext = f.substr(f.size() - 3);
    const struct {
      std::string opt, im;
    } cases[] = {{"-r 1", "-rotate -90"}, {"-r 2", "-rotate 90"}, {"-r 3", "-rotate 180"}, {"-n", "-negate"}};
    for (const auto& c : cases) {
      SCOPED_TRACE(f + " " + c.opt);
      remove("o." + ext);
      ASSERT_EQ(any2any(c.opt + " " + f + " o." + ext).status, 0);
      run("convert '" + in(f) + "' " + c.im + " '" + in("ref." + ext) + "'");
      EXPECT_EQ(differing("o." + ext, "ref." + ext), 0);
    }
  }
  // -x alone keeps the aspect.
  remove("x.ppm");
  ASSERT_EQ(any2any("-x 100 tall.ppm x.ppm").status, 0);
  EXPECT_EQ(run("identify -format '%w %h' '" + in("x.ppm") + "'"), "100 200");
  // -s changes the pixel count, -H only the resolution recorded.
  remove("s.pcx");
  ASSERT_EQ(any2any("-s 0.5 dpi200.jpg s.pcx").status, 0);
  Bytes p = bytes("s.pcx");
  EXPECT_EQ((p[8] | (p[9] << 8)) + 1, 150);
  EXPECT_EQ(p[12] | (p[13] << 8), 200);
  remove("h.pcx");
  ASSERT_EQ(any2any("-H 300 dpi200.jpg h.pcx").status, 0);
  p = bytes("h.pcx");
  EXPECT_EQ((p[8] | (p[9] << 8)) + 1, 301);
  EXPECT_EQ(p[12] | (p[13] << 8), 300);
  // The image UDFs' thumbnail line.
  remove("thumb.gif");
  ASSERT_EQ(any2any("-x 64 -y 48 -i jpg -o gif -c 14 ref75.jpg thumb.gif").status, 0);
  EXPECT_EQ(run("giftopnm '" + in("thumb.gif") + "' 2>/dev/null | identify -format '%w %h' -"), "64 48");
}

// -x and -y scale the whole picture to exactly the asked size, whatever the size and the
// resolution of the source: a black page stays black in every pel (no white padding), and
// a ramp keeps its whole range, column by column (row by row for a top-to-bottom ramp)
// within one step of netpbm's pamscale of the same page.
TEST_F(Convert, ScalingToASizeGivesTheWholePicture) {
  struct Source {
    int w, h;
    std::vector<std::pair<int, int>> targets;
  };
  const Source sources[] = {
      {5000, 5000, {{64, 64}, {112, 84}, {128, 128}, {256, 256}, {1000, 1000}, {4990, 4990}}},
      {4000, 3000, {{112, 84}, {64, 48}, {1000, 750}, {333, 77}}},
      {300, 200, {{303, 202}, {700, 520}, {64, 64}, {1, 1}}},
  };
  // The samples of a raw PGM of size w x h, empty when it is not that.
  auto gray = [](const Bytes& pgm, int w, int h) {
    const std::string head = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    if (pgm.size() != head.size() + static_cast<size_t>(w) * h ||
        std::string(pgm.begin(), pgm.begin() + 2) != "P5")
      return Bytes{};
    return samplesOf(pgm);
  };
  for (const Source& s : sources) {
    const std::string wh = std::to_string(s.w) + " " + std::to_string(s.h);
    ASSERT_EQ(run("pgmmake 0 " + wh + " > '" + in("black.pgm") + "'"), "");
    ASSERT_EQ(run("pgmramp -lr " + wh + " > '" + in("lr.pgm") + "'"), "");
    ASSERT_EQ(run("pgmramp -tb " + wh + " > '" + in("tb.pgm") + "'"), "");
    for (const auto& [w, h] : s.targets) {
      const std::string size = std::to_string(w) + "x" + std::to_string(h);
      SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + " to " + size);
      const std::string opts = "-x " + std::to_string(w) + " -y " + std::to_string(h) + " ";
      remove("o.pgm");
      ASSERT_EQ(any2any(opts + "black.pgm o.pgm").status, 0);
      const Bytes black = gray(bytes("o.pgm"), w, h);
      ASSERT_FALSE(black.empty()) << "not a " << size << " graymap";
      long light = 0;
      for (unsigned char v : black) light += v != 0 ? 1 : 0;
      EXPECT_EQ(light, 0) << "pels of the black page that are not black";
      for (const std::string ramp : {"lr", "tb"}) {
        remove("o.pgm");
        ASSERT_EQ(any2any(opts + ramp + ".pgm o.pgm").status, 0);
        const Bytes mine = gray(bytes("o.pgm"), w, h);
        ASSERT_FALSE(mine.empty()) << ramp << ": not a " << size << " graymap";
        run("pamscale -xsize " + std::to_string(w) + " -ysize " + std::to_string(h) + " '" +
            in(ramp + ".pgm") + "' > '" + in("ref.pgm") + "'");
        const Bytes ref = gray(bytes("ref.pgm"), w, h);
        ASSERT_FALSE(ref.empty()) << "pamscale failed";
        // One step of the ramp at the output's size, and at least one sample value.
        const int along = ramp == "lr" ? w : h;
        const int step = std::max(1, (255 + along - 1) / std::max(1, along - 1));
        // Every pel near pamscale's (two averages rounded on their own ways may part by two).
        int worst = 0;
        for (size_t i = 0; i < mine.size(); ++i) worst = std::max(worst, std::abs(mine[i] - ref[i]));
        EXPECT_LE(worst, std::max(2, step)) << ramp;
        // The far edge of the ramp is there: the last column (row) as pamscale has it.
        const size_t last = mine.size() - 1;
        EXPECT_LE(std::abs(mine[last] - ref[last]), step)
            << ramp << ": " << int{mine[last]} << " against " << int{ref[last]};
      }
    }
  }
  // The resolution written is the page's own (200 dpi here), not one that names the scale.
  remove("s.pcx");
  ASSERT_EQ(any2any("-x 64 -y 48 dpi200.jpg s.pcx").status, 0);
  const Bytes p = bytes("s.pcx");
  ASSERT_GT(p.size(), 16u);
  EXPECT_EQ((p[8] | (p[9] << 8)) + 1, 64);
  EXPECT_EQ((p[10] | (p[11] << 8)) + 1, 48);
  EXPECT_EQ(p[12] | (p[13] << 8), 200);
  EXPECT_EQ(p[14] | (p[15] << 8), 200);
}

// A side derived from the other's scale is at least one pixel (a 4000 x 3000 page 1 pixel
// wide is 1 high, not an empty page reported as written); a page read or made above the
// picture limit (RQLIMAGEMAXPIXELS, at most and by default the library's plane limit) is
// refused with the limit and the setting, and nothing is written.
TEST_F(Convert, DerivedSidesHaveAPixelAndSizesPastTheLimitAreRefused) {
  for (const char* wh : {"4000 3000", "3000 4000", "2 9999", "9999 2"}) {
    std::string name = std::string("ramp") + wh + ".pgm";
    name[name.find(' ')] = 'x';
    ASSERT_EQ(run(std::string("pgmramp -lr ") + wh + " > '" + in(name) + "'"), "");
  }
  // Headers of pages above the plane limit, with a few bytes of data.
  const std::string big = std::string(10, '\x7F');
  filtsys_test::writeFile(in("huge.pgm"), "P5\n20000 20000\n255\n" + big);
  const std::string limit =
      " pixels is not made: a page has at least 1 pixel a side and at most RQLIMAGEMAXPIXELS=268435456 "
      "pixels.\n";
  const struct {
    std::string env;
    std::string args;
    int w, h;            // written; 0: refused
    std::string reason;  // the refusal's line
  } cases[] = {
      {"", "-x 1 ramp4000x3000.pgm", 1, 1, ""},
      {"", "-y 1 ramp3000x4000.pgm", 1, 1, ""},
      {"", "-s -0.5 -x 1 ramp4000x3000.pgm", 1, 1, ""},
      {"", "-x 3 ramp4000x3000.pgm", 3, 2, ""},
      {"", "-y 1 ramp2x9999.pgm", 1, 1, ""},
      {"", "-x 13 ramp2x9999.pgm", 13, 64993, ""},
      {"", "-x 256 ramp2x9999.pgm", 0, 0, "A page of 256 x 1279872" + limit},
      {"", "-y 65535 ramp9999x2.pgm", 0, 0, "A page of 327642232 x 65535" + limit},
      {"", "-x 65535 -y 65535 ramp4000x3000.pgm", 0, 0, "A page of 65535 x 65535" + limit},
      {"", "-x 0 ramp4000x3000.pgm", 0, 0, "A page of 0 x 1" + limit},
      {"", "huge.pgm", 0, 0,
       "A page of 20000 x 20000 pixels is not read: it is above RQLIMAGEMAXPIXELS=268435456.\n"},
      {"", "-x 10 huge.pgm", 0, 0,
       "A page of 20000 x 20000 pixels is not read: it is above RQLIMAGEMAXPIXELS=268435456.\n"},
      // The setting lowers the limit, for the page read and for the pages made; a value that
      // is no positive number, or one above the plane limit, leaves it.
      {"RQLIMAGEMAXPIXELS=11999999", "-x 3 ramp4000x3000.pgm", 0, 0,
       "A page of 4000 x 3000 pixels is not read: it is above RQLIMAGEMAXPIXELS=11999999.\n"},
      {"RQLIMAGEMAXPIXELS=12000000", "-x 3 ramp4000x3000.pgm", 3, 2, ""},
      {"RQLIMAGEMAXPIXELS=12000000", "-x 1200 ramp2x9999.pgm", 0, 0,
       "A page of 1200 x 5999400 pixels is not made: a page has at least 1 pixel a side and at most "
       "RQLIMAGEMAXPIXELS=12000000 pixels.\n"},
      {"RQLIMAGEMAXPIXELS=ten", "-x 3 ramp4000x3000.pgm", 3, 2, ""},
      {"RQLIMAGEMAXPIXELS=999999999999", "-x 256 ramp2x9999.pgm", 0, 0, "A page of 256 x 1279872" + limit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env + " " + c.args);
    remove("d.pgm");
    const Result r = any2any(c.args + " d.pgm", c.env);
    if (c.w == 0) {
      EXPECT_EQ(r.status, 6);
      const size_t at = r.err.find(c.reason);
      EXPECT_NE(at, std::string::npos) << r.err;
      const std::string last = "File may be unuseable.\n";
      EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), last.size())), last) << r.err;
      EXPECT_FALSE(filtsys_test::fileExists(in("d.pgm")));
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "1 page written OK.\n");
    const std::string pgm = readFile(in("d.pgm"));
    int w = 0, h = 0, maxval = 0, header = 0;
    ASSERT_EQ(std::sscanf(pgm.c_str(), "P5 %d %d %d%n", &w, &h, &maxval, &header), 3) << pgm.substr(0, 20);
    EXPECT_EQ(w, c.w);
    EXPECT_EQ(h, c.h);
    EXPECT_EQ(pgm.size(), static_cast<size_t>(header) + 1 + static_cast<size_t>(c.w) * c.h);
  }
}

// A scaling factor gives floor(side x the factor as written), by the program and by ANYMAIN's
// parameter string: 4000 x 0.01 is 40 (a factor kept as a float made it 39.9999991, so 39),
// and a side that follows the other's scale is floor(side x asked / stored) (13 x 26 at -x 63
// is 63 x 126, not 125).
TEST_F(Convert, ScaleFactorsGiveTheSideTimesTheFactorAsWritten) {
  for (const char* wh : {"4000 3000", "800 600", "13 26", "7 3"}) {
    std::string name = std::string("blank") + wh + ".pgm";
    name[name.find(' ')] = 'x';
    ASSERT_EQ(run(std::string("pgmmake 0.5 ") + wh + " > '" + in(name) + "'"), "");
  }
  const struct {
    const char* page;
    const char* opts;
    int w, h;
  } cases[] = {
      {"blank4000x3000.pgm", "-s 0.01", 40, 30},
      {"blank4000x3000.pgm", "-s 0.03", 120, 90},
      {"blank4000x3000.pgm", "-s 0.07", 280, 210},
      {"blank800x600.pgm", "-s 0.57", 456, 342},
      {"blank800x600.pgm", "-s 0.7", 560, 420},
      {"blank800x600.pgm", "-s .45", 360, 270},
      {"blank800x600.pgm", "-s 1.1", 880, 660},
      {"blank800x600.pgm", "-s 0.333", 266, 199},
      {"blank800x600.pgm", "-s 2.5e-1", 200, 150},
      {"blank800x600.pgm", "-s 0.0001", 1, 1},
      {"blank800x600.pgm", "-s 0.14", 112, 84},
      {"blank7x3.pgm", "-s 64", 448, 192},
      {"blank800x600.pgm", "-s -0.57 -x 800", 800, 342},
      {"blank800x600.pgm", "-x 455", 455, 341},
      {"blank13x26.pgm", "-x 63", 63, 126},
      {"blank13x26.pgm", "-y 63", 31, 63},
  };
  for (const auto& c : cases) {
    const std::string args = std::string(c.opts) + " " + c.page;
    SCOPED_TRACE(args);
    for (const bool program : {true, false}) {
      remove("f.pgm");
      if (program) {
        const Result r = any2any(args + " f.pgm");
        ASSERT_EQ(r.status, 0) << r.err;
      } else {
        const std::string line = std::string(c.opts) + " " + in(c.page) + " " + in("f.pgm");
        int32_t reason = -1;
        testing::internal::CaptureStderr();
        const int32_t rc = ANYMAIN(line.c_str(), nullptr, nullptr, nullptr, nullptr, &reason);
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(rc, 0);
      }
      int w = 0, h = 0;
      EXPECT_EQ(std::sscanf(readFile(in("f.pgm")).c_str(), "P5 %d %d", &w, &h), 2);
      EXPECT_EQ(w, c.w) << (program ? "any2any" : "ANYMAIN");
      EXPECT_EQ(h, c.h) << (program ? "any2any" : "ANYMAIN");
    }
  }
  // What is not a decimal number is refused.
  for (const char* bad : {"0x0.1p0", "inf", "0.5x", "1e", ".", "64.0000000001"}) {
    SCOPED_TRACE(bad);
    const Result r = any2any(std::string("-s ") + bad + " blank7x3.pgm f.pgm");
    EXPECT_EQ(r.status, 13);
    EXPECT_EQ(r.err.rfind(std::string("\nValue of -s out of range (") + bad + ").\n", 0), 0u) << r.err;
  }
}

// A page stored in a coding the filters decode but do not make again (BMP's RLE8) is scaled
// as the same page stored uncompressed is (the scaled page failed with "Problem (-1)", and a
// gray one was written black).
TEST_F(Convert, ScalingAnRle8BitmapGivesTheUncompressedBitmapsPicture) {
  run("convert '" + in("src.ppm") + "' -colors 200 -type palette -compress rle BMP3:'" + in("rle8.bmp") +
      "'");
  run("convert '" + in("src.ppm") + "' -colors 200 -type palette -compress none BMP3:'" + in("pal8.bmp") +
      "'");
  const Bytes rle = bytes("rle8.bmp");
  ASSERT_GT(rle.size(), 34u);
  ASSERT_EQ(rle[30], 1) << "not an RLE8 bitmap";  // biCompression
  for (const std::string opts : {"-x 64", "-x 64 -y 48", "-s 0.5", "-H 50 -V 50", "-m 0 -x 64 -y 64"})
    for (const std::string out : {"ppm", "gif", "bmp", "tif"}) {
      SCOPED_TRACE(opts + " to " + out);
      const std::string o = out == "gif" ? " -o gif -c 14" : "";
      remove("r." + out);
      remove("p." + out);
      const Result r = any2any(opts + o + " rle8.bmp r." + out);
      EXPECT_EQ(r.status, 0) << r.err;
      ASSERT_EQ(any2any(opts + o + " pal8.bmp p." + out).status, 0);
      EXPECT_TRUE(bytes("r." + out) == bytes("p." + out));
    }
}

// A palette picture scaled keeps the averaged colours of its pixels, as the same picture scaled
// from PPM does, in every palette format and to a PPM or a GIF page (the import's thumbnail):
// the palette of a scaled page of more than 256 colours gave each colour cell its corner colour,
// 31 levels too much blue for the ramp's 128.
TEST_F(Convert, ScaledPalettePicturesKeepTheirAverageColours) {
  // A ramp, red across, green down, blue 128, quantised to 256 colours.
  ASSERT_EQ(
      run("python3 -c \"import sys; w, h = 200, 150; sys.stdout.buffer.write(b'P6 %d %d 255 ' % (w, h) + "
          "bytes(v for y in range(h) for x in range(w) for v in (x * 255 // (w - 1), y * 255 // (h - 1), "
          "128)))\" | pnmquant 256 > '" +
          in("q256.ppm") + "' 2>/dev/null"),
      "");
  const std::string q = "'" + in("q256.ppm") + "'";
  const struct {
    const char* name;
    std::string command;  // writes the picture to the file named last
  } sources[] = {
      {"q256.gif", "pamtogif " + q + " >"},
      {"q256rle.bmp", "convert " + q + " -type Palette -compress RLE BMP3:"},
      {"q256.bmp", "convert " + q + " -type Palette -compress None BMP3:"},
      {"q256.pcx", "ppmtopcx " + q + " 2>/dev/null >"},
      {"q256.tif", "pnmtotiff " + q + " 2>/dev/null >"},
  };
  for (const auto& s : sources) ASSERT_EQ(run(s.command + "'" + in(s.name) + "'"), "") << s.name;
  // Each is stored as a palette picture of the form asked.
  EXPECT_EQ(bytes("q256rle.bmp").at(28), 8);
  EXPECT_EQ(bytes("q256rle.bmp").at(30), 1);
  EXPECT_EQ(bytes("q256.bmp").at(28), 8);
  EXPECT_EQ(bytes("q256.bmp").at(30), 0);
  EXPECT_NE(run("tiffinfo '" + in("q256.tif") + "' 2>/dev/null").find("palette color"), std::string::npos);
  // The mean of each channel of a PPM file.
  const auto means = [](const Bytes& ppm) {
    const Bytes px = samplesOf(ppm);
    std::array<double, 3> m{0, 0, 0};
    for (size_t i = 0; i < px.size(); ++i) m[i % 3] += px[i];
    for (double& v : m) v /= std::max<double>(1, static_cast<double>(px.size() / 3));
    return m;
  };
  for (const char* size : {"-x 128 -y 128", "-x 128 -y 96", "-x 500 -y 150", "-x 300 -y 225", "-x 63"}) {
    remove("road.ppm");
    ASSERT_EQ(any2any(std::string(size) + " q256.ppm road.ppm").status, 0);
    const std::array<double, 3> road = means(bytes("road.ppm"));
    ASSERT_NEAR(road[2], 128, 0.5) << size;
    for (const auto& s : sources) {
      for (const char* out : {"ppm", "gif"}) {
        SCOPED_TRACE(std::string(size) + " " + s.name + " to " + out);
        remove(std::string("scaled.") + out);
        const Result r = any2any(std::string(size) + (out == std::string("gif") ? " -o gif -c 14 " : " ") +
                                 s.name + " scaled." + out);
        ASSERT_EQ(r.status, 0) << r.err;
        if (out == std::string("gif")) {
          ASSERT_EQ(run("giftopnm '" + in("scaled.gif") + "' > '" + in("scaled.ppm") + "' 2>/dev/null"), "");
        }
        const std::array<double, 3> got = means(bytes("scaled.ppm"));
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], road[c], 2.0) << "channel " << c;
      }
    }
  }
}

// With a scaling factor of its own (-s) the page is scaled by it and then cut, or padded with
// white, to the asked -x and -y: the part that is there is the scaled picture's, as pamscale
// scales it.
TEST_F(Convert, ScalingFactorsWithASizeScaleThenCutOrPad) {
  ASSERT_EQ(run("pgmramp -lr 400 300 > '" + in("r400.pgm") + "'"), "");
  const struct {
    const char* opts;
    int w, h;              // written
    int scaledW, scaledH;  // the picture scaled
  } cases[] = {
      {"-s 0.5 -x 100", 100, 150, 200, 150},        {"-s -2 -x 100", 100, 150, 200, 150},
      {"-s 0.5 -x 300 -y 100", 300, 100, 200, 150}, {"-s 2 -x 100 -y 50", 100, 50, 800, 600},
      {"-s -0.5 -x 300", 300, 112, 150, 112},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opts);
    remove("o.pgm");
    ASSERT_EQ(any2any(std::string(c.opts) + " r400.pgm o.pgm").status, 0);
    const Bytes got = samplesOf(bytes("o.pgm"));
    ASSERT_EQ(got.size(), static_cast<size_t>(c.w) * c.h);
    run("pamscale -xsize " + std::to_string(c.scaledW) + " -ysize " + std::to_string(c.scaledH) + " '" +
        in("r400.pgm") + "' > '" + in("ref.pgm") + "'");
    const Bytes ref = samplesOf(bytes("ref.pgm"));
    ASSERT_EQ(ref.size(), static_cast<size_t>(c.scaledW) * c.scaledH);
    int worst = 0;
    long padding = 0;
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) {
        const int v = got[static_cast<size_t>(y) * c.w + x];
        if (x < c.scaledW && y < c.scaledH)
          worst = std::max(worst, std::abs(v - ref[static_cast<size_t>(y) * c.scaledW + x]));
        else
          padding += v != 255 ? 1 : 0;
      }
    EXPECT_LE(worst, 2);
    EXPECT_EQ(padding, 0) << "padding pels that are not white";
  }
}

// What the command cannot do it refuses with one line that says what, before its summary.
TEST_F(Convert, RefusalsSayWhatIsNotSupported) {
  ASSERT_EQ(run("pbmtoxbm -x10 '" + in("text.pbm") + "' > '" + in("x10.xbm") + "'"), "");
  const struct {
    std::string args;
    int status;
    std::string reason;
    std::string last;
  } cases[] = {
      {"-o tiff -c 25 text.pbm jbig.tif", 1,
       "JBIG compression is not written; ask for another compression.\n", "File may be unuseable.\n"},
      {"x10.xbm x10.pbm", 7, "XBM: X10 bitmaps (16-bit words) are not read.\n",
       "Cannot open input file x10.xbm or unsupported format\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = any2any(c.args);
    EXPECT_EQ(r.status, c.status);
    const size_t at = r.err.find(c.reason);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(c.reason, at + 1), std::string::npos) << "told twice: " << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), c.last.size())), c.last) << r.err;
  }
  EXPECT_FALSE(filtsys_test::fileExists(in("jbig.tif")));
  EXPECT_FALSE(filtsys_test::fileExists(in("x10.pbm")));
}

TEST_F(Convert, CommandResultsAndMessages) {
  // The format list: the header and the rows of readable and writable formats.
  Result r = any2any("-l");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.substr(0, 89),
            "\n Normal      DOS/ULVIX    Read/\nExtension   Extension   Sniff  Write   Description\n" +
                std::string(79, '-').substr(0, 5));
  EXPECT_NE(r.out.find(" bmp           bmp        Ys     Y      Ulvix - Windows Bitmap Image\n"),
            std::string::npos);
  EXPECT_NE(r.out.find(" jpeg          jpg        Y      Y      JPEG (JFIF)\n"), std::string::npos);
  EXPECT_NE(r.out.find(" gif           gif        Ys     Y      GIF 89a or 87 Image\n"), std::string::npos);
  for (const std::string a : {"-h", "-?", "'?'", "--help"}) {
    r = any2any(a);
    EXPECT_EQ(r.status, 0) << a;
    EXPECT_EQ(r.err.rfind("Usage: any2any [-?hln]", 0), 0u) << a;
  }
  // A letter or a word it does not take, or an option without its value: the help text, 13,
  // and no output file.
  for (const std::string a : {"-z src.bmp z.ppm", "-Z", "--verbose src.bmp z.ppm", "-i"}) {
    remove("z.ppm");
    r = any2any(a);
    EXPECT_EQ(r.status, 13) << a;
    EXPECT_NE(r.err.find("Usage: any2any [-?hln]"), std::string::npos) << a;
    EXPECT_NE(::access(in("z.ppm").c_str(), F_OK), 0) << a;
  }
  r = any2any("");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Usage: any2any"), std::string::npos);
  std::string thirty;
  for (int i = 0; i < 29; ++i) thirty += " -n";
  EXPECT_EQ(any2any(thirty).status, 1);
  remove("src.gif");
  EXPECT_EQ(any2any("-o gif src.bmp").status, 0);
  r = any2any("-o gif src.bmp");
  EXPECT_EQ(r.status, 15);
  EXPECT_NE(r.err.find("\n-o option won't overwrite"), std::string::npos);
  const struct {
    const char* args;
    int reason;
    const char* text;
  } refused[] = {{"-v 5", 6, "Verbose level of 5 invalid.\n"},
                 {"-c 7", 2, "\nStrange compression request(-c7).  Problems likely.\n"},
                 {"-p 2", 3, "\nPhotometric of 2 not valid.\n"},
                 {"-r 4", 4, "\nRotation of 4 not valid.\n"},
                 {"-m 4", 5, "\nModel of 4 not valid.\n"},
                 {"-i xyz", 0, "Unknown input file type (xyz)\n"},
                 // numbers that atoi would take for others, and sizes beyond a page
                 {"-x 99999999999999999999", 7, "\nValue of -x out of range (99999999999999999999).\n"},
                 {"-r 4294967298", 7, "\nValue of -r out of range (4294967298).\n"},
                 {"-y 70000", 7, "\nValue of -y out of range (70000).\n"},
                 {"-H 40000", 7, "\nValue of -H out of range (40000).\n"},
                 {"-s 0", 7, "\nValue of -s out of range (0).\n"},
                 {"-s 1e300", 7, "\nValue of -s out of range (1e300).\n"}};
  for (const auto& c : refused) {
    r = any2any(std::string(c.args) + " src.bmp x.ppm");
    EXPECT_EQ(r.status, 13) << c.args;
    EXPECT_EQ(r.err.rfind(c.text, 0), 0u) << c.args << ": " << r.err;
    std::string argv0 = "any2any";
    std::vector<std::string> words = {argv0};
    std::string w;
    for (const char* p = c.args;; ++p) {
      if (*p == ' ' || *p == '\0') {
        words.push_back(w);
        w.clear();
        if (*p == '\0') break;
      } else {
        w += *p;
      }
    }
    std::vector<char*> argv;
    for (auto& s : words) argv.push_back(&s[0]);
    std::string file = in("src.bmp");
    argv.push_back(&file[0]);
    argv.push_back(nullptr);
    int32_t reason = -1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(::any2any(static_cast<int>(argv.size()) - 1, argv.data(), &reason), -13);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(reason, c.reason) << c.args;
  }
  EXPECT_EQ(any2any("src.bmp x.xyz").status, 4);
  r = any2any("-o ppm src.ppm -");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.substr(0, 2), "P6");
  r = any2any("-o bmp src.ppm -");
  EXPECT_EQ(r.status, 5);
  EXPECT_NE(r.err.find("Cannot use stream output for the image type bmp.\n"), std::string::npos);
  r = any2any("nothing.bmp x.ppm");
  EXPECT_EQ(r.status, 7);
  EXPECT_NE(r.err.find("Cannot open input file nothing.bmp or unsupported format\n"), std::string::npos);
}

// ---- ANYMAIN ----------------------------------------------------------------------------------

class AnyMain : public Convert {
 protected:
  void SetUp() override {
    tmp_ = new ScratchDir();
    const char* old = std::getenv("TMPDIR");
    saved_ = old != nullptr ? old : "";
    had_ = old != nullptr;
    setenv("TMPDIR", tmp_->path().c_str(), 1);
  }
  void TearDown() override {
    EXPECT_TRUE(emptyTmp()) << "a temporary file was left";
    if (had_)
      setenv("TMPDIR", saved_.c_str(), 1);
    else
      unsetenv("TMPDIR");
    delete tmp_;
  }
  bool emptyTmp() const {
    DIR* d = opendir(tmp_->path().c_str());
    if (d == nullptr) return false;
    int n = 0;
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
    closedir(d);
    return n == 0;
  }
  ScratchDir* tmp_ = nullptr;
  std::string saved_;
  bool had_ = false;
};

TEST_F(AnyMain, ConvertsBufferToBufferThroughTemporaryFiles) {
  Bytes bmp = bytes("src.bmp");
  int32_t inlen = static_cast<int32_t>(bmp.size());
  Bytes out(400000);
  int32_t outlen = static_cast<int32_t>(out.size());
  int32_t reason = -1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(ANYMAIN("-o gif", &inlen, bmp.data(), &outlen, out.data(), &reason), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(reason, 0);
  ASSERT_GT(outlen, 100);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 6), "GIF87a");
  remove("ref.gif");
  ASSERT_EQ(any2any("src.bmp ref.gif").status, 0);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + outlen), bytes("ref.gif"));
  // A buffer too small is filled and its size returned.
  Bytes small(100);
  outlen = 100;
  testing::internal::CaptureStderr();
  EXPECT_EQ(ANYMAIN("-o gif", &inlen, bmp.data(), &outlen, small.data(), &reason), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(outlen, 100);
  EXPECT_EQ(Bytes(small.begin(), small.end()), Bytes(out.begin(), out.begin() + 100));
  // An input buffer without its length.
  outlen = static_cast<int32_t>(out.size());
  EXPECT_EQ(ANYMAIN("-o gif", nullptr, bmp.data(), &outlen, out.data(), &reason), -14);
}

TEST_F(AnyMain, RunsTheCommandOnFilesWithoutBuffers) {
  int32_t reason = -1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(ANYMAIN(nullptr, nullptr, nullptr, nullptr, nullptr, &reason), -1);
  const std::string help = testing::internal::GetCapturedStderr();
  EXPECT_NE(help.find("Usage: any2any"), std::string::npos);
  remove("udf.gif");
  const std::string line = "-i bmp -o gif " + in("src.bmp") + " " + in("udf.gif");
  testing::internal::CaptureStderr();
  EXPECT_EQ(ANYMAIN(line.c_str(), nullptr, nullptr, nullptr, nullptr, &reason), 0);
  remove("udf2.gif");
  const std::string xline = "x-o gif " + in("src.bmp") + " " + in("udf2.gif");
  int32_t outlen = 5;
  Bytes ignored(5);
  EXPECT_EQ(ANYMAIN(xline.c_str(), nullptr, nullptr, &outlen, ignored.data(), &reason), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(outlen, 1);
  remove("ref.gif");
  ASSERT_EQ(any2any("src.bmp ref.gif").status, 0);
  EXPECT_EQ(bytes("udf.gif"), bytes("ref.gif"));
  EXPECT_EQ(bytes("udf2.gif"), bytes("ref.gif"));
  // Shot detection's line: a raw RGB frame of the size the settings give becomes a BMP (a
  // 26-byte header with the 12-byte core header, then the rows).
  Bytes rgb(4 * 2 * 3, 0x80);
  int32_t inlen = static_cast<int32_t>(rgb.size());
  Bytes out(1000);
  outlen = 1000;
  testing::internal::CaptureStderr();
  const int32_t rc = ANYMAIN("-e VELLORAN_WIDTH=4:VELLORAN_HEIGHT=2 -i irw -o bmp", &inlen, rgb.data(),
                             &outlen, out.data(), &reason);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, 0);
  ASSERT_EQ(outlen, 4 * 2 * 3 + 26);
  EXPECT_EQ(out[0], 'B');
  EXPECT_EQ(out[1], 'M');
  EXPECT_STREQ(std::getenv("VELLORAN_WIDTH"), "4");
  unsetenv("VELLORAN_WIDTH");
  unsetenv("VELLORAN_HEIGHT");
}

}  // namespace

// ---- merged images and control files ---------------------------------------------------------

namespace {

// Writes the pages of reader r as a file of type `type`; the last writer result.
int writeAll(public_imageread* r, const std::string& to, const char* type, int pages = 1) {
  public_imagewrite* w = IwrOpenFile(to.c_str(), IwrTypeIndex(nullptr, type));
  if (w == nullptr) return -100;
  int rc = 0;
  for (int p = 0; p < pages && rc == 0; ++p) rc = IwrWriteFromFile(w, r, p);
  const int rc2 = IwrClose(w);
  return rc != 0 ? rc : rc2;
}

}  // namespace

TEST_F(Convert, MergedImagesCombineAsPnmpasteDoes) {
  // The rules work on the stored bits (1 black in a bitmap); netpbm works on values in
  // which white is 1, so its -or is our AND and its -and our OR.
  const struct {
    int mode;
    int x;
    const char* ref;
  } cases[] = {{MERGE_OVERWRITE, 16, "paste_replace.pbm"},
               {MERGE_AND, 16, "paste_or.pbm"},
               {MERGE_OR, 16, "paste_and.pbm"},
               {MERGE_OVERWRITE, 13, "paste8_replace.pbm"},
               {MERGE_AND, 13, "paste8_or.pbm"},
               {MERGE_OVERWRITE, 160, "base.pbm"},
               {MERGE_OVERWRITE, 500, "base.pbm"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ref) + " x " + std::to_string(c.x));
    public_imageread* m = IrdMergeImages(IrdOpen(in("base.pbm").c_str(), -4),
                                         IrdOpen(in("ov.pbm").c_str(), -4), c.x, 5, c.mode, FREE_BOTH);
    ASSERT_NE(m, nullptr);
    remove("merged.pbm");
    EXPECT_EQ(writeAll(m, in("merged.pbm"), "pbm"), 0);
    IrdClose(m);
    EXPECT_EQ(differing("merged.pbm", c.ref), 0);
  }
  // Gray pages, and an origin below 0 taken as 0 (with its warning).
  public_imageread* m = IrdMergeImages(IrdOpen(in("base.pgm").c_str(), -4), IrdOpen(in("ov.pgm").c_str(), -4),
                                       24, 7, MERGE_OVERWRITE, FREE_BOTH);
  remove("merged.pgm");
  EXPECT_EQ(writeAll(m, in("merged.pgm"), "pgm"), 0);
  IrdClose(m);
  EXPECT_EQ(differing("merged.pgm", "paste_gray.pgm"), 0);
  {
    kmx::velloran::DiagnosticCapture diag;
    m = IrdMergeImages(IrdOpen(in("base.pbm").c_str(), -4), IrdOpen(in("ov.pbm").c_str(), -4), -5, -3,
                       MERGE_XOR, FREE_BOTH);
    remove("merged.pbm");
    EXPECT_EQ(writeAll(m, in("merged.pbm"), "pbm"), 0);
    IrdClose(m);
    EXPECT_EQ(differing("merged.pbm", "paste00.pbm"), 0);
    EXPECT_TRUE(diag.has(4, "xorigin<0 not handled.  Using xorigin=0\n"));
    EXPECT_TRUE(diag.has(4, "yorigin<0 not handled.  Using yorigin=0\n"));
    EXPECT_TRUE(diag.has(8, "Merge mode 3 not yet handled.  Usinged MERGE_OVERWRITE\n"));
  }
  // A one-page overlay on every page of a three-page image1; FREE_IMAGE2 keeps image1.
  public_imageread* three = IrdOpen(in("many.ctl").c_str(), IrdTypeIndex(nullptr, "ctl"));
  ASSERT_NE(three, nullptr);
  public_imageread* ov = IrdOpen(in("ov.pbm").c_str(), -4);
  m = IrdMergeImages(three, ov, 16, 5, MERGE_AND, FREE_IMAGE2);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->pagecount, 150);
  remove("m3.dcx");
  EXPECT_EQ(writeAll(m, in("m3.dcx"), "dcx", 3), 0);
  IrdClose(m);
  EXPECT_NE(IrdPosition(three, 0), nullptr);
  IrdClose(three);
  public_imageread* back = IrdOpen(in("m3.dcx").c_str(), IrdTypeIndex(nullptr, "dcx"));
  ASSERT_NE(back, nullptr);
  for (int p = 0; p < 3; p += 2) {
    remove("page.pbm");
    public_imageread* one = IrdOpen(in("m3.dcx").c_str(), IrdTypeIndex(nullptr, "dcx"));
    ASSERT_NE(one, nullptr);
    public_imagewrite* w = IwrOpenFile(in("page.pbm").c_str(), IwrTypeIndex(nullptr, "pbm"));
    EXPECT_EQ(IwrWriteFromFile(w, one, p), 0);
    IwrClose(w);
    IrdClose(one);
    EXPECT_EQ(differing("page.pbm", "paste_or.pbm"), 0) << p;
  }
  IrdClose(back);
}

TEST_F(Convert, ControlFilesAssemblePagesAndTags) {
  public_imageread* r = IrdOpen(in("doc.ctl").c_str(), IrdTypeIndex(nullptr, "ctl"));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->pagecount, 2);
  char* v = IrdGetValue(r, 1, "title");
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "Annual report");
  std::free(v);
  v = IrdGetValue(r, 0, "dept");
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "Field Office");
  std::free(v);
  EXPECT_EQ(IrdGetValue(r, 1, "dept"), nullptr);
  EXPECT_STREQ(GetPageName(r, 0), "cover");
  EXPECT_STREQ(GetPageName(r, 1), "2");
  EXPECT_EQ(GetPageNumber(r, "cover"), 0);
  EXPECT_EQ(GetPageNumber(r, "2"), -1);
  // A merged reader answers for its image1; other readers have no tags.
  public_imageread* m = IrdMergeImages(r, IrdOpen(in("ov.pbm").c_str(), -4), 0, 0, MERGE_OR, FREE_IMAGE2);
  ASSERT_NE(m, nullptr);
  v = IrdGetValue(m, 0, "dept");
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "Field Office");
  std::free(v);
  IrdClose(m);
  public_imageread* plain = IrdOpen(in("ov.pbm").c_str(), -4);
  EXPECT_EQ(IrdGetValue(plain, 0, "dept"), nullptr);
  EXPECT_STREQ(GetPageName(plain, 0), "1");
  EXPECT_EQ(GetPageName(plain, 1), nullptr);
  IrdClose(plain);
  IrdClose(r);
  remove("doc.dcx");
  ASSERT_EQ(any2any("-o dcx doc.ctl").status, 0);
  r = IrdOpen(in("doc.dcx").c_str(), IrdTypeIndex(nullptr, "dcx"));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->pagecount, 2);
  EXPECT_STREQ(GetPageName(r, 1), "2");
  EXPECT_EQ(GetPageNumber(r, "2"), 1);
  EXPECT_EQ(GetPageNumber(r, "3"), -1);
  IrdClose(r);
  EXPECT_EQ(differing("doc.dcx[1]", "four.ppm"), 0);
  // 150 pages alternating between two sub-files, each reopened at every change.
  r = IrdOpen(in("many.ctl").c_str(), IrdTypeIndex(nullptr, "ctl"));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->pagecount, 150);
  for (int p : {0, 1, 2, 149}) {
    image_page* pg = IrdPosition(r, p);
    ASSERT_NE(pg, nullptr) << p;
    EXPECT_EQ(pg->final.width, p % 2 ? 63 : 160) << p;
  }
  IrdClose(r);
  // A page 0 of its sub-file fails; the other pages still position.
  r = IrdOpen(in("zero.ctl").c_str(), IrdTypeIndex(nullptr, "ctl"));
  ASSERT_NE(r, nullptr);
  EXPECT_NE(IrdPosition(r, 0), nullptr);
  EXPECT_EQ(IrdPosition(r, 1), nullptr);
  EXPECT_NE(IrdPosition(r, 2), nullptr);
  IrdClose(r);
  // A line longer than the limit is taken up to it.
  r = IrdOpen(in("long.ctl").c_str(), IrdTypeIndex(nullptr, "ctl"));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->pagecount, 1);
  v = IrdGetValue(r, 0, "note");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::strlen(v), 4999u - 5u);
  std::free(v);
  IrdClose(r);
  {
    kmx::velloran::DiagnosticCapture diag;
    EXPECT_EQ(IrdOpen(in("empty.ctl").c_str(), IrdTypeIndex(nullptr, "ctl")), nullptr);
    EXPECT_TRUE(diag.has(8, in("empty.ctl") + ": Empty file\n"));
  }
  // Control files that name themselves or each other: a clear failure.
  for (const char* f : {"self.ctl", "a.ctl"}) {
    const Result res = any2any(std::string(f) + " nest.ppm");
    EXPECT_EQ(res.status, 6) << f;
  }
}
