// vudf_mpeg.cpp: the header parse state (from a file or a content buffer), the start-code
// search, and the MPEG-1 parser: a video elementary stream (sequence header first) or a system
// stream (pack header first, system headers, the first video and audio packets).
//
// Every read lies inside the header buffer: a field that a cut header does not hold fails the
// step with its code.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kmxvudf.h"

namespace {

// One past the last header byte.
unsigned char* headerEnd(const VHdrInstance* inst) { return inst->pHeader + inst->ulHeaderSize; }

// Adds id to the list (count entries, at most 16) unless unique is set and it is there already.
void addId(unsigned char* list, uint16_t* count, unsigned char id, bool unique) {
  if (*count >= 16) return;
  if (unique && std::find(list, list + *count, id) != list + *count) return;
  list[(*count)++] = id;
}

// The 33-bit time stamp of a packet header's 5 bytes, its lowest 32 bits.
uint32_t timeStamp(const unsigned char* p) {
  return static_cast<uint32_t>((p[0] >> 1) & 0x07) << 30 | static_cast<uint32_t>(p[1]) << 22 |
         static_cast<uint32_t>(p[2] >> 1) << 15 | static_cast<uint32_t>(p[3]) << 7 |
         static_cast<uint32_t>(p[4] >> 1);
}

// Finds the first packet of stream id from from, skips its packet header and runs step on the
// payload (as much of it as the header buffer holds).
template <typename Step>
int32_t readPacket(PTAVOVideoAttrs attrs, VHdrInstance* inst, unsigned char* from, unsigned char id,
                   unsigned char** track, uint32_t* packetLen, uint32_t* pts, int32_t emptyCode, Step step) {
  inst->bitBuffer = from;
  if (vSearchFor(inst, 0x00000100u | id) != 0) return KMX_V_RC_MPEG;
  *track = inst->bitBuffer;
  unsigned char* p = inst->bitBuffer;
  const uint32_t len = vSkipPacketHeader(&p, pts, headerEnd(inst));
  *packetLen = len;
  if (len == 0) return emptyCode;
  const uint32_t n = std::min<uint32_t>(len, static_cast<uint32_t>(headerEnd(inst) - p));
  return step(attrs, inst, 0, p, n);
}

// The playing time and frame count of an elementary stream from the content length and its
// data rate. A variable bit rate or a bit rate of 0 gives neither: the stream's pictures are
// counted instead (vCountMPEG1Pictures).
void setDuration(PTAVOVideoAttrs attrs, VHdrInstance* inst) {
  if (attrs->ulMaxBytesPerSec == KMX_V_NONE32 || attrs->ulMaxBytesPerSec == 0) {
    attrs->ulDuration = KMX_V_NONE32;
    attrs->ulNumFrames = KMX_V_NONE32;
    inst->usCountStream = KMX_V_COUNT_ELEMENTARY;
  } else {
    attrs->ulDuration = inst->ulDataLen / attrs->ulMaxBytesPerSec;
    attrs->ulNumFrames = (inst->ulPictureRate / 10) * attrs->ulDuration / 100;
  }
}

void printAttrs(const _TAVOVideoAttrs* a) {
  std::printf(
      "MPGIO : Video Attributes: \nMPGIO : ulMaxBytesPerSec: %d\nMPGIO : ulPalyTime: %d\nMPGIO : cFormat: "
      "%s\n"
      "MPGIO : cCompressType: %s\nMPGIO : ulNumFrames: %d\nMPGIO : usNumVideoTracks: %d\n"
      "MPGIO : usNumAudioTracks: %d\nMPGIO : ulWidth: %d\nMPGIO : ulHeight: %d\nMPGIO : usFrameRate: %d\n"
      "MPGIO : usAspectRatio: %d\nMPGIO : ulSamplingRate: %d\nMPGIO : usAlignValue: %d\n"
      "MPGIO : usNumChannels: %d\nMPGIO : usBitsPerSample: %d\n\n",
      static_cast<int>(a->ulMaxBytesPerSec), static_cast<int>(a->ulDuration), a->cFormat, a->cCompressType,
      static_cast<int>(a->ulNumFrames), a->usNumVideoTracks, a->usNumAudioTracks,
      static_cast<int>(a->vtAttrs.ulWidth), static_cast<int>(a->vtAttrs.ulHeight), a->vtAttrs.usFrameRate,
      a->vtAttrs.usAspectRatio, static_cast<int>(a->atAttrs.ulSamplingRate), a->atAttrs.usAlignValue,
      a->atAttrs.usNumChannels, a->atAttrs.usBitsPerSample);
}

}  // namespace

