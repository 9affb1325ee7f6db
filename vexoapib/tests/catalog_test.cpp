// Tests of feature catalogs: table names, records, global information, and the catalog
// operations on real btree files with the two test feature classes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "catalog_batch.h"
#include "kmxvexo.h"
#include "registry_int.h"
#include "test_dir.h"
#include "test_features.h"

namespace {

namespace fs = std::filesystem;

// The class names the tests add and list. Each is paired with its factory in kRows, and the
// catalog uses the name itself as the key of the class's block in FeatIdx.C1, which is why put and
// get pass these names as keys.
const char kMean[] = "ZvTestMeanFeatureClass";
const char kMeanSub[] = "ZvTestMeanSubPartFeatureClass";
const char kWide[] = "ZvTestWideFeatureClass";  // 77 + 5 bytes of global information

// Each factory makes a new object of the test mean feature. newMeanSub asks for the sub-part form,
// and newWide passes 82, the 77 + 5 bytes noted beside kWide.
ZvFeatureClass* newMean() { return vexotest::newTestMeanFeature(false); }
ZvFeatureClass* newMeanSub() { return vexotest::newTestMeanFeature(true); }
ZvFeatureClass* newWide() { return vexotest::newTestMeanFeature(false, 82); }

// SetUp installs these rows and TearDown clears them. The pair of nulls ends the table, so the
// registry stops reading after the third row.
const kmx::vexo::FeatureRegistryRow kRows[] = {
    {kMean, newMean}, {kMeanSub, newMeanSub}, {kWide, newWide}, {nullptr, nullptr}};

// Reads a datum as C text, stopping at the first zero byte or at size, whichever comes first. A
// list stored with its terminator therefore compares without it, and a datum with no bytes gives
// an empty string.
std::string text(const ZvDatumClass& d) {
  if (d.bytes == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(d.bytes),
                     strnlen(reinterpret_cast<const char*>(d.bytes), d.size));
}

// Takes all size bytes, zeros included, so binary records and blocks of global information can be
// compared exactly.
std::string bytesOf(const ZvDatumClass& d) {
  return std::string(reinterpret_cast<const char*>(d.bytes), d.size);
}

// Maps each regular file's name in dir to its whole contents. A snapshot taken before a call,
// compared with one taken after, shows that no file was changed, added or removed. Directories are
// skipped, so a directory planted in place of a table does not enter the comparison.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    files[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

// Image data of w x h grey pels of one value with a mask (1 inside), owned by the object.
std::unique_ptr<ZvGenericImageDataClass> greyData(uint32_t w, uint32_t h, unsigned char grey,
                                                  const std::vector<unsigned char>& maskBits, int subPart,
                                                  const char* description = nullptr) {
  auto d = std::make_unique<ZvGenericImageDataClass>();
  // Multiplying in size_t keeps w * h from wrapping in 32 bits.
  const size_t n = static_cast<size_t>(w) * h;
  auto* image = new unsigned char[n];
  std::memset(image, grey, n);
  auto* lut = new unsigned char[768];
  // An identity colour table: three runs of 256 entries in which entry i is i, so the grey value
  // reads the same in each run.
  for (int i = 0; i < 256; ++i) lut[i] = lut[256 + i] = lut[512 + i] = static_cast<unsigned char>(i);
  auto* mask = new unsigned char[n];
  // An empty maskBits puts every pel inside. Otherwise each nonzero entry gives 0xFF and each zero
  // gives 0, so a non-empty maskBits must hold w * h entries: {1, 0, 0, 1} for 2 x 2 marks the
  // diagonal.
  for (size_t i = 0; i < n; ++i) mask[i] = maskBits.empty() || maskBits[i] ? 0xFF : 0;
  d->GetImageDataFromMemory(w, h, image, lut, mask, subPart, 1);
  // The description is optional. AddRecordRefusalsChangeNothing passes "FAIL" through it for its
  // failing-computation case.
  if (description != nullptr) d->SetTextDescription(description);
  return d;
}

// Each test gets a fresh temporary directory, a write connection on its ds subdirectory and a
// catalog object on that connection.
class Catalog : public ::testing::Test {
 protected:
  void SetUp() override {
    // The rows go in first, because AddFeatureClass and ZvCreateFeatureClass in the tests resolve
    // class names through them.
    kmx::vexo::setFeatureRegistryRows(kRows);
    ds = dir.path() + "/ds";
    ASSERT_EQ(connection.Connect(ds.c_str(), "w"), 0);
    catalog = std::make_unique<ZvCatalogClass>(connection);
    // Resets the error record, so a test starts with no error recorded. Tests reset it again
    // before any call whose error number they check.
    ZvInitializeErrorStructure();
  }
  void TearDown() override { kmx::vexo::setFeatureRegistryRows(nullptr); }

