// stream_test.cpp: the stream layer: chains of filters over files and memory, in-place
// filters, seek/tell/reveal, buffering, end of data and errors, slots and control.

#include <cerrno>
#include <string>
#include <tuple>
#include <vector>

#include "filtsys_testutil.h"

namespace filtsys_test {
namespace {

// ---- Chains of two filters over a file and over memory -----------------------------

enum class Bottom { File, Memory };

// Each case pairs a bottom (a file in a scratch directory, or an in-memory sink or source) with a
// payload size, so every size runs over both kinds of bottom.
class ChainTest : public StreamTest, public ::testing::WithParamInterface<std::tuple<Bottom, size_t>> {
 protected:
  ScratchDir dir_;
};

// Writes plain bytes through xor(0x5A) over add-one-writer over the bottom, then reads
// them back through add-one-reader over xor(0x5A): the stored form is checked against
// the coders' independent definition, and the round trip gives the bytes back.
TEST_P(ChainTest, WriteThenReadThroughTwoFilters) {
  const auto [bottom, size] = GetParam();
  const std::string plain = patternBytes(size);
  // The bytes expected at the bottom: each plain byte xored with 0x5A, then passed through
  // addBytes with -1, followed by the four-byte "~END" trailer that shows up only once the adding
  // coder has been closed.
  const std::string stored = addBytes(xorBytes(plain, 0x5A), -1) + "~END";
  unsigned char key = 0x5A;

  std::string memory;
  // The second field caps how many bytes the sink accepts (the write tests use 700 and 10); -1
  // lets every byte through, because the whole stored form is expected here.
  SinkState sink{&memory, -1};
  const std::string path = dir_.file("chain.bin");
  F_FILE* base =
      bottom == Bottom::File ? F_fopen(path.c_str(), "wb") : F_ffilter(nullptr, &sinkFilter(), &sink);
  ASSERT_NE(base, nullptr);
  F_FILE* add = F_ffilter(base, &addWriteFilter(), nullptr);
  ASSERT_NE(add, nullptr);
  F_FILE* top = F_ffilter(add, &xorFilter(), &key);
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(F_fmode(top), 2);  // the xor coder reads and writes, but what is under it only writes

  // Odd-sized pieces, so that buffered and direct writes both happen.
  size_t done = 0;
  // Piece sizes grow as 1, 4, 13, 40, 121, 364, 1093, and each is clipped to what is left: for 513
  // bytes, after 1+4+13+40+121 = 179 bytes the last piece is min(364, 334) = 334.
  for (size_t piece = 1; done < plain.size(); piece = piece * 3 + 1) {
    const size_t n = std::min(piece, plain.size() - done);
    ASSERT_EQ(F_fwrite(plain.data() + done, 1, static_cast<int>(n), top), static_cast<int>(n));
    done += n;
  }
  // Closing from the top down lets each coder flush its pending bytes into a stream that is still
  // open. The adding coder's trailer then reaches the bottom before the bottom itself closes.
  EXPECT_EQ(F_fclose(top), 0);
  EXPECT_EQ(F_fclose(add), 0);
  EXPECT_EQ(F_fclose(base), 0);
  const std::string got = bottom == Bottom::File ? readFile(path) : memory;
  ASSERT_EQ(got, stored);

  // Read back what the reading coders expect: without the tail.
  const std::string coded = stored.substr(0, stored.size() - 4);
  // For the file bottom the file is rewritten without the trailer, so that both bottoms hand the
  // readers exactly the coded bytes.
  if (bottom == Bottom::File) writeFile(path, coded);
  F_FILE* in = bottom == Bottom::File ? F_fopen(path.c_str(), "rb") : memoryStream(coded);
  ASSERT_NE(in, nullptr);
  // The reading coders are stacked in the reverse order of the writing ones, so that each undoes
  // its own step: first the add, then the xor.
  F_FILE* up = F_ffilter(in, &addReadFilter(), nullptr);
  ASSERT_NE(up, nullptr);
  F_FILE* plainSide = F_ffilter(up, &xorFilter(), &key);
  ASSERT_NE(plainSide, nullptr);
  // Mode 1 means read only: the bottom was opened for reading, so the whole chain reads only.
  EXPECT_EQ(F_fmode(plainSide), 1);
  EXPECT_EQ(drain(plainSide, 37), plain);
  EXPECT_NE(F_feof(plainSide), 0);
  EXPECT_EQ(F_ferror(plainSide), 0);
  EXPECT_EQ(F_fclose(plainSide), 0);
  EXPECT_EQ(F_fclose(up), 0);
  EXPECT_EQ(F_fclose(in), 0);
}

// The sizes sit around the 512-byte buffer (0, 1, 511, 512, 513, 5000), and with two bottoms this
// gives twelve cases.
INSTANTIATE_TEST_SUITE_P(Streams, ChainTest,
                         ::testing::Combine(::testing::Values(Bottom::File, Bottom::Memory),
                                            ::testing::Values(0, 1, 511, 512, 513, 5000)));

// ---- In-place filters ---------------------------------------------------------------

// A coder in place that decodes only the first `limit` bytes, then ends: afterwards the
// same handle reads the rest of the stream underneath unchanged.
struct PrefixState {
  // The number of coded bytes still to decode before the filter ends.
  int left;
};
// Reads the limit from the int that parms points to; a negative limit refuses the open, and
// anything else stores a fresh state in envP, which prefixClose deletes.
int prefixOpen(F_FILE* f, void* parms) {
  const int limit = *static_cast<int*>(parms);
  if (limit < 0) return -1;  // refuses the open
  f->envP = new PrefixState{limit};
  return 0;
}
int prefixRead(F_FILE* f, unsigned char* dest, int n) {
  auto* st = static_cast<PrefixState*>(f->envP);
  int i = 0;
  // The loop stops at the first of three events: n bytes delivered, the limit used up, or a
  // negative result from the stream underneath. Returning fewer than n bytes is what ends this
  // filter's data.
  for (; i < n && st->left > 0; ++i, --st->left) {
    const int c = F_fgetc(f->fd);
    if (c < 0) break;
    // xor with 0xFF undoes the xorBytes(…, 0xFF) that the tests apply to the coded prefix.
    dest[i] = static_cast<unsigned char>(c ^ 0xFF);
  }
  return i;
}
int prefixClose(F_FILE* f) {
  delete static_cast<PrefixState*>(f->envP);
  return 0;
}
// Only the open, read and close slots are set. The filter therefore reads only, which is why
// stacking it on a write-only stream is refused further down.
filter prefixFilter = {prefixOpen, prefixRead, nullptr,     nullptr, nullptr,
                       nullptr,    nullptr,    prefixClose, nullptr};

using InPlaceTest = StreamTest;

TEST_F(InPlaceTest, FilterPopsAtItsEndAndTheHandleReadsOn) {
  const std::string tail = "plain tail";
  // Five coded bytes come first, then a tail stored as is. Once the limit of 5 runs out, the same
  // handle must read "plain tail" unchanged.
  const std::string data = xorBytes("CODED", 0xFF) + tail;
  F_FILE* f = memoryStream(data);
  ASSERT_NE(f, nullptr);
  int limit = 5;
  // An in-place filter returns the very handle it was given rather than a new stream on top of it.
  ASSERT_EQ(F_ftfilter(f, &prefixFilter, &limit), f);
  EXPECT_NE(f->oflags & F_O_INPLACE, 0);
  EXPECT_EQ(drain(f, 4), "CODED" + tail);
  // The in-place flag is gone once the filter's data has ended.
  EXPECT_EQ(f->oflags & F_O_INPLACE, 0);
  EXPECT_EQ(F_fclose(f), 0);
}

TEST_F(InPlaceTest, FlushPopsTheFilter) {
  const std::string data = xorBytes("ab", 0xFF) + "xyz";
  F_FILE* f = memoryStream(data);
  ASSERT_NE(f, nullptr);
  int limit = 2;
  ASSERT_EQ(F_ftfilter(f, &prefixFilter, &limit), f);
  // 'a' comes out decoded; the second coded byte stays unread when the flush pops the filter.
  EXPECT_EQ(F_fgetc(f), 'a');
  EXPECT_EQ(F_fflush(f), 0);
  EXPECT_EQ(f->oflags & F_O_INPLACE, 0);
  EXPECT_EQ(F_fclose(f), 0);
}

TEST_F(InPlaceTest, RefusedOpenRestoresTheStream) {
  const std::string data = "unchanged";
  F_FILE* f = memoryStream(data);
  ASSERT_NE(f, nullptr);
  // The slot number is taken before the refused open, to check that the handle keeps its slot and
  // its signature.
  const uint8_t slot = f->filehere;
  int refuse = -1;
  EXPECT_EQ(F_ftfilter(f, &prefixFilter, &refuse), nullptr);
  EXPECT_EQ(f->filehere, slot);
  EXPECT_EQ(f->signature, F_SIGNATURE);
  EXPECT_EQ(drain(f), data);
  EXPECT_EQ(F_fclose(f), 0);
}

TEST_F(InPlaceTest, DirectionsWithNothingInCommonAreRefused) {
  const std::string data = "x";
  std::string out;
  SinkState sink{&out, -1};
  F_FILE* writeOnly = F_ffilter(nullptr, &sinkFilter(), &sink);
  ASSERT_NE(writeOnly, nullptr);
  int limit = 1;
  errno = 0;
  // The filter only reads and the sink only writes, so neither the in-place form nor the stacked
  // form (at 161) has a direction in common, and both set F_EDIRECTION.
  EXPECT_EQ(F_ftfilter(writeOnly, &prefixFilter, &limit), nullptr);
  EXPECT_EQ(errno, F_EDIRECTION);
  errno = 0;
  EXPECT_EQ(F_ffilter(writeOnly, &prefixFilter, &limit), nullptr);
  EXPECT_EQ(errno, F_EDIRECTION);
  EXPECT_EQ(F_fclose(writeOnly), 0);
}

// ---- Seek, tell and reveal ----------------------------------------------------------

using SeekTest = StreamTest;

struct WholeSeekCase {
  long offset;
  // 0, 1 and 2 measure from the start, from the current position and from the end. Any other
  // origin fails.
  int origin;
  // 0 when the move succeeds, 1 when it fails.
  int result;
  long position;  // where the next read starts
};

class WholeDataSeek : public StreamTest, public ::testing::WithParamInterface<WholeSeekCase> {};

TEST_P(WholeDataSeek, MovesInsideTheDataOrStopsAtTheNearerEnd) {
  const WholeSeekCase& c = GetParam();
  const std::string data = patternBytes(2000);
  F_FILE* f = memoryStream(data);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(F_fseek(f, 500, 0), 0);
  EXPECT_EQ(F_fseek(f, c.offset, c.origin), c.result);
  EXPECT_EQ(F_ftell(f), c.position);
  if (c.position < 2000) {
    EXPECT_EQ(F_fgetc(f), static_cast<unsigned char>(data[static_cast<size_t>(c.position)]));
  }
  EXPECT_EQ(F_fclose(f), 0);
}

// Every case starts at 500. -769 from the end gives 2000-769 = 1231. 10 past the end fails and
// stops at 2000. -10 from the start fails and stops at 0. -100 from the current position gives
// 400. +1500 lands exactly on 2000, while +1501 fails and stops there too. Origin 3 fails and
// leaves 500.
INSTANTIATE_TEST_SUITE_P(Streams, WholeDataSeek,
                         ::testing::Values(WholeSeekCase{-769, 2, 0, 1231}, WholeSeekCase{10, 2, 1, 2000},
                                           WholeSeekCase{-10, 0, 1, 0}, WholeSeekCase{0, 2, 0, 2000},
                                           WholeSeekCase{-100, 1, 0, 400}, WholeSeekCase{1500, 1, 0, 2000},
                                           WholeSeekCase{1501, 1, 1, 2000}, WholeSeekCase{0, 3, 1, 500}));

TEST_F(SeekTest, RelativeMoveInsideTheBufferDoesNotAskTheFilter) {
  SourceState src;
  src.data = patternBytes(2000);
  // The seekable source records each seek it is asked for as an (offset, origin) pair in
  // src.seeks.
  F_FILE* f = F_ffilter(nullptr, &seekableSource(), &src);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->oflags & (F_O_READ | F_O_WRITE), F_O_READ);
  ASSERT_GE(F_fgetc(f), 0);  // fills a 512-byte buffer, 511 left
  // One byte was read, so a relative move of 5 from 1 lands on 6.
  EXPECT_EQ(F_fseek(f, 5, 1), 0);
  EXPECT_TRUE(src.seeks.empty());
  EXPECT_EQ(F_ftell(f), 6);
  EXPECT_EQ(F_fgetc(f), static_cast<unsigned char>(src.data[6]));

