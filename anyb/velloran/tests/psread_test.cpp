// psread_test.cpp: the PostScript reader with a stand-in rasteriser (a script that records
// its arguments and copies a PBM to its last argument), and its failures.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "filtsys_testutil.h"
#include "formats_int.h"
#include "legacy_test_util.h"
#include "velloran.h"

namespace {

using filtsys_test::fileExists;
using filtsys_test::readFile;
using filtsys_test::ScratchDir;
using filtsys_test::writeFile;

// Counts the entries of a directory, leaving out . and ..; it returns -1 when the directory cannot
// be opened.
int entries(const std::string& dir) {
  int n = 0;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  while (const dirent* e = readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++n;
  closedir(d);
  return n;
}

// Counts this process's open descriptors through /proc/self/fd. The descriptor opendir holds while
// listing is counted as well, but equally in every call, so before-and-after comparisons hold.
int openDescriptors() { return entries("/proc/self/fd"); }

class PsRead : public ::testing::Test {
 protected:
  // Each test gets a fresh scratch directory, and TMPDIR points at its tmp subdirectory, so the
  // reader's temporary files land there and entries(tmp_) can count them.
  void SetUp() override {
    dir_ = std::make_unique<ScratchDir>();
    tmp_ = dir_->file("tmp");
    mkdir(tmp_.c_str(), 0700);
    setenv("TMPDIR", tmp_.c_str(), 1);
    // A 16 x 2 bitmap: the first row black, the second white.
    writeFile(dir_->file("src.pbm"), std::string("P4\n16 2\n\xff\xff\x00\x00", 12));
    // The bitmap's 12 bytes, 8 of header and 4 of raster, are given by length because the raster
    // holds zero bytes; the rasterise script copies that bitmap to the path in its last argument.
    script("rasterise", "cp '" + dir_->file("src.pbm") + "' \"$last\"");
    writeFile(dir_->file("page.ps"), "%!PS\n");
    // Both settings are cleared so each test starts from the defaults and sets only what it needs;
    // TearDown clears them again, with TMPDIR, so later tests see none of them.
    unsetenv("PS_FILT");
    unsetenv("PS_CONV_EXT");
  }
  void TearDown() override {
    unsetenv("PS_FILT");
    unsetenv("PS_CONV_EXT");
    unsetenv("TMPDIR");
  }
  // A script that records its arguments, one a line, then runs body.
  std::string script(const std::string& name, const std::string& body) {
    const std::string path = dir_->file(name);
    // The script writes each argument on its own line to <name>.args and keeps the final one in
    // $last, the output path the body writes to; mode 0755 makes it runnable.
    writeFile(path, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; last=$a; done > '" +
                        dir_->file(name + ".args") + "'\n" + body + "\n");
    chmod(path.c_str(), 0755);
    return path;
  }
  // The reader type index for "cps", the PostScript reader.
  int32_t cps() const { return IrdTypeIndex(nullptr, "cps"); }

  std::unique_ptr<ScratchDir> dir_;
  std::string tmp_;
};

TEST_F(PsRead, ReadsWhatTheRasteriserWrote) {
  // PS_FILT names the program the reader runs, and PS_CONV_EXT names the format it reads that
  // program's output as, here PBM.
  setenv("PS_FILT", dir_->file("rasterise").c_str(), 1);
  setenv("PS_CONV_EXT", "pbm", 1);
  // The name holds a space and a semicolon. The checks at the end show that no pwned file is made,
  // so the name reaches the rasteriser as one argument.
  const std::string name = dir_->file("a b;touch pwned.ps");
  writeFile(name, "%!PS\n");
  public_imageread* r = IrdOpen(name.c_str(), cps());
  ASSERT_NE(r, nullptr);
  image_page* pg = IrdPosition(r, 0);
  ASSERT_NE(pg, nullptr);
  EXPECT_EQ(pg->final.width, 16);
  EXPECT_EQ(pg->final.height, 2);
  unsigned char buf[8] = {};
  // 16 pels make 2 bytes a row, so the 2-row page gives 4 bytes though 8 were asked for: 0xFF
  // twice for the black row, then zeros.
  EXPECT_EQ(IrdRead(r, buf, sizeof buf), 4);
  EXPECT_EQ(buf[0], 0xFF);
  EXPECT_EQ(buf[2], 0x00);
  EXPECT_EQ(entries(tmp_), 1);  // the temporary file, while the reader is open
  IrdClose(r);
  // Closing the reader removes its temporary file.
  EXPECT_EQ(entries(tmp_), 0);
  const std::string args = readFile(dir_->file("rasterise.args"));
  const size_t first = args.find('\n');
  const size_t second = args.find('\n', first + 1);
  // The rasteriser gets exactly three arguments: -color, the input name unchanged, and an output
  // path inside TMPDIR.
  EXPECT_EQ(args.substr(0, first), "-color");
  EXPECT_EQ(args.substr(first + 1, second - first - 1), name);
  EXPECT_EQ(args.substr(second + 1).rfind(tmp_ + "/", 0), 0u);
  EXPECT_EQ(std::count(args.begin(), args.end(), '\n'), 3);
  EXPECT_FALSE(fileExists("pwned"));
  EXPECT_FALSE(fileExists(dir_->file("pwned")));
  EXPECT_FALSE(fileExists(dir_->file("pwned.ps")));
}

TEST_F(PsRead, DefaultsRunAps2rasFromKmxpathBin) {
  // Neither setting: "aps2ras -color <file> <temporary>", found in $KMXPATH/bin, whose
  // output is read as compressed raster.
  mkdir(dir_->file("bin").c_str(), 0755);
  // The fake aps2ras hands back src.pbm converted to compressed raster, the form the reader takes
  // when neither setting is set.
  ASSERT_EQ(legacy_test::convert(dir_->file("src.pbm"), nullptr, dir_->file("src.cra"), "craster"), 0);
  const std::string body = "cp '" + dir_->file("src.cra") + "' \"$last\"";
  writeFile(dir_->file("bin/aps2ras"),
            "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; last=$a; done > '" +
                dir_->file("aps2ras.args") + "'\n" + body + "\n");
  chmod(dir_->file("bin/aps2ras").c_str(), 0755);
  // KMXPATH is set only around IrdOpen, where the program runs, and is cleared before any ASSERT
  // can end the test early.
  setenv("KMXPATH", dir_->path().c_str(), 1);
  public_imageread* r = IrdOpen(dir_->file("page.ps").c_str(), cps());
  unsetenv("KMXPATH");
  ASSERT_NE(r, nullptr);
  // Asking for uncompressed output makes readPage return the decoded bitmap, which is compared
  // with src.pbm's 4 raster bytes.
  image_transform plain = legacy_test::noChange();
  plain.format = IMAGE_COMPRESS_NONE;
  const legacy_test::Page pg = legacy_test::readPage(r, 0, &plain);
  ASSERT_TRUE(pg.ok);
  EXPECT_EQ(pg.final.width, 16);
  EXPECT_EQ(pg.final.height, 2);
  EXPECT_EQ(pg.planes[0], std::string("\xff\xff\x00\x00", 4));
  IrdClose(r);
  EXPECT_EQ(entries(tmp_), 0);
  const std::string args = readFile(dir_->file("aps2ras.args"));
  // The argument record must begin with -color, the input path and a path inside TMPDIR.
  EXPECT_EQ(args.rfind("-color\n" + dir_->file("page.ps") + "\n" + tmp_ + "/", 0), 0u) << args;
}

TEST_F(PsRead, FailuresLeaveNothingBehind) {
  // These three programs run but give no usable bitmap: one exits with 1, one exits with 0 and
  // writes nothing, one writes text.
  script("fails", "exit 1");
  script("silent", "true");
  script("wrong", "echo 'not a bitmap' > \"$last\"");
  struct Case {
    const char* filt;
    const char* ext;
    bool ran;  // the program was run
  } cases[] = {{"fails", "pbm", true},
               {"silent", "pbm", true},
               {"wrong", "pbm", true},
               {"rasterise", "xyz", false},
               {"/nonexistent", "pbm", false}};
  // The extension xyz is not taken by the reader, so rasterise is never run; /nonexistent cannot
  // be run at all.
  for (const auto& c : cases) {
    const std::string filt = c.filt[0] == '/' ? std::string(c.filt) : dir_->file(c.filt);
    const std::string record = dir_->file(std::string(c.filt) + ".args");
    // The record is removed first, so its presence afterwards shows whether this case ran the
    // program.
    std::remove(record.c_str());
    setenv("PS_FILT", filt.c_str(), 1);
    setenv("PS_CONV_EXT", c.ext, 1);
    // Every failure must return null, close every descriptor it opened and leave TMPDIR empty.
    const int before = openDescriptors();
    EXPECT_EQ(IrdOpen(dir_->file("page.ps").c_str(), cps()), nullptr) << c.filt;
    EXPECT_EQ(openDescriptors(), before) << c.filt;
    EXPECT_EQ(entries(tmp_), 0) << c.filt;
    // A program given by absolute path has no record of its own to check.
    if (c.filt[0] != '/') {
      EXPECT_EQ(fileExists(record), c.ran) << c.filt;
    }
  }
}

}  // namespace

namespace {

// The built rasteriser beside this test program (bin/ of the build tree), or "".
std::string builtAps2ras() {
  char exe[4096];
  // readlink adds no terminating null, hence the size minus one and the explicit length. The two
  // rfind cuts drop the program's name and then its directory, so <dir>/<sub>/prog gives
  // <dir>/bin/aps2ras.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "";
  std::string path(exe, static_cast<size_t>(n));
  path = path.substr(0, path.rfind('/'));
  path = path.substr(0, path.rfind('/')) + "/bin/aps2ras";
  // The result is empty unless the file exists and is executable, and the tests below skip on
  // empty.
  return access(path.c_str(), X_OK) == 0 ? path : "";
}

TEST_F(PsRead, GhostscriptRendersARedSquare) {
  const std::string aps2ras = builtAps2ras();
  if (aps2ras.empty()) GTEST_SKIP() << "aps2ras not built";
  // Red from 1 to 3 inches; the page rendered at 200 dpi. Neither setting is set: the
  // reader runs aps2ras (found along PATH) and reads its compressed raster output.
  writeFile(dir_->file("red.ps"), "%!PS\n1 0 0 setrgbcolor 72 72 144 144 rectfill showpage\n");
  // The built aps2ras's directory goes first on PATH, and both settings are removed from the
  // command's environment, so the reader falls back to its default program.
  const std::string bin = aps2ras.substr(0, aps2ras.rfind('/'));
  std::string err;
  ASSERT_EQ(legacy_test::any2any(dir_->path(), "-i cps red.ps out.ppm", &err,
                                 "env -u PS_FILT -u PS_CONV_EXT TMPDIR='" + tmp_ + "' PATH='" + bin + ":" +
                                     std::getenv("PATH") + "'"),
            0)
      << err;
  const legacy_test::Pnm out = legacy_test::readPnm(dir_->file("out.ppm"));
  // The checks sample up to x = 700, so the page must be larger than that in both directions.
  ASSERT_GT(out.width, 700);
  ASSERT_GT(out.height, 700);
  ASSERT_EQ(out.raster.size(), size_t{3} * out.width * out.height);
  // Pixels are interleaved RGB, three bytes each, with rows from the top. At 200 dpi the square,
  // 72 to 216 points, spans pixels 200 to 600 from the lower left corner.
  auto px = [&](int x, int y, int c) {
    return static_cast<unsigned char>(out.raster[3 * (static_cast<size_t>(y) * out.width + x) + c]);
  };
  const int y = out.height - 400;  // two inches from the bottom
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(px(400, y, c), c == 0 ? 255 : 0) << c;    // inside the square
    EXPECT_EQ(px(100, y, c), 255) << c;                 // left of it
    EXPECT_EQ(px(700, y, c), 255) << c;                 // right of it
    EXPECT_EQ(px(400, out.height - 100, c), 255) << c;  // below it
  }
  EXPECT_EQ(entries(tmp_), 0);
}

// A PPM turned into PostScript by netpbm's pnmtops, one source pixel to one device pixel at
// the rasteriser's 200 dpi and put at the page's lower left corner, read back with neither
// setting set: the page's lower left corner holds the PPM's pixels (within one level).
TEST_F(PsRead, PnmtopsOfAPpmReadsBackItsPixels) {
  const std::string aps2ras = builtAps2ras();
  if (aps2ras.empty()) GTEST_SKIP() << "aps2ras not built";
  // pgmramp makes a 40 x 30 diagonal grey ramp, pgmtoppm tints it into colour, and pnmtops writes
  // it unrotated and uncentred, so it sits at the lower left corner.
  const std::string sh = "cd '" + dir_->path() +
                         "' && pgmramp -diag 40 30 | pgmtoppm rgb:ff/80/20 > src.ppm && "
                         "pnmtops -noturn -nocenter -dpi 200 -scale 0.3333333 src.ppm > src.ps 2>/dev/null";
  ASSERT_EQ(std::system(sh.c_str()), 0);
  const std::string bin = aps2ras.substr(0, aps2ras.rfind('/'));
  std::string err;
  ASSERT_EQ(legacy_test::any2any(dir_->path(), "-i cps src.ps out.ppm", &err,
                                 "env -u PS_FILT -u PS_CONV_EXT TMPDIR='" + tmp_ + "' PATH='" + bin + ":" +
                                     std::getenv("PATH") + "'"),
            0)
      << err;
  const legacy_test::Pnm src = legacy_test::readPnm(dir_->file("src.ppm"));
  const legacy_test::Pnm out = legacy_test::readPnm(dir_->file("out.ppm"));
  ASSERT_EQ(src.width, 40);
  ASSERT_EQ(src.height, 30);
  ASSERT_GT(out.width, src.width);
  ASSERT_GT(out.height, src.height);
  ASSERT_EQ(out.raster.size(), size_t{3} * out.width * out.height);
  int worst = 0;
  for (int y = 0; y < src.height; ++y)
    for (int x = 0; x < src.width; ++x)
      for (int c = 0; c < 3; ++c) {
        const size_t at = 3 * (static_cast<size_t>(y) * src.width + x) + c;
        // The image sits at the bottom left while rows run from the top, so source row y is output
        // row out.height - 30 + y, at the same column.
        const size_t got = 3 * (static_cast<size_t>(out.height - src.height + y) * out.width + x) + c;
        worst = std::max(worst, std::abs(static_cast<unsigned char>(src.raster[at]) -
                                         static_cast<unsigned char>(out.raster[got])));
      }
  EXPECT_LE(worst, 1);
  // White beside and above the image.
  const size_t right = 3 * (static_cast<size_t>(out.height - 1) * out.width + src.width + 2);
  const size_t above = 3 * (static_cast<size_t>(out.height - src.height - 3) * out.width + 5);
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(static_cast<unsigned char>(out.raster[right + c]), 255) << c;
    EXPECT_EQ(static_cast<unsigned char>(out.raster[above + c]), 255) << c;
  }
  EXPECT_EQ(entries(tmp_), 0);
}

TEST_F(PsRead, GhostscriptIsStoppedAtItsCpuLimit) {
  const std::string aps2ras = builtAps2ras();
  if (aps2ras.empty()) GTEST_SKIP() << "aps2ras not built";
  writeFile(dir_->file("loop.ps"), "%!PS\n{} loop\n");
  // PS_FILT carries the program together with its -cpu 2 option; the endless loop must be cut off,
  // the open must fail and no temporary file may remain.
  setenv("PS_FILT", (aps2ras + " -cpu 2").c_str(), 1);
  EXPECT_EQ(IrdOpen(dir_->file("loop.ps").c_str(), cps()), nullptr);
  EXPECT_EQ(entries(tmp_), 0);
}

}  // namespace
