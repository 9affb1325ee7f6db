// Tests of the engine's base classes: datums, growable strings and the defaults of the
// abstract feature.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kmxvexo.h"

namespace {

TEST(Datum, ChecktypeAnswersOneOnlyForItsOwnName) {
  ZvDatumClass d;
  EXPECT_EQ(d.Checktype("ZvDatumClass"), 1);
  // Checktype matches the whole name exactly, so a change of case, a trailing space, a prefix or
  // the empty string each give 0.
  for (const char* other : {"zvdatumclass", "ZvDatumClass ", "ZvDatum", ""}) EXPECT_EQ(d.Checktype(other), 0);
  EXPECT_EQ(d.IType(), DatumInterfaceType);
}

TEST(Datum, AssignmentCopiesIntoItsOwnArray) {
  unsigned char b[5] = {1, 2, 3, 4, 5};
  ZvDatumClass other;
  {
    ZvDatumClass first;
    first.Set(5, b, leaveAlone);
    first.SetFormatInfo("fmt", leaveAlone);
    // The assignment is made inside the block so that first is destroyed before the checks.
    // Because its marks are leaveAlone, its release must not touch b or the literal "fmt".
    other = first;
  }  // releasing the first datum leaves b alone
  EXPECT_EQ(b[0], 1);
  ASSERT_EQ(other.size, 5u);
  EXPECT_NE(other.bytes, b);
  EXPECT_EQ(std::memcmp(other.bytes, b, 5), 0);
  EXPECT_EQ(other.bytesStorageFrom, newArrayStorage);
  EXPECT_STREQ(other.GetFormatInfo(), "fmt");
  EXPECT_EQ(other.formatStorageFrom, newArrayStorage);
}

TEST(Datum, EmptyDatumAssignedStaysEmpty) {
  ZvDatumClass empty;
  ZvDatumClass target;
  // target starts with a heap array marked newArrayStorage. Assigning the empty datum leaves size
  // 0, a null pointer and the leaveAlone mark, not an empty allocation.
  target.Set(3, new unsigned char[3], newArrayStorage);
  target = empty;
  EXPECT_EQ(target.size, 0u);
  EXPECT_EQ(target.bytes, nullptr);
  EXPECT_EQ(target.bytesStorageFrom, leaveAlone);
}

TEST(Datum, SetReleasesByMarkEachTime) {
  // Each Set replaces a buffer that came from malloc, new or new[]. Only a release that matches
  // the stored mark (free, delete or delete[]) passes under the sanitizer.
  ZvDatumClass d;  // under the sanitizer a wrong release shows as a mismatch or a leak
  d.Set(4, std::malloc(4), mallocStorage);
  d.Set(1, new unsigned char(7), newStorage);
  d.Set(8, new unsigned char[8], newArrayStorage);
  uint32_t size = 0;
  void* p = nullptr;
  // Get hands back the stored size and pointer, so p is d.bytes itself.
  d.Get(size, p);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(p, d.bytes);
}

TEST(String, SizesFollowTheTextsAppended) {
  ZvStringClass s("abc");
  // GetSize counts the zero byte, so "abc" gives 4, while 8 bytes are allocated.
  EXPECT_EQ(s.GetSize(), 4u);
  EXPECT_EQ(s.allocatedSize, 8u);
  s += "de";
  EXPECT_STREQ(static_cast<char*>(s), "abcde");
  EXPECT_EQ(s.GetSize(), 6u);

  ZvStringClass empty;
  // With no text, 64 bytes are reported as allocated, yet the char* view is null.
  EXPECT_EQ(empty.allocatedSize, 64u);
  EXPECT_EQ(static_cast<char*>(empty), nullptr);

  ZvStringClass hex;
  const unsigned char bytes[] = {0x0A, 0xFF};
  // Each byte becomes two lower-case hex digits, so 0x0A and 0xFF give "0aff": four characters
  // plus the zero byte make size 5.
  EXPECT_EQ(hex.EncodeAndConcat(bytes, 2), 0);
  EXPECT_STREQ(static_cast<char*>(hex), "0aff");
  EXPECT_EQ(hex.GetSize(), 5u);
}

TEST(String, GrowsPastItsFirstBufferAndReplaces) {
  // A first allocation of one byte forces repeated growth. After 100 appends of three characters
  // the text is 300 long, so the size is 301.
  ZvStringClass s(static_cast<uint32_t>(0), 1);
  EXPECT_EQ(s.allocatedSize, 1u);
  std::string expected;
  for (int i = 0; i < 100; ++i) {
    s += "xyz";
    expected += "xyz";
  }
  EXPECT_EQ(std::string(static_cast<char*>(s)), expected);
  EXPECT_EQ(s.GetSize(), expected.size() + 1);
  // Assignment replaces the whole text, and the size falls back to 2 for "q" and its zero byte.
  s = "q";
  EXPECT_STREQ(static_cast<char*>(s), "q");
  EXPECT_EQ(s.GetSize(), 2u);
}

TEST(String, BufferHandedToADatumIsReleasedByTheDatum) {
  ZvDatumClass d;
  {
    ZvStringClass s("text", 0);
    // The check after the block reads the text through d once s is gone. That works only if the
    // datum, not the string, is left to release the buffer.
    d.Set(s.GetSize(), s.buffer, newArrayStorage);
  }
  EXPECT_STREQ(reinterpret_cast<char*>(d.bytes), "text");
}

// A feature with a fixed byte string, for the defaults of the abstract class.
class FixedFeature : public ZvFeatureClass {
 public:
  ZvInterfaceType IType() const override { return FeatureInterfaceType; }
  const char* Type() const override { return "FixedFeature"; }
  // The output datum borrows the two-byte member under leaveAlone, so it never releases it.
  int ToByteString(ZvDatumClass& out) override {
    out.Set(2, bytes, leaveAlone);
    return 0;
  }
  int FromByteString(const ZvDatumClass&) override { return 0; }
  int ComputeFeature(const ZvGenericDataClass*, const ZvParameterClass*) override { return 0; }
  float Distance(const ZvFeatureClass*, const ZvParameterClass*, float) override { return 0.0f; }
  float ExecutionCostForDistanceFunction(const ZvFeatureClass*, const ZvParameterClass*, float) override {
    return -1.0f;
  }
  float ExecutionCostForFilterFunction(ZvDatabaseClass&, const ZvDatumClass*, uint32_t, const char*,
                                       const ZvParameterClass*) override {
    return -1.0f;
  }
  int FilterResult(ZvDatabaseClass&, const ZvDatumClass*, uint32_t, const char*, const ZvParameterClass*,
                   ZvKeyDatabaseClass&) override {
    return -1;
  }
  const char* GenericDataClassname() const override { return "ZvGenericImageDataClass"; }
  const char* ParameterClassname() const override { return "ZvParameterClass"; }
  ZvParameterClass* GetDefaultParameters() override { return nullptr; }

