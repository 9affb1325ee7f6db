// packet_test.cpp: CommPacket field encodings, block boundaries, header words, copies and
// reads past the end of the payload.
#include "packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// The payload bytes of a packet in order.
std::vector<unsigned char> payload(CommPacket& p) {
  // Each block is visited through CommBlockListIter, and only its used() bytes are copied, so
  // spare capacity at the end of a block never reaches the result.
  std::vector<unsigned char> out;
  CommBlockListIter it(p.blocks());
  for (CommBlock* b = it.first(); b; b = it.next()) out.insert(out.end(), b->data(), b->data() + b->used());
  return out;
}

// The whole wire image: header, then payload.
std::vector<unsigned char> wire(CommPacket& p) {
  // The vector is pre-sized to kCommHeaderSize so encode can write the header into the front in
  // place; the payload is appended after it.
  std::vector<unsigned char> out(kCommHeaderSize);
  p.header().encode(out.data());
  std::vector<unsigned char> pl = payload(p);
  out.insert(out.end(), pl.begin(), pl.end());
  return out;
}

// The whole image is checked byte for byte, header included, for a CONNECT packet holding a single
// long.
TEST(Packet, ConnectWithOneFieldHasTheDocumentedWireImage) {
  CommPacket p(CONNECT, 4096);
  p.add(1L);
  std::vector<unsigned char> expect = {4,    0,    0, 0, 4, 0,    0,    0,    0xFF, 0xFF, 0xFF,
                                       0xFF, 0,    0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                       0xFF, 0xFF, 0, 0, 0, 0,    1,    0,    0,    0};
  EXPECT_EQ(wire(p), expect);
}

TEST(Packet, EmptyPacketIsTheHeaderAloneAndReadsNothing) {
  CommPacket p(STATUS, 4096);
  EXPECT_EQ(wire(p).size(), kCommHeaderSize);
  // With no payload, next32 returns 0 and sets the read-past-end flag instead of failing.
  EXPECT_EQ(p.next32(), 0);
  EXPECT_TRUE(p.readPastEnd());
}

TEST(Packet, FieldEncodings) {
  CommPacket p(PREPARE, 4096);
  p.add(static_cast<short>(-2));
  p.add(static_cast<unsigned short>(0xBEEF));
  p.add(-5L);
  p.add(0xDEADBEEFUL);
  p.add(IString("abc"));
  p.add(IString(""));
  // add(len, data) writes raw bytes with no length word, whereas add(IString) writes a four-byte
  // count before the characters, so "" becomes a zero count alone; the payload totals
  // 2+2+4+4+7+4+3 = 26 bytes.
  p.add(3L, "xyz");
  std::vector<unsigned char> expect = {0xFE, 0xFF, 0xEF, 0xBE, 0xFB, 0xFF, 0xFF, 0xFF, 0xEF,
                                       0xBE, 0xAD, 0xDE, 3,    0,    0,    0,    'a',  'b',
                                       'c',  0,    0,    0,    0,    'x',  'y',  'z'};
  EXPECT_EQ(payload(p), expect);
  EXPECT_EQ(p.length(), static_cast<long>(expect.size()));
  EXPECT_EQ(p.next16(), -2);
  EXPECT_EQ(p.nextu16(), 0xBEEF);
  EXPECT_EQ(p.next32(), -5);
  EXPECT_EQ(p.nextu32(), 0xDEADBEEFUL);
  EXPECT_EQ(p.nextString(), IString("abc"));
  EXPECT_EQ(p.nextString(), IString(""));
  char raw[3];
  p.nextBlock(3L, raw);
  EXPECT_EQ(std::memcmp(raw, "xyz", 3), 0);
  EXPECT_FALSE(p.readPastEnd());
  // reset rewinds the cursor without dropping data; skipBlock(4) passes the two 16-bit fields, so
  // next32 lands on -5.
  p.reset();
  p.skipBlock(4);
  EXPECT_EQ(p.next32(), -5);
}

TEST(Packet, StringsKeepEmbeddedZeroBytes) {
  CommPacket p(EXECUTE, 4096);
  // The string is built with an explicit length of 4 so its zero bytes are kept; a
  // terminator-based construction would stop at the first zero.
  IString s(std::string("a\0b\0", 4));
  p.add(s);
  EXPECT_EQ(p.nextString(), s);
}

TEST(Packet, SmallBlockSizesAreRaisedTo4096) {
  // Every requested size below 4096, zero included, comes back as 4096.
  for (unsigned long size : {0UL, 100UL, 4095UL}) {
    CommPacket p(0, size);
    EXPECT_EQ(p.blockSize(), 4096u) << size;
  }
}

