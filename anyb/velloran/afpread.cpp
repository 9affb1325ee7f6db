// afpread.cpp: the MO:DCA structured-field engine and the reader of documents and page
// segments ("afpds", "afpdsim1", "pseg", "psegim1").
//
// The page count walks every record once and notes where each page (BPG or BPS record)
// starts. Positioning walks the page's records up to its end: the first IPD of an IOCA image
// object gives the size, resolution, compression and bit order, and every Image Data element
// of the object adds its length to the page total; an IM1 object takes its description from
// the IID and its data from the IRD records. Reading walks the same records again and hands
// the image data over still compressed; the core decodes it.
//
// Every header, length byte and element is taken only from bytes the current record holds:
// an element header that does not fit in its record ends that record's walk.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "afpds.h"
#include "byteorder.h"
#include "format_common_int.h"
#include "formats_int.h"
#include "iutprintf_int.h"
#include "image_limits.h"
#include "ioca_int.h"

namespace {

const module_marker kMarker = {__FILE__, "", __DATE__};

constexpr int32_t kMaxRecord = 32760;
constexpr int32_t kData = 9;  // buffer index of a record's data (behind X'5A' and the 8-byte header)

constexpr uint32_t kBPG = 0xD3A8AF;
constexpr uint32_t kBPS = 0xD3A85F;
constexpr uint32_t kEPG = 0xD3A9AF;
constexpr uint32_t kEPS = 0xD3A95F;
constexpr uint32_t kEDT = 0xD3A9A8;
constexpr uint32_t kEIM = 0xD3A9FB;
constexpr uint32_t kEII = 0xD3A97B;
constexpr uint32_t kIPD = 0xD3EEFB;
constexpr uint32_t kIID = 0xD3A67B;
constexpr uint32_t kIRD = 0xD3EE7B;
constexpr uint32_t kICP = 0xD3AC7B;

// The structured-field identifiers of the architecture, sorted (three appear twice).
const uint32_t afpdsID[103] = {
    0xD38C87, 0xD38C89, 0xD38C8A, 0xD3A288, 0xD3A289, 0xD3A66B, 0xD3A67B, 0xD3A687, 0xD3A688, 0xD3A689,
    0xD3A69B, 0xD3A6AF, 0xD3A6BB, 0xD3A6C5, 0xD3A6E3, 0xD3A6E7, 0xD3A6EB, 0xD3A6FB, 0xD3A77B, 0xD3A787,
    0xD3A788, 0xD3A789, 0xD3A78A, 0xD3A79B, 0xD3A7CA, 0xD3A85F, 0xD3A87B, 0xD3A887, 0xD3A889, 0xD3A88A,
    0xD3A89B, 0xD3A89B, 0xD3A8A8, 0xD3A8AF, 0xD3A8BB, 0xD3A8C4, 0xD3A8C5, 0xD3A8C6, 0xD3A8C7, 0xD3A8C9,
    0xD3A8CA, 0xD3A8CB, 0xD3A8CC, 0xD3A8CD, 0xD3A8CE, 0xD3A8DF, 0xD3A8E3, 0xD3A8EB, 0xD3A8FB, 0xD3A95F,
    0xD3A97B, 0xD3A987, 0xD3A989, 0xD3A98A, 0xD3A99B, 0xD3A99B, 0xD3A9A8, 0xD3A9AF, 0xD3A9BB, 0xD3A9C4,
    0xD3A9C5, 0xD3A9C6, 0xD3A9C7, 0xD3A9C9, 0xD3A9CA, 0xD3A9CB, 0xD3A9CC, 0xD3A9CD, 0xD3A9CE, 0xD3A9DF,
    0xD3A9E3, 0xD3A9EB, 0xD3A9FB, 0xD3AAE7, 0xD3AAEC, 0xD3AB8A, 0xD3ABBB, 0xD3ABCA, 0xD3ABCC, 0xD3ABD8,
    0xD3ABEA, 0xD3ABEB, 0xD3ABFB, 0xD3AC6B, 0xD3AC7B, 0xD3AC89, 0xD3ACAF, 0xD3AE89, 0xD3AF5F, 0xD3AFD8,
    0xD3B15F, 0xD3B18A, 0xD3B19B, 0xD3B1DF, 0xD3EE7B, 0xD3EE89, 0xD3EE9B, 0xD3EE9B, 0xD3EEBB, 0xD3EEEB,
    0xD3EEEC, 0xD3EEEE, 0xD3EEFB};

// Set by every record error; cleared by each page count.
bool badinput = false;

}  // namespace

