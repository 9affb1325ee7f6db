// sql_binding_test.cpp: Column and Parameter images: exact layouts, client-server round
// trips, cut values and names, and images that announce more than they carry.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sql_binding.h"

namespace {

// The payload of a packet as bytes, and a received copy of it with the cursor at the start.
std::vector<unsigned char> payload(CommPacket& p) {
  // Sizes the vector to the packet's length and reads the whole payload as one block. The reset
  // before the read moves the cursor to the start. The reset after it leaves the caller's packet
  // at the start too, so it can still be read from the beginning.
  std::vector<unsigned char> out(static_cast<size_t>(p.length()));
  p.reset();
  p.nextBlock(p.length(), out.data());
  p.reset();
  return out;
}

// Copy-constructs the packet and rewinds the copy, so each test reads an image the way the
// receiving side would, without moving the sender's cursor.
std::unique_ptr<CommPacket> received(CommPacket& p) {
  auto out = std::make_unique<CommPacket>(p);
  out->reset();
  return out;
}

// The expected 24 bytes are 2 + 2 + 4 + 4 + 8 + 4: number 2, type 1 and size 8 (all little-endian
// in head), then length 3. After those come all 8 bytes of the buffer and a final four-byte field,
// whose first byte must be zero.
TEST(ColumnImage, ValueOnlyLayoutIsExact) {
  char buf[8] = {'a', 'b', 'c', 0, 0, 0, 0, 'z'};
  int32_t len = 3;
  Column c(2, 1, buf, sizeof buf, &len);
  CommPacket p(0, 4096);
  c.load(&p);
  auto b = payload(p);
  ASSERT_EQ(b.size(), 2u + 2 + 4 + 4 + 8 + 4);
  const unsigned char head[] = {2, 0, 1, 0, 8, 0, 0, 0, 3, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(b.data(), head, sizeof head));
  EXPECT_EQ(0, std::memcmp(b.data() + 12, buf, 8));  // the whole buffer, not the length
  EXPECT_EQ(b[20], 0);
}

// A 300-byte name is bound with a maximum of 255. After the 20 bytes of the value part, both
// 16-bit words read 255, and exactly 255 name bytes follow. The total traces as 20 + 2 + 2 + 255 +
// 4 + 4 + 4 = 291.
TEST(ColumnImage, ClientFileNameIsCutToItsMaximum) {
  int32_t len = 0;
  char value[4] = {0};
  Column c(1, -2, value, sizeof value, &len);
  std::vector<unsigned char> name(300, 'n');
  int16_t nameLen = 300;
  uint32_t opts = 16;
  int32_t strLen = 7, ind = 0;
  c.bindToFile(name.data(), &nameLen, &opts, 255, &strLen, &ind);
  CommPacket p(0, 4096);
  c.load(&p);
  p.reset();
  p.skipBlock(2 + 2 + 4 + 4 + 4 + 4);
  EXPECT_EQ(p.next16(), 255);
  EXPECT_EQ(p.next16(), 255);
  p.skipBlock(255);
  EXPECT_EQ(p.nextu32(), 16u);
  EXPECT_EQ(p.next32(), 7);
  EXPECT_EQ(p.next32(), 0);
  EXPECT_FALSE(p.readPastEnd());
  EXPECT_EQ(static_cast<long>(p.length()), 16 + 4 + 4 + 255 + 12);
}

// The server Column is built from nothing but the image. It takes the number, size, file binding
// and name length from it, and allocated is 1 on the server side.
TEST(ColumnImage, ServerRoundTripWritesIntoTheClientsBuffers) {
  // Client binds a file column; the server builds its own copy from the image.
  int32_t clientLen = 0;
  char clientBuf[16] = {0};
  Column client(3, 1, clientBuf, sizeof clientBuf, &clientLen);
  unsigned char clientName[64] = "/tmp/out.bin";
  int16_t clientNameLen = 12;
  uint32_t clientOpts = 16;
  int32_t clientStrLen = 0, clientInd = 0;
  client.bindToFile(clientName, &clientNameLen, &clientOpts, 63, &clientStrLen, &clientInd);
  CommPacket bind(9, 4096);
  client.load(&bind);
  auto in = received(bind);
  Column server(in.get());
  EXPECT_EQ(server.getNumber(), 3);
  EXPECT_EQ(server.theSize, 16);
  EXPECT_EQ(server.boundToFile, 1);
  EXPECT_EQ(server.allocated, 1);
  EXPECT_EQ(*server.FileNameLength, 12);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(server.FileName)), "/tmp/out.bin");

  // A fetch on the server fills its buffers; its reply lands in the client's buffers,
  // twice in a row into the same ones.
  for (const char* value : {"first", "second!"}) {
    // Clears the whole 16-byte buffer first, so bytes from the previous round cannot show through.
    std::memset(server.theVariable, 0, 16);
    std::strcpy(static_cast<char*>(server.theVariable), value);
    *server.returnedSize = static_cast<int32_t>(std::strlen(value));
    *server.StringLength = 1234;
    *server.IndicatorValue = 0;
    CommPacket reply(0, 4096);
    server.load(&reply);
    auto r = received(reply);
    // The store writes the reply into the client's own buffers and length words. StringLength 1234
    // is a marker that proves that word travels. The file name must come through unchanged in both
    // rounds.
    client.store(r.get());
    EXPECT_FALSE(r->readPastEnd());
    EXPECT_STREQ(clientBuf, value);
    EXPECT_EQ(clientLen, static_cast<int32_t>(std::strlen(value)));
    EXPECT_EQ(clientStrLen, 1234);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(clientName), static_cast<size_t>(clientNameLen)),
              "/tmp/out.bin");
  }
}

