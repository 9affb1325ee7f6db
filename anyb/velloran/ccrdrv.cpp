// ccrdrv.cpp: the coder drivers and the strip functions.
//
// Divisions: allocation of a block with its run-end buffers; the set-up both drivers share
// (setUp, tearDown); encoder callbacks and ccresetup/ccrerun/ccrelines/ccrefinish; decoder
// callbacks and ccrdsetup/ccrdrun/ccrdlines/ccrdfinish; encode_tofile; decode_fromfile.
#include "ccrdrv.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

const module_marker kMarker = {__FILE__, "", __DATE__};

constexpr uint32_t kBufBytes = 10000;  // coded or raster bytes per driver buffer
constexpr uint32_t kBufAlloc = 10015;  // allocated with some slack

// ---- allocation ----
// One allocation holds the block, aligned to 16 bytes, and the two run-end buffers of
// 2 * ncol + 16 bytes each.
template <typename Block>
Block* allocBlock(int ncol, void** loc, uint16_t** buf1, uint16_t** buf2) {
  const size_t reBytes = 2u * static_cast<size_t>(ncol) + 16;
  const size_t size = sizeof(Block) + 15 + 2 * reBytes;
  void* area = std::calloc(1, size);
  if (area == nullptr) return nullptr;
  const uintptr_t at = (reinterpret_cast<uintptr_t>(area) + 15) & ~uintptr_t{15};
  Block* b = reinterpret_cast<Block*>(at);
  *loc = area;
  uint8_t* after = reinterpret_cast<uint8_t*>(b) + ((sizeof(Block) + 15) & ~size_t{15});
  *buf1 = reinterpret_cast<uint16_t*>(after);
  *buf2 = reinterpret_cast<uint16_t*>(after + reBytes);
  return b;
}

uint16_t reLen(int ncol) {
  const long n = 2L * ncol + 16;
  return n <= 0xFFFF ? static_cast<uint16_t>(n) : 0;  // 0: not checked; the buffers are big enough
}

uint8_t reverseByte(uint8_t b) {
  b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
  return static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

void reverseBits(uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) p[i] = reverseByte(p[i]);
}

// Hands the bytes waiting in a coder's output buffer to the write function; what it does
// not take moves to the front. Returns what the write function returned.
int passOn(ccr_wrfunc wr, void* env, uint8_t* buf, uint32_t* valid) {
  if (*valid == 0) return 1;
  const int took = wr(env, buf, static_cast<int>(*valid));
  if (took <= 0) return took;
  const uint32_t t = static_cast<uint32_t>(took) < *valid ? static_cast<uint32_t>(took) : *valid;
  std::memmove(buf, buf + t, *valid - t);
  *valid -= t;
  return took;
}

// ---- encoder callbacks ----
int read_encdata(eparms* e) {
  auto* rec = static_cast<euparms*>(e->euparms);
  const uint32_t old = e->einmax;
  const int n = rec->rdfunc(rec->rdwrenv, &e->eibuffer, e->einused, old);
  e->einmax = n > 0 ? static_cast<uint32_t>(n) : 0;
  e->einused = 0;
  if (e->einmax < old) e->eichange = 1;
  return 0;
}

int write_encdata(eparms* e) {
  auto* rec = static_cast<euparms*>(e->euparms);
  if (e->eonvalid == 0) return 0;
  return passOn(rec->wrfunc, rec->rdwrenv, e->eobuffer, &e->eonvalid) > 0 ? 0 : -1;
}

int rc_handler(eparms* e) {
  if (e->erc != CCR_E_CONTINUE) Iutprintf(kMarker, 8, "WHOA!  Should never be called!\n");
  return -1;
}

// ---- decoder callbacks ----
int read_decdata(dparms* d) {
  auto* rec = static_cast<duparms*>(d->duparms);
  uint32_t leftover = d->dinmax > d->dinused ? d->dinmax - d->dinused : 0;
  if (leftover > 0) {
    Iutprintf(kMarker, 4, "xxxxxxxxxxxlook here xxxxxxxxx leftover=%d\n", static_cast<int>(leftover));
    std::memmove(d->dibuffer, d->dibuffer + d->dinused, leftover);
  }
  const int n = rec->rdfunc(rec->rdwrenv, d->dibuffer + leftover, static_cast<int>(kBufBytes - leftover));
  d->dinmax = leftover + (n > 0 ? static_cast<uint32_t>(n) : 0);
  d->dinused = 0;
  // Nothing delivered is the end of the coded data: the coder learns it here, which ends
  // the page for the codes whose data has no end code (ABIC would otherwise decode lines
  // from nothing).
  if (n > 0) return 0;
  d->drc = CCR_D_NODATA;
  return -1;
}