  // An absolute target inside the buffer, back or forward, moves the read pointer only.
  for (const long to : {0L, 511L, 3L, 512L}) {
    // The buffer holds bytes 0..511. Even 512, its end, counts as inside, so none of these targets
    // reaches the filter.
    ASSERT_EQ(F_fseek(f, to, 0), 0) << to;
    EXPECT_EQ(F_ftell(f), to);
    if (to < 500) {  // reading the last byte would leave no buffered input
      EXPECT_EQ(F_fgetc(f), static_cast<unsigned char>(src.data[to])) << to;
    }
  }
  EXPECT_TRUE(src.seeks.empty());

  // A target outside it asks the filter; leave 3 bytes in the new buffer: a move of 5
  // asks the filter for 2 more.
  ASSERT_EQ(F_fseek(f, 1000, 0), 0);
  // 1000 lies outside the buffer, so the filter is asked for exactly one seek.
  ASSERT_EQ(src.seeks.size(), 1u);
  ASSERT_GE(F_fgetc(f), 0);  // refills from 1000
  // The refill from 1000 buffered 512 bytes and the read took one, leaving 511. A move of 508
  // leaves 3.
  ASSERT_EQ(F_fseek(f, 508, 1), 0);
  EXPECT_EQ(f->b_cnt, 3);
  src.seeks.clear();
  EXPECT_EQ(F_fseek(f, 5, 1), 0);
  ASSERT_EQ(src.seeks.size(), 1u);
  // The 3 buffered bytes cover part of the move of 5; only the remaining 2 are asked of the
  // filter, relative to its own position. The position becomes 1000+1+508+5 = 1514.
  EXPECT_EQ(src.seeks[0], std::make_pair(2L, 1));
  EXPECT_EQ(F_ftell(f), 1000 + 1 + 508 + 5);
  EXPECT_EQ(F_fgetc(f), static_cast<unsigned char>(src.data[1514]));
  EXPECT_EQ(F_fclose(f), 0);
}

// This source has no seek operation, so forward relative moves are made by reading and discarding
// bytes. Backward and absolute moves fail, and tell reports -1.
TEST_F(SeekTest, WithoutSeekOperationOnlyForwardReadingMoves) {
  SourceState src;
  src.data = patternBytes(1000);
  F_FILE* f = F_ffilter(nullptr, &plainSource(), &src);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(F_fseek(f, 100, 1), 0);
  EXPECT_EQ(F_fgetc(f), static_cast<unsigned char>(src.data[100]));
  // The read position is 101, so moving 600 gives 701.
  EXPECT_EQ(F_fseek(f, 600, 1), 0);  // crosses a buffer refill
  EXPECT_EQ(F_fgetc(f), static_cast<unsigned char>(src.data[701]));
  EXPECT_EQ(F_fseek(f, -1, 1), 1);
  EXPECT_EQ(F_fseek(f, 0, 0), 1);
  EXPECT_EQ(F_ftell(f), -1);
  // 702+1000 is past the 1000 bytes, so the move fails.
  EXPECT_EQ(F_fseek(f, 1000, 1), 1);  // beyond the end
  EXPECT_EQ(F_fclose(f), 0);
}

TEST_F(SeekTest, RevealHandsOutBufferedBytesWithoutCopying) {
  const std::string data = patternBytes(100);
  F_FILE* f = memoryStream(data);
  ASSERT_NE(f, nullptr);
  unsigned char* p = nullptr;
  EXPECT_EQ(F_freveal(&p, 4, 10, f), 10);
  // A memory stream reveals a pointer into the caller's own string, not a copy.
  EXPECT_EQ(p, reinterpret_cast<const unsigned char*>(data.data()));
  EXPECT_EQ(F_ftell(f), 40);
  // After 40 bytes, 60 remain: 7 items of 8 make 56, so the position becomes 96.
  EXPECT_EQ(F_freveal(&p, 8, 100, f), 7);  // 60 bytes left: 7 whole items of 8
  EXPECT_EQ(F_ftell(f), 96);
  EXPECT_EQ(F_feof(f), 0);
  // A request that cannot give even one whole item sets the error flag, not end of data.
  EXPECT_EQ(F_freveal(&p, 8, 1, f), 0);  // 4 bytes left: less than one item
  EXPECT_NE(f->flags & F_S_ERROR, 0);
  F_clearerr(f);
  EXPECT_EQ(F_freveal(&p, 1, 100, f), 4);
  EXPECT_NE(F_feof(f), 0);  // a used-up whole-data stream is at its end
  EXPECT_EQ(F_fclose(f), 0);
}

TEST_F(SeekTest, RevealOfAPushedBackByte) {
  const std::string data = "abc";
  F_FILE* f = memoryStream(data);
  ASSERT_NE(f, nullptr);
  unsigned char* p = nullptr;
  ASSERT_EQ(F_ungetc('z', f), 'z');
  // The pushed-back byte is revealed on its own, so an item of two bytes cannot begin with it.
  EXPECT_EQ(F_freveal(&p, 2, 1, f), 0);  // an item above one byte cannot start with it
  EXPECT_NE(f->flags & F_S_ERROR, 0);
  F_clearerr(f);
  EXPECT_EQ(F_freveal(&p, 1, 3, f), 1);
  EXPECT_EQ(*p, 'z');
  // Once the pushed-back byte is out, reveal returns to the memory buffer and hands out all three
  // bytes.
  EXPECT_EQ(F_freveal(&p, 1, 3, f), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p), 3), "abc");
  EXPECT_EQ(F_fclose(f), 0);
}

