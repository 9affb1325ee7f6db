// Tests of the audio header readers: the attribute record's byte order, the byte streams over
// a file and over a locator double, the format dispatch, and the WAVE, AIFF, AU, MIDI and MPEG
// readers on headers built here byte by byte and on files made by sox and ffmpeg.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "audf_int.h"
#include "kmxapi.h"

using namespace kmx::audf;
using Bytes = std::vector<unsigned char>;

// The database server's locator calls: locator 7 stands for gLocator, others are unknown
// (exported: the libraries the entries' tests load resolve them here too).
Bytes gLocator;

extern "C" {
// Stands in for the server's locator length call. Only the locator value 7 is known, and it
// reports the size of gLocator. Any other value, or a null pointer, gets SQLUDF_RC_BAD_LOCATOR,
// which aOpenLocHeaders turns into kTooShort for the unknown locator 8 further down.
KMX_API int32_t sqludf_length(const sqludf_locator* loc, int64_t* length) {
  if (loc == nullptr || *loc != 7) return SQLUDF_RC_BAD_LOCATOR;
  *length = static_cast<int64_t>(gLocator.size());
  return SQLUDF_RC_OK;
}
// Stands in for the server's substring read. start is 1-based, as in SQL. The returned count is
// the smaller of n and what remains after start, so reading past the end yields a short read or
// none rather than an error. Example: 40 bytes, start 35, n 8 gives from 34 and 6 bytes returned.
KMX_API int32_t sqludf_substr(const sqludf_locator* loc, int64_t start, int64_t n, unsigned char* buffer,
                              int64_t* returned) {
  if (loc == nullptr || *loc != 7 || start < 1 || n < 0) return SQLUDF_RC_BAD_LOCATOR;
  const int64_t size = static_cast<int64_t>(gLocator.size());
  // Clamps a start beyond the end to the size, so that size - from is 0 and never negative.
  const int64_t from = start - 1 < size ? start - 1 : size;
  *returned = n < size - from ? n : size - from;
  // Copies only when something is returned, so a read of an empty gLocator never touches its
  // storage or the buffer.
  if (*returned > 0) std::memcpy(buffer, gLocator.data() + from, static_cast<size_t>(*returned));
  return SQLUDF_RC_OK;
}
}

namespace {

// The one locator value the two doubles above recognise; readBoth and the stream tests pass its
// address.
const sqludf_locator kLoc = 7;

// ---- byte builders ------------------------------------------------------------------------

void put(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }
// Writes the low 16 bits high byte first. For example 0x1234 gives 12 34; the casts drop any
// higher bits.
void be16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<unsigned char>(v >> 8));
  b.push_back(static_cast<unsigned char>(v));
}
// Writes the high half before the low half, so 0x12345678 gives 12 34 56 78.
void be32(Bytes& b, uint32_t v) {
  be16(b, v >> 16);
  be16(b, v & 0xFFFF);
}
// Writes the low byte first, so 0x1234 gives 34 12.
void le16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<unsigned char>(v));
  b.push_back(static_cast<unsigned char>(v >> 8));
}
// Writes the low half first, so 0x12345678 gives 78 56 34 12.
void le32(Bytes& b, uint32_t v) {
  le16(b, v & 0xFFFF);
  le16(b, v >> 16);
}
// Only grows a buffer with zeros; a buffer already at least to bytes long is left as it is.
void pad(Bytes& b, size_t to) {
  if (b.size() < to) b.resize(to, 0);
}

// A RIFF WAVE file: "fmt " then the given chunks; le false writes every number big-endian.
Bytes wave(uint16_t channels, uint32_t rate, uint16_t bits, uint32_t dataLength, const Bytes& beforeData = {},
           bool le = true) {
  // Picking the writers once lets the same layout be produced in either byte order, for the
  // big-endian case the reader must still accept.
  auto w16 = le ? le16 : be16;
  auto w32 = le ? le32 : be32;
  // Bytes per sample frame. For example 2 channels of 16 bits give 4, and at 44100 Hz bytes per
  // second are 176400.
  const uint16_t align = static_cast<uint16_t>(channels * bits / 8);
  Bytes b;
  put(b, "RIFF");
  // The RIFF length counts everything after its own 8 bytes: "WAVE" (4), the fmt chunk header (8)
  // and body (16), and the data chunk header (8), which make 36, plus any extra chunks and the
  // data.
  w32(b, 36 + static_cast<uint32_t>(beforeData.size()) + dataLength);
  put(b, "WAVEfmt ");
  // A 16-byte fmt body with format tag 1, plain PCM.
  w32(b, 16);
  w16(b, 1);
  w16(b, channels);
  w32(b, rate);
  w32(b, rate * align);
  w16(b, align);
  w16(b, bits);
  // Extra chunks go between "fmt " and "data", so the data chunk no longer sits at the 44-byte
  // offset and the reader has to walk the chunks to find it.
  b.insert(b.end(), beforeData.begin(), beforeData.end());
  put(b, "data");
  w32(b, dataLength);
  // Zero samples of the full claimed length. Duration is expected as dataLength divided by bytes
  // per second, for example 1764000 / 176400 = 10 s.
  b.resize(b.size() + dataLength, 0);
  return b;
}

// Sets the length of the chunk "data" of a little-endian WAVE file.
void setDataLength(Bytes& b, uint32_t v) {
  // Walks the chunks from offset 12, after "RIFF", its length and "WAVE". Each chunk takes 8
  // header bytes plus its body, padded to an even size. If no "data" chunk header fits in the
  // buffer, the function returns without changing anything.
  for (size_t o = 12; o + 8 <= b.size();) {
    if (std::memcmp(b.data() + o, "data", 4) == 0) {
      for (int i = 0; i < 4; ++i) b[o + 4 + i] = static_cast<unsigned char>(v >> (8 * i));
      return;
    }
    // Builds the little-endian length. The top byte is widened to uint32_t first, so shifting it
    // by 24 cannot overflow an int.
    const uint32_t len = b[o + 4] | b[o + 5] << 8 | b[o + 6] << 16 | uint32_t{b[o + 7]} << 24;
    // An odd body takes one pad byte, so a 3-byte chunk moves the walk on by 12 bytes.
    o += 8 + len + (len & 1);
  }
}

// An AIFF file: FORM, the given chunks, padded to at least 8000 bytes.
Bytes aiff(const Bytes& chunks) {
  // The FORM length covers the "AIFF" id (4) and the chunks.
  Bytes b;
  put(b, "FORM");
  be32(b, 4 + static_cast<uint32_t>(chunks.size()));
  put(b, "AIFF");
  b.insert(b.end(), chunks.begin(), chunks.end());
  // Padding to 8000 bytes keeps the object clear of the minimum length below which the dispatch
  // tests expect kTooShort.
  pad(b, 8000);
  return b;
}

// An 18-byte COMM body: channels (2), a fixed frame count of 1000 (4), bits (2) and a 10-byte
// extended-precision rate. The AIFF tests expect duration 0 whatever the frame count.
Bytes comm(uint16_t channels, uint16_t bits, const Bytes& rate80) {
  Bytes b;
  put(b, "COMM");
  be32(b, 18);
  be16(b, channels);
  be32(b, 1000);
  be16(b, bits);
  b.insert(b.end(), rate80.begin(), rate80.end());
  return b;
}

// Ten bytes that the ExtendedFloat test expects convert_fr_IEEE_754 to read as 44100.0.
const Bytes kRate44100 = {0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0};

// Six 4-byte fields make a 24-byte header. The signature is always written big-endian, while the
// header offset, data size, encoding, rate and channels follow le.
Bytes au(uint32_t magic, uint32_t headerSize, uint32_t encoding, uint32_t rate, uint32_t channels,
         uint32_t dataBytes, bool le = false) {
  auto w32 = le ? le32 : be32;
  Bytes b;
  be32(b, magic);
  w32(b, headerSize);
  w32(b, dataBytes);
  w32(b, encoding);
  w32(b, rate);
  w32(b, channels);
  // A header size above 24 adds zero bytes up to it. A smaller one, such as 16, leaves the 24
  // bytes already written, so the object still holds all six fields.
  pad(b, headerSize);
  b.resize(b.size() + dataBytes, 0);
  return b;
}