struct afpds_work {
  F_FILE* file;
  int32_t ipd_left;   // data bytes of the current record not yet walked
  int32_t ipd_len;    // image data bytes held by the page's IPD records (page scan)
  int64_t img_len;    // image data bytes of the positioned page
  int32_t data_read;  // bytes returned by the current read call
  int32_t data_left;  // bytes of the current Image Data element or IRD not yet returned
  int64_t data_len;   // bytes of the positioned page returned so far
  int32_t total_pages;
  unsigned char* afpdsrecord;  // X'5A', then the record
  int32_t data_next;           // walk position in afpdsrecord
  int32_t rec_len;             // length of the record in afpdsrecord
  char afptype[4];             // "IO1", "IM1", or empty before positioning
  int32_t bitorder;
  bool ended;  // the positioned page's data walk reached its end record
  bool inIpd;  // the record in afpdsrecord is an IPD being walked
  std::vector<long> pagepos;
};

namespace {

uint32_t idOf(const afpds_work* aw) {
  const unsigned char* r = aw->afpdsrecord;
  return uint32_t{r[3]} << 16 | uint32_t{r[4]} << 8 | r[5];
}

int be16(const unsigned char* p) { return p[0] << 8 | p[1]; }

// Index of id in afpdsID, or 104 when it is not there.
int locate_sfi(uint32_t id) {
  const uint32_t* end = afpdsID + 103;
  const uint32_t* hit = std::lower_bound(afpdsID, end, id);
  return hit != end && *hit == id ? static_cast<int>(hit - afpdsID) : 104;
}

// Bytes an IOCA self-defining field with this code and length byte occupies.
int get_ioca_len(int code, int len) {
  switch (code) {
    case 0x70:
    case 0x71:
    case 0x91:
    case 0x93:
    case 0x94:
    case 0x95:
    case 0x96:
    case 0x97:
    case 0x98:
    case 0x9B:
    case 0x9D:
    case 0x9F:
      return len + 2;
    default:
      Iutprintf(kMarker, 4, "bad ioca order found %x \n", code);
      return len + 1;
  }
}

bool allocRecord(afpds_work* aw) {
  if (aw->afpdsrecord == nullptr) aw->afpdsrecord = static_cast<unsigned char*>(std::malloc(kMaxRecord + 1));
  if (aw->afpdsrecord == nullptr) Iutprintf(kMarker, 8, "Out of memory for the AFPDS record buffer.\n");
  return aw->afpdsrecord != nullptr;
}

// Reads one record into the buffer: 1, 0 at the end of the input, -1 on an error. In the
// page count (counting) a short EDT or EPS at the end is accepted with what it holds.
int get_record(afpds_work* aw, bool counting) {
  unsigned char* r = aw->afpdsrecord;
  F_FILE* f = aw->file;
  aw->ipd_left = 0;
  aw->inIpd = false;
  const long at = F_ftell(f);
  // The file ends inside the structured field at `at` (a file cut short): the person
  // converting is told where.
  const auto endsInField = [at] {
    kmx::velloran::tellUser(8, "AFPDS: the file ends in the structured field at byte %ld", at);
  };
  const int first = F_fgetc(f);
  if (first < 0) return 0;
  r[0] = 0x5A;
  if (first == 0x5A) {
    if (F_fread(r + 1, 1, 2, f) != 2) {
      Iutprintf(kMarker, 8, "%s: Short record header.\n", "get_record");
      endsInField();
      badinput = true;
      return -1;
    }
  } else {
    const int second = F_fgetc(f);
    if (second < 0) {
      Iutprintf(kMarker, 8, "%s: Short record header.\n", "get_record");
      endsInField();
      badinput = true;
      return -1;
    }
    r[1] = static_cast<unsigned char>(first);
    r[2] = static_cast<unsigned char>(second);
  }
  int32_t length = be16(r + 1);
  if (length < 8 || length > kMaxRecord) {
    Iutprintf(kMarker, 8, "%s: Bad record length (=%d)\n", "get_record", length);
    badinput = true;
    return -1;
  }
  int got = F_fread(r + 3, 1, length - 2, f);
  if (got < 0) got = 0;
  if (got < length - 2) {
    const bool endRecord = got >= 3 && r[3] == 0xD3 && (idOf(aw) == kEDT || idOf(aw) == kEPS);
    if (!counting || !endRecord) {
      Iutprintf(kMarker, 8, "%s: Record of %d bytes holds only %d.\n", "get_record", length, got + 2);
      endsInField();
      badinput = true;
      return -1;
    }
    Iutprintf(kMarker, 4, "Input file is %d bytes short.  Continuing.\n", length - 2 - got);
    length = got + 2;
  }
  if (r[3] != 0xD3) {
    Iutprintf(kMarker, 8, "%s: Missing AFPDS 0xd3.  Found (%2d)\n", "get_record", r[3]);
    badinput = true;
    return -1;
  }
  aw->rec_len = length;
  aw->ipd_left = std::max(length - 8, 0);
  aw->data_next = kData;
  return 1;
}

bool inRange(const char* what, long v, long lo, long hi) {
  if (v >= lo && v <= hi) return true;
  Iutprintf(kMarker, 8, "%s(=%ld) out of legal range (%ld,%ld).\n", what, v, lo, hi);
  return false;
}

// Counts the Image Data elements of the IPD in the buffer from index i on. pend is the part
// of an element begun in an earlier record; total grows by every new element's length.
void countElements(afpds_work* aw, int32_t i, int64_t& total, int32_t& pend) {
  const unsigned char* r = aw->afpdsrecord;
  const int32_t end = aw->rec_len + 1;
  if (pend > 0) {
    const int32_t take = std::min(pend, end - i);
    aw->ipd_len += take;
    pend -= take;
    i += take;
  }
  while (i < end) {
    if (r[i] == 0xFE) {
      if (i + 4 > end) break;
      const int32_t len = be16(r + i + 2);
      i += 4;
      const int32_t take = std::min(len, end - i);
      if (r[i - 3] == 0x92) {
        total += len;
        aw->ipd_len += take;
        pend = len - take;
      }
      i += take;
      continue;
    }
    if (i + 2 > end) break;
    i += get_ioca_len(r[i], r[i + 1]);
  }
}

enum class Scan { kGo, kStop, kFail };

struct PageScan {
  int16_t compression = IMAGE_COMPRESS_NONE;
  int32_t bitorder = 0;
  long hu = 0;
  long vu = 0;
  long width = 0;
  long height = 0;
};

// The first IPD of an IOCA image object: Begin Segment, Begin Image Content, Image Size and
// the optional Image Encoding parameter. Leaves *next at the first field behind the Image
// Size parameter.
Scan firstIpd(afpds_work* aw, PageScan& s, int32_t* next) {
  const unsigned char* r = aw->afpdsrecord;
  const int32_t end = aw->rec_len + 1;
  int32_t i = kData;
  i += get_ioca_len(0x70, i + 1 < end ? r[i + 1] : 0);
  if (i + 2 > end || r[i] != 0x91) return Scan::kStop;
  i += get_ioca_len(0x91, r[i + 1]);
  if (i + 2 > end || r[i] != 0x94 || r[i + 1] < 9 || i + 2 + 9 > end) return Scan::kStop;
  const unsigned char* p = r + i + 2;
  int base = p[0];
  long hu = be16(p + 1);
  long vu = be16(p + 3);
  const long w = be16(p + 5);
  const long h = be16(p + 7);
  if (!inRange("XUnits", hu, 0, 32767) || !inRange("YUnits", vu, 0, 32767) ||
      !inRange("XSize", w, 1, 32767) || !inRange("YSize", h, 1, 32767))
    return Scan::kFail;
  i += get_ioca_len(0x94, r[i + 1]);
  if (base == 0x02) {
    // Logical units carry no measure: the default resolution.
    Iutprintf(kMarker, 4, "UnitBase(%x): Logical- Using default of %d (/10=dpi).\n", base, 1000);
    hu = vu = 1000;
    base = 0x00;
  }
  if (hu < 10) {
    const long was = hu;
    if (vu >= 10) {
      hu = vu;
    } else {
      hu = 1000;
      base = 0x00;
    }
    Iutprintf(kMarker, 4, "HRESOL=%d Unsupported.  Forcing to %d.\n", static_cast<int>(was),
              static_cast<int>(hu));
  }
  if (vu < 10) {
    Iutprintf(kMarker, 4, "VRESOL=%d Unsupported.  Forcing to %d.\n", static_cast<int>(vu),
              static_cast<int>(hu));
    vu = hu;
  }
  if (base == 0x01) {
    hu = static_cast<long>(hu * 2.54);
    vu = static_cast<long>(vu * 2.54);
  } else if (base != 0x00) {
    Iutprintf(kMarker, 8, "UnitBase(=%x) invalid\n", base);
    return Scan::kFail;
  }
  s.hu = hu;
  s.vu = vu;
  s.width = w;
  s.height = h;
  s.compression = IMAGE_COMPRESS_NONE;
  s.bitorder = 0;
  if (i + 3 <= end && r[i] == 0x95 && r[i + 1] >= 1) {
    s.compression = kmx::velloran::IocaReadingFormat(r[i + 2]);
    if (r[i + 1] == 3 && i + 5 <= end) s.bitorder = r[i + 4] == 0x01 ? 1 : 0;
  }
  *next = i;
  return Scan::kGo;
}

}  // namespace