TEST_F(SeekTest, TellCountsPendingOutputAndBufferedInput) {
  F_FILE* f = F_tmpfile();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(F_fputs("0123456789", f), 10);
  // Tell counts the ten bytes still waiting in the output buffer.
  EXPECT_EQ(F_ftell(f), 10);
  ASSERT_EQ(F_fseek(f, 2, 0), 0);
  EXPECT_EQ(F_fgetc(f), '2');
  // The getc read ahead into the buffer, but tell reports the logical position 3.
  EXPECT_EQ(F_ftell(f), 3);
  EXPECT_EQ(F_fclose(f), 0);
}

// A revealing filter that takes a buffer from the layer at open, then hands out lines of
// its own by storing them through the pointer: the layer's buffer must be freed once and
// the filter's never.
struct SwapState {
  // The filter's own storage, handed out through the reveal pointer in place of the layer's
  // buffer.
  unsigned char line[40];
  // The number of lines still to hand out; it counts down from 3.
  int lines;
};
int swapOpen(F_FILE* f, void*) {
  f->envP = new SwapState{{}, 3};
  // The result of F_setvbuf becomes the result of the open, so a failure to set up the 64-byte
  // buffer refuses the stream.
  return F_setvbuf(f, nullptr, 1, 64);
}
int swapReveal(F_FILE* f, unsigned char** where, int) {
  auto* st = static_cast<SwapState*>(f->envP);
  if (st->lines == 0) {
    F_fseteof(f);
    return 0;
  }
  // The line is filled with the digit of the current count before the decrement, so the lines come
  // out as '3', then '2', then '1'.
  std::memset(st->line, '0' + st->lines--, sizeof st->line);
  *where = st->line;
  // The requested count is ignored: each call hands out all 40 bytes of the line.
  return sizeof st->line;
}
int swapClose(F_FILE* f) {
  delete static_cast<SwapState*>(f->envP);
  return 0;
}
filter swapFilter = {swapOpen, nullptr, swapReveal, nullptr, nullptr, nullptr, nullptr, swapClose, nullptr};

