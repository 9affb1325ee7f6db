// byteorder.cpp: byte-order swapping, record layouts, bit reversal and copying, case
// folding. The only state is the host's byte order, computed once.

#include "byteorder.h"

#include <array>
#include <cctype>
#include <cstring>
#include <utility>

#include "filtsys.h"

namespace {

long hostOrder = -1;  // -1 until GetMachineByteOrder has looked

// The library's standard error stream (the layer opens it on first use).
F_FILE* errorStream() { return F_fopen("%stderr", "w"); }

void swap16(unsigned char* p) { std::swap(p[0], p[1]); }
void swap32(unsigned char* p) {
  std::swap(p[0], p[3]);
  std::swap(p[1], p[2]);
}

long resolve(long order) { return order == BYTEORDER_HOST ? GetMachineByteOrder() : order; }

std::array<unsigned char, 256> reversedBits() {
  std::array<unsigned char, 256> t{};
  for (int v = 0; v < 256; ++v) {
    int r = 0;
    for (int b = 0; b < 8; ++b)
      if ((v & (1 << b)) != 0) r |= 0x80 >> b;
    t[static_cast<size_t>(v)] = static_cast<unsigned char>(r);
  }
  return t;
}

// Copies the runs of a layout list; toHost says in which direction.
void moveRuns(unsigned char* packed, unsigned char* host, const movelist_S* list, bool toHost) {
  long b = 0;
  long h = 0;
  for (const movelist_S* e = list;; ++e) {
    if (e->offset_b > b) {
      if (toHost)
        std::memcpy(host + h, packed + b, static_cast<size_t>(e->offset_b - b));
      else
        std::memcpy(packed + b, host + h, static_cast<size_t>(e->offset_b - b));
    }
    if (e->type == -1) break;
    h = e->offset_h;
    b = e->offset_b;
  }
}

}  // namespace

extern "C" long GetMachineByteOrder(void) noexcept {
  if (hostOrder != -1) return hostOrder;
  const uint32_t probe = 0x01020304u;
  unsigned char first = 0;
  std::memcpy(&first, &probe, 1);
  if (first == 1) hostOrder = BYTEORDER_BIG;
  if (first == 4) hostOrder = BYTEORDER_LITTLE;
  return hostOrder;
}

extern "C" long SwapArray(long new_order, long* old_orderP, void* sptr_in, long stype, long scnt) noexcept {
  // The code stored back is the one asked for (102 stays 102), so that a second call
  // with the same codes finds them equal.
  const long wanted = new_order;
  new_order = resolve(new_order);
  const long old_order = resolve(*old_orderP);
  if (new_order == old_order) return 0;
  auto* p = static_cast<unsigned char*>(sptr_in);
  if (stype == 1) {
    for (long i = 0; i < scnt; ++i) swap16(p + 2 * i);
  } else if (stype == 2) {
    for (long i = 0; i < scnt; ++i) swap32(p + 4 * i);
  } else {
    F_fprintf(errorStream(), "Invalid type in SwapArray %ld \n", stype);
    return 999;
  }
  *old_orderP = wanted;
  return 0;
}

extern "C" long SwapStruct(long new_order, long* old_orderP, void* sptr_in,
                           const movelist_S* movelist) noexcept {
  const long wanted = new_order;
  new_order = resolve(new_order);
  const long old_order = resolve(*old_orderP);
  const auto known = [](long o) { return o == BYTEORDER_LITTLE || o == BYTEORDER_BIG; };
  if (!known(new_order) || !known(old_order)) return -1;
  if (new_order == old_order) return 0;
  auto* p = static_cast<unsigned char*>(sptr_in);
  for (long i = 0; movelist[i].type != -1; ++i) {
    if (movelist[i].type == 1) {
      swap16(p + movelist[i].offset_h);
    } else if (movelist[i].type == 2) {
      swap32(p + movelist[i].offset_h);
    } else {
      F_fprintf(errorStream(), "Invalid type in movelist %ld (%d)\n", i, movelist[i].type);
      return 999;
    }
  }
  *old_orderP = wanted;
  return 0;
}

