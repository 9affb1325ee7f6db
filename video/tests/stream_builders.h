// stream_builders.h: video streams built byte by byte for the tests of kmxvudf: the byte
// writers, and the MPEG-1 sequence header, pack and system headers, packets and audio frame
// headers.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace kmx::vudf::test {

using Bytes = std::vector<unsigned char>;

inline void put(Bytes& b, std::initializer_list<int> v) {
  for (int x : v) b.push_back(static_cast<unsigned char>(x));
}
inline void putText(Bytes& b, const char* s) { b.insert(b.end(), s, s + std::strlen(s)); }
inline void le32(Bytes& b, uint32_t v) {
  put(b, {int(v & 0xFF), int(v >> 8 & 0xFF), int(v >> 16 & 0xFF), int(v >> 24)});
}
inline void le16(Bytes& b, uint16_t v) { put(b, {v & 0xFF, v >> 8}); }
inline void setLe32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

// An MPEG-1 sequence header (12 bytes from its start code).
inline Bytes sequenceHeader(int width, int height, int aspect, int rateCode, uint32_t bitRate,
                            bool marker = true) {
  Bytes b;
  put(b, {0, 0, 1, 0xB3, width >> 4, (width & 0xF) << 4 | height >> 8, height & 0xFF, aspect << 4 | rateCode,
          int(bitRate >> 10 & 0xFF), int(bitRate >> 2 & 0xFF),
          int((bitRate & 3) << 6 | (marker ? 0x20 : 0) | 0x10), 0});
  return b;
}

// A pack header stating muxRate (units of 50 bytes a second; a video CD's 3528 by default),
// then a system header listing ids (with the bounds given), then packets.
inline Bytes packHeader(uint32_t muxRate = 3528) {
  Bytes b{0, 0, 1, 0xBA, 0x21, 0, 1, 0, 1};
  put(b, {int(0x80 | muxRate >> 15), int(muxRate >> 7 & 0xFF), int((muxRate & 0x7F) << 1 | 1)});
  return b;
}
inline Bytes systemHeader(uint32_t rateBound, int audioBound, int videoBound,
                          std::initializer_list<int> ids) {
  Bytes b;
  put(b, {0, 0, 1, 0xBB, 0, int(6 + 3 * ids.size()), int(0x80 | rateBound >> 15), int(rateBound >> 7 & 0xFF),
          int((rateBound & 0x7F) << 1 | 1), audioBound << 2 | 1, 0xE0 | videoBound, 0xFF});
  for (int id : ids) put(b, {id, 0xE0, 0x2E});
  return b;
}
// A packet of stream id: its header (a time stamp, or none), then payload.
inline Bytes packet(int id, const Bytes& payload, bool withPts = true) {
  Bytes b;
  const size_t len = payload.size() + (withPts ? 5 : 1);
  put(b, {0, 0, 1, id, int(len >> 8), int(len & 0xFF)});
  if (withPts)
    put(b, {0x21, 0, 1, 0, 1});
  else
    put(b, {0x0F});
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}
// An MPEG audio frame header: layer II, 44100 Hz by default, mode single channel or stereo.
inline Bytes audioFrame(int rateBits = 0, bool mono = true) {
  Bytes b;
  put(b, {0xFF, 0xFD, 0x90 | rateBits, mono ? 0xC4 : 0x04, 0, 0, 0, 0});
  return b;
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

}  // namespace kmx::vudf::test
