// any2any.cpp: the conversion command (any2any) and its wrapper for callers that hold a
// parameter string and possibly the images in memory buffers (ANYMAIN).
//
// any2any converts a file of any readable format into a file, or the standard output
// stream, of any writable format, page by page, with optional changes of size, scale,
// resolution, model, bits per sample, compression, photometric and orientation. The
// help text and the format list go to the standard error and output streams directly.
// The option scanner is the command's own and keeps no global state, so nothing named
// like the C library's getopt leaves the library.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "image_limits.h"
#include "imgread_int.h"
#include "iutprintf_int.h"
#include "nvenv.h"
#include "registry_int.h"
#include "scale_factor.h"
#include "velloran.h"

namespace {

const module_marker kMarker = {__FILE__, "", __DATE__};

constexpr int kMaxArgs = 30;  // MAX_ARGS
constexpr const char* kArgvZero = "ANYMAIN";
constexpr const char* kOptions = "?hlni:o:c:b:x:y:v:p:r:s:m:#:H:V:e:";
constexpr int kOutPiece = 2000;

// The command's state.
struct f_data {
  const char* intype = nullptr;
  const char* outtype = nullptr;
  const char* outcomp = nullptr;
  char* infile = nullptr;
  char* outfile = nullptr;  // null: the standard output stream
  int16_t in_index = -1;
  int16_t out_index = -1;
  int32_t want_width = -1;
  int32_t want_height = -1;
  int16_t want_hres = -1;
  int16_t want_vres = -1;
  // The scaling factor as written (-s); -1 when none is given.
  kmx::velloran::ScaleFactor scale_factor{true, "1", 0};
  int16_t negate_photometric = 0;
  int32_t page_num = 0;
  public_imageread* inifile = nullptr;
  public_imagewrite* outifile = nullptr;
  int16_t pagecount = -1;
  image_transform tr_param{-1, -1, -1, -1, -1, -1, -1, -1, -1};
  F_FILE* out = nullptr;
  int32_t curpage = 0;   // the page the second-pass reader reads
  bool created = false;  // the output file did not exist before this command
};

// The option scanner: the scan position starts at 1 for each command.
struct OptionScanner {
  int optind = 1;
  const char* optarg = nullptr;

