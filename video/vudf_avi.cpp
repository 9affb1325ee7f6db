// vudf_avi.cpp: the AVI header parser (the main header "avih" and each stream list's "strh" and
// "strf") and the QuickTime check (an "mdat" atom header directly followed by a RIFF AVI stream).
//
// Positions are 64-bit offsets into the header, read through HeaderView: a field outside the
// header, or a chunk size that would carry the walk past it, ends the parse with its code.
#include <cstring>

#include "kmxvudf.h"
#include "vudf_int.h"

using kmx::vudf::HeaderView;

extern "C" {

KMX_API int32_t vOpenAVIHeaders(PTAVOVideoAttrs attrs, VHdrInstance* inst, int32_t quickTime) noexcept {
  std::memset(attrs, 0, sizeof *attrs);
  const int32_t err = quickTime ? KMX_V_RC_QT : KMX_V_RC_AVI;
  std::strcpy(attrs->cFormat, quickTime ? "QT" : "AVI");
  const uint64_t base = quickTime ? 8 : 0;
  if (inst->pHeader == nullptr || inst->ulHeaderSize < base) return err;
  const HeaderView h(inst->pHeader + base, inst->ulHeaderSize - base);
  if (!h.tag(0, "RIFF") || !h.tag(8, "AVI ") || !h.tag(24, "avih")) return err;
  // The main header: its size at 28, its data at 32.
  uint32_t avihSize = 0;
  uint32_t streams = 0;
  if (!h.le32(28, &avihSize) || !h.le32(32 + 4, &attrs->ulMaxBytesPerSec) ||
      !h.le32(32 + 16, &attrs->ulNumFrames) || !h.le32(32 + 24, &streams) ||
      !h.le32(32 + 32, &attrs->vtAttrs.ulWidth) || !h.le32(32 + 36, &attrs->vtAttrs.ulHeight))
    return err;
  attrs->vtAttrs.usAspectRatio = KMX_V_NONE16;
  // A stream file without a stream, or a picture side no video coding writes, is damage.
  if (streams == 0 || attrs->vtAttrs.ulWidth > kmx::vudf::kMaxPictureSide ||
      attrs->vtAttrs.ulHeight > kmx::vudf::kMaxPictureSide)
    return err;
  // The first stream list lies behind the main header and starts with the stream header.
  uint64_t x = 32 + static_cast<uint64_t>(avihSize);
  if (!h.tag(x + 12, "strh")) return err;
  for (uint32_t s = 0; s < streams; ++s) {
    uint32_t listSize = 0;
    uint32_t strhSize = 0;
    if (!h.le32(x + 4, &listSize) || !h.le32(x + 16, &strhSize)) return err;
    const uint64_t strh = x + 20;
    if (h.tag(strh, "vids")) {
      uint32_t scale = 0;
      uint32_t rate = 0;
      uint32_t length = 0;
      if (!h.le32(strh + 20, &scale) || !h.le32(strh + 24, &rate) || !h.le32(strh + 32, &length) ||
          !h.has(strh + 4, 4))
        return err;
      ++attrs->usNumVideoTracks;
      // Below one frame a second (or a rate that does not fit 16 bits) the frame rate is 0 and
      // the duration comes from the stream's own units; no division is by zero.
      const uint16_t frameRate = scale == 0 || rate < scale ? 0 : static_cast<uint16_t>(rate / scale);
      attrs->vtAttrs.usFrameRate = frameRate;
      if (frameRate != 0) {
        attrs->ulDuration = length / frameRate;
      } else if (rate == 0) {
        attrs->ulDuration = KMX_V_NONE32;
      } else {
        const uint64_t d = static_cast<uint64_t>(length) * scale / rate;
        attrs->ulDuration = d >= KMX_V_NONE32 ? KMX_V_NONE32 : static_cast<uint32_t>(d);
      }
      std::memcpy(attrs->cCompressType, h.at(strh + 4), 4);
      attrs->cCompressType[4] = '\0';
    } else if (h.tag(strh, "auds")) {
      // The stream format chunk follows the stream header chunk.
      const uint64_t strf = x + 28 + static_cast<uint64_t>(strhSize);
      uint16_t channels = 0;
      uint32_t samples = 0;
      uint16_t align = 0;
      uint16_t bits = 0;
      if (!h.le16(strf + 2, &channels) || !h.le32(strf + 4, &samples) || !h.le16(strf + 12, &align) ||
          !h.le16(strf + 14, &bits))
        return err;
      ++attrs->usNumAudioTracks;
      attrs->atAttrs.usNumChannels = channels;
      attrs->atAttrs.ulSamplingRate = samples;
      attrs->atAttrs.usAlignValue = align;
      attrs->atAttrs.usBitsPerSample = bits;
    }
    if (s + 1 == streams) break;
    // The next list; chunks between lists (such as "JUNK") are skipped.
    x += 8 + static_cast<uint64_t>(listSize);
    while (!h.tag(x, "LIST")) {
      uint32_t size = 0;
      if (!h.le32(x + 4, &size)) return err;
      x += 8 + static_cast<uint64_t>(size);
    }
  }
  // A video stream needs a picture (an AVI of sound alone has none).
  if (attrs->usNumVideoTracks > 0 && (attrs->vtAttrs.ulWidth == 0 || attrs->vtAttrs.ulHeight == 0))
    return err;
  return 0;
}

KMX_API int32_t vOpenQTHeaders(PTAVOVideoAttrs attrs, VHdrInstance* inst) noexcept {
  const HeaderView h(inst->pHeader, inst->ulHeaderSize);
  if (!h.tag(4, "mdat") || !h.tag(8, "RIFF")) {
    std::memset(attrs, 0, sizeof *attrs);
    return KMX_V_RC_QT;
  }
  return vOpenAVIHeaders(attrs, inst, 1) == 0 ? 0 : KMX_V_RC_QT;
}

}  // extern "C"
