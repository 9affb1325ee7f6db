// audf_mpeg.cpp: the MPEG audio reader: walks the stream frame by frame to its end, which must
// fall on a frame boundary, and keeps the layer, version, largest bit rate and frequency, the
// channel mode and the number of samples.
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>

#include "audf_int.h"

namespace kmx::audf {

namespace {

constexpr uint32_t kMaxFrame = 1732;

// Bit rates in bit/s by row (f_id x 3 + layer - 1) and bit-rate index (0 is free format).
const uint32_t bitrates_table[6][15] = {
    // MPEG-2 layer 1
    {0, 32000, 48000, 56000, 64000, 80000, 96000, 112000, 128000, 144000, 160000, 176000, 192000, 224000,
     256000},
    // MPEG-2 layers 2 and 3
    {0, 8000, 16000, 24000, 32000, 40000, 48000, 56000, 64000, 80000, 96000, 112000, 128000, 144000, 160000},
    {0, 8000, 16000, 24000, 32000, 40000, 48000, 56000, 64000, 80000, 96000, 112000, 128000, 144000, 160000},
    // MPEG-1 layers 1, 2, 3
    {0, 32000, 64000, 96000, 128000, 160000, 192000, 224000, 256000, 288000, 320000, 352000, 384000, 416000,
     448000},
    {0, 32000, 48000, 56000, 64000, 80000, 96000, 112000, 128000, 160000, 192000, 224000, 256000, 320000,
     384000},
    {0, 32000, 40000, 48000, 56000, 64000, 80000, 96000, 112000, 128000, 160000, 192000, 224000, 256000,
     320000},
};

// Sampling frequencies in Hz by f_id (0 MPEG-2, 1 MPEG-1) and frequency index.
const uint32_t frequencies[2][3] = {{22050, 24000, 16000}, {44100, 48000, 32000}};

enum EMode : unsigned { kStereo = 0, kJointStereo = 1, kDualChannel = 2, kSingleChannel = 3 };

// One decoded 4-byte frame header.
struct FrameHeader {
  unsigned f_id = 0;
  unsigned f_layer = 0;  // 1 to 3
  unsigned f_protection_bit = 0;
  unsigned f_bitrate_index = 0;
  unsigned f_sample_frequency = 0;
  unsigned f_padding_bit = 0;
  unsigned f_mode = 0;

  int init(Ibitstream& stream);
  uint32_t bitrate() const { return bitrates_table[f_id * 3 + f_layer - 1][f_bitrate_index]; }
  uint32_t frequency() const { return frequencies[f_id][f_sample_frequency]; }
  uint32_t samples() const { return f_layer == 1 ? 384 : f_layer == 3 && f_id == 0 ? 576 : 1152; }
  uint32_t calculate_framesize() const;
};

int FrameHeader::init(Ibitstream& stream) {
  const uint32_t v = stream.get_uint32();
  if (stream.eos()) return kNoFrame;
  if (v <= 0xFFEFFFFFu) return kMalformed;
  const unsigned layerCode = (v >> 17) & 3;
  const unsigned bitrateIndex = (v >> 12) & 0xF;
  const unsigned frequencyIndex = (v >> 10) & 3;
  const unsigned mode = (v >> 6) & 3;
  const unsigned id = (v >> 19) & 1;
  if (layerCode == 0) return kUnknown;
  if (bitrateIndex == 15) return kMalformed;
  if (bitrateIndex == 0) return kUnknown;
  if (frequencyIndex == 3) return kMalformed;
  const unsigned layer = 4 - layerCode;
  // MPEG-1 layer 2 allows the lowest rates only in single channel, the highest never there.
  if (layer == 2 && id == 1) {
    const bool low = bitrateIndex == 1 || bitrateIndex == 2 || bitrateIndex == 3 || bitrateIndex == 5;
    if ((low && mode != kSingleChannel) || (bitrateIndex >= 11 && mode == kSingleChannel)) return kMalformed;
  }
  f_id = id;
  f_layer = layer;
  f_protection_bit = (v >> 16) & 1;
  f_bitrate_index = bitrateIndex;
  f_sample_frequency = frequencyIndex;
  f_padding_bit = (v >> 9) & 1;
  f_mode = mode;
  return 0;
}

uint32_t FrameHeader::calculate_framesize() const {
  const uint32_t b = bitrate(), f = frequency();
  // MPEG-1 streams add the padding slot at 44100 Hz only (the only rate whose frames need
  // it); MPEG-2 streams whenever the bit is set.
  const uint32_t pad = f_padding_bit && (f_id == 0 || f_sample_frequency == 0) ? 1 : 0;
  if (f_layer == 1) return (12 * b / f + pad) * 4;
  if (f_layer == 3 && f_id == 0) return 72 * b / f + pad;  // half the samples of an MPEG-1 frame
  return 144 * b / f + pad;
}

class ImpegAudio {
 public:
  explicit ImpegAudio(Ibitstream* stream) : stream_(stream) {}
  int attributes(PTAVOAudioAttrs attrs);

