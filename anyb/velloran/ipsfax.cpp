// ipsfax.cpp: fax board packet files (row "ips"): the sniffer, the reader and the writer.
//
// A packet file is a sequence of packets, each a 4-byte little-endian header {type,
// length} (the length counts the header) and its body: a document packet (32500) starts
// a page and gives its resolution, a strip packet (32494) describes the Group 3 data
// that follow, data packets (32490) carry them. The reader lists the pages at open,
// counting each page's lines from its end-of-line codes (the codes of the closing
// return-to-control signal, and doubled codes, are not lines). A packet shorter than its
// own header, or a document or strip packet of a length its layout does not have, ends
// the scan: before the first page the open fails, after it the page list ends there. A file
// that ends inside a data packet (cut short) ends its page's lines before that packet: the
// page fails with -8 once they are delivered, and the person converting is told after which
// line.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "faxcount_int.h"
#include "format_common_int.h"
#include "formats_int.h"
#include "iutprintf_int.h"

namespace {

const module_marker kMarker = {__FILE__, "", __DATE__};

constexpr int kDocPacket = 32500;
constexpr int kStripPacket = 32494;
constexpr int kDataPacket = 32490;
constexpr size_t kMaxPages = 65535;

struct infopkt {
  int type;
  int length;
};

// A packet header into h: the bytes read, 4 when whole (fewer: the file ends in it or before).
int readHeader(F_FILE* f, infopkt& h) {
  unsigned char b[4];
  const int got = F_fread(b, 1, 4, f);
  if (got != 4) return std::max(got, 0);
  h.type = b[0] | (b[1] << 8);
  h.length = b[2] | (b[3] << 8);
  return 4;
}

// The packet reader's line counter: end-of-line codes that end within 2 bytes of the
// previous one are no lines, and the first of such a row is taken back as well.
struct PacketLineCounter {
  long zeros = 0;
  long sinceLast = 1000;  // bytes since the last end-of-line code ended
  bool forgotlastline = false;
  long lines = 0;
  void SetNewPage() { *this = PacketLineCounter{}; }
  void feed(const unsigned char* p, long n) {
    for (long i = 0; i < n; ++i) {
      const unsigned char b = p[i];
      ++sinceLast;
      zeros += kmx::velloran::leading_zeros(b);
      if (b == 0) continue;
      if (zeros > 10) {
        if (sinceLast > 2) {
          ++lines;
          forgotlastline = false;
        } else if (!forgotlastline) {
          if (lines > 0) --lines;
          forgotlastline = true;
        }
        sinceLast = 0;
      }
      zeros = kmx::velloran::trailing_zeros(b);
    }
  }
};

struct file_page {
  long fpos;
  long length;
  long height;
  int16_t vres;
  // Where the file ends inside this page (cut short): "a data packet", "a packet header"; its
  // lines end there. Null: the page is whole.
  const char* cut;
};

struct brookdata {
  public_imageread pi;
  long leftinpacket = 0;
  long lefttoread = 0;
  F_FILE* file = nullptr;
  std::vector<file_page> pages;
  int32_t page = -1;  // the positioned page
};

// A page of a file cut short inside a packet: the person converting is told after which line
// of the whole packets (their end-of-line codes counted) the file ends; -8.
int32_t endsInPacket(const brookdata* d, const file_page& p) {
  kmx::velloran::tellUser(8, "IPS page %d: the file ends in %s after line %ld",
                          static_cast<int>(&p - d->pages.data()) + 1, p.cut, p.height);
  return -8;
}

brookdata* dataOf(public_imageread* pi) { return reinterpret_cast<brookdata*>(pi); }

int32_t close_brook(public_imageread* pi) {
  brookdata* d = dataOf(pi);
  IrdFreePublic(pi);
  if (d->file != nullptr) F_fclose(d->file);
  delete d;
  return 0;
}

image_page* position_brook(public_imageread* pi, int32_t page) {
  brookdata* d = dataOf(pi);
  if (page < 0 || static_cast<size_t>(page) >= d->pages.size()) return nullptr;
  const file_page& p = d->pages[static_cast<size_t>(page)];
  // Cut short before its first line, the page has none to deliver.
  if (p.cut && p.height == 0) {
    endsInPacket(d, p);
    return nullptr;
  }
  d->page = page;
  image_page& up = d->pi.userpage;
  up.type = static_cast<int16_t>(d->pi.image_code);
  up.subtype = -1;
  up.plane = 0;
  up.color = 1;
  up.nplanes = 1;
  up.length = 0;
  up.initials[0] = image_transform{IMAGE_MODEL_BILEVEL,
                                   IMAGE_COMPRESS_GROUP31D,
                                   1,
                                   1728,
                                   static_cast<int32_t>(std::min<long>(p.height, 0x7FFFFFFF)),
                                   203,
                                   p.vres,
                                   0,
                                   ZERO_ROTATION};
  if (F_fseek(d->file, p.fpos, 0) != 0) return nullptr;
  d->leftinpacket = 0;
  d->lefttoread = p.length;
  return &up;
}

int32_t rasterread_brook(public_imageread* pi, unsigned char* buffer, int32_t count, int32_t plane) {
  brookdata* d = dataOf(pi);
  if (plane != 0 || count <= 0) return 0;
  int32_t done = 0;
  while (done < count) {
    if (d->lefttoread <= 0) {
      if (done == 0) Iutprintf(kMarker, 4, "No more data\n");
      // The lines of the whole packets are delivered: a page cut short ends there.
      const file_page& p = d->pages[static_cast<size_t>(d->page)];
      if (done == 0 && p.cut) return endsInPacket(d, p);
      break;
    }
    if (d->leftinpacket == 0) {
      infopkt h{};
      if (!readHeader(d->file, h) || h.length < 4) {
        Iutprintf(kMarker, 8, "Read failed.\n");
        d->lefttoread = 0;
        return done > 0 ? done : -1;
      }
      if (h.type != kDataPacket) {  // a packet between the data of a page carries none
        if (F_fseek(d->file, h.length - 4, 1) != 0) d->lefttoread = 0;
        continue;
      }
      d->leftinpacket = h.length - 4;
      continue;
    }
    const auto want = static_cast<int32_t>(
        std::min<long>({static_cast<long>(count - done), d->leftinpacket, d->lefttoread}));
    const int got = F_fread(buffer + done, 1, want, d->file);
    const int n = got > 0 ? got : 0;
    done += n;
    d->leftinpacket -= n;
    d->lefttoread -= n;
    if (n < want) {
      Iutprintf(kMarker, 8, "Read of available data failed.\n");
      d->lefttoread = 0;
      break;
    }
  }
  if (done < count && done > 0)
    Iutprintf(kMarker, 0, "Only returning (%ld), not (%ld)\n", long{done}, long{count});
  return done;
}

// ---- Writer ------------------------------------------------------------------------------

struct ipsdata {
  public_imagewrite pi;
  int resolution;
  public_imageread* ird;
};

bool putHeader(F_FILE* f, int type, int length) {
  const unsigned char b[4] = {static_cast<unsigned char>(type), static_cast<unsigned char>(type >> 8),
                              static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8)};
  return F_fwrite(b, 1, 4, f) == 4;
}