// A hand-made image announces a size of one billion, with length 0 and no buffer bytes. The
// server's size may be no larger than the packet, and the packet must report the read past its
// end.
TEST(ColumnImage, AnnouncedSizeBeyondThePayloadIsNotAllocated) {
  CommPacket p(8, 4096);
  p.add(short{1});
  p.add(short{1});
  p.add(1000000000L);  // a gigabyte announced, nothing sent
  p.add(0L);
  auto in = received(p);
  Column c(in.get());
  EXPECT_LE(c.theSize, in->length());
  EXPECT_TRUE(in->readPastEnd());
}

// The server buffer is sized 4 by the first image. The later 10-byte image must fill only "0123",
// and its other 6 bytes must still be skipped, so that 77 is read from its own place.
TEST(ColumnImage, ServerBufferKeepsItsSizeWhenALaterImageIsLarger) {
  int32_t len = 4;
  char small[4] = {'w', 'x', 'y', 'z'};
  Column client(1, 1, small, sizeof small, &len);
  CommPacket bind(8, 4096);
  client.load(&bind);
  auto in = received(bind);
  Column server(in.get());
  ASSERT_EQ(server.theSize, 4);

  char big[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  int32_t bigLen = 10;
  Column larger(1, 1, big, sizeof big, &bigLen);
  CommPacket fetch(14, 4096);
  larger.load(&fetch);
  fetch.add(77L);  // a field after the image must still be read from its own place
  auto f = received(fetch);
  server.store(f.get());
  EXPECT_EQ(0, std::memcmp(server.theVariable, "0123", 4));
  EXPECT_EQ(f->next32(), 77);
}

// One client value per case, with the length word and buffer prefix the server must end up with.
struct ParamCase {
  const char* name;
  int32_t clientLength;      // the client's length word
  std::string value;         // the client's buffer
  int32_t expectServerLen;   // the server's length word afterwards
  std::string expectPrefix;  // what the server's buffer starts with
};

class ParameterValue : public ::testing::TestWithParam<ParamCase> {};

TEST_P(ParameterValue, TravelsAsTheServerExpects) {
  const ParamCase& c = GetParam();
  // Server binding of precision 10 (buffer of 110 bytes).
  Parameter clientDecl(1, 1, 12, 10, 0, nullptr, &const_cast<int32_t&>(c.clientLength));
  CommPacket bind(10, 4096);
  clientDecl.load(&bind);
  auto b = received(bind);
  Parameter server(b.get());
  ASSERT_EQ(server.capacity(), 110);

  std::string buf = c.value;
  // Adds a terminator, so the -3 case ("nts") has a terminated string for its length to be
  // measured from.
  buf.push_back('\0');
  int32_t len = c.clientLength;
  Parameter client(1, 1, 12, 10, 0, buf.data(), &len);
  int32_t len2 = 2;
  char second[] = "ok";
  Parameter client2(2, 1, 12, 10, 0, second, &len2);
  CommPacket exec(7, 4096);
  client.loadVariable(&exec);
  // A second parameter follows in the same request, as a 32-bit length 2 and then the bytes "ok".
  // In the cut150 case the server must skip the 40 bytes beyond its 110, or this one is read from
  // the wrong place.
  client2.loadVariable(&exec);
  auto e = received(exec);
  server.storeVariable(e.get());
  EXPECT_EQ(*server.pcbValue, c.expectServerLen);
  EXPECT_EQ(std::string(static_cast<char*>(server.theParameter), c.expectPrefix.size()), c.expectPrefix);
  // The next parameter of the same request is read from its own place.
  EXPECT_EQ(e->next32(), 2);
  char two[2];
  e->nextBlock(2, two);
  EXPECT_EQ(std::string(two, 2), "ok");
  EXPECT_FALSE(e->readPastEnd());
}

// How the cases trace: -1 stays -1 with nothing copied; -3 becomes the string's length, 5; 3
// copies just "abc" from "abcdef"; 110 fits exactly; 150 is cut to the 110-byte capacity.
INSTANTIATE_TEST_SUITE_P(
    Images, ParameterValue,
    ::testing::Values(ParamCase{"null", -1, "", -1, ""}, ParamCase{"nts", -3, "hello", 5, "hello"},
                      ParamCase{"exact", 3, "abcdef", 3, "abc"},
                      ParamCase{"fits110", 110, std::string(110, 'q'), 110, std::string(110, 'q')},
                      ParamCase{"cut150", 150, std::string(110, 'r') + std::string(40, 's'), 110,
                                std::string(110, 'r')}),
    [](const ::testing::TestParamInfo<ParamCase>& i) { return std::string(i.param.name); });

// The 18 bytes are number, type and SQL type as 16-bit words, precision as 32 bits, scale as 16,
// the client's length word as 32, and one more 16-bit word. That is the same order the hand-made
// image below uses.
TEST(ParameterImage, BindingImageIsEighteenBytesAndSetsTheLength) {
  int32_t len = 42;
  Parameter client(3, 4, 4, 10, 2, nullptr, &len);
  CommPacket p(10, 4096);
  client.load(&p);
  EXPECT_EQ(p.length(), 18);
  auto in = received(p);
  Parameter server(in.get());
  EXPECT_EQ(server.getNumber(), 3);
  EXPECT_EQ(server.theType, 4);
  EXPECT_EQ(server.theSqlType, 4);
  EXPECT_EQ(server.cbParamDef, 10);
  EXPECT_EQ(server.ibScale, 2);
  EXPECT_EQ(*server.pcbValue, 42);
}

// The precision is close to the int32 maximum. The capacity must still be positive and no more
// than one payload plus 100.
TEST(ParameterImage, HugePrecisionGetsABoundedBuffer) {
  CommPacket p(10, 4096);
  p.add(short{1});
  p.add(short{1});
  p.add(short{12});
  p.add(2147483547L);
  p.add(short{0});
  p.add(0L);
  p.add(short{0});
  auto in = received(p);
  Parameter server(in.get());
  EXPECT_LE(server.capacity(), static_cast<int32_t>(kCommMaxPayload) + 100);
  EXPECT_GT(server.capacity(), 0);
}

// The declaration carries MaxFileNameLength 8 to the server, and allocateFileBindings gives the
// server its own file fields. The 16-character name from the client arrives as its first 8
// characters, "/tmp/a-l". The trailing 99 proves the other 8 bytes were skipped.
TEST(ParameterImage, FileNameRoundTripIsCutAtTheServersMaximum) {
  int32_t len = 0;
  Parameter decl(1, 1, -98, 0, 0, nullptr, &len);
  decl.MaxFileNameLength = 8;
  CommPacket bind(11, 4096);
  decl.load(&bind);
  auto b = received(bind);
  Parameter server(b.get());
  server.allocateFileBindings();
  EXPECT_EQ(*server.FileOptions, 2u);  // read, so the file can be bound at once

  unsigned char name[] = "/tmp/a-long-name";
  int16_t nameLen = 16;
  uint32_t opts = 2;
  int32_t ind = 0;
  Parameter client(1, -98, name, &nameLen, &opts, 64, &ind);
  CommPacket exec(7, 4096);
  client.loadFileName(&exec);
  exec.add(99L);
  auto e = received(exec);
  server.storeFileName(e.get());
  EXPECT_EQ(*server.FileNameLength, 8);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(server.FileName)), "/tmp/a-l");
  EXPECT_EQ(e->next32(), 99);
}