  // The next option letter, '?' for a letter not in the string (or a value missing),
  // -1 at the first argument that is not an option.
  int getopt(int argc, char** argv, const char* opts) {
    optarg = nullptr;
    if (optind >= argc || argv[optind] == nullptr) return -1;
    const char* a = argv[optind];
    if (a[0] != '-' || a[1] == '\0' || a[1] == '-') return -1;
    const char c = a[1];
    const char* at = c == ':' ? nullptr : std::strchr(opts, c);
    ++optind;
    if (at == nullptr) return '?';
    if (at[1] == ':') {
      if (a[2] != '\0') {
        optarg = a + 2;
      } else if (optind < argc && argv[optind] != nullptr) {
        optarg = argv[optind++];
      } else {
        return '?';
      }
    }
    return c;
  }
};

const char* baseName(const char* p) {
  const char* s = std::strrchr(p, '/');
  return s != nullptr ? s + 1 : p;
}

char* copyOf(const char* s) {
  const size_t n = std::strlen(s) + 1;
  auto* c = static_cast<char*>(std::malloc(n));
  if (c != nullptr) std::memcpy(c, s, n);
  return c;
}

// The text after the last dot of a type option's value.
const char* typeOf(const char* v) {
  const char* dot = std::strrchr(v, '.');
  return dot != nullptr ? dot + 1 : v;
}

bool compressionOk(long c) {
  return (c >= 0 && c <= 4) || c == 6 || (c >= 10 && c <= 12) || (c >= 14 && c <= 25);
}

bool fileExists(const char* name) {
  struct stat st;
  return ::stat(name, &st) == 0;
}

// Prints the reason a reader or writer gave for its refusal, when one is pending.
int32_t printHelp(const char* prog) {
  std::FILE* e = stderr;
  std::fprintf(e, "Usage: %s [-?hln] [-i intype] [-o outtype] [-x xsize] [-y ysize]\n", prog);
  std::fprintf(e, "           [-r rotation] [-b bits per sample] [-p photometric] [-c compression]\n");
  std::fprintf(e, "           [-m model] [-s scaling factor] [-# page number] [-H hres] [-V vres]\n");
  std::fprintf(e, "           [-e var=val:var2=...] [-v verbosity] inputfile {outputfile| - }\n");
  std::fprintf(e, "\n%s:  Program to convert images from one format to another.\n", prog);
  std::fprintf(e, "Example: \"%s myfile.tif newfile.gif\"\n", prog);
  std::fprintf(e, "  Creates a GIF version of the TIFF file myfile.tif\n");
  std::fprintf(e, "\n");
  std::fprintf(e, "%-18s %-18s %-18s %s\n", "Model", "Rotation", "Verbosity", "Compression");
  std::fprintf(e, "%-18s %-18s %-18s %s\n", "-----", "--------", "---------", "-----------");
  const char* rows[][4] = {
      {"0 = B&W or Gray", "0 = 0", "0 = all info", "0 = KTX MMR"},
      {"1 = RGB", "1 = -90", "4 = warnings", "1 = CCITT Group 3 1-D"},
      {"2 = CMYK", "2 = +90", "8 = errors", "2 = CCITT Group 3 2-D (k=2)"},
      {"3 = RGB LUT", "3 = 180", "12 = REAL bad", "3 = CCITT Group 3 2-D (k=4)"},
      {"", "", "     errors", "4 = CCITT Group 4"},
      {"Photometric", "", "", "6 = TIFF Type 2"},
      {"-----------", "", "", "10 = Uncompressed"},
      {"0 = ones are black", "", "", "14 = LZW"},
      {"1 = ones are white", "", "", "15 = TIFF Packbits"},
      {"", "", "", "25 = JBIG"},
  };
  for (const auto& r : rows) std::fprintf(e, "%-18s %-18s %-18s %s\n", r[0], r[1], r[2], r[3]);
  std::fprintf(e, "\nRun \"%s -l\" to list valid input and output types\n", prog);
  return -10;
}

void printList() {
  std::FILE* o = stdout;
  std::fprintf(o, "\n Normal      DOS/ULVIX    Read/\n");
  std::fprintf(o, "Extension   Extension   Sniff  Write   Description\n");
  for (int i = 0; i < 79; ++i) std::fputc('-', o);
  std::fputc('\n', o);
  const image_table* rows = kmx::velloran::registryRows();
  for (int i = 0; rows[i].image_type_long != nullptr; ++i) {
    const image_table& r = rows[i];
    const char* read = r.image_index == nullptr ? "" : r.image_peek != nullptr ? "Ys" : "Y";
    std::fprintf(o, " %-13s %-3s        %-2s     %c      %s\n", r.image_type_long, r.image_type_short, read,
                 r.image_init != nullptr ? 'Y' : ' ', r.image_comment);
  }
  std::fflush(o);
}

// The second pass's source: plane `plane` of the input reader; a rewind positions the
// input reader on the page again.
int32_t CopyFrominifileCB(void* fd_in, unsigned char* buf, int32_t cnt, int32_t plane) {
  auto* fd = static_cast<f_data*>(fd_in);
  if (plane < 0) return IrdPosition(fd->inifile, fd->curpage) != nullptr ? 0 : -1;
  IrdSetPlane(fd->inifile, plane);
  return IrdRead(fd->inifile, buf, cnt);
}

void UpdateTransform(image_transform* output, const image_transform* want) {
  if (want->model != -1) output->model = want->model;
  if (want->format != -1) output->format = want->format;
  if (want->bitsPerSample != -1) output->bitsPerSample = want->bitsPerSample;
  if (want->width != -1) output->width = want->width;
  if (want->height != -1) output->height = want->height;
  if (want->hres != -1) output->hres = want->hres;
  if (want->vres != -1) output->vres = want->vres;
  if (want->photometric != -1) output->photometric = want->photometric;
  if (want->orient != -1) output->orient = want->orient;
}

void clearTransform(image_transform* t) { *t = image_transform{-1, -1, -1, -1, -1, -1, -1, -1, -1}; }

// The resolution that names a scaled side: the stored one times the scale, rounded, kept
// within a resolution's range and never the stored one (which would name the side unscaled).
int16_t scaledResolution(int32_t stored, double scale) {
  const double v = std::floor(static_cast<double>(stored) * scale + 0.5);
  int32_t r = v < 1.0 ? 1 : v > 32767.0 ? 32767 : static_cast<int32_t>(v);
  if (r == stored) r = stored < 32767 ? stored + 1 : stored - 1;
  return static_cast<int16_t>(r);
}

// Tells the person converting that a page of width x height pixels is not read, being above the
// picture limit, which names its setting.
void tellAboveLimit(int64_t width, int64_t height) {
  kmx::velloran::tellUser(8, "A page of %lld x %lld pixels is not read: it is above %s=%lld.",
                          static_cast<long long>(width), static_cast<long long>(height), VELR_PICTURE_SETTING,
                          static_cast<long long>(VelrPictureLimit()));
}

// After a reader refused to open or position a page: when the plane limit refused its size,
// the person converting is told.
void tellRefusedSize() {
  int64_t width = 0;
  int64_t height = 0;
  if (VelrLimitRefusal(&width, &height) == VELR_REFUSED_PLANE) tellAboveLimit(width, height);
}

// One page p: steps 1 to 5 of the page loop.
int32_t convertPage(f_data& fd, int32_t p) {
  public_imageread* in = fd.inifile;
  public_imagewrite* wr = fd.outifile;
  const bool quarter = fd.tr_param.orient == LEFT_NINETY || fd.tr_param.orient == RIGHT_NINETY;
  image_transform cleared;
  clearTransform(&cleared);
  IrdReplaceTransform(in, &cleared);
  image_page* pg = IrdPosition(in, p);
  if (pg == nullptr) {
    tellRefusedSize();
    return -6;
  }
  const image_transform& st = pg->initial;
  // The page read is held to the picture limit (RQLIMAGEMAXPIXELS), as the pages made are.
  if (int64_t{st.width} * st.height > VelrPictureLimit()) {
    tellAboveLimit(st.width, st.height);
    return -6;
  }
  const int32_t sw = quarter ? st.height : st.width;
  const int32_t sh = quarter ? st.width : st.height;
  int32_t ww = fd.want_width;
  int32_t wh = fd.want_height;
  int16_t outh = fd.want_hres;
  int16_t outv = fd.want_vres;
  IwrClearTransform(wr);
  const kmx::velloran::ScaleFactor& factor = fd.scale_factor;
  // A factor of 0 or more scales the stored page; a negative one (-1: none given) the asked
  // sizes. The page is scaled to a size in pixels (ScaledSize); the resolution asked of the
  // reader names that size and, where the output resolution is not given, only the stored
  // resolution is written.
  const bool plain = factor.negative && factor.digits == "1" && factor.exponent == 0;
  const bool ofPage = !factor.negative;
  const kmx::velloran::ScaledPage scaled = kmx::velloran::ScalePage(sw, sh, ww, wh, &factor);
  if (!ofPage) {
    ww = scaled.width;
    wh = scaled.height;
  }
  if (ofPage || !plain || fd.want_width != -1 || fd.want_height != -1) {
    if (outh == -1) outh = st.hres;
    if (outv == -1) outv = st.vres;
  }
  kmx::velloran::ScaledSize exact;
  exact.width = scaled.scaledWidth;
  exact.height = scaled.scaledHeight;
  // The scaled picture and the page written are planes of the library: a size it does not
  // take is refused here, with the limit, before anything is read.
  const kmx::velloran::ConvertedSides sides = kmx::velloran::ConvertedSize(scaled, sw, sh);
  for (const auto& [w, h] :
       {std::pair<int64_t, int64_t>{sides.scaledWidth, sides.scaledHeight}, {sides.width, sides.height}}) {
    if (w >= 1 && h >= 1 && w * h <= VelrPictureLimit()) continue;
    kmx::velloran::tellUser(8,
                            "A page of %lld x %lld pixels is not made: a page has at least 1 pixel a side "
                            "and at most %s=%lld pixels.",
                            static_cast<long long>(w), static_cast<long long>(h), VELR_PICTURE_SETTING,
                            static_cast<long long>(VelrPictureLimit()));
    return -6;
  }
  // The resolutions asked of the reader: the stored ones times the scales; a scaled
  // direction always asks for one other than the stored one.
  const int32_t hstored = quarter ? st.vres : st.hres;
  const int32_t vstored = quarter ? st.hres : st.vres;
  if (exact.width != -1)
    wr->wrwant.hres = exact.hres = scaledResolution(hstored, scaled.xScale);
  else if (ofPage)
    wr->wrwant.hres = st.hres;
  if (exact.height != -1)
    wr->wrwant.vres = exact.vres = scaledResolution(vstored, scaled.yScale);
  else if (ofPage)
    wr->wrwant.vres = st.vres;
  kmx::velloran::SetScaledSize(in, exact);
  if (ofPage) {
    image_transform t = cleared;
    t.hres = wr->wrwant.hres;
    t.vres = wr->wrwant.vres;
    if (IrdApplyTransform(in, &t) != 0) return -1;
  }
  wr->wrwant.width = ww;
  wr->wrwant.height = wh;
  wr->wrwant.model = fd.tr_param.model;
  wr->wrwant.format = fd.tr_param.format;
  wr->wrwant.bitsPerSample = fd.tr_param.bitsPerSample;
  wr->wrwant.photometric = fd.tr_param.photometric;
  wr->wrwant.orient = fd.tr_param.orient;
  public_imageread* source = in;
  public_imageread* cb = nullptr;
  if ((outh != -1 && wr->wrwant.hres != outh) || (outv != -1 && wr->wrwant.vres != outv) ||
      fd.negate_photometric) {
    image_transform saved = wr->wrwant;
    const int32_t wr_format = saved.format;
    // The input is read uncompressed here when a coding is asked: the writer asks the second
    // pass for it, and it may be one that only the writer makes (PCL's PackBits rows). Else
    // the page keeps its stored coding, unless the filters do not make that coding again
    // (BMP's RLE8: the scaled page could not be read at all).
    image_transform ask = saved;
    if (ask.format != -1 || !kmx::velloran::ReadEncodes(st.format)) ask.format = IMAGE_COMPRESS_NONE;
    IrdReplaceTransform(in, &ask);
    IwrClearTransform(wr);
    fd.curpage = p;
    pg = IrdPosition(in, p);
    if (pg == nullptr) return -6;
    image_transform desc = pg->final;
    if (outh != -1) desc.hres = outh;
    if (outv != -1) desc.vres = outv;
    if (fd.negate_photometric) desc.photometric = static_cast<int16_t>(desc.photometric == 0 ? 1 : 0);
    cb = IrdOpenCallback(CopyFrominifileCB, &fd, &desc);
    if (cb == nullptr) return -1;
    cb->pagecount = in->pagecount;
    if (IrdPosition(cb, 0) == nullptr) {
      IrdClose(cb);
      return -1;
    }
    // The callback serves the page as described: the writer asks it for its coding only,
    // the one asked on the command line or, when none was, the writer's own (PPDS Group 4),
    // never the uncompressed coding the second pass reads.
    clearTransform(&wr->wrwant);
    UpdateTransform(&saved, &desc);
    saved.format = wr_format;
    wr->wrwant = saved;
    source = cb;
  }
  const int32_t rc = IwrWriteFromFile(wr, source, cb != nullptr ? 0 : p);
  if (cb != nullptr) IrdClose(cb);
  return rc;
}

// Prints what the readers told the person converting (why a page is not read, where a
// damaged file stopped), one line each. The lines stay kept until the next command, so that a
// caller running the command in-process takes the reason with IrdTakeReason.
void printTold() {
  for (const std::string& line : kmx::velloran::toldLines()) std::fprintf(stderr, "%s\n", line.c_str());
}

void finish(f_data& fd) {
  if (fd.inifile != nullptr) IrdClose(fd.inifile);
  if (fd.outifile != nullptr) IwrClose(fd.outifile);
  fd.inifile = nullptr;
  fd.outifile = nullptr;
  std::free(fd.infile);
  std::free(fd.outfile);
  fd.infile = nullptr;
  fd.outfile = nullptr;
  if (fd.out != nullptr) F_fflush(fd.out);
  fd.out = nullptr;  // the standard output stream stays open for the process
}

// Ends a command that failed after it opened its output: a file this command made is half
// written or empty, and goes (one that was there before is the user's and stays). rc.
int32_t finishFailed(f_data& fd, int32_t rc) {
  const std::string made = fd.created && fd.outfile != nullptr ? fd.outfile : "";
  finish(fd);
  if (!made.empty()) ::unlink(made.c_str());
  return rc;
}

// The value of a number option as atoi reads it (blanks, a sign, digits) when it lies in
// [low, high]: atoi takes a value that overflows for some other number, which the command
// would then use.
bool numberIn(const char* v, long long low, long long high, long long* out) {
  errno = 0;
  char* end = nullptr;
  const long long n = std::strtoll(v, &end, 10);
  if (errno == ERANGE || n < low || n > high) return false;
  *out = n;
  return true;
}

// The range of each number option's value: sizes and resolutions of one page (-1: not
// given), bits per sample, a page number; the codes within an int, checked further below.
struct NumberRange {
  char letter;
  long long low;
  long long high;
};
constexpr long long kIntMin = -2147483647LL - 1;
constexpr long long kIntMax = 2147483647LL;
constexpr NumberRange kNumberRanges[] = {
    {'x', -1, 65535},
    {'y', -1, 65535},
    {'H', -1, 32767},
    {'V', -1, 32767},
    {'b', 0, 32},
    {'#', 0, kIntMax},
    {'c', kIntMin, kIntMax},
    {'p', kIntMin, kIntMax},
    {'r', kIntMin, kIntMax},
    {'m', kIntMin, kIntMax},
    {'v', kIntMin, kIntMax},
};

int32_t refuse(int32_t* ereason, int reason, const char* prog) {
  if (ereason != nullptr) *ereason = reason;
  if (reason >= 3) {
    std::fprintf(stderr, "Help screen follows:\n\n");
    printHelp(prog);
  }
  return -13;
}

int32_t runCommand(int argc, char** argv, int32_t* ereason) {
  kmx::velloran::takeToldLines();  // lines of earlier calls in this process are not this run's
  VelrTakeLimitRefusal();          // nor are the sizes refused before
  if (argv == nullptr || argc < 2 || argc > kMaxArgs - 1) {
    printHelp("any2any");
    return -1;
  }
  const char* prog = baseName(argv[0] != nullptr ? argv[0] : "any2any");
  if (argv[1] != nullptr && std::strcmp(argv[1], "?") == 0) {
    printHelp(prog);
    return 0;
  }
  f_data fd;
  OptionScanner sc;
  int c;
  while ((c = sc.getopt(argc, argv, kOptions)) != -1) {
    const char* v = sc.optarg;
    long long number = 0;
    for (const NumberRange& r : kNumberRanges) {
      if (r.letter == c && !numberIn(v, r.low, r.high, &number)) {
        std::fprintf(stderr, "\nValue of -%c out of range (%s).\n", c, v);
        return refuse(ereason, 7, prog);
      }
    }
    if (c == 's' && (!kmx::velloran::ParseScaleFactor(v, &fd.scale_factor) ||
                     !kmx::velloran::ScaleFactorInRange(fd.scale_factor))) {
      std::fprintf(stderr, "\nValue of -s out of range (%s).\n", v);
      return refuse(ereason, 7, prog);
    }
    switch (c) {
      case 'i':
        fd.intype = typeOf(v);
        if (IrdTypeIndex(nullptr, fd.intype) < 0) {
          std::fprintf(stderr, "Unknown input file type (%s)\n", v);
          std::fprintf(stderr, "Use \"-l\" option to list valid file types\n");
          return refuse(ereason, 0, prog);
        }
        break;
      case 'o':
        fd.outtype = typeOf(v);
        if (IwrTypeIndex(nullptr, fd.outtype) < 0) {
          std::fprintf(stderr, "Unknown output file type (%s)\n", v);
          std::fprintf(stderr, "Use \"-l\" option to list valid file types\n");
          return refuse(ereason, 1, prog);
        }
        break;
      case 'c': {
        const long n = std::atol(v);
        if (!compressionOk(n)) {
          std::fprintf(stderr, "\nStrange compression request(-c%ld).  Problems likely.\n", n);
          return refuse(ereason, 2, prog);
        }
        fd.tr_param.format = static_cast<int32_t>(n);
        break;
      }
      case 'b':
        fd.tr_param.bitsPerSample = static_cast<int16_t>(std::atoi(v));
        break;
      case 'x':
        fd.want_width = std::atoi(v);
        break;
      case 'y':
        fd.want_height = std::atoi(v);
        break;
      case 'p': {
        const int n = std::atoi(v);
        if (n != 0 && n != 1) {
          std::fprintf(stderr, "\nPhotometric of %d not valid.\n", n);
          return refuse(ereason, 3, prog);
        }
        fd.tr_param.photometric = static_cast<int16_t>(n);
        break;
      }
      case 'r': {
        const int n = std::atoi(v);
        if (n < 0 || n > 3) {
          std::fprintf(stderr, "\nRotation of %d not valid.\n", n);
          return refuse(ereason, 4, prog);
        }
        fd.tr_param.orient = n;
        break;
      }
      case 's':
        break;  // parsed above
      case 'm': {
        const int n = std::atoi(v);
        if (n < 0 || n > 3) {
          std::fprintf(stderr, "\nModel of %d not valid.\n", n);
          return refuse(ereason, 5, prog);
        }
        fd.tr_param.model = n;
        break;
      }
      case 'v': {
        const int n = std::atoi(v);
        if (n != 0 && n != 4 && n != 8 && n != 12) {
          std::fprintf(stderr, "Verbose level of %d invalid.\n", n);
          return refuse(ereason, 6, prog);
        }
        IutSetVerbosity(n);
        break;
      }
      case 'l':
        printList();
        return 0;
      case '#':
        fd.page_num = std::atoi(v);
        break;
      case 'H':
        fd.want_hres = static_cast<int16_t>(std::atoi(v));
        break;
      case 'V':
        fd.want_vres = static_cast<int16_t>(std::atoi(v));
        break;
      case 'n':
        fd.negate_photometric = 1;
        break;
      case 'e': {
        // The settings go into the process environment (SetValuesFromString splits in place).
        std::string copy(v);
        SetValuesFromString(nullptr, &copy[0]);
        break;
      }
      case '?':
        // A letter it does not take, or an option without its value: the help text, refused.
        if (argv[sc.optind - 1][1] != '?') {
          std::fprintf(stderr, "Unknown option or missing value (%s)\n", argv[sc.optind - 1]);
          printHelp(prog);
          return -13;
        }
        printHelp(prog);
        return 0;
      case 'h':
      default:
        printHelp(prog);
        return 0;
    }
  }
  int at = sc.optind;
  // The scan stops at a word of two minus signs: --help asks for the help text, any other such
  // word is an option this command does not take.
  if (at < argc && argv[at] != nullptr && argv[at][0] == '-' && argv[at][1] == '-') {
    printHelp(prog);
    if (std::strcmp(argv[at], "--help") == 0) return 0;
    return -13;
  }
  if (at >= argc || argv[at] == nullptr) {
    std::fprintf(stderr, "Must specify inputfile.\n");
    printHelp(prog);
    return -3;
  }
  fd.infile = copyOf(argv[at]);
  if (fd.infile == nullptr) return -2;
  if (fd.intype == nullptr) fd.intype = IrdFiletype(fd.infile);
  ++at;
  int32_t rc = 0;
  if (at >= argc || argv[at] == nullptr) {
    if (fd.outtype == nullptr) {
      std::fprintf(stderr, "Must specify -o or outputfile\n");
      printHelp(prog);
      finish(fd);
      return -3;
    }
    std::string name(fd.infile);
    const size_t dot = name.rfind('.');
    const size_t slash = name.rfind('/');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
      name = name.substr(0, dot + 1) + fd.outtype;
    else
      name = fd.outtype;
    if (fileExists(name.c_str())) {
      std::fprintf(stderr, "\n-o option won't overwrite %s.  Remove file and rerun.\n", name.c_str());
      finish(fd);
      return -15;
    }
    fd.outfile = copyOf(name.c_str());
    if (fd.outfile == nullptr) {
      finish(fd);
      return -2;
    }
  } else if (argv[at][0] != '-') {
    fd.outfile = copyOf(argv[at]);
    if (fd.outfile == nullptr) {
      finish(fd);
      return -2;
    }
  }
  if (fd.outtype == nullptr) {
    if (fd.outfile == nullptr) {
      std::fprintf(stderr, "Missing output format or filename.\n");
      finish(fd);
      return -3;
    }
    fd.outtype = IrdFiletype(fd.outfile);
  }
  // The input reader: by the type's row when it has a reader, else by content.
  int32_t in_index = IrdTypeIndex(nullptr, fd.intype);
  if (in_index < 0 || !IrdIsOk(in_index)) {
    const char* found = IrdFileFormat(fd.infile);
    if (found == nullptr) {
      std::fprintf(stderr, "Can't determine file type of %s\n", fd.infile);
      in_index = -4;
    } else {
      in_index = IrdTypeIndex(nullptr, found);
    }
  }
  fd.in_index = static_cast<int16_t>(in_index);
  fd.inifile = in_index >= 0 || in_index == -4 ? IrdOpen(fd.infile, in_index) : nullptr;
  if (fd.inifile == nullptr) {
    tellRefusedSize();
    printTold();
    std::fprintf(stderr, "Cannot open input file %s or unsupported format\n", fd.infile);
    finish(fd);
    return -7;
  }
  const int32_t out_index = IwrTypeIndex(fd.outfile, fd.outtype);
  if (out_index < 0) {
    std::fprintf(stderr, "Unknown output file type (%s)\n", fd.outtype);
    std::fprintf(stderr, "Use \"-l\" option to list valid file types.\n");
    finish(fd);
    return -4;
  }
  fd.out_index = static_cast<int16_t>(out_index);
  if (fd.outfile == nullptr) {
    if (!IwrIsPipeOk(out_index)) {
      std::fprintf(stderr, "Cannot use stream output for the image type %s.\n", fd.outtype);
      finish(fd);
      return -5;
    }
    fd.out = F_stdout;
    fd.outifile = IwrOpenStream(fd.out, out_index);
  } else {
    // An output file made here and left without a page is removed at the end.
    struct stat st;
    fd.created = ::lstat(fd.outfile, &st) != 0 && errno == ENOENT;
    fd.outifile = IwrOpenFile(fd.outfile, out_index);
  }
  if (fd.outifile == nullptr) {
    std::fprintf(stderr, "Cannot write output file %s\n", fd.outfile != nullptr ? fd.outfile : "-");
    finish(fd);
    return -5;
  }
  // Page range.
  int32_t first = 0;
  int32_t last = fd.inifile->pagecount;
  if (last <= 0) {
    printTold();
    std::fprintf(stderr, "No pages found in input file.\n");
    return finishFailed(fd, -16);
  }
  if (fd.page_num > 0) {
    if (fd.page_num > fd.inifile->pagecount) {
      std::fprintf(stderr, "Requested page %d out of range.  File only has %d pages\n", fd.page_num,
                   fd.inifile->pagecount);
      return finishFailed(fd, -16);
    }
    first = fd.page_num - 1;
    last = fd.page_num;
  }
  fd.pagecount = static_cast<int16_t>(fd.inifile->pagecount);
  int32_t p = first;
  for (; p < last && rc == 0; ++p) rc = convertPage(fd, p);
  printTold();
  if (rc != 0) {
    std::fprintf(stderr, "Problem (%d) writing page %d of %d: File is missing pages.\n", rc, p, fd.pagecount);
    std::fprintf(stderr, "File may be unuseable.\n");
  } else if (IutGetVerbosity() <= 8) {
    if (fd.page_num > 0)
      std::fprintf(stderr, "Page %d written OK.\n", fd.page_num);
    else if (fd.outifile->pagecount == 1)
      std::fprintf(stderr, "1 page written OK.\n");
    else
      std::fprintf(stderr, "%d pages written OK.\n", fd.outifile->pagecount);
  }
  if (rc != 0) return finishFailed(fd, rc);
  finish(fd);
  return rc;
}

// ---- ANYMAIN ------------------------------------------------------------------------------

// A new empty temporary file, made exclusively, in $TMPDIR or /tmp; its name into name.
bool makeTemporary(std::string* name) {
  const char* dir = std::getenv("TMPDIR");
  std::string pattern = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/kmxanyXXXXXX";
  const int fdn = ::mkstemp(&pattern[0]);
  if (fdn < 0) return false;
  ::close(fdn);
  *name = pattern;
  return true;
}

}  // namespace

