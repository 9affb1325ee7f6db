// raster_filters_fuzz.cpp: every colour-model, geometry, dither and halftone filter over
// arbitrary input.
//
// Input: byte 0 chooses the filter, bytes 1 to 8 its parameters (sizes kept small, so
// that a run stays fast, but zero and odd sizes included), byte 9 the piece size of the
// reads and the order of the closes; the rest is the plane data, split evenly over the
// filter's input streams. Every output stream is read to its end.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "filtsys.h"
#include "velrfilt.h"

namespace {

// Bytes 0 to 9 are parameters; plane data start at byte 10, so shorter inputs are skipped.
constexpr size_t kHeader = 10;

struct Input {
  const uint8_t* p;
  // A byte of 200 gives a size of 60 and a small value of 0.
  int size(int i) const { return p[i] % 70; }  // 0 .. 69: empty sizes too
  int small(int i) const { return p[i] % 8; }
};

// Memory streams over equal parts of the data; the bytes outlive the streams.
std::vector<F_FILE*> planes(const std::string& data, int n) {
  std::vector<F_FILE*> s;
  // Each part is rounded down and leftover bytes are never read: 10 bytes over 3 planes give parts
  // of 3, and byte 9 is unused. A part of 0 makes a stream that is at its end at once.
  const size_t part = data.size() / static_cast<size_t>(n);
  for (int i = 0; i < n; ++i) {
    F_FILE* f = F_ffilter(nullptr, &VelrBitpadFilter, nullptr);
    if (f != nullptr && part > 0)
      F_setvbuf(f, reinterpret_cast<unsigned char*>(const_cast<char*>(data.data())) + part * i, 4,
                static_cast<int>(part));
    else if (f != nullptr)
      F_fseteof(f);
    // A stream is pushed even when it could not be made, so s[i] stays the i-th part.
    s.push_back(f);
  }
  return s;
}

void drain(F_FILE* f, int piece) {
  std::vector<unsigned char> buf(static_cast<size_t>(piece));
  // The guard caps a run at 2^20 reads. Reading stops on an empty read, end of stream or error,
  // not on a short read.
  for (int guard = 0; guard < 1 << 20; ++guard) {
    const int n = F_fread(buf.data(), 1, piece, f);
    if (n <= 0 || F_feof(f) != 0 || F_ferror(f) != 0) break;
  }
}

void closeAll(std::vector<F_FILE*>& streams, bool reverse) {
  // Bit 7 of byte 9 chooses whether the streams close last opened first.
  if (reverse) std::reverse(streams.begin(), streams.end());
  for (F_FILE* f : streams)
    if (f != nullptr) F_fclose(f);
}

// Opens the planes of a shared-record filter with parms, reads them, closes them.
template <typename P>
void sharedPlanes(filter* desc, P parms, int count, int piece, bool reverse) {
  std::vector<F_FILE*> out;
  for (int p = 0; p < count; ++p) {
    parms.plane = p;
    // Planes after the first are opened on the first plane's stream; if one plane cannot be
    // opened, the later planes are not tried.
    parms.basefd = out.empty() ? nullptr : out[0];
    F_FILE* f = F_ffilter(nullptr, desc, &parms);
    if (f == nullptr) break;
    out.push_back(f);
  }
  // Every plane is opened before the first is read.
  for (F_FILE* f : out) drain(f, piece);
  closeAll(out, reverse);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (F_init(filterlist), true);
  (void)ready;
  if (size < kHeader) return 0;
  const Input in{data};
  const std::string rest(reinterpret_cast<const char*>(data) + kHeader, size - kHeader);
  // A byte 9 of 200 gives pieces of 1 + 200 % 97 = 7 bytes, and its bit 7 closes in reverse.
  const int piece = 1 + data[9] % 97;
  const bool reverse = (data[9] & 0x80) != 0;
  const int w = in.size(1);
  const int h = in.size(2);
  std::vector<F_FILE*> s;
  F_FILE* f = nullptr;
  // Values 14 and above go to the halftone filter.
  switch (data[0] % 15) {
    case 0: {
      s = planes(rest, 1);
      grayflt_param p{h, w, w, static_cast<int16_t>(in.small(3))};
      f = F_ffilter(s[0], &VelrGrayFilter, &p);
      break;
    }
    case 1: {
      s = planes(rest, 1);
      flipflt_param p{w, h, 8, 0};
      f = F_ffilter(s[0], &VelrFlipFilter, &p);
      break;
    }
    case 2: {
      s = planes(rest, 3);
      clr2bwflt_param p{8, s[0], s[1], s[2]};
      // The colour filters take their inputs from the parameters and have no source stream.
      f = F_ffilter(nullptr, &VelrClr2bwFilter, &p);
      break;
    }
    case 3: {
      s = planes(rest, 4);
      cmyk2bwflt_param p{8, s[0], s[1], s[2], s[3]};
      f = F_ffilter(nullptr, &VelrCmyk2bwFilter, &p);
      break;
    }
    case 4: {
      s = planes(rest, 2);
      blackflt_param p{1, w, h, s[0], s[1]};
      f = F_ffilter(nullptr, &VelrBlackFilter, &p);
      break;
    }
    case 5: {
      s = planes(rest, 2);
      lut2bwflt_param p{8, s[0], s[1]};
      // The first plane is both the source and a parameter.
      f = F_ffilter(s[0], &VelrLut2bwFilter, &p);
      break;
    }
    case 6: {
      s = planes(rest, 2);
      const bool palette = (data[3] & 1) != 0;
      // Bit 0 of byte 3 adds the second plane as palette; bit 0 of byte 4 picks 1 or 8 bits per
      // sample.
      sharedPlanes(&VelrLut2rgbFilter,
                   lut2rgbflt_param{static_cast<int16_t>((data[4] & 1) != 0 ? 1 : 8), nullptr, w, h, 0, s[0],
                                    palette ? s[1] : nullptr},
                   3, piece, reverse);
      break;
    }
    case 7: {
      s = planes(rest, 3);
      sharedPlanes(&VelrRgb2lutFilter, rgb2lutflt_param{8, s[0], s[1], s[2], nullptr, 0, w, h}, 3, piece,
                   reverse);
      break;
    }
    case 8: {
      s = planes(rest, 1);
      sharedPlanes(&VelrBw2lutFilter, bw2lutflt_param{8, nullptr, w, h, 0, data[3] & 1, s[0]}, 2, piece,
                   reverse);
      break;
    }
    case 9: {
      s = planes(rest, 1);
      // Offsets and sizes come from bytes 3 to 6, each 0 to 69, so crops past the image occur.
      cropflt_param p{h,
                      w,
                      in.size(3),
                      in.size(4),
                      in.size(5),
                      in.size(6),
                      static_cast<int16_t>((data[7] & 1) != 0 ? 1 : 8),
                      static_cast<int16_t>(data[8]),
                      static_cast<int16_t>(data[7] >> 7)};
      f = F_ffilter(s[0], &VelrCropFilter, &p);
      break;
    }
    case 10: {
      s = planes(rest, 1);
      rotateflt_param p{w, h, in.small(3)};
      f = F_ffilter(s[0], &VelrRotateFilter, &p);
      break;
    }
    case 11: {
      s = planes(rest, 1);
      scalingflt_param p{w, h, in.size(3), in.size(4)};
      f = F_ffilter(s[0], &VelrScalingFilter, &p);
      break;
    }
    case 12: {
      s = planes(rest, 1);
      scaleflt_param p{w, 0};
      f = F_ffilter(s[0], &VelrScaleFilter, &p);
      break;
    }
    case 13: {
      s = planes(rest, 1);
      ditherflt_param p{w, h, 8};
      f = F_ffilter(s[0], &VelrDitherFilter, &p);
      break;
    }
    default: {
      s = planes(rest, 1);
      // The last two values range from -5 to 64.
      ht_parms p{h,
                 w,
                 data[3],
                 data[4],
                 static_cast<uint8_t>(data[5] & 1),
                 static_cast<uint8_t>(data[5] & 2),
                 in.small(6),
                 in.size(7) - 5,
                 in.size(8) - 5};
      f = F_ffilter(s[0], &VelrHalftoneFilter, &p);
      break;
    }
  }
  // With no filter stream the sources are still closed below.
  if (f != nullptr) {
    // Some reads through the reveal path, the rest in pieces.
    for (int i = 0; i < 3 && F_fgetc(f) >= 0; ++i) {
    }
    drain(f, piece);
    F_fclose(f);
  }
  // The plane streams are closed after the filter stream, in order.
  closeAll(s, false);
  return 0;
}
