// Tests of generic data and generic image data: query-string forms, image texts, files,
// masks, picker texts and the Group 4 sub-part definitions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kmxvexo.h"
#include "registry_int.h"
#include "test_dir.h"
#include "test_features.h"

namespace {

// Returns the bytes up to the first NUL or up to size, whichever comes first, so a datum with no
// terminator is still read safely; a null datum gives an empty string.
std::string text(const ZvDatumClass& d) {
  if (d.bytes == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(d.bytes),
                     strnlen(reinterpret_cast<const char*>(d.bytes), d.size));
}

// The generic data part alone: derived data set by the test.
class PlainData : public ZvGenericDataClass {
 public:
  int EncodeSubPartDef(ZvDatumClass&) const override { return -1; }
  int DecodeSubPartDef(const ZvDatumClass&) override { return -1; }
};

// Copies s with its terminator into a new[] block tagged newArrayStorage, so the datum's size
// counts the NUL: "ab" gives size 3.
ZvDatumClass datumOf(const std::string& s) {
  ZvDatumClass d;
  auto* copy = new char[s.size() + 1];
  std::memcpy(copy, s.c_str(), s.size() + 1);
  d.Set(static_cast<uint32_t>(s.size() + 1), copy, newArrayStorage);
  return d;
}

// The number after the opening bracket matches out.size, which is 22 here, and the example and
// sample forms carry the catalog, the key and the sampler as words.
TEST(GenericData, ExampleForm) {
  PlainData d;
  d.SetType(example);
  d.SetCatalog("C1");
  d.SetKey("K9");
  ZvDatumClass out;
  ASSERT_EQ(d.ToQueryString(out), 0);
  EXPECT_EQ(out.size, 22u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.bytes)), "<        22 e C1 K9  >");
  d.SetType(sample);
  d.SetSampler("sm");
  ASSERT_EQ(d.ToQueryString(out), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.bytes)), "<        24 s C1 K9 sm >");
  // A type with no form fails with -1 and leaves the previous output as it was.
  d.SetType(unknown);
  EXPECT_EQ(d.ToQueryString(out), -1);
  EXPECT_EQ(out.size, 24u);  // untouched
}

// A memory form carries the description's length and then the description, with the derived data
// following with no separator: "3 abc" and then "xsize=1".
TEST(GenericData, MemoryFormsAndTheirBoundary) {
  PlainData d;
  d.SetType(memory);
  d.SetTextDescription("abc");
  d.GetDerivedClassData().Set(7, "xsize=1", leaveAlone);
  ZvDatumClass out;
  ASSERT_EQ(d.ToQueryString(out), 0);
  const std::string form = "<        29 m 3 abcxsize=1 >";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.bytes)), form);
  EXPECT_EQ(out.size, form.size() + 1);
  PlainData back;
  // The checks below pin where the derived data begins in the text that is read back: at the
  // description's last character, or at the separating space when the description is empty.
  ASSERT_EQ(back.FromQueryString(out, nullptr), 0);
  EXPECT_STREQ(back.GetTextDescription(), "abc");
  EXPECT_EQ(text(back.GetDerivedClassData()).substr(0, 8), "cxsize=1");

  // With no description set, the length is written as 0, and reading it back leaves the
  // description null.
  PlainData bare;
  bare.SetType(picker);
  bare.GetDerivedClassData().Set(7, "xsize=1", leaveAlone);
  ASSERT_EQ(bare.ToQueryString(out), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.bytes)), "<        26 p 0 xsize=1 >");
  PlainData bareBack;
  ASSERT_EQ(bareBack.FromQueryString(out, nullptr), 0);
  EXPECT_EQ(bareBack.GetTextDescription(), nullptr);
  EXPECT_EQ(bareBack.GetType(), picker);
  EXPECT_EQ(text(bareBack.GetDerivedClassData()).substr(0, 8), " xsize=1");

  PlainData x;
  // An unknown type letter fails, but the letter is still stored as the type.
  EXPECT_EQ(x.FromQueryString(datumOf("<        20 x whatever >"), nullptr), -1);
  EXPECT_EQ(x.GetType(), static_cast<dataSource>('x'));
  // Each of these is refused with -1: empty text, no brackets, a header alone, a missing
  // description length, a length longer than the text, a non-numeric length, and an unclosed
  // example form.
  for (const char* bad : {"", "no form", "< 5", "< 9 m", "< 9 m 99 abc >", "< 9 m x abc >", "< 9 e C1"}) {
    PlainData y;
    EXPECT_EQ(y.FromQueryString(datumOf(bad), nullptr), -1) << bad;
  }
}