TEST_F(SeekTest, RevealedLinesReplaceTheLayersBufferSafely) {
  F_FILE* f = F_ffilter(nullptr, &swapFilter, nullptr);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(drain(f, 7), std::string(40, '3') + std::string(40, '2') + std::string(40, '1'));
  // After the swap the stream marks its buffer as not its own, so closing does not free the
  // filter's line.
  EXPECT_NE(f->oflags & F_O_NOTOWN, 0);
  EXPECT_EQ(F_fclose(f), 0);
}

TEST_F(SeekTest, FilterStackedOnPendingOutputKeepsTheOrder) {
  ScratchDir dir;
  const std::string path = dir.file("order.bin");
  F_FILE* base = F_fopen(path.c_str(), "wb");
  ASSERT_NE(base, nullptr);
  // "HEAD" is still in base's buffer when the coder is stacked on it.
  ASSERT_EQ(F_fputs("HEAD", base), 4);  // still in the buffer
  unsigned char key = 0x01;
  F_FILE* coder = F_ffilter(base, &xorFilter(), &key);
  ASSERT_NE(coder, nullptr);
  // The coder records that writing is in progress underneath. Its output follows "HEAD" instead of
  // overtaking it, giving 4+4+4 = 12 bytes at 347.
  EXPECT_NE(coder->oflags & F_O_WSTATE, 0);
  ASSERT_EQ(F_fputs("body", coder), 4);
  EXPECT_EQ(F_fclose(coder), 0);
  ASSERT_EQ(F_fputs("TAIL", base), 4);
  EXPECT_EQ(F_ftell(base), 12);
  EXPECT_EQ(F_fclose(base), 0);
  EXPECT_EQ(readFile(path), "HEAD" + xorBytes("body", 0x01) + "TAIL");
}

