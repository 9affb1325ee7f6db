// audf_wave.cpp: the WAVE and AIFF readers over the 8000-byte prefix, and the AU reader over a
// byte stream.
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "audf_int.h"

namespace kmx::audf {

namespace {

// Big-endian reads and the byte reversals.
uint16_t i2(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t i4(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint16_t shift8(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
uint32_t shift16(uint32_t v) { return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24); }

// Fields of a header in the byte order its format writes them (little-endian RIFF,
// big-endian AIFF), each reversed when the channel count read so is above 255: such a header
// was written in the other order. Valid files of up to 255 channels keep their values.
struct FieldReader {
  const unsigned char* base;
  bool little;
  bool reverse = false;

  uint16_t u16(size_t at) const {
    const uint16_t v = little ? shift8(i2(base + at)) : i2(base + at);
    return reverse ? shift8(v) : v;
  }
  uint32_t u32(size_t at) const {
    const uint32_t v = little ? shift16(i4(base + at)) : i4(base + at);
    return reverse ? shift16(v) : v;
  }
  void decideOrder(size_t channelsAt) { reverse = u16(channelsAt) > 255; }
};

bool at(const unsigned char* p, size_t offset, const char* id, size_t n) {
  return std::memcmp(p + offset, id, n) == 0;
}

void setFormat(PTAVOAudioAttrs attrs, const char* name) {
  std::memset(attrs->cFormat, 0, sizeof attrs->cFormat);
  std::memcpy(attrs->cFormat, name, std::strlen(name));
}

// The RIFF chunk "data": the length its header claims and the offset of its first byte.
struct DataChunk {
  uint32_t length = 0;
  uint64_t offset = 0;
};

// The chunk "data" found by walking the chunks from offset 12 inside the prefix; length 0
// when the prefix holds no such chunk header.
DataChunk dataChunk(const FieldReader& r) {
  uint64_t off = 12;
  while (off + 8 <= static_cast<uint64_t>(kPrefixSize)) {
    const size_t o = static_cast<size_t>(off);
    const uint32_t len = r.u32(o + 4);
    if (at(r.base, o, "data", 4)) return {len, off + 8};
    off += 8 + uint64_t{len} + (len & 1u);  // chunks are padded to an even length
  }
  return {};
}

// Whether an AU encoding number names no encoding at all: 0 (unspecified), 15 (unknown) and
// every number past the table. Encodings the table knows without a sample size (G.722, the
// DSP formats) are real files and keep bytes per second 0.
bool unknownEncoding(uint32_t encoding) { return encoding == 0 || encoding == 15 || encoding >= 28; }

// AU sample sizes in bits by encoding number.
const unsigned char sampleSize[28] = {0,  8, 8, 16, 24, 32, 32, 64, 0, 0, 0, 8, 16, 24,
                                      32, 0, 0, 0,  16, 16, 16, 0,  0, 4, 0, 3, 5,  8};

// The AU reader: the stream and the object's length in bytes (0 when unknown).
class IauAudio {
 public:
  IauAudio(Ibitstream* stream, uint64_t size) : stream_(stream), size_(size) {}
  int attributes(PTAVOAudioAttrs attrs);

 private:
  std::unique_ptr<Ibitstream> stream_;
  uint64_t size_;
};

int IauAudio::attributes(PTAVOAudioAttrs attrs) {
  if (int rc = stream_->open(512); rc != 0) return rc;
  const uint32_t magic = stream_->get_uint32();
  if (stream_->eos()) return kTruncated;
  if (magic == 0x646E732Eu || magic == 0x0064732Eu) {
    stream_->set_swap();
  } else if (magic != 0x2E736E64u && magic != 0x2E736400u) {
    return kUnknown;
  }
  const uint32_t headerSize = stream_->get_uint32();
  if (stream_->eos()) return kTruncated;
  if (headerSize < 24) return kMalformed;
  uint32_t fields[4];  // data size (not used), encoding, sample rate, channels
  for (uint32_t& f : fields) {
    f = stream_->get_uint32();
    if (stream_->eos()) return kTruncated;
  }
  const uint32_t encoding = fields[1], rate = fields[2], channels = fields[3];
  // No file of sound has no channel, no rate or no encoding: such a header is refused rather
  // than stored as a clip of 0 bytes per second.
  if (channels == 0 || rate == 0 || unknownEncoding(encoding)) return kMalformed;
  const uint32_t bits = encoding < sizeof sampleSize ? sampleSize[encoding] : 0;
  attrs->ulBytesPerSec = (bits * rate * channels) >> 3;  // 32-bit, as the format's tools compute it
  attrs->ulDuration = 0;
  if (attrs->ulBytesPerSec != 0) {
    if (headerSize > size_) return kMalformed;
    attrs->ulDuration = static_cast<uint32_t>((size_ - headerSize) / attrs->ulBytesPerSec);
  }
  attrs->ulSamplingRate = rate;
  attrs->usNumChannels = static_cast<uint16_t>(channels);
  setFormat(attrs, "au");
  return 0;
}

}  // namespace

double convert_fr_IEEE_754(const unsigned char* bytes) {
  const bool negative = (bytes[0] & 0x80) != 0;
  const int e = ((bytes[0] & 0x7F) << 8) | bytes[1];
  const uint32_t hi = i4(bytes + 2);
  const uint32_t lo = i4(bytes + 6);
  if (e == 0 && hi == 0 && lo == 0) return 0.0;
  const double v =
      std::ldexp(static_cast<double>(hi), e - 16414) + std::ldexp(static_cast<double>(lo), e - 16446);
  return negative ? -v : v;
}

int aOpenAIFFBufferHeaders(const unsigned char* prefix, PTAVOAudioAttrs attrs) {
  if (!at(prefix, 0, "FORM", 4) || !at(prefix, 8, "AIFF", 4)) return kNoName;
  setFormat(attrs, "AIFF");
  FieldReader r{prefix, false};
  uint64_t limit = uint64_t{r.u32(4)} + 8;
  if (limit > static_cast<uint64_t>(kPrefixSize)) limit = kPrefixSize;
  uint64_t off = 12;
  while (off + 8 <= limit) {
    const size_t o = static_cast<size_t>(off);
    const uint32_t len = r.u32(o + 4);
    if (at(prefix, o, "COMM", 4)) {
      if (off + 26 > static_cast<uint64_t>(kPrefixSize)) break;  // not all inside: absent
      r.decideOrder(o + 8);
      attrs->usNumChannels = r.u16(o + 8);
      attrs->usBitsPerSample = r.u16(o + 14);
      const double rate = convert_fr_IEEE_754(prefix + o + 16);
      // A rate no unsigned 32-bit value holds (NaN, negative, too large) is stored as 0.
      attrs->ulSamplingRate = rate >= 0.0 && rate <= 4294967295.0 ? static_cast<uint32_t>(rate) : 0;
      // A "COMM" chunk of no channel or no rate describes no sound: refused.
      if (attrs->usNumChannels == 0 || attrs->ulSamplingRate == 0) return kMalformed;
      break;
    }
    off += 8 + uint64_t{len} + (len & 1u);
  }
  return 0;
}

int aOpenWAVEBufferHeaders(const unsigned char* prefix, uint64_t size, PTAVOAudioAttrs attrs) {
  std::memset(attrs, 0, sizeof *attrs);
  setFormat(attrs, "WAVE");
  if (at(prefix, 0, "FORM", 4)) return aOpenAIFFBufferHeaders(prefix, attrs);
  if (!at(prefix, 0, "RIFF", 4) || !at(prefix, 8, "WAVE", 4)) return kNoName;
  std::memcpy(attrs->cFormat, prefix + 8, 4);
  if (!at(prefix, 12, "fmt", 3)) return kNoName;
  FieldReader r{prefix, true};
  r.decideOrder(22);
  attrs->usNumChannels = r.u16(22);
  attrs->ulSamplingRate = r.u32(24);
  attrs->ulBytesPerSec = r.u32(28);
  attrs->usAlignValue = r.u16(32);
  attrs->usBitsPerSample = r.u16(34);
  // No file of sound has no channel or no rate: such a header is refused.
  if (attrs->usNumChannels == 0 || attrs->ulSamplingRate == 0) return kMalformed;
  // The data length: at 40 behind "data" at 36, else from the chunk "data" further on. A
  // claim past the end of the object (a damaged header, a cut file) counts only the bytes
  // that are there.
  const DataChunk data = at(prefix, 36, "data", 4) ? DataChunk{r.u32(40), 44} : dataChunk(r);
  const uint64_t present = size > data.offset ? size - data.offset : 0;
  const uint32_t dataLength = data.length < present ? data.length : static_cast<uint32_t>(present);
  const uint32_t bps = attrs->ulBytesPerSec;
  attrs->ulDuration = bps >= 1 && bps <= dataLength ? dataLength / bps : 0;
  return 0;
}

int aOpenAUFileHeader(FILE* fp, PTAVOAudioAttrs attrs) {
  uint64_t size = 0;
  if (std::fseek(fp, 0, SEEK_END) == 0) {
    const long end = std::ftell(fp);
    if (end > 0) size = static_cast<uint64_t>(end);
  }
  std::rewind(fp);
  return runReader<IauAudio>(new (std::nothrow) Ifilestream(fp), attrs, size);
}

int aOpenAULocHeader(const sqludf_locator* locator, PTAVOAudioAttrs attrs) {
  int64_t length = 0;
  const uint64_t size =
      sqludf_length(locator, &length) == 0 && length > 0 ? static_cast<uint64_t>(length) : 0;
  return runReader<IauAudio>(new (std::nothrow) Ilocatorstream(locator), attrs, size);
}

}  // namespace kmx::audf
