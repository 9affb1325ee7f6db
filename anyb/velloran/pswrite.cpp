// pswrite.cpp: the PostScript writers (rows "ps", "ps2", "psc", "eps", "ep2") and the
// ASCII85 encoder they share with other writers.
//
// Level 1 pages are hexadecimal data: black-and-white and grey images, or ("psc")
// black-and-white images in a run-compressed form that a procedure of the file decodes.
// Level 2 pages are LZW data in ASCII85 form: black-and-white, grey and colour. Plain
// documents scale every picture to fill the printable page; EPS files hold one page
// each (out.eps, out_p1.eps, ...) in a bounding box of the picture's own size, half an
// inch from the origin.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "formats_int.h"
#include "image_limits.h"
#include "velrfilt.h"

namespace {

const module_marker kMarker = {__FILE__, "", __DATE__};

struct extension_entry {
  const char* name;
  int level;  // 1 or 2
  int eps;
  int comp;
};

const extension_entry extensions[] = {
    {"psc", 1, 0, 1}, {"ps2", 2, 0, 0}, {"eps", 1, 1, 0}, {"ps", 1, 0, 0}, {"ep2", 2, 1, 0},
};

struct psdata {
  public_imagewrite pi;
  image_page newpage;
  std::vector<unsigned char> rasbuf;
  F_FILE* psfile;  // the current output: the head's stream, or an EPS page file of ours
  int postscripttype;
  int postscriptlevel;  // 1 for level 2
  int eps;
  int comp;
  std::string filename;  // output file name ("" when written to a caller's stream)
  std::string base;
  std::string ext;
  int hres_to_write;
  int vres_to_write;
};

psdata* dataOf(public_imagewrite* pw) { return reinterpret_cast<psdata*>(pw); }

int usableRes(int res) { return res < 1 ? 100 : res; }

// ---- ASCII85 encoder (one output at a time) ----------------------------------------------

unsigned char current5[4];
int currentinput = 0;
int amountwritten = 0;

void writeGroup(F_FILE* f, const unsigned char* in, int n) {
  const uint32_t v = (uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) | in[3];
  if (n == 4 && v == 0) {
    F_fputc('z', f);
  } else {
    char out[5];
    uint32_t x = v;
    for (int i = 4; i >= 0; --i) {
      out[i] = static_cast<char>(x % 85 + 33);
      x /= 85;
    }
    F_fwrite(out, 1, n + 1, f);
  }
  if (++amountwritten == 16) {
    F_fputc('\n', f);
    amountwritten = 0;
  }
}

// The base-85 digits of every byte value at each of the four byte positions.
unsigned char _256to85[4][256][5];

}  // namespace

extern "C" KMX_API void init85(void) noexcept {
  currentinput = 0;
  amountwritten = 0;
  for (int pos = 0; pos < 4; ++pos)
    for (int b = 0; b < 256; ++b) {
      uint32_t v = static_cast<uint32_t>(b) << (8 * (3 - pos));
      for (int i = 4; i >= 0; --i) {
        _256to85[pos][b][i] = static_cast<unsigned char>(v % 85);
        v /= 85;
      }
    }
}

extern "C" KMX_API int fputc85(int byte, F_FILE* f) noexcept {
  current5[currentinput++] = static_cast<unsigned char>(byte);
  if (currentinput == 4) {
    writeGroup(f, current5, 4);
    currentinput = 0;
  }
  return byte & 0xFF;
}

// Finishes the data: n pending bytes give n + 1 characters, none give nothing.
extern "C" KMX_API int end85(F_FILE* f) noexcept {
  if (currentinput > 0) {
    for (int i = currentinput; i < 4; ++i) current5[i] = 0;
    writeGroup(f, current5, currentinput);
  }
  currentinput = 0;
  amountwritten = 0;
  F_fprintf(f, "~>\n");
  return F_fflush(f);
}

// ---- Colour-row source: the rows of the three planes, one after another ------------------

namespace {
public_imageread* read_ird = nullptr;
int32_t read_curntplane = 0;
int32_t read_datainplane = 0;
int32_t read_swathsize = 0;
}  // namespace

