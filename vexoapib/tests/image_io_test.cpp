// Tests of the engine's image input and output through the image library, on fixtures
// that make_image_fixtures.sh writes with netpbm, and checked from outside with pamfile.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "kmxvexo.h"
#include "test_dir.h"

namespace {

// Releases a record through impmarkf, so that Image, a unique_ptr with this deleter, frees
// whatever the library handed out; the return code is ignored.
struct ImageDeleter {
  void operator()(impvaru* image) const {
    Impretc rc;
    impmarkf(&rc, image);
  }
};
using Image = std::unique_ptr<impvaru, ImageDeleter>;

// Reads the whole file; a file that cannot be opened yields an empty vector, since the stream
// gives no bytes.
std::vector<unsigned char> fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

// The pel bytes of a binary netpbm file with a maxval (P5, P6): after the magic, width,
// height and maxval, each ended by white space.
std::vector<unsigned char> netpbmPels(const std::string& path) {
  const auto bytes = fileBytes(path);
  size_t i = 0;
  // Each pass skips white space and then one token, four times, for magic, width, height and
  // maxval; for "P5\n97 61\n255\n" i stops on the last newline.
  for (int token = 0; token < 4 && i < bytes.size(); ++token) {
    while (i < bytes.size() && std::isspace(bytes[i])) ++i;
    while (i < bytes.size() && !std::isspace(bytes[i])) ++i;
  }
  if (i < bytes.size()) ++i;  // the one white-space byte before the pels
  // A file that ends inside the header leaves i at the end, so the result is empty.
  return std::vector<unsigned char>(bytes.begin() + static_cast<std::ptrdiff_t>(i), bytes.end());
}

// True only when pamfile exits with 0 on the file; its output is thrown away and the path is put
// in single quotes for the shell.
bool pamfileAccepts(const std::string& path) {
  return std::system(("pamfile '" + path + "' >/dev/null 2>&1").c_str()) == 0;
}

// One temporary directory serves the whole suite: the fixture script fills it once, and each test
// reads and writes files in it by name through at.
class ImageIo : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new vexotest::TempDir();
    const std::string cmd = std::string(VEXO_FIXTURE_SCRIPT) + " '" + dir->path() + "'";
    // A nonzero exit of the fixture script fails the suite setup here.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() {
    delete dir;
    // Reset to null so a later use shows as a null pointer rather than a deleted object.
    dir = nullptr;
  }
  // VexoTextPath points at the suite directory during each test and is given nullptr after it, so
  // the setting does not outlast the test.
  void SetUp() override { Zvsetenv("VexoTextPath", dir->path().c_str()); }
  void TearDown() override { Zvsetenv("VexoTextPath", nullptr); }

  static std::string at(const std::string& name) { return dir->path() + "/" + name; }

  // Reads name; rc, and the records into image and lut.
  static Impretc read(const std::string& name, Image& image, Image& lut, ZvImageType* type = nullptr) {
    // rc starts at 99, not 0, so a call that never sets it cannot pass for success.
    Impretc rc = 99;
    impvaru* i = nullptr;
    impvaru* l = nullptr;
    // The description buffer and its length are null here; DescriptionSideFile passes them.
    ZvAnyread(&rc, "VexoImagePath", name.c_str(), &i, &l, type, nullptr, nullptr);
    // reset takes ownership even on failure and releases whatever the Image held before, so one
    // Image can be reused across reads.
    image.reset(i);
    lut.reset(l);
    return rc;
  }

  static vexotest::TempDir* dir;
};

vexotest::TempDir* ImageIo::dir = nullptr;