// 4095 fill bytes leave one free byte in the first block, so the next four-byte long puts one byte
// in block one and three in block two.
TEST(Packet, IntegerStraddlingTwoBlocksIsContiguousOnTheWire) {
  CommPacket p(0, 4096);
  std::vector<unsigned char> fill(4095, 0x11);
  EXPECT_NE(p.add(static_cast<long>(fill.size()), fill.data()), nullptr);
  // nullptr here means the field's bytes are not contiguous in one block, not that the add failed:
  // the length still grows to 4099.
  EXPECT_EQ(p.add(0x04030201L), nullptr);  // split over two blocks
  EXPECT_EQ(p.length(), 4099);
  EXPECT_EQ(p.blocks().numberOfElements(), 2);
  std::vector<unsigned char> pl = payload(p);
  // The value is little-endian across the boundary: byte 4095 holds the low byte 0x01 and byte
  // 4098 the high byte 0x04.
  EXPECT_EQ(pl[4095], 1);
  EXPECT_EQ(pl[4098], 4);
  // next32 must reassemble the split value from both blocks.
  p.skipBlock(4095);
  EXPECT_EQ(p.next32(), 0x04030201L);
}

TEST(Packet, ExactlyFullBlockStartsANewOneOnTheNextAdd) {
  CommPacket p(0, 4096);
  std::vector<unsigned char> fill(4096, 0x22);
  // This overload takes (pointer, length), the reverse of the add(long, pointer) order used
  // elsewhere.
  void* where = p.add(fill.data(), 4096L);
  EXPECT_NE(where, nullptr);
  EXPECT_EQ(p.blocks().numberOfElements(), 1);
  // A full block is not extended; the field starts a fresh second block, and the returned address
  // points at its bytes.
  void* next = p.add(7L);
  EXPECT_NE(next, nullptr);
  EXPECT_EQ(p.blocks().numberOfElements(), 2);
  EXPECT_EQ(std::memcmp(next, "\x07\0\0\0", 4), 0);  // the address of the field's bytes
}

TEST(Packet, AddResultsForZeroAndNegativeLengths) {
  CommPacket p(0, 4096);
  p.add(1L);
  // A zero-length add writes nothing and returns the current write position, here first block data
  // + 4 after one long.
  void* at = p.add(0L, "ignored");
  EXPECT_EQ(at, static_cast<unsigned char*>(p.blocks().firstElement()->data()) + 4);
  // A negative length returns nullptr and leaves the length at 4.
  EXPECT_EQ(p.add(-1L, "x"), nullptr);
  EXPECT_EQ(p.length(), 4);
}

TEST(Packet, LargePayloadRoundTripsAcrossManyBlocks) {
  CommPacket p(0, 4096);
  std::vector<unsigned char> big(100000);
  // Truncating i*7 to a byte makes neighbouring bytes differ, so reordered or repeated blocks
  // would fail the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 7);
  p.add(static_cast<long>(big.size()), big.data());
  EXPECT_EQ(p.length(), 100000);
  std::vector<unsigned char> back(big.size());
  // A single nextBlock call has to read across every block the 100000 bytes were split into.
  p.nextBlock(static_cast<long>(back.size()), back.data());
  EXPECT_EQ(back, big);
}

TEST(Packet, CopyResetsErrorAndKeepsEverythingElse) {
  CommPacket p(FETCH, 8192);
  p.node(3);
  p.error(5);
  p.from(1);
  p.to(2);
  p.state(9);
  p.add(IString("row"));
  // After this read, the source's cursor sits past the string's four-byte count.
  p.next32();  // move the source's cursor
  CommPacket c(p);
  EXPECT_EQ(c.code(), FETCH);
  EXPECT_EQ(c.node(), 3);
  // The copy keeps every header field except error, which it sets to 0.
  EXPECT_EQ(c.error(), 0);
  EXPECT_EQ(c.from(), 1);
  EXPECT_EQ(c.to(), 2);
  EXPECT_EQ(c.state(), 9);
  EXPECT_EQ(c.blockSize(), 8192u);
  // The copy reads from the payload start, not from the source's cursor, so it sees the count and
  // then "row".
  EXPECT_EQ(c.nextString(), IString("row"));
  char rest[3];
  // Three raw bytes from the source give "row", so its cursor stayed just past the count.
  p.nextBlock(3L, rest);  // the source's cursor did not move with the copy
  EXPECT_EQ(std::memcmp(rest, "row", 3), 0);
}