extern "C" KMX_API afpds_work* AfpdsInit(F_FILE* fp) noexcept {
  auto* aw = new (std::nothrow) afpds_work{};
  if (aw == nullptr) {
    Iutprintf(kMarker, 8, "Space for aw NOT allocated\n");
    return nullptr;
  }
  aw->file = fp;
  return aw;
}

extern "C" KMX_API int32_t AfpdsNumPages(afpds_work* aw) noexcept {
  if (aw == nullptr || aw->file == nullptr) return -1;
  badinput = false;
  if (!allocRecord(aw)) return -1;
  aw->pagepos.clear();
  aw->total_pages = 0;
  long end = 0;        // where the last whole record ends
  bool ended = false;  // the file ends after it (no End Document record ends the count)
  for (;;) {
    const long at = F_ftell(aw->file);
    const int rc = get_record(aw, true);
    if (rc <= 0) {
      ended = rc == 0;
      break;
    }
    end = F_ftell(aw->file);
    const uint32_t id = idOf(aw);
    if (id == kBPG || id == kBPS) {
      const int64_t want = (static_cast<int64_t>(aw->pagepos.size()) + 1) * int64_t{sizeof(long)};
      if (VelrAllocOk("AfpdsNumPages", want) != 0) return -1;
      try {
        aw->pagepos.push_back(at);
      } catch (const std::bad_alloc&) {
        Iutprintf(kMarker, 8, "Out of memory for the page table.\n");
        return -1;
      }
    }
    if (locate_sfi(id) == 104) {
      Iutprintf(kMarker, 8, "AfpdsNumPages: Field Number = %d\n", static_cast<int>(id));
      return -1;
    }
    if (id == kEDT) {
      const int next = F_fgetc(aw->file);
      if (next >= 0)
        Iutprintf(
            kMarker, 4,
            "File extends beyond EDT(End of Document).  It may have pad bytes.\n Next byte beyond end = "
            "x%2x\n",
            next);
      break;
    }
  }
  if (badinput) {
    Iutprintf(kMarker, 8, "AfpdsNumPages: Input is not valid AFPDS\n");
    return -1;
  }
  // Structured fields and no page: the file ends before its first page (a file cut short).
  if (aw->pagepos.empty() && ended && end > 0)
    kmx::velloran::tellUser(8, "AFPDS: the file ends before its first page (at byte %ld)", end);
  aw->total_pages = static_cast<int32_t>(aw->pagepos.size());
  return aw->total_pages;
}