TEST_F(ImageIo, TestImages) {
  Image image, lut;
  // Starts at -1 so the check at the end can tell that the reader left it alone.
  ZvImageType type = static_cast<ZvImageType>(-1);
  // The name is not a file in the directory; the picture must be 100 by 100 pels, each of index 1.
  ASSERT_EQ(read("!@rFFg00b80", image, lut, &type), 0);
  ASSERT_EQ(image->xsize, 100);
  ASSERT_EQ(image->ysize, 100);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(image->datptr[i], 1);
  // The table is planar: red entries at 0 to 255, green at 256 to 511, blue at 512 to 767.
  for (int e = 0; e < 256; ++e) {
    ASSERT_EQ(lut->datptr[e], 255);
    ASSERT_EQ(lut->datptr[256 + e], 0);
    ASSERT_EQ(lut->datptr[512 + e], 128);
  }
  EXPECT_EQ(type, -1);  // not set for a test image

  ::testing::internal::CaptureStderr();
  // Standard error is captured around this read alone, and the message must match exactly, newline
  // included.
  ASSERT_EQ(read("!@something", image, lut, &type), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "generating all black test image\n");
  for (int e = 0; e < 768; ++e) ASSERT_EQ(lut->datptr[e], 0);
  // Index 9999 is the last pel of 100 by 100.
  EXPECT_EQ(image->datptr[9999], 1);
}

TEST_F(ImageIo, GreyFileGivesItsBytesAndTheIdentityTable) {
  Image image, lut;
  // Starts as IMG_COLOR so that seeing IMG_GREY proves the reader wrote the type.
  ZvImageType type = IMG_COLOR;
  ASSERT_EQ(read(at("ramp.pgm"), image, lut, &type), 0);
  EXPECT_EQ(type, IMG_GREY);
  ASSERT_EQ(image->xsize, 97);
  ASSERT_EQ(image->ysize, 61);
  // The pels must equal the file body byte for byte: 97 times 61 is 5917 bytes.
  const auto pels = netpbmPels(at("ramp.pgm"));
  ASSERT_EQ(pels.size(), 97u * 61u);
  EXPECT_EQ(std::memcmp(image->datptr, pels.data(), pels.size()), 0);
  // A grey file gets the identity table: entry e holds e in all three planes.
  for (int e = 0; e < 256; ++e) {
    ASSERT_EQ(lut->datptr[e], e);
    ASSERT_EQ(lut->datptr[256 + e], e);
    ASSERT_EQ(lut->datptr[512 + e], e);
  }
}

TEST_F(ImageIo, PaletteFileGivesIndicesIntoItsPlanarTable) {
  Image image, lut;
  ZvImageType type = IMG_GREY;
  ASSERT_EQ(read(at("few.bmp"), image, lut, &type), 0);
  EXPECT_EQ(type, IMG_COLOR);
  ASSERT_EQ(image->xsize, 12);
  ASSERT_EQ(image->ysize, 4);
  const auto source = netpbmPels(at("few.ppm"));  // interleaved RGB of the same picture
  ASSERT_EQ(source.size(), 12u * 4u * 3u);
  // Checks colours, not indices: each pel's index is looked up in the three planes and compared
  // with the RGB of the same pel in few.ppm, so any palette order the reader picks passes; 12 by 4
  // is 48 pels and 144 source bytes.
  for (int p = 0; p < 48; ++p) {
    const unsigned char index = image->datptr[p];
    ASSERT_EQ(lut->datptr[index], source[3 * p]) << p;
    ASSERT_EQ(lut->datptr[256 + index], source[3 * p + 1]) << p;
    ASSERT_EQ(lut->datptr[512 + index], source[3 * p + 2]) << p;
  }
}

// x*8 and y*8 each run from 0 to 248 in 32 steps, so all 1024 pels differ, more than the 256
// entries a table holds; only the type and size of the result are checked.
TEST_F(ImageIo, TrueColourFileIsReducedToAPalette) {
  // 32 x 32 pixels of 1024 different colours.
  const std::string path = at("true.ppm");
  {
    // Written in its own block so the stream is flushed and closed before the read.
    std::ofstream out(path, std::ios::binary);
    out << "P6\n32 32\n255\n";
    for (int y = 0; y < 32; ++y) {
      for (int x = 0; x < 32; ++x)
        out << static_cast<char>(x * 8) << static_cast<char>(y * 8) << static_cast<char>(128);
    }
  }
  Image image, lut;
  ZvImageType type = IMG_GREY;
  ASSERT_EQ(read(path, image, lut, &type), 0);
  EXPECT_EQ(type, IMG_COLOR);
  EXPECT_EQ(image->xsize, 32);
  EXPECT_EQ(image->ysize, 32);
}