// ---- End of data, short reads and read errors ---------------------------------------

using EndTest = StreamTest;

TEST_F(EndTest, ShortFilterReadEndsTheData) {
  SourceState src;
  src.data = patternBytes(600);
  // The source delivers only 10 bytes on its first read. A read returning fewer bytes than asked
  // marks end of data.
  src.shortAfter = 10;
  F_FILE* f = F_ffilter(nullptr, &plainSource(), &src);
  ASSERT_NE(f, nullptr);
  char buf[600];
  EXPECT_EQ(F_fread(buf, 1, 512, f), 10);
  EXPECT_EQ(F_feof(f), 0x80);
  EXPECT_EQ(F_fgetc(f), -1);
  EXPECT_EQ(F_fclose(f), 0);
}

TEST_F(EndTest, ShortReadCountsWholeItems) {
  SourceState src;
  src.data = patternBytes(100);
  F_FILE* f = F_ffilter(nullptr, &plainSource(), &src);
  ASSERT_NE(f, nullptr);
  char buf[200];
  // 100 bytes make 12 whole items of 8 (96 bytes). All 100 bytes are still copied, as 376 shows.
  EXPECT_EQ(F_fread(buf, 8, 25, f), 12);
  EXPECT_EQ(std::string(buf, 100), src.data);
  EXPECT_NE(F_feof(f), 0);
  EXPECT_EQ(F_fclose(f), 0);
}

TEST_F(EndTest, NegativeFilterReadIsPassedToTheCaller) {
  SourceState src;
  src.data = "abc";
  src.failWith = -7;
  F_FILE* f = F_ffilter(nullptr, &plainSource(), &src);
  ASSERT_NE(f, nullptr);
  char buf[16];
  // F_fread returns the filter's negative result as it is, not 0.
  EXPECT_EQ(F_fread(buf, 1, 16, f), -7);
  // Through the buffer the same failure is an error, not data.
  EXPECT_EQ(F_fgetc(f), -1);
  EXPECT_NE(F_ferror(f), 0);
  EXPECT_EQ(F_fclose(f), 0);
}

TEST_F(EndTest, FlushOfAReadStreamDropsTheInput) {
  const std::string data = "abcdef";
  F_FILE* f = memoryStream(data);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(F_fgetc(f), 'a');
  EXPECT_EQ(F_fflush(f), 0);
  // After the flush the buffered "bcdef" is gone, and the memory stream has nothing more to give.
  EXPECT_EQ(F_fgetc(f), -1);
  EXPECT_NE(F_feof(f), 0);
  EXPECT_EQ(F_fclose(f), 0);
}

TEST_F(EndTest, OnlyTheLastPushedBackByteIsReadBack) {
  const std::string data = "abc";
  F_FILE* f = memoryStream(data);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(F_fgetc(f), 'a');
  EXPECT_EQ(F_ungetc('x', f), 'x');
  // A second push-back replaces the first: 'y' plus the buffered "bc" make 3 bytes available, and
  // 'x' is never seen.
  EXPECT_EQ(F_ungetc('y', f), 'y');
  EXPECT_EQ(F_BytesAvailable(f), 3);
  EXPECT_EQ(F_fgetc(f), 'y');
  EXPECT_EQ(F_fgetc(f), 'b');
  // -1 is not pushed back; the next read continues with 'c'.
  EXPECT_EQ(F_ungetc(-1, f), -1);
  EXPECT_EQ(F_fgetc(f), 'c');
  EXPECT_EQ(F_fgetc(f), -1);
  // Pushing back a byte at end of data clears the end flag, so the byte can be read again.
  EXPECT_EQ(F_ungetc('q', f), 'q');  // clears end of data
  EXPECT_EQ(F_feof(f), 0);
  EXPECT_EQ(F_fgetc(f), 'q');
  EXPECT_EQ(F_fclose(f), 0);
}