// Each test registers the test feature classes and clears the registry again afterwards, so one
// test's registrations never reach the next.
class ImageData : public ::testing::Test {
 protected:
  void SetUp() override { vexotest::registerTestFeatures(); }
  void TearDown() override { kmx::vexo::setFeatureRegistryRows(nullptr); }
  // Writes the bytes in binary mode into the temporary directory and returns the full path.
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = dir.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // A binary PGM of w x h pels.
  std::string pgm(const std::string& name, int w, int h, const std::vector<unsigned char>& pels) {
    // Builds a P5 header with maxval 255 followed by one byte for each pel.
    return write(name, "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n" +
                           std::string(pels.begin(), pels.end()));
  }
  vexotest::TempDir dir;
};

TEST_F(ImageData, ImageTextOfATwoByOneImage) {
  ZvGenericImageDataClass d;
  auto* image = new unsigned char[2]{1, 2};
  auto* lut = new unsigned char[768]();
  auto* mask = new unsigned char[2]{0xFF, 0xFF};
  // Every mask byte is 0xFF, so the mask is recognised as all-set.
  ASSERT_EQ(d.GetImageDataFromMemory(2, 1, image, lut, mask, 0, 1), 0);
  EXPECT_EQ(d.isMaskAllOnes, True);
  // Without a mask, as the worked text has none.
  delete[] d.mask;
  d.mask = nullptr;
  ZvDatumClass out;
  ASSERT_EQ(d.ToQueryString(out), 0);
  // The 768 lut bytes become 1536 hex zeros, and image bytes 1 and 2 become "0102"; subPart= 0
  // reflects the 0 passed as the sixth argument.
  const std::string expected =
      "xsize= 2 ysize= 1 subPart= 0 lut= " + std::string(1536, '0') + " image= 0102 ";
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>(d.GetDerivedClassData().bytes), d.GetDerivedClassData().size),
      expected);
}

TEST_F(ImageData, QueryStringRoundTripWithEveryDescription) {
  // The descriptions cover empty, trailing space, leading space, and text that itself holds
  // key-like words, so the reader has to use the stated length rather than scanning for words.
  for (const char* description : {"", "abc ", "abc", " abc", "ParentKey: p SubPartKey: s"}) {
    ZvGenericImageDataClass d;
    auto* image = new unsigned char[6]{1, 2, 3, 4, 5, 6};
    auto* lut = new unsigned char[768]();
    lut[5] = 9;
    // Alternate zero pels make the mask not all-set, so the mask travels in the form as its own
    // array.
    auto* mask = new unsigned char[6]{0xFF, 0, 0xFF, 0, 0xFF, 0};
    ASSERT_EQ(d.GetImageDataFromMemory(3, 2, image, lut, mask, 1, 1), 0);
    // The empty case leaves the description unset, which is why its check is skipped below.
    if (description[0] != '\0') d.SetTextDescription(description);
    ZvDatumClass form;
    ASSERT_EQ(d.ToQueryString(form), 0);
    ZvGenericImageDataClass back;
    ASSERT_EQ(back.FromQueryString(form, nullptr), 0) << description;
    ASSERT_EQ(back.GetXsize(), 3u) << description;
    ASSERT_EQ(back.GetYsize(), 2u) << description;
    EXPECT_EQ(std::memcmp(back.GetImage(), image, 6), 0);
    EXPECT_EQ(std::memcmp(back.GetMask(), mask, 6), 0);
    EXPECT_EQ(back.GetLut()[5], 9);
    EXPECT_EQ(back.isSubPartDefinition(), 1);
    EXPECT_EQ(back.isMaskAllOnes, False);
    if (description[0] != '\0') {
      EXPECT_STREQ(back.GetTextDescription(), description);
    }
  }
}