TEST_F(ImageIo, DescriptionSideFile) {
  struct Case {
    const char* name;
    const char* content;  // null: no side file
    int32_t length;
    const char* want;
    int32_t wantLength;
  };
  // Each run of white space becomes one blank, and the length 6 counts the terminator; with room
  // for 8, "abcdefgh" is cut to 7 characters plus the terminator; without a side file the text is
  // empty and the length 0.
  const Case cases[] = {
      {"Runs", "a  b\n\nc", 4096, "a b c", 6},
      {"Cut", "abcdefgh", 8, "abcdefg", 8},
      {"None", nullptr, 4096, "", 0},
  };
  for (const Case& c : cases) {
    // Each case gets its own copy of ramp.pgm, and its side file is the image name with ".txt"
    // appended.
    const std::string image = at(std::string("desc") + c.name + ".pgm");
    std::system(("cp '" + at("ramp.pgm") + "' '" + image + "'").c_str());
    if (c.content != nullptr) std::ofstream(image + ".txt") << c.content;
    // Filled with 'x' so that a missing terminator would show as extra characters in the compare.
    std::vector<char> text(4096, 'x');
    int32_t length = c.length;
    Impretc rc = 99;
    impvaru* i = nullptr;
    impvaru* l = nullptr;
    // Called directly, not through read, to pass the text buffer and its in-out length.
    ZvAnyread(&rc, nullptr, image.c_str(), &i, &l, nullptr, text.data(), &length);
    Image keepImage(i), keepLut(l);
    EXPECT_EQ(rc, 0) << c.name;
    EXPECT_STREQ(text.data(), c.want) << c.name;
    EXPECT_EQ(length, c.wantLength) << c.name;
  }
}

TEST_F(ImageIo, FailuresGiveTheirCodes) {
  struct Case {
    std::string name;
    Impretc rc;
    std::string message;  // prefix of standard error; empty: anything
  };
  // Expected codes: -1 for a missing file, with the start of its message; -2 for ramp.unknownext;
  // -3 for text.bmp. An empty message matches any output.
  const Case cases[] = {
      {at("missing.pgm"), -1, "input image file not found.  filename: " + at("missing.pgm") + "  paths: "},
      {at("ramp.unknownext"), -2, ""},
      {at("text.bmp"), -3, ""},
  };
  // The file with the unknown extension holds a real grey image, so -2 comes from the name alone.
  std::system(("cp '" + at("ramp.pgm") + "' '" + at("ramp.unknownext") + "'").c_str());
  for (const Case& c : cases) {
    Image image, lut;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(read(c.name, image, lut), c.rc) << c.name;
    const std::string err = ::testing::internal::GetCapturedStderr();
    // rfind(prefix, 0) is 0 only when err starts with the prefix.
    EXPECT_EQ(err.rfind(c.message, 0), 0u) << err;
    // read resets the Image, so null here means the library handed out no record.
    EXPECT_EQ(image, nullptr);
  }
}

TEST_F(ImageIo, ShortFileReadsZerosForTheMissingPels) {
  Image image, lut;
  ::testing::internal::CaptureStderr();
  // cut.pgm holds fewer pel bytes than its header's 97 by 61; the read still returns 0 and only
  // warns.
  ASSERT_EQ(read(at("cut.pgm"), image, lut), 0);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ZvAnyread: Size mismatch reading image"), std::string::npos) << err;
  const auto pels = netpbmPels(at("cut.pgm"));
  ASSERT_LT(pels.size(), 97u * 61u);
  EXPECT_EQ(std::memcmp(image->datptr, pels.data(), pels.size()), 0);
  for (size_t i = pels.size(); i < 97u * 61u; ++i) ASSERT_EQ(image->datptr[i], 0) << i;
}