TEST(Packet, SwapChannelsAndClear) {
  CommPacket p(TRANSACT, 4096);
  p.from(7);
  p.to(8);
  p.node(2);
  p.error(4);
  p.state(1);
  p.add(1L);
  // swapChannels exchanges only from and to; the read cursor is untouched, so next32 still yields
  // the first field.
  p.swapChannels();
  EXPECT_EQ(p.from(), 8);
  EXPECT_EQ(p.to(), 7);
  EXPECT_EQ(p.next32(), 1);
  // clear empties the payload and rewinds the cursor, which is why the later next32 reads 2, but
  // it keeps code, node, error and state.
  p.clear();
  EXPECT_EQ(p.length(), 0);
  EXPECT_EQ(p.code(), TRANSACT);
  EXPECT_EQ(p.node(), 2);
  EXPECT_EQ(p.error(), 4);
  EXPECT_EQ(p.state(), 1);
  p.add(2L);
  EXPECT_EQ(p.next32(), 2);
}

TEST(Packet, ReadsPastTheEndCopyWhatRemainsAndNothingMore) {
  CommPacket p(0, 4096);
  p.add(static_cast<short>(0x0102));
  // Only two bytes exist, so nextu32 copies those and leaves the rest zero: 0x0102 reads back as
  // 0x00000102.
  EXPECT_EQ(p.nextu32(), 0x0102u);  // only two bytes were there; the rest reads as 0
  EXPECT_TRUE(p.readPastEnd());
  // Once past the end, further reads return 0.
  EXPECT_EQ(p.next16(), 0);
  p.reset();
  // reset clears the read-past-end flag as well as rewinding.
  EXPECT_FALSE(p.readPastEnd());
  EXPECT_EQ(p.next16(), 0x0102);
}

TEST(Packet, StringLengthBeyondThePayloadGivesOnlyWhatIsThere) {
  CommPacket p(0, 4096);
  p.add(0x7FFFFFF0UL);  // a length word claiming nearly 2 GiB
  p.add(2L, "ab");
  // The count claims far more than is present, so nextString copies only the two bytes that follow
  // and flags the read past the end.
  IString s = p.nextString();
  EXPECT_EQ(s, IString("ab"));
  EXPECT_TRUE(p.readPastEnd());
}

TEST(Packet, ReceivingPacketHasOneBlockOfThePayloadSize) {
  CommHeader h;
  h.length = 10000;
  h.code = FETCH;
  h.error = 3;
  // Built from a header, the packet is set up to receive: one block of header length (10000, above
  // the 4096 floor), payload length 0, and fields such as error taken from h.
  CommPacket p(h);
  EXPECT_EQ(p.length(), 0);
  EXPECT_EQ(p.error(), 3);
  EXPECT_EQ(p.blockSize(), 10000u);
  EXPECT_EQ(p.blocks().numberOfElements(), 1);
}

TEST(Packet, HeaderWireImageRoundTrips) {
  CommHeader h;
  h.length = 0x01020304;
  h.code = -7;
  h.node = 12;
  h.error = -1000;
  h.from = 5;
  h.to = 6;
  h.state = 0x7FFFFFFF;
  unsigned char w[kCommHeaderSize];
  h.encode(w);
  // Length 0x01020304 is encoded low byte first, so w[0] is 4 and w[3] is 1.
  EXPECT_EQ(w[0], 4);
  EXPECT_EQ(w[3], 1);
  CommHeader d = CommHeader::decode(w);
  EXPECT_EQ(d.length, h.length);
  EXPECT_EQ(d.code, h.code);
  EXPECT_EQ(d.node, h.node);
  EXPECT_EQ(d.error, h.error);
  EXPECT_EQ(d.from, h.from);
  EXPECT_EQ(d.to, h.to);
  EXPECT_EQ(d.state, h.state);
}

TEST(Packet, PayloadBeyondTheLimitIsRefusedAndMarked) {
  CommPacket p(EXECUTE, 4096);
  std::vector<unsigned char> chunk(1 << 20, 'q');
  // Whole 1 MiB chunks are added, and the next assertion confirms the payload ends exactly at
  // kCommMaxPayload.
  for (uint32_t i = 0; i < kCommMaxPayload / chunk.size(); ++i)
    p.add(static_cast<long>(chunk.size()), chunk.data());
  EXPECT_EQ(p.length(), static_cast<long>(kCommMaxPayload));
  EXPECT_FALSE(p.tooLarge());
  // One byte over the limit is refused: add returns nullptr, sets tooLarge and appends nothing.
  EXPECT_EQ(p.add(1L, "x"), nullptr);
  EXPECT_TRUE(p.tooLarge());
  EXPECT_EQ(p.length(), static_cast<long>(kCommMaxPayload));  // nothing appended
  // clear resets the tooLarge mark along with the payload.
  p.clear();
  EXPECT_FALSE(p.tooLarge());
}

}  // namespace