extern "C" {
// Picture rows the colour-row source has completed.
KMX_API int32_t writingheight = 0;
}

namespace {
int InitReadCompressed(public_imageread* r, int32_t width) {
  read_ird = r;
  read_curntplane = 0;
  read_swathsize = width;
  read_datainplane = width;
  writingheight = 0;
  if (IrdSetPlane(r, 0) == nullptr) {
    Iutprintf(kMarker, 8, "couldn't open plane 0 during init\n");
    return -1;
  }
  return 0;
}
}  // namespace

extern "C" KMX_API int32_t ReadUncompressed(void* /*state*/, unsigned char* buffer, int32_t count,
                                            int32_t plane) noexcept {
  if (read_ird == nullptr) return -1;
  if (plane == -1) return 0;  // the page is delivered once, from where it stands
  int32_t done = 0;
  while (done < count) {
    const int32_t want = std::min(count - done, read_datainplane);
    const int32_t got = IrdRead(read_ird, buffer + done, want);
    if (got < 0) return got;
    done += got;
    read_datainplane -= got;
    if (got < want) break;
    if (read_datainplane == 0) {
      read_curntplane = (read_curntplane + 1) % 3;
      if (read_curntplane == 0) ++writingheight;
      if (IrdSetPlane(read_ird, read_curntplane) == nullptr) {
        Iutprintf(kMarker, 8, "Couldn't set plane %d\n", read_curntplane);
        return done;
      }
      read_datainplane = read_swathsize;
    }
  }
  return done;
}

extern "C" KMX_API int peek_ps(const image_table*, const char*, F_FILE* f) noexcept {
  if (f == nullptr) return -1;
  unsigned char b[2];
  return F_fread(b, 1, 2, f) == 2 && b[0] == '%' && b[1] == '!' ? 0 : -1;
}