TEST_F(ImageIo, TwoColourTableLeavesTheOtherEntriesZero) {
  Image image, lut;
  ASSERT_EQ(read(at("two.bmp"), image, lut), 0);
  // Looks for an all-white entry at any index, so the test does not fix which of the two entries
  // is white.
  int white = -1;
  for (int e = 0; e < 256; ++e) {
    if (lut->datptr[e] == 255 && lut->datptr[256 + e] == 255 && lut->datptr[512 + e] == 255) white = e;
  }
  EXPECT_GE(white, 0);
  for (int e = 2; e < 256; ++e) {
    // The OR of the three planes is 0 only when each of them is 0.
    ASSERT_EQ(lut->datptr[e] | lut->datptr[256 + e] | lut->datptr[512 + e], 0) << e;
  }
}

TEST_F(ImageIo, LongNamesAreReadWholeOrRefused) {
  // A path of 250 characters is read.
  const std::string base = dir->path() + "/";
  // The padding brings base up to 246 characters, so with ".pgm" the path is exactly 250.
  const std::string longPath = base + std::string(250 - base.size() - 4, 'p') + ".pgm";
  ASSERT_EQ(longPath.size(), 250u);
  std::system(("cp '" + at("ramp.pgm") + "' '" + longPath + "'").c_str());
  Image image, lut;
  ASSERT_EQ(read(longPath, image, lut), 0);
  EXPECT_EQ(image->xsize, 97);

  // A name whose first 199 characters name another file is not read as that file.
  const std::string prefix = longPath.substr(0, 199);
  std::system(("cp '" + at("few.bmp") + "' '" + prefix + "'").c_str());
  const std::string other = prefix + std::string(40, 'q') + ".bmp";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(read(other, image, lut), -1);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(image, nullptr);

  // A 5000-character name is refused with -1 and the not-found message.
  const std::string tooLong = base + std::string(5000, 'z');
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(read(tooLong, image, lut), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind("input image file not found.", 0), 0u);
}

// A picture of a few colours through a planar table.
struct ColourPicture {
  // A 9 by 5 image of indices cycling 0, 1, 2, 3, and a 256 by 3 table, zeroed, with four colours
  // in entries 0 to 3.
  ColourPicture() {
    Impretc rc;
    image.reset(impalloc(&rc, 9, 5, 1, "test"));
    lut.reset(impalloc(&rc, 256, 3, 1, "test"));
    std::memset(lut->datptr, 0, 768);
    const unsigned char colours[4][3] = {{0, 0, 0}, {255, 0, 0}, {10, 200, 30}, {90, 90, 250}};
    for (int e = 0; e < 4; ++e) {
      // Component c of entry e sits at 256*c + e, so entry 1 is red 255, green 0, blue 0.
      for (int c = 0; c < 3; ++c) lut->datptr[256 * c + e] = colours[e][c];
    }
    for (int i = 0; i < 45; ++i) image->datptr[i] = static_cast<unsigned char>(i % 4);
  }
  Image image;
  Image lut;
};