int write_decdata(dparms* d) {
  auto* rec = static_cast<duparms*>(d->duparms);
  if (d->donvalid == 0) return 0;
  return passOn(rec->wrfunc, rec->rdwrenv, d->dobuffer, &d->donvalid) > 0 ? 0 : -1;
}

int any_decdata(dparms* d) {
  if (d->drc != CCR_D_CONTINUE) Iutprintf(kMarker, 8, "any_decdata: Unexpected rc=%x\n", d->drc);
  return -1;
}

void dumpBlock(const dparms* d) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(d);
  for (int line = 0; line < 11; ++line) {
    const int words = line < 10 ? 8 : 4;
    char text[160];
    int at = std::snprintf(text, sizeof text, "  %3i |", line * 16);
    for (int k = 0; k < words; ++k) {
      uint32_t w;
      std::memcpy(&w, bytes + 4 * (line * 8 + k), 4);
      at += std::snprintf(text + at, sizeof text - at, " %04x", w);
      if (k == 1 || k == 5) at += std::snprintf(text + at, sizeof text - at, " ");
      if (k == 3) at += std::snprintf(text + at, sizeof text - at, " -");
    }
    Iutprintf(kMarker, 0, "%s\n", text);
  }
}

bool encodeOk(uint16_t rc) { return rc == CCR_E_END_PENDING || rc == CCR_END; }

// ---- strip callbacks ----
int readin_map(void* env, uint8_t** buf, uint32_t, uint32_t) {
  auto* ld = static_cast<localdata*>(env);
  if (ld->handed) return 0;
  ld->handed = 1;
  *buf = ld->rasbuf;
  return ld->rascnt > 0 ? static_cast<int>(ld->rascnt) : 0;
}

int enc_fillbuf(void* env, uint8_t* bytes, int n) {
  auto* ld = static_cast<localdata*>(env);
  if (ld->do_swapbits) reverseBits(bytes, static_cast<size_t>(n));
  const int wrote = F_fwrite(bytes, n, 1, ld->pmpfile);
  if (ld->do_swapbits) reverseBits(bytes, static_cast<size_t>(n));
  return wrote == 1 ? n : 0;  // a failed write takes nothing, so the coder stops
}

int g3fileread(void* env, uint8_t* buf, int n) {
  auto* fd = static_cast<filedata*>(env);
  long want = n;
  if (fd->cbytesleft != -999) {
    if (fd->cbytesleft <= 0) return 0;
    if (want > fd->cbytesleft) want = fd->cbytesleft;
  }
  int got = F_fread(buf, 1, static_cast<int>(want), fd->file);
  if (got < 0) got = 0;
  if (fd->fillorder == 2) reverseBits(buf, static_cast<size_t>(got));
  if (fd->cbytesleft != -999) fd->cbytesleft -= got;
  return got;
}

int dec_fillbuf(void* env, uint8_t* bytes, int n) {
  auto* fd = static_cast<filedata*>(env);
  if (fd->decbufroom <= 0) return -1;
  const long k = n < fd->decbufroom ? n : fd->decbufroom;
  std::memcpy(fd->decbufnext, bytes, static_cast<size_t>(k));
  fd->decbufnext += k;
  fd->decbufroom -= k;
  return static_cast<int>(k);
}