TEST_F(EndTest, LinesStopAfterTheNewline) {
  const std::string data = "one\ntwo\nthree";
  F_FILE* f = memoryStream(data);
  ASSERT_NE(f, nullptr);
  char buf[16];
  // A size of 1 leaves room only for the terminator, so nothing is read and the call returns null.
  EXPECT_EQ(F_fgets(buf, 1, f), nullptr);
  ASSERT_NE(F_fgets(buf, sizeof buf, f), nullptr);
  EXPECT_STREQ(buf, "one\n");
  // A size of 3 takes two characters plus the terminator.
  ASSERT_NE(F_fgets(buf, 3, f), nullptr);
  EXPECT_STREQ(buf, "tw");
  ASSERT_EQ(F_ungetc('\n', f), '\n');
  ASSERT_NE(F_fgets(buf, sizeof buf, f), nullptr);
  EXPECT_STREQ(buf, "\n");  // a pushed-back newline ends the line at once
  ASSERT_NE(F_fgets(buf, sizeof buf, f), nullptr);
  EXPECT_STREQ(buf, "o\n");
  ASSERT_NE(F_fgets(buf, sizeof buf, f), nullptr);
  EXPECT_STREQ(buf, "three");
  EXPECT_EQ(F_fgets(buf, sizeof buf, f), nullptr);
  EXPECT_EQ(F_fclose(f), 0);
}

// ---- Writing and write errors -------------------------------------------------------

using WriteTest = StreamTest;

TEST_F(WriteTest, RefusedBytesSetTheErrorAndStopLaterWrites) {
  std::string out;
  SinkState sink{&out, 700};
  F_FILE* f = F_ffilter(nullptr, &sinkFilter(), &sink);
  ASSERT_NE(f, nullptr);
  const std::string data = patternBytes(1000);
  // The sink takes 700 of the 1000 bytes. From then on the error flag blocks writes (458) until
  // F_clearerr.
  EXPECT_EQ(F_fwrite(data.data(), 1, 1000, f), 700);
  EXPECT_NE(F_ferror(f), 0);
  EXPECT_EQ(F_fwrite("abc", 1, 3, f), 0);
  EXPECT_EQ(F_fputc('x', f), -1);
  EXPECT_EQ(out, data.substr(0, 700));
  F_clearerr(f);
  // The sink's 700-byte allowance is used up, so the three bytes buffered after clearing the error
  // fail at the flush.
  EXPECT_EQ(F_fwrite("abc", 1, 3, f), 3);  // buffered; the sink still refuses at the flush
  EXPECT_EQ(F_fflush(f), -1);
  EXPECT_NE(F_ferror(f), 0);
  // The close result is not checked: the refused bytes may make it fail.
  F_fclose(f);
}

TEST_F(WriteTest, CloseReportsOutputThatCouldNotBeWritten) {
  std::string out;
  // With a 10-byte allowance the 20 buffered bytes cannot all go down, so both the flush and the
  // close report failure.
  SinkState sink{&out, 10};
  F_FILE* f = F_ffilter(nullptr, &sinkFilter(), &sink);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(F_fwrite("twenty bytes of text", 1, 20, f), 20);  // buffered
  EXPECT_EQ(F_fflush(f), -1);
  EXPECT_NE(F_ferror(f), 0);
  EXPECT_NE(F_fclose(f), 0);
}

TEST_F(WriteTest, ItemSizesAboveOneCountWholeItems) {
  std::string out;
  SinkState sink{&out, -1};
  F_FILE* f = F_ffilter(nullptr, &sinkFilter(), &sink);
  ASSERT_NE(f, nullptr);
  const std::string data = patternBytes(4 * 300);
  // The count returned is 300 items of 4 bytes, 1200 bytes in all, which is more than one buffer.
  EXPECT_EQ(F_fwrite(data.data(), 4, 300, f), 300);
  EXPECT_EQ(F_fputc(0x41, f), 0x41);
  EXPECT_EQ(F_fputs("", f), 0);
  // An empty string writes nothing and returns 0; a null string returns -1.
  EXPECT_EQ(F_fputs(nullptr, f), -1);
  EXPECT_EQ(F_fclose(f), 0);
  EXPECT_EQ(out, data + "A");
}

TEST_F(WriteTest, ReadingAfterWritingNeverReturnsTheOutputBuffer) {
  F_FILE* f = F_tmpfile();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(F_fputs("hello", f), 5);
  // The output goes to the file first; the reader is at its end.
  EXPECT_EQ(F_fgetc(f), -1);
  ASSERT_EQ(F_fseek(f, 0, 0), 0);
  char buf[8] = {};
  EXPECT_EQ(F_fread(buf, 1, 7, f), 5);
  EXPECT_STREQ(buf, "hello");
  EXPECT_EQ(F_fclose(f), 0);
}

