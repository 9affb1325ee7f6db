// Tests of the bridge to the image conversion library on real files made by netpbm and
// ImageMagick: headers, thumbnails, conversions, the option check and the temporary files.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kmxiudf.h"
#include "sqludf_stub.h"
#include "short_pictures.h"
#include "velloran.h"

namespace {

using kmx::test::cutWhereItsRowsHoldAMark;
using kmx::test::endCodeAfterOnePixel;

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

std::string shq(const std::string& s) { return "'" + s + "'"; }

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char root[] = "/tmp/iudf_bridgeXXXXXX";
    ASSERT_NE(::mkdtemp(root), nullptr);
    dir_ = root;
    temp_ = dir_ + "/temp";
    ASSERT_EQ(::mkdir(temp_.c_str(), 0700), 0);
    ::setenv("RQLIMAGETEMP", temp_.c_str(), 1);
    attr_ = std::make_unique<_ImageAttr>();
    std::memset(attr_.get(), 0, sizeof(_ImageAttr));
    std::memset(&pad_, 0, sizeof pad_);
    pad_.ptr = attr_.get();
    std::memset(&scratch_, 0, sizeof scratch_);
    scratch_.length = SQLUDF_SCRATCHPAD_LEN;
    _iSetWorkPad(&scratch_, &pad_);
  }
  void TearDown() override { run("rm -rf " + shq(dir_)); }

  std::string ppm(const std::string& name, int w, int h) {
    std::string p = dir_ + "/" + name;
    EXPECT_EQ(run("ppmmake rgb:80/40/20 " + std::to_string(w) + " " + std::to_string(h) + " > " + shq(p)), 0);
    return p;
  }

  int tempCount() const {
    int n = 0;
    DIR* d = ::opendir(temp_.c_str());
    while (struct dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
    }
    ::closedir(d);
    return n;
  }

  // Width and height of an image file as the image library reads it.
  static std::pair<int, int> size(const std::string& file) {
    public_imageread* r = IrdOpen(file.c_str(), -4);
    if (r == nullptr) return {-1, -1};
    image_page* p = IrdPosition(r, 0);
    std::pair<int, int> wh = p ? std::make_pair(p->initial.width, p->initial.height) : std::make_pair(-1, -1);
    IrdClose(r);
    return wh;
  }

  std::pair<int, int> thumbnailSize() {
    std::string t = dir_ + "/thumb.gif";
    std::ofstream(t, std::ios::binary).write(attr_->thumbnail.data, attr_->thumbnail.len);
    return size(t);
  }

  // _iConvertFile of file (a PPM) into format (storage and options as given), and the export
  // conversion of it into target: their results, the state and message in state_ and msg_.
  int32_t convertPpm(const std::string& file, const char* format, char storage, const char* options,
                     UDFFilename* out) {
    UDFFilename src;
    std::memset(&src, 0, sizeof src);
    std::snprintf(src.data, sizeof src.data, "%s", file.c_str());
    src.len = static_cast<int16_t>(file.size());
    char informat[9] = "ppm";
    char outformat[9];
    std::snprintf(outformat, sizeof outformat, "%s", format);
    return _iConvertFile(&src, informat, out, outformat, storage, options, state_, msg_, &scratch_);
  }
  int32_t exportPpm(const std::string& file, const std::string& target, const char* format,
                    const char* options) {
    char informat[9] = "ppm";
    char outformat[9];
    std::snprintf(outformat, sizeof outformat, "%s", format);
    return _iConvertExportFile(file.c_str(), informat, target.c_str(), outformat, options, state_, msg_,
                               &scratch_);
  }

  std::string dir_;
  std::string temp_;
  std::unique_ptr<_ImageAttr> attr_;
  _WorkPad pad_;
  SCRATCHPAD scratch_;
  char state_[6] = {};
  char msg_[SQLUDF_MSGTEXT_LEN + 1] = {};
};

UDFFilename name(const std::string& s) {
  UDFFilename f;
  std::memset(&f, 0, sizeof f);
  std::strcpy(f.data, s.c_str());
  f.len = static_cast<int16_t>(s.size());
  return f;
}

TEST_F(BridgeTest, HeaderAndThumbnailFollowTheBox) {
  struct Case {
    int w, h, tw, th;
  };
  const Case cases[] = {{1000, 500, 112, 56}, {800, 600, 112, 84}, {640, 480, 111, 83},
                        {300, 300, 84, 84},   {10, 10, 83, 83},    {1, 1, 84, 84}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    std::string f = ppm("p.ppm", c.w, c.h);
    ASSERT_EQ(_iProcessFile(f.c_str(), "ASIS", state_, msg_, &scratch_), 0) << state_ << " " << msg_;
    EXPECT_EQ(attr_->width, c.w);
    EXPECT_EQ(attr_->height, c.h);
    EXPECT_EQ(attr_->numColors, 256);
    EXPECT_STREQ(attr_->format, "PPM");
    EXPECT_STREQ(attr_->conversion, ":DONE");
    EXPECT_EQ(attr_->longLen, 4);
    ASSERT_GT(attr_->thumbnail.len, 6);
    EXPECT_EQ(std::string(attr_->thumbnail.data, 4), "GIF8");
    EXPECT_EQ(thumbnailSize(), std::make_pair(c.tw, c.th));
    EXPECT_EQ(tempCount(), 0);
  }
}