// ---- set-up shared by the encoder and decoder drivers ----
// A driver side: its block, its driver record, the block's pointer to the record and the
// record's pointer to the allocation that holds the block.
template <typename Block, typename Record, void* Block::*kRecord, void* Record::*kAllocation>
struct DriverSide {
  using BlockType = Block;
  using RecordType = Record;
  using ReadFunc = decltype(Record::rdfunc);
  static void*& allocation(Record* r) { return r->*kAllocation; }
  static Record* record(Block* b) { return static_cast<Record*>(b->*kRecord); }
  static void attach(Block* b, Record* r) { b->*kRecord = r; }
};
using EncoderSide = DriverSide<eparms, euparms, &eparms::euparms, &euparms::eloc>;
using DecoderSide = DriverSide<dparms, duparms, &dparms::duparms, &duparms::dloc>;

// The diagnostic texts of a side's set-up.
struct SetupTexts {
  const char* what;      // the kind of block, for a refused set-up
  const char* wide;      // warning: a width near the 16-bit limits of the block
  const char* noMemory;  // the block or its record could not be allocated
};
constexpr SetupTexts kEncoderTexts = {"an encoder", "Compression may fail for an image this wide.\n",
                                      "Insufficient memory for allocating Encoder common\n"};
constexpr SetupTexts kDecoderTexts = {"a decoder", "Decompression may fail for an image this wide.\n",
                                      "Insufficient memory for allocating Decoder common\n"};

// Checks the arguments, then allocates a block with its two run-end buffers (one
// allocation) and its driver record, and fills the record with the buffers, the user's
// functions and environment. Null after a reported failure. The caller adds the byte
// buffers and the block's fields; tearDown frees what this allocated.
template <typename Side>
typename Side::BlockType* setUp(const SetupTexts& texts, int ncol, typename Side::ReadFunc rdfunc,
                                ccr_wrfunc wrfunc, void* rdwrenv, uint16_t dump) {
  if (ncol <= 0 || ncol > 0xFFFF || rdfunc == nullptr || wrfunc == nullptr) {
    Iutprintf(kMarker, 12, "cannot set up %s for %d pels per line: 1 to 65535 and both functions needed\n",
              texts.what, ncol);
    return nullptr;
  }
  if (4L * ncol + static_cast<long>(sizeof(typename Side::BlockType)) + 15 + 32 >= 65535)
    Iutprintf(kMarker, 4, "%s", texts.wide);
  void* loc = nullptr;
  uint16_t *b1 = nullptr, *b2 = nullptr;
  auto* block = allocBlock<typename Side::BlockType>(ncol, &loc, &b1, &b2);
  auto* rec = new (std::nothrow) typename Side::RecordType{};
  if (block == nullptr || rec == nullptr) {
    Iutprintf(kMarker, 12, "%s", texts.noMemory);
    std::free(loc);
    delete rec;
    return nullptr;
  }
  Side::allocation(rec) = loc;
  rec->buffer1 = b1;
  rec->buffer2 = b2;
  rec->rdfunc = rdfunc;
  rec->wrfunc = wrfunc;
  rec->rdwrenv = rdwrenv;
  rec->udump = dump;
  Side::attach(block, rec);
  return block;
}

// Frees the record and the allocation that holds the block (the block goes with it).
template <typename Side>
void tearDown(typename Side::BlockType* block) {
  typename Side::RecordType* rec = Side::record(block);
  if (rec == nullptr) return;
  void* loc = Side::allocation(rec);
  Side::allocation(rec) = nullptr;
  delete rec;
  std::free(loc);
}

}  // namespace