// Client-side bindings point at the caller's value and length word. Destroying them must leave
// both untouched.
TEST(ParameterImage, DestroyingClientBindingsLeavesTheCallersBuffers) {
  char value[] = "keep";
  int32_t len = 4;
  { Parameter p(1, 1, 1, 4, 0, value, &len); }
  { Column c(1, 1, value, sizeof value, &len); }
  EXPECT_STREQ(value, "keep");
  EXPECT_EQ(len, 4);
}

}  // namespace

namespace {

// Random images: whatever the bytes say, reading them stays inside the packet and the
// server's buffers stay within what the packet could carry.
TEST(BindingImages, RandomBytesAreReadSafely) {
  // A linear congruential generator with a fixed seed, so every run sees the same bytes. Each byte
  // is bits 16 to 23 of the state.
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<unsigned char>(seed >> 16);
  };
  for (int round = 0; round < 2000; ++round) {
    CommPacket p(0, 4096);
    // Images from 0 to 96 bytes long, so every cut-off point of the headers is reached.
    const int n = round % 97;
    for (int i = 0; i < n; ++i) {
      unsigned char b = next();
      p.add(1L, &b);
    }
    auto in = std::make_unique<CommPacket>(p);
    Column c(in.get());
    EXPECT_LE(c.theSize, std::max<long>(in->length(), 0));
    in->reset();
    Parameter par(in.get());
    EXPECT_LE(par.capacity(), static_cast<int32_t>(kCommMaxPayload) + 100);
    // Reads on from wherever the Parameter constructor left the cursor, so the store also runs on
    // exhausted or misaligned input.
    par.storeVariable(in.get());
    EXPECT_LE(*par.pcbValue, par.capacity());
    par.storeFileName(in.get());
    EXPECT_LE(*par.FileNameLength, std::max<int16_t>(par.MaxFileNameLength, 0));
    in->reset();
    // The Column is read again from the start, this time as a reply into its own buffers. Its name
    // length is checked only when it owns its file fields.
    c.store(in.get());
    if (c.allocated == 1) {
      EXPECT_LE(*c.FileNameLength, c.MaxFileNameLength);
    }
  }
}

}  // namespace
