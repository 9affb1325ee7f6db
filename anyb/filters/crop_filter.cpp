// crop_filter.cpp: crop and pad (VelrCropFilter).
//
// The filter walks a small state machine over the output it produces and the input it
// consumes: it pads above, left, below and right of the input, skips input above, left,
// below and right of the wanted window, and copies the rest. Vertically it either pads
// (output taller than input) or skips (shorter); horizontally the same by bytes per line.
// Every step produces or consumes at least one byte or ends the filter, so no input can
// keep it from finishing, and the filter ends once it has produced height_out lines.

#include <algorithm>
#include <cstring>

#include "velrfilt_int.h"

namespace {

using kmx::filters::closeWork;
using kmx::filters::drainFlush;
using kmx::filters::readUpTo;
using kmx::filters::workOf;

enum State {
  kPadTop,
  kPadLeft,
  kPadBottom,
  kPadRight,
  kSkipTop,
  kSkipLeft,
  kSkipBottom,
  kSkipRight,
  kCopy,
  kDone
};

constexpr uint8_t kLastByteMask[8] = {0xFF, 0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE};

struct cropwork {
  int32_t state;
  int64_t bytes_in;   // input bytes consumed
  int64_t bytes_out;  // output bytes produced
  int64_t bytesperline_in;
  int64_t bytesperline_out;
  bool VSkipping, HSkipping, VPadding, HPadding;
  int64_t top_mark, left_mark, bot_mark, right_mark;
  int64_t meatbytes_pending;  // bytes left of the current copy run
  uint8_t lastbytemask;
  uint8_t lastbyte;  // the last byte written, repeated by bleed padding
  cropflt_param cp;
};

int cropOpen(F_FILE* f, void* parms) noexcept {
  const auto* p = static_cast<const cropflt_param*>(parms);
  if (p == nullptr || VelrPlaneOk("VelrCropFilter", p->width_in, p->height_in, 1) != 0 ||
      VelrPlaneOk("VelrCropFilter", p->width_out, p->height_out, 1) != 0)
    return -1;
  auto* w = new (std::nothrow) cropwork{};
  if (w == nullptr) return -1;
  w->cp = *p;
  const bool bilevel = p->bitsPerSample == 1;
  w->bytesperline_in = bilevel ? (int64_t{p->width_in} + 7) / 8 : p->width_in;
  w->bytesperline_out = bilevel ? (int64_t{p->width_out} + 7) / 8 : p->width_out;
  w->lastbytemask = bilevel ? kLastByteMask[p->width_in % 8] : 0xFF;
  if (p->height_out > p->height_in) {
    w->VPadding = true;
    w->top_mark = w->bytesperline_out * p->y_origin;
    w->bot_mark = w->top_mark + w->bytesperline_out * p->height_in;
  } else if (p->height_out < p->height_in) {
    w->VSkipping = true;
    w->top_mark = w->bytesperline_in * p->y_origin;
    w->bot_mark = w->top_mark + w->bytesperline_in * p->height_out;
  }
  const int64_t margin = bilevel ? p->x_origin / 8 : p->x_origin;
  if (w->bytesperline_out > w->bytesperline_in) {
    w->HPadding = true;
    w->left_mark = margin;
    w->right_mark = w->bytesperline_in + margin;
  } else if (w->bytesperline_out < w->bytesperline_in) {
    w->HSkipping = true;
    w->left_mark = margin;
    w->right_mark = w->bytesperline_out + margin;
  }
  w->state = kCopy;
  f->envP = w;
  return 0;
}

// The state that follows the last step.
int32_t nextState(const cropwork* w) {
  if (w->state == kDone) return kDone;
  // A plane of height_out lines is complete: nothing follows it (copying would otherwise
  // run on into the input below the window). Skipping vertically while padding
  // horizontally ends by itself, after it has skipped the input's bottom lines.
  if (!(w->VSkipping && w->HPadding) && w->bytes_out >= w->bytesperline_out * w->cp.height_out) return kDone;
  const int64_t outLines = w->bytes_out / w->bytesperline_out;
  const int64_t outPos = w->bytes_out % w->bytesperline_out;
  const int64_t inLines = w->bytes_in / w->bytesperline_in;
  const int64_t inPos = w->bytes_in % w->bytesperline_in;
  int32_t s = kCopy;
  if (w->VPadding) {
    if (w->bytes_out < w->top_mark)
      s = kPadTop;
    else if (w->bytes_out >= w->bot_mark)
      s = outLines < w->cp.height_out ? kPadBottom : kDone;
  }
  if (w->VSkipping) {
    if (w->bytes_in < w->top_mark) {
      s = kSkipTop;
    } else if (w->bytes_in >= w->bot_mark && w->HPadding) {
      if (outPos != 0)
        s = kPadRight;
      else
        s = inLines < w->cp.height_in ? kSkipBottom : kDone;
    }
  }
  if (s == kCopy) {
    if (w->HPadding) {
      if (outPos < w->left_mark)
        s = kPadLeft;
      else if (outPos >= w->right_mark)
        s = kPadRight;
    }
    if (w->HSkipping) {
      if (inPos < w->left_mark)
        s = kSkipLeft;
      else if (inPos >= w->right_mark)
        s = kSkipRight;
    }
  }
  return s;
}

// Writes n pad bytes; bleed repeats the last byte written instead of the pad value.
int pad(cropwork* w, unsigned char* dest, int64_t n, bool bleed) {
  const uint8_t b = bleed ? w->lastbyte : static_cast<uint8_t>(w->cp.pad_value & 0xFF);
  std::memset(dest, b, static_cast<size_t>(n));
  w->bytes_out += n;
  w->lastbyte = b;
  return static_cast<int>(n);
}

// Discards up to n input bytes; the input ending makes the filter done.
void skip(cropwork* w, F_FILE* in, int64_t n) {
  unsigned char sink[4096];
  while (n > 0) {
    const int want = static_cast<int>(std::min<int64_t>(n, sizeof sink));
    const int got = readUpTo(in, sink, want);
    w->bytes_in += got;
    n -= got;
    if (got < want) {
      w->state = kDone;
      return;
    }
  }
}

// Copies up to room bytes of the current run; the byte that ends a run is masked.
int copy(cropwork* w, F_FILE* in, unsigned char* dest, int64_t room) {
  if (w->meatbytes_pending == 0)
    w->meatbytes_pending = w->HPadding ? w->bytesperline_in : w->bytesperline_out;
  const int want = static_cast<int>(std::min(room, w->meatbytes_pending));
  const int got = readUpTo(in, dest, want);
  if (got == 0) {
    w->state = kDone;
    return 0;
  }
  w->meatbytes_pending -= got;
  if (got == want && w->meatbytes_pending == 0) dest[got - 1] &= w->lastbytemask;
  w->bytes_in += got;
  w->bytes_out += got;
  w->lastbyte = dest[got - 1];
  if (got < want) w->state = kDone;
  return got;
}

int cropRead(F_FILE* f, unsigned char* dest, int count) noexcept {
  auto* w = workOf<cropwork>(f);
  int done = 0;
  while (done < count) {
    w->state = nextState(w);
    if (w->state == kDone) break;
    const int64_t room = count - done;
    const int64_t outPos = w->bytes_out % w->bytesperline_out;
    const int64_t inPos = w->bytes_in % w->bytesperline_in;
    unsigned char* at = dest + done;
    switch (w->state) {
      case kPadTop:
        done += pad(w, at, std::min(room, w->top_mark - w->bytes_out), false);
        break;
      case kPadBottom:
        done += pad(w, at, std::min(room, w->bytesperline_out * w->cp.height_out - w->bytes_out), false);
        break;
      case kPadLeft:
        done += pad(w, at, std::min(room, w->left_mark - outPos), false);
        break;
      case kPadRight:
        done += pad(w, at, std::min(room, w->bytesperline_out - outPos), w->cp.bleed_padding == 1);
        break;
      case kSkipTop:
        skip(w, f->fd, w->top_mark - w->bytes_in);
        break;
      case kSkipBottom:
        skip(w, f->fd, w->bytesperline_in * w->cp.height_in - w->bytes_in);
        break;
      case kSkipLeft:
        skip(w, f->fd, w->left_mark - inPos);
        break;
      case kSkipRight:
        skip(w, f->fd, w->bytesperline_in - inPos);
        break;
      default:
        done += copy(w, f->fd, at, room);
        break;
    }
  }
  return done;
}

}  // namespace

KMX_API filter VelrCropFilter = {
    cropOpen, cropRead, nullptr, nullptr, nullptr, nullptr, drainFlush, closeWork<cropwork>, nullptr};