extern "C" {

KMX_API eparms* ccresetup(uint16_t calg, int ncol, uint8_t runend, uint16_t dump, ccr_erdfunc rdfunc,
                          ccr_wrfunc wrfunc, void* rdwrenv) noexcept {
  eparms* e = setUp<EncoderSide>(kEncoderTexts, ncol, rdfunc, wrfunc, rdwrenv, dump);
  if (e == nullptr) return nullptr;
  e->eobuffer = static_cast<uint8_t*>(std::malloc(kBufAlloc));
  if (e->eobuffer == nullptr) {
    Iutprintf(kMarker, 12, "Insufficient memory for allocating obuffer\n");
    tearDown<EncoderSide>(e);
    return nullptr;
  }
  e->erc = 0;
  e->ereset = CCR_RESET_GLUE;
  e->eirunend = runend;
  e->eonmax = kBufBytes;
  e->ebuf1 = EncoderSide::record(e)->buffer1;
  e->ebuf2 = EncoderSide::record(e)->buffer2;
  e->ebuflen = reLen(ncol);
  e->eincol = e->eoncol = static_cast<uint16_t>(ncol);
  e->eiwid = static_cast<uint16_t>((ncol + 7) / 8);
  e->ein_fct = read_encdata;
  e->eout_fct = write_encdata;
  e->eany_fct = rc_handler;
  e->eoalg = calg;
  return e;
}

KMX_API uint16_t ccrerun(eparms* e) noexcept {
  auto* rec = static_cast<euparms*>(e->euparms);
  if (e->einmax == 0) {
    const int n = rec->rdfunc(rec->rdwrenv, &e->eibuffer, e->einused, 0);
    e->einmax = n > 0 ? static_cast<uint32_t>(n) : 0;
    if (e->einmax == 0) {
      e->erc = CCR_T4_SHORT;
      return e->erc;
    }
  }
  encline(e);
  passOn(rec->wrfunc, rec->rdwrenv, e->eobuffer, &e->eonvalid);
  return e->erc;
}

KMX_API uint16_t ccrelines(eparms* e, int ymax) noexcept {
  e->eoymax = static_cast<uint16_t>(e->eoyval + ymax);
  Iutprintf(kMarker, 0, "Before encoding %d lines, iovals %d  %d\n", ymax, e->eiyval, e->eoyval);
  const uint16_t rc = ccrerun(e);
  e->eiymax = 0;
  Iutprintf(kMarker, 0, "After encoding %d lines, iovals %d  %d rc=%x\n", ymax, e->eiyval, e->eoyval, rc);
  if (rc != CCR_E_CONTINUE && !encodeOk(rc) && rc != 0)
    Iutprintf(kMarker, 8, "Compression failed with rc = %x\n", rc);
  return rc == CCR_E_CONTINUE ? 0 : rc;
}

KMX_API void ccrefinish(eparms* e) noexcept {
  if (e == nullptr) return;
  std::free(e->eobuffer);
  e->eobuffer = nullptr;
  tearDown<EncoderSide>(e);
}

KMX_API dparms* ccrdsetup(uint16_t alg, int ncol, int ymax, uint8_t runend, uint16_t dump, ccr_drdfunc rdfunc,
                          ccr_wrfunc wrfunc, void* rdwrenv, uint16_t oyscale) noexcept {
  dparms* d = setUp<DecoderSide>(kDecoderTexts, ncol, rdfunc, wrfunc, rdwrenv, dump);
  if (d == nullptr) return nullptr;
  d->dibuffer = static_cast<uint8_t*>(std::malloc(kBufAlloc));
  if (d->dibuffer == nullptr) {
    Iutprintf(kMarker, 12, "Insufficient memory for allocating ibuffer\n");
    tearDown<DecoderSide>(d);
    return nullptr;
  }
  d->dobuffer = static_cast<uint8_t*>(std::calloc(1, kBufAlloc));
  if (d->dobuffer == nullptr) {
    Iutprintf(kMarker, 12, "Insufficient memory for allocating obuffer\n");
    std::free(d->dibuffer);
    tearDown<DecoderSide>(d);
    return nullptr;
  }
  d->drc = 0;
  d->dreset = CCR_RESET_GLUE;
  d->dorunend = runend;
  d->donmax = kBufBytes;
  d->dbuf1 = DecoderSide::record(d)->buffer1;
  d->dbuf2 = DecoderSide::record(d)->buffer2;
  d->dbuflen = reLen(ncol);
  d->dincol = d->doncol = static_cast<uint16_t>(ncol);
  d->dowid = static_cast<uint16_t>((ncol + 7) / 8);
  d->doyscale = oyscale;
  d->doymax = static_cast<uint16_t>(ymax);
  d->din_fct = read_decdata;
  d->dout_fct = write_decdata;
  d->dany_fct = any_decdata;
  d->dialg = alg;
  return d;
}

KMX_API int ccrdrun(dparms* d) noexcept {
  auto* rec = static_cast<duparms*>(d->duparms);
  decline(d);
  if (d->donvalid > 0) {
    const int took = passOn(rec->wrfunc, rec->rdwrenv, d->dobuffer, &d->donvalid);
    if (took <= 0) return took;
  }
  if (rec->udump) dumpBlock(d);
  if (d->drc == CCR_END) return 0;
  if (d->drc == CCR_D_NODATA && (d->dialg == CCR_ALG_MH_ALIGNED || d->dialg == CCR_ALG_ABIC)) return 0;
  return d->drc;
}

KMX_API int ccrdlines(dparms* d, int ymax) noexcept {
  d->doymax = static_cast<uint16_t>(ymax);
  const int rc = ccrdrun(d);
  if (rc != CCR_D_CONTINUE && rc != 0) Iutprintf(kMarker, 8, "Decompression failed with rc = %x\n", rc);
  return rc == CCR_D_CONTINUE ? 0 : 1;
}

KMX_API void ccrdfinish(dparms* d) noexcept {
  if (d == nullptr) return;
  std::free(d->dobuffer);
  d->dobuffer = nullptr;
  std::free(d->dibuffer);
  d->dibuffer = nullptr;
  tearDown<DecoderSide>(d);
}

KMX_API int encode_tofile(F_FILE* fh, uint8_t* buf, long cnt, int width, uint16_t alg,
                          int do_swapbits) noexcept {
  localdata ld{};
  ld.rasbuf = buf;
  ld.rascnt = cnt;
  ld.pmpfile = fh;
  ld.do_swapbits = do_swapbits;
  eparms* e = ccresetup(alg, width, 0, 0, readin_map, enc_fillbuf, &ld);
  if (e == nullptr) return -1;
  ld.encenv = e;
  const uint16_t rc = ccrerun(e);
  int result = 0;
  if (!encodeOk(rc)) {
    Iutprintf(kMarker, 4, "error from encoder, rc = %x\n", rc);
    result = rc;
  }
  ccrefinish(e);
  return result;
}

KMX_API int decode_fromfile(F_FILE* fh, long cbytes, uint8_t* buf, long cnt, int width, int nrows,
                            uint16_t alg, int fillorder) noexcept {
  return kmx::velloran::decodeFromFile(fh, cbytes, buf, cnt, width, nrows, alg, fillorder, nullptr);
}

}  // extern "C"