extern "C" {

int32_t print_help(const char* prog) noexcept { return printHelp(prog != nullptr ? prog : "any2any"); }

void print_list(void) noexcept { printList(); }

KMX_API int32_t any2any(int argc, char** argv, int32_t* ereason) noexcept {
  try {
    return runCommand(argc, argv, ereason);
  } catch (...) {
    return -2;
  }
}

// Splits parms into a vector of at most 30 entries (ANYMAIN first) held, with a copy of
// parms, in one allocation that the caller frees; the argument count, or -1 or -2.
int32_t ArgvFromParms(const char* parms, char*** argv_out) noexcept {
  if (parms == nullptr || argv_out == nullptr) {
    std::fprintf(stderr, "%s: NULL parameter or ARGV_ZERO.\n", "ArgvFromParms");
    return -1;
  }
  const size_t len = std::strlen(parms) + 1;
  const size_t zero = std::strlen(kArgvZero) + 1;
  const size_t head = sizeof(char*) * kMaxArgs;
  auto* block = static_cast<char*>(std::malloc(head + zero + len));
  if (block == nullptr) {
    std::fprintf(stderr, "%s: out of memory\n", "ArgvFromParms");
    return -2;
  }
  auto** argv = reinterpret_cast<char**>(block);
  char* text = block + head;
  std::memcpy(text, kArgvZero, zero);
  char* copy = text + zero;
  std::memcpy(copy, parms, len);
  int argc = 0;
  argv[argc++] = text;
  char* p = copy;
  while (argc < kMaxArgs - 1) {
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '\0') break;
    argv[argc++] = p;
    while (*p != '\0' && *p != ' ' && *p != '\t') ++p;
    if (*p != '\0') *p++ = '\0';
  }
  for (int i = argc; i < kMaxArgs; ++i) argv[i] = nullptr;
  *argv_out = argv;
  return argc;
}