TEST_F(WriteTest, WrongDirectionIsRefused) {
  const std::string data = "r";
  F_FILE* in = memoryStream(data);
  ASSERT_NE(in, nullptr);
  std::string out;
  SinkState sink{&out, -1};
  F_FILE* o = F_ffilter(nullptr, &sinkFilter(), &sink);
  ASSERT_NE(o, nullptr);
  char c;
  errno = 0;
  // Reading from a write-only stream fails with F_EBADSTREAM rather than with a direction error.
  EXPECT_EQ(F_fread(&c, 1, 1, o), 0);
  EXPECT_EQ(errno, F_EBADSTREAM);
  errno = 0;
  EXPECT_EQ(F_fgetc(o), -1);
  EXPECT_EQ(errno, F_EBADSTREAM);
  // The handle is kept after its close to check how calls on a closed stream answer: -1 with
  // F_EBADSTREAM, a second close returns -1, and F_fmode returns 0.
  F_FILE* closed = o;
  EXPECT_EQ(F_fclose(o), 0);
  errno = 0;
  EXPECT_EQ(F_fputc('x', closed), -1);
  EXPECT_EQ(errno, F_EBADSTREAM);
  EXPECT_EQ(F_fclose(closed), -1);
  // Null handles answer like failures: seek returns 1, tell -1, and feof 1.
  EXPECT_EQ(F_fseek(nullptr, 0, 0), 1);
  EXPECT_EQ(F_ftell(nullptr), -1);
  EXPECT_EQ(F_feof(nullptr), 1);
  EXPECT_EQ(F_fmode(closed), 0);
  EXPECT_EQ(F_fclose(in), 0);
}

// ---- Slots, initialisation, registry and control ------------------------------------

using TableTest = StreamTest;

TEST_F(TableTest, NinetySevenStreamsAtMost) {
  ScratchDir dir;
  const std::string path = dir.file("slot.txt");
  writeFile(path, "s");
  std::vector<F_FILE*> open;
  // Streams are opened until the table refuses one. The ones opened here plus the fixture's
  // before_ count must total 97.
  for (;;) {
    F_FILE* f = F_fopen(path.c_str(), "r");
    if (f == nullptr) break;
    open.push_back(f);
  }
  EXPECT_EQ(errno, F_ENOSLOT);
  EXPECT_EQ(open.size() + static_cast<size_t>(before_), 97u);
  // A full table refuses filter streams as well as files.
  EXPECT_EQ(F_ffilter(nullptr, &noOpsFilter(), nullptr), nullptr);
  // Opening a standard stream by name still succeeds with the table full; it hands back the
  // existing handle.
  EXPECT_EQ(F_fopen("%stdout", "r"), F_stdout);
  for (F_FILE* f : open) EXPECT_EQ(F_fclose(f), 0);
}

// Names starting with '%' pick a standard stream whatever the mode says. An unknown '%' name with
// a bad mode fails with F_EBADMODE.
TEST_F(TableTest, StandardStreamsByNameWhateverTheMode) {
  EXPECT_EQ(F_fopen("%stdout", "r"), F_stdout);
  EXPECT_EQ(F_fopen("%stderr", "a"), F_stderr);
  EXPECT_EQ(F_fopen("%stdin", "w"), F_stdin);
  EXPECT_EQ(F_fmode(F_stdin), 1);
  EXPECT_EQ(F_fmode(F_stdout), 2);
  EXPECT_NE(F_stderr->flags & F_S_UNBUF, 0);
  errno = 0;
  EXPECT_EQ(F_fopen("%other", "xb"), nullptr);
  EXPECT_EQ(errno, F_EBADMODE);
}

TEST_F(TableTest, SecondInitChangesNothing) {
  filter* before = DefaultFilter;
  // A second F_init returns -1 and changes neither the default filter nor the standard streams.
  EXPECT_EQ(F_init(nullptr), -1);
  EXPECT_EQ(DefaultFilter, before);
  EXPECT_EQ(F_fmode(F_stdout), 2);
}

TEST_F(TableTest, RegistryLookupByName) {
  namedfilter xorEntry{&xorFilter(), 2, "XorFilter"};
  namedfilter sinkEntry{&sinkFilter(), 0, "SinkFilter"};
  // The registry is a null-terminated array of entries. The middle field of the entry that matches
  // is stored through the second argument.
  namedfilter* list[] = {&xorEntry, &sinkEntry, nullptr};
  namedfilter** saved = F_filtersPP;
  F_filtersPP = list;
  int32_t n = -1;
  EXPECT_EQ(F_findfilter("SinkFilter", &n), &sinkFilter());
  EXPECT_EQ(n, 0);
  EXPECT_EQ(F_findfilter("XorFilter", &n), &xorFilter());
  EXPECT_EQ(n, 2);
  // Only exact names match: neither a prefix ("Xor") nor a longer name ("XorFilterX") is found.
  EXPECT_EQ(F_findfilter("Xor", &n), nullptr);
  EXPECT_EQ(F_findfilter("XorFilterX", nullptr), nullptr);
  // The global registry is put back so that later tests see the one they expect.
  F_filtersPP = saved;
}