TEST_F(ImageIo, WrittenFilesReadBackEqual) {
  Impretc rc = 99;
  Image ramp, rampLut;
  ASSERT_EQ(read(at("ramp.pgm"), ramp, rampLut), 0);
  // Grey is written without a table; the pels read back must equal the source bytes.
  ZvAnywrite(&rc, nullptr, at("out_grey.pgm").c_str(), ramp.get(), nullptr, IMG_GREY, nullptr);
  ASSERT_EQ(rc, 0);
  EXPECT_TRUE(pamfileAccepts(at("out_grey.pgm")));
  Image back, backLut;
  ASSERT_EQ(read(at("out_grey.pgm"), back, backLut), 0);
  EXPECT_EQ(std::memcmp(back->datptr, ramp->datptr, 97 * 61), 0);

  ColourPicture picture;
  ZvAnywrite(&rc, nullptr, at("out_colour.bmp").c_str(), picture.image.get(), picture.lut.get(), IMG_COLOR,
             nullptr);
  ASSERT_EQ(rc, 0);
  // bmptopnm exiting with 0 is an outside check that the BMP file is well formed.
  EXPECT_EQ(std::system(("bmptopnm '" + at("out_colour.bmp") + "' >/dev/null 2>&1").c_str()), 0);
  ASSERT_EQ(read(at("out_colour.bmp"), back, backLut), 0);
  ASSERT_EQ(back->xsize, 9);
  // Compares colours through each table, so the writer may renumber the entries.
  for (int p = 0; p < 45; ++p) {
    for (int c = 0; c < 3; ++c) {
      ASSERT_EQ(backLut->datptr[256 * c + back->datptr[p]],
                picture.lut->datptr[256 * c + picture.image->datptr[p]])
          << p;
    }
  }

  std::vector<unsigned char> rgb(6 * 4 * 3);
  // i*11 wraps modulo 256 as unsigned char: i = 24 gives 264, stored as 8; 72 bytes in all for 6
  // by 4 by 3.
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<unsigned char>(i * 11);
  ZvAnywt24bits(&rc, nullptr, at("out_true.ppm").c_str(), rgb.data(), 6, 4, IMG_COLOR, nullptr);
  ASSERT_EQ(rc, 0);
  EXPECT_TRUE(pamfileAccepts(at("out_true.ppm")));
  // The body must equal the input, so the writer keeps the interleaved order unchanged.
  EXPECT_EQ(netpbmPels(at("out_true.ppm")), rgb);

  ZvAnywrite(&rc, nullptr, at("out_binary.pbm").c_str(), ramp.get(), nullptr, IMG_BINARY, nullptr);
  ASSERT_EQ(rc, 0);
  EXPECT_TRUE(pamfileAccepts(at("out_binary.pbm")));
}

TEST_F(ImageIo, PathSettingIsJoinedWithoutASeparator) {
  Impretc rc = 99;
  ColourPicture picture;
  // The entry before ';' ends in "pre_" and the file lands at pre_fix.bmp: the entry is joined to
  // the name with no '/' added.
  const std::string value = dir->path() + "/pre_;/elsewhere/";
  Zvsetenv("VexoMaskPath", value.c_str());
  ZvAnywt8bits(&rc, "VexoMaskPath", "fix.bmp", picture.image->datptr, picture.lut->datptr, 9, 5, IMG_COLOR,
               nullptr);
  // Cleared at once so later tests do not find the setting.
  Zvsetenv("VexoMaskPath", nullptr);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(::access(at("pre_fix.bmp").c_str(), F_OK), 0);
}

TEST_F(ImageIo, WriterFailures) {
  ColourPicture picture;
  Impretc rc = 99;
  ::testing::internal::CaptureStderr();
  // For an unknown extension rc is negative, standard error holds exactly the message with that
  // rc, and no file is made.
  ZvAnywrite(&rc, nullptr, at("out.xyz").c_str(), picture.image.get(), picture.lut.get(), IMG_COLOR, nullptr);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_LT(rc, 0);
  EXPECT_EQ(err, "ZvAnywrite: OutputIndex = " + std::to_string(rc) + "\n");
  EXPECT_NE(::access(at("out.xyz").c_str(), F_OK), 0);

  // A file that cannot take the bytes: the failure is the result, not 0.
  ASSERT_EQ(::symlink("/dev/full", at("full.pgm").c_str()), 0);
  ZvAnywrite(&rc, nullptr, at("full.pgm").c_str(), picture.image.get(), nullptr, IMG_GREY, nullptr);
  EXPECT_NE(rc, 0);
  ASSERT_EQ(::symlink("/dev/full", at("full.bmp").c_str()), 0);
  ZvAnywrite(&rc, nullptr, at("full.bmp").c_str(), picture.image.get(), picture.lut.get(), IMG_COLOR,
             nullptr);
  EXPECT_NE(rc, 0);

  ZvAnywrite(&rc, nullptr, (dir->path() + "/no/such/dir.pgm").c_str(), picture.image.get(), nullptr, IMG_GREY,
             nullptr);
  EXPECT_EQ(rc, -1);  // the file cannot be created
  ZvAnywrite(&rc, nullptr, at("kind.pgm").c_str(), picture.image.get(), nullptr, 7, nullptr);
  EXPECT_EQ(rc, -1);  // no such kind: nothing written
  EXPECT_NE(::access(at("kind.pgm").c_str(), F_OK), 0);
}