// Property: forms of every type read back as written.
TEST_F(ImageData, RoundTripOfGeneratedForms) {
  // A fixed seed makes the 60 generated cases the same on every run.
  std::mt19937 rng(3);
  for (int round = 0; round < 60; ++round) {
    const uint32_t w = 1 + rng() % 9;
    const uint32_t h = 1 + rng() % 9;
    const size_t n = static_cast<size_t>(w) * h;
    ZvGenericImageDataClass d;
    auto* image = new unsigned char[n];
    auto* mask = new unsigned char[n];
    auto* lut = new unsigned char[768];
    for (size_t i = 0; i < n; ++i) {
      image[i] = static_cast<unsigned char>(rng());
      // About one pel in four is outside, so most masks are not all-set; a small image can still
      // come out all-set.
      mask[i] = rng() % 4 == 0 ? 0 : 0xFF;
    }
    for (int i = 0; i < 768; ++i) lut[i] = static_cast<unsigned char>(rng());
    d.GetImageDataFromMemory(w, h, image, lut, mask, static_cast<int32_t>(rng() % 2), 1);
    d.SetType(rng() % 2 ? memory : picker);
    std::string description;
    // Descriptions of 0 to 11 characters are drawn from the 9 characters of " abc:xyz=", so spaces
    // and '=' can mimic the words of an image text.
    for (uint32_t i = rng() % 12; i > 0; --i) description += " abc:xyz="[rng() % 9];
    if (!description.empty()) d.SetTextDescription(description.c_str());
    ZvDatumClass form;
    ASSERT_EQ(d.ToQueryString(form), 0);
    ZvGenericImageDataClass back;
    ASSERT_EQ(back.FromQueryString(form, nullptr), 0) << text(form).substr(0, 60);
    EXPECT_EQ(back.GetType(), d.GetType());
    ASSERT_EQ(back.GetXsize() * back.GetYsize(), n);
    EXPECT_EQ(std::memcmp(back.GetImage(), image, n), 0);
    EXPECT_EQ(std::memcmp(back.GetMask(), mask, n), 0);
    EXPECT_EQ(std::memcmp(back.GetLut(), lut, 768), 0);
    EXPECT_EQ(back.isSubPartDefinition(), d.isSubPartDefinition());
    if (!description.empty()) {
      EXPECT_EQ(std::string(back.GetTextDescription()), description);
    }
  }
  // Example and sample forms name a record rather than carry the image, so reading them back needs
  // a data source.
  for (dataSource t : {example, sample}) {
    ZvGenericImageDataClass d;
    d.SetType(t);
    d.SetCatalog("cat");
    d.SetKey("key");
    d.SetSampler("smp");
    ZvDatumClass form;
    ASSERT_EQ(d.ToQueryString(form), 0);
    ZvDatumClass copy;
    // The form is read through a copy, so the datum that ToQueryString produced is not the one
    // being parsed.
    copy = form;
    // Read back through a catalog of an empty data source: the form parses, the fetch fails.
    Zvsetenv("VexoDatabaseName", dir.path().c_str());
    ZvGenericImageDataClass back;
    EXPECT_NE(back.FromQueryString(copy, "ZvTestMeanFeatureClass"), 0);
    EXPECT_EQ(back.GetType(), t);
    EXPECT_STREQ(back.GetKey(), "key");
    // Releases the connection and unsets the variable so that later tests do not open this data
    // source.
    ZvDestroyConnection(ZvGetConnection(nullptr, nullptr, nullptr));
    Zvsetenv("VexoDatabaseName", nullptr);
  }
}

TEST_F(ImageData, ExampleFormFetchesTheRecord) {
  const std::string ds = dir.path() + "/ds";
  {
    ZvDbmConnectClass w;
    ASSERT_EQ(w.Connect(ds.c_str(), "w"), 0);
    ZvCatalogClass c(w);
    ASSERT_EQ(c.CreateCatalog("C1"), 0);
    ASSERT_EQ(c.AddFeatureClass("ZvTestMeanFeatureClass"), 0);
    ZvGenericImageDataClass d;
    auto* lut = new unsigned char[768];
    // Each of the three lut planes maps v to v, so pel 7 stays 7 when turned to grey.
    for (int i = 0; i < 768; ++i) lut[i] = static_cast<unsigned char>(i % 256);
    d.GetImageDataFromMemory(1, 1, new unsigned char[1]{7}, lut, new unsigned char[1]{1}, 0, 1);
    ASSERT_EQ(c.AddRecord("K9", d, nullptr, insertRecord, nullptr), 0);
  }
  Zvsetenv("VexoDatabaseName", ds.c_str());
  ZvGenericImageDataClass e;
  ASSERT_EQ(e.FromQueryString(datumOf("<        22 e C1 K9  >"), "ZvTestMeanFeatureClass"), 0);
  EXPECT_EQ(e.GetData().size, 4u);
  EXPECT_STREQ(e.GetKey(), "K9");
  // After the fetch the key is kept, but the catalog is read back as null.
  EXPECT_EQ(e.GetCatalog(), nullptr);
  std::unique_ptr<ZvFeatureClass> f(ZvCreateFeatureClass("ZvTestMeanFeatureClass"));
  ASSERT_EQ(f->ComputeFeature(&e, nullptr), 0);
  ZvDatumClass ascii;
  f->ToAsciiString(ascii);
  // The expected text is the mean feature of the stored single pel.
  EXPECT_EQ(text(ascii), "000002bc");  // grey 7 x 100
  ZvDestroyConnection(ZvGetConnection(nullptr, nullptr, nullptr));
  Zvsetenv("VexoDatabaseName", nullptr);
}