namespace {

// ---- Document and page texts ---------------------------------------------------------------

const char* const kFullProlog =
    "/inch {72 mul} def\n"
    "/xdef {exch def} def\n"
    "/maxup 1 def\n"
    "/min {2 copy gt {exch} if pop} def\n"
    "/sizepage {\n"
    "  clippath pathbbox newpath\n"
    "  /ury xdef /urx xdef /lly xdef /llx xdef\n"
    "  /pageheight ury lly sub def\n"
    "  /pagewidth urx llx sub def\n"
    "  llx urx add 2 div lly ury add 2 div translate\n"
    "} def\n"
    "/adjustpagenormal {\n"
    "  /rotflag xdef /centerflag xdef\n"
    "  sizepage\n"
    "  rotflag { 90 rotate /tmpw pagewidth def /pagewidth pageheight def /pageheight tmpw def } if\n"
    "  /pw pictwidth picthres div inch def\n"
    "  /ph pictheight pictvres div inch def\n"
    "  /pscale pagewidth pw div pageheight ph div min 0.98 mul maxup min def\n"
    "  pscale 1 eq centerflag not and { pw pagewidth sub 2 div ph pageheight sub 2 div translate } if\n"
    "  pw pscale mul ph pscale mul scale\n"
    "  -0.5 -0.5 translate\n"
    "} def\n"
    "/biggestadjustpage { /maxup 99 def adjustpagenormal } def\n"
    "/adjustpage { adjustpagenormal } def\n";

// The EPS prolog: the picture at its own size, half an inch from the origin, which is
// where its bounding box puts it.
const char* const kShortProlog =
    "/adjustpage { pop pop 36 36 translate pictwidth picthres div 72 mul pictheight pictvres div 72 mul "
    "scale } "
    "def\n"
    "/inch {72 mul} def\n";

// The decoder of the compressed form: 256-byte blocks of hexadecimal pairs in which ff c
// stands for c + 1 bytes of ff. A block is handed out up to its next escape, which stays
// in the pending bytes so that the next call expands it.
const char* const kIfunc =
    "/escape 255 def\n"
    "/picstr 256 string def\n"
    "/nulstr 256 string def\n"
    "0 1 255 { nulstr exch 255 put } for\n"
    "/srchstr 1 string def\n"
    "srchstr 0 escape put\n"
    "/pendbuf () def\n"
    "/nextblock { currentfile picstr readhexstring pop /pendbuf exch def } def\n"
    "/ifunc {\n"
    "  pendbuf length 0 eq { nextblock } if\n"
    "  pendbuf 0 get escape eq {\n"
    "    pendbuf length 1 eq {\n"
    "      nextblock\n"
    "      /cnt pendbuf 0 get def\n"
    "      /pendbuf pendbuf 1 pendbuf length 1 sub getinterval def\n"
    "    } {\n"
    "      /cnt pendbuf 1 get def\n"
    "      /pendbuf pendbuf 2 pendbuf length 2 sub getinterval def\n"
    "    } ifelse\n"
    "    nulstr 0 cnt 1 add getinterval\n"
    "  } {\n"
    "    pendbuf srchstr search {\n"
    "      3 1 roll pop pop\n"
    "      dup length pendbuf exch dup pendbuf length exch sub getinterval /pendbuf exch def\n"
    "    } {\n"
    "      /pendbuf () def\n"
    "    } ifelse\n"
    "  } ifelse\n"
    "} def\n";

void gen_psdocheader(psdata* d, int pages) {
  F_FILE* f = d->psfile;
  F_fprintf(f, "%%!PS-Adobe-2.0 PSF-2.0\n");
  F_fprintf(f, "%%%%Creator: Velloran\n");
  F_fprintf(f, "%%%%Title: %s.ps\n", "Velloran page print");
  F_fprintf(f, "%%%%Pages: %d\n", pages);
  F_fprintf(f, "%%%%EndComments\n");
  if (d->eps != 0) F_fprintf(f, "\n\n%% this is an eps file\n");
  F_fprintf(f, "%%%%EndProlog\n");
  F_fprintf(f, "\n\n%% for debugging purposes\n(output file: %s)\n",
            d->filename.empty() ? "NONE" : d->filename.c_str());
  F_fputs(d->eps != 0 ? kShortProlog : kFullProlog, f);
}

void sizeLines(psdata* d, int page, int width, int height, bool pageLine) {
  F_FILE* f = d->psfile;
  if (pageLine) F_fprintf(f, "%%%%Page %d 1\n", page);
  if (d->postscripttype == 4 || d->postscripttype == 6) F_fprintf(f, "/svobj save def\n");
  F_fprintf(f, "/pictwidth %d def\n/pictheight %d def\n", width, height);
  F_fprintf(f, "/picthres %d def\n/pictvres %d def\n", d->hres_to_write, d->vres_to_write);
}

const char* const kFlush =
    "  datastream status { datastream flushfile } if\n"
    "  datastream1 status { datastream1 flushfile } if\n";

void hexByte(F_FILE* f, unsigned char b) {
  static const char digits[] = "0123456789abcdef";
  F_fputc(digits[b >> 4], f);
  F_fputc(digits[b & 15], f);
}

// Hexadecimal rows (types 5 and 6); -8 when the source ends early.
int32_t hexRows(psdata* d, public_imageread* r, int32_t rowbytes, int32_t height) {
  F_FILE* f = d->psfile;
  std::vector<unsigned char> row(static_cast<size_t>(rowbytes));
  int32_t rc = 0;
  for (int32_t y = 0; y < height; ++y) {
    const int32_t got = IrdRead(r, row.data(), rowbytes);
    if (got < 0) return got;
    for (int32_t i = 0; i < got; ++i) {
      hexByte(f, row[static_cast<size_t>(i)]);
      if ((i + 1) % 32 == 0) F_fputc('\n', f);
    }
    F_fputc('\n', f);
    if (got < rowbytes) {
      if (d->postscripttype == 6)
        Iutprintf(kMarker, 8, "Return from IrdRead():\nasked for %d but got %d bytes\n", rowbytes, got);
      else
        Iutprintf(kMarker, 8, "Asked IrdRead() for %d but got %d bytes\nHave %d lines to go out of %d\n",
                  rowbytes, got, height - y, height);
      rc = -8;
      break;
    }
  }
  F_fprintf(f, " \n");
  return rc;
}

// The compressed form of a page buffer.
void compressedData(F_FILE* f, const unsigned char* p, long n) {
  long pairs = 0;
  auto pair = [&](unsigned char b) {
    hexByte(f, b);
    if (++pairs % 32 == 0) F_fputc('\n', f);
  };
  long i = 0;
  while (i < n) {
    if (p[i] == 0) {
      long run = 1;
      while (run < 256 && i + run < n && p[i + run] == 0) ++run;
      pair(0xFF);
      pair(static_cast<unsigned char>(run - 1));
      i += run;
    } else {
      pair(static_cast<unsigned char>(p[i] ^ 0xFF));
      ++i;
    }
  }
  if (pairs % 256 != 0) {
    F_fputc('\n', f);
    long pad = 256 - pairs % 256;
    pairs = 0;
    while (pad-- > 0) pair(0);
  }
  F_fputc('\n', f);
}

// Chunks of `chunk` bytes from the reader through fputc85 until the reader ends: a short read
// is not its end, and a source that fails after its last bytes (coded data copied as stored
// that do not decode whole) says so only then.
int32_t lzwThrough85(psdata* d, public_imageread* r, int32_t chunk) {
  std::vector<unsigned char> buf(static_cast<size_t>(std::max(chunk, 1)));
  int32_t rc = 0;
  for (;;) {
    const int32_t got = IrdRead(r, buf.data(), static_cast<int32_t>(buf.size()));
    if (got < 0) {
      rc = got;
      break;
    }
    if (got == 0) break;
    for (int32_t i = 0; i < got; ++i) fputc85(buf[static_cast<size_t>(i)], d->psfile);
  }
  end85(d->psfile);
  F_fprintf(d->psfile, " \n");
  return rc;
}

int32_t ps_imgfilewr(public_imagewrite* pw, public_imageread* r, int32_t page) {
  psdata* d = dataOf(pw);
  pw->pagecount++;
  const image_transform& ww = pw->wrwant;
  image_transform t{};
  IrdClearTransform(r, &t);
  IwrSetTransform(&t, &ww);
  IrdReplaceTransform(r, &t);
  image_page* pg = IrdPosition(r, page);
  if (pg == nullptr) return -6;

  if (d->eps != 0 && pw->pagecount > 1) {
    if (d->filename.empty()) return -1;
    if (d->psfile != pw->file) F_fclose(d->psfile);  // the head closes its own stream once
    d->psfile = nullptr;
    if (d->base.empty())
      d->base = d->filename.size() > 4 ? d->filename.substr(0, d->filename.size() - 4) : d->filename;
    // Numbered by the pages written so far (the reader page in a conversion of pages 0,
    // 1, 2 ...): a source that serves every page as its page 0, as the conversion command's
    // transforming reader does, still gives each page a file of its own.
    char num[32];
    std::snprintf(num, sizeof num, "_p%d", static_cast<int>(pw->pagecount - 1));
    const std::string name = d->base + num + "." + d->ext;
    d->psfile = F_fopen(name.c_str(), "wb");
    if (d->psfile == nullptr) {
      Iutprintf(kMarker, 8, "fopen(%s) failed.\n", name.c_str());
      return -5;
    }
  }
  F_FILE* f = d->psfile;
  const image_transform& st = pg->final;
  const bool colour = st.model != IMAGE_MODEL_GRAY;
  if (d->postscriptlevel == 0)
    d->postscripttype = st.bitsPerSample >= 8 || colour ? 5 : 6;  // level 1 prints colour as grey
  else
    d->postscripttype = colour ? 2 : (st.bitsPerSample >= 8 ? 3 : 4);

  // What is asked of the reader.
  t.model = d->postscripttype == 2 ? IMAGE_MODEL_RGB : IMAGE_MODEL_GRAY;
  t.bitsPerSample = static_cast<int16_t>(d->postscripttype == 4 || d->postscripttype == 6 ? 1 : 8);
  t.format = d->postscripttype == 3 || d->postscripttype == 4 ? IMAGE_COMPRESS_LZW : IMAGE_COMPRESS_NONE;
  // The compressed form codes bilevel pages with 1 black and inverts them itself; every
  // other page is written with 0 black, as PostScript draws samples.
  t.photometric = static_cast<int16_t>(d->comp != 0 && d->postscripttype == 6 ? 0 : 1);
  IrdReplaceTransform(r, &t);
  pg = IrdPosition(r, page);
  if (pg == nullptr) return -6;
  d->newpage = *pg;
  const image_transform& fin = pg->final;
  const int width = fin.width;
  const int height = fin.height;
  d->hres_to_write = usableRes(fin.hres);
  d->vres_to_write = usableRes(fin.vres);
  if ((d->postscripttype == 4 || d->postscripttype == 6) && width > 8 * d->hres_to_write) {
    const double factor = static_cast<double>(width) / (8.0 * d->hres_to_write);
    d->hres_to_write = static_cast<int>(d->hres_to_write * factor);
    d->vres_to_write = static_cast<int>(d->vres_to_write * factor);
    Iutprintf(kMarker, 4, "Scaling width to fit %d inch printable page.\n", 8);
  }

  if (d->eps != 0) {
    // The box of the picture as printed: at the resolutions written for it.
    F_fprintf(f, "%%!PS-Adobe-3.0 EPSF-3.0\n%%%%BoundingBox: %f %f %f %f\n", 36.0, 36.0,
              36.0 + width * 72.0 / d->hres_to_write, 36.0 + height * 72.0 / d->vres_to_write);
    F_fprintf(f, "%%%%LanguageLevel: %d\n", d->postscriptlevel != 0 ? 2 : 1);
  }
  if (pw->pagecount == 1 || d->eps != 0) {
    gen_psdocheader(d, d->eps != 0 ? 0 : 1);
    if (d->eps != 0) F_fprintf(f, "\n\n%% this is an eps file\n");
  }
  if (r->filename != nullptr)
    F_fprintf(f, "\n\n%% for debugging purposes\n(input file: %s,page: %d)\n", r->filename, page);
  else
    F_fprintf(f, "\n\n%% for debugging purposes\n(input file: UNKNOWN, page:%d)\n", page);

  int32_t rc = 0;
  const int32_t rowbits = (width + 7) / 8;
  switch (d->postscripttype) {
    case 6:
      F_fprintf(f, "(black and white level 1.0 postscript) \n\n");
      if (d->comp != 0) {
        const int64_t total = int64_t{rowbits} * height;
        if (VelrAllocOk("ps_imgfilewr", total) != 0) return -2;
        F_fputs(kIfunc, f);
        F_fprintf(f, "%% black/white compressed image level 1.0 postscript\n");
        F_fprintf(f, "/nextbyte 0 def\n/leftbyte 0 def\n/pendbyte 0 def\n");
        F_fprintf(f, "/Ec %d def\n", static_cast<int>(total));
        F_fprintf(f, "/Tc 0 def\n");
        sizeLines(d, page, width, height, false);
        F_fprintf(f, "true false adjustpage\n");
        F_fprintf(
            f, "pictwidth pictheight 1\n[ pictwidth 0 0 pictheight neg 0 pictheight ]\n{ ifunc }\n image\n");
        d->rasbuf.assign(static_cast<size_t>(total), 0);
        long have = 0;
        while (have < total) {
          const int32_t got = IrdRead(r, d->rasbuf.data() + have,
                                      static_cast<int32_t>(std::min<int64_t>(total - have, 1 << 20)));
          if (got < 0) {
            rc = got;
            break;
          }
          if (got == 0) break;
          have += got;
        }
        if (rc == 0 && have < total) {
          Iutprintf(kMarker, 8, "Read %ld of %ld bytes of the page.\n", have, static_cast<long>(total));
          rc = -8;
        }
        // The decoder must see the whole page: a short page is completed with white.
        compressedData(f, d->rasbuf.data(), static_cast<long>(total));
        d->rasbuf.clear();
      } else {
        F_fprintf(f, "%% black/white image level 1.0 postscript\n");
        F_fprintf(f, "/readit {readhexstring pop } def\n/datastream currentfile def\n");
        sizeLines(d, page, width, height, true);
        F_fprintf(f, "/pictstring pictwidth 7 add 8 div cvi string def\n");
        F_fprintf(f, "true false adjustpage\n");
        F_fprintf(f,
                  "pictwidth pictheight 1\n[ pictwidth 0 0 pictheight neg 0 pictheight ]\n"
                  "{ datastream pictstring readit }\n image\n");
        rc = hexRows(d, r, rowbits, height);
      }
      break;
    case 5:
      F_fprintf(f, "(gray scale level 1.0 postscript) \n\n");
      F_fprintf(f, "%% grayscale image level 1.0 postscript \n");
      F_fprintf(f, "/readit {readhexstring pop} def\n/inch {72 mul} def\n/datastream currentfile def\n");
      sizeLines(d, page, width, height, true);
      F_fprintf(f, "/svobj save def\n");
      F_fprintf(f, "/pictstring pictwidth string def\n");
      F_fprintf(f, "true false adjustpage\n");
      F_fprintf(f,
                "pictwidth pictheight 8 [pictwidth 0 0 pictheight neg 0 pictheight]\n"
                "{datastream pictstring readit}\nimage\n");
      rc = hexRows(d, r, width, height);
      break;
    case 4: {
      F_fprintf(f, "(black and white level 2.0 postscript) \n\n");
      F_fprintf(f, "%% black/white image level 2.0 postscript\n");
      F_fprintf(f,
                "/datastream1 currentfile /ASCII85Decode filter def\n/datastream datastream1\n/LZWDecode "
                "filter\ndef\n");
      sizeLines(d, page, width, height, true);
      F_fprintf(f, "true false adjustpage\n");
      F_fprintf(f,
                "pictwidth pictheight 1 [pictwidth 0 0 pictheight neg 0 pictheight]\ndatastream\n{ "
                "image\n%s} exec\n",
                kFlush);
      F_FILE* enc = F_ffilter(f, &Ascii85Encode, nullptr);
      if (enc == nullptr) return -5;
      std::vector<unsigned char> buf(static_cast<size_t>(std::max(rowbits, 1)));
      for (;;) {
        const int32_t got = IrdRead(r, buf.data(), static_cast<int32_t>(buf.size()));
        if (got < 0) {
          rc = got;
          break;
        }
        if (got > 0) F_fwrite(buf.data(), 1, got, enc);
        if (got < static_cast<int32_t>(buf.size())) break;
      }
      F_fclose(enc);
      F_fprintf(f, "\n");
      break;
    }
    case 3:
      F_fprintf(f, "(gray scale level 2.0 postscript) \n\n");
      F_fprintf(f, "%% grayscale image level 2.0 postscript \n");
      F_fprintf(f, "/readit {readstring pop} def\n/inch {72 mul} def\n");
      F_fprintf(f,
                "/datastream1 currentfile /ASCII85Decode filter def\n/datastream datastream1\n/LZWDecode "
                "filter\ndef\n");
      sizeLines(d, page, width, height, true);
      F_fprintf(f, "/svobj save def\n");
      F_fprintf(f, "true false adjustpage\n");
      F_fprintf(f,
                "pictwidth pictheight 8 [pictwidth 0 0 pictheight neg 0 pictheight]\ndatastream\n{ "
                "image\n%s} exec\n",
                kFlush);
      init85();
      rc = lzwThrough85(d, r, width);
      break;
    case 2: {
      F_fprintf(f, "(color level 2.0 postscript) \n\n");
      F_fprintf(f, "%% rgb image level 2.0 postscript\n");
      F_fprintf(f, "/readit {readstring pop} def\n");
      F_fprintf(f,
                "/datastream1 currentfile /ASCII85Decode filter def\n/datastream datastream1\n/LZWDecode "
                "filter\ndef\n");
      sizeLines(d, page, width, height, true);
      F_fprintf(f, "/svobj save def\n");
      F_fprintf(f,
                "/pictstringr pictwidth string def\n/pictstringg pictwidth string def\n/pictstringb "
                "pictwidth string def\n");
      F_fprintf(f, "true false adjustpage\n");
      F_fprintf(f,
                "pictwidth pictheight 8 [pictwidth 0 0 pictheight neg 0 pictheight]\n"
                "{datastream pictstringr readit}\n{datastream pictstringg readit}\n{datastream pictstringb "
                "readit}\n"
                "true 3\n{ colorimage\n%s } exec\n",
                kFlush);
      init85();
      if (InitReadCompressed(r, width) != 0) return -6;
      // Three rows a picture row: the source is described as three times as high.
      image_transform cb{IMAGE_MODEL_GRAY, IMAGE_COMPRESS_NONE, 8, width, 3 * height, fin.hres, fin.vres, 1,
                         fin.orient};
      public_imageread* src = IrdOpenCallback(ReadUncompressed, nullptr, &cb);
      if (src == nullptr || IrdPosition(src, 0) == nullptr) {
        Iutprintf(kMarker, 8, "Position Failed\n");
        if (src != nullptr) IrdClose(src);
        read_ird = nullptr;
        return -6;
      }
      image_transform lz{};
      IrdClearTransform(src, &lz);
      lz.format = IMAGE_COMPRESS_LZW;
      IrdReplaceTransform(src, &lz);
      if (IrdPosition(src, 0) == nullptr) {
        Iutprintf(kMarker, 8, "Position Failed\n");
        IrdClose(src);
        read_ird = nullptr;
        return -6;
      }
      rc = lzwThrough85(d, src, width);
      IrdClose(src);
      read_ird = nullptr;
      if (rc == 0 && writingheight < height) rc = -8;
      break;
    }
    default:
      return -1;
  }
  F_fprintf(f, "svobj restore\nshowpage\npop pop\n");
  F_fflush(f);
  return rc;
}

int32_t ps_imgclose(public_imagewrite* pw) {
  if (pw == nullptr) return -11;
  psdata* d = dataOf(pw);
  if (d->psfile != nullptr && d->psfile != pw->file) F_fclose(d->psfile);
  IwrFreePublic(pw);
  d->~psdata();
  ::operator delete(d);
  return 0;
}

}  // namespace

