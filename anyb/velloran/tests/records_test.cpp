// records_test.cpp: the reader and writer heads and image descriptions: initial values,
// clearing, filling from a wanted description, and who closes a writer's stream.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "filtsys_testutil.h"
#include "iutprintf_int.h"
#include "velloran.h"

namespace {

void expectTransform(const image_transform& t, const image_transform& want) {
  EXPECT_EQ(t.model, want.model);
  EXPECT_EQ(t.format, want.format);
  EXPECT_EQ(t.bitsPerSample, want.bitsPerSample);
  EXPECT_EQ(t.width, want.width);
  EXPECT_EQ(t.height, want.height);
  EXPECT_EQ(t.hres, want.hres);
  EXPECT_EQ(t.vres, want.vres);
  EXPECT_EQ(t.photometric, want.photometric);
  EXPECT_EQ(t.orient, want.orient);
}

const image_transform kAllUnset = {-1, -1, -1, -1, -1, -1, -1, -1, -1};

TEST(Enums, ValuesAsPublished) {
  EXPECT_EQ(IMAGE_MODEL_BILEVEL, IMAGE_MODEL_GRAY);
  EXPECT_EQ(IMAGE_MODEL_RGBLUT, 3);
  EXPECT_EQ(IMAGE_COMPRESS_INVALID, -999);
  EXPECT_EQ(IMAGE_COMPRESS_TIFF2, 6);
  EXPECT_EQ(IMAGE_COMPRESS_NONE, 10);
  EXPECT_EQ(IMAGE_COMPRESS_TIFF_LZW, 14);
  EXPECT_EQ(IMAGE_COMPRESS_JBIG, 25);
  EXPECT_EQ(ONE_HUNDRED_EIGHTY, 3);
  EXPECT_EQ(MERGE_IGNORE, 11);
  EXPECT_EQ(FREE_BOTH, 3);
}

// The 0x5A fill puts a known non-zero pattern in every byte, so each field checked below must have
// been written by IrdInitPublic; pagecount and fileread are saved first to show that init leaves
// those two as they were.
TEST(ReaderHead, FreshHead) {
  public_imageread pi;
  std::memset(&pi, 0x5A, sizeof pi);
  const int32_t pagecount = pi.pagecount;
  const velr_fileread callback = pi.fileread;
  // IrdTypeIndex with a null file name and "gif" gives the gif row's index, and the head takes
  // that row's type code, 23.
  IrdInitPublic(&pi, &imagetable[IrdTypeIndex(nullptr, "gif")]);
  EXPECT_EQ(pi.image_code, 23);
  EXPECT_EQ(pi.fileenv, nullptr);
  EXPECT_EQ(pi.filename, nullptr);
  EXPECT_EQ(pi.page, -1);
  EXPECT_EQ(pi.plane, -1);
  EXPECT_EQ(pi.maxplanes, 1);
  EXPECT_EQ(pi.fromserver, 0);
  for (const int32_t top : pi.topfilter) EXPECT_EQ(top, -1);
  // Unlike the writer head's wrwant, the reader's wanted description is not all unset: model 0,
  // bitsPerSample 1 and photometric 0 are given, and the other six fields are -1.
  expectTransform(pi.usrwant, {0, -1, 1, -1, -1, -1, -1, 0, -1});
  EXPECT_EQ(pi.pagecount, pagecount);  // left for the format
  EXPECT_EQ(pi.fileread, callback);

  // strdup gives a heap copy, which IrdFreePublic frees and sets back to null; it returns the same
  // head pointer rather than a status.
  pi.filename = strdup("copy.gif");
  EXPECT_EQ(IrdFreePublic(&pi), &pi);
  EXPECT_EQ(pi.filename, nullptr);
}

TEST(Transforms, ClearSetsEveryFieldUnset) {
  // Every field starts set so that the check below shows each one was overwritten with -1.
  image_transform t = {1, 10, 8, 640, 480, 300, 300, 1, 2};
  // The first argument may be null here, and the call still returns 0.
  EXPECT_EQ(IrdClearTransform(nullptr, &t), 0);
  expectTransform(t, kAllUnset);
}

TEST(Transforms, SetTakesOnlyUnsetFields) {
  // Only width is set beforehand, so it is the one field the wanted description must not
  // overwrite.
  image_transform final = kAllUnset;
  final.width = 640;
  const image_transform want = {1, 10, 8, 800, 600, 200, 100, 1, 3};
  EXPECT_EQ(IwrSetTransform(&final, &want), 0);
  // Width keeps its 640 instead of the wanted 800; each of the other eight fields was -1 and takes
  // the wanted value.
  expectTransform(final, {1, 10, 8, 640, 600, 200, 100, 1, 3});
}

TEST(Transforms, NullArgumentsAreReported) {
  // The capture records each diagnostic with its level, so the checks below can tell level 8 from
  // level 4; IwrFreePublic reports at 4, the other three calls at 8.
  kmx::velloran::DiagnosticCapture diag;
  image_transform t = kAllUnset;
  EXPECT_EQ(IwrSetTransform(nullptr, &t), -1);
  EXPECT_EQ(IwrSetTransform(&t, nullptr), -1);
  EXPECT_TRUE(diag.has(8, "IwrSetTransform: NULL parameter.\n"));
  EXPECT_EQ(IwrClearTransform(nullptr), -1);
  EXPECT_TRUE(diag.has(8, "IwrClearTransform: NULL parameter.\n"));
  EXPECT_EQ(IwrInitPublic(nullptr, &imagetable[0]), -1);
  EXPECT_TRUE(diag.has(8, "IwrInitPublic: NULL parameter.\n"));
  EXPECT_EQ(IwrFreePublic(nullptr), -1);
  EXPECT_TRUE(diag.has(4, "IwrFreePublic: NULL parameter.\n"));
}

// Each test gets its own scratch directory, so files written by one test are not seen by another.
class WriterHead : public filtsys_test::StreamTest {
 protected:
  filtsys_test::ScratchDir dir_;
};

TEST_F(WriterHead, InitClearsEverything) {
  public_imagewrite pw;
  std::memset(&pw, 0x5A, sizeof pw);
  ASSERT_EQ(IwrInitPublic(&pw, &imagetable[IwrTypeIndex(nullptr, "pgm")]), 0);
  EXPECT_EQ(pw.image_code, 32);
  EXPECT_EQ(pw.file, nullptr);
  EXPECT_EQ(pw.filename, nullptr);
  EXPECT_EQ(pw.filewrite, nullptr);
  EXPECT_EQ(pw.fromfilewr, nullptr);
  EXPECT_EQ(pw.filepage, nullptr);
  EXPECT_EQ(pw.fileend, nullptr);
  EXPECT_EQ(pw.pagecount, 0);
  // The writer's wanted description starts with all nine fields unset, unlike the reader head's.
  expectTransform(pw.wrwant, kAllUnset);
}

// With no file name recorded, IwrFreePublic leaves the stream open and pw.file unchanged, so
// closing it stays with the caller.
TEST_F(WriterHead, WithoutFileNameTheStreamStaysOpen) {
  public_imagewrite pw;
  IwrInitPublic(&pw, &imagetable[0]);
  const std::string path = dir_.file("out.bin");
  pw.file = F_fopen(path.c_str(), "wb");
  ASSERT_NE(pw.file, nullptr);
  EXPECT_EQ(IwrFreePublic(&pw), 0);
  ASSERT_NE(pw.file, nullptr);
  EXPECT_EQ(F_fputc('x', pw.file), 'x');  // still the caller's, still open
  EXPECT_EQ(F_fclose(pw.file), 0);
  EXPECT_EQ(filtsys_test::readFile(path), "x");
}

TEST_F(WriterHead, WithFileNameTheStreamIsClosed) {
  public_imagewrite pw;
  IwrInitPublic(&pw, &imagetable[0]);
  const std::string path = dir_.file("named.bin");
  pw.file = F_fopen(path.c_str(), "wb");
  ASSERT_NE(pw.file, nullptr);
  // A recorded file name makes IwrFreePublic close pw.file, free the name and set both fields to
  // null.
  pw.filename = strdup(path.c_str());
  F_fputs("data", pw.file);
  EXPECT_EQ(IwrFreePublic(&pw), 0);
  EXPECT_EQ(pw.file, nullptr);
  EXPECT_EQ(pw.filename, nullptr);
  // "data" was only written to the stream and never flushed, so finding it in the file shows that
  // IwrFreePublic closed the stream.
  EXPECT_EQ(filtsys_test::readFile(path), "data");  // flushed by the close
}

}  // namespace