TEST_F(ImageData, SizesFromQueryTextsAreChecked) {
  // The refusals are a negative size, a zero size, a product too large, an array before the sizes,
  // a mask before ysize, a number that overflows, and sizes changed after an array.
  for (const char* image :
       {"xsize= -1 ysize= 1 ", "xsize= 0 ysize= 1 ", "xsize= 100000 ysize= 100000 image= 00 ",
        "image= 00 xsize= 1 ysize= 1 ", "xsize= 1 mask= ff ysize= 1 ",
        "xsize= 99999999999999999999 ysize= 1 ",
        // a size changed after an array sized by it: written back, the
        // array would be read past its end
        "xsize= 3 ysize= 4 mask= ff xsize= 9998 ", "xsize= 2 ysize= 2 image= 00 ysize= 3 ",
        "xsize= 2 ysize= 2 image= 00 xsize= 0 ysize= 0 "}) {
    ZvGenericImageDataClass d;
    // The header number 9 does not match the text's length; the accepted cases below show that the
    // reader does not check it.
    const std::string form = std::string("< 9 m 0  ") + image + " >";
    EXPECT_EQ(d.FromQueryString(datumOf(form), nullptr), -1) << image;
  }
  ZvGenericImageDataClass ok;
  // "MaskAllOnes" stands in for an all-set mask, and "0a" gives the first image byte, 10.
  EXPECT_EQ(ok.FromQueryString(datumOf("< 9 m 0  xsize= 2 ysize= 1 mask= MaskAllOnes image= 0a >"), nullptr),
            0);
  EXPECT_EQ(ok.isMaskAllOnes, True);
  EXPECT_EQ(ok.GetImage()[0], 10);
  ZvGenericImageDataClass same;  // a size stated again unchanged is fine
  EXPECT_EQ(
      same.FromQueryString(datumOf("< 9 m 0  xsize= 2 ysize= 1 mask= ffff xsize= 2 image= 0a >"), nullptr),
      0);
  EXPECT_EQ(ok.GetImage()[1], 0);  // a short hex text leaves zeros
}

// The words of an image text are read where they stand: an array's hexadecimal digits end with
// their word (an odd last digit gives its byte, the next word is not read into it, even when it
// begins with a digit as "blueImage=" does), and a number counts whatever leading zeros it has.
TEST_F(ImageData, WordsOfAnImageTextEndWithTheirWord) {
  ZvGenericImageDataClass d;
  // Thirty-odd leading zeros still read as 3, and "+01" reads as 1.
  ASSERT_EQ(d.FromQueryString(datumOf("< 9 m 0  xsize= 000000000000000000000000000000000003 ysize= +01 "
                                      "image= abc blueImage= d1e2f3 >"),
                              nullptr),
            0);
  ASSERT_EQ(d.GetXsize(), 3u);
  ASSERT_EQ(d.GetYsize(), 1u);
  // The odd digit count in "abc" gives 0xab, then 0xc0 from the lone c, and the third pel stays 0.
  EXPECT_EQ(std::vector<int>(d.GetImage(), d.GetImage() + 3), (std::vector<int>{0xab, 0xc0, 0}));
  ASSERT_NE(d.blueImage, nullptr);
  EXPECT_EQ(std::vector<int>(d.blueImage, d.blueImage + 3), (std::vector<int>{0xd1, 0xe2, 0xf3}));
  ZvGenericImageDataClass negative;
  EXPECT_EQ(negative.FromQueryString(datumOf("< 9 m 0  xsize= -000000000000000000000000000000002 ysize= 1 >"),
                                     nullptr),
            -1);
}

