// iudf_bridge.cpp: the bridge from the image UDFs to the image conversion library: format
// detection, header reading, thumbnails and conversions of image files and large objects.
// The conversion command runs in-process on an argument vector built here: the option text of
// a caller is checked word by word against the options that only change the image, and file
// names always travel as whole arguments, so a name with a blank stays one file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "filtsys.h"
#include "image_limits.h"
#include "kmxenv.h"
#include "kmxbcmn.h"
#include "iudf_int.h"
#include "iudf_limits_int.h"
#include "kmxiudf.h"
#include "kmxmsg.h"
#include "kmxmsgs.h"
#include "scale_factor.h"
#include "userfile.h"
#include "velloran.h"
#include "write_failure.h"

namespace {

using kmx::iudf::HeldLimitScope;
using kmx::iudf::Limit;
using kmx::iudf::refusePicture;
using kmx::iudf::Requested;
using kmx::iudf::setCatalogue;
using kmx::iudf::setError;
using kmx::iudf::takeRefusal;

constexpr const char* kExtender = "RQLIMAGE";
constexpr int kThumbBoxWidth = 112;
constexpr int kThumbBoxHeight = 84;
constexpr size_t kConvertLineMax = 4020;
constexpr size_t kThumbLineMax = 1000;
constexpr size_t kCopyChunk = 102400;
constexpr int64_t kBlobChunk = 1 << 20;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

void lowerInPlace(char* s) {
  for (; s != nullptr && *s != '\0'; ++s)
    *s = static_cast<char>(std::tolower(static_cast<unsigned char>(*s)));
}

// At most 8 characters of s.
std::string cut8(const char* s) { return s == nullptr ? std::string() : std::string(s, strnlen(s, 8)); }

void copyField(char* dst, size_t room, const std::string& s) {
  size_t n = s.size() < room - 1 ? s.size() : room - 1;
  std::memcpy(dst, s.data(), n);
  dst[n] = '\0';
}

_ImageAttr* attrOf(SCRATCHPAD* scratch) {
  _WorkPad* w = _iWorkPad(scratch);
  return w != nullptr ? static_cast<_ImageAttr*>(w->ptr) : nullptr;
}

bool exists(const std::string& name) {
  struct stat st;
  return ::stat(name.c_str(), &st) == 0;
}

// Two names of one file: the same text, or the same existing file.
bool sameFile(const char* a, const char* b) {
  if (std::strcmp(a, b) == 0) return true;
  struct stat sa;
  struct stat sb;
  return ::stat(a, &sa) == 0 && ::stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool readable(const char* name) {
  std::FILE* f = kmx::os::openRegularStream(name, "rb");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

// A number as an option value: digits with at most one point, an optional leading minus.
bool numeric(const std::string& v) {
  size_t i = (!v.empty() && v[0] == '-') ? 1 : 0;
  if (i >= v.size()) return false;
  bool point = false;
  bool digit = false;
  for (; i < v.size(); ++i) {
    if (std::isdigit(static_cast<unsigned char>(v[i]))) {
      digit = true;
    } else if (v[i] == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  return digit;
}

// The value range of each option with a number: sizes and resolutions within what one page
// can have, a scale that keeps a page within the limits; the codes (photometric, rotation,
// model, compression, page) within the command's integers, which then checks them itself
// and reports its own reason.
struct OptionRange {
  char letter;
  double low;
  double high;
};
constexpr double kIntMax = 2147483647.0;
constexpr OptionRange kOptionRanges[] = {
    {'x', 1, 65535},          {'y', 1, 65535},          {'b', 0, 32},
    {'H', 1, 32767},          {'V', 1, 32767},          {'s', -64, 64},
    {'p', -kIntMax, kIntMax}, {'r', -kIntMax, kIntMax}, {'m', -kIntMax, kIntMax},
    {'c', -kIntMax, kIntMax}, {'#', 0, kIntMax},
};

// The words of a caller's option text when every one is an option that only changes the
// image: sizes, bits per sample, photometric, rotation, scale, model, compression, page and
// resolutions with a numeric value in its range, and -n. Everything else (file names, the
// input and output types the bridge sets itself, help, list, verbosity, environment settings)
// is refused with reason "3"; a number out of its range with reason "12" and the option.
bool checkOptions(const char* options, std::vector<std::string>* words, std::string* reason, Requested* req) {
  std::vector<std::string> raw;
  std::string cur;
  for (const char* p = options; p != nullptr && *p != '\0'; ++p) {
    if (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') {
      if (!cur.empty()) raw.push_back(cur);
      cur.clear();
    } else {
      cur += *p;
    }
  }
  if (!cur.empty()) raw.push_back(cur);
  *reason = "3";
  for (size_t i = 0; i < raw.size(); ++i) {
    const std::string& w = raw[i];
    if (w.size() < 2 || w[0] != '-') return false;
    if (w == "-n") {
      words->push_back(w);
      continue;
    }
    const OptionRange* range = nullptr;
    for (const OptionRange& r : kOptionRanges)
      if (r.letter == w[1]) range = &r;
    if (range == nullptr) return false;
    std::string v;
    if (w.size() > 2) {
      v = w.substr(2);
      if (!numeric(v)) return false;
      words->push_back(w);
    } else {
      if (i + 1 >= raw.size() || !numeric(raw[i + 1])) return false;
      v = raw[++i];
      words->push_back(w);
      words->push_back(v);
    }
    // The command reads the whole part of most values: that part must lie in the range. The
    // scaling factor is read as the command reads it, digit for digit.
    const double used = std::trunc(std::strtod(v.c_str(), nullptr));
    kmx::velloran::ScaleFactor factor;
    const bool inRange = range->letter == 's' ? kmx::velloran::ParseScaleFactor(v, &factor) &&
                                                    kmx::velloran::ScaleFactorInRange(factor)
                                              : used >= range->low && used <= range->high;
    if (!inRange) {
      *reason = std::string("12, -") + range->letter + " out of range";
      return false;
    }
    if (range->letter == 'x') req->width = static_cast<int32_t>(used);
    if (range->letter == 'y') req->height = static_cast<int32_t>(used);
    if (range->letter == 's') req->factor = factor;
    if (range->letter == 'r') {
      req->rotates = used != 0;
      req->quarter = used == LEFT_NINETY || used == RIGHT_NINETY;
    }
    if (range->letter == 'm' && used == IMAGE_MODEL_RGBLUT) req->palette = true;
  }
  return true;
}

// The length of the command text the words make, blanks between them.
size_t lineLength(const std::vector<std::string>& words) {
  size_t n = 0;
  for (const std::string& w : words) n += w.size() + 1;
  return n;
}

// Runs the conversion command on the words ("ANYMAIN" is put first).
int32_t runCommand(const std::vector<std::string>& words, int32_t* ereason) {
  std::vector<std::string> copy;
  copy.reserve(words.size() + 1);
  copy.emplace_back("ANYMAIN");
  copy.insert(copy.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (std::string& s : copy) argv.push_back(&s[0]);
  argv.push_back(nullptr);
  *ereason = 0;
  // Warnings and errors only, as the command's in-process entry runs it.
  const int32_t saved = IutGetVerbosity();
  IutSetVerbosity(4);
  int32_t rc = any2any(static_cast<int>(copy.size()), argv.data(), ereason);
  IutSetVerbosity(saved);
  return rc;
}

void refuseConversion(char* sqlstate, char* msgtext, const char* reason) {
  setCatalogue(sqlstate, msgtext, "38672", 134, KMX0134E_msg, reason);
}

// A conversion command that failed (rc, ereason): 38672 with the line the command printed last
// for the person converting when there is one (its reader's: "BMP row 36: the RLE8 data end in
// this row (stored bottom up)", "PCX: the file ends in its header of 128 bytes.", as the import
// of such a file gives it, cut at the 70 bytes of a message), else with the reason number.
void conversionFailed(int32_t rc, int32_t ereason, char* sqlstate, char* msgtext) {
  char reason[SQLUDF_MSGTEXT_LEN + 1];
  if (IrdTakeReason(reason, sizeof reason) > 0)
    setError(sqlstate, msgtext, "38672", reason);
  else
    refuseConversion(sqlstate, msgtext, _checkVelloranRCforErrorReason(rc, ereason));
}

// A new temporary file name of the image extender (empty with the error set on failure).
int32_t tempName(std::string* name, char* sqlstate, char* msgtext) {
  unsigned char* t = nullptr;
  int16_t rc = _bestResolveTempFile(reinterpret_cast<const unsigned char*>(kExtender), &t, sqlstate, msgtext);
  if (rc != 0 || t == nullptr) {
    std::free(t);
    return rc != 0 ? rc : -1;
  }
  *name = reinterpret_cast<char*>(t);
  std::free(t);
  return 0;
}

// 38604 for a file that could not be written: the reason (a full disk) and the file, or the
// temporary directory for a temporary file, whose own name says nothing to the caller.
void cannotWrite(int err, const char* what, const std::string& path, char* sqlstate, char* msgtext) {
  setError(sqlstate, msgtext, "38604", kmx::writefailure::text(err, what, path));
}

void cannotWriteTemporary(int err, const std::string& file, char* sqlstate, char* msgtext) {
  cannotWrite(err, "temporary directory", kmx::writefailure::directoryOf(file), sqlstate, msgtext);
}

// Makes the conversion's output file, empty, before the command runs (as the command would,
// mode 0666 before the umask). The command removes an output file of its own that it could not
// fill; one made here stays until the bridge has seen whether its file system was left full,
// and the bridge removes it then. False when path could not be made new.
bool makeOutput(const std::string& path) {
  const int fd = kmx::os::openRegularFile(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// After a failed conversion into output (made by makeOutput): ENOSPC when the file system was
// left without room, else 0; the output goes.
int failedOutput(const std::string& output) {
  const int full = kmx::writefailure::noRoomLeft(kmx::writefailure::directoryOf(output));
  std::remove(output.c_str());
  return full;
}

int32_t copyFile(const char* in, const char* out, char* sqlstate, char* msgtext) {
  if (std::strcmp(in, out) == 0) return 0;
  std::FILE* fi = kmx::os::openRegularStream(in, "rb");
  if (fi == nullptr) {
    setCatalogue(sqlstate, msgtext, "38690", 76, KMX0076E_msg);
    return -1;
  }
  const bool existed = exists(out);
  std::FILE* fo = kmx::os::openRegularStream(out, "wb");
  if (fo == nullptr) {
    std::fclose(fi);
    setCatalogue(sqlstate, msgtext, "38692", 114, KMX0114E_msg);
    return -1;
  }
  std::vector<char> buf(kCopyChunk);
  int32_t status = 0;
  for (;;) {
    size_t got = std::fread(buf.data(), 1, buf.size(), fi);
    if (got == 0) {
      if (std::ferror(fi)) {
        setCatalogue(sqlstate, msgtext, "38603", 77, KMX0077E_msg);
        status = -1;
      }
      break;
    }
    if (std::fwrite(buf.data(), 1, got, fo) != got) {
      cannotWrite(errno, "file", out, sqlstate, msgtext);
      status = -1;
      break;
    }
  }
  std::fclose(fi);
  if (std::fclose(fo) != 0 && status == 0) {
    cannotWrite(errno, "file", out, sqlstate, msgtext);
    status = -1;
  }
  // A copy that could not be written whole is no copy: a file it made goes, and with it the
  // room it took (a file that was there before stays: a row may name it).
  if (status != 0 && !existed) std::remove(out);
  return status;
}

// Copies the value of a large object into a new temporary file, chunk by chunk (the caller
// removes the file).
int32_t writeBlobToFile(const sqludf_locator* locator, const char* name, char* sqlstate, char* msgtext) {
  std::FILE* f = kmx::os::openRegularStream(name, "wb");
  if (f == nullptr) {
    setCatalogue(sqlstate, msgtext, "38692", 114, KMX0114E_msg);
    return -10002;
  }
  int64_t length = 0;
  int32_t rc = sqludf_length(locator, &length);
  int32_t status = 0;
  std::vector<unsigned char> buf;
  int64_t pos = 0;
  if (rc != 0) {
    setError(sqlstate, msgtext, "38701", "sqludf_length() rc=" + std::to_string(rc));
    status = -1;
  }
  while (status == 0 && pos < length) {
    int64_t n = length - pos < kBlobChunk ? length - pos : kBlobChunk;
    if (buf.size() < static_cast<size_t>(n)) buf.resize(static_cast<size_t>(n));
    int64_t got = 0;
    rc = sqludf_substr(locator, pos + 1, n, buf.data(), &got);
    if (rc != 0 || got != n) {
      setError(sqlstate, msgtext, "38701", "sqludf_substr() rc=" + std::to_string(rc));
      status = -1;
      break;
    }
    if (std::fwrite(buf.data(), 1, static_cast<size_t>(got), f) != static_cast<size_t>(got)) {
      cannotWriteTemporary(errno, name, sqlstate, msgtext);
      status = -10004;
      break;
    }
    pos += got;
  }
  if (std::fclose(f) != 0 && status == 0) {
    cannotWriteTemporary(errno, name, sqlstate, msgtext);
    status = -10004;
  }
  return status;
}

// A file the reader recognised but refused: 38603 with the reader's own reason when it gave
// one ("TIFF page 1: 16 bits per sample are not read", as the conversion command prints it),
// else "Can't open/read content file.".
void refuseContent(char* sqlstate, char* msgtext) {
  char reason[SQLUDF_MSGTEXT_LEN + 1];
  if (IrdTakeReason(reason, sizeof reason) > 0)
    setError(sqlstate, msgtext, "38603", reason);
  else
    setCatalogue(sqlstate, msgtext, "38603", 77, KMX0077E_msg);
}

// Describes the first page of file into attr; *rows: the page is read row by row (else some step
// of its thumbnail holds it whole). A reader that refuses to hold the page whole above the held
// limit, or the plane above the library's limit, makes it 38672 naming the limit.
int32_t readHeader(const char* file, const std::string& format, char* sqlstate, char* msgtext,
                   _ImageAttr* attr, bool* rows) {
  IrdTakeReason(nullptr, 0);  // reasons of earlier reads are not this file's
  takeRefusal();
  int32_t row = IrdTypeIndex(file, format.empty() ? nullptr : format.c_str());
  public_imageread* r = IrdOpen(file, row);
  if (r == nullptr) {
    // Only a file that cannot be opened is "Can't open import file.". One that opens but whose
    // bytes no reader recognises (empty, or not the image its name or the given format says)
    // is of an unsupported format; one recognised but refused by its reader (a damaged
    // header) cannot be read, with the reader's reason when it gives one: a reader that says
    // where the file ends in its header ("PCX: the file ends in its header of 128 bytes.")
    // recognised it, named or found by its content, though no sniffer takes its first bytes.
    char reason[SQLUDF_MSGTEXT_LEN + 1];
    if (const Limit limit = takeRefusal(); limit != Limit::kNone)
      refusePicture(limit, sqlstate, msgtext);
    else if (!readable(file))
      setCatalogue(sqlstate, msgtext, "38690", 76, KMX0076E_msg);
    else if (IrdTakeReason(reason, sizeof reason) > 0)
      setError(sqlstate, msgtext, "38603", reason);
    else if (IrdFileFormat(file) == nullptr)
      setCatalogue(sqlstate, msgtext, "38670", 103, KMX0103E_msg);
    else
      setCatalogue(sqlstate, msgtext, "38603", 77, KMX0077E_msg);
    return -1;
  }
  image_page* page = IrdPosition(r, 0);
  if (page == nullptr) {
    IrdClose(r);
    if (const Limit limit = takeRefusal(); limit != Limit::kNone)
      refusePicture(limit, sqlstate, msgtext);
    else
      refuseContent(sqlstate, msgtext);
    return -1;
  }
  *rows = kmx::iudf::readsRowByRow(r, page);
  attr->width = page->initial.width;
  attr->height = page->initial.height;
  int bps = page->initial.bitsPerSample;
  // 2 to the bits per sample; a depth past 30 bits would not fit the column.
  attr->numColors = bps < 0 ? 0 : bps > 30 ? INT32_MAX : (1 << bps);
  copyField(attr->format, sizeof attr->format, format.empty() ? std::string("NOTSURE") : format);
  copyField(attr->conversion, sizeof attr->conversion, KMX_IHDR_DONE);
  attr->longLen = 4;
  IrdClose(r);
  return 0;
}

int32_t readThumbnail(const char* file, char* sqlstate, char* msgtext, _ImageAttr* attr) {
  attr->thumbnail.len = 0;
  attr->thumbnail.data[0] = '\0';
  if (attr->width <= 0 || attr->height <= 0) {
    setCatalogue(sqlstate, msgtext, "38671", 135, KMX0135E_msg);
    return -1;
  }
  const float sx = static_cast<float>(kThumbBoxWidth) / static_cast<float>(attr->width);
  const float sy = static_cast<float>(kThumbBoxHeight) / static_cast<float>(attr->height);
  const float s = sx < sy ? sx : sy;
  // A side shorter than one pel at the box's scale (a strip such as 300 x 2) keeps one pel.
  const int tw = std::max(1, static_cast<int>(static_cast<double>(attr->width) * static_cast<double>(s)));
  const int th = std::max(1, static_cast<int>(static_cast<double>(attr->height) * static_cast<double>(s)));
  std::string tmp;
  int32_t rc = tempName(&tmp, sqlstate, msgtext);
  if (rc != 0) return rc;
  std::vector<std::string> words = {"-x", std::to_string(tw), "-y", std::to_string(th)};
  if (std::strcmp(attr->format, "NOTSURE") != 0) {
    words.emplace_back("-i");
    words.push_back(lower(attr->format));
  }
  for (const char* w : {"-o", "gif", "-c", "14"}) words.emplace_back(w);
  words.emplace_back(file);
  words.push_back(tmp);
  if (lineLength(words) >= kThumbLineMax) {
    refuseConversion(sqlstate, msgtext, "12");
    return -1;
  }
  int32_t ereason = 0;
  int32_t status = 0;
  const bool made = makeOutput(tmp);
  takeRefusal();
  rc = runCommand(words, &ereason);
  // A reader that met a strip or page above the held limit (a TIFF strip of a whole page)
  // delivered no page, whatever the command made of what it got.
  const Limit refused = takeRefusal();
  if (rc < 0 && made && failedOutput(tmp) != 0) {
    cannotWriteTemporary(ENOSPC, tmp, sqlstate, msgtext);
    return -1;
  }
  if (refused != Limit::kNone) {
    std::remove(tmp.c_str());
    refusePicture(refused, sqlstate, msgtext);
    return -1;
  }
  std::FILE* f = rc < 0 ? nullptr : kmx::os::openRegularStream(tmp, "rb");
  size_t got = f != nullptr ? std::fread(attr->thumbnail.data, 1, KMX_ITHUMB_MAX, f) : 0;
  char reason[SQLUDF_MSGTEXT_LEN + 1];
  if (rc < 0 && IrdTakeReason(reason, sizeof reason) > 0) {
    // The thumbnail decodes the whole picture: a reader that stopped in damaged data (a file
    // cut short) says where and why, and the picture is refused as one that cannot be read.
    setError(sqlstate, msgtext, "38603", reason);
    status = -1;
  } else if (got == 0) {
    setCatalogue(sqlstate, msgtext, "38671", 135, KMX0135E_msg);
    status = -1;
  } else {
    attr->thumbnail.len = static_cast<int16_t>(got);
  }
  if (f != nullptr) std::fclose(f);
  std::remove(tmp.c_str());
  return status;
}

// The format a reader is chosen by: none for "asis" (the file's own).
const char* readerFormat(const char* informat) {
  return informat == nullptr || std::strncmp(informat, "asis", 4) == 0 ? nullptr : informat;
}

bool refusedTarget(const std::string& out) { return out == "jpg" || out == "jpeg" || out == "_im"; }

bool noConversion(const char* informat, const char* outformat, const char* options) {
  return std::strcmp(outformat, "asis") == 0 ||
         (std::strcmp(outformat, informat) == 0 && (options == nullptr || options[0] == '\0'));
}

// The words of a conversion: "-i in -o out options infile outfile", without "-i" when the
// input format is to be found from the file.
bool conversionWords(const char* informat, const char* outformat, const std::vector<std::string>& opts,
                     const char* infile, const char* outfile, bool alwaysInput,
                     std::vector<std::string>* words) {
  if (alwaysInput || std::strncmp(informat, "asis", 4) != 0) {
    words->emplace_back("-i");
    words->emplace_back(informat);
  }
  words->emplace_back("-o");
  words->emplace_back(outformat);
  words->insert(words->end(), opts.begin(), opts.end());
  words->emplace_back(infile);
  words->emplace_back(outfile);
  return lineLength(*words) < kConvertLineMax;
}

void setName(UDFFilename* f, const std::string& s) {
  size_t n = s.size() < 2000 ? s.size() : 2000;
  std::memcpy(f->data, s.data(), n);
  f->data[n] = '\0';
  f->len = static_cast<int16_t>(n);
}

}  // namespace

extern "C" {

KMX_API _WorkPad* _iWorkPad(const SCRATCHPAD* scratch) noexcept {
  if (scratch == nullptr) return nullptr;
  _WorkPad* p = nullptr;
  std::memcpy(&p, scratch->data + KMX_SP_MEDIA, sizeof p);
  return p;
}

KMX_API void _iSetWorkPad(SCRATCHPAD* scratch, _WorkPad* pad) noexcept {
  if (scratch != nullptr) std::memcpy(scratch->data + KMX_SP_MEDIA, &pad, sizeof pad);
}

KMX_API const char* _checkVelloranRCforErrorReason(int32_t rc, int32_t ereason) noexcept {
  switch (rc) {
    case -4:
      return "1";
    case -7:
    case -15:
      return "2";
    case -12:
      return "3";
    case -13: {
      static const char* const kReasons[] = {"4", "5", "6", "7", "8", "9"};
      return ereason >= 0 && ereason <= 5 ? kReasons[ereason] : "12";
    }
    case -16:
      return "10";
    case -2:
      return "11";
    default:
      return "12";
  }
}

KMX_API int32_t _iProcessFile(const char* filename, const char* format, char* sqlstate, char* msgtext,
                              SCRATCHPAD* scratch) noexcept {
  _ImageAttr* attr = attrOf(scratch);
  if (attr == nullptr || filename == nullptr || !readable(filename)) {
    setCatalogue(sqlstate, msgtext, "38690", 76, KMX0076E_msg);
    return -1;
  }
  const HeldLimitScope limits;
  std::string work = (format == nullptr || format[0] == '\0') ? std::string("ASIS") : upper(cut8(format));
  if (work.compare(0, 4, "ASIS") == 0) {
    const char* found = IrdFileFormat(filename);
    if (found == nullptr) found = IrdFiletype(filename);
    work = upper(cut8(found));
  }
  if (IrdTypeIndex(nullptr, work.c_str()) >= 0) {
    bool rows = false;
    int32_t rc = readHeader(filename, work, sqlstate, msgtext, attr, &rows);
    // The thumbnail reads the whole page: a picture above the limit, or one a step of it holds
    // whole above the held limit, is refused first.
    if (const Limit limit =
            rc == 0 ? kmx::iudf::importAboveLimit(attr->width, attr->height, rows) : Limit::kNone;
        limit != Limit::kNone) {
      refusePicture(limit, sqlstate, msgtext);
      rc = -1;
    }
    if (rc == 0) rc = readThumbnail(filename, sqlstate, msgtext, attr);
    return rc;
  }
  int32_t wr = IwrTypeIndex(nullptr, format);
  if (wr >= 0) {
    attr->longLen = -1;
    attr->width = attr->height = attr->numColors = 0;
    copyField(attr->format, sizeof attr->format, cut8(format));
    attr->thumbnail.len = 0;
    attr->thumbnail.data[0] = '\0';
    copyField(attr->conversion, sizeof attr->conversion, KMX_IHDR_DONE);
    return 0;
  }
  setCatalogue(sqlstate, msgtext, "38670", 103, KMX0103E_msg);
  return -4;
}

KMX_API int32_t _iProcessBuffer(const sqludf_locator* locator, const char* format, char* sqlstate,
                                char* msgtext, SCRATCHPAD* scratch) noexcept {
  std::string tmp;
  int32_t rc = tempName(&tmp, sqlstate, msgtext);
  if (rc != 0) return rc;
  rc = writeBlobToFile(locator, tmp.c_str(), sqlstate, msgtext);
  if (rc == 0) rc = _iProcessFile(tmp.c_str(), format, sqlstate, msgtext, scratch);
  std::remove(tmp.c_str());
  return rc;
}

KMX_API int32_t _iInterimHeader(const char* format, char* sqlstate, char* msgtext,
                                SCRATCHPAD* scratch) noexcept {
  (void)sqlstate;
  (void)msgtext;
  _ImageAttr* attr = attrOf(scratch);
  if (attr == nullptr) return 0;
  attr->width = attr->height = attr->numColors = 0;
  attr->longLen = 4;
  copyField(attr->format, sizeof attr->format, KMX_IHDR_PENDING);
  std::memcpy(attr->thumbnail.data, KMX_IHDR_PENDING, sizeof KMX_IHDR_PENDING);
  attr->thumbnail.len = sizeof KMX_IHDR_PENDING;
  copyField(attr->conversion, sizeof attr->conversion,
            (format == nullptr || format[0] == '\0') ? std::string("ASIS") : upper(cut8(format)));
  return 0;
}

KMX_API int32_t _iUserHeader(const sqludf_lvarchar* attrs, const sqludf_lvarchar* thumbnail, char* sqlstate,
                             char* msgtext, SCRATCHPAD* scratch) noexcept {
  (void)sqlstate;
  (void)msgtext;
  _ImageAttr* attr = attrOf(scratch);
  if (attr == nullptr) return 0;
  attr->width = attr->height = attr->numColors = 0;
  attr->format[0] = '\0';
  attr->longLen = 4;
  if (attrs != nullptr) {
    // A value shorter than the record reads as zeros past its end.
    TAVOImageAttrs rec;
    std::memset(&rec, 0, sizeof rec);
    std::memcpy(&rec, attrs->data, attrs->length < sizeof rec ? attrs->length : sizeof rec);
    DBiPrepareAttrs(&rec);
    attr->width = rec.width;
    attr->height = rec.height;
    attr->numColors = rec.numColors;
    copyField(attr->format, sizeof attr->format, cut8(rec.format));
  }
  if (thumbnail != nullptr) {
    size_t n = thumbnail->length < KMX_ITHUMB_MAX ? thumbnail->length : KMX_ITHUMB_MAX;
    std::memcpy(attr->thumbnail.data, thumbnail->data, n);
    attr->thumbnail.len = static_cast<int16_t>(n);
  } else {
    attr->thumbnail.len = 0;
    attr->thumbnail.data[0] = '\0';
  }
  copyField(attr->conversion, sizeof attr->conversion, KMX_IHDR_USER);
  return 0;
}

KMX_API int32_t _iConvertFile(UDFFilename* in, char* informat, UDFFilename* out, char* outformat,
                              char storage, const char* options, char* sqlstate, char* msgtext,
                              SCRATCHPAD* scratch) noexcept {
  (void)scratch;
  lowerInPlace(informat);
  lowerInPlace(outformat);
  const HeldLimitScope limits;
  std::vector<std::string> opts;
  std::string reason;
  Requested req;
  if (!checkOptions(options, &opts, &reason, &req)) {
    refuseConversion(sqlstate, msgtext, reason.c_str());
    return -10009;
  }
  if (noConversion(informat, outformat, options)) {
    if (storage == 'I') {
      std::memcpy(out, in, sizeof *out);
      return 0;
    }
    if (!sameFile(in->data, out->data)) return copyFile(in->data, out->data, sqlstate, msgtext);
    return 0;
  }
  if (IwrTypeIndex(nullptr, outformat) < 0 || refusedTarget(outformat)) {
    setCatalogue(sqlstate, msgtext, "38670", 103, KMX0103E_msg);
    return -1;
  }
  if (const Limit limit = kmx::iudf::conversionAboveLimit(in->data, readerFormat(informat), outformat, req);
      limit != Limit::kNone) {
    refusePicture(limit, sqlstate, msgtext);
    return -10009;
  }
  bool replaceInput = false;
  std::string target;
  if (storage == 'I' || sameFile(in->data, out->data)) {
    int32_t rc = tempName(&target, sqlstate, msgtext);
    if (rc != 0) return rc;
    replaceInput = storage != 'I';
  } else {
    target = out->data;
  }
  std::vector<std::string> words;
  if (!conversionWords(informat, outformat, opts, in->data, target.c_str(), false, &words)) {
    refuseConversion(sqlstate, msgtext, "12");
    return -10009;
  }
  const bool existed = exists(target);
  const bool made = !existed && makeOutput(target);
  int32_t ereason = 0;
  takeRefusal();
  int32_t rc = runCommand(words, &ereason);
  // A reader that met a strip or page above the held limit delivered no page, whatever the
  // command made of what it got.
  const Limit held = takeRefusal();
  if (held != Limit::kNone && rc >= 0) rc = -1;
  if (rc < 0) {
    // The command says only that it failed: a file system left without room (by what it
    // wrote) is the reason. A file that was there before stays: a row may name it.
    int full = 0;
    if (made)
      full = failedOutput(target);
    else if (!existed)
      std::remove(target.c_str());
    if (full != 0 && target != out->data)
      cannotWriteTemporary(full, target, sqlstate, msgtext);
    else if (full != 0)
      cannotWrite(full, "file", target, sqlstate, msgtext);
    else if (held != Limit::kNone)
      refusePicture(held, sqlstate, msgtext);
    else
      conversionFailed(rc, ereason, sqlstate, msgtext);
    return -10009;
  }
  if (!readable(target.c_str())) {
    setCatalogue(sqlstate, msgtext, "38692", 114, KMX0114E_msg);
    return -10009;
  }
  if (replaceInput) {
    std::remove(in->data);
    if (std::rename(target.c_str(), in->data) != 0) {
      rc = copyFile(target.c_str(), in->data, sqlstate, msgtext);
      std::remove(target.c_str());
      if (rc != 0) return rc;
    }
    std::memcpy(out, in, sizeof *out);
    return 0;
  }
  if (storage == 'I') setName(out, target);
  return 0;
}

KMX_API int32_t _iConvertBuffer(const sqludf_locator* locator, char* informat, UDFFilename* out,
                                char* outformat, char storage, const char* options, char* sqlstate,
                                char* msgtext, SCRATCHPAD* scratch) noexcept {
  std::string tmp;
  int32_t rc = tempName(&tmp, sqlstate, msgtext);
  if (rc != 0) return rc;
  rc = writeBlobToFile(locator, tmp.c_str(), sqlstate, msgtext);
  UDFFilename in;
  setName(&in, tmp);
  bool wroteOutput = false;
  if (rc == 0) {
    const bool before = storage == 'X' && exists(out->data);
    rc = _iConvertFile(&in, informat, out, outformat, storage, options, sqlstate, msgtext, scratch);
    wroteOutput = rc == 0 && std::strcmp(out->data, tmp.c_str()) != 0 && !before;
    if (rc == 0) rc = _iProcessFile(out->data, outformat, sqlstate, msgtext, scratch);
  }
  if (rc != 0 && wroteOutput) std::remove(out->data);
  // With no conversion for storage 'I', the copy is the output; the caller removes it.
  if (rc != 0 || std::strcmp(out->data, tmp.c_str()) != 0) std::remove(tmp.c_str());
  return rc;
}

KMX_API int32_t _iConvertExportFile(const char* infile, char* informat, const char* outfile, char* outformat,
                                    const char* options, char* sqlstate, char* msgtext,
                                    SCRATCHPAD* scratch) noexcept {
  (void)scratch;
  lowerInPlace(informat);
  lowerInPlace(outformat);
  const HeldLimitScope limits;
  std::vector<std::string> opts;
  std::string reason;
  Requested req;
  if (!checkOptions(options, &opts, &reason, &req)) {
    refuseConversion(sqlstate, msgtext, reason.c_str());
    return -10009;
  }
  if (noConversion(informat, outformat, options)) return copyFile(infile, outfile, sqlstate, msgtext);
  if (IwrTypeIndex(nullptr, outformat) < 0 || refusedTarget(outformat)) {
    setCatalogue(sqlstate, msgtext, "38670", 103, KMX0103E_msg);
    return -1;
  }
  if (sameFile(infile, outfile)) {
    setCatalogue(sqlstate, msgtext, "38697", 207, KMX0207E_msg);
    return -10125;
  }
  if (const Limit limit = kmx::iudf::conversionAboveLimit(infile, readerFormat(informat), outformat, req);
      limit != Limit::kNone) {
    refusePicture(limit, sqlstate, msgtext);
    return -10009;
  }
  std::vector<std::string> words;
  if (!conversionWords(informat, outformat, opts, infile, outfile, true, &words)) {
    refuseConversion(sqlstate, msgtext, "12");
    return -10009;
  }
  std::remove(outfile);
  const bool made = makeOutput(outfile);
  int32_t ereason = 0;
  takeRefusal();
  int32_t rc = runCommand(words, &ereason);
  // A reader that met a strip or page above the held limit delivered no page, whatever the
  // command made of what it got.
  const Limit held = takeRefusal();
  if (held != Limit::kNone && rc >= 0) rc = -1;
  if (rc < 0) {
    int full = 0;
    if (made)
      full = failedOutput(outfile);
    else
      std::remove(outfile);
    if (full != 0)
      cannotWrite(full, "file", outfile, sqlstate, msgtext);
    else if (held != Limit::kNone)
      refusePicture(held, sqlstate, msgtext);
    else
      conversionFailed(rc, ereason, sqlstate, msgtext);
    return -10009;
  }
  if (!readable(outfile)) {
    setCatalogue(sqlstate, msgtext, "38692", 114, KMX0114E_msg);
    return -10009;
  }
  return 0;
}

}  // extern "C"
