// decode_filters_fuzz.cpp: the decode filters over arbitrary coded bytes.
//
// Input: byte 0 chooses the coded form, bytes 1 and 2 the width (1 to 512), byte 3 the
// height (0 to 69), byte 4 options (bit 0 run-end output of the bilevel decoders, bit 1
// GIF interlace, bit 2 TIFF strips), byte 5 the run-end stage put on run-end lines (none,
// crop, scale, rotation, flip, gray reduction), bytes 6 and 7 its sizes, byte 8 the piece
// size of the reads; the rest is the coded data on a memory stream. Run-end lines are read
// back as rows through the run-end decoder (or as gray rows). Every stream is read to its
// end and closed top first.
#include <cstdint>
#include <string>
#include <vector>

#include "filtsys.h"
#include "velrfilt.h"

namespace {

constexpr size_t kHeader = 9;
constexpr int16_t kAlgs[] = {0, 1, 2, 3, 4, 6, -1};

F_FILE* memory(const std::string& data) {
  F_FILE* f = F_ffilter(nullptr, &VelrBitpadFilter, nullptr);
  if (f == nullptr) return nullptr;
  if (data.empty())
    F_fseteof(f);
  else
    F_setvbuf(f, reinterpret_cast<unsigned char*>(const_cast<char*>(data.data())), 4,
              static_cast<int>(data.size()));
  return f;
}

void drain(F_FILE* f, int piece) {
  std::vector<unsigned char> buf(static_cast<size_t>(piece));
  for (int guard = 0; guard < 1 << 20; ++guard) {
    const int n = F_fread(buf.data(), 1, piece, f);
    if (n <= 0 || F_feof(f) != 0 || F_ferror(f) != 0) break;
  }
}

// A stack of streams, closed top first.
struct Stack {
  std::vector<F_FILE*> s;
  F_FILE* top() const { return s.empty() ? nullptr : s.back(); }
  bool push(filter* desc, void* parms) {
    F_FILE* f = F_ffilter(top(), desc, parms);
    if (f == nullptr) return false;
    s.push_back(f);
    return true;
  }
  ~Stack() {
    for (auto it = s.rbegin(); it != s.rend(); ++it) F_fclose(*it);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (F_init(filterlist), true);
  (void)ready;
  if (size < kHeader) return 0;
  const std::string coded(reinterpret_cast<const char*>(data) + kHeader, size - kHeader);
  const int w = 1 + data[1] + (data[2] & 1) * 256;
  const int h = data[3] % 70;
  const int piece = 1 + data[8] % 97;
  const int a = data[6] % 70, b = data[7] % 70;
  Stack st;
  F_FILE* base = memory(coded);
  if (base == nullptr) return 0;
  st.s.push_back(base);

  decodeflt_param d{};
  d.width = w;
  d.height = h;
  d.bitsPerSample = 1;
  d.wantrunends = data[4] & 1;
  d.is_interlaced = (data[4] >> 1) & 1;
  d.is_tiff = (data[4] >> 2) & 1;
  bool runends = false;
  const int form = data[0] % 14;
  if (form < 7) {
    d.alg = kAlgs[form];
    // ABIC data have no end: a plane of unknown height ends only at the plane limit,
    // which is too slow for a fuzz run.
    if (d.alg == -1 && d.height == 0) d.height = 1;
    if (!st.push(&VelrDecodeFilter, &d)) return 0;
    runends = d.wantrunends == 1;
  } else if (form == 7 || form == 8) {
    d.bitsPerSample = 8;
    if (!st.push(form == 7 ? &VelrDrle8Filter : &VelrDrle8xFilter, &d)) return 0;
  } else if (form == 9) {
    d.bitsPerSample = 8;
    if (!st.push(&VelrDzbyteFilter, &d)) return 0;
  } else if (form == 10) {
    if (!st.push(&VelrDeclzwFilter, &d)) return 0;
  } else if (form == 11) {
    d.is_gif = 1;
    if (!st.push(&VelrDeclzwFilter, &d)) return 0;
  } else if (form == 12) {
    if (!st.push(&Ascii85Decode, nullptr)) return 0;
  } else {
    runends = true;
  }

  if (runends) {
    int outw = w, outh = h;
    cropflt_param crop{
        h, w, a, b + 1, static_cast<int32_t>(data[6] >> 4) - 8, static_cast<int32_t>(data[7] >> 4) - 8,
        1, 0, 0};
    scalingflt_param scale{w, h > 0 ? h : 1, b + 1, a + 1};
    runrotateparam rot{w, h > 0 ? h : 1, a % 4, b % 4, 0};
    runflipparam flip{w, h};
    decodeflt_param gray = d;
    gray.xreduction = static_cast<int16_t>(1 + a % 30);
    gray.yreduction = static_cast<int16_t>(1 + b % 30);
    bool ok = true;
    switch (data[5] % 6) {
      case 1:
        ok = st.push(&VelrRunCropFilter, &crop);
        outw = crop.width_out;
        outh = crop.height_out;
        break;
      case 2:
        ok = st.push(&VelrRunScaleFilter, &scale);
        outw = scale.new_width;
        outh = scale.new_height;
        break;
      case 3:
        ok = st.push(&VelrRunRotateFilter, &rot);
        if (rot.swaph_v == 1) std::swap(outw, outh);
        break;
      case 4:
        ok = st.push(&VelrRunFlipFilter, &flip);
        break;
      case 5:
        ok = st.push(&VelrRunToGrayFilter, &gray);
        runends = false;
        break;
      default:
        break;
    }
    if (!ok) return 0;
    if (runends) {
      decodeflt_param rows{};
      rows.width = outw;
      rows.height = outh;
      if (!st.push(&VelrRunDecodeFilter, &rows)) return 0;
    }
  }
  for (int i = 0; i < 3 && F_fgetc(st.top()) >= 0; ++i) {
  }
  drain(st.top(), piece);
  return 0;
}