// Strips whose short side falls below one pel at the box's scale keep one pel of it.
TEST_F(BridgeTest, ThinStripsKeepOnePelOfThumbnail) {
  struct Case {
    int w, h, tw, th;
  };
  const Case cases[] = {{300, 2, 112, 1}, {1001, 6, 111, 1}, {6, 1001, 1, 83}};
  for (const Case& c : cases) {
    const std::string wh = std::to_string(c.w) + "x" + std::to_string(c.h);
    SCOPED_TRACE(wh);
    std::string f = dir_ + "/strip.bmp";
    ASSERT_EQ(run("ppmmake rgb:80/80/80 " + std::to_string(c.w) + " " + std::to_string(c.h) +
                  " | ppmtobmp -bpp 24 > " + shq(f) + " 2>/dev/null"),
              0);
    ASSERT_EQ(_iProcessFile(f.c_str(), "ASIS", state_, msg_, &scratch_), 0) << state_ << " " << msg_;
    EXPECT_EQ(attr_->width, c.w);
    EXPECT_EQ(attr_->height, c.h);
    EXPECT_STREQ(attr_->format, "BMP");
    EXPECT_EQ(thumbnailSize(), std::make_pair(c.tw, c.th));
    EXPECT_EQ(tempCount(), 0);
  }
}

// The thumbnail of a large photograph is the whole picture scaled into the box: a gray
// 4000 x 3000 JPEG with black bands along its right and bottom edges keeps both bands at its
// thumbnail's edges (nothing cut off) and no white pel (nothing padded).
TEST_F(BridgeTest, ThumbnailOfALargeJpegShowsTheWholePicture) {
  const std::string f = dir_ + "/photo.jpg";
  ASSERT_EQ(run("ppmmake rgb:80/80/80 3840 2880 | pnmpad -black -right 160 -bottom 120 | pnmtojpeg > " +
                shq(f) + " 2>/dev/null"),
            0);
  ASSERT_EQ(_iProcessFile(f.c_str(), "ASIS", state_, msg_, &scratch_), 0) << state_ << " " << msg_;
  ASSERT_EQ(attr_->width, 4000);
  ASSERT_EQ(attr_->height, 3000);
  ASSERT_GT(attr_->thumbnail.len, 6);
  const std::string gif = dir_ + "/thumb.gif";
  const std::string pgm = dir_ + "/thumb.pgm";
  std::ofstream(gif, std::ios::binary).write(attr_->thumbnail.data, attr_->thumbnail.len);
  ASSERT_EQ(run("giftopnm " + shq(gif) + " 2>/dev/null | ppmtopgm > " + shq(pgm)), 0);
  std::ifstream in(pgm, std::ios::binary);
  std::string magic;
  int w = 0;
  int h = 0;
  int maxval = 0;
  in >> magic >> w >> h >> maxval;
  in.get();
  ASSERT_EQ(magic, "P5");
  ASSERT_EQ(w, 112);
  ASSERT_EQ(h, 84);
  std::vector<unsigned char> pels(static_cast<size_t>(w) * h);
  ASSERT_TRUE(in.read(reinterpret_cast<char*>(pels.data()), static_cast<std::streamsize>(pels.size())));
  auto at = [&](int x, int y) { return static_cast<int>(pels[static_cast<size_t>(y) * w + x]); };
  int white = 0;
  for (unsigned char v : pels) white += v > 0xc0 ? 1 : 0;
  EXPECT_EQ(white, 0) << "pels padded white";
  int lightEdge = 0;
  for (int y = 0; y < h; ++y) lightEdge += at(w - 1, y) >= 0x30 ? 1 : 0;
  for (int x = 0; x < w; ++x) lightEdge += at(x, h - 1) >= 0x30 ? 1 : 0;
  EXPECT_EQ(lightEdge, 0) << "pels of the last column and row that are not of the black bands";
  // The gray part before the bands (the bands are 4.5 and 3.4 thumbnail pels wide).
  EXPECT_NEAR(at(w - 7, h - 6), 0x80, 0x10);
  EXPECT_NEAR(at(0, 0), 0x80, 0x10);
}

TEST_F(BridgeTest, BilevelImageHasTwoColours) {
  std::string f = dir_ + "/b.pbm";
  ASSERT_EQ(run("pbmmake -gray 40 30 > " + shq(f)), 0);
  ASSERT_EQ(_iProcessFile(f.c_str(), nullptr, state_, msg_, &scratch_), 0) << msg_;
  EXPECT_EQ(attr_->numColors, 2);
  EXPECT_STREQ(attr_->format, "PBM");
}

TEST_F(BridgeTest, UnreadableFilesFailCleanly) {
  std::string missing = dir_ + "/none.bmp";
  EXPECT_EQ(_iProcessFile(missing.c_str(), "ASIS", state_, msg_, &scratch_), -1);
  EXPECT_STREQ(state_, "38690");
  EXPECT_STREQ(msg_, "Can't open import file.");

  // A BMP header that claims 60000 x 60000 pixels with no pixels behind it: a picture above the
  // limit, refused before anything is read behind the header.
  unsigned char bmp[54] = {'B', 'M'};
  auto put32 = [&](int at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bmp[at + i] = static_cast<unsigned char>(v >> (8 * i));
  };
  put32(2, 54);
  put32(10, 54);
  put32(14, 40);
  put32(18, 60000);
  put32(22, 60000);
  bmp[26] = 1;
  bmp[28] = 24;
  std::string huge = dir_ + "/huge.bmp";
  std::ofstream(huge, std::ios::binary).write(reinterpret_cast<char*>(bmp), sizeof bmp);
  int32_t rc = _iProcessFile(huge.c_str(), "ASIS", state_, msg_, &scratch_);
  EXPECT_LT(rc, 0);
  EXPECT_STREQ(state_, "38672");
  EXPECT_STREQ(msg_, "Format conversion failed. rc=11, above RQLIMAGEMAXPIXELS=268435456.");
  EXPECT_EQ(tempCount(), 0);

  std::string garbage = dir_ + "/garbage";
  std::ofstream(garbage) << "no image here";
  EXPECT_EQ(_iProcessFile(garbage.c_str(), "ASIS", state_, msg_, &scratch_), -4);
  EXPECT_STREQ(state_, "38670");
}