extern "C" KMX_API int32_t AfpdsPagePosition(afpds_work* aw, int32_t pagenum, afpds_page* page) noexcept {
  if (aw == nullptr || page == nullptr || !allocRecord(aw)) return -1;
  aw->ipd_left = 0;
  aw->data_left = 0;
  aw->ipd_len = 0;
  aw->img_len = 0;
  aw->data_len = 0;
  aw->data_read = 0;
  aw->ended = false;
  aw->inIpd = false;
  aw->afptype[0] = '\0';
  if (pagenum < 0 || pagenum >= aw->total_pages || static_cast<size_t>(pagenum) >= aw->pagepos.size()) {
    Iutprintf(kMarker, 8, "AfpdsPagePosition: ERROR. Page requested does NOT exist.\n");
    return -1;
  }
  const long start = aw->pagepos[static_cast<size_t>(pagenum)];
  if (F_fseek(aw->file, start, 0) != 0) return -1;
  PageScan s;
  char type[4] = "";
  int64_t total = 0;
  int32_t pend = 0;
  bool inImage = false;
  bool cut = false;  // the file ends after a whole record, before the page's end
  for (bool done = false; !done;) {
    if (const int rc = get_record(aw, false); rc <= 0) {
      cut = rc == 0;
      break;
    }
    const uint32_t id = idOf(aw);
    const unsigned char* r = aw->afpdsrecord;
    switch (id) {
      case kEIM:
      case kEII:
      case kEPG:
      case kEPS:
      case kEDT:
        done = true;
        break;
      case kIPD:
        if (aw->ipd_left > 0 && r[kData] == 0x70) {
          int32_t next = kData;
          const Scan sc = firstIpd(aw, s, &next);
          if (sc == Scan::kFail) return -1;
          if (sc == Scan::kStop) {
            done = true;
            break;
          }
          std::memcpy(type, "IO1", 4);
          inImage = true;
          pend = 0;
          countElements(aw, next, total, pend);
        } else if (inImage) {
          countElements(aw, kData, total, pend);
        }
        break;
      case kIID: {
        if (aw->ipd_left < 22) {
          Iutprintf(kMarker, 8, "IID record of %d bytes is too short.\n", aw->rec_len);
          return -1;
        }
        const unsigned char* p = r + kData;
        s.hu = be16(p + 14);
        s.vu = be16(p + 16);
        s.width = be16(p + 18);
        s.height = be16(p + 20);
        if (!inRange("Xunits", s.hu, 1, 32767) || !inRange("Yunits", s.vu, 1, 32767) ||
            !inRange("XSize", s.width, 1, 32767) || !inRange("YSize", s.height, 1, 32767))
          return -1;
        s.compression = IMAGE_COMPRESS_NONE;
        s.bitorder = 0;
        std::memcpy(type, "IM1", 4);
        break;
      }
      case kICP:
        Iutprintf(kMarker, 8, "Complex (celled) Image not yet handled by Velloran.\n");
        return -1;
      case kIRD:
        total += aw->ipd_left;
        break;
      default:
        break;
    }
    if (total > VELR_MAX_ALLOC) {
      Iutprintf(kMarker, 8, "Image data of page %d larger than the library accepts.\n", pagenum + 1);
      return -1;
    }
  }
  // A page the file ends in before its image (a file cut short between two records) has none.
  if (cut && (total == 0 || s.width < 1)) {
    kmx::velloran::tellUser(8, "AFPDS page %d: the file ends before its image data (at byte %ld)",
                            pagenum + 1, F_ftell(aw->file));
    return -1;
  }
  aw->img_len = total;
  aw->data_read = 0;
  aw->data_left = 0;
  aw->ipd_left = 0;
  aw->ipd_len = 0;
  if (F_fseek(aw->file, start, 0) != 0) return -1;
  std::memcpy(aw->afptype, type, 4);
  aw->bitorder = s.bitorder;
  page->subtype = s.compression;
  page->hres = static_cast<int16_t>(s.hu / 10);
  page->vres = static_cast<int16_t>(s.vu / 10);
  page->width = static_cast<int32_t>(s.width);
  page->height = static_cast<int32_t>(s.height);
  page->length = static_cast<int32_t>(total);
  page->bitorder = static_cast<unsigned char>(s.bitorder);
  return 1;
}