// A short text cannot make the arrays outgrow it (an all-set mask of many pixels, the same
// array asked again and again); the forms the engine writes, whatever their size, read back.
TEST_F(ImageData, ArraysAreBoundByTheirText) {
  struct Refused {
    const char* image;
    const char* reason;
  };
  // The byte counts are products of the sizes: 16384 x 16384 = 268435456, 9999999 x 2 = 19999998,
  // three named arrays of 1024 x 512 = 1572864, and three masks of 600 x 600 = 1080000, so a
  // repeated word counts each time.
  const Refused refused[] = {
      {"xsize= 16384 ysize= 16384 mask= MaskAllOnes ",
       "an image text of 47 bytes asks for 268435456 bytes of image arrays, more than the 1048623"},
      {"xsize= 9999999 ysize= 2 subPart= 0 mask= ff ",
       "an image text of 47 bytes asks for 19999998 bytes of image arrays, more than the 1048623"},
      {"xsize= 1024 ysize= 512 mask= MaskAllOnes image= 00 redImage= 00 blueImage= 00 ",
       "asks for 1572864 bytes of image arrays"},
      {"xsize= 600 ysize= 600 mask= MaskAllOnes mask= MaskAllOnes mask= MaskAllOnes ",
       "asks for 1080000 bytes of image arrays"},
  };
  for (const Refused& r : refused) {
    // Resets the error state so that each case's number and message come only from that case.
    ZvInitializeErrorStructure();
    ZvGenericImageDataClass d;
    EXPECT_EQ(d.FromQueryString(datumOf(std::string("< 9 m 0  ") + r.image + " >"), nullptr), -1) << r.image;
    EXPECT_EQ(GetErrorMSGNumber(), QERR_MEM) << r.image;
    EXPECT_NE(std::string(GetErrorMSG()).find(r.reason), std::string::npos) << GetErrorMSG();
  }
  // An all-set mask alone within the allowance, and images of 3 and 6 megapixels with an
  // all-set mask and with a mask that is not, as the engine writes them.
  ZvGenericImageDataClass small;
  // A single array of 1024 x 1024 = 1048576 bytes is allowed.
  EXPECT_EQ(small.FromQueryString(datumOf("< 9 m 0  xsize= 1024 ysize= 1024 mask= MaskAllOnes >"), nullptr),
            0);
  EXPECT_EQ(small.isMaskAllOnes, True);
  struct Written {
    uint32_t width, height;
    bool allSet;
  };
  // These are 2048 x 1536 (about 3 megapixels) and 3000 x 2000 (6 megapixels) images; only the
  // all-set masks can be written as MaskAllOnes.
  for (const Written& w :
       {Written{2048, 1536, true}, Written{2048, 1536, false}, Written{3000, 2000, true}}) {
    const size_t n = size_t{w.width} * w.height;
    ZvGenericImageDataClass d;
    auto* image = new unsigned char[n];
    for (size_t i = 0; i < n; ++i) image[i] = static_cast<unsigned char>(i * 7);
    auto* mask = new unsigned char[n];
    std::memset(mask, 0xFF, n);
    // One outside pel in the middle is enough to make the mask be written out in full.
    if (!w.allSet) mask[n / 2] = 0;
    ASSERT_EQ(d.GetImageDataFromMemory(w.width, w.height, image, new unsigned char[768](), mask, 0, 1), 0);
    ZvDatumClass form;
    ASSERT_EQ(d.ToQueryString(form), 0);
    ZvGenericImageDataClass back;
    ASSERT_EQ(back.FromQueryString(form, nullptr), 0) << w.width << " x " << w.height;
    EXPECT_EQ(back.isMaskAllOnes, w.allSet ? True : False);
    EXPECT_EQ(std::memcmp(back.GetImage(), image, n), 0);
    EXPECT_EQ(std::memcmp(back.GetMask(), mask, n), 0);
  }
}