 private:
  int get_frame(uint32_t n) {
    if (n > kMaxFrame) return kFrameTooLong;
    return stream_->skip_bytes(n) == n ? 0 : kTruncated;
  }
  static const char* layer_string(unsigned layer, unsigned id);
  bool tagFrame(const FrameHeader& h, uint32_t size);

  std::unique_ptr<Ibitstream> stream_;
};

const char* ImpegAudio::layer_string(unsigned layer, unsigned id) {
  static const char* const names[2][3] = {{"MPEG2L1", "MPEG2L2", "MPEG2L3"},
                                          {"MPEG1L1", "MPEG1L2", "MPEG1L3"}};
  return names[id == 1 ? 1 : 0][layer - 1];
}

// Whether the frame whose header was just read (size bytes in all) carries an encoder's tag
// ("Xing", "Info" or "VBRI") instead of sound. Encoders write it as the first frame, at a rate
// high enough to hold the tag: it is neither a frame of the clip nor a rate of its sound.
// "Xing" and "Info" stand behind the side information (after the CRC when there is one),
// "VBRI" 32 bytes behind the header.
bool ImpegAudio::tagFrame(const FrameHeader& h, uint32_t size) {
  if (h.f_layer != 3 || size < 4) return false;
  const unsigned char* p = stream_->look_ahead(static_cast<int>(size - 4));
  if (p == nullptr) return false;
  const uint32_t sideInfo =
      h.f_id == 1 ? (h.f_mode == kSingleChannel ? 17 : 32) : (h.f_mode == kSingleChannel ? 9 : 17);
  auto tagAt = [&](uint32_t at, const char* tag) {
    return at + 4 <= size - 4 && std::memcmp(p + at, tag, 4) == 0;
  };
  for (uint32_t at : {sideInfo, sideInfo + 2})
    if (tagAt(at, "Xing") || tagAt(at, "Info")) return true;
  return tagAt(32, "VBRI");
}

int ImpegAudio::attributes(PTAVOAudioAttrs attrs) {
  if (int rc = stream_->open(4096); rc != 0) return rc;
  FrameHeader h;
  int rc = h.init(*stream_);
  if (rc == kNoFrame) return kTruncated;
  if (rc != 0) return rc;
  const unsigned firstId = h.f_id;
  uint64_t samples = 0;
  unsigned layer = 0, mode = kSingleChannel;
  uint32_t bitrate = 0, frequency = 0;
  for (bool first = true;; first = false) {
    const uint32_t size = h.calculate_framesize();
    if (size < 4) return kMalformed;
    if (!first || !tagFrame(h, size)) {
      samples += h.samples();
      if (h.bitrate() > bitrate) bitrate = h.bitrate();
    }
    if (h.f_layer > layer) layer = h.f_layer;
    if (h.f_mode < mode) mode = h.f_mode;
    if (h.frequency() > frequency) frequency = h.frequency();
    if ((rc = get_frame(size - 4)) < 0) return rc;
    rc = h.init(*stream_);
    if (rc == kNoFrame) break;
    if (rc != 0) return rc;
  }
  const uint64_t seconds = samples / frequency;
  attrs->ulDuration = seconds > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(seconds);
  attrs->ulBytesPerSec = bitrate / 8;
  attrs->ulSamplingRate = frequency;
  attrs->usNumChannels = mode == kSingleChannel ? 1 : 2;
  std::memset(attrs->cFormat, 0, sizeof attrs->cFormat);
  std::strncpy(attrs->cFormat, layer_string(layer, firstId), 9);
  return 0;
}

}  // namespace

int aScanMPEGFileHeader(FILE* fp, PTAVOAudioAttrs attrs) {
  std::rewind(fp);
  return runReader<ImpegAudio>(new (std::nothrow) Ifilestream(fp), attrs);
}

int aScanMPEGLocHeader(const sqludf_locator* locator, PTAVOAudioAttrs attrs) {
  return runReader<ImpegAudio>(new (std::nothrow) Ilocatorstream(locator), attrs);
}

}  // namespace kmx::audf
