// pdfwrite.cpp: the PDF writer (row "pdf").
//
// Every page of the source becomes one page of a PDF 1.0 document holding one grey or
// bilevel image scaled to fill it. The objects of a page are written as the page comes
// and their offsets kept; at close the catalog, outlines, page tree and information
// objects, the cross-reference table and the trailer follow. Image data come from the
// read pipeline already coded (CCITT, LZW, run-length) or uncoded, written raw or as
// ASCII85. With PDF_THUMB set (any value) every page carries a thumbnail image as well.
//
// Object numbers: 1 catalog, 2 outlines, 3 page tree; each page takes the page, its
// contents, the contents length, its procedure set, its image and the image length (and
// with thumbnails the thumbnail and its length); the information object comes last.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "format_common_int.h"
#include "formats_int.h"
#include "registry_int.h"
#include "velrfilt.h"

namespace {

const module_marker kMarker = {__FILE__, "", __DATE__};

constexpr int32_t kTableStep = 300;

enum filter_type { UNENCODED = 0, ASCII85 = 1, ASCIIHEX = 2 };

struct xref_table_entry {
  long offset;
  int16_t generation;
};

struct xref_table {
  int32_t objs_in_table = 0;
  std::vector<xref_table_entry> xref;  // indexed by object number
};

struct page_table_entry {
  int32_t objnum;
  int16_t generation;
};

struct page_table {
  std::vector<page_table_entry> pages;  // grows with the document: every page is listed
};

struct pdfdata {
  public_imagewrite pi;
  xref_table xr_table;
  page_table pg_table;
  public_imageread* ird = nullptr;
  image_page* ip = nullptr;
  const char* last_comment = nullptr;
  bool pdf_thumb = false;
  int32_t next_objnum = 4;
  int32_t result = 0;  // a read failure inside the emitters
};

pdfdata* dataOf(public_imagewrite* pw) { return reinterpret_cast<pdfdata*>(pw); }

// A resolution the page sizes may divide by: below 1 means unknown, taken as 100 dpi.
long usableRes(long res) { return res < 1 ? 100 : res; }

// PDFAddObjectEntry: records where object n begins.
void PDFAddObjectEntry(pdfdata* d, int32_t n) {
  auto& t = d->xr_table;
  if (n >= static_cast<int32_t>(t.xref.size())) {
    const size_t grown = ((static_cast<size_t>(n) / kTableStep) + 1) * kTableStep;
    if (!t.xref.empty())
      Iutprintf(kMarker, 4, "Object %d exceeds max object count %d.  Expanding to %d.\n", n,
                static_cast<int>(t.xref.size()), static_cast<int>(grown));
    t.xref.resize(grown, xref_table_entry{0, 0});
  }
  t.xref[static_cast<size_t>(n)] = {F_ftell(d->pi.file), 0};
  if (n > t.objs_in_table) t.objs_in_table = n;
}

void PDFAddPageEntry(pdfdata* d, int32_t n) { d->pg_table.pages.push_back({n, 0}); }

void beginObject(pdfdata* d, int32_t n) {
  PDFAddObjectEntry(d, n);
  F_fprintf(d->pi.file, "%d 0 obj\n", n);
}

// PDFEmitNumber: an object holding one number.
int32_t PDFEmitNumber(pdfdata* d, int32_t n, long value) {
  if (d == nullptr) return 1;
  beginObject(d, n);
  F_fprintf(d->pi.file, "%ld\n", value);
  F_fprintf(d->pi.file, "endobj\n");
  return 1;
}

// The page's size in points.
long pointsWide(const image_transform& t) { return static_cast<long>(t.width) * 72 / usableRes(t.hres); }
long pointsHigh(const image_transform& t) { return static_cast<long>(t.height) * 72 / usableRes(t.vres); }

int32_t PDFEmitContents(pdfdata* d, int32_t n, const char* name) {
  if (d == nullptr) return 2;
  F_FILE* f = d->pi.file;
  beginObject(d, n);
  F_fprintf(f, "<< /Length %d 0 R >>\n", n + 1);
  F_fprintf(f, "stream\n");
  const long at = F_ftell(f);
  const image_transform& t = d->ip->final;
  F_fprintf(f, "%%place page marking operators here\n");
  F_fprintf(f, "q      %% Save state\n");
  F_fprintf(f, "%ld 0 0 %ld 0.0 0.0 cm  %% xscale,?, ?,yscale, xoffset, yoffset (MediaBox units(points))\n",
            pointsWide(t), pointsHigh(t));
  F_fprintf(f, "%s Do\n", name);
  F_fprintf(f, "Q\n");
  const long length = F_ftell(f) - at;
  F_fprintf(f, "endstream\n");
  F_fprintf(f, "endobj\n");
  PDFEmitNumber(d, n + 1, length);
  return 2;
}

int32_t PDFEmitProcSet(pdfdata* d, int32_t n) {
  if (d == nullptr) return 1;
  beginObject(d, n);
  F_fprintf(d->pi.file, "[\n");
  F_fprintf(d->pi.file, "/PDF /ImageB\n");
  F_fprintf(d->pi.file, "]\n");
  F_fprintf(d->pi.file, "endobj\n");
  return 1;
}

// PDFEmitXObject: the page's image (with a name) or its thumbnail (without one).
int32_t PDFEmitXObject(pdfdata* d, int32_t n, const char* name) {
  if (d == nullptr) return 2;
  F_FILE* f = d->pi.file;
  public_imageread* r = d->ird;
  if (name == nullptr) {
    // The thumbnail: about 72 pixels wide.
    const image_transform& page = d->ip->final;
    const double factor = 72.0 / (page.width > 0 ? page.width : 1);
    image_transform t{};
    IrdClearTransform(r, &t);
    t.model = IMAGE_MODEL_GRAY;
    t.format = IMAGE_COMPRESS_TIFF_LZW;
    t.bitsPerSample = 8;
    t.photometric = 1;
    t.hres = static_cast<int16_t>(std::max(1L, static_cast<long>(usableRes(page.hres) * factor)));
    t.vres = static_cast<int16_t>(std::max(1L, static_cast<long>(usableRes(page.vres) * factor)));
    IrdReplaceTransform(r, &t);
    d->ip = IrdPosition(r, r->page);
    if (d->ip == nullptr) {
      d->result = -6;
      return 2;
    }
  }
  const image_transform& t = d->ip->final;
  const bool raw = (t.format == IMAGE_COMPRESS_NONE || t.format == IMAGE_COMPRESS_LZW ||
                    t.format == IMAGE_COMPRESS_PSRLE) &&
                   !d->pdf_thumb;
  const filter_type enc = raw ? UNENCODED : ASCII85;
  beginObject(d, n);
  F_fprintf(f, "<<\n");
  if (name != nullptr) {
    F_fprintf(f, "/Type /XObject /Subtype /Image /Name %s\n", name);
    F_fprintf(f, "/ColorSpace /DeviceGray\n");
  }
  F_fprintf(f, "/Width %d /Height %d /BitsPerComponent %d\n", t.width, t.height, t.bitsPerSample);
  F_fprintf(f, "/Filter [ ");
  if (enc == ASCII85) F_fprintf(f, "/ASCII85Decode ");
  switch (t.format) {
    case IMAGE_COMPRESS_GROUP4:
      F_fprintf(f, "/CCITTFaxDecode ]\n/DecodeParms [ null << /K -1 /Columns %d /Rows %d >> ] ", t.width,
                t.height);
      break;
    case IMAGE_COMPRESS_GROUP31D:
      F_fprintf(f, "/CCITTFaxDecode ]\n/DecodeParms [ null << /K 0 /Columns %d /Rows %d >> ] ", t.width,
                t.height);
      break;
    case IMAGE_COMPRESS_GROUP32D2:
      F_fprintf(f, "/CCITTFaxDecode ]\n/DecodeParms [ null << /K 2 /Columns %d /Rows %d >> ] ", t.width,
                t.height);
      break;
    case IMAGE_COMPRESS_GROUP32D4:
      F_fprintf(f, "/CCITTFaxDecode ]\n/DecodeParms [ null << /K 4  /Columns %d /Rows %d >> ] ", t.width,
                t.height);
      break;
    case IMAGE_COMPRESS_LZW:
    case IMAGE_COMPRESS_TIFF_LZW:
      F_fprintf(f, "/LZWDecode ] ");
      break;
    case IMAGE_COMPRESS_PSRLE:
      F_fprintf(f, "/RunLengthDecode ] ");
      break;
    default:
      F_fprintf(f, "] ");
      break;
  }
  F_fprintf(f, "\n/Length %d 0 R >>\n", n + 1);
  F_fprintf(f, "stream\n");
  const long at = F_ftell(f);
  F_FILE* out = f;
  if (enc == ASCII85) {
    out = F_ffilter(f, &Ascii85Encode, nullptr);
    if (out == nullptr) {
      Iutprintf(kMarker, 8, "ASCII85 filter open failed.\n");
      d->result = -5;
      out = f;
    }
  }
  unsigned char buf[1024];
  // Read until the source ends: a short read is not its end, and a source that fails after its
  // last bytes (coded data copied as stored that do not decode whole) says so only then.
  if (d->result == 0) {
    for (;;) {
      const int32_t got = IrdRead(r, buf, sizeof buf);
      if (got < 0) {
        d->result = got;
        break;
      }
      if (got == 0) break;
      if (F_fwrite(buf, 1, got, out) != got) {
        d->result = -5;
        break;
      }
    }
  }
  if (out != f) F_fclose(out);
  F_fprintf(f, "\n");
  const long length = F_ftell(f) - at;
  F_fprintf(f, "endstream\n");
  F_fprintf(f, "endobj\n");
  PDFEmitNumber(d, n + 1, length);
  return 2;
}

// PDFEmitPage: the page object and everything it refers to; the count of objects.
int32_t PDFEmitPage(pdfdata* d, int32_t n, int32_t parent) {
  const bool thumb = d != nullptr && d->pdf_thumb;
  if (d == nullptr) return 6;
  const int32_t c = n + 1;
  const int32_t s = c + 2;
  const int32_t x = s + 1;
  const int32_t t = x + 2;
  PDFAddPageEntry(d, n);
  char name[32];
  std::snprintf(name, sizeof name, "/Im%d", x);
  F_FILE* f = d->pi.file;
  beginObject(d, n);
  F_fprintf(f, "<<\n");
  F_fprintf(f, "/Type /Page\n");
  F_fprintf(f, "/Parent %d 0 R\n", parent);
  F_fprintf(f, "/Resources << /ProcSet %d 0 R /XObject << %s %d 0 R >> >>\n", s, name, x);
  F_fprintf(f, "/MediaBox [ 0 0 %ld %ld ]\n", pointsWide(d->ip->final), pointsHigh(d->ip->final));
  F_fprintf(f, "/Contents %d 0 R\n", c);
  if (thumb) F_fprintf(f, "/Thumb %d 0 R\n", t);
  F_fprintf(f, ">>\n");
  F_fprintf(f, "endobj\n");
  PDFEmitContents(d, c, name);
  PDFEmitProcSet(d, s);
  PDFEmitXObject(d, x, name);
  if (thumb && d->result == 0) PDFEmitXObject(d, t, nullptr);
  return thumb ? 8 : 6;
}

int32_t PDFEmitRootCatalog(pdfdata* d, int32_t n) {
  if (d == nullptr) return 1;
  beginObject(d, n);
  F_fprintf(d->pi.file, "<<\n/Type /Catalog\n/Pages %d 0 R\n/Outlines %d 0 R\n>>\nendobj\n", 3, 2);
  return 1;
}

int32_t PDFEmitOutlines(pdfdata* d, int32_t n) {
  if (d == nullptr) return 1;
  beginObject(d, n);
  F_fprintf(d->pi.file, "<<\n/Type /Outlines\n/Count 0\n>>\nendobj\n");
  return 1;
}

int32_t PDFEmitPages(pdfdata* d, int32_t n) {
  if (d == nullptr) return 1;
  F_FILE* f = d->pi.file;
  beginObject(d, n);
  F_fprintf(f, "<<\n/Type /Pages\n/Count %d\n/Kids [ ", static_cast<int>(d->pg_table.pages.size()));
  for (const auto& p : d->pg_table.pages) F_fprintf(f, "%d 0 R ", p.objnum);
  F_fprintf(f, "]\n>>\nendobj\n");
  return 1;
}

int32_t PDFEmitInfo(pdfdata* d, int32_t n) {
  if (d == nullptr) return 1;
  F_FILE* f = d->pi.file;
  const std::time_t now = std::time(nullptr);
  char when[64] = "";
  std::tm local{};
  if (localtime_r(&now, &local) != nullptr)
    std::strftime(when, sizeof when, "%a %b %d %H:%M:%S %Y\n", &local);
  beginObject(d, n);
  F_fprintf(f, "<<\n");
  F_fprintf(f, "/CreationDate (%s)\n", when);
  F_fprintf(f, "/Producer (%s)\n", "KTX Tessivane PDF Writer 1.1 Mar 15 2003");
  F_fprintf(f, "/Author   (%s)\n", "Your name here");
  F_fprintf(f, "/Creator  (%s)\n", d->last_comment != nullptr ? d->last_comment : "Unknown");
  F_fprintf(f, ">>\nendobj\n");
  return 1;
}

void PDFEmitxref(pdfdata* d) {
  F_FILE* f = d->pi.file;
  F_fprintf(f, "xref\n");
  F_fprintf(f, "0 %d\n", d->xr_table.objs_in_table + 1);
  F_fprintf(f, "0000000000 65535 f \n");
  for (int32_t i = 1; i <= d->xr_table.objs_in_table; ++i)
    F_fprintf(f, "%010ld %05d n \n", d->xr_table.xref[static_cast<size_t>(i)].offset,
              d->xr_table.xref[static_cast<size_t>(i)].generation);
}

int32_t pdf_imgfilewr(public_imagewrite* pw, public_imageread* r, int32_t page) {
  pdfdata* d = dataOf(pw);
  pw->pagecount++;
  const image_transform& ww = pw->wrwant;
  image_transform t{};
  IrdClearTransform(r, &t);
  t.model = IMAGE_MODEL_GRAY;
  t.format = ww.format;
  t.bitsPerSample = ww.bitsPerSample;
  t.width = ww.width;
  t.height = ww.height;
  t.hres = ww.hres;
  t.vres = ww.vres;
  t.orient = ww.orient;
  IrdReplaceTransform(r, &t);
  image_page* pg = IrdPosition(r, page);
  if (pg == nullptr) return -6;
  t.photometric = 1;
  switch (pg->final.format) {
    case IMAGE_COMPRESS_GROUP4:
    case IMAGE_COMPRESS_GROUP31D:
    case IMAGE_COMPRESS_GROUP32D2:
    case IMAGE_COMPRESS_GROUP32D4:
      t.format = pg->final.format;
      t.photometric = 0;
      break;
    case IMAGE_COMPRESS_LZW:
    case IMAGE_COMPRESS_TIFF_LZW:
    case IMAGE_COMPRESS_PSRLE:
    case IMAGE_COMPRESS_NONE:
      t.format = pg->final.format;
      break;
    default: {
      const bool bilevel = pg->final.bitsPerSample == 1;
      t.format = bilevel ? IMAGE_COMPRESS_GROUP4 : IMAGE_COMPRESS_PSRLE;
      if (bilevel) t.photometric = 0;
      Iutprintf(kMarker, 4, "No PDF support for (%d) compression. Defaulting to (%d).\n", pg->final.format,
                t.format);
      break;
    }
  }
  IrdReplaceTransform(r, &t);
  pg = IrdPosition(r, page);
  if (pg == nullptr) return -6;
  d->ird = r;
  d->ip = pg;
  if (r->filename != nullptr) {
    const int32_t idx = IrdTypeIndex(r->filename, nullptr);
    if (idx >= 0) d->last_comment = kmx::velloran::registryRows()[idx].image_comment;
  }
  d->result = 0;
  d->next_objnum += PDFEmitPage(d, d->next_objnum, 3);
  return d->result;
}

int32_t pdf_imgclose(public_imagewrite* pw) {
  pdfdata* d = dataOf(pw);
  F_FILE* f = pw->file;
  PDFEmitRootCatalog(d, 1);
  PDFEmitOutlines(d, 2);
  PDFEmitPages(d, 3);
  const int32_t info = d->next_objnum;
  PDFEmitInfo(d, info);
  F_fprintf(f, "%% Object reference table begins here\n");
  const long xref = F_ftell(f);
  PDFEmitxref(d);
  F_fprintf(f, "trailer\n<<\n/Size %d\n/Root %d 0 R\n/Info %d 0 R\n>>\n", d->xr_table.objs_in_table + 1, 1,
            info);
  F_fprintf(f, "startxref\n%ld\n%%%%EOF\n", xref);
  IwrFreePublic(pw);
  delete d;
  return 0;
}

}  // namespace

// wrimg_initpdf: a PDF document on a stream, or on the named file (a new file: the
// document begins with its header, nothing is appended).
extern "C" KMX_API public_imagewrite* wrimg_initpdf(const image_table* it, F_FILE* file,
                                                    const char* filename) noexcept {
  if (it == nullptr || (file == nullptr && filename == nullptr)) return nullptr;
  auto* d = kmx::velloran::NewWriterAt<pdfdata, &pdfdata::pi>(it, file, filename);
  if (d == nullptr) return nullptr;
  d->pi.fromfilewr = pdf_imgfilewr;
  d->pi.fileend = pdf_imgclose;
  d->pdf_thumb = std::getenv("PDF_THUMB") != nullptr;
  d->next_objnum = 4;
  F_fprintf(d->pi.file, "%%PDF-1.0\n");
  return &d->pi;
}