TEST_F(ImageData, MasksFromFiles) {
  const std::string image = pgm("img.pgm", 4, 2, {10, 20, 30, 40, 50, 60, 70, 80});
  ZvGenericImageDataClass d;
  // A mask of another size: an all-set mask, result 0.
  ASSERT_EQ(d.ReadImageDataFromFile(image.c_str(), pgm("small.pgm", 2, 2, {1, 1, 1, 1}).c_str(), 1), 0);
  EXPECT_EQ(d.isMaskAllOnes, True);
  EXPECT_EQ(d.GetMaskname(), nullptr);
  EXPECT_EQ(d.GetMask()[7], 0xFF);
  EXPECT_EQ(d.GetType(), memory);
  EXPECT_STREQ(d.GetFilename(), image.c_str());
  // Grey masks: without a zero pel never a sub-part; with one only when asked.
  const std::string full = pgm("full.pgm", 4, 2, {9, 9, 9, 9, 9, 9, 9, 9});
  const std::string holed = pgm("holed.pgm", 4, 2, {9, 0, 9, 9, 9, 9, 9, 9});
  struct Case {
    const std::string* mask;
    int flag;
    int subPart;
  } cases[] = {{&full, 1, 0}, {&holed, 1, 1}, {&holed, 0, 0}};
  for (const auto& c : cases) {
    ASSERT_EQ(d.ReadImageDataFromFile(image.c_str(), c.mask->c_str(), c.flag), 0);
    EXPECT_EQ(d.isSubPartDefinition(), c.subPart) << *c.mask << c.flag;
    EXPECT_EQ(d.isMaskAllOnes, False);
    EXPECT_STREQ(d.GetMaskname(), c.mask->c_str());
  }
  // These values come from the last case: the zero at pel 1 of holed.pgm is kept as 0, and its
  // nonzero grey pels become 0xFF.
  EXPECT_EQ(d.GetMask()[1], 0);
  EXPECT_EQ(d.GetMask()[0], 0xFF);
  // A colour mask (a palette BMP made by netpbm): black entries mark outside.
  write("colour.ppm",
        std::string("P6\n4 2\n255\n") + std::string("\xff\0\0\0\0\0", 6) + std::string(18, '\x80'));
  const std::string colour = dir.path() + "/colour.bmp";
  // Needs ppmtobmp on the PATH; the test fails here if it cannot run.
  ASSERT_EQ(
      std::system(("ppmtobmp -bpp 8 " + dir.path() + "/colour.ppm > " + colour + " 2>/dev/null").c_str()), 0);
  ASSERT_EQ(d.ReadImageDataFromFile(image.c_str(), colour.c_str(), 1), 0);
  // Pels 0 and 2 stay inside and pel 1 is outside, following the colours written into colour.ppm.
  EXPECT_EQ(d.isSubPartDefinition(), 1);
  EXPECT_EQ(d.GetMask()[0], 0xFF);
  EXPECT_EQ(d.GetMask()[1], 0);
  EXPECT_EQ(d.GetMask()[2], 0xFF);
  // A missing image file gives -1, while the picker-file reader accepts an ordinary image and
  // marks the data as picker.
  EXPECT_EQ(d.ReadImageDataFromFile((dir.path() + "/missing.pgm").c_str(), nullptr, 0), -1);
  EXPECT_EQ(d.ReadImageDataFromPickerFile(image.c_str(), nullptr, 0), 0);
  EXPECT_EQ(d.GetType(), picker);
}

TEST_F(ImageData, MemoryInput) {
  ZvGenericImageDataClass d;
  unsigned char image[4] = {1, 2, 3, 4};
  unsigned char lut[768] = {};
  unsigned char mask[4] = {1, 1, 1, 1};
  // Failures here return 1, not -1: a zero size or any null array is refused.
  EXPECT_EQ(d.GetImageDataFromMemory(0, 2, image, lut, mask, 0, 0), 1);
  EXPECT_EQ(d.GetImageDataFromMemory(2, 2, nullptr, lut, mask, 0, 0), 1);
  EXPECT_EQ(d.GetImageDataFromMemory(2, 2, image, nullptr, mask, 0, 0), 1);
  EXPECT_EQ(d.GetImageDataFromMemory(2, 2, image, lut, nullptr, 0, 0), 1);
  // Stack arrays are used on purpose, since the data only borrows them; subPart 1 makes a sub-part
  // definition even though the mask is all-set.
  ASSERT_EQ(d.GetImageDataFromMemory(2, 2, image, lut, mask, 1, 0), 0);
  EXPECT_EQ(d.GetImage(), image);  // not copied, and not freed (the caller keeps them)
  EXPECT_EQ(d.isMaskAllOnes, True);
  EXPECT_EQ(d.isSubPartDefinition(), 1);
}