int32_t SetupInFile(const char* filename, int32_t inbuflen, const unsigned char* inbuffer) noexcept {
  std::FILE* f = std::fopen(filename, "wb");
  if (f == nullptr) {
    Iutprintf(kMarker, 8, "Open of %s for writing failed.\n", filename);
    return -7;
  }
  const size_t n = inbuflen > 0 ? std::fwrite(inbuffer, 1, static_cast<size_t>(inbuflen), f) : 0;
  if (inbuflen > 0 && n != static_cast<size_t>(inbuflen)) {
    Iutprintf(kMarker, 8, "fwrite(ptr, 1, %d, %s) only wrote %d bytes. \n", inbuflen, filename,
              static_cast<int>(n));
    std::fclose(f);
    return -5;
  }
  if (std::fclose(f) != 0) {
    Iutprintf(kMarker, 8, "Close of %s after writing failed (errno=%d)\n", filename, errno);
    return -1;
  }
  return 0;
}

int32_t SetupOutFile(const char* filename, int32_t* outbuflen, unsigned char* outbuffer) noexcept {
  std::FILE* f = std::fopen(filename, "rb");
  if (f == nullptr) {
    Iutprintf(kMarker, 8, "Open of %s for reading failed.\n", filename);
    return -7;
  }
  const int32_t room = *outbuflen;
  int32_t got = 0;
  while (got < room) {
    const int want = room - got < kOutPiece ? room - got : kOutPiece;
    const size_t n = std::fread(outbuffer + got, 1, static_cast<size_t>(want), f);
    got += static_cast<int32_t>(n);
    if (n < static_cast<size_t>(want)) {
      Iutprintf(kMarker, 4, "fread(ptr, 1, %d, %s) only return %d bytes.\n", want, filename,
                static_cast<int>(n));
      break;
    }
  }
  if (got == room)
    Iutprintf(kMarker, 4, "Filled entire outbuffer of %d bytes.  May be more data left.\n", room);
  int32_t rc = 0;
  if (std::fclose(f) != 0) {
    Iutprintf(kMarker, 8, "Close of %s failed after read. (errno=%d)\n", filename, errno);
    rc = -1;
  }
  *outbuflen = got;
  return rc;
}

