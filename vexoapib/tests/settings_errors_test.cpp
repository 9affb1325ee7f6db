// Tests of the settings table, the error record with its message table, checked
// allocation and the file finder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "image_limits.h"
#include "kmxvexo.h"

namespace {

// Zvsetenv puts an override ahead of the process environment. After setting "d1", the
// environment's "fromenv" is hidden. Passing nullptr removes the override, so "fromenv" shows
// again. Once the variable is also unset, Zvgetenv returns nullptr, which leaves the process clean
// for later tests.
TEST(Settings, OverrideHidesTheEnvironmentUntilRemoved) {
  ::setenv("VexoDatabaseName", "fromenv", 1);
  EXPECT_EQ(Zvsetenv("VexoDatabaseName", "d1"), 0);
  EXPECT_STREQ(Zvgetenv("VexoDatabaseName"), "d1");
  EXPECT_EQ(Zvsetenv("VexoDatabaseName", nullptr), 0);
  EXPECT_STREQ(Zvgetenv("VexoDatabaseName"), "fromenv");
  ::unsetenv("VexoDatabaseName");
  EXPECT_EQ(Zvgetenv("VexoDatabaseName"), nullptr);
}

// Reassigning value may reuse or free the buffer that c_str() pointed to, so reading "first"
// afterwards shows that Zvsetenv kept its own copy and not the pointer.
TEST(Settings, OverrideIsACopy) {
  std::string value = "first";
  ASSERT_EQ(Zvsetenv("VexoTextPath", value.c_str()), 0);
  value = "changed";
  EXPECT_STREQ(Zvgetenv("VexoTextPath"), "first");
  // The override is removed so that later tests in the same process see no leftover value.
  Zvsetenv("VexoTextPath", nullptr);
}

// Only names in the engine's fixed settings table accept an override, and any other name gets -1.
// Zvgetenv still answers such names from the process environment.
TEST(Settings, NamesOutsideTheTableAreRefusedAndReadFromTheEnvironment) {
  EXPECT_EQ(Zvsetenv("vexodatabasename", "x"), -1);  // names are case-sensitive
  EXPECT_EQ(Zvsetenv("NotASetting", "x"), -1);
  ::setenv("NotASetting", "env", 1);
  EXPECT_STREQ(Zvgetenv("NotASetting"), "env");
  ::unsetenv("NotASetting");
}

// Sets, reads and removes an override on each of the 19 table names in turn; the streamed name
// identifies a failing row.
TEST(Settings, EveryRowOfTheTableTakesAnOverride) {
  const char* rows[] = {"VexoImagePath",       "VexoMaskPath",       "VexoTextPath",
                        "VexoSketchPath",      "VexoShapePath",      "VexoConnectMode",
                        "VexoDatabaseName",    "VexoConnectClass",   "VexoServerPort",
                        "VexoServerHost",      "VexoMTMmetricType",  "VexoColorDistSigma",
                        "VexoColorHistString", "VexoNumberOfColors", "VexoWriteFullSizeObjectMask",
                        "VexoMaskImageFormat", "VexoTAMethod",       "VexoRWeightMethod",
                        "VexoRWeightValue"};
  for (const char* row : rows) {
    EXPECT_EQ(Zvsetenv(row, "v"), 0) << row;
    EXPECT_STREQ(Zvgetenv(row), "v") << row;
    Zvsetenv(row, nullptr);
  }
  // ZvQuiet is expected to read 1 after every override has been set and removed.
  EXPECT_EQ(ZvQuiet, 1);
}

// One row of the parameterised error test: the number and severity passed to ZvError, and the
// number, severity and text the record must hold afterwards. The name becomes the test's suffix.
struct ErrorCase {
  const char* name;
  int32_t number;
  int32_t severity;
  int32_t wantNumber;
  int32_t wantSeverity;
  const char* wantText;
};

class ErrorRecord : public ::testing::TestWithParam<ErrorCase> {};

// Each case starts from a known record (42, 1, "previous"), so a case that must leave the record
// alone can be told apart from one that overwrites it.
TEST_P(ErrorRecord, RecordsNumberSeverityAndText) {
  const ErrorCase& c = GetParam();
  ZvInitializeErrorStructure();
  SetErrorMSGNumber(42);
  SetErrorMSGSeverity(1);
  SetErrorMSG("previous");
  // Only the number QERR_INDEX_INSERT_FAIL gets arguments: the table name, key and rc its row's
  // format asks for. The other cases' formats need none, except the unknown-number row, whose %d
  // ZvError fills with the number it was given.
  if (c.number == QERR_INDEX_INSERT_FAIL) {
    ZvError(c.number, c.severity, "t", "k", 5);
  } else {
    ZvError(c.number, c.severity);
  }
  EXPECT_EQ(GetErrorMSGNumber(), c.wantNumber);
  EXPECT_EQ(GetErrorMSGSeverity(), c.wantSeverity);
  EXPECT_STREQ(GetErrorMSG(), c.wantText);
}

// Traced cases: 10001 with severity 0 leaves the record as set above, while the same number with
// severity 1 is recorded. 12345 has no table row, so the text comes from row 10000 with 12345 put
// in, and the severity stays 0. 10038 has the same text as row 10037, and "t", "k", 5 fill its
// three fields.
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorRecord,
    ::testing::Values(
        ErrorCase{"NoneNonFatalLeavesRecord", 10001, 0, 42, 1, "previous"},
        ErrorCase{"NoneFatal", 10001, 1, 10001, 1, "VEXO: No error occured, This error should not occur."},
        ErrorCase{"CatalogNull", 10016, 1, 10016, 1, "ZvCatCls: Attempt to open NULL catalog."},
        ErrorCase{"UnknownNumber", 12345, 0, 12345, 0, "quError: Message 12345 not found in error table"},
        ErrorCase{"SharedText", 10038, 1, 10038, 1,
                  "ZvCatCls: Update of index t with key k failed with rc 5."}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// Both SetErrorMSG and a formatted ZvError keep at most 4095 characters of a 5000-character text.
// The formatted one keeps its fixed prefix and cuts the object name; rfind at position 0 serves as
// a starts-with check. ZvInitializeErrorStructure then clears the number to 0 and the text to
// empty.
TEST(ErrorRecordText, LongTextIsCutTo4095) {
  const std::string longText(5000, 'x');
  SetErrorMSG(longText.c_str());
  EXPECT_EQ(std::strlen(GetErrorMSG()), 4095u);
  ZvError(QERR_OBJ_NAME, QERR_NON_FATAL, longText.c_str());
  EXPECT_EQ(std::strlen(GetErrorMSG()), 4095u);
  EXPECT_EQ(std::string(GetErrorMSG()).rfind("qmUtil: Not enough room for object name: <xxx", 0), 0u);
  ZvInitializeErrorStructure();
  EXPECT_EQ(GetErrorMSGNumber(), 0);
  EXPECT_STREQ(GetErrorMSG(), "");
}

// The record is per thread: the other thread's non-fatal QERR_FILE call fills its own record and
// text, and after join the main thread still holds QERR_CAT_OPEN_NULL.
TEST(ErrorRecordText, EachThreadKeepsItsOwnRecord) {
  ZvError(QERR_CAT_OPEN_NULL, QERR_FATAL);
  std::thread other([] {
    ZvError(QERR_FILE, QERR_NON_FATAL, "x", "y");
    EXPECT_STREQ(GetErrorMSG(), "x: Unable to open file: y.");
  });
  other.join();
  EXPECT_EQ(GetErrorMSGNumber(), QERR_CAT_OPEN_NULL);
}

// The published table, typed here once more to check the engine's copy byte for byte.
const char* const kPublishedTexts[49] = {
    "quError: Message %d not found in error table",
    "VEXO: No error occured, This error should not occur.",
    "%s: Invalid object has no pixels in it.",
    "VEXO: Unable to allocate %d bytes of storage.",
    "%s: Unable to open file: %s.",
    "qmUtil: Expecting at least %d features for object %s but only got %d",
    "quFeaIO: Maximum export length %d exceeded with %d characters",
    "qmUtil: Not enough room for object name: <%s>",
    "qcComp: std computation error. Taking square root of %f",
    "qcUtil: Invalid %s value to be converted. i=%d  value=%6.3lf",
    "qcDist: Undefined color histogram matching method: %d",
    "qcDist: CodeAndWeightCount too big in: %s",
    "quClust: Can't convert %d clusters (with %d pinned) to %d clusters",
    "quClust: Can't find a unique map from %d entries to %d entries",
    "qmQuery: Unrecognized DB class type: '%c' for file %s",
    "qmQuery: Error from %s, rc=%d",
    "ZvCatCls: Attempt to open NULL catalog.",
    "ZvCatCls: Open for catalog %s failed with rc %d.  Check catalog name.",
    "ZvCatCls: Insert into catalog %s with key %s failed with rc %d.",
    "ZvCatCls: Update into catalog %s with key %s failed with rc %d.",
    "ZvCatCls AddRecord: precheck failed with key %s for %s with rc %d.",
    "ZvCatCls AddRecord: %s with key %s for %s failed with rc %d.",
    "ZvCatCls AddRecord: Update of incremental distance table with key %s for %s failed with rc %d.",
    "ZvCatCls AddRecord: Update of incremental index table with key %s for %s failed with rc %d.",
    "ZvCatCls: Open for subpart catalog %s failed with rc %d.  Check catalog name.",
    "ZvCatCls: Can't create feature %s.",
    "ZvCatCls: Delete of feature class %s from catalog %s failed with rc %d.",
    "ZvCatCls: Open for feature table %s failed with rc %d.",
    "ZvCatCls: Retrieve on feature table %s with key %s failed with rc %d.",
    "ZvCatCls: Update on feature table %s with key %s failed with rc %d.",
    "ZvCatCls: Insert on feature table %s with key %s failed with rc %d.",
    "ZvCatCls: Close and remove on table %s failed with rc %d.",
    "ZvCatCls: Open for sampler %s failed with rc %d.",
    "ZvCatCls: Retrieve on sampler %s failed with rc %d.",
    "ZvCatCls: Open for Idx file %s failed with rc %d.",
    "ZvCatCls: Close and remove on Idx file %s failed with rc %d.",
    "ZvCatCls: Open for index file %s failed with rc %d.",
    "ZvCatCls: Update of index %s with key %s failed with rc %d.",
    "ZvCatCls: Update of index %s with key %s failed with rc %d.",
    "ZvCatCls: Retrieve on index %s with key %s failed with rc %d.",
    "ZvCatCls: Error updating incremental index list %s.  rc = %d.",
    "ZvCatCls: Retrieve on incremental index list %s failed.  rc = %d.",
    "ZvCatCls: Error updating incremental distance list %s.  rc = %d.",
    "ZvCatCls: Retrieve on incremental distance list %s failed.  rc = %d.",
    "ZvCatCls: Could not get global info for feature %s.",
    "qsComp: ComputeMajorAxisFeatures q=0 found N20=%f,N11=%f,N02=%f",
    "ComputeInv: ComputeMomentInvariance tql1 ierr = %ld",
    "quFeaIO: Wrong number of %s features input: expected %d, got %d",
    "",
};

// msgtab must hold exactly 49 rows numbered 10000 to 10048 in order, each with the same bytes as
// kPublishedTexts; the last row is the empty string.
TEST(MessageTable, HoldsThe49PublishedRowsInOrder) {
  ASSERT_EQ(msgcnt, 49);
  for (int i = 0; i < 49; ++i) {
    EXPECT_EQ(msgtab[i].msgnum, 10000 + i);
    EXPECT_STREQ(msgtab[i].msgtxt, kPublishedTexts[i]) << "row " << 10000 + i;
  }
}

// tooBig is one byte over VELR_MAX_ALLOC. The expected text shows the request, 1073741825, and the
// record keeps the number and severity passed in.
TEST(Allocation, ImpossibleSizesGiveNoneAndARecord) {
  const size_t tooBig = static_cast<size_t>(VELR_MAX_ALLOC) + 1;
  ZvInitializeErrorStructure();
  EXPECT_EQ(ZvMalloc(tooBig, QERR_MEM, QERR_FATAL), nullptr);
  EXPECT_EQ(GetErrorMSGNumber(), QERR_MEM);
  EXPECT_EQ(GetErrorMSGSeverity(), QERR_FATAL);
  EXPECT_STREQ(GetErrorMSG(), "VEXO: Unable to allocate 1073741825 bytes of storage.");

  // Three times 2^30 is 3221225472, above the int range of the message's %d, and the expected text
  // shows the reported size held at 2147483647.
  EXPECT_EQ(ZvCalloc(3, 1u << 30, QERR_MEM, QERR_NON_FATAL), nullptr);  // reports count x size
  EXPECT_STREQ(GetErrorMSG(), "VEXO: Unable to allocate 2147483647 bytes of storage.");
  // SIZE_MAX / 2 times 4 wraps around size_t, and ZvCalloc must refuse it rather than allocate the
  // wrapped, smaller product.
  EXPECT_EQ(ZvCalloc(SIZE_MAX / 2, 4, QERR_MEM, QERR_NON_FATAL), nullptr);  // overflowing product

  void* block = ZvMalloc(16, QERR_MEM, QERR_FATAL);
  ASSERT_NE(block, nullptr);
  std::memset(block, 7, 16);
  // A refused ZvRealloc returns nullptr without freeing block, so the 7s written above are still
  // readable.
  EXPECT_EQ(ZvRealloc(block, tooBig, QERR_MEM, QERR_FATAL), nullptr);
  EXPECT_EQ(static_cast<unsigned char*>(block)[15], 7);  // the old block stays valid
  // ZvCalloc zeroes its 4 x 4 = 16 bytes, so the last byte, index 15, reads 0.
  void* zeroed = ZvCalloc(4, 4, QERR_MEM, QERR_FATAL);
  ASSERT_NE(zeroed, nullptr);
  EXPECT_EQ(static_cast<unsigned char*>(zeroed)[15], 0);
  ZvFree(block);
  ZvFree(zeroed);
  // ZvFree accepts nullptr.
  ZvFree(nullptr);
}

// findfile copies the name as given, whatever the first argument or search path, and truncates it
// to fit: with 5 bytes of room, "abcdefgh" becomes "abcd" plus the terminating zero.
TEST(FileFinder, CopiesTheNameWhateverThePath) {
  char result[200];
  EXPECT_EQ(findfile(0, "/a;/b", "dir/name.gif", result, sizeof result), 0);
  EXPECT_STREQ(result, "dir/name.gif");
  char small[5];
  EXPECT_EQ(findfile(1, nullptr, "abcdefgh", small, sizeof small), 0);
  EXPECT_STREQ(small, "abcd");
  // The engine lock is taken and released once on this thread; the test would hang if either call
  // blocked.
  kmxLockVexo();
  kmxUnlockVexo();
}

}  // namespace