  // Builds catalog C1 with the mean class and its sub-part form. Most tests start here, so the
  // index FeatIdx.C1 holds two class keys, and the class tables are TestMeaF.C1 and TestMeaP.C1
  // once written.
  void makeCatalog() {
    ASSERT_EQ(catalog->CreateCatalog("C1"), 0);
    ASSERT_EQ(catalog->AddFeatureClass(kMean), 0);
    ASSERT_EQ(catalog->AddFeatureClass(kMeanSub), 0);
  }
  // Stores value under key in table, replacing.
  void put(const char* table, const std::string& key, const std::string& value) {
    // Opens the table through the same connection, without the catalog object, to plant values the
    // catalog would not write itself, such as damaged blocks and unreadable records.
    ZvDbmDatabaseClass t(connection);
    ASSERT_EQ(t.Open(table), 0);
    ZvDatumClass k;
    // The key is stored with its terminating zero (size + 1), as the catalog's own keys are; the
    // dump in CreateAddAndListClasses shows a \00 after each key.
    k.Set(static_cast<uint32_t>(key.size() + 1), key.c_str(), leaveAlone);
    ZvDatumClass v;
    v.Set(static_cast<uint32_t>(value.size()), value.data(), leaveAlone);
    ASSERT_EQ(t.Update(k, v, 1), 0);
    ASSERT_EQ(t.Close(), 0);
  }
  // The stored value of key in table, or "<none>".
  std::string get(const char* table, const std::string& key) {
    ZvDbmDatabaseClass t(connection);
    if (t.Open(table, "r") != 0) return "<no table>";
    ZvDatumClass k;
    k.Set(static_cast<uint32_t>(key.size() + 1), key.c_str(), leaveAlone);
    ZvDatumClass v;
    std::string out = "<none>";
    if (t.Retrieve(k, v) == 0) out = bytesOf(v);
    // The datum is detached from the retrieved bytes, which out has already copied, before the
    // table closes.
    v.Set(0, nullptr, leaveAlone);
    t.Close();
    return out;
  }
  // Shorthand for AddRecord with no third argument. The defaults are insertRecord and a null class
  // list.
  int add(const char* key, const ZvGenericDataClass& d, UpdateType mode = insertRecord,
          const char* list = nullptr) {
    return catalog->AddRecord(key, d, nullptr, mode, list);
  }
  // The message of the last recorded error, as a std::string so EXPECT_EQ can compare it.
  std::string error() const { return GetErrorMSG(); }
  // Tells whether an entry of that name is in ds; the tests use it to check which tables a call
  // made or removed.
  bool exists(const std::string& name) const { return fs::exists(ds + "/" + name); }

