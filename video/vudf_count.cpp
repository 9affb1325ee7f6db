// vudf_count.cpp: counting the pictures an MPEG-1 stream holds, for the streams whose headers
// state no data rate that gives their playing time: an elementary stream of variable bit rate
// (or of bit rate 0), and a system stream (its system headers give only a bound of its rate,
// its pack headers the rate each pack is sent at while it lasts, and a multiplexer may pause
// between packs).
//
// The whole content is read once, front to back, in pieces of kPiece bytes through the caller's
// reader; nothing of it is kept but the piece at hand. An elementary stream's pictures are its
// picture start codes (00 00 01 00; the coding never forms a start code inside its data). A
// system stream is walked pack by pack and packet by packet by their own lengths; the payloads
// of the counted video stream's packets are one elementary stream, searched the same way across
// packet ends. Bytes that are no pack, system header or packet where one should begin are
// passed over up to the next start code of the system layer.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>

#include "kmxvudf.h"

namespace {

constexpr uint32_t kPiece = 1u << 18;  // bytes read at a time

// The content read front to back through the caller's reader, a piece at a time.
class Content {
 public:
  Content(VContentRead read, void* context, unsigned char* buffer)
      : read_(read), context_(context), buf_(buffer) {}

  // The next byte, or -1 at the end of the content or after a read that failed.
  int next() {
    if (at_ == held_ && !fill()) return -1;
    return buf_[at_++];
  }
  // Passes over n bytes; false when the content ends first.
  bool skip(uint64_t n) {
    while (n > 0) {
      if (at_ == held_ && !fill()) return false;
      const uint64_t k = std::min<uint64_t>(n, held_ - at_);
      at_ += static_cast<uint32_t>(k);
      n -= k;
    }
    return true;
  }
  // The bytes at hand (at least one unless the content has ended), then passes over n of them.
  const unsigned char* run(uint32_t* n) {
    if (at_ == held_ && !fill()) {
      *n = 0;
      return nullptr;
    }
    *n = held_ - at_;
    return buf_ + at_;
  }
  void take(uint32_t n) { at_ += n; }
  bool failed() const { return failed_; }

 private:
  bool fill() {
    if (ended_) return false;
    const int64_t got = read_(context_, offset_, buf_, kPiece);
    if (got <= 0) {
      ended_ = true;
      failed_ = got < 0;
      return false;
    }
    offset_ += static_cast<uint64_t>(got);
    held_ = static_cast<uint32_t>(std::min<int64_t>(got, kPiece));
    at_ = 0;
    return true;
  }

  VContentRead read_;
  void* context_;
  unsigned char* buf_;
  uint64_t offset_ = 0;
  uint32_t held_ = 0;
  uint32_t at_ = 0;
  bool ended_ = false;
  bool failed_ = false;
};

// Picture start codes of one elementary stream fed in runs of bytes; the last three bytes of a
// run carry over into the next.
class PictureCounter {
 public:
  void feed(const unsigned char* p, uint32_t n) {
    uint32_t w = window_;
    for (uint32_t i = 0; i < n; ++i) {
      w = w << 8 | p[i];
      if (w == 0x00000100u) ++pictures_;
    }
    window_ = w;
  }
  uint64_t pictures() const { return pictures_; }