TEST_F(ImageData, PickerTexts) {
  ZvGenericImageDataClass d;
  // The text is "D" followed by width and height, then "R" with x, y, width, height and an RGB
  // colour. Here R2 2 3 3 covers x and y from 2 to 4.
  ASSERT_EQ(d.ReadPickerImageDescriptionString("D10 10\nR2 2 3 3 255 0 0", 0), 0);
  ASSERT_EQ(d.GetXsize(), 10u);
  EXPECT_EQ(d.GetType(), picker);
  EXPECT_EQ(d.isMaskAllOnes, False);
  // Rectangles are numbered from 0: each pel holds its rectangle's number, and lut[n], lut[256+n]
  // and lut[512+n] hold that rectangle's red, green and blue.
  EXPECT_EQ(d.GetLut()[0], 255);
  EXPECT_EQ(d.GetLut()[256], 0);
  for (int y = 0; y < 10; ++y) {
    for (int x = 0; x < 10; ++x) {
      const bool inside = x >= 2 && x <= 4 && y >= 2 && y <= 4;
      EXPECT_EQ(d.GetMask()[y * 10 + x], inside ? 0xFF : 0) << x << "," << y;
      EXPECT_EQ(d.GetImage()[y * 10 + x], 0);
    }
  }
  ZvGenericImageDataClass wide;
  // The 20-wide rectangle is clipped at the image edge, so row 2 has x from 2 to 9 painted, 8 pels
  // in all.
  ASSERT_EQ(wide.ReadPickerImageDescriptionString("D10 10\nR2 2 20 3 1 2 3\nR0 0 1 1 4 5 6", 0), 0);
  int painted = 0;
  for (int x = 0; x < 10; ++x) painted += wide.GetMask()[2 * 10 + x] != 0;
  EXPECT_EQ(painted, 8);
  EXPECT_EQ(wide.GetImage()[0], 1);  // rectangle number 1
  EXPECT_EQ(wide.GetLut()[1], 4);
  ZvGenericImageDataClass noLineEnd;
  // Without the line end the R line is not read, though the 10 x 10 size still is, so the mask
  // stays empty.
  ASSERT_EQ(noLineEnd.ReadPickerImageDescriptionString("D10 10R2 2 3 3 255 0 0", 0), 0);
  EXPECT_EQ(noLineEnd.isMaskAllOnes, False);
  EXPECT_EQ(std::memchr(noLineEnd.GetMask(), 0xFF, 100), nullptr);  // no rectangle read
  // The refusals are a rectangle before the size line, a zero width, a size line with no height,
  // empty text, a size too large, and a negative width.
  for (const char* bad : {"R1 1 1 1 1 1 1\nD2 2\n", "D0 5\n", "D5", "", "D100000 100000\n", "D-3 4\n"}) {
    ZvGenericImageDataClass b;
    EXPECT_EQ(b.ReadPickerImageDescriptionString(bad, 0), 1) << bad;
  }
  std::string many = "D20 20\n";
  // 257 rectangles is one more than a 256-entry lut plane can number.
  for (int i = 0; i < 257; ++i) many += "R0 0 1 1 1 1 1\n";
  ZvGenericImageDataClass tooMany;
  EXPECT_EQ(tooMany.ReadPickerImageDescriptionString(many.c_str(), 0), 1);
  // Caller buffers held before are let go of, never freed.
  ZvGenericImageDataClass reused;
  unsigned char image[4] = {};
  unsigned char lut[768] = {};
  unsigned char mask[4] = {1, 1, 1, 1};
  ASSERT_EQ(reused.GetImageDataFromMemory(2, 2, image, lut, mask, 0, 0), 0);
  ASSERT_EQ(reused.ReadPickerImageDescriptionString("D3 3\nR0 0 1 1 1 1 1\n", 0), 0);
  // The picker read puts in buffers of its own; the stack arrays it lets go of would crash if they
  // were freed.
  EXPECT_NE(reused.GetImage(), image);
  ZvGenericImageDataClass file;
  EXPECT_EQ(file.ReadPickerImageDescriptionFile((dir.path() + "/none").c_str(), 0), 1);
  // A missing file gives 1. With flag 1, a rectangle covering the whole 3 x 2 image gives an
  // all-set mask that is still a sub-part definition.
  EXPECT_EQ(file.ReadPickerImageDescriptionFile(write("p.txt", "D3 2\nR0 0 3 2 1 1 1\n").c_str(), 1), 0);
  EXPECT_EQ(file.isMaskAllOnes, True);
  EXPECT_EQ(file.isSubPartDefinition(), 1);
}