int32_t ips_imgfilewr(public_imagewrite* pw, public_imageread* r, int32_t page) {
  auto* d = reinterpret_cast<ipsdata*>(pw);
  pw->pagecount++;
  d->ird = r;
  image_transform t{};
  IrdClearTransform(r, &t);
  IrdReplaceTransform(r, &t);
  image_page* pg = IrdPosition(r, page);
  if (pg == nullptr) return -6;
  long hres = pg->initial.hres < 1 ? 100 : pg->initial.hres;
  long vres = pg->initial.vres < 1 ? 100 : pg->initial.vres;
  if (pg->initial.width > 1728) {
    hres = hres * 1728 / pg->initial.width;
    vres = vres * 1728 / pg->initial.width;
  }
  t.model = IMAGE_MODEL_BILEVEL;
  t.format = IMAGE_COMPRESS_GROUP31D;
  t.width = 1728;
  t.bitsPerSample = 1;
  t.photometric = 0;
  t.hres = static_cast<int16_t>(std::max(1L, hres));
  t.vres = static_cast<int16_t>(std::max(1L, vres));
  IrdReplaceTransform(r, &t);
  pg = IrdPosition(r, page);
  if (pg == nullptr) return -6;
  d->resolution = pg->final.vres + 10 < pg->final.hres ? 0 : 1;
  F_FILE* f = pw->file;
  int rc = 0;
  const unsigned char doc[4] = {static_cast<unsigned char>(d->resolution), 0, 0, 0};
  if (!putHeader(f, kDocPacket, 8) || F_fwrite(doc, 1, 4, f) != 4) rc = -1;
  long total = 0;
  unsigned char buf[1024];
  while (rc == 0) {
    const int32_t got = IrdRead(r, buf, sizeof buf);
    if (got < 0) {
      rc = got;
      break;
    }
    if (got == 0) break;
    if (!putHeader(f, kDataPacket, got + 4)) {
      Iutprintf(kMarker, 8, "writeout_ips: fwrite (hdr) failed.\n");
      rc = -1;
      break;
    }
    if (F_fwrite(buf, 1, got, f) != got) {
      Iutprintf(kMarker, 8, "writeout_ips: fwrite (data) failed. %d bytes.\n", got);
      rc = -1;
      break;
    }
    total += got;
  }
  if (rc == 0 && total == 0) rc = -1;
  if (rc != 0) {
    Iutprintf(kMarker, 8, "While printing IPS page, writeout failed with rc %d.\n", rc);
    return -5;
  }
  return 0;
}

int32_t ips_imgclose(public_imagewrite* pw) {
  IwrFreePublic(pw);
  delete reinterpret_cast<ipsdata*>(pw);
  return 0;
}

}  // namespace