// A variable-length quantity.
void vlq(Bytes& b, uint32_t v) {
  // Splits v into 7-bit groups, least significant first. Every group but the lowest gets the
  // continuation bit 0x80, and the groups are then emitted in reverse. Example: 960 = 7 x 128 + 64
  // gives 87 40. Five bytes cover 32 bits.
  unsigned char t[5];
  int n = 0;
  t[n++] = v & 0x7F;
  while ((v >>= 7) != 0) t[n++] = static_cast<unsigned char>(0x80 | (v & 0x7F));
  while (n > 0) b.push_back(t[--n]);
}

// A MIDI file of the given division bytes and track bodies (each without its end of track).
Bytes midi(unsigned char h, unsigned char l, const std::vector<Bytes>& tracks, bool endOfTrack = true) {
  // Header length 6, then the file format (1 for several tracks, else 0), the track count, and the
  // two division bytes exactly as given.
  Bytes b;
  put(b, "MThd");
  be32(b, 6);
  be16(b, tracks.size() > 1 ? 1 : 0);
  be16(b, static_cast<uint32_t>(tracks.size()));
  b.push_back(h);
  b.push_back(l);
  // Each track is copied so that the end-of-track event (delta 0, FF 2F 00) can be appended
  // without changing the caller's vector. The MTrk length then counts that event as well.
  for (Bytes t : tracks) {
    if (endOfTrack) t.insert(t.end(), {0x00, 0xFF, 0x2F, 0x00});
    put(b, "MTrk");
    be32(b, static_cast<uint32_t>(t.size()));
    b.insert(b.end(), t.begin(), t.end());
  }
  return b;
}

// A meta event: delta, FF, type, a variable-length text length, and the text. The tests use type 3
// for track names, 4 for instrument names and 1 for plain text.
void metaText(Bytes& t, uint32_t delta, unsigned char type, const std::string& text) {
  vlq(t, delta);
  t.push_back(0xFF);
  t.push_back(type);
  vlq(t, static_cast<uint32_t>(text.size()));
  put(t, text);
}

// A set-tempo meta event carrying microseconds per quarter note in three big-endian bytes.
void tempo(Bytes& t, uint32_t delta, uint32_t usPerQuarter) {
  vlq(t, delta);
  t.insert(t.end(), {0xFF, 0x51, 0x03});
  t.push_back(static_cast<unsigned char>(usPerQuarter >> 16));
  t.push_back(static_cast<unsigned char>(usPerQuarter >> 8));
  t.push_back(static_cast<unsigned char>(usPerQuarter));
}

// Always writes a full status byte; running status is written by hand where a test needs it.
void note(Bytes& t, uint32_t delta, unsigned char status, unsigned char key, unsigned char velocity) {
  vlq(t, delta);
  t.insert(t.end(), {status, key, velocity});
}

// One MPEG audio frame: header fields, filled to its length with zeros.
Bytes frame(unsigned id, unsigned layer, unsigned bitrateIndex, unsigned freqIndex, unsigned padding,
            unsigned mode, uint32_t length) {
  // The top 12 bits are all set, so none of these frames has the "FF E0" prefix the dispatch
  // rejects as MPEG-2.5. id is 1 for MPEG-1 and 0 for MPEG-2. Layer n is coded as 4 - n. Bit 16
  // set means no CRC follows. The bit-rate, frequency, padding and mode fields sit in their
  // standard places.
  const uint32_t v = 0xFFF00000u | (id << 19) | ((4 - layer) << 17) | (1u << 16) | (bitrateIndex << 12) |
                     (freqIndex << 10) | (padding << 9) | (mode << 6);
  Bytes b;
  be32(b, v);
  // length must be at least 4, or the resize would cut into the header.
  b.resize(length, 0);
  return b;
}

// Takes a by value and appends b to that copy.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes repeat(const Bytes& one, int n) {
  Bytes b;
  for (int i = 0; i < n; ++i) b.insert(b.end(), one.begin(), one.end());
  return b;
}

// ---- running the readers ------------------------------------------------------------------