// Encodes a mask of w x h (inside where pattern says) and decodes it into data of that size.
void roundTrip(uint32_t w, uint32_t h, const std::vector<unsigned char>& pattern,
               size_t* encodedSize = nullptr) {
  // The target starts with a zeroed mask and subPart 0, so every set pel and the sub-part flag it
  // ends with have to come from the decoded definition.
  const size_t n = static_cast<size_t>(w) * h;
  ZvGenericImageDataClass source;
  auto* mask = new unsigned char[n];
  for (size_t i = 0; i < n; ++i) mask[i] = pattern[i] ? 0xFF : 0;
  source.GetImageDataFromMemory(w, h, new unsigned char[n](), new unsigned char[768](), mask, 1, 1);
  ZvDatumClass definition;
  ASSERT_EQ(source.EncodeSubPartDef(definition), 0);
  if (encodedSize != nullptr) *encodedSize = definition.size;
  ZvGenericImageDataClass target;
  target.GetImageDataFromMemory(w, h, new unsigned char[n](), new unsigned char[768](),
                                new unsigned char[n](), 0, 1);
  ASSERT_EQ(target.DecodeSubPartDef(definition), 0);
  // ASSERT in a void helper only returns from the helper, leaving the failure recorded on the
  // calling test.
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(target.GetMask()[i] != 0, pattern[i] != 0) << i;
  const bool anyOutside = std::find(pattern.begin(), pattern.end(), 0) != pattern.end();
  EXPECT_EQ(target.isSubPartDefinition(), anyOutside ? 1 : 0);
}

TEST_F(ImageData, SubPartDefinitionsRoundTrip) {
  // A 25 x 15 rectangle starting at (8, 5) inside a 40 x 30 image.
  std::vector<unsigned char> rect(40 * 30, 0);
  for (int y = 5; y < 20; ++y)
    for (int x = 8; x < 33; ++x) rect[static_cast<size_t>(y * 40 + x)] = 1;
  roundTrip(40, 30, rect);
  std::vector<unsigned char> onePel(17 * 9, 0);
  onePel[4 * 17 + 11] = 1;
  roundTrip(17, 9, onePel);
  // A 100 x 100 checkerboard codes longer than twice its plain bits.
  std::vector<unsigned char> checker(100 * 100);
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 100; ++x) checker[static_cast<size_t>(y * 100 + x)] = (x + y) % 2;
  size_t encoded = 0;
  roundTrip(100, 100, checker, &encoded);
  // The plain bits take 100 x 100 / 8 = 1250 bytes, so twice that is 2500, and the bound of 2600
  // lies above it.
  EXPECT_GT(encoded, 2600u);
}

TEST_F(ImageData, SubPartDefinitionMessages) {
  ZvGenericImageDataClass empty;
  ZvDatumClass out;
  // The exact stderr texts are pinned for an empty image, for decoding into an image with no
  // sizes, and for an empty datum.
  testing::internal::CaptureStderr();
  EXPECT_EQ(empty.EncodeSubPartDef(out), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "EncodeSubPartDef: Invalid image data - xsize(0), ysize(0), mask is NULL\n");
  const unsigned char bytes[3] = {1, 2, 3};
  ZvDatumClass some;
  some.Set(3, bytes, leaveAlone);
  testing::internal::CaptureStderr();
  EXPECT_EQ(empty.DecodeSubPartDef(some), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "DecodeSubPartDef: image dimensions suggest image not initialised - Xsize=0, Ysize=0\n");
  ZvGenericImageDataClass loaded;
  loaded.GetImageDataFromMemory(2, 2, new unsigned char[4](), new unsigned char[768](),
                                new unsigned char[4](), 0, 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(loaded.DecodeSubPartDef(ZvDatumClass()), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "DecodeSubPartDef: Invalid subPartDatum supplied\n");
}

}  // namespace