  vexotest::TempDir dir;
  std::string ds;
  // Members are destroyed in reverse order. catalog, built on connection and declared after it,
  // therefore goes first, and dir goes last.
  ZvDbmConnectClass connection;
  std::unique_ptr<ZvCatalogClass> catalog;
};

// ---- Names and records ----

TEST(CatalogNames, FeatureTableNamesOfTheRegistryClasses) {
  // Each registry class with its three expected names. The base name is the class's table, and the
  // other two add X and D to the suffix; sub-part classes use P where the others use F.
  struct Row {
    const char* cls;
    bool subPart;
    const char* f;
    const char* fx;
    const char* fd;
  } rows[] = {
      {"ZvColorHistogramFeatureClass", false, "ColorHiF.cat", "ColorHFX.cat", "ColorHFD.cat"},
      {"ZvDrawFeatureClass", false, "DrawFeaF.cat", "DrawFeFX.cat", "DrawFeFD.cat"},
      {"ZvColorFeatureClass", false, "ColorFeF.cat", "ColorFFX.cat", "ColorFFD.cat"},
      {"ZvTextFeatureClass", false, "TextFeaF.cat", "TextFeFX.cat", "TextFeFD.cat"},
      {"ZvTextureFeatureClass", false, "TextureF.cat", "TexturFX.cat", "TexturFD.cat"},
      {"ZvColorHistogramSubPartFeatureClass", true, "ColorHiP.cat", "ColorHPX.cat", "ColorHPD.cat"},
      {"ZvColorSubPartFeatureClass", true, "ColorSuP.cat", "ColorSPX.cat", "ColorSPD.cat"},
      {"ZvTextureSubPartFeatureClass", true, "TextureP.cat", "TexturPX.cat", "TexturPD.cat"},
  };
  for (const auto& r : rows) {
    ZvStringClass name;
    // Only the first makeName is checked for its result. A leading Zv is dropped (the unprefixed
    // name at 463 gives the same result), and the name is cut so that name and suffix fill eight
    // characters. ZvColorHistogramFeatureClass with FX, for example, keeps six characters, ColorH,
    // then FX and .cat.
    ASSERT_EQ(makeName(r.cls, r.subPart ? "P" : "F", "cat", name), 0);
    EXPECT_STREQ(name, r.f);
    makeName(r.cls, r.subPart ? "PX" : "FX", "cat", name);
    EXPECT_STREQ(name, r.fx);
    makeName(r.cls, r.subPart ? "PD" : "FD", "cat", name);
    EXPECT_STREQ(name, r.fd);
  }
  ZvStringClass name;
  makeName("ZvTextureSubPartFeatureClass", "P", "C1", name);
  EXPECT_STREQ(name, "TextureP.C1");
  makeName("ColorFeatureClass", "F", "cat", name);
  EXPECT_STREQ(name, "ColorFeF.cat");
  makeName("ZvColorFeatureClass", "LONGSUFFIX", "c", name);  // 8 - 10 is not positive: 6
  EXPECT_STREQ(name, "ColorFLONGSUFFIX.c");
  // The catalog index and the sub-part index take the catalog name as their extension. The sampler
  // index has one fixed name with no extension.
  FeatureCatalogName("C1", name);
  EXPECT_STREQ(name, "FeatIdx.C1");
  SubPartCatalogName("C1", name);
  EXPECT_STREQ(name, "SubPIdx.C1");
  SamplerIndexName(name);
  EXPECT_STREQ(name, "SampIdx");
}

TEST_F(Catalog, SamplerNamesUpToFifteenCharacters) {
  ZvStringClass name;
  // Fifteen characters plus ".sam" give the 19 checked below. One more character is refused with
  // -1 and a recorded message.
  ASSERT_EQ(catalog->GetSamplerTableName("abcdefghijklmno", name), 0);
  EXPECT_EQ(std::strlen(name), 19u);
  EXPECT_STREQ(name, "abcdefghijklmno.sam");
  ZvInitializeErrorStructure();
  EXPECT_EQ(catalog->GetSamplerTableName("abcdefghijklmnop", name), -1);
  EXPECT_EQ(GetErrorMSGNumber(), 10032);
  EXPECT_EQ(error(), "ZvCatCls: Open for sampler abcdefghijklmnop failed with rc -1.");
  // Empty names and names with a slash or ".." are refused by CreateSampler with the same number.
  // The check after the loop shows that "../x" made no x.sam in the parent of ds.
  for (const char* bad : {"", "../x", "a/b"}) {
    ZvInitializeErrorStructure();
    EXPECT_EQ(catalog->CreateSampler(bad, kMean), -1) << bad;
    EXPECT_EQ(GetErrorMSGNumber(), 10032) << bad;
  }
  EXPECT_FALSE(fs::exists(dir.path() + "/x.sam"));
}

TEST(CatalogRecords, DecodeBuffer) {
  unsigned char b[4] = {0, 0, 0, 0};
  // Hex digits in pairs, upper or lower case, fill the buffer from its start: "0A1b" gives 10,
  // then 27.
  EXPECT_EQ(DecodeBuffer("0A1b", b, 4), 0);
  EXPECT_EQ(b[0], 10);
  EXPECT_EQ(b[1], 27);
  unsigned char two[2];
  // Four digits into two bytes returns -1, although both bytes are written first; two[1] already
  // holds 27.
  EXPECT_EQ(DecodeBuffer("0A1b", two, 2), -1);
  EXPECT_EQ(two[1], 27);
  // An odd number of digits: the lone digit gives the last byte, and the terminator stops.
  unsigned char odd[4] = {0, 0, 0xEE, 0xEE};
  EXPECT_EQ(DecodeBuffer("0A1", odd, 4), 0);
  EXPECT_EQ(odd[0], 10);
  // The lone digit 1 becomes the high nibble, giving 0x10.
  EXPECT_EQ(odd[1], 0x10);
  EXPECT_EQ(odd[2], 0xEE);
  // Letters that are not hex digits give no refusal; hexToInt maps such a character to 0.
  EXPECT_EQ(DecodeBuffer("zz", odd, 4), 0);
  EXPECT_EQ(hexToInt('F'), 15);
  EXPECT_EQ(hexToInt('g'), 0);
}

TEST_F(Catalog, GlobalInformationOfOtherSizes) {
  makeCatalog();
  ASSERT_EQ(catalog->AddFeatureClass(kWide), 0);
  // Two ten-digit fields with a blank between them. Each case stores a block shorter than or
  // different from the class's own and checks what GetGlobalFeatureInfo returns.
  const std::string two = "0000000005 0000000003";  // 21 characters
  struct Case {
    const char* cls;
    std::string stored;
    int rc;
    std::string expected;  // the block, as many bytes as the class has
  } cases[] = {
      // 22 + 5 bytes with a blank at 21 for a class of 77 + 5
      {kWide, two + " abcd" + std::string(1, '\0'), 0,
       two + " 0000000000 0000000000 0000000000 0000000000 0000000000 abcd" + std::string(1, '\0')},
      // 22 bytes for a class of 77
      {kMean, two + std::string(1, '\0'), 0,
       two + " 0000000000 0000000000 0000000000 0000000000 0000000000" + std::string(1, '\0')},
      // a first byte of zero reads as zero bytes, whatever the size
      {kMean, std::string(30, '\0'), 0, std::string(77, '\0')},
      // 50 bytes cannot be converted: refused
      {kMean, std::string(50, '7'), -1, ""},
  };
  // Each case overwrites the class's block in the index directly, then reads it back through the
  // catalog. A short run of fields is padded with zero fields up to the class's size, and any
  // bytes after the fields stay at the end, as " abcd" does in the kWide case.
  for (const auto& c : cases) {
    put("FeatIdx.C1", c.cls, c.stored);
    ZvInitializeErrorStructure();
    ZvDatumClass info;
    EXPECT_EQ(catalog->GetGlobalFeatureInfo(c.cls, info), c.rc) << c.stored;
    if (c.rc == 0) {
      EXPECT_EQ(bytesOf(info), c.expected);
    } else {
      EXPECT_EQ(GetErrorMSGNumber(), 10044);
      EXPECT_EQ(error(), std::string("ZvCatCls: Could not get global info for feature ") + c.cls + ".");
    }
  }
  // A refused block makes AddRecord refuse with 2 and leaves the block as it was.
  auto d = greyData(2, 2, 10, {}, 0);
  EXPECT_EQ(add("k", *d, insertRecord, "ZvTestMeanFeatureClass "), 2);
  EXPECT_EQ(get("FeatIdx.C1", kMean), std::string(50, '7'));
  // The count also stays 0, so the refused add wrote no record of the mean class.
  EXPECT_EQ(catalog->NumberOfRecords(kMean), 0u);
}

// ---- Catalog operations ----

TEST_F(Catalog, CreateAddAndListClasses) {
  makeCatalog();
  ZvDatumClass list;
  ASSERT_EQ(catalog->ListFeatureClasses(list), 0);
  // Each name is followed by a blank, and the size counts one terminating zero beyond the text.
  EXPECT_EQ(text(list), "ZvTestMeanFeatureClass ZvTestMeanSubPartFeatureClass ");
  EXPECT_EQ(list.size, text(list).size() + 1);
  // A newly added class's block is 77 zero bytes, stored under the class name as key.
  EXPECT_EQ(get("FeatIdx.C1", kMean), std::string(77, '\0'));
  EXPECT_EQ(get("FeatIdx.C1", kMeanSub), std::string(77, '\0'));
  // The library's own tool reads the file: keys with their zero bytes, 77 zero bytes.
  const std::string cmd = "db5.3_dump -p " + ds + "/FeatIdx.C1";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string dump;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) dump += buf;
  // pclose returns 0 only when the tool exited normally with status 0, so a file the tool cannot
  // read fails here.
  ASSERT_EQ(::pclose(pipe), 0);
  std::string zeros;
  for (int i = 0; i < 77; ++i) zeros += "\\00";
  EXPECT_NE(dump.find(" ZvTestMeanFeatureClass\\00\n " + zeros + "\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find(" ZvTestMeanSubPartFeatureClass\\00\n " + zeros + "\n"), std::string::npos) << dump;

  // Adding a class a second time returns 1 and records the failed insert. An unknown name returns
  // -1, records no error and writes no key.
  EXPECT_EQ(catalog->AddFeatureClass(kMean), 1);
  EXPECT_EQ(GetErrorMSGNumber(), 10018);
  EXPECT_EQ(error(), "ZvCatCls: Insert into catalog C1 with key ZvTestMeanFeatureClass failed with rc 1.");
  ZvInitializeErrorStructure();
  EXPECT_EQ(catalog->AddFeatureClass("NoSuch"), -1);
  EXPECT_EQ(GetErrorMSGNumber(), 0);
  EXPECT_EQ(get("FeatIdx.C1", "NoSuch"), "<none>");
}

TEST_F(Catalog, NamesThatLeaveTheDirectoryAreRefused) {
  for (const char* bad : {"", "../up", "a/b"}) {
    ZvInitializeErrorStructure();
    EXPECT_EQ(catalog->CreateCatalog(bad), -1) << bad;
    EXPECT_EQ(GetErrorMSGNumber(), 10017) << bad;
    EXPECT_EQ(catalog->OpenCatalog(bad), -1) << bad;
    EXPECT_EQ(catalog->DropCatalog(bad), -1) << bad;
  }
  // An empty name would have made a file FeatIdx. in ds or its parent; neither exists.
  EXPECT_FALSE(fs::exists(dir.path() + "/FeatIdx.") || fs::exists(ds + "/FeatIdx."));
  EXPECT_FALSE(fs::exists(dir.path() + "/up"));
}

TEST_F(Catalog, AddRecordRefusalsChangeNothing) {
  makeCatalog();
  auto d = greyData(4, 4, 100, {}, 0);
  ASSERT_EQ(add("present", *d), 0);
  // Each case is refused by the precheck. rc is what AddRecord returns, and failure is the class
  // or list the message names.
  struct Case {
    const char* name;
    const char* key;
    UpdateType mode;
    const char* description;
    int rc;
    const char* failure;
  } cases[] = {
      {"present key", "present", insertRecord, nullptr, 4, kMean},
      {"update of missing", "missing", updateRecord, nullptr, 5, kMean},
      {"increment where none has it", "missing", incrementRecord, nullptr, 6, "ALL features "},
      {"failing computation", "new", insertRecord, "FAIL", 7, kMean},
  };
  // The whole directory is compared before and after each case, so a refused add must leave the
  // set of files and every file's contents as they were.
  for (const auto& c : cases) {
    auto data = greyData(4, 4, 50, {}, 0, c.description);
    const auto before = snapshot(ds);
    ZvInitializeErrorStructure();
    EXPECT_EQ(add(c.key, *data, c.mode), c.rc) << c.name;
    EXPECT_EQ(GetErrorMSGNumber(), 10020) << c.name;
    EXPECT_EQ(error(), std::string("ZvCatCls AddRecord: precheck failed with key ") + c.key + " for " +
                           c.failure + " with rc " + std::to_string(c.rc) + ".")
        << c.name;
    EXPECT_EQ(snapshot(ds), before) << c.name;
  }
  // A directory where the feature table should be.
  ASSERT_EQ(catalog->CreateCatalog("C2"), 0);
  ASSERT_EQ(catalog->AddFeatureClass(kMean), 0);
  // A directory with the name of the mean class's table for C2 makes the precheck fail with 3 for
  // that class. snapshot skips directories, so the comparison covers the files only.
  fs::create_directory(ds + "/TestMeaF.C2");
  const auto before = snapshot(ds);
  EXPECT_EQ(add("k", *d), 3);
  EXPECT_EQ(error(), "ZvCatCls AddRecord: precheck failed with key k for ZvTestMeanFeatureClass with rc 3.");
  EXPECT_EQ(snapshot(ds), before);
}

TEST_F(Catalog, UpdateModes) {
  makeCatalog();
  auto white = greyData(2, 2, 255, {}, 0);
  auto grey = greyData(2, 2, 100, {}, 0);
  EXPECT_EQ(add("f", *white, forceUpdateRecord), 0);  // missing: inserted
  // The stored value is the feature's four bytes. The update that follows, with another grey,
  // replaces them and leaves the count at 1.
  EXPECT_EQ(get("TestMeaF.C1", "f"), std::string("\x00\x00\x63\x9c", 4));
  EXPECT_EQ(catalog->NumberOfRecords(kMean), 1u);
  EXPECT_EQ(add("f", *grey, updateRecord), 0);
  EXPECT_EQ(get("TestMeaF.C1", "f"), std::string("\x00\x00\x27\x10", 4));
  EXPECT_EQ(catalog->NumberOfRecords(kMean), 1u);
  EXPECT_EQ(add("f", *white, incrementRecord), 0);  // every class has it: nothing to do
  EXPECT_EQ(get("TestMeaF.C1", "f"), std::string("\x00\x00\x27\x10", 4));
  // The block's first ten-digit field reads 1, matching NumberOfRecords after the insert, the
  // update and the increment.
  EXPECT_EQ(get("FeatIdx.C1", kMean).substr(0, 76),
            "0000000001 0000000000 0000000000 0000000000 0000000000 0000000000 0000000000");
  // Only the sub-part class listed for object data: nothing written, 0.
  const auto before = snapshot(ds);
  EXPECT_EQ(add("g", *white, insertRecord, "ZvTestMeanSubPartFeatureClass "), 0);
  EXPECT_EQ(snapshot(ds), before);
  // Feature lists beyond 64 words or with a word beyond 1023 bytes.
  std::string many;
  // 65 words exceed the limit of 64, and one word of 1024 bytes exceeds 1023. AddRecord and
  // DeleteRecord both return -1 for these lists and leave the files unchanged.
  for (int i = 0; i < 65; ++i) many += "ZvTestMeanFeatureClass ";
  EXPECT_EQ(add("h", *white, insertRecord, many.c_str()), -1);
  EXPECT_EQ(add("h", *white, insertRecord, std::string(1024, 'x').c_str()), -1);
  EXPECT_EQ(catalog->DeleteRecord("h", many.c_str()), -1);
  EXPECT_EQ(snapshot(ds), before);
}

TEST_F(Catalog, GetFeatureAndRecordErrors) {
  makeCatalog();
  auto d = greyData(2, 2, 255, {}, 0);
  ASSERT_EQ(add("k", *d), 0);
  // A fresh object of the mean class, loaded from the stored record. Its ASCII form is the same
  // four bytes, in hex, that GetRecord returns raw below.
  std::unique_ptr<ZvFeatureClass> f(ZvCreateFeatureClass(kMean));
  EXPECT_EQ(catalog->GetFeature("k", *f), 0);
  ZvDatumClass ascii;
  f->ToAsciiString(ascii);
  EXPECT_EQ(text(ascii), "0000639c");
  // A missing key returns 1, and the message names both the table and the key.
  EXPECT_EQ(catalog->GetFeature("nope", *f), 1);
  EXPECT_EQ(error(), "ZvCatCls: Retrieve on feature table TestMeaF.C1 with key nope failed with rc 1.");
  ZvDatumClass record;
  EXPECT_EQ(catalog->GetRecord("k", kMean, record), 0);
  EXPECT_EQ(bytesOf(record), std::string("\x00\x00\x63\x9c", 4));
  // A value the feature cannot read is not a loaded feature.
  put("TestMeaF.C1", "bad", "abc");
  EXPECT_EQ(catalog->GetFeature("bad", *f), -1);

  // A second connection, opened read-only. The sub-part table was never written, so opening it
  // fails, the failure is recorded, and the read-only open creates no file.
  ZvDbmConnectClass reader;
  ASSERT_EQ(reader.Connect(ds.c_str(), "r"), 0);
  ZvCatalogClass readOnly(reader);
  readOnly.OpenCatalog("C1");
  std::unique_ptr<ZvFeatureClass> sub(ZvCreateFeatureClass(kMeanSub));
  ZvInitializeErrorStructure();
  EXPECT_NE(readOnly.GetFeature("k", *sub), 0);
  EXPECT_EQ(GetErrorMSGNumber(), 10027);
  EXPECT_EQ(error(), "ZvCatCls: Open for feature table TestMeaP.C1 failed with rc -1.");
  EXPECT_FALSE(exists("TestMeaP.C1"));
}

TEST_F(Catalog, SubPartListsAndDefinitions) {
  makeCatalog();
  auto parent = greyData(4, 4, 200, {}, 0);
  ASSERT_EQ(add("p", *parent), 0);
  const std::vector<unsigned char> left = {1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0};
  const std::vector<unsigned char> top = {1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  auto s1 = greyData(4, 4, 200, left, 1);
  auto s2 = greyData(4, 4, 200, top, 1);
  EXPECT_EQ(catalog->DefineSubPart("p", "s1", *s1), 0);
  EXPECT_EQ(catalog->DefineSubPart("p", "s2", *s2), 0);
  // The parent's entry in the sub-part index is the count, then the keys in the order they were
  // defined, separated by blanks and ended by a zero byte.
  EXPECT_EQ(get("SubPIdx.C1", "p"), std::string("2 s1 s2") + '\0');
  // Each sub-part's own entry begins with the parent key and a blank; the encoded mask follows.
  const std::string firstDefinition = get("SubPIdx.C1", "s1");
  EXPECT_EQ(firstDefinition.substr(0, 2), "p ");
  EXPECT_EQ(catalog->DefineSubPart("p", "s1", *s2), 0);  // replaced, count unchanged
  EXPECT_EQ(get("SubPIdx.C1", "p"), std::string("2 s1 s2") + '\0');
  // Redefining s1 with s2's data makes the two entries equal byte for byte.
  EXPECT_EQ(get("SubPIdx.C1", "s1"), get("SubPIdx.C1", "s2"));

  // The definition read back into data of the parent's size.
  ZvGenericImageDataClass back;
  // A zeroed 4 x 4 set of buffers for GetSubPartDefinition to fill. The mask read back must mark
  // the same pels as top.
  back.GetImageDataFromMemory(4, 4, new unsigned char[16](), new unsigned char[768](),
                              new unsigned char[16](), 0, 1);
  ASSERT_EQ(catalog->GetSubPartDefinition("s2", back), 0);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(back.GetMask()[i] != 0, top[static_cast<size_t>(i)] != 0) << i;
  EXPECT_EQ(back.isSubPartDefinition(), 1);
  // Reading a definition also sets the sub-part flag and a text description that names both keys.
  EXPECT_STREQ(back.GetTextDescription(), "ParentKey: p SubPartKey: s2");

  uint32_t count = 0;
  ZvDatumClass keys;
  // The count comes back separately from the keys, and the keys come back without the count in
  // front of them.
  ASSERT_EQ(catalog->GetSubPartKeys("p", count, keys), 0);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(text(keys), "s1 s2");
  ZvDatumClass parentKey;
  ASSERT_EQ(catalog->GetParentKey("s2", parentKey), 0);
  EXPECT_EQ(text(parentKey), "p");

  // Deleting a sub-part removes its own entry and rewrites the parent's list with a lower count.
  // Deleting the last one removes the parent's entry altogether.
  EXPECT_EQ(catalog->DeleteSubPartRecord("s1"), 0);
  EXPECT_EQ(get("SubPIdx.C1", "p"), std::string("1 s2") + '\0');
  EXPECT_EQ(get("SubPIdx.C1", "s1"), "<none>");
  EXPECT_EQ(catalog->DeleteSubPartRecord("s2"), 0);
  EXPECT_EQ(get("SubPIdx.C1", "p"), "<none>");
}

TEST_F(Catalog, SubPartKeysAreWholeWords) {
  makeCatalog();
  auto s = greyData(2, 2, 1, {1, 0, 0, 0}, 1);
  ASSERT_EQ(catalog->DefineSubPart("p", "s10", *s), 0);
  ASSERT_EQ(catalog->DefineSubPart("p", "s1", *s), 0);
  // s1 is a prefix of s10. Each delete below must remove only the whole word and leave the other
  // key in the list.
  EXPECT_EQ(get("SubPIdx.C1", "p"), std::string("2 s10 s1") + '\0');
  ASSERT_EQ(catalog->DeleteSubPartRecord("s1"), 0);
  EXPECT_EQ(get("SubPIdx.C1", "p"), std::string("1 s10") + '\0');
  ASSERT_EQ(catalog->DefineSubPart("p", "s1", *s), 0);
  ASSERT_EQ(catalog->DeleteSubPartRecord("s10"), 0);
  EXPECT_EQ(get("SubPIdx.C1", "p"), std::string("1 s1") + '\0');
}

TEST_F(Catalog, DeleteRecordWithSubParts) {
  makeCatalog();
  EXPECT_EQ(catalog->DeleteRecord("nowhere", nullptr), 1);  // one object table searched
  auto parent = greyData(2, 2, 9, {}, 0);
  ASSERT_EQ(add("p", *parent), 0);
  for (const char* key : {"sa", "sb"}) {
    auto sub = greyData(2, 2, 9, {1, 0, 1, 0}, 1);
    ASSERT_EQ(catalog->DefineSubPart("p", key, *sub), 0);
    // Each sub-part is both defined and added as a record. The sub-part class stores it, which
    // gives the count of 2 checked below.
    ASSERT_EQ(add(key, *sub), 0);
  }
  EXPECT_EQ(catalog->NumberOfRecords(kMeanSub), 2u);
  EXPECT_EQ(catalog->ParentKnown("p"), 1);
  // Deleting the parent also takes its sub-parts' records and index entries, and the counts of
  // both classes fall to 0.
  EXPECT_EQ(catalog->DeleteRecord("p", nullptr), 0);
  EXPECT_EQ(catalog->ParentKnown("p"), 0);
  for (const char* key : {"sa", "sb", "p"}) {
    EXPECT_EQ(get("TestMeaP.C1", key), "<none>") << key;
    EXPECT_EQ(get("SubPIdx.C1", key), "<none>") << key;
  }
  EXPECT_EQ(catalog->NumberOfRecords(kMeanSub), 0u);
  EXPECT_EQ(catalog->NumberOfRecords(kMean), 0u);
}

TEST_F(Catalog, SubPartReadsCreateNoIndexFile) {
  makeCatalog();
  uint32_t count = 7;
  ZvDatumClass keys;
  ZvDatumClass parent;
  // With no sub-part index yet, both reads return 1 and create no index file.
  EXPECT_EQ(catalog->GetSubPartKeys("p", count, keys), 1);
  EXPECT_EQ(catalog->GetParentKey("s", parent), 1);
  EXPECT_FALSE(exists("SubPIdx.C1"));
}

// An opened catalog object whose catalog another object dropped: its reads and the changes that
// list its classes fail, and none of them makes a file of the catalog again.
TEST_F(Catalog, ADroppedCatalogIsMadeAgainByNoReadOrChange) {
  makeCatalog();
  auto d = greyData(2, 2, 255, {}, 0);
  ASSERT_EQ(add("k", *d), 0);
  // A second catalog object on the same connection drops C1 while catalog still has it open.
  ZvCatalogClass other(connection);
  ASSERT_EQ(other.DropCatalog("C1"), 0);
  // Sorted file names in ds, for comparing the directory before and after the calls. Only the
  // names are compared, not the contents.
  auto names = [this] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(ds)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> left = names();
  ZvDatumClass list;
  EXPECT_NE(catalog->ListFeatureClasses(list), 0);
  EXPECT_NE(catalog->AddRecord("k2", *d, nullptr, insertRecord, nullptr), 0);
  EXPECT_NE(catalog->DeleteRecord("k", nullptr), 0);
  std::unique_ptr<ZvFeatureClass> f(ZvCreateFeatureClass(kMean));
  EXPECT_NE(catalog->GetFeature("k", *f), 0);
  ZvGenericImageDataClass definition;
  EXPECT_NE(catalog->GetSubPartDefinition("s", definition), 0);
  ZvCatalogBatchClass batch(*catalog);
  EXPECT_NE(batch.Begin(), 0);
  EXPECT_EQ(names(), left);
  EXPECT_FALSE(exists("FeatIdx.C1"));
}

TEST_F(Catalog, SamplersOutliveTheCatalog) {
  makeCatalog();
  EXPECT_EQ(catalog->CreateSampler("smp", kMean), 0);
  // A second CreateSampler under the same name returns 0, yet the index entry keeps the first
  // class.
  EXPECT_EQ(catalog->CreateSampler("smp", kMeanSub), 0);
  EXPECT_EQ(get("SampIdx", "smp"), std::string(kMean) + '\0');
  EXPECT_EQ(catalog->CreateSampler("two", kMeanSub), 0);
  ZvDatumClass list;
  ASSERT_EQ(catalog->ListSamplers(list), 0);
  EXPECT_EQ(text(list), "smp:ZvTestMeanFeatureClass two:ZvTestMeanSubPartFeatureClass ");
  auto d = greyData(2, 2, 255, {}, 0);
  EXPECT_EQ(catalog->AddSample("k", "smp", *d, nullptr, 0), 0);
  std::unique_ptr<ZvFeatureClass> f(ZvCreateFeatureClass(kMean));
  EXPECT_EQ(catalog->GetSampleFeature("k", "smp", *f), 0);
  std::unique_ptr<ZvFeatureClass> other(ZvCreateFeatureClass(kMeanSub));
  // Reading the sample into an object of another class returns -1.
  EXPECT_EQ(catalog->GetSampleFeature("k", "smp", *other), -1);
  EXPECT_EQ(catalog->NumberOfSamples("smp"), 0u);

  ASSERT_EQ(add("k", *d), 0);
  // Dropping the catalog removes its index, its tables and its sub-part index. The sampler index
  // and the sampler table stay, and DeleteSample and DropSampler still work on them.
  EXPECT_EQ(catalog->DropCatalog("C1"), 0);
  EXPECT_FALSE(exists("FeatIdx.C1"));
  EXPECT_FALSE(exists("TestMeaF.C1"));
  EXPECT_FALSE(exists("SubPIdx.C1"));
  EXPECT_TRUE(exists("SampIdx"));
  EXPECT_TRUE(exists("smp.sam"));
  EXPECT_EQ(catalog->DeleteSample("k", "smp"), 0);
  EXPECT_EQ(catalog->DropSampler("smp"), 0);
  EXPECT_FALSE(exists("smp.sam"));
}

TEST_F(Catalog, MoreRecordedErrors) {
  makeCatalog();
  // A class that is not in the catalog: the record delete fails (recorded), the table
  // removal decides the result.
  ASSERT_EQ(catalog->AddFeatureClass(kWide), 0);
  ASSERT_EQ(catalog->DeleteFeatureClass(kWide), 0);
  EXPECT_EQ(catalog->DeleteFeatureClass(kWide), 0);
  EXPECT_EQ(GetErrorMSGNumber(), 10026);
  EXPECT_EQ(error(),
            "ZvCatCls: Delete of feature class ZvTestWideFeatureClass from catalog C1 failed with rc 1.");
  ZvDatumClass info;
  // Once the class is deleted, GetGlobalFeatureInfo returns -1 with an empty datum, and the count
  // reads 0.
  EXPECT_EQ(catalog->GetGlobalFeatureInfo(kWide, info), -1);
  EXPECT_EQ(info.size, 0u);
  EXPECT_EQ(catalog->NumberOfRecords(kWide), 0u);
  // A sampler that the sampler index does not hold.
  auto d = greyData(2, 2, 1, {}, 0);
  ZvInitializeErrorStructure();
  // A sampler the sampler index does not hold is refused with -1, and the message names the failed
  // retrieve for it.
  EXPECT_EQ(catalog->AddSample("k", "nosuch", *d, nullptr, 0), -1);
  EXPECT_EQ(GetErrorMSGNumber(), 10033);
  EXPECT_EQ(error(), "ZvCatCls: Retrieve on sampler nosuch failed with rc 1.");
  // A directory in place of the sub-part index.
  fs::create_directory(ds + "/SubPIdx.C1");
  ZvInitializeErrorStructure();
  const int rc = catalog->DeleteSubPartRecord("s");
  EXPECT_NE(rc, 0);
  EXPECT_EQ(GetErrorMSGNumber(), 10024);
  EXPECT_EQ(error(), "ZvCatCls: Open for subpart catalog C1 failed with rc " + std::to_string(rc) +
                         ".  Check catalog name.");
  ZvInitializeErrorStructure();
  // Dropping C1 fails as well, because the directory cannot be opened as the sub-part index.
  EXPECT_NE(catalog->DropCatalog("C1"), 0);
  EXPECT_EQ(GetErrorMSGNumber(), 10034);
  // rfind from position 0 checks that the message begins with this text and leaves the return code
  // that follows free.
  EXPECT_EQ(error().rfind("ZvCatCls: Open for Idx file SubPIdx.C1 failed with rc ", 0), 0u) << error();
}

// ---- Damaged catalogs ----

TEST_F(Catalog, CatalogIndexOfRandomBytes) {
  makeCatalog();
  std::mt19937 rng(5);
  std::string junk(4096, '\0');
  for (auto& c : junk) c = static_cast<char>(rng());
  // 4096 pseudo-random bytes from a fixed seed replace the index, so every run is the same. The
  // open fails with the same message as for a catalog that cannot be found, and AddRecord is
  // refused too.
  std::ofstream(ds + "/FeatIdx.C1", std::ios::binary | std::ios::trunc) << junk;
  ZvDatumClass list;
  const int rc = catalog->ListFeatureClasses(list);
  EXPECT_NE(rc, 0);
  EXPECT_EQ(GetErrorMSGNumber(), 10017);
  EXPECT_EQ(error(),
            "ZvCatCls: Open for catalog C1 failed with rc " + std::to_string(rc) + ".  Check catalog name.");
  auto d = greyData(2, 2, 1, {}, 0);
  EXPECT_NE(add("k", *d), 0);
}

TEST_F(Catalog, FeatureTableCutInHalf) {
  makeCatalog();
  for (int i = 0; i < 300; ++i) {
    auto d = greyData(2, 2, static_cast<unsigned char>(i), {}, 0);
    ASSERT_EQ(add(("key" + std::to_string(i)).c_str(), *d), 0);
  }
  const std::string table = ds + "/TestMeaF.C1";
  // After 300 records the table is cut to half its size. At least one read must then fail, and the
  // last recorded number must be 10028 or 10027, the open failure seen in
  // GetFeatureAndRecordErrors.
  fs::resize_file(table, fs::file_size(table) / 2);
  std::unique_ptr<ZvFeatureClass> f(ZvCreateFeatureClass(kMean));
  ZvInitializeErrorStructure();
  int failures = 0;
  for (int i = 0; i < 300; ++i) failures += catalog->GetFeature(("key" + std::to_string(i)).c_str(), *f) != 0;
  EXPECT_GT(failures, 0);
  EXPECT_TRUE(GetErrorMSGNumber() == 10028 || GetErrorMSGNumber() == 10027) << GetErrorMSGNumber();
}

TEST_F(Catalog, DamagedSubPartRecords) {
  makeCatalog();
  struct Case {
    const char* name;
    std::string record;
  } cases[] = {
      {"odd hex digits", std::string("p 0A1") + '\0'},
      {"non-hex text", std::string("p zzzz") + '\0'},
      {"no blank", std::string("pnothing") + '\0'},
      {"no terminator", "p 26a0"},
      {"mask of another size", ""},
  };
  // A good definition of a 2 x 2 mask, read into data of 4 x 4.
  auto small = greyData(2, 2, 1, {1, 0, 0, 1}, 1);
  ASSERT_EQ(catalog->DefineSubPart("p", "small", *small), 0);
  // The fifth case takes its bytes from a real definition of a 2 x 2 mask, so only its size
  // differs from what the 4 x 4 data expects.
  cases[4].record = get("SubPIdx.C1", "small");
  // The library's Group 4 decoding fills a short or foreign stream up to the image's
  // rows, so a damaged definition may decode to some mask; what must hold is that it
  // is refused with a message or gives a mask of exactly the image's size, and that
  // nothing is read past a buffer (the address sanitizer run checks that).
  for (const auto& c : cases) {
    put("SubPIdx.C1", "s", c.record);
    ZvGenericImageDataClass data;
    data.GetImageDataFromMemory(4, 4, new unsigned char[16](), new unsigned char[768](),
                                new unsigned char[16](), 0, 1);
    // stderr is captured because the decoder reports its refusals there. A refusal must return -1
    // and carry the DecodeSubPartDef prefix.
    testing::internal::CaptureStderr();
    const int rc = catalog->GetSubPartDefinition("s", data);
    const std::string err = testing::internal::GetCapturedStderr();
    if (rc != 0) {
      EXPECT_EQ(rc, -1) << c.name;
      EXPECT_NE(err.find("DecodeSubPartDef: "), std::string::npos) << c.name << ": " << err;
    } else {
      ASSERT_NE(data.GetMask(), nullptr) << c.name;
      EXPECT_EQ(data.GetXsize() * data.GetYsize(), 16u);
    }
    // Whenever the record holds a blank, the key before it is taken as the parent, so the
    // description is checked whether the mask was refused or decoded.
    if (c.record.find(' ') != std::string::npos) {
      EXPECT_STREQ(data.GetTextDescription(), "ParentKey: p SubPartKey: s") << c.name;
    }
  }
  // Without a blank there is no definition at all.
  put("SubPIdx.C1", "s", std::string("pnothing") + '\0');
  ZvGenericImageDataClass data;
  data.GetImageDataFromMemory(4, 4, new unsigned char[16](), new unsigned char[768](),
                              new unsigned char[16](), 0, 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(catalog->GetSubPartDefinition("s", data), -1);
  // The record has no blank, so GetSubPartDefinition returns -1 and prints this single line.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "DecodeSubPartDef: Invalid subPartDatum supplied\n");
}

}  // namespace