class TempDir {
 public:
  // mkdtemp fills in the XXXXXX in place. If it fails, path_ stays empty and the destructor
  // removes nothing.
  TempDir() {
    char root[] = "/tmp/aparseXXXXXX";
    if (::mkdtemp(root) != nullptr) path_ = root;
  }
  ~TempDir() {
    // Removes the directory and everything in it through the shell; the path is quoted in single
    // quotes.
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  // The temporary ofstream is closed, and so flushed, at the end of the full expression, so the
  // file is complete before its path is returned.
  std::string file(const std::string& name, const Bytes& bytes) const {
    const std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct Result {
  int rc;
  TAVOAudioAttrs a;
};

// Reads bytes through the file road and the locator road; both must agree.
Result readBoth(const Bytes& bytes) {
  // One directory, static for the whole run, shared by every call and removed at exit. Each call
  // overwrites its file "in".
  static TempDir dir;
  Result file{}, loc{};
  file.rc = aOpenFileHeaders(dir.file("in", bytes).c_str(), &file.a);
  // The locator double reads gLocator, so it must hold the same bytes before the locator read
  // starts.
  gLocator = bytes;
  loc.rc = aOpenLocHeaders(&kLoc, &loc.a);
  // Both reads must end with the same code. Their records are compared byte for byte only when
  // both succeed; the record is packed, so every byte belongs to a field.
  EXPECT_EQ(file.rc, loc.rc);
  if (file.rc == 0 && loc.rc == 0) {
    EXPECT_EQ(std::memcmp(&file.a, &loc.a, sizeof file.a), 0);
  }
  // The file read's result stands for both.
  return file;
}

// Bounded by the 12-byte field, so a name without a NUL does not read past the record.
std::string format(const TAVOAudioAttrs& a) { return std::string(a.cFormat, strnlen(a.cFormat, 12)); }

// ---- the record -----------------------------------------------------------------------------

TEST(AudioRecord, ConversionIsItsOwnInverseAndLeavesTheArrays) {
  DBaPrepareAttrs(nullptr);  // nothing to do, no failure
  TAVOAudioAttrs a;
  // Each byte differs from its neighbours (i x 7 modulo 256), so reversing any 2- or 4-byte field
  // changes it.
  for (size_t i = 0; i < sizeof a; ++i)
    reinterpret_cast<unsigned char*>(&a)[i] = static_cast<unsigned char>(i * 7);
  TAVOAudioAttrs before = a;
  DBaPrepareAttrs(&a);
  // The first 24 bytes are the numeric fields, since sTrackNames begins at offset 24. On a
  // little-endian host the conversion changes them.
  EXPECT_NE(std::memcmp(&a, &before, 24), 0);
  // The name and format arrays, everything from offset 24 on, are not touched.
  EXPECT_EQ(std::memcmp(a.sTrackNames, before.sTrackNames, sizeof a - 24), 0);
  DBaPrepareAttrs(&a);
  EXPECT_EQ(std::memcmp(&a, &before, sizeof a), 0);
}

TEST(AudioRecord, ExchangeFormDurationReadsSixty) {
  TAVOAudioAttrs a;
  std::memset(&a, 0, sizeof a);
  const unsigned char d[4] = {0, 0, 0, 0x3C};
  // Offset 8 is ulDuration in big-endian exchange form: 00 00 00 3C reads as 60 once converted.
  std::memcpy(reinterpret_cast<unsigned char*>(&a) + 8, d, 4);
  const unsigned char r[2] = {0x01, 0x02};
  // Offset 16 is usNumChannels: 01 02 reads as 0x0102, that is 258.
  std::memcpy(reinterpret_cast<unsigned char*>(&a) + 16, r, 2);
  DBaPrepareAttrs(&a);
  EXPECT_EQ(a.ulDuration, 60u);
  EXPECT_EQ(a.usNumChannels, 0x0102);
}

// ---- the streams ----------------------------------------------------------------------------

// A stream over the locator double with a small buffer, so that values straddle refills.
TEST(AudioStream, ValuesStraddlingARefillKeepTheirBytes) {
  gLocator.clear();
  for (int i = 0; i < 40; ++i) gLocator.push_back(static_cast<unsigned char>(i));
  Ilocatorstream s(&kLoc);
  // An 8-byte buffer, so the reads below cross refills.
  ASSERT_EQ(s.open(8), 0);
  unsigned char six[6];
  ASSERT_EQ(s.get_bytes(six, 6), 6u);      // 0..5; two bytes stay in the buffer
  // The stream reads big-endian by default. The value joins bytes 6 and 7 kept from the first fill
  // with bytes 8 and 9 from the next.
  EXPECT_EQ(s.get_uint32(), 0x06070809u);  // 6,7 kept, 8,9 fetched
  EXPECT_EQ(s.get_uint16(), 0x0A0Bu);
  s.set_swap();
  // After set_swap the reads are little-endian: bytes 12 to 15 give 0x0F0E0D0C.
  EXPECT_EQ(s.get_uint32(), 0x0F0E0D0Cu);  // little-endian across the next refill
  // look_ahead shows buffered bytes without consuming them; the later skip still starts at byte
  // 16.
  const unsigned char* p = s.look_ahead(8);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[0], 16);
  EXPECT_EQ(p[7], 23);
  // A look-ahead longer than the 8-byte buffer gives null instead of refilling.
  EXPECT_EQ(s.look_ahead(9), nullptr);  // more than the buffer
  EXPECT_FALSE(s.eos());
  // skip_bytes returns how many bytes it really passed: bytes 16 to 39, 24 in all, before the end
  // stopped it.
  EXPECT_EQ(s.skip_bytes(100), 24u);  // 16..39, then the end
  EXPECT_TRUE(s.eos());
  // curbyte is the absolute position in the object, not the position in the buffer.
  EXPECT_EQ(s.curbyte(), 40u);
}

TEST(AudioStream, ReadsAtTheEndTakeZerosAndSetTheFlag) {
  gLocator = {0xAA, 0xBB, 0xCC};
  Ilocatorstream s(&kLoc);
  ASSERT_EQ(s.open(512), 0);
  // The missing fourth byte reads as zero, and reaching the end sets eos.
  EXPECT_EQ(s.get_uint32(), 0xAABBCC00u);
  EXPECT_TRUE(s.eos());
  // Once at the end, every read gives zero.
  EXPECT_EQ(s.get_uint16(), 0u);
  EXPECT_EQ(s.look_ahead(1), nullptr);
}

TEST(AudioStream, FileStreamRefillsFromTheFile) {
  TempDir dir;
  Bytes b;
  for (int i = 0; i < 1000; ++i) b.push_back(static_cast<unsigned char>(i));
  FILE* f = std::fopen(dir.file("s", b).c_str(), "rb");
  ASSERT_NE(f, nullptr);
  {
    Ifilestream s(f);
    // A 7-byte buffer, so 1000 bytes need about 143 refills. The count and the sum show that every
    // byte arrives once.
    ASSERT_EQ(s.open(7), 0);
    uint32_t sum = 0, n = 0;
    unsigned char c;
    while (s.get_bytes(&c, 1) == 1) sum += c, ++n;
    EXPECT_EQ(n, 1000u);
    uint32_t expect = 0;
    for (int i = 0; i < 1000; ++i) expect += static_cast<unsigned char>(i);
    EXPECT_EQ(sum, expect);
    EXPECT_TRUE(s.eos());
  }
  // The stream's block closes before fclose, so the stream never outlives its FILE.
  std::fclose(f);
}

// ---- dispatch -------------------------------------------------------------------------------

TEST(AudioDispatch, ShortAndUnknownContent) {
  struct Case {
    const char* what;
    Bytes bytes;
    int rc;
  };
  // A WAVE object of 8044 bytes cut to 7999 or 3000 bytes: even a well-formed header is refused as
  // kTooShort under 8000 bytes.
  Bytes wave7999 = wave(2, 44100, 16, 8000);
  wave7999.resize(7999);
  Bytes wave3000 = wave(2, 44100, 16, 8000);
  wave3000.resize(3000);
  // Three- and zero-byte objects are too short to judge. "FF E0" and plain text are unknown
  // signatures. A RIFF header with "AVI " in place of "WAVE" gives kNoName.
  const Case cases[] = {
      {"three bytes", {'R', 'I', 'F'}, kTooShort},
      {"empty", {}, kTooShort},
      {"WAVE of 7999 bytes", wave7999, kTooShort},
      {"WAVE of 3000 bytes", wave3000, kTooShort},
      {"FF E0: MPEG-2.5 sync", {0xFF, 0xE0, 0x00, 0x00, 0, 0, 0, 0}, kUnknown},
      {"text", {'h', 'e', 'l', 'l', 'o', '\n'}, kUnknown},
      {"RIFF without WAVE",
       [] {
         Bytes b = wave(2, 44100, 16, 8000);
         // Offset 8 holds the RIFF form type.
         std::memcpy(b.data() + 8, "AVI ", 4);
         return b;
       }(),
       kNoName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(readBoth(c.bytes).rc, c.rc);
  }
}

TEST(AudioDispatch, FilesThatCannotBeOpened) {
  TempDir dir;
  TAVOAudioAttrs a;
  // A null name gives kNoName. A missing path, a directory and a symbolic link give kCannotOpen,
  // while the file the link points to opens.
  EXPECT_EQ(aOpenFileHeaders(nullptr, &a), kNoName);
  EXPECT_EQ(aOpenFileHeaders((dir.path() + "/missing").c_str(), &a), kCannotOpen);
  EXPECT_EQ(aOpenFileHeaders(dir.path().c_str(), &a), kCannotOpen);  // a directory
  const std::string target = dir.file("t.wav", wave(2, 44100, 16, 8000));
  // The link points at a valid WAVE file, so only the link itself can be the reason it is refused.
  ASSERT_EQ(::symlink(target.c_str(), (dir.path() + "/link.wav").c_str()), 0);
  EXPECT_EQ(aOpenFileHeaders((dir.path() + "/link.wav").c_str(), &a), kCannotOpen);
  EXPECT_EQ(aOpenFileHeaders(target.c_str(), &a), 0);
  const sqludf_locator unknown = 8;
  // The double refuses locator 8, and the reader reports that as kTooShort.
  EXPECT_EQ(aOpenLocHeaders(&unknown, &a), kTooShort);
}

// ---- WAVE and AIFF ----------------------------------------------------------------------------

TEST(AudioWave, Headers) {
  // A LIST body of 26 bytes: "INFO" (4), "ISFT" (4), its length (4), and 13 characters with a NUL
  // (14).
  Bytes list;  // the LIST chunk ffmpeg writes between "fmt " and "data"
  put(list, "LIST");
  // The LIST length counts only its body.
  le32(list, 26);
  put(list, "INFOISFT");
  le32(list, 14);
  put(list, "Lavf59.27.100");
  list.push_back(0);
  // A 3-byte body with one pad byte, so the chunk after it starts 12 bytes on.
  Bytes odd;  // a chunk of odd length, padded
  put(odd, "junk");
  le32(odd, 3);
  odd.insert(odd.end(), {1, 2, 3, 0});
  struct Case {
    const char* what;
    Bytes bytes;
    uint16_t channels;
    uint32_t rate, bytesPerSec, duration;
    uint16_t align, bits;
  };
  // Expected values follow from the builder. For example, 1 channel at 8000 Hz and 8 bits gives
  // 8000 bytes per second, and 24000 / 8000 = 3 s. 8000 bytes at 176400 per second give 0 whole
  // seconds. The big-endian file gives 22050 x 4 = 88200 and 882000 / 88200 = 10.
  const Case cases[] = {
      {"44-byte header, 10 s", wave(2, 44100, 16, 1764000), 2, 44100, 176400, 10, 4, 16},
      {"LIST chunk at 36", wave(2, 44100, 16, 1764000, list), 2, 44100, 176400, 10, 4, 16},
      {"odd chunk at 36", wave(1, 8000, 8, 24000, odd), 1, 8000, 8000, 3, 1, 8},
      {"8 channels, 48000 Hz", wave(8, 48000, 16, 1536000), 8, 48000, 768000, 2, 16, 16},
      {"data shorter than a second", wave(2, 44100, 16, 8000), 2, 44100, 176400, 0, 4, 16},
      {"written big-endian", wave(2, 22050, 16, 882000, {}, false), 2, 22050, 88200, 10, 4, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result r = readBoth(c.bytes);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(format(r.a), "WAVE");
    EXPECT_EQ(r.a.usNumChannels, c.channels);
    EXPECT_EQ(r.a.ulSamplingRate, c.rate);
    EXPECT_EQ(r.a.ulBytesPerSec, c.bytesPerSec);
    EXPECT_EQ(r.a.ulDuration, c.duration);
    EXPECT_EQ(r.a.usAlignValue, c.align);
    EXPECT_EQ(r.a.usBitsPerSample, c.bits);
    // A WAVE file sets no MIDI track count.
    EXPECT_EQ(r.a.usNumTracks, 0);
  }
}

// A WAVE header no file can hold is refused; a data length past the end of the object counts
// only the bytes that are there.
TEST(AudioWave, DamagedHeadersAreRefusedOrBounded) {
  Bytes claim = wave(2, 22050, 16, 282240);  // 3.2 s
  // Offsets 40 to 43 hold the data length in the 44-byte layout: F0 FF FF FF little-endian is
  // 0xFFFFFFF0. Only the 282240 bytes present count: 282240 / 88200 = 3.2, read as 3.
  claim[40] = 0xF0, claim[41] = claim[42] = claim[43] = 0xFF;
  Bytes cut = wave(2, 22050, 16, 282240);
  // 282284 bytes x 6 / 10 = 169370, less the 44-byte header, leaves 169326 bytes of data: 1.9 s,
  // read as 1.
  cut.resize(cut.size() * 6 / 10);  // 169370 bytes: 169326 of data, 1.9 s
  // A 12-byte LIST chunk moves "data" to offset 56. Cutting the data to 352800 + 100 bytes leaves
  // 2 s at 176400 bytes per second.
  Bytes listClaim = wave(2, 44100, 16, 1764000, [] {
    Bytes l;
    put(l, "LIST");
    le32(l, 4);
    put(l, "INFO");
    return l;
  }());
  // 44 header bytes, the 12-byte LIST chunk, 2 s of data (352800 bytes) and 100 more.
  listClaim.resize(44 + 12 + 352800 + 100);  // 2 s and a little behind the LIST chunk
  // setDataLength walks past the LIST chunk to reach the data length.
  setDataLength(listClaim, 0xFFFFFFF0u);
  struct Case {
    const char* what;
    Bytes bytes;
    int rc;
    uint32_t duration;
  };
  // No channels, or a rate of 0 (with bytes per second 0 as well), gives kMalformed instead of a
  // record.
  const Case cases[] = {
      {"data claims 0xFFFFFFF0 bytes", claim, 0, 3},
      {"cut to 60 %", cut, 0, 1},
      {"claim behind a LIST chunk", listClaim, 0, 2},
      {"no channel", wave(0, 22050, 16, 88200), kMalformed, 0},
      {"rate and bytes per second 0", wave(2, 0, 16, 88200), kMalformed, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result r = readBoth(c.bytes);
    ASSERT_EQ(r.rc, c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(r.a.ulDuration, c.duration);
    }
  }
}

// A junk chunk of 9008 bytes at offset 36 pushes "data" past the first 8000 bytes. The fmt values
// are still read, but the duration stays 0.
TEST(AudioWave, NoDataChunkInThePrefixGivesDurationZero) {
  Bytes big;
  put(big, "junk");
  // 9000 is even, so the chunk needs no pad byte.
  le32(big, 9000);
  big.resize(big.size() + 9000, 0);
  const Result r = readBoth(wave(2, 44100, 16, 1764000, big));
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.a.ulDuration, 0u);
  EXPECT_EQ(r.a.ulSamplingRate, 44100u);
}

TEST(AudioAiff, Headers) {
  Bytes odd;
  put(odd, "COMT");
  be32(odd, 3);
  odd.insert(odd.end(), {1, 2, 3, 0});
  Bytes nan = {0x7F, 0xFF, 0xC0, 0, 0, 0, 0, 0, 0, 0};
  Bytes negative = kRate44100;
  negative[0] |= 0x80;
  // The reader is expected to recover 2 channels and 16 bits even when these two fields are
  // little-endian.
  Bytes reversedComm;  // channels and bits written little-endian
  put(reversedComm, "COMM");
  be32(reversedComm, 18);
  le16(reversedComm, 2);
  be32(reversedComm, 1000);
  le16(reversedComm, 16);
  reversedComm.insert(reversedComm.end(), kRate44100.begin(), kRate44100.end());
  // Stepping over a body of 0xFFFFFFF8 bytes plus its 8-byte header would wrap a 32-bit offset
  // back to where it started. The expected zeros show that the COMM chunk behind it is not
  // reached, and that the read still ends with 0.
  Bytes looping;  // a chunk whose length would wrap a 32-bit offset
  put(looping, "ANNO");
  be32(looping, 0xFFFFFFF8u);
  struct Case {
    const char* what;
    Bytes bytes;
    uint16_t channels, bits;
    uint32_t rate;
  };
  // An odd-length COMT chunk followed by COMM, so the COMM chunk is only found if the pad byte is
  // honoured.
  Bytes oddThenComm = odd;
  const Bytes c44 = comm(2, 16, kRate44100);
  oddThenComm.insert(oddThenComm.end(), c44.begin(), c44.end());
  Bytes loopThenComm = looping;
  loopThenComm.insert(loopThenComm.end(), c44.begin(), c44.end());
  // Whenever COMM is not reached, the record holds zeros and the code is still 0. AIFF never sets
  // a duration.
  const Case cases[] = {
      {"COMM first", aiff(c44), 2, 16, 44100},
      {"after a chunk of odd length", aiff(oddThenComm), 2, 16, 44100},
      {"fields reversed", aiff(reversedComm), 2, 16, 44100},
      {"chunk length 0xFFFFFFF8", aiff(loopThenComm), 0, 0, 0},
      {"no COMM", aiff(odd), 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result r = readBoth(c.bytes);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(format(r.a), "AIFF");
    EXPECT_EQ(r.a.usNumChannels, c.channels);
    EXPECT_EQ(r.a.usBitsPerSample, c.bits);
    EXPECT_EQ(r.a.ulSamplingRate, c.rate);
    EXPECT_EQ(r.a.ulDuration, 0u);
  }
}

// A "COMM" chunk of no channel, or of a rate no 32-bit number holds, describes no sound.
TEST(AudioAiff, ImpossibleCommIsRefused) {
  Bytes nan = {0x7F, 0xFF, 0xC0, 0, 0, 0, 0, 0, 0, 0};
  Bytes negative = kRate44100;
  negative[0] |= 0x80;
  // The nan and negative rates, a rate of zero, and zero channels must each give kMalformed.
  const Bytes zero(10, 0);
  // Each chunk is built with comm() and wrapped to 8000 bytes by aiff().
  for (const Bytes& c : {comm(1, 8, nan), comm(1, 8, negative), comm(2, 16, zero), comm(0, 16, kRate44100)})
    EXPECT_EQ(readBoth(aiff(c)).rc, kMalformed);
}

TEST(AudioAiff, CommNotWhollyInsideThePrefixCountsAsAbsent) {
  Bytes filler;
  put(filler, "SSND");
  // Makes the SSND chunk fill the file to byte 7980: 12 (FORM header) + 8 (chunk header) + 7960.
  // The 26-byte COMM chunk then runs from 7980 to 8006, past the 8000-byte prefix.
  be32(filler, 8000 - 12 - 8 - 20);
  filler.resize(filler.size() + 8000 - 12 - 8 - 20, 0);
  Bytes chunks = filler;
  const Bytes c = comm(2, 16, kRate44100);
  chunks.insert(chunks.end(), c.begin(), c.end());
  const Result r = readBoth(aiff(chunks));
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.a.usNumChannels, 0);
  EXPECT_EQ(r.a.ulSamplingRate, 0u);
}

// The 10-byte extended-precision rate as the AIFF reader converts it; ten zero bytes give 0.0.
TEST(AudioAiff, ExtendedFloat) {
  EXPECT_EQ(convert_fr_IEEE_754(kRate44100.data()), 44100.0);
  const unsigned char zero[10] = {0};
  EXPECT_EQ(convert_fr_IEEE_754(zero), 0.0);
  // Ten bytes the reader is expected to read as 8000.0.
  const unsigned char r8000[10] = {0x40, 0x0B, 0xFA, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(convert_fr_IEEE_754(r8000), 8000.0);
}

// ---- AU -------------------------------------------------------------------------------------

TEST(AudioAu, Headers) {
  struct Case {
    const char* what;
    Bytes bytes;
    int rc;
    uint32_t rate, bytesPerSec, duration;
    uint16_t channels;
  };
  // A header built without data and then cut to its 4-byte signature.
  Bytes cut = au(0x2E736E64u, 24, 3, 8000, 1, 0);
  cut.resize(4);
  // Expected values by encoding. Encoding 3 is 16-bit linear: 8000 Hz, mono, 16000 bytes per
  // second, and 48000 / 16000 = 3 s. Encoding 2 is 8-bit: 2 channels at 8000 Hz give 16000, and
  // 32000 bytes make 2 s. Encoding 24 gives no bytes per second, so its duration stays 0.
  const Case cases[] = {
      {"16-bit mono, 3 s", au(0x2E736E64u, 24, 3, 8000, 1, 48000), 0, 8000, 16000, 3, 1},
      {"44-byte header", au(0x2E736E64u, 44, 3, 8000, 1, 48000), 0, 8000, 16000, 3, 1},
      {"2E 73 64 00", au(0x2E736400u, 24, 2, 8000, 2, 32000), 0, 8000, 16000, 2, 2},
      {"little-endian dns.", au(0x646E732Eu, 24, 1, 8000, 1, 16000, true), 0, 8000, 8000, 2, 1},
      {"little-endian 00 64 73 2E", au(0x0064732Eu, 24, 3, 16000, 2, 64000, true), 0, 16000, 64000, 1, 2},
      {"encoding 24 (G.722): no sample size", au(0x2E736E64u, 24, 24, 16000, 1, 48000), 0, 16000, 0, 0, 1},
      {"encoding 0", au(0x2E736E64u, 24, 0, 8000, 1, 48000), kMalformed, 0, 0, 0, 0},
      {"encoding 15", au(0x2E736E64u, 24, 15, 8000, 1, 48000), kMalformed, 0, 0, 0, 0},
      {"encoding 40", au(0x2E736E64u, 24, 40, 8000, 1, 48000), kMalformed, 0, 0, 0, 0},
      {"no channel", au(0x2E736E64u, 24, 3, 8000, 0, 48000), kMalformed, 0, 0, 0, 0},
      {"rate 0", au(0x2E736E64u, 24, 3, 0, 1, 48000), kMalformed, 0, 0, 0, 0},
      {"ends after its signature", cut, kTruncated, 0, 0, 0, 0},
      {"header size 16", au(0x2E736E64u, 16, 3, 8000, 1, 100), kMalformed, 0, 0, 0, 0},
      {"header beyond the data",
       [] {
         Bytes b = au(0x2E736E64u, 24, 3, 8000, 1, 40);
         // Sets the header offset's top byte, so the header claims to end far beyond the object.
         b[4] = 0x7F;
         return b;
       }(),
       kMalformed, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result r = readBoth(c.bytes);
    ASSERT_EQ(r.rc, c.rc);
    if (c.rc != 0) continue;
    EXPECT_EQ(format(r.a), "au");
    EXPECT_EQ(r.a.ulSamplingRate, c.rate);
    EXPECT_EQ(r.a.ulBytesPerSec, c.bytesPerSec);
    EXPECT_EQ(r.a.ulDuration, c.duration);
    EXPECT_EQ(r.a.usNumChannels, c.channels);
    // The AU reader fills neither the frame alignment nor the bits per sample.
    EXPECT_EQ(r.a.usAlignValue, 0);
    EXPECT_EQ(r.a.usBitsPerSample, 0);
  }
}

// ---- MIDI -----------------------------------------------------------------------------------

std::string slot(const TAVOAudioAttrs& a, bool instruments, size_t from, size_t n) {
  // The array slots are not terminated, so a slot is taken by position and length.
  const char* s = instruments ? a.sInstruments : a.sTrackNames;
  return std::string(s + from, n);
}

TEST(AudioMidi, DurationsAndDivisions) {
  Bytes piano;
  metaText(piano, 0, 3, "Piano");
  note(piano, 0, 0x90, 60, 64);
  note(piano, 960, 0x80, 60, 0);
  // At 96 ticks per quarter: 480 ticks at the default 500000 us make 2.5 s, then 480 ticks at
  // 250000 us make 1.25 s. The total of 3.75 s is read as 3.
  Bytes faster;  // a tempo change to 250000 us at tick 480
  metaText(faster, 0, 3, "Piano");
  note(faster, 0, 0x90, 60, 64);
  tempo(faster, 480, 250000);
  note(faster, 480, 0x80, 60, 0);
  // With division E7 28, E7 as a signed byte is -25 frames per second and 0x28 is 40 ticks per
  // frame, so 1000 ticks per second. 5000 ticks make 5 s.
  Bytes smpte;  // a span of 5000 ticks
  note(smpte, 0, 0x90, 60, 64);
  note(smpte, 5000, 0x80, 60, 0);
  // The expected 1 s fits the 288 ticks from the first note-on at tick 96 to the release at tick
  // 384: 3 quarters of 0.5 s, 1.5 s, read as 1.
  Bytes running;  // 90 3C 40, then 3E 40 without a status byte; release by velocity 0
  note(running, 96, 0x90, 0x3C, 0x40);
  vlq(running, 96);
  running.insert(running.end(), {0x3E, 0x40});
  vlq(running, 192);
  running.insert(running.end(), {0x3C, 0x00});
  // Status 0x90 is channel 1 and 0x99 is channel 10. The expected usNumChannels is 10, the highest
  // channel played, not the count of 2.
  Bytes channels;  // channels 1 and 10
  note(channels, 0, 0x90, 60, 64);
  note(channels, 0, 0x99, 36, 64);
  note(channels, 192, 0x89, 36, 0);
  note(channels, 0, 0x80, 60, 0);
  // Only a name event, so no note sounds: duration 0 and no channels.
  Bytes quiet;
  metaText(quiet, 0, 3, "nothing");
  // The note sounds until the text event at tick 960: 10 quarters, 5 s.
  Bytes noRelease;  // sounding notes, no release: the track's last tick ends them
  note(noRelease, 0, 0x90, 60, 64);
  metaText(noRelease, 960, 1, "end");
  // Three SysEx packets: an F0 of length 0, an F7 of length 2, then an F0 of length 2 continued by
  // an F7 of length 2. Each is passed over by its length, and the notes after them still give 5 s.
  Bytes sysex;  // a SysEx of length 0, then one in two packets, then notes
  sysex.insert(sysex.end(), {0x00, 0xF0, 0x00});
  vlq(sysex, 0);
  sysex.insert(sysex.end(), {0xF7, 0x02, 0x7E, 0xF7});
  sysex.insert(sysex.end(), {0x00, 0xF0, 0x02, 0x41, 0x10});
  sysex.insert(sysex.end(), {0x00, 0xF7, 0x02, 0x42, 0xF7});
  note(sysex, 0, 0x90, 60, 64);
  note(sysex, 960, 0x80, 60, 64);
  // Three controller messages (status B0), skipped as ordinary 3-byte channel events. The note
  // span of 96 ticks is 0.5 s, read as 0.
  Bytes rpn;  // a registered-parameter setting passed over whole
  rpn.insert(rpn.end(), {0x00, 0xB0, 101, 0, 0x00, 0xB0, 100, 0, 0x00, 0xB0, 6, 2});
  note(rpn, 0, 0x90, 60, 64);
  note(rpn, 96, 0x80, 60, 64);
  struct Case {
    const char* what;
    Bytes bytes;
    uint32_t duration;
    uint16_t perQNote, perSec, channels;
  };
  // With the default 500000 us per quarter, 960 ticks at 96 per quarter are 10 quarters, 5 s. A
  // division of 0 leaves the duration at 0.
  const Case cases[] = {
      {"960 ticks at 96 per quarter", midi(0, 96, {piano}), 5, 96, 0, 1},
      {"tempo change at 480", midi(0, 96, {faster}), 3, 96, 0, 1},
      {"time code E7 28, 5000 ticks", midi(0xE7, 0x28, {smpte}), 5, 0, 1000, 1},
      {"running status", midi(0, 96, {running}), 1, 96, 0, 1},
      {"channels 1 and 10", midi(0, 96, {channels}), 1, 96, 0, 10},
      {"no notes", midi(0, 96, {quiet}), 0, 96, 0, 0},
      {"no release", midi(0, 96, {noRelease}), 5, 96, 0, 1},
      {"division 0", midi(0, 0, {piano}), 0, 0, 0, 1},
      {"SysEx packets", midi(0, 96, {sysex}), 5, 96, 0, 1},
      {"registered parameter", midi(0, 96, {rpn}), 0, 96, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result r = readBoth(c.bytes);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(format(r.a), "midi");
    EXPECT_EQ(r.a.ulDuration, c.duration);
    EXPECT_EQ(r.a.usTicksPerQNote, c.perQNote);
    EXPECT_EQ(r.a.usTicksPerSec, c.perSec);
    EXPECT_EQ(r.a.usNumChannels, c.channels);
    EXPECT_EQ(r.a.usNumTracks, 1);
    EXPECT_EQ(r.a.ulSamplingRate, 0u);
  }
  // With one track, "Piano" fills the front of the single 1536-byte slot and blanks fill the rest.
  // No instrument event leaves that array all blank.
  const Result r = readBoth(midi(0, 96, {piano}));
  EXPECT_EQ(slot(r.a, false, 0, 5), "Piano");
  // 1536 bytes minus the 5 of the name.
  EXPECT_EQ(slot(r.a, false, 5, 1531), std::string(1531, ' '));
  EXPECT_EQ(slot(r.a, true, 0, 1536), std::string(1536, ' '));
}

TEST(AudioMidi, NameSlots) {
  // Three tracks give 512-byte slots. The 604-character name of the second track is cut to 512
  // bytes, and its instrument name goes into the second slot of the instrument array.
  std::vector<Bytes> three(3);
  metaText(three[0], 0, 3, "Strings");
  metaText(three[1], 0, 3, std::string(600, 'x') + "tail");
  metaText(three[1], 0, 4, "Acoustic Grand");
  note(three[1], 0, 0x90, 60, 64);
  note(three[1], 96, 0x80, 60, 64);
  metaText(three[2], 0, 3, "Drums");
  // "Strings" is blank-filled within its slot; "Drums" starts the third slot at byte 1024.
  Result r = readBoth(midi(0, 96, three));
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.a.usNumTracks, 3);
  EXPECT_EQ(slot(r.a, false, 0, 8), "Strings ");
  EXPECT_EQ(slot(r.a, false, 512, 512), std::string(512, 'x'));
  EXPECT_EQ(slot(r.a, false, 1024, 5), "Drums");
  EXPECT_EQ(slot(r.a, true, 512, 15), "Acoustic Grand ");

  // With 150 tracks the expected slots are 15 bytes wide. Names fill only the first 99 slots (1485
  // bytes), and the rest stays blank.
  std::vector<Bytes> many(150);
  for (size_t i = 0; i < many.size(); ++i)
    metaText(many[i], 0, 3, "track" + std::to_string(i + 1) + "-name-long");
  r = readBoth(midi(0, 96, many));
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.a.usNumTracks, 150);
  // "track1-name-long" has 16 characters and is cut to 15.
  EXPECT_EQ(slot(r.a, false, 0, 15), "track1-name-lon");
  EXPECT_EQ(slot(r.a, false, 98 * 15, 15), "track99-name-lo");
  EXPECT_EQ(slot(r.a, false, 99 * 15, 1536 - 99 * 15), std::string(1536 - 99 * 15, ' '));
}

TEST(AudioMidi, MalformedFiles) {
  Bytes t;
  note(t, 0, 0x90, 60, 64);
  Bytes badMagic = midi(0, 96, {t});
  badMagic[0] = 'X';
  Bytes shortHeader = midi(0, 96, {t});
  // Byte 7 is the low byte of the header length, making it 5 instead of 6.
  shortHeader[7] = 5;
  Bytes noMTrk = midi(0, 96, {t});
  // The first track chunk's id starts right after the 14-byte header.
  std::memcpy(noMTrk.data() + 14, "MTrX", 4);
  Bytes dataByte;  // a data byte with no running status
  dataByte.insert(dataByte.end(), {0x00, 0x3C, 0x40});
  Bytes longSysex;  // a packet longer than the stream buffer
  longSysex.insert(longSysex.end(), {0x00, 0xF0});
  vlq(longSysex, 5000);
  longSysex.resize(longSysex.size() + 5000, 0x01);
  Bytes claims = midi(0, 96, {t, t});  // the first track claims 0x7FFFFFF0 bytes
  // Bytes 18 to 21 hold the first track's length, now 0x7FFFFFF0.
  claims[18] = 0x7F, claims[19] = claims[20] = 0xFF, claims[21] = 0xF0;
  Bytes endless;  // a delta time of six bytes
  note(endless, 0, 0x90, 60, 64);
  // Five bytes with the continuation bit set before a final 7F make a six-byte delta time.
  endless.insert(endless.end(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x80, 60, 0});
  Bytes endlessMeta;  // a meta length of five bytes
  endlessMeta.insert(endlessMeta.end(), {0x00, 0xFF, 0x01, 0x80, 0x80, 0x80, 0x80, 0x01, 'x'});
  struct Case {
    const char* what;
    Bytes bytes;
    int rc;
  };
  const Case cases[] = {
      {"track claims 0x7FFFFFF0 bytes", claims, kMalformed},
      {"delta time of six bytes", midi(0, 96, {endless}), kMalformed},
      {"meta length of five bytes", midi(0, 96, {endlessMeta}), kMalformed},
      {"no end of track", midi(0, 96, {t}, false), kTruncated},
      {"header length 5", shortHeader, kMalformed},
      {"track chunk id", noMTrk, kNoTrack},
      {"data byte as status", midi(0, 96, {dataByte}), kNoStatus},
      {"SysEx longer than the buffer", midi(0, 96, {longSysex}), kTruncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(readBoth(c.bytes).rc, c.rc);
  }
  EXPECT_EQ(readBoth(badMagic).rc, kUnknown);  // no longer a MIDI signature
  // Bytes of a chunk behind its end-of-track event are passed over to the next track.
  Bytes padded = midi(0, 96, {t, t});
  // The first track's body is 8 bytes (note-on 4, end of track 4) and starts at offset 22: the
  // 14-byte header plus the 8-byte MTrk header.
  const size_t end = 22 + 8;  // the first track's four note bytes and its end of track
  padded.insert(padded.begin() + static_cast<long>(end), {1, 2, 3, 4});
  // The length field grows by the 4 inserted bytes. Its low byte is 8, so no carry is needed.
  padded[21] = static_cast<unsigned char>(padded[21] + 4);
  const Result r = readBoth(padded);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.a.usNumTracks, 2);
}

// Half a million tempo changes, met in falling tick order in a second track, stay fast.
TEST(AudioMidi, ManyTempoChanges) {
  // The first track plays one note from tick 0 to tick 250000, with a 500000 us tempo event on
  // every tick.
  Bytes first, second;
  note(first, 0, 0x90, 60, 64);
  for (int i = 0; i < 250000; ++i) tempo(first, 1, 500000);
  note(first, 0, 0x80, 60, 64);
  // All 250000 changes of the second track sit at tick 0, with values rising to 649999. Expected:
  // 649999 / 96 = 6770 plus 249999 x 500000 / 96 = 1302078125, which total 1302084895 us, 1302 s.
  for (int i = 0; i < 250000; ++i) tempo(second, 0, 400000 + static_cast<uint32_t>(i));
  const Result r = readBoth(midi(0, 96, {first, second}));
  ASSERT_EQ(r.rc, 0);
  // Every change of the second track sits at tick 0: the last one met rules there, and the
  // first track's changes keep 500000 from tick 1 on.
  EXPECT_EQ(r.a.ulDuration, (uint32_t)((649999ull / 96 + 249999ull * 500000 / 96) / 1000000));
}

// ---- MPEG audio -----------------------------------------------------------------------------

TEST(AudioMpeg, FrameWalks) {
  // An MPEG-1 layer 3 frame at 128 kbit/s and 44100 Hz: 144 x 128000 / 44100 = 417.96, so 417
  // bytes, or 418 with padding. Bytes per second are 128000 / 8 = 16000. 1000 frames of 1152
  // samples make 26.1 s, and 100 frames make 2.6 s.
  const Bytes f417 = frame(1, 3, 9, 0, 0, 1, 417);  // 128 kbit/s, 44100 Hz, joint stereo
  const Bytes f418 = frame(1, 3, 9, 0, 1, 1, 418);  // the same with padding
  const Bytes mono = frame(1, 3, 9, 0, 0, 3, 417);
  Bytes mixed = repeat(f417, 10);
  const Bytes m = repeat(mono, 10);
  mixed.insert(mixed.end(), m.begin(), m.end());
  Bytes padded;
  for (int i = 0; i < 1000; ++i) {
    // Every third frame is padded, so the walk has to follow the padding bit to stay on the frame
    // boundaries.
    const Bytes& f = i % 3 == 0 ? f418 : f417;
    padded.insert(padded.end(), f.begin(), f.end());
  }
  struct Case {
    const char* what;
    Bytes bytes;
    const char* format;
    uint32_t rate, bytesPerSec, duration;
    uint16_t channels;
  };
  // The "stereo and single channel" case is expected to keep the first frame's 2 channels and give
  // duration 0. MPEG-1 layer 2: 100 x 1152 / 48000 = 2.4, read as 2.
  const Case cases[] = {
      {"1000 frames MPEG-1 layer 3", repeat(f417, 1000), "MPEG1L3", 44100, 16000, 26, 2},
      {"padding on some frames", padded, "MPEG1L3", 44100, 16000, 26, 2},
      {"single channel", repeat(mono, 100), "MPEG1L3", 44100, 16000, 2, 1},
      {"stereo and single channel", mixed, "MPEG1L3", 44100, 16000, 0, 2},
      // MPEG-2 layer 3 at 22050 Hz, 64 kbit/s: 72 x 64000 / 22050 = 208 bytes, 576 samples
      {"MPEG-2 layer 3", repeat(frame(0, 3, 8, 0, 0, 3, 208), 383), "MPEG2L3", 22050, 8000, 10, 1},
      // MPEG-2 layer 2 at 24000 Hz, 64 kbit/s: 144 x 64000 / 24000 = 384 bytes, 1152 samples
      {"MPEG-2 layer 2", repeat(frame(0, 2, 8, 1, 0, 0, 384), 210), "MPEG2L2", 24000, 8000, 10, 2},
      // MPEG-2 layer 1 at 16000 Hz, 144 kbit/s: (12 x 144000 / 16000) x 4 = 432 bytes
      {"MPEG-2 layer 1", repeat(frame(0, 1, 9, 2, 0, 0, 432), 84), "MPEG2L1", 16000, 18000, 2, 2},
      {"MPEG-2 padding", repeat(frame(0, 3, 8, 0, 1, 3, 209), 383), "MPEG2L3", 22050, 8000, 10, 1},
      // MPEG-1 layer 2, 48000 Hz, 192 kbit/s: 576 bytes
      {"MPEG-1 layer 2", repeat(frame(1, 2, 10, 1, 0, 0, 576), 100), "MPEG1L2", 48000, 24000, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result r = readBoth(c.bytes);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(format(r.a), c.format);
    EXPECT_EQ(r.a.ulSamplingRate, c.rate);
    EXPECT_EQ(r.a.ulBytesPerSec, c.bytesPerSec);
    EXPECT_EQ(r.a.ulDuration, c.duration);
    EXPECT_EQ(r.a.usNumChannels, c.channels);
  }
}

// An encoder's tag frame first ("Xing", "Info", "VBRI"), at a higher rate than the sound: it
// counts neither for the rate nor for the samples. Written at the place each tag takes.
TEST(AudioMpeg, TagFrameIsNoFrameOfTheClip) {
  // The tag is written 4 bytes after the header plus the side-information size `at`: 32 for MPEG-1
  // stereo, 9 for MPEG-2 mono, 34 behind a 2-byte CRC.
  auto tagged = [](Bytes first, size_t at, const char* tag, const Bytes& rest) {
    // first is a copy, so the shared tag frames stay untouched.
    std::memcpy(first.data() + 4 + at, tag, 4);
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
  };
  const Bytes stereo = repeat(frame(1, 3, 9, 0, 0, 1, 417), 1000);  // 128 kbit/s, 26 s
  // 144 x 320000 / 44100 = 1044 bytes.
  const Bytes tagStereo = frame(1, 3, 14, 0, 0, 1, 1044);           // 320 kbit/s
  // MPEG-2 at 8 kbit/s and 24000 Hz: 72 x 8000 / 24000 = 24 bytes. 2000 frames of 576 samples make
  // 48 s at 1000 bytes per second.
  const Bytes lsfMono = repeat(frame(0, 3, 1, 1, 0, 3, 24), 2000);  // MPEG-2, 8 kbit/s, 24000 Hz
  const Bytes tagLsfMono = frame(0, 3, 8, 1, 0, 3, 192);            // 64 kbit/s
  struct Case {
    const char* what;
    Bytes bytes;
    uint32_t bytesPerSec, duration;
  };
  // In the last case a sound frame comes first, so the 320 kbit/s frame counts. The expected 40000
  // bytes per second is 320000 / 8, and 1002 frames make 26.2 s.
  const Case cases[] = {
      {"Info, MPEG-1 stereo", tagged(tagStereo, 32, "Info", stereo), 16000, 26},
      {"Xing, MPEG-1 stereo", tagged(tagStereo, 32, "Xing", stereo), 16000, 26},
      {"VBRI", tagged(tagStereo, 32, "VBRI", stereo), 16000, 26},
      {"Xing behind a CRC", tagged(tagStereo, 34, "Xing", stereo), 16000, 26},
      {"Info, MPEG-2 single channel", tagged(tagLsfMono, 9, "Info", lsfMono), 1000, 48},
      {"Info in a later frame is sound",
       cat(frame(1, 3, 9, 0, 0, 1, 417), tagged(tagStereo, 32, "Info", stereo)), 40000, 26},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result r = readBoth(c.bytes);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.a.ulBytesPerSec, c.bytesPerSec);
    EXPECT_EQ(r.a.ulDuration, c.duration);
  }
}

TEST(AudioMpeg, RefusedStreams) {
  const Bytes f417 = frame(1, 3, 9, 0, 0, 1, 417);
  // 128 bytes starting "TAG" after twenty frames, where the walk expects another frame header.
  Bytes tagged = repeat(f417, 20);
  Bytes tag;
  put(tag, "TAG");
  tag.resize(128, ' ');
  tagged.insert(tagged.end(), tag.begin(), tag.end());
  Bytes cut = repeat(f417, 20);
  cut.resize(cut.size() - 100);
  struct Case {
    const char* what;
    Bytes bytes;
    int rc;
  };
  // Cutting the last frame gives kTruncated, and so does a bare 4-byte header. The free-format
  // index 0 and layer code 0 give kUnknown, while the other bad fields give kMalformed.
  const Case cases[] = {
      {"trailing 128-byte tag", tagged, kMalformed},
      {"last frame cut", cut, kTruncated},
      {"layer 2 index 1 in stereo", frame(1, 2, 1, 0, 0, 0, 104), kMalformed},
      {"layer 2 index 11 in single channel", frame(1, 2, 11, 0, 0, 3, 800), kMalformed},
      {"free format", frame(1, 3, 0, 0, 0, 1, 417), kUnknown},
      {"bit-rate index 15", frame(1, 3, 15, 0, 0, 1, 417), kMalformed},
      {"frequency index 3", {0xFF, 0xFB, 0x9C, 0x44, 0, 0}, kMalformed},
      {"layer code 0", {0xFF, 0xF9, 0x90, 0x44, 0, 0}, kUnknown},
      {"four bytes only", {0xFF, 0xFB, 0x90, 0x44}, kTruncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(readBoth(c.bytes).rc, c.rc);
  }
}

// ---- files of independent tools ---------------------------------------------------------------

int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Reads all of the command's output, then strips trailing newlines and blanks so that atol sees
// just the number.
std::string capture(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST(AudioTools, FilesOfSoxAndFfmpeg) {
  TempDir dir;
  const std::string d = dir.path() + "/";
  // Every ffmpeg case makes its own input with the lavfi sine source, so no input file is needed.
  const std::string ff = "ffmpeg -nostdin -loglevel error -y -f lavfi -i ";
  struct Case {
    const char* file;
    std::string make;
    const char* format;
    uint32_t rate;
    uint16_t channels;
    uint32_t duration;  // checked when not 0xFFFFFFFF
    uint32_t bytesPerSec;
  };
  // A duration of 0xFFFFFFFF means unchecked. A bytesPerSec of 0 skips that check too, for AIFF
  // and for mp2.
  const uint32_t any = 0xFFFFFFFFu;
  // eight.wav copies the single source channel into all eight channels of a 7.1 layout, giving
  // 48000 x 16 = 768000 bytes per second. The "xing" and "info" files keep the tag frame ffmpeg
  // writes by default.
  const Case cases[] = {
      {"tone.wav", "sox -n -r 44100 -c 2 -b 16 " + d + "tone.wav synth 10 sine 440", "WAVE", 44100, 2, 10,
       176400},
      {"lavf.wav", ff + "sine=sample_rate=44100:duration=10 -ac 2 -c:a pcm_s16le " + d + "lavf.wav", "WAVE",
       44100, 2, 10, 176400},
      {"eight.wav",
       ff +
           "sine=sample_rate=48000:duration=2 -af "
           "'pan=7.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0|c6=c0|c7=c0' " +
           "-c:a pcm_s16le " + d + "eight.wav",
       "WAVE", 48000, 8, 2, 768000},
      {"tone.aiff", "sox -n -r 44100 -c 2 -b 16 " + d + "tone.aiff synth 1 sine 440", "AIFF", 44100, 2, 0, 0},
      {"tone.au", "sox -n -r 8000 -c 1 -b 16 -e signed-integer " + d + "tone.au synth 3 sine 440", "au", 8000,
       1, 3, 16000},
      {"tone.mp3",
       ff +
           "sine=sample_rate=44100:duration=10 -ac 2 -c:a libmp3lame -b:a 128k -id3v2_version 0 -write_xing "
           "0 " +
           d + "tone.mp3",
       "MPEG1L3", 44100, 2, any, 16000},
      {"lsf.mp3",
       ff +
           "sine=sample_rate=22050:duration=10 -ac 1 -c:a libmp3lame -b:a 64k -id3v2_version 0 -write_xing "
           "0 " +
           d + "lsf.mp3",
       "MPEG2L3", 22050, 1, any, 8000},
      {"lsf.mp2", ff + "sine=sample_rate=24000:duration=10 -ac 2 -c:a mp2 -f mp2 " + d + "lsf.mp2", "MPEG2L2",
       24000, 2, any, 0},
      // With the encoder's tag frame ffmpeg writes by default, at a higher rate than the sound.
      {"xing.mp3",
       ff + "sine=sample_rate=24000:duration=2 -ac 1 -c:a libmp3lame -b:a 8k -id3v2_version 0 " + d +
           "xing.mp3",
       "MPEG2L3", 24000, 1, any, 1000},
      {"info.mp3",
       ff + "sine=sample_rate=44100:duration=10 -ac 2 -c:a libmp3lame -b:a 128k -id3v2_version 0 " + d +
           "info.mp3",
       "MPEG1L3", 44100, 2, any, 16000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // The test needs sox, ffmpeg and ffprobe on the path; a failed command stops the case here.
    ASSERT_EQ(run(c.make), 0) << c.make;
    const std::string path = d + c.file;
    TAVOAudioAttrs a;
    ASSERT_EQ(aOpenFileHeaders(path.c_str(), &a), 0);
    EXPECT_EQ(format(a), c.format);
    EXPECT_EQ(a.ulSamplingRate, c.rate);
    EXPECT_EQ(a.usNumChannels, c.channels);
    if (c.duration != any) {
      EXPECT_EQ(a.ulDuration, c.duration);
    }
    if (c.bytesPerSec != 0) {
      EXPECT_EQ(a.ulBytesPerSec, c.bytesPerSec);
    }
    // For MPEG files the duration must equal the packet count ffprobe gives, times the samples per
    // frame, divided by the rate. For example, 383 packets of 576 samples at 22050 Hz give 10 s.
    if (std::string(c.format).rfind("MPEG", 0) == 0) {
      // Duration from the packet count ffprobe reads, and samples per frame of the version.
      const long packets =
          std::atol(capture("ffprobe -v error -select_streams a:0 -count_packets -show_entries "
                            "stream=nb_read_packets -of csv=p=0 " +
                            path)
                        .c_str());
      ASSERT_GT(packets, 0);
      // Only MPEG-2 layer 3 among these formats has 576 samples per frame.
      const long perFrame = std::string(c.format) == "MPEG2L3" ? 576 : 1152;
      EXPECT_EQ(a.ulDuration, static_cast<uint32_t>(packets * perFrame / c.rate));
    }
    // Every prefix of up to 64 bytes is read without harm; none shorter than an AU header passes.
    std::ifstream in(path, std::ios::binary);
    Bytes whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Feeds every prefix of 0 to 64 bytes, or of the whole file if shorter, through the locator
    // double. Each must be read without harm.
    for (size_t n = 0; n <= 64 && n <= whole.size(); ++n) {
      gLocator.assign(whole.begin(), whole.begin() + static_cast<long>(n));
      TAVOAudioAttrs cutAttrs;
      const int rc = aOpenLocHeaders(&kLoc, &cutAttrs);
      // 24 bytes hold the six 4-byte fields of an AU header, so every shorter prefix must end with
      // a nonzero code.
      if (n < 24) {
        EXPECT_NE(rc, 0) << n;
      }
    }
  }
}

}  // namespace