// A picture cut short is refused with its reader's line, as the conversion command prints it,
// on every road of the bridge: described for import with 38603, by file (its format found, by
// its content or its name, or named) and by large object; converted with 38672, by file and by
// large object, leaving no output and no temporary file. Cut after an intact header the line
// names the row where the data end, as the thumbnail or the conversion decodes them: a palette or
// true-colour bitmap (stored bottom up: the rows it lost are the top ones), an RLE8 bitmap, a GIF,
// a PCX and a pixmap; cut in the header or palette, or a GIF after its last row and before its
// end code, where the file ends in them. So is a GIF whose LZW data end with their end code
// before the last pixel (a whole file of a picture that is not), and a PCX cut in its palette
// where a byte of its rows stands where the palette's mark would.
TEST_F(BridgeTest, PicturesCutShortAreRefusedWithWhereTheyEndOnEveryRoad) {
  const std::string src = dir_ + "/src.ppm";
  ASSERT_EQ(run("pgmramp -lr 64 48 | pgmtoppm rgb:ff/80/00 > " + shq(src)), 0);
  const struct {
    const char* name;
    const char* command;  // makes the whole file from src.ppm
    long keep;            // bytes the cut file keeps; negative: all but these
    const char* format;   // the format named
    const char* reason;   // a reason's start: the row follows where it is not given
    std::string (*damage)(const std::string& whole) = nullptr;  // instead of the cut: the file
  } cases[] = {
      {"t.bmp", "ppmtobmp -bpp 24", 54 + 192 * 30, "BMP",
       "BMP row 18: the data end before this row (stored bottom up)"},
      {"p.bmp", "ppmtopgm | ppmtobmp -bpp 8", 1078 + 64 * 30 + 9, "BMP",
       "BMP row 18: the data end in this row (stored bottom up)"},
      {"r.bmp", "ppmtopgm | convert - -type Palette -compress RLE BMP3:-", -400, "BMP", "BMP row "},
      {"g.gif", "pnmquant 64 | pamtogif", -300, "GIF", "GIF row "},
      {"x.pcx", "ppmtopcx -24bit", -500, "PCX", "PCX row "},
      {"c.ppm", "cat", 13 + 192 * 40 + 7, "PPM", "PPM row 41: the data end in this row"},
      {"h.pcx", "pnmquant 16 | ppmtopcx -8bit", 100, "PCX", "PCX: the file ends in its header of 128 bytes."},
      {"l.pcx", "pnmquant 16 | ppmtopcx -8bit", -1, "PCX",
       "PCX: the file ends in its palette of 256 colours."},
      {"s.gif", "pnmquant 64 | pamtogif", 10, "GIF", "GIF: the file ends in its header of 13 bytes."},
      {"e.gif", "pnmquant 64 | pamtogif", -3, "GIF",
       "GIF: the file ends after the last row, before the LZW end code."},
      {"o.gif", "pnmquant 64 | pamtogif", 0, "GIF", "GIF row 1: the LZW data end in this row",
       endCodeAfterOnePixel},
      {"m.pcx", "pnmquant 16 | ppmtopcx -8bit", 0, "PCX", "PCX: the file ends in its palette of 256 colours.",
       cutWhereItsRowsHoldAMark},
      {"h.ppm", "cat", 5, "PPM", "PPM: the file ends in its header, before its height."},
      {"h.xbm", "ppmtopgm | pgmtopbm | pbmtoxbm", 28, "XBM",
       "XBM: the file ends in its header, before its height."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string whole = dir_ + "/whole-" + c.name;
    ASSERT_EQ(run("cat " + shq(src) + " | " + c.command + " > " + shq(whole) + " 2>/dev/null"), 0);
    std::ifstream in(whole, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t keep =
        c.keep >= 0 ? static_cast<size_t>(c.keep) : bytes.size() - static_cast<size_t>(-c.keep);
    ASSERT_LT(keep, bytes.size());
    const std::string damaged = c.damage != nullptr ? c.damage(bytes) : bytes.substr(0, keep);
    ASSERT_NE(damaged, bytes);
    const std::string cut = dir_ + "/" + c.name;
    std::ofstream(cut, std::ios::binary) << damaged;
    // The whole picture imports.
    ASSERT_EQ(_iProcessFile(whole.c_str(), "ASIS", state_, msg_, &scratch_), 0) << state_ << " " << msg_;
    gLocatorBytes.assign(damaged.begin(), damaged.end());
    const sqludf_locator loc = 7;
    for (const char* road : {"ASIS", c.format, "large object", "converted file", "converted large object"}) {
      SCOPED_TRACE(road);
      const std::string how = road;
      UDFFilename from = name(cut);
      // Into another format: a file into its own format is copied, not converted.
      const std::string target = std::strcmp(c.format, "BMP") == 0 ? "gif" : "bmp";
      UDFFilename out = name(how == "converted file" ? dir_ + "/out." + target : "");
      char informat[9];
      std::snprintf(informat, sizeof informat, "%s", c.format);
      char outformat[9];
      std::snprintf(outformat, sizeof outformat, "%s", target.c_str());
      std::memset(state_, 0, sizeof state_);
      const int32_t rc =
          how == "large object" ? _iProcessBuffer(&loc, c.format, state_, msg_, &scratch_)
          : how == "converted file"
              ? _iConvertFile(&from, informat, &out, outformat, 'X', nullptr, state_, msg_, &scratch_)
          : how == "converted large object"
              ? _iConvertBuffer(&loc, informat, &out, outformat, 'I', nullptr, state_, msg_, &scratch_)
              : _iProcessFile(cut.c_str(), road, state_, msg_, &scratch_);
      const bool converted = how.rfind("converted", 0) == 0;
      EXPECT_EQ(rc, converted ? -10009 : -1);
      EXPECT_STREQ(state_, converted ? "38672" : "38603");
      const std::string message = msg_;
      EXPECT_EQ(message.rfind(c.reason, 0), 0u) << message;
      if (std::strstr(c.reason, " row ") != nullptr) {
        EXPECT_NE(message.find(" data end "), std::string::npos) << message;
      }
      struct stat st;
      EXPECT_NE(::stat((dir_ + "/out." + target).c_str(), &st), 0);
      EXPECT_EQ(tempCount(), 0);
    }
  }
}

// A file that opens but holds no image a reader takes has an unsupported format; only a file
// that cannot be opened is one that cannot be opened.
TEST_F(BridgeTest, FilesNoReaderTakesHaveAnUnsupportedFormat) {
  struct Case {
    const char* name;
    const char* bytes;  // null: no such file
    const char* format;
    const char* state;
    const char* message;
  };
  const Case cases[] = {
      {"none.bmp", nullptr, "ASIS", "38690", "Can't open import file."},
      {"empty", "", "ASIS", "38670", "Unsupported format."},
      {"empty.bmp", "", "ASIS", "38670", "Unsupported format."},
      {"empty.gif", "", "GIF", "38670", "Unsupported format."},
      {"text.bmp", "no image here", "ASIS", "38670", "Unsupported format."},
      {"text.ppm", "no image here", "PPM", "38670", "Unsupported format."},
      {"text", "no image here", "ASIS", "38670", "Unsupported format."},
      // Bytes that do not begin as the format named: no file of it cut short.
      {"empty.pcx", "", "ASIS", "38670", "Unsupported format."},
      {"text.pcx", "no image here", "PCX", "38670", "Unsupported format."},
      {"text.xbm", "no image here", "ASIS", "38670", "Unsupported format."},
      {"text.gif", "GIF", "GIF", "38670", "Unsupported format."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " as " + c.format);
    const std::string f = dir_ + "/" + c.name;
    if (c.bytes != nullptr) std::ofstream(f, std::ios::binary) << c.bytes;
    std::memset(state_, 0, sizeof state_);
    std::memset(msg_, 0, sizeof msg_);
    EXPECT_LT(_iProcessFile(f.c_str(), c.format, state_, msg_, &scratch_), 0);
    EXPECT_STREQ(state_, c.state);
    EXPECT_STREQ(msg_, c.message);
    EXPECT_EQ(tempCount(), 0);
  }
}

TEST_F(BridgeTest, WriterOnlyFormatIsDescribedWithoutAttributes) {
  const char* writeOnly = nullptr;
  for (const char* t : {"pdf", "ps", "eps"}) {
    if (IwrTypeIndex(nullptr, t) >= 0 && IrdTypeIndex(nullptr, t) < 0) {
      writeOnly = t;
      break;
    }
  }
  if (writeOnly == nullptr) GTEST_SKIP() << "no writer-only format in the registry";
  std::string f = dir_ + "/doc.bin";
  std::ofstream(f) << "bytes";
  ASSERT_EQ(_iProcessFile(f.c_str(), writeOnly, state_, msg_, &scratch_), 0) << msg_;
  EXPECT_EQ(attr_->longLen, -1);
  EXPECT_STREQ(attr_->format, writeOnly);
  EXPECT_EQ(attr_->thumbnail.len, 0);
  EXPECT_STREQ(attr_->conversion, ":DONE");
  EXPECT_EQ(_iProcessFile(f.c_str(), "ASIS", state_, msg_, &scratch_), -4);
  EXPECT_STREQ(state_, "38670");
}

TEST_F(BridgeTest, PendingAndUserHeaders) {
  ASSERT_EQ(_iInterimHeader("bmp", state_, msg_, &scratch_), 0);
  EXPECT_EQ(attr_->width + attr_->height + attr_->numColors, 0);
  EXPECT_STREQ(attr_->format, ":PENDING");
  EXPECT_EQ(attr_->thumbnail.len, 9);
  EXPECT_EQ(std::memcmp(attr_->thumbnail.data, ":PENDING", 9), 0);
  EXPECT_STREQ(attr_->conversion, "BMP");
  ASSERT_EQ(_iInterimHeader(nullptr, state_, msg_, &scratch_), 0);
  EXPECT_STREQ(attr_->conversion, "ASIS");

  auto value = std::make_unique<sqludf_lvarchar>();
  const unsigned char rec[24] = {0, 0, 2, 0x80, 0, 0, 1, 0xE0, 0, 0, 1, 0, 'J', 'P', 'G', 0};
  value->length = sizeof rec;
  std::memcpy(value->data, rec, sizeof rec);
  auto thumb = std::make_unique<sqludf_lvarchar>();
  thumb->length = 3;
  std::memcpy(thumb->data, "GIF", 3);
  ASSERT_EQ(_iUserHeader(value.get(), thumb.get(), state_, msg_, &scratch_), 0);
  EXPECT_EQ(attr_->width, 640);
  EXPECT_EQ(attr_->height, 480);
  EXPECT_EQ(attr_->numColors, 256);
  EXPECT_STREQ(attr_->format, "JPG");
  EXPECT_EQ(attr_->thumbnail.len, 3);
  EXPECT_STREQ(attr_->conversion, ":USER");

  // A short value reads as zeros past its end.
  value->length = 4;
  ASSERT_EQ(_iUserHeader(value.get(), nullptr, state_, msg_, &scratch_), 0);
  EXPECT_EQ(attr_->width, 640);
  EXPECT_EQ(attr_->height, 0);
  EXPECT_STREQ(attr_->format, "");
  EXPECT_EQ(attr_->thumbnail.len, 0);
}

TEST(BridgeReasons, ConversionResultsMapToReasonTexts) {
  struct Case {
    int32_t rc, reason;
    const char* text;
  };
  const Case cases[] = {{-4, 0, "1"},   {-7, 0, "2"},   {-15, 3, "2"}, {-12, 0, "3"}, {-13, 0, "4"},
                        {-13, 1, "5"},  {-13, 2, "6"},  {-13, 3, "7"}, {-13, 4, "8"}, {-13, 5, "9"},
                        {-13, 6, "12"}, {-16, 0, "10"}, {-2, 0, "11"}, {-99, 0, "12"}};
  for (const Case& c : cases) EXPECT_STREQ(_checkVelloranRCforErrorReason(c.rc, c.reason), c.text) << c.rc;
}

TEST_F(BridgeTest, ConvertsIntoTemporaryAndServerFiles) {
  std::string in = ppm("my picture.ppm", 120, 90);
  UDFFilename src = name(in);
  UDFFilename out = name("");
  char informat[9] = "ASIS";
  char outformat[9] = "GIF";
  ASSERT_EQ(_iConvertFile(&src, informat, &out, outformat, 'I', "-x 50", state_, msg_, &scratch_), 0) << msg_;
  EXPECT_STREQ(informat, "asis");
  EXPECT_STREQ(outformat, "gif");
  EXPECT_EQ(std::string(out.data).rfind(temp_, 0), 0u) << out.data;
  EXPECT_EQ(size(out.data), std::make_pair(50, 37));
  std::remove(out.data);

  // Storage 'X' into a named file with a blank; the input stays.
  std::string target = dir_ + "/my copy.gif";
  out = name(target);
  std::strcpy(informat, "PPM");
  std::strcpy(outformat, "GIF");
  ASSERT_EQ(_iConvertFile(&src, informat, &out, outformat, 'X', nullptr, state_, msg_, &scratch_), 0) << msg_;
  EXPECT_EQ(size(target), std::make_pair(120, 90));
  EXPECT_EQ(size(in), std::make_pair(120, 90));

  // Onto itself: the input becomes the converted file.
  out = name(in);
  std::strcpy(outformat, "BMP");
  ASSERT_EQ(_iConvertFile(&src, informat, &out, outformat, 'X', nullptr, state_, msg_, &scratch_), 0) << msg_;
  EXPECT_STREQ(out.data, in.c_str());
  EXPECT_STREQ(IrdFileFormat(in.c_str()), "bmp");

  // No conversion for storage 'I': the output is the input.
  out = name("");
  std::strcpy(informat, "bmp");
  std::strcpy(outformat, "ASIS");
  ASSERT_EQ(_iConvertFile(&src, informat, &out, outformat, 'I', "", state_, msg_, &scratch_), 0);
  EXPECT_STREQ(out.data, in.c_str());
  EXPECT_EQ(tempCount(), 0);
}

TEST_F(BridgeTest, RefusedTargetsAndOptionsRunNothing) {
  std::string in = ppm("a.ppm", 20, 20);
  UDFFilename src = name(in);
  for (const char* target : {"JPEG", "jpg", "_im", "nosuch"}) {
    UDFFilename out = name(dir_ + "/x.out");
    char informat[9] = "ppm";
    char outformat[9];
    std::strcpy(outformat, target);
    EXPECT_EQ(_iConvertFile(&src, informat, &out, outformat, 'X', nullptr, state_, msg_, &scratch_), -1)
        << target;
    EXPECT_STREQ(state_, "38670");
    EXPECT_STREQ(msg_, "Unsupported format.");
  }
  std::string victim = dir_ + "/victim.gif";
  for (const char* options : {"-l", "-h", "-?", "-v 3", "-i bmp", "-o bmp", "-", "-x", "-x 5 ",
                              "-x 5 other.gif", "-x five", "-e RQLIMAGEPATH=/", "/etc/hostname", "-x 5;rm"}) {
    SCOPED_TRACE(options);
    UDFFilename out = name(dir_ + "/o.gif");
    char informat[9] = "ppm";
    char outformat[9] = "gif";
    int32_t rc = _iConvertFile(&src, informat, &out, outformat, 'X', options, state_, msg_, &scratch_);
    if (std::strcmp(options, "-x 5 ") == 0) {
      EXPECT_EQ(rc, 0) << msg_;
      std::remove(out.data);
      continue;
    }
    EXPECT_EQ(rc, -10009);
    EXPECT_STREQ(state_, "38672");
    EXPECT_STREQ(msg_, "Format conversion failed. rc=3.");
    struct stat st;
    EXPECT_NE(::stat((dir_ + "/o.gif").c_str(), &st), 0);
  }
  EXPECT_EQ(_iConvertExportFile(in.c_str(), const_cast<char*>(std::string("ppm").c_str()), victim.c_str(),
                                const_cast<char*>(std::string("gif").c_str()), "-l", state_, msg_, &scratch_),
            -10009);
  EXPECT_STREQ(state_, "38672");
}

TEST_F(BridgeTest, FailedConversionReportsReasonAndLeavesNoFile) {
  std::string in = ppm("a.ppm", 20, 20);
  UDFFilename src = name(in);
  struct Case {
    const char* options;
    const char* message;
  };
  for (const Case& c :
       {Case{"-r 7", "Format conversion failed. rc=8."}, Case{"-c 5", "Format conversion failed. rc=6."}}) {
    SCOPED_TRACE(c.options);
    UDFFilename out = name("");
    char informat[9] = "ppm";
    char outformat[9] = "gif";
    EXPECT_EQ(_iConvertFile(&src, informat, &out, outformat, 'I', c.options, state_, msg_, &scratch_),
              -10009);
    EXPECT_STREQ(state_, "38672");
    EXPECT_STREQ(msg_, c.message);
    EXPECT_EQ(tempCount(), 0);
  }
}

// A number out of its option's range is refused with the option named, before the command
// runs: the command reads numbers with atoi, which takes 99999999999999999999 for something
// else entirely.
TEST_F(BridgeTest, OptionValuesOutOfRangeAreRefused) {
  std::string in = ppm("a.ppm", 20, 20);
  struct Case {
    const char* options;
    const char* message;
  };
  const Case cases[] = {
      {"-x 99999999999999999999", "Format conversion failed. rc=12, -x out of range."},
      {"-x 0", "Format conversion failed. rc=12, -x out of range."},
      {"-y -5", "Format conversion failed. rc=12, -y out of range."},
      {"-x 50 -y70000", "Format conversion failed. rc=12, -y out of range."},
      {"-s 1000", "Format conversion failed. rc=12, -s out of range."},
      {"-s 0", "Format conversion failed. rc=12, -s out of range."},
      {"-b 99", "Format conversion failed. rc=12, -b out of range."},
      {"-H 40000", "Format conversion failed. rc=12, -H out of range."},
      {"-r 99999999999999999999", "Format conversion failed. rc=12, -r out of range."},
      {"-# -1", "Format conversion failed. rc=12, -# out of range."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    UDFFilename out = name(dir_ + "/o.gif");
    EXPECT_EQ(convertPpm(in, "gif", 'X', c.options, &out), -10009);
    EXPECT_STREQ(state_, "38672");
    EXPECT_STREQ(msg_, c.message);
    struct stat st;
    EXPECT_NE(::stat((dir_ + "/o.gif").c_str(), &st), 0);
    EXPECT_EQ(exportPpm(in, dir_ + "/e.gif", "gif", c.options), -10009);
    EXPECT_STREQ(msg_, c.message);
  }
  EXPECT_EQ(tempCount(), 0);
}

// A PPM header of width x height pixels with no pixels behind it: the header is all that may
// be read of a picture above the limit.
std::string ppmHeader(const std::string& path, int width, int height) {
  std::ofstream(path, std::ios::binary) << "P6\n" << width << " " << height << "\n255\n";
  return path;
}

// Pictures above RQLIMAGEMAXPIXELS (by default the image library's own plane limit, 2^28) are
// refused before anything decodes them: a picture described for import, a conversion's input
// and a conversion's output; the message names the limit and the setting.
TEST_F(BridgeTest, PicturesAboveThePixelLimitAreRefused) {
  const char* kRefused = "Format conversion failed. rc=11, above RQLIMAGEMAXPIXELS=268435456.";
  const std::string big = ppmHeader(dir_ + "/big.ppm", 20000, 20000);
  EXPECT_EQ(_iProcessFile(big.c_str(), "ASIS", state_, msg_, &scratch_), -1);
  EXPECT_STREQ(state_, "38672");
  EXPECT_STREQ(msg_, kRefused);

  std::string small = ppm("a.ppm", 20, 10);
  for (const auto& [file, options] :
       std::vector<std::pair<std::string, const char*>>{{big, ""},
                                                        {big, "-x 50 -y 50"},
                                                        {small, "-x 20000 -y 20000"},
                                                        {small, "-x 60000"},
                                                        {small, "-y 40000"}}) {
    SCOPED_TRACE(file + " " + options);
    UDFFilename out = name("");
    EXPECT_EQ(convertPpm(file, "pgm", 'I', options, &out), -10009);
    EXPECT_STREQ(state_, "38672");
    EXPECT_STREQ(msg_, kRefused);
    EXPECT_EQ(exportPpm(file, dir_ + "/e.pgm", "pgm", options), -10009);
    EXPECT_STREQ(msg_, kRefused);
    struct stat st;
    EXPECT_NE(::stat((dir_ + "/e.pgm").c_str(), &st), 0);
  }
  EXPECT_EQ(tempCount(), 0);
  // Within the limit the same picture converts.
  UDFFilename out = name("");
  ASSERT_EQ(convertPpm(small, "bmp", 'I', "-x 400", &out), 0) << msg_;
  EXPECT_EQ(size(out.data), std::make_pair(400, 200));
  std::remove(out.data);
}

// The size a conversion is checked at is the size the conversion command makes: a factor of 0
// or more scales the page, which is then cut or padded to the sizes asked (-s 64 -x 15000 of a
// 20 x 10 picture writes 15000 x 640); a rotation by a quarter turn asks the sizes of the page
// turned. Each case is converted by the command itself as well: the check refuses what the
// command refuses as above the library's plane limit (the default setting) and takes what it
// writes, at the size it writes.
TEST_F(BridgeTest, TheCheckedSizeIsTheSizeTheCommandWrites) {
  const char* kRefused = "Format conversion failed. rc=11, above RQLIMAGEMAXPIXELS=268435456.";
  const std::string wide = ppm("wide.ppm", 20, 10);
  const std::string line = ppm("line.ppm", 100, 1);
  struct Case {
    const std::string& file;
    const char* options;
    int width;  // of the page written; 0: refused
    int height;
  } cases[] = {
      {wide, "-s 64 -x 15000", 15000, 640}, {wide, "-s 2 -y 60000", 40, 60000},
      {wide, "-s 0.5 -x 60000", 60000, 5},  {wide, "-s 64", 1280, 640},
      {wide, "-s -2 -x 300", 300, 300},     {wide, "-x 60000", 0, 0},
      {wide, "-s -64 -x 60000", 0, 0},      {wide, "-s 64 -x 60000 -y 60000", 0, 0},
      {line, "-r 1 -y 20000", 200, 20000},  {line, "-r 2 -x 20000", 0, 0},
      {line, "-r 3 -x 20000", 20000, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + c.options);
    // The command, in this process as the bridge runs it.
    const std::string cmdOut = dir_ + "/cmd.pgm";
    std::remove(cmdOut.c_str());
    std::vector<std::string> words{"any2any"};
    std::istringstream split(c.options);
    for (std::string w; split >> w;) words.push_back(w);
    words.push_back(c.file);
    words.push_back(cmdOut);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    int32_t ereason = 0;
    const int32_t cmd = any2any(static_cast<int>(words.size()), argv.data(), &ereason);
    UDFFilename out = name("");
    const int32_t rc = convertPpm(c.file, "pgm", 'I', c.options, &out);
    if (c.width == 0) {
      EXPECT_EQ(cmd, -6);
      EXPECT_EQ(rc, -10009);
      EXPECT_STREQ(state_, "38672");
      EXPECT_STREQ(msg_, kRefused);
    } else {
      EXPECT_EQ(cmd, 0);
      EXPECT_EQ(size(cmdOut), std::make_pair(c.width, c.height));
      ASSERT_EQ(rc, 0) << state_ << " " << msg_;
      EXPECT_EQ(size(out.data), std::make_pair(c.width, c.height));
      std::remove(out.data);
    }
    std::remove(cmdOut.c_str());
  }
  EXPECT_EQ(tempCount(), 0);
}

// A photograph of today's cameras (108 megapixels, a JPEG of one colour, small on disk) is
// described and gets its thumbnail with the default settings: it is read row by row. (Its
// proportions fit the box; the box's single-precision scale makes it 111 x 83.)
TEST_F(BridgeTest, APhotographOfMoreThan100MegapixelsImports) {
  const std::string photo = dir_ + "/photo.jpg";
  ASSERT_EQ(run("ppmmake rgb:30/60/90 12000 9000 | cjpeg -quality 90 > " + shq(photo)), 0);
  ASSERT_EQ(_iProcessFile(photo.c_str(), "ASIS", state_, msg_, &scratch_), 0) << state_ << " " << msg_;
  EXPECT_EQ(attr_->width, 12000);
  EXPECT_EQ(attr_->height, 9000);
  EXPECT_EQ(thumbnailSize(), std::make_pair(111, 83));
  EXPECT_EQ(tempCount(), 0);
}

TEST_F(BridgeTest, ExportConversion) {
  std::string in = ppm("a.ppm", 30, 20);
  std::string out = dir_ + "/a b.gif";
  std::ofstream(out) << "old";
  char informat[9] = "PPM";
  char outformat[9] = "GIF";
  ASSERT_EQ(
      _iConvertExportFile(in.c_str(), informat, out.c_str(), outformat, nullptr, state_, msg_, &scratch_), 0)
      << msg_;
  EXPECT_EQ(size(out), std::make_pair(30, 20));
  std::strcpy(outformat, "ppm");
  EXPECT_EQ(_iConvertExportFile(in.c_str(), informat, in.c_str(), outformat, "-x 5", state_, msg_, &scratch_),
            -10125);
  EXPECT_STREQ(state_, "38697");
  EXPECT_EQ(size(in), std::make_pair(30, 20));
}

TEST_F(BridgeTest, LargeObjectsGoThroughTemporaryFiles) {
  std::string in = ppm("big.ppm", 700, 600);  // more than one chunk of the copy
  std::ifstream f(in, std::ios::binary);
  gLocatorBytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  const sqludf_locator loc = 7;
  ASSERT_EQ(_iProcessBuffer(&loc, nullptr, state_, msg_, &scratch_), 0) << msg_;
  EXPECT_EQ(attr_->width, 700);
  EXPECT_STREQ(attr_->format, "PPM");
  EXPECT_EQ(tempCount(), 0);

  UDFFilename out = name("");
  char informat[9] = "ppm";
  char outformat[9] = "gif";
  ASSERT_EQ(_iConvertBuffer(&loc, informat, &out, outformat, 'I', "-x 70", state_, msg_, &scratch_), 0)
      << msg_;
  EXPECT_EQ(size(out.data), std::make_pair(70, 60));
  EXPECT_STREQ(attr_->format, "GIF");
  EXPECT_EQ(tempCount(), 1);
  std::remove(out.data);

  // Without a conversion the copy of the large object is the output, left for the caller.
  out = name("");
  std::strcpy(outformat, "asis");
  ASSERT_EQ(_iConvertBuffer(&loc, informat, &out, outformat, 'I', nullptr, state_, msg_, &scratch_), 0)
      << msg_;
  EXPECT_EQ(std::string(out.data).rfind(temp_, 0), 0u);
  std::remove(out.data);

  out = name("");
  std::strcpy(outformat, "gif");
  EXPECT_EQ(_iConvertBuffer(&loc, informat, &out, outformat, 'I', "-r 7", state_, msg_, &scratch_), -10009);
  EXPECT_EQ(tempCount(), 0);

  const sqludf_locator bad = 3;
  EXPECT_EQ(_iProcessBuffer(&bad, nullptr, state_, msg_, &scratch_), -1);
  EXPECT_STREQ(state_, "38701");
  EXPECT_EQ(tempCount(), 0);
}

// RQLIMAGEMAXPIXELS sets the limit. A page that some step of the thumbnail or of a conversion
// holds whole is held to an eighth of it; a page read row by row only to the setting. With the
// setting at 9600, 1200 pixels may be held: pictures of 40 x 40 (1600 pixels) of each form, and
// the steps of a conversion that hold their page (the BMP writer's bottom-up rows, GIF's
// palette, a rotation, a palette model). The setting is read once a process: this test comes
// last.
TEST_F(BridgeTest, PagesHeldWholeAreHeldToAnEighthOfTheLimit) {
  ::setenv("RQLIMAGEMAXPIXELS", "9600", 1);
  const char* kHeld = "Format conversion failed. rc=11, above RQLIMAGEMAXPIXELS/8=1200.";
  const std::string rgb = ppm("p.ppm", 40, 40);
  const std::string d = shq(dir_);
  ASSERT_EQ(
      run("cd " + d +
          " && cjpeg p.ppm > p.jpg && ppmtobmp -bpp 24 p.ppm > rgb.bmp 2>/dev/null && ppmtopgm p.ppm > "
          "p.pgm && ppmquant 4 p.ppm 2>/dev/null | ppmtobmp -bpp 8 > palette.bmp 2>/dev/null && "
          "ppmquant 4 p.ppm 2>/dev/null | ppmtogif > p.gif 2>/dev/null && ppmtopcx p.ppm > p.pcx 2>/dev/null "
          "&& pnmtotiff -truecolor -rowsperstrip 4 p.ppm > strips.tif 2>/dev/null && pnmtotiff -truecolor "
          "-rowsperstrip 40 p.ppm > onestrip.tif 2>/dev/null"),
      0);
  struct Case {
    const char* file;
    bool imports;  // read row by row; else refused as held whole
  } cases[] = {
      {"p.jpg", true},  {"rgb.bmp", true},      {"p.ppm", true},
      {"p.pgm", true},  {"strips.tif", true},   {"p.gif", false},
      {"p.pcx", false}, {"palette.bmp", false}, {"onestrip.tif", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.file);
    const std::string f = dir_ + "/" + k.file;
    const int32_t rc = _iProcessFile(f.c_str(), "ASIS", state_, msg_, &scratch_);
    if (k.imports) {
      EXPECT_EQ(rc, 0) << state_ << " " << msg_;
      EXPECT_EQ(thumbnailSize(), std::make_pair(83, 83));
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_STREQ(state_, "38672");
      EXPECT_STREQ(msg_, kHeld);
    }
    EXPECT_EQ(tempCount(), 0);
  }
  // Conversions of the page read row by row: into a writer that writes row by row, and into
  // one that holds its page or through a step that holds it.
  UDFFilename out = name("");
  ASSERT_EQ(convertPpm(rgb, "tif", 'I', "", &out), 0) << msg_;
  std::remove(out.data);
  for (const auto& [format, options] : std::vector<std::pair<const char*, const char*>>{
           {"bmp", ""}, {"gif", ""}, {"tif", "-r 2"}, {"tif", "-m 3"}}) {
    SCOPED_TRACE(std::string(format) + " " + options);
    out = name("");
    EXPECT_EQ(convertPpm(rgb, format, 'I', options, &out), -10009);
    EXPECT_STREQ(msg_, kHeld);
    EXPECT_EQ(exportPpm(rgb, dir_ + "/e.out", format, options), -10009);
    EXPECT_STREQ(msg_, kHeld);
  }
  // Shrunk, a writer that holds its page takes it.
  out = name("");
  ASSERT_EQ(convertPpm(rgb, "bmp", 'I', "-x 20", &out), 0) << msg_;
  std::remove(out.data);
  // Above the setting itself, a page read row by row is refused too.
  const std::string large = ppm("large.ppm", 100, 100);
  EXPECT_EQ(_iProcessFile(large.c_str(), "ASIS", state_, msg_, &scratch_), -1);
  EXPECT_STREQ(msg_, "Format conversion failed. rc=11, above RQLIMAGEMAXPIXELS=9600.");
  out = name("");
  EXPECT_EQ(convertPpm(rgb, "pgm", 'I', "-x 100 -y 100", &out), -10009);
  EXPECT_STREQ(msg_, "Format conversion failed. rc=11, above RQLIMAGEMAXPIXELS=9600.");
  EXPECT_EQ(tempCount(), 0);
  ::unsetenv("RQLIMAGEMAXPIXELS");
}

}  // namespace