extern "C" KMX_API public_imagewrite* wrimg_initps(const image_table* it, F_FILE* file,
                                                   const char* filename) noexcept {
  if (it == nullptr || (file == nullptr && filename == nullptr)) return nullptr;
  const extension_entry* v = nullptr;
  for (const auto& e : extensions)
    if ((it->image_type_short != nullptr && std::strcmp(e.name, it->image_type_short) == 0) ||
        (it->image_type_long != nullptr && std::strcmp(e.name, it->image_type_long) == 0))
      v = &e;
  if (v == nullptr) {
    Iutprintf(kMarker, 8, "No such file extension supported in iwrps\n");
    return nullptr;
  }
  F_FILE* opened = nullptr;
  if (file == nullptr) {
    opened = F_fopen(filename, "wb");
    if (opened == nullptr) return nullptr;
    file = opened;
  }
  void* mem = ::operator new(sizeof(psdata), std::nothrow);
  char* name = nullptr;
  if (mem != nullptr && opened != nullptr) {
    const size_t n = std::strlen(filename) + 1;
    name = static_cast<char*>(std::malloc(n));
    if (name != nullptr) std::memcpy(name, filename, n);
  }
  if (mem == nullptr || (opened != nullptr && name == nullptr)) {
    if (opened != nullptr) F_fclose(opened);
    ::operator delete(mem);
    return nullptr;
  }
  auto* d = new (mem) psdata{};
  IwrInitPublic(&d->pi, it);
  d->pi.fromfilewr = ps_imgfilewr;
  d->pi.fileend = ps_imgclose;
  d->pi.file = file;
  d->pi.filename = name;  // the head closes the stream it names
  d->psfile = file;
  d->postscriptlevel = v->level == 2 ? 1 : 0;
  d->eps = v->eps;
  d->comp = v->comp;
  if (filename != nullptr) d->filename = filename;
  d->ext = it->image_type_short != nullptr ? it->image_type_short : v->name;
  return &d->pi;
}