namespace {

// Reads the next record for the data walk: 1 an IPD or IRD to walk, 0 the page's data has
// ended, -1 an error.
int nextDataRecord(afpds_work* aw, bool im1) {
  const int rc = get_record(aw, false);
  if (rc < 0) {
    Iutprintf(kMarker, 8, "AfpdsRead: ERROR in get_record().\n");
    return -1;
  }
  if (rc == 0) return 0;
  switch (idOf(aw)) {
    case kEPG:
    case kEDT:
    case kEPS:
    case kEIM:
    case kEII:
      return 0;
    case kICP:
      return im1 ? -1 : 2;
    case kIPD:
      if (im1) return 2;
      aw->inIpd = true;
      return 1;
    case kIRD:
      if (!im1) return 2;
      aw->data_left = aw->ipd_left;
      return 1;
    default:
      return 2;
  }
}

}  // namespace

extern "C" KMX_API int32_t AfpdsRead(afpds_work* aw, unsigned char* buf, int32_t count) noexcept {
  if (aw == nullptr || buf == nullptr || count < 0 || aw->afptype[0] == '\0') return -1;
  const int64_t left = aw->img_len - aw->data_len;
  if (count > left) {
    if (count > 0 && left > 0)
      Iutprintf(kMarker, 2, "Image contains %d bytes. Returning last %d bytes.\n",
                static_cast<int>(aw->img_len), static_cast<int>(left));
    count = static_cast<int32_t>(std::max<int64_t>(left, 0));
  }
  if (!allocRecord(aw)) return -1;
  aw->data_read = 0;
  unsigned char* r = aw->afpdsrecord;
  const bool im1 = std::strcmp(aw->afptype, "IM1") == 0;
  while (aw->data_read < count && !aw->ended) {
    if (im1) {
      if (aw->data_left > 0) {
        const int32_t n = std::min(aw->data_left, count - aw->data_read);
        std::memcpy(buf + aw->data_read, r + aw->data_next, static_cast<size_t>(n));
        aw->data_next += n;
        aw->data_left -= n;
        aw->data_read += n;
        aw->data_len += n;
        continue;
      }
    } else if (aw->inIpd && aw->ipd_left > 0) {
      if (aw->data_left > 0) {
        const int32_t n = std::min({aw->data_left, count - aw->data_read, aw->ipd_left});
        std::memcpy(buf + aw->data_read, r + aw->data_next, static_cast<size_t>(n));
        if (aw->bitorder == 1) swbits(buf + aw->data_read, n);
        aw->data_next += n;
        aw->data_left -= n;
        aw->ipd_left -= n;
        aw->data_read += n;
        aw->data_len += n;
        continue;
      }
      // A field header: an Image Data element starts, anything else is stepped over, never
      // beyond the record.
      const int32_t i = aw->data_next;
      int32_t step;
      if (r[i] == 0xFE) {
        if (aw->ipd_left < 4) {
          aw->ipd_left = 0;
          continue;
        }
        const int32_t len = be16(r + i + 2);
        step = 4;
        if (r[i + 1] == 0x92)
          aw->data_left = len;
        else
          step += len;  // another extended field: skipped whole
      } else {
        step = aw->ipd_left < 2 ? aw->ipd_left : get_ioca_len(r[i], r[i + 1]);
      }
      step = std::min(step, aw->ipd_left);
      aw->data_next += step;
      aw->ipd_left -= step;
      continue;
    }
    int rc;
    do {
      rc = nextDataRecord(aw, im1);
    } while (rc == 2);
    if (rc < 0) return -1;
    if (rc == 0) aw->ended = true;
  }
  return aw->data_read;
}