TEST_F(ImageIo, ThumbnailOfAWideImageIsPadded) {
  // A last argument of 1 pads the scaled picture to 100 by 100 with black rows above and below; 0
  // gives the scaled picture alone, 100 by 50.
  ASSERT_EQ(ZvReadImageWriteThumbnail(at("wide.bmp").c_str(), at("thumb.bmp").c_str(), 100, 100, 1), 0);
  Image thumb, lut;
  ASSERT_EQ(read(at("thumb.bmp"), thumb, lut), 0);
  ASSERT_EQ(thumb->xsize, 100);
  ASSERT_EQ(thumb->ysize, 100);
  auto black = [&](int x, int y) {
    const unsigned char p = thumb->datptr[y * 100 + x];
    return lut->datptr[p] == 0 && lut->datptr[256 + p] == 0 && lut->datptr[512 + p] == 0;
  };
  for (int y = 0; y < 100; ++y) {
    // Rows 0 to 24 and 75 to 99 are padding and must be black; no pel of the 50 rows between may
    // be.
    const bool border = y < 25 || y >= 75;
    for (int x = 0; x < 100; ++x) ASSERT_EQ(black(x, y), border) << x << "," << y;
  }
  ASSERT_EQ(ZvReadImageWriteThumbnail(at("wide.bmp").c_str(), at("thumb_np.bmp").c_str(), 100, 100, 0), 0);
  ASSERT_EQ(read(at("thumb_np.bmp"), thumb, lut), 0);
  EXPECT_EQ(thumb->xsize, 100);
  EXPECT_EQ(thumb->ysize, 50);
  ::testing::internal::CaptureStderr();
  // A missing input returns 1; its message is captured and dropped.
  EXPECT_EQ(ZvReadImageWriteThumbnail(at("missing.bmp").c_str(), at("t.bmp").c_str(), 10, 10, 1), 1);
  ::testing::internal::GetCapturedStderr();
}

TEST_F(ImageIo, WriteImageOfAConstantImageIsAllZero) {
  std::vector<float> constant(20 * 10, 3.5f);
  // The directory is passed with a trailing '/', so the file lands where at finds it.
  EXPECT_EQ(ZvWriteImage(constant.data(), 20, 10, "const.pgm", (dir->path() + "/").c_str(), 0, 0.0f, 0.0f),
            0);
  const auto pels = netpbmPels(at("const.pgm"));
  ASSERT_EQ(pels.size(), 200u);
  for (unsigned char p : pels) ASSERT_EQ(p, 0);

  std::vector<float> ramp(4);
  for (int i = 0; i < 4; ++i) ramp[i] = static_cast<float>(i);
  EXPECT_EQ(ZvWriteImage(ramp.data(), 4, 1, "ramp4.pgm", (dir->path() + "/").c_str(), 0, 0.0f, 0.0f), 0);
  // Values are stretched so the minimum gives 0 and the maximum 255: 1 becomes 255/3 = 85, and 2
  // becomes 170.
  EXPECT_EQ(netpbmPels(at("ramp4.pgm")), (std::vector<unsigned char>{0, 85, 170, 255}));
  EXPECT_EQ(ZvWriteImage(ramp.data(), 4, 1, std::string(2100, 'n').c_str(), nullptr, 0, 0.0f, 0.0f), -1);
}

}  // namespace