 private:
  uint32_t window_ = 0xFFFFFFFFu;
  uint64_t pictures_ = 0;
};

void countElementary(Content& in, PictureCounter& pictures) {
  uint32_t n = 0;
  while (const unsigned char* p = in.run(&n)) {
    pictures.feed(p, n);
    in.take(n);
  }
}

// Passes over the rest of a packet header (after its 16-bit length) and returns the payload
// length behind it, or -1 when the header is not one of the MPEG-1 forms (nor an MPEG-2 one);
// len is what the packet length counts.
int64_t packetHeader(Content& in, uint32_t len) {
  int b = in.next();
  uint32_t used = 1;
  while (b == 0xFF && used < len) {  // stuffing
    b = in.next();
    ++used;
  }
  if (b < 0) return -1;
  if ((b & 0xC0) == 0x80) {  // an MPEG-2 header: two flag bytes, then its own length
    in.next();
    const int h = in.next();
    if (h < 0 || used + 2 + static_cast<uint32_t>(h) > len || !in.skip(static_cast<uint32_t>(h))) return -1;
    return len - used - 2 - static_cast<uint32_t>(h);
  }
  if ((b & 0xC0) == 0x40) {  // buffer scale and size
    if (used + 2 > len || in.next() < 0) return -1;
    b = in.next();
    used += 2;
    if (b < 0) return -1;
  }
  uint32_t stamps = 0;
  if ((b & 0xF0) == 0x20)
    stamps = 4;
  else if ((b & 0xF0) == 0x30)
    stamps = 9;
  else if (b != 0x0F)
    return -1;
  if (used + stamps > len || !in.skip(stamps)) return -1;
  return len - used - stamps;
}

// The system layer: packs, system headers and packets, each passed over by its own length;
// the payloads of stream id's packets are fed to pictures.
void countSystem(Content& in, unsigned char id, PictureCounter& pictures) {
  uint32_t w = 0xFFFFFFFFu;
  for (int b = in.next(); b >= 0; b = in.next()) {
    w = w << 8 | static_cast<uint32_t>(b);
    if ((w & 0xFFFFFF00u) != 0x00000100u || (w & 0xFF) < 0xB9) continue;
    const uint32_t code = w & 0xFF;
    w = 0xFFFFFFFFu;
    if (code == 0xB9) continue;  // end code
    if (code == 0xBA) {          // pack header: 8 bytes (MPEG-1), or 10 and stuffing (MPEG-2)
      const int first = in.next();
      if (first < 0) return;
      if ((first & 0xC0) == 0x40) {
        if (!in.skip(8)) return;
        const int stuffing = in.next();
        if (stuffing < 0 || !in.skip(static_cast<uint32_t>(stuffing & 0x07))) return;
      } else if (!in.skip(7)) {
        return;
      }
      continue;
    }
    const int hi = in.next();
    const int lo = in.next();
    if (lo < 0) return;
    const auto len = static_cast<uint32_t>(hi << 8 | lo);
    if (code != id || len == 0) {
      if (!in.skip(len)) return;
      continue;
    }
    int64_t left = packetHeader(in, len);
    if (left < 0) continue;  // not a packet header after all: look for the next start code
    while (left > 0) {
      uint32_t n = 0;
      const unsigned char* p = in.run(&n);
      if (p == nullptr) return;
      n = static_cast<uint32_t>(std::min<int64_t>(n, left));
      pictures.feed(p, n);
      in.take(n);
      left -= n;
    }
  }
}

uint32_t clamp32(uint64_t v) { return v >= KMX_V_NONE32 ? KMX_V_NONE32 - 1 : static_cast<uint32_t>(v); }

}  // namespace

extern "C" KMX_API int32_t vCountMPEG1Pictures(PTAVOVideoAttrs attrs, const VHdrInstance* inst,
                                               VContentRead read, void* context) noexcept {
  if (attrs == nullptr || inst == nullptr || inst->usCountStream == 0) return 0;
  if (read == nullptr || inst->ulPictureRate == 0) return KMX_V_RC_READ;
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kPiece]);
  if (!buffer) return KMX_V_RC_READ;
  Content in(read, context, buffer.get());
  PictureCounter pictures;
  if (inst->usCountStream == KMX_V_COUNT_ELEMENTARY)
    countElementary(in, pictures);
  else
    countSystem(in, static_cast<unsigned char>(inst->usCountStream), pictures);
  if (in.failed()) return KMX_V_RC_READ;
  // The frames are the pictures counted, their playing time whole seconds at the picture rate
  // (pictures per 1000 seconds); MAXBYTESPERSEC stays as the header gave it.
  const uint64_t n = pictures.pictures();
  attrs->ulNumFrames = clamp32(n);
  attrs->ulDuration = clamp32(n * 1000 / inst->ulPictureRate);
  return 0;
}