TEST_F(TableTest, PragmaticsKnowsThreeNames) {
  EXPECT_EQ(F_pragmatics("FILTERDEBUG", 3), 1);
  EXPECT_EQ(F_debug, 3);
  // OPENCLOSE and FILTERTRACE both set F_TraceCalls. Names are case-sensitive, and a null name is
  // not known (597).
  EXPECT_EQ(F_pragmatics("OPENCLOSE", 1), 1);
  EXPECT_EQ(F_TraceCalls, 1);
  EXPECT_EQ(F_pragmatics("FILTERTRACE", 0), 1);
  EXPECT_EQ(F_TraceCalls, 0);
  EXPECT_EQ(F_pragmatics("filtertrace", 1), 0);
  EXPECT_EQ(F_pragmatics(nullptr, 1), 0);
  F_pragmatics("FILTERDEBUG", 0);
}

TEST_F(TableTest, FilterRefusingItsOpenFreesTheSlot) {
  int refuse = -1;
  const std::string data = "d";
  F_FILE* under = memoryStream(data);
  ASSERT_NE(under, nullptr);
  // The refused filter must give its slot back; the stream underneath still closes normally.
  EXPECT_EQ(F_ffilter(under, &prefixFilter, &refuse), nullptr);
  EXPECT_EQ(F_fclose(under), 0);
}

// A control operation that answers "width" with twice the value it is given, "name" with
// a text, and "broken" with something that is no number.
int controlOp(F_FILE*, const char* key, char* value) {
  // The value is text both ways: the number given arrives as a string, and the answer is written
  // back into the same buffer, at most 15 characters for "width".
  if (std::strcmp(key, "width") == 0) {
    std::snprintf(value, 15, "%d", 2 * std::atoi(value));
    return 0;
  }
  if (std::strcmp(key, "name") == 0) {
    std::strcpy(value, "ctl");
    return 0;
  }
  if (std::strcmp(key, "broken") == 0) {
    std::strcpy(value, "nan?");
    return 0;
  }
  // An unknown key returns -1.
  return -1;
}
// Only the last slot, the control operation, is set.
filter controlFilter = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, controlOp};

TEST_F(TableTest, ControlAsksDownTheChain) {
  const std::string data = "c";
  F_FILE* bottom = memoryStream(data);
  ASSERT_NE(bottom, nullptr);
  F_FILE* ctl = F_ffilter(bottom, &controlFilter, nullptr);
  ASSERT_NE(ctl, nullptr);
  unsigned char key = 1;
  F_FILE* top = F_ffilter(ctl, &xorFilter(), &key);
  ASSERT_NE(top, nullptr);

  // The memory stream alone has no filter that answers, so the question fails with -1.
  EXPECT_EQ(F_tellfilter(bottom, "int:width", nullptr, 1), -1);  // nothing to ask
  int width = 21;
  // The xor coder does not answer "width", so the question goes down to the control filter: 21 is
  // sent and 42 comes back.
  EXPECT_EQ(F_tellfilter(top, "int:width", &width, 1), 0);
  EXPECT_EQ(width, 42);
  width = 5;
  // With the last argument 0 the call still succeeds, but width keeps its 5.
  EXPECT_EQ(F_tellfilter(top, "int:width", &width, 0), 0);
  EXPECT_EQ(width, 5);
  char name[16] = "";
  EXPECT_EQ(F_tellfilter(top, "string:name", name, 1), 0);
  EXPECT_STREQ(name, "ctl");
  int broken = 0;
  // "nan?" cannot be read as an int, so the call returns -4.
  EXPECT_EQ(F_tellfilter(top, "int:broken", &broken, 1), -4);
  float fl = 1.5f;
  // No filter in the chain knows "unknown", so the call returns -1.
  EXPECT_EQ(F_tellfilter(top, "float:unknown", &fl, 1), -1);

  EXPECT_EQ(F_fclose(top), 0);
  EXPECT_EQ(F_fclose(ctl), 0);
  EXPECT_EQ(F_fclose(bottom), 0);
}

TEST_F(TableTest, DoneClosesStacksTopFirst) {
  ScratchDir dir;
  const std::string path = dir.file("done.bin");
  F_FILE* base = F_fopen(path.c_str(), "wb");
  ASSERT_NE(base, nullptr);
  F_FILE* add = F_ffilter(base, &addWriteFilter(), nullptr);
  ASSERT_NE(add, nullptr);
  unsigned char key = 0x20;
  F_FILE* top = F_ffilter(add, &xorFilter(), &key);
  ASSERT_NE(top, nullptr);
  ASSERT_EQ(F_fputs("ab", top), 2);
  // F_done closes the open streams with the top of each stack first. The xor output and the
  // trailer both reach the file, while the standard streams stay usable.
  EXPECT_EQ(F_done(), 0);
  EXPECT_EQ(readFile(path), addBytes(xorBytes("ab", 0x20), -1) + "~END");
  EXPECT_EQ(F_fmode(F_stdout), 2);  // the standard streams stay open
}

}  // namespace
}  // namespace filtsys_test