extern "C" KMX_API int peek_ips(const image_table*, const char*, F_FILE* f) noexcept {
  if (f == nullptr) return -1;
  infopkt h{};
  if (readHeader(f, h) != 4) return -1;
  if (h.type == kDataPacket && h.length <= 30000) return 0;
  if (h.type == kDocPacket && (h.length == 7 || h.length == 8)) return 0;
  return -1;
}

extern "C" KMX_API public_imageread* index_brook(const image_table* it, const char* filename) noexcept {
  if (it == nullptr || filename == nullptr) return nullptr;
  F_FILE* f = F_fopen(filename, "rb");
  if (f == nullptr) return nullptr;
  auto* d = new (std::nothrow) brookdata{};
  if (d == nullptr) {
    Iutprintf(kMarker, 8, "Out of memory\n");
    F_fclose(f);
    return nullptr;
  }
  IrdInitPublic(&d->pi, it);
  d->file = f;
  d->pi.fileread = rasterread_brook;
  d->pi.filepos = position_brook;
  d->pi.fileend = close_brook;
  const size_t n = std::strlen(filename) + 1;
  d->pi.filename = static_cast<char*>(std::malloc(n));
  if (d->pi.filename == nullptr || peek_ips(it, filename, f) != 0) {
    close_brook(&d->pi);
    return nullptr;
  }
  std::memcpy(d->pi.filename, filename, n);
  F_clearerr(f);
  if (F_fseek(f, 0, 0) != 0) {
    close_brook(&d->pi);
    return nullptr;
  }
  PacketLineCounter counter;
  std::vector<unsigned char> body;
  bool failed = false;
  // The file ends before a page has its lines (`where`: "in its strip packet"; a parameter
  // packet begins the next page): told, and the file is refused.
  const auto endsIn = [&](const char* where, bool nextPage) {
    const size_t page = d->pages.size() + (nextPage ? 1 : 0);
    kmx::velloran::tellUser(8, "IPS page %d: the file ends %s (at byte %ld)",
                            static_cast<int>(std::max<size_t>(page, 1)), where, F_ftell(f));
    failed = true;
  };
  for (infopkt h{};;) {
    if (const int got = readHeader(f, h); got != 4) {
      // A page's lines end before a packet header the file ends in; a page without data
      // packets has none.
      if (got > 0 && !d->pages.empty()) d->pages.back().cut = "a packet header";
      if (got == 0 && !d->pages.empty() && d->pages.back().length == 0)
        endsIn("before its data packets", false);
      break;
    }
    const bool bad = h.length < 4 || (h.type == kDocPacket && h.length != 7 && h.length != 8) ||
                     (h.type == kStripPacket && h.length != 10) ||
                     (h.type == kDataPacket && d->pages.empty());
    if (bad) {
      Iutprintf(kMarker, 8, "Packet of type %d and length %d is not valid here\n", h.type, h.length);
      failed = d->pages.empty();
      break;
    }
    body.resize(static_cast<size_t>(h.length - 4));
    const bool whole = body.empty() || F_fread(body.data(), 1, h.length - 4, f) == h.length - 4;
    if (h.type == kDocPacket) {
      if (!whole) {
        Iutprintf(kMarker, 8, "Read of Brooktrout parameters failed.\n");
        endsIn("in its parameter packet", true);
        break;
      }
      if (d->pages.size() >= kMaxPages) break;
      if (!d->pages.empty()) d->pages.back().height = counter.lines;
      counter.SetNewPage();
      d->pages.push_back({F_ftell(f), 0, 0, static_cast<int16_t>(body[0] != 0 ? 196 : 98), nullptr});
    } else if (h.type == kStripPacket) {
      if (!whole) {
        Iutprintf(kMarker, 8, "Read of group3 strip info failed.\n");
        endsIn("in its strip packet", false);
        break;
      }
      if (!d->pages.empty()) d->pages.back().fpos = F_ftell(f);
    } else if (h.type == kDataPacket) {
      if (!whole) {  // the data end inside this packet: the page's lines end before it
        d->pages.back().cut = "a data packet";
        break;
      }
      d->pages.back().length += h.length - 4;
      counter.feed(body.data(), h.length - 4);
    } else {
      Iutprintf(kMarker, 4, "Unknown packet type %d\n", h.type);
      if (d->pages.empty()) {
        failed = true;
        break;
      }
    }
  }
  if (!d->pages.empty()) d->pages.back().height = counter.lines;
  if (failed || d->pages.empty()) {
    close_brook(&d->pi);
    return nullptr;
  }
  d->pages.shrink_to_fit();
  d->pi.pagecount = static_cast<int32_t>(d->pages.size());
  return &d->pi;
}

extern "C" KMX_API public_imagewrite* wrimg_initips(const image_table* it, F_FILE* file,
                                                    const char* filename) noexcept {
  if (it == nullptr || (file == nullptr && filename == nullptr)) return nullptr;
  auto* d = kmx::velloran::NewWriterAt<ipsdata, &ipsdata::pi>(it, file, filename);
  if (d == nullptr) return nullptr;
  d->pi.fromfilewr = ips_imgfilewr;
  d->pi.fileend = ips_imgclose;
  return &d->pi;
}