extern "C" long ExpandStruct(const void* bptr_in, void* hptr_in, const movelist_S* movelist) noexcept {
  moveRuns(static_cast<unsigned char*>(const_cast<void*>(bptr_in)), static_cast<unsigned char*>(hptr_in),
           movelist, true);
  return 0;
}

extern "C" long CompactStruct(const void* hptr_in, void* bptr_in, const movelist_S* movelist) noexcept {
  moveRuns(static_cast<unsigned char*>(bptr_in), static_cast<unsigned char*>(const_cast<void*>(hptr_in)),
           movelist, false);
  return 0;
}

extern "C" int16_t GetIntelShort(int16_t v) noexcept {
  if (GetMachineByteOrder() == BYTEORDER_LITTLE) return v;
  return static_cast<int16_t>(__builtin_bswap16(static_cast<uint16_t>(v)));
}
extern "C" int16_t SetIntelShort(int16_t v) noexcept { return GetIntelShort(v); }

extern "C" int32_t GetIntelLong(int32_t v) noexcept {
  if (GetMachineByteOrder() == BYTEORDER_LITTLE) return v;
  return static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(v)));
}
extern "C" int32_t SetIntelLong(int32_t v) noexcept { return GetIntelLong(v); }

extern "C" long swaplong(const void* in_v, void* out_v, long wrdcnt) noexcept {
  const auto* in = static_cast<const unsigned char*>(in_v);
  auto* out = static_cast<unsigned char*>(out_v);
  for (long i = 0; i < wrdcnt; ++i) {
    unsigned char w[4];
    std::memcpy(w, in + 4 * i, 4);  // in and out may be the same words
    for (int k = 0; k < 4; ++k) out[4 * i + k] = w[3 - k];
  }
  return wrdcnt;
}

extern "C" long swbits(void* b_in, long n) noexcept {
  static const std::array<unsigned char, 256> table = reversedBits();
  auto* p = static_cast<unsigned char*>(b_in);
  for (long i = 0; i < n; ++i) p[i] = table[p[i]];
  return n;
}

extern "C" void bitcopy(const void* inPv, long instartbit, void* outPv, long outstartbit,
                        long nbits) noexcept {
  if (inPv == nullptr || outPv == nullptr || nbits <= 0) return;
  const auto* in = static_cast<const unsigned char*>(inPv);
  auto* out = static_cast<unsigned char*>(outPv);
  long inBit = instartbit;
  long outBit = outstartbit;
  const long endBit = outstartbit + nbits;  // output bit position after the last copied bit
  // The byte being assembled starts with the first output byte's kept leading bits.
  unsigned int acc = outstartbit > 0 ? (out[0] & (0xFFu << (8 - outstartbit)) & 0xFFu) : 0u;
  while (outBit < endBit) {
    const unsigned int bit = (in[inBit >> 3] >> (7 - (inBit & 7))) & 1u;
    acc |= bit << (7 - (outBit & 7));
    ++inBit;
    ++outBit;
    if ((outBit & 7) == 0) {
      // A filled byte takes its bits by or; a filled first byte holds its kept bits already.
      out[(outBit >> 3) - 1] |= static_cast<unsigned char>(acc);
      acc = 0;
    }
  }
  if ((outBit & 7) != 0) out[outBit >> 3] = static_cast<unsigned char>(acc);  // written whole
}

extern "C" unsigned char* strtoupper(unsigned char* s) noexcept {
  for (; *s != '\0'; ++s) *s = static_cast<unsigned char>(std::toupper(*s));
  return s;
}

extern "C" unsigned char* strtolower(unsigned char* s) noexcept {
  for (; *s != '\0'; ++s) *s = static_cast<unsigned char>(std::tolower(*s));
  return s;
}