  unsigned char bytes[2] = {0x01, 0xAB};
};

TEST(FeatureDefaults, ToAsciiStringIsLowerCaseHex) {
  FixedFeature f;
  ZvDatumClass out;
  // The default ToAsciiString hex-encodes the two bytes into a new array of 2*2+1 = 5 bytes,
  // marked for delete[].
  ASSERT_EQ(f.ToAsciiString(out), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(out.bytes), "01ab");
  EXPECT_EQ(out.size, 5u);
  EXPECT_EQ(out.bytesStorageFrom, newArrayStorage);
  EXPECT_EQ(f.GetDimension(), 0);
  EXPECT_EQ(f.IsSubPartFeature(), False);
  // Seven ten-digit counters joined by six spaces take 76 characters, and one zero byte makes 77.
  EXPECT_EQ(f.SizeofGlobalFeatureInfo(), 77u);
}

// A global information block of 77 bytes holding text.
struct InfoBlock {
  explicit InfoBlock(const char* text) {
    // Zeroing first and copying at most 76 characters keeps the last byte zero, so text() stops
    // inside the array.
    std::memset(bytes, 0, sizeof bytes);
    std::strncpy(bytes, text, sizeof bytes - 1);
    // The datum covers all 77 bytes, not just the text.
    datum.Set(sizeof bytes, bytes, leaveAlone);
  }
  std::string text() const { return std::string(bytes); }
  char bytes[77];
  ZvDatumClass datum;
};

// Builds the expected text from the first four counters given and the last three set to zero.
std::string counters(const char* c1, const char* c2, const char* c3, const char* c4 = "0000000000") {
  return std::string(c1) + " " + c2 + " " + c3 + " " + c4 + " 0000000000 0000000000 0000000000";
}

struct GlobalInfoCase {
  const char* name;
  const char* before;
  GlobalFeatureInfoEnum kind;
  std::string after;
};

class GlobalInfo : public ::testing::TestWithParam<GlobalInfoCase> {};

TEST_P(GlobalInfo, CountersChangeByKind) {
  const GlobalInfoCase& c = GetParam();
  FixedFeature f;
  InfoBlock block(c.before);
  ASSERT_EQ(f.UpdateGlobalFeatureInfo(block.datum, c.kind), 0);
  EXPECT_EQ(block.text(), c.after);
  // However short the starting text, the update rewrites every counter, giving 76 characters.
  EXPECT_EQ(block.text().size(), 76u);
}

// The seven counters are all different, so each kind's case shows the one counter it changes and
// that the rest are carried unchanged. Delete on an empty block wraps the first counter from 0 to
// 4294967295, the largest 32-bit unsigned value.
const std::string kSeven = "0000000005 0000000003 0000000002 0000000004 0000000007 0000000008 0000000009";

INSTANTIATE_TEST_SUITE_P(
    Default, GlobalInfo,
    ::testing::Values(
        GlobalInfoCase{"EmptyInsert", "", Insert, counters("0000000001", "0000000000", "0000000000")},
        GlobalInfoCase{"DeltaWithoutIndex", "0000000005 0000000000 0000000000", deltaSinceIndex,
                       counters("0000000005", "0000000000", "0000000000")},
        GlobalInfoCase{"DeltaWithIndex", "0000000005 0000000002 0000000001", deltaSinceIndex,
                       counters("0000000005", "0000000002", "0000000002")},
        GlobalInfoCase{"IndexReset", "0000000005 0000000002 0000000001", indexReset,
                       counters("0000000005", "0000000000", "0000000000")},
        GlobalInfoCase{"DeleteWrapsFromZero", "", Delete, counters("4294967295", "0000000000", "0000000000")},
        GlobalInfoCase{"CarriedCounters", kSeven.c_str(), deltaSinceDistTable,
                       "0000000005 0000000003 0000000002 0000000005 0000000007 0000000008 0000000009"},
        GlobalInfoCase{"DistTableReset", kSeven.c_str(), distTableReset,
                       "0000000005 0000000003 0000000002 0000000000 0000000007 0000000008 0000000009"},
        GlobalInfoCase{"IndexIncrReset", kSeven.c_str(), indexIncrReset,
                       "0000000005 0000000003 0000000000 0000000004 0000000007 0000000008 0000000009"},
        GlobalInfoCase{"IndexInsertDelete", kSeven.c_str(), indexDelete,
                       "0000000005 0000000002 0000000002 0000000004 0000000007 0000000008 0000000009"}),
    [](const ::testing::TestParamInfo<GlobalInfoCase>& info) { return std::string(info.param.name); });

TEST(GlobalInfoBlock, BlockWithoutTerminatorIsParsedWithinItsSize) {
  FixedFeature f;
  // 77 digits and no zero byte: the scan must stop at the block's end (the sanitizer sees
  // a read past the heap block otherwise).
  auto* bytes = new unsigned char[77];
  std::memset(bytes, '7', 77);
  ZvDatumClass datum;
  datum.Set(77, bytes, newArrayStorage);
  EXPECT_EQ(f.UpdateGlobalFeatureInfo(datum, Insert), 0);
  // The rewrite puts its zero byte in the last of the 77 bytes, replacing a digit.
  EXPECT_EQ(bytes[76], '\0');
}

TEST(GlobalInfoBlock, BlockSmallerThanTheTextIsRefused) {
  FixedFeature f;
  // Ten bytes cannot hold 76 characters and a zero byte, so the update returns -1 rather than
  // writing past the block.
  char small[10] = "";
  ZvDatumClass datum;
  datum.Set(sizeof small, small, leaveAlone);
  EXPECT_EQ(f.UpdateGlobalFeatureInfo(datum, Insert), -1);
}

}  // namespace