KMX_API int32_t ANYMAIN(const char* parms, int32_t* inlen, unsigned char* inbuffer, int32_t* outlen,
                        unsigned char* outbuffer, int32_t* ereason) noexcept {
  const int32_t saved = IutGetVerbosity();
  IutSetVerbosity(4);
  if (ereason != nullptr) *ereason = 0;
  // The two temporary files are made at once, exclusively, and removed on every path.
  std::string tin;
  std::string tout;
  if (!makeTemporary(&tin) || !makeTemporary(&tout)) {
    if (!tin.empty()) std::remove(tin.c_str());
    IutSetVerbosity(saved);
    return -2;
  }
  bool buffered = true;
  if (parms == nullptr) {
    Iutprintf(kMarker, 4, "%s: NULL parms parameters.\n", "ANYMAIN");
    parms = "";
  } else if (parms[0] == 'x') {
    Iutprintf(kMarker, 0, "Skipping memory file setup.\n");
    ++parms;
    buffered = false;
  }
  char** argv = nullptr;
  int32_t argc = ArgvFromParms(parms, &argv);
  int32_t rc = 0;
  if (argc < 0) {
    Iutprintf(kMarker, 8, "Problems converting parms to argv format.\n");
    rc = argc;
  } else if (!buffered ||
             !((outlen != nullptr && outbuffer != nullptr) || (inlen != nullptr && inbuffer != nullptr))) {
    Iutprintf(kMarker, 4, "%s: Detected NULL parameter.  Called any2any without buffering.\n", "ANYMAIN");
    rc = any2any(argc, argv, ereason);
    if (rc != 0) Iutprintf(kMarker, 8, "%s: any2any returned %d.\n", "ANYMAIN", rc);
    if (outlen != nullptr) *outlen = rc == 0 ? 1 : 0;
  } else {
    const int32_t room = outlen != nullptr ? *outlen : 0;
    if (outlen != nullptr) *outlen = 0;
    if (inbuffer != nullptr) {
      if (inlen == nullptr) {
        Iutprintf(kMarker, 8, "%s: NULL inbuffer length.\n", "ANYMAIN");
        rc = -14;
      } else if ((rc = SetupInFile(tin.c_str(), *inlen, inbuffer)) != 0) {
        Iutprintf(kMarker, 8, "%s: Input buffer-file setup failed.\n", "ANYMAIN");
      } else if (argc + 2 > kMaxArgs - 1) {
        rc = -1;
      } else if (outbuffer != nullptr) {
        argv[argc++] = &tin[0];
        argv[argc++] = &tout[0];
      } else if (argc >= 2) {
        argv[argc] = argv[argc - 1];
        argv[argc - 1] = &tin[0];
        ++argc;
      } else {
        argv[argc++] = &tin[0];
      }
    } else if (argc + 1 > kMaxArgs - 1) {
      rc = -1;
    } else {
      argv[argc++] = &tout[0];
    }
    if (rc == 0) {
      IutSetVerbosity(12);
      rc = any2any(argc, argv, ereason);
      IutSetVerbosity(saved);
      if (rc == 0 && outbuffer != nullptr && outlen != nullptr) {
        int32_t got = room;
        rc = SetupOutFile(tout.c_str(), &got, outbuffer);
        *outlen = got;
      } else if (rc == 0 && outlen != nullptr) {
        *outlen = room;
      }
      if (rc != 0) Iutprintf(kMarker, 8, "%s: any2any returned %d.\n", "ANYMAIN", rc);
    }
  }
  Iutprintf(kMarker, 0, "%s: Removing temporary I/O files (%s) and (%s).\n", "ANYMAIN", tin.c_str(),
            tout.c_str());
  std::remove(tin.c_str());
  std::remove(tout.c_str());
  std::free(argv);
  IutSetVerbosity(saved);
  return rc;
}

}  // extern "C"