int kmx::velloran::decodeFromFile(F_FILE* fh, long cbytes, uint8_t* buf, long cnt, int width, int nrows,
                                  uint16_t alg, int fillorder, DecodedStrip* decoded) noexcept {
  if (decoded != nullptr) *decoded = DecodedStrip{};
  filedata fd{};
  fd.decbuf = fd.decbufnext = buf;
  fd.decbufroom = cnt;
  fd.fillorder = fillorder;
  fd.cbytesleft = cbytes > 0 ? cbytes : -999;
  fd.file = fh;
  // A run writes at most 65535 lines (the line counters are 16-bit): longer strips are
  // decoded over several runs instead of being cut short.
  long left = nrows > 0 ? nrows : 0;
  const int first = static_cast<int>(left < 0xFFFF ? left : 0xFFFF);
  dparms* d = ccrdsetup(alg, width, first, 0, 0, g3fileread, dec_fillbuf, &fd, 0);
  if (d == nullptr) return 0;
  fd.decenv = d;
  int rc = ccrdrun(d);
  left -= first;
  while (rc == CCR_D_CONTINUE && left > 0) {
    const long n = left < 0xFFFF ? left : 0xFFFF;
    d->doymax = static_cast<uint16_t>(n);
    rc = ccrdrun(d);
    left -= n;
  }
  if (rc != 0 && rc != CCR_D_CONTINUE) Iutprintf(kMarker, 4, "In IRDTIFF.rasterread ccrdrun rc=%x\n", rc);
  if (decoded != nullptr) {
    decoded->bytes = fd.decbufnext - buf;
    decoded->ranOut = d->drc == CCR_D_NODATA;
  }
  ccrdfinish(d);
  fd.decenv = nullptr;
  const bool decodes = rc == 0 || rc == CCR_D_CONTINUE || rc == CCR_D_NODATA;
  const bool twoDimensional = alg == CCR_ALG_G4 || alg == CCR_ALG_KTXMMR;
  return decodes || (!twoDimensional && fd.decbufnext != buf) ? 0 : (rc != 0 ? rc : -1);
}