extern "C" {

const uint16_t VRates[16] = {0,     23976, 24000, 25000, 29970, 30000, 50000, 59940,
                             60000, 30000, 30000, 30000, 30000, 30000, 30000, 30000};
const uint16_t Ratios[16] = {0,    10000, 6735,  7031,  7615,  8055,  8437,  8935,
                             9375, 9815,  10255, 10695, 11250, 11575, 12015, 0};

KMX_API int32_t vGetVideoFileHeader(const char* path, VHdrInstance* inst) noexcept {
  if (path == nullptr || inst == nullptr) return KMX_V_RC_OPEN;
  const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return KMX_V_RC_OPEN;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return KMX_V_RC_OPEN;
  }
  auto* buf = static_cast<unsigned char*>(std::malloc(KMX_V_HEADER_MAX));
  if (buf == nullptr) {
    ::close(fd);
    return KMX_V_RC_READ;
  }
  size_t got = 0;
  while (got < KMX_V_HEADER_MAX) {
    const ssize_t n = ::read(fd, buf + got, KMX_V_HEADER_MAX - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::free(buf);
      ::close(fd);
      return KMX_V_RC_READ;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  vGetVideoBlobHeader(st.st_size > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(st.st_size), nullptr,
                      inst);
  inst->pHeader = buf;
  inst->ulHeaderSize = static_cast<uint32_t>(got);
  inst->pHeaderEnd = got > 0 ? buf + got - 1 : buf;
  inst->usVideoSource = 0;
  return 0;
}

KMX_API int32_t vGetVideoBlobHeader(uint32_t dataLen, unsigned char* buffer, VHdrInstance* inst) noexcept {
  std::memset(inst, 0, sizeof *inst);
  inst->ulDataLen = dataLen;
  inst->pHeader = buffer;
  inst->ulHeaderSize = buffer == nullptr ? 0 : std::min<uint32_t>(dataLen, KMX_V_HEADER_MAX);
  inst->pHeaderEnd = inst->ulHeaderSize > 0 ? buffer + inst->ulHeaderSize - 1 : buffer;
  inst->usVideoSource = 1;
  return 0;
}

KMX_API void vFreeHeader(VHdrInstance* inst) noexcept {
  if (inst == nullptr) return;
  std::free(inst->pHeader);
  std::memset(inst, 0, sizeof *inst);
}

KMX_API int32_t vCleanUp(VHdrInstance* inst) noexcept {
  if (inst == nullptr) return 0;
  std::free(inst->pHeader);
  inst->pHeader = nullptr;
  std::free(inst);
  return 0;
}

KMX_API int32_t vSearchFor(VHdrInstance* inst, uint32_t code) noexcept {
  unsigned char* const end = headerEnd(inst);
  unsigned char* pos = inst->bitBuffer;
  if (pos == nullptr || pos < inst->pHeader || pos > end) return -1;
  if (pos == inst->pLastFound && pos < end) ++pos;
  for (; end - pos >= 4; ++pos) {
    if (GET_ULONG(pos) == code) {
      inst->bitBuffer = pos;
      inst->pLastFound = pos;
      return 0;
    }
  }
  inst->bitBuffer = pos;
  return -1;
}

KMX_API uint32_t vSkipPacketHeader(unsigned char** ppos, uint32_t* pts, const unsigned char* end) noexcept {
  *pts = 0;
  unsigned char* p = *ppos;
  if (end - p < 7) return 0;
  uint32_t len = GET_USHORT(p + 4);
  p += 6;
  // Stuffing bytes.
  while (p < end && *p == 0xFF) {
    if (len == 0) return 0;
    --len;
    ++p;
  }
  if (p >= end) return 0;
  if ((*p & 0xC0) == 0x40) {  // buffer scale and size
    if (end - p < 3 || len < 2) return 0;
    p += 2;
    len -= 2;
  }
  if ((*p & 0xF0) == 0x20) {  // presentation time stamp
    if (end - p < 5 || len < 5) return 0;
    *pts = timeStamp(p);
    p += 5;
    len -= 5;
  } else if ((*p & 0xF0) == 0x30) {  // presentation and decoding time stamps
    if (end - p < 10 || len < 10) return 0;
    *pts = timeStamp(p);
    p += 10;
    len -= 10;
  } else if (*p == 0x0F) {
    if (len < 1) return 0;
    p += 1;
    len -= 1;
  } else {
    return 0;
  }
  *ppos = p;
  return len;
}

KMX_API int32_t vSetVideoAttrs(PTAVOVideoAttrs attrs, VHdrInstance* inst, const unsigned char* seq) noexcept {
  // A picture of no width or no height, or the forbidden picture-rate code 0, is no sequence
  // any encoder writes: the header is refused, not stored as a clip of no frames.
  const uint32_t width = static_cast<uint32_t>(seq[4]) * 16 + (seq[5] >> 4);
  const uint32_t height = static_cast<uint32_t>(seq[5] & 0x0F) * 256 + seq[6];
  if (width == 0 || height == 0 || (seq[7] & 0x0F) == 0) return KMX_V_RC_SEQUENCE;
  inst->ulBitRate = static_cast<uint32_t>(seq[8]) * 1024 + static_cast<uint32_t>(seq[9]) * 4 + (seq[10] >> 6);
  if (inst->ulBitRate == 0x3FFFF) inst->ulBitRate = KMX_V_NONE32;
  attrs->vtAttrs.ulWidth = width;
  attrs->vtAttrs.ulHeight = height;
  attrs->vtAttrs.usAspectRatio = static_cast<uint16_t>(seq[7] >> 4);
  inst->ulScale = 1000;
  inst->ulPictureRate = VRates[seq[7] & 0x0F];
  attrs->vtAttrs.usFrameRate = static_cast<uint16_t>(inst->ulPictureRate / 1000);
  // An elementary stream's data rate is its bit rate; a system stream keeps the rate bound of
  // its system header and its own timing (vReadSystemHeader).
  if (inst->pTempBuffer != nullptr && GET_ULONG(inst->pTempBuffer) == 0x000001B3u) {
    attrs->ulMaxBytesPerSec = inst->ulBitRate == KMX_V_NONE32 ? KMX_V_NONE32 : inst->ulBitRate * 50;
    setDuration(attrs, inst);
  }
  std::printf("bit rate is %d\nTotalFrames is %d\nDuration is %d\n", static_cast<int>(inst->ulBitRate),
              static_cast<int>(attrs->ulNumFrames), static_cast<int>(attrs->ulDuration));
  return 0;
}

KMX_API int32_t vSetAudioAttrs(PTAVOVideoAttrs attrs, VHdrInstance*, const unsigned char* frame) noexcept {
  attrs->atAttrs.usAlignValue = 2;
  attrs->atAttrs.usBitsPerSample = 16;
  attrs->atAttrs.usNumChannels = (frame[3] >> 6) == 3 ? 1 : 2;
  switch (frame[2] & 0x0C) {
    case 0x00:
      attrs->atAttrs.ulSamplingRate = 44100;
      return 0;
    case 0x04:
      attrs->atAttrs.ulSamplingRate = 48000;
      return 0;
    case 0x08:
      attrs->atAttrs.ulSamplingRate = 32000;
      return 0;
    default:
      return KMX_V_RC_AUDIO;
  }
}

KMX_API int32_t vReadVideoHeader(PTAVOVideoAttrs attrs, VHdrInstance* inst, uint32_t, unsigned char* data,
                                 uint32_t len) noexcept {
  for (uint32_t i = 0; i + 4 <= len; ++i) {
    if (GET_ULONG(data + i) != 0x000001B3u) continue;
    if (len - i < 11 || (data[i + 10] & 0x20) == 0) return KMX_V_RC_SEQUENCE;
    return vSetVideoAttrs(attrs, inst, data + i);
  }
  return KMX_V_RC_SEQUENCE;
}

KMX_API int32_t vReadAudioHeader(PTAVOVideoAttrs attrs, VHdrInstance* inst, uint32_t, unsigned char* data,
                                 uint32_t len) noexcept {
  for (uint32_t i = 0; i + 4 <= len; ++i)
    if (data[i] == 0xFF && (data[i + 1] & 0xF0) == 0xF0) return vSetAudioAttrs(attrs, inst, data + i);
  return KMX_V_RC_AUDIO;
}

KMX_API int32_t vReadSystemHeader(PTAVOVideoAttrs attrs, VHdrInstance* inst) noexcept {
  unsigned char* const end = headerEnd(inst);
  uint32_t videoBase = 0;
  uint32_t audioBase = 0;
  uint32_t rateBound = 0;
  bool found = false;
  inst->bitBuffer = inst->pTempBuffer;
  while (vSearchFor(inst, 0x000001BBu) == 0) {
    const unsigned char* h = inst->bitBuffer;
    if (end - h < 12) break;  // a system header cut by the end of the buffer
    found = true;
    // The most the stream may carry a second, in units of 50 bytes (22 bits between markers).
    rateBound = static_cast<uint32_t>(h[6] & 0x7F) << 15 | static_cast<uint32_t>(h[7]) << 7 |
                static_cast<uint32_t>(h[8]) >> 1;
    const uint32_t audioBound = h[9] >> 2;
    const uint32_t videoBound = h[10] & 0x1F;
    for (int pass = 0; pass < 2; ++pass) {
      for (const unsigned char* e = h + 12; end - e >= 3 && (e[0] & 0xF0) != 0; e += 3) {
        const unsigned char id = e[0];
        if (pass == 0) {
          if (id >= 0xE0 && id <= 0xEF) addId(inst->cTrackID, &inst->usNumTrackIDs, id, true);
          if (id == 0xB9)
            for (uint32_t i = 0; i < videoBound; ++i)
              addId(inst->cTrackID, &inst->usNumTrackIDs, static_cast<unsigned char>(0xE0 + videoBase + i),
                    false);
        } else {
          if (id >= 0xC0 && id <= 0xDF) addId(inst->cAudioTrackID, &inst->usNumAudioTrackIDs, id, true);
          if (id == 0xB8)
            for (uint32_t i = 0; i < audioBound; ++i)
              addId(inst->cAudioTrackID, &inst->usNumAudioTrackIDs,
                    static_cast<unsigned char>(0xC0 + audioBase + i), false);
        }
      }
    }
    videoBase += videoBound;
    audioBase += audioBound;
  }
  const uint32_t ids = inst->usNumTrackIDs + inst->usNumAudioTrackIDs;
  if (!found || ids == 0 || videoBase + audioBase < ids) return KMX_V_RC_MPEG;
  attrs->usNumVideoTracks = inst->usNumTrackIDs;
  attrs->usNumAudioTracks = inst->usNumAudioTrackIDs;
  // MAXBYTESPERSEC is the rate bound of the last system header: the most bytes a second the
  // stream may carry. It bounds the rate the stream is sent at and does not give its playing
  // time (a multiplexer states any bound above its content's rate), so the pictures of the first
  // video stream are counted for that (vCountMPEG1Pictures). Without video there are no
  // pictures, and no playing time is known.
  attrs->ulMaxBytesPerSec = rateBound * 50;
  attrs->ulDuration = KMX_V_NONE32;
  attrs->ulNumFrames = inst->usNumTrackIDs > 0 ? KMX_V_NONE32 : 0;
  inst->usCountStream = inst->usNumTrackIDs > 0 ? inst->cTrackID[0] : 0;
  // A stream whose system headers list only one kind of stream yields that kind's attributes.
  if (inst->usNumTrackIDs > 0) {
    const int32_t rc =
        readPacket(attrs, inst, inst->pHeader, inst->cTrackID[0], &inst->pVtrack, &inst->ulVpacketLen,
                   &inst->ulFirstVideoPTS, KMX_V_RC_SEQUENCE, vReadVideoHeader);
    if (rc != 0) return rc;
  }
  if (inst->usNumAudioTrackIDs > 0)
    return readPacket(attrs, inst, inst->pTempBuffer, inst->cAudioTrackID[0], &inst->pAtrack,
                      &inst->ulApacketLen, &inst->ulFirstAudioPTS, KMX_V_RC_AUDIO, vReadAudioHeader);
  return 0;
}

KMX_API int32_t vOpenMPEG1Headers(PTAVOVideoAttrs attrs, VHdrInstance* inst) noexcept {
  std::memset(attrs, 0, sizeof *attrs);
  std::strcpy(attrs->cFormat, "MPEG1");
  std::strcpy(attrs->cCompressType, "MPEG1");
  uint32_t i = 0;
  while (i < inst->ulHeaderSize && inst->pHeader[i] == 0) ++i;
  // The first start code: at least two zero bytes, then 01 and its code.
  if (i + 1 >= inst->ulHeaderSize || i < 2) return KMX_V_RC_MPEG;
  inst->pTempBuffer = inst->pHeader + i - 2;
  inst->ulTempBufferSize = inst->ulHeaderSize - (i - 2);
  const uint16_t code = GET_USHORT(inst->pHeader + i);
  int32_t rc = KMX_V_RC_MPEG;
  if (code == 0x01B3) {
    attrs->usNumVideoTracks = 1;
    attrs->usNumAudioTracks = 0;
    inst->bitBuffer = inst->pTempBuffer;
    rc = vReadVideoHeader(attrs, inst, 0, inst->pTempBuffer, inst->ulTempBufferSize);
  } else if (code == 0x01BA) {
    rc = vReadSystemHeader(attrs, inst);
  }
  printAttrs(attrs);
  return rc;
}

}  // extern "C"