extern "C" KMX_API int32_t AfpdsClose(afpds_work* aw) noexcept {
  if (aw == nullptr) return 0;
  std::free(aw->afpdsrecord);
  delete aw;
  return 0;
}

// ---- Registry reader ------------------------------------------------------------------

namespace {

struct filedata {
  public_imageread pi;
  afpds_work* aenv;
  F_FILE* file;
};

filedata* dataOf(public_imageread* pi) { return reinterpret_cast<filedata*>(pi); }

int32_t afpread(public_imageread* pi, unsigned char* buf, int32_t count, int32_t /*plane*/) {
  return AfpdsRead(dataOf(pi)->aenv, buf, count);
}

image_page* position_afp(public_imageread* pi, int32_t page) {
  filedata* d = dataOf(pi);
  afpds_page ap{};
  if (AfpdsPagePosition(d->aenv, page, &ap) != 1) {
    Iutprintf(kMarker, 8, "AfpdsPagePosition() failed.\n");
    return nullptr;
  }
  if (ap.subtype == IMAGE_COMPRESS_INVALID) {
    Iutprintf(kMarker, 8, "Format %d decoding not supported.\n", ap.subtype);
    return nullptr;
  }
  if (ap.width < 1 || ap.height < 1 || ap.length <= 0) {
    Iutprintf(kMarker, 8, "AFPDS page %d has no image size or no image data.\n", page + 1);
    return nullptr;
  }
  image_page& u = pi->userpage;
  u.type = static_cast<int16_t>(pi->image_code);
  u.subtype = ap.subtype;
  u.plane = 0;
  u.color = 1;
  u.nplanes = 1;
  image_transform& t = u.initial;
  t.model = IMAGE_MODEL_BILEVEL;
  t.format = ap.subtype;
  t.bitsPerSample = 1;
  t.width = ap.width;
  t.height = ap.height;
  t.hres = ap.hres;
  t.vres = ap.vres;
  t.photometric = 0;
  t.orient = ZERO_ROTATION;
  return &u;
}

int32_t close_afp(public_imageread* pi) {
  filedata* d = dataOf(pi);
  if (d->aenv != nullptr) AfpdsClose(d->aenv);
  d->aenv = nullptr;
  return kmx::velloran::CloseReader<filedata>(pi);
}

}  // namespace

extern "C" KMX_API public_imageread* index_afpds(const image_table* it, const char* filename) noexcept {
  if (it == nullptr || filename == nullptr) return nullptr;
  filedata* d = kmx::velloran::NewReader<filedata>(it, filename);
  if (d == nullptr) return nullptr;
  d->pi.fileread = afpread;
  d->pi.filepos = position_afp;
  d->pi.fileend = close_afp;
  d->pi.filename = kmx::velloran::CopyName(filename);
  if (d->pi.filename == nullptr) {
    close_afp(&d->pi);
    return nullptr;
  }
  d->aenv = AfpdsInit(d->file);
  const int32_t pages = AfpdsNumPages(d->aenv);
  if (pages <= 0) {
    Iutprintf(kMarker, 8, "%s: Couldn't count pages.\n", filename);
    close_afp(&d->pi);
    return nullptr;
  }
  d->pi.pagecount = pages;
  d->pi.maxplanes = 1;
  return &d->pi;
}

extern "C" KMX_API public_imageread* index_afpdsim1(const image_table* it, const char* filename) noexcept {
  return index_afpds(it, filename);
}
