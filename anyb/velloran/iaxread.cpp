// iaxread.cpp: the reader of IAX data sets (row "iax1"): raw pictures of one or three
// member files found by name beside a size file: B.iax1 (8-bit gray), B.iax2 (16-bit,
// machine order), BR.iax1 BG.iax1 BB.iax1 (colour, the letter in either case), a single
// colour member, and the LTSTM and AFM instrument files (big-endian 16-bit height data
// under their own headers, bottom row first).
//
// The members are found by listing the data set's directory (opendir, no command
// interpreter); sizes and dates come from stat. 16-bit values are unsigned; they are
// stretched to bytes once at open into a temporary stream, and data whose values are all
// equal become bytes 0. Every name and formatted line is bounded by its buffer.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "format_common_int.h"
#include "formats_int.h"
#include "iax_int.h"
#include "image_limits.h"
#include "iraw.h"
#include "iutprintf_int.h"

namespace kmx::velloran::iax {
namespace {

const module_marker kSetMarker = {__FILE__, "", __DATE__};

// Compares the last strlen(tail) characters of s without regard to case, so "B.IAX1" ends with
// ".iax1"; a tail longer than s gives false, and an empty tail gives true.
bool endsWithNoCase(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) !=
        std::tolower(static_cast<unsigned char>(tail[i])))
      return false;
  return true;
}

// Equal lengths plus a matching tail make this a whole-string comparison that ignores case;
// extensions and class suffixes are tested this way.
bool equalNoCase(const std::string& a, const char* b) {
  return a.size() == std::strlen(b) && endsWithNoCase(a, b);
}

void copyText(char* to, size_t room, const std::string& from) { std::snprintf(to, room, "%s", from.c_str()); }

// Resetting the whole head leaves the colour pointers null and header_bytes 0. The nick keeps the
// last 8 characters of the name ("abcdefghij" gives "cdefghij"), which fits file_nick with its
// NUL. Unit scales are what describe prints unless an instrument header sets others.
void initHead(stm_head& h, const std::string& name) {
  h = stm_head{};
  const std::string nick = name.size() > 8 ? name.substr(name.size() - 8) : name;
  copyText(h.file_nick, sizeof h.file_nick, nick);
  copyText(h.data_info[7], kInfoMax, "No Header Information");
  h.xscale = h.yscale = h.zscale = 1.0F;
}

// A listed member: its full name and state.
struct Member {
  std::string full;
  state_of_file st;
};

// The classes of a listing: ".iax1", ".iax2", "r.iax1", "g.iax1", "b.iax1", ".size".
struct Listing {
  // Indexed like kClassNames, one vector per class, so datafmt can require exactly one member of a
  // class before using it.
  std::vector<Member> cls[6];
  short sw = 0, sh = 0;  // the size file's numbers
  // The count sscanf converted, from 0 to 2; an end-of-file result of -1 is raised to 0.
  int nsize = 0;         // how many were read
};

// The part of a file name after the base; comparison ignores case, so for base "B" both "BR.iax1"
// and "Br.IAX1" fall in class 2.
const char* const kClassNames[6] = {".iax1", ".iax2", "r.iax1", "g.iax1", "b.iax1", ".size"};
// Message tables indexed by class: kDupFirst names the first member once a second arrives,
// kDupMore each later one, and kWarn the class in the closing warning.
const char* const kDupFirst[6] = {"Multiple .iax1: %s%s\n",  "Multiple .iax2: %s%s\n",
                                  "Multiple r.iax1: %s%s\n", "Multiple g.iaxG: %s%s\n",
                                  "Multiple b.iaxB: %s%s\n", "Multiple .size: %s%s %hd %hd\n"};
const char* const kDupMore[6] = {"Multiple .iax1: %s\n",  "Multiple .iax2: %s\n",
                                 "Multiple r.iax1: %s\n", "Multiple g.iaxG: %s\n",
                                 "Multiple b.iaxB: %s\n", "Multiple .size: %s %hd %hd\n"};
const char* const kWarn[6] = {"iax1", "iax2", "iaxr", "iaxg", "iaxb", "size"};

// A name matches at most one class because the comparison is whole-string equality; names whose
// remainder matches none (for base "B", "BX.iax1") are not listed.
Listing listSet(const std::string& dir, const std::string& base) {
  Listing l;
  for (const state_of_file& st : file_state(dir, base)) {
    // file_state only returns names that begin with base, so the substring is always in range.
    const std::string rest = st.filename.substr(base.size());
    for (int c = 0; c < 6; ++c) {
      if (!equalNoCase(rest, kClassNames[c])) continue;
      Member m{dir + st.filename, st};
      short w = 0, h = 0;
      int got = 0;
      // Only the first line of a size file is read, for up to two numbers.
      if (c == 5) {
        F_FILE* sf = F_fopen(m.full.c_str(), "r");
        if (sf != nullptr) {
          char line[128] = {};
          if (F_fgets(line, sizeof line, sf) != nullptr)
            got = std::max(0, std::sscanf(line, "%hd %hd", &w, &h));
          F_fclose(sf);
        }
      }
      // When the second member of a class arrives, the first one is reported too, then every later
      // one.
      if (l.cls[c].size() == 1)
        Iutprintf(kSetMarker, 4, kDupFirst[c], dir.c_str(), l.cls[c][0].st.filename.c_str(), l.sw, l.sh);
      if (!l.cls[c].empty()) Iutprintf(kSetMarker, 4, kDupMore[c], m.full.c_str(), w, h);
      // A later size file overwrites the numbers of an earlier one; datafmt uses them only when
      // there is a single size file.
      if (c == 5) {
        l.sw = w;
        l.sh = h;
        l.nsize = got;
      }
      l.cls[c].push_back(m);
    }
  }
  for (int c = 0; c < 6; ++c)
    if (l.cls[c].size() > 1) Iutprintf(kSetMarker, 4, "Warning: more than one %s file found\n", kWarn[c]);
  return l;
}

// Width and height for a member of `bytes` bytes of `unit`-byte values: from the size
// file (the height from the member's size when only the width is given); false when none
// fits.
bool sizeFor(int nsize, long w, long h, long bytes, int unit, long& width, long& height) {
  // With only a width known, the height comes from the byte count: w 100, unit 2, 20000 bytes
  // gives h 100; 20001 bytes gives false.
  if (nsize < 1 || w < 1) return false;
  if (nsize < 2) {
    if (bytes % (unit * w) != 0) return false;
    h = bytes / (unit * w);
  }
  // The product is formed in 64 bits so a large width and height cannot wrap before the
  // comparison; with w 100, h 50, unit 1, only 5000 bytes fits.
  if (h < 1 || int64_t{w} * h * unit != bytes) return false;
  width = w;
  height = h;
  return true;
}

// Copies the member's name, its listed time fields padded to fixed widths, its format text and
// kind bit, its size and dimensions (narrowed to int) into h.
void fillMember(stm_head& h, const Member& m, const char* format, int bit, long w, long hgt,
                const char* info7) {
  copyText(h.file_name, sizeof h.file_name, m.full);
  std::snprintf(h.file_date, sizeof h.file_date, "%3s %2s %4s %5s", m.st.month, m.st.day, m.st.year,
                m.st.time);
  copyText(h.file_format, sizeof h.file_format, format);
  h.file_type = bit;
  h.file_size = m.st.size;
  h.ncols = static_cast<int>(w);
  h.nrows = static_cast<int>(hgt);
  copyText(h.data_info[7], kInfoMax, info7);
}

void describe(stm_head& h) {
  h.xoffset = static_cast<float>((h.ncols - 1) * 0.5);
  h.yoffset = static_cast<float>((h.nrows - 1) * 0.5);
  std::snprintf(h.data_info[0], kInfoMax, "%s: %s", h.file_nick, h.file_name);
  std::snprintf(h.data_info[1], kInfoMax, "%s    size %ld    format %s", h.file_date, h.file_size,
                h.file_format);
  std::snprintf(h.data_info[2], kInfoMax, "ncols %d   nrows %d", h.ncols, h.nrows);
  std::snprintf(h.data_info[3], kInfoMax, "xscale %20.12f   xoffset %20.12f", h.xscale, h.xoffset);
  std::snprintf(h.data_info[4], kInfoMax, "yscale %20.12f   yoffset %20.12f", h.yscale, h.yoffset);
  std::snprintf(h.data_info[5], kInfoMax, "zscale %20.12f   zoffset %20.12f", h.zscale, h.zoffset);
}

// Big-endian: bytes 0x01 0x02 give 258.
uint16_t be16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Tests the instrument file `full` for the kinds asked (AFM, then LTSTM).
int instrument(const std::string& full, int want, stm_head& h, int& found) {
  struct stat st {};
  // Directories and other non-regular names are passed over without a message.
  if (stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  F_FILE* f = F_fopen(full.c_str(), "rb");
  if (f == nullptr) {
    Iutprintf(kSetMarker, 4, "Error opening input file %s\n", full.c_str());
    F_perror("irdiax1(perror)");
    return 0;
  }
  // A fixed 269-byte prefix is read; a shorter file is rejected for both kinds.
  unsigned char raw[269] = {};
  const int got = F_fread(raw, 1, 269, f);
  F_fclose(f);
  if (got != 269) {
    Iutprintf(kSetMarker, 4, "Error reading file %s. %d bytes read.\n", full.c_str(), std::max(got, 0));
    F_perror("irdiax1(perror)");
    return 0;
  }
  int v[13];
  // The first 26 bytes are 13 big-endian 16-bit values, each 0 to 65535 as an int.
  for (int i = 0; i < 13; ++i) v[i] = be16(raw + 2 * i);
  const int64_t size = st.st_size;
  state_of_file sf{};
  // The directory listing supplies the time and size fields; when the name is not listed, sf stays
  // zeroed and those fields are empty.
  std::vector<state_of_file> listed =
      file_state(full.substr(0, full.rfind('/') + 1), full.substr(full.rfind('/') + 1));
  for (const auto& s : listed)
    if (s.filename == full.substr(full.rfind('/') + 1)) sf = s;
  const Member m{full, sf};
  int n = 0;
  if (want == 0 || (want & kAfm) != 0) {
    // Three text lines after the 13 values, each ended by a line feed.
    const char* lines[3] = {};
    size_t lens[3] = {};
    // The text lines begin after the 26 value bytes; header ends just past the third line feed.
    size_t at = 26;
    bool complete = true;
    for (int k = 0; k < 3 && complete; ++k) {
      const void* lf = std::memchr(raw + at, '\n', 269 - at);
      if (lf == nullptr) {
        complete = false;
        break;
      }
      lines[k] = reinterpret_cast<const char*>(raw + at);
      lens[k] = static_cast<size_t>(static_cast<const unsigned char*>(lf) - (raw + at));
      at += lens[k] + 1;
    }
    const int64_t header = static_cast<int64_t>(at);
    // AFM needs v[0] equal to v[8], both counts positive, and the bytes after the header to equal
    // v[0]*2*v[9]: 256 and 100 with a 60-byte header need a file of 51260 bytes.
    if (complete && v[0] == v[8] && v[0] > 0 && v[9] > 0 && size - header == int64_t{v[0]} * 2 * v[9]) {
      fillMember(h, m, "AFM", kAfm, v[0], v[9], "Header Information for AFM Data");
      h.header_bytes = static_cast<long>(header);
      std::snprintf(h.data_info[8], kInfoMax,
                    "numpts %d numlins %d numtick %d ticdel %d vxinit %d vxdel %d vyinit %d", v[0], v[1],
                    v[2], v[3], v[4], v[5], v[6]);
      std::snprintf(h.data_info[9], kInfoMax, "vydel %d ptsdone %d linsdone %d t5dec %d t1dec %d channels %d",
                    v[7], v[8], v[9], v[10], v[11], v[12]);
      // The lines in raw carry no NUL, so the precision bounds each to its length, at most 169
      // characters, which fits kInfoMax.
      for (int k = 0; k < 3; ++k)
        std::snprintf(h.data_info[10 + k], kInfoMax, "%.*s", static_cast<int>(std::min<size_t>(lens[k], 169)),
                      lines[k]);
      found |= kAfm;
      ++n;
    }
  }
  if (want == 0 || (want & kLtstm) != 0) {
    // LTSTM is npts by npts 16-bit values after a 60-byte header: npts 256 needs 131132 bytes.
    const int npts = v[3];
    if (npts > 1 && size == int64_t{npts} * npts * 2 + 60) {
      fillMember(h, m, "LTSTM", kLtstm, npts, npts, "Header Information for LTSTM Data");
      h.header_bytes = 60;
      // With v[2] 1000 and npts 101 the scales are 10; v[10] 2048 and v[11] 0 give zscale 10.
      h.xscale = h.yscale = static_cast<float>(v[2]) / static_cast<float>(npts - 1);
      h.zscale = static_cast<float>((v[11] * 0.01 + v[10]) / 204.8);
      h.zoffset = 2048;
      std::snprintf(h.data_info[8], kInfoMax, "n %d angle %d range %d npts %d del %d rpts %d", v[0], v[1],
                    v[2], v[3], v[4], v[5]);
      std::snprintf(h.data_info[9], kInfoMax, "xhi %d xlo %d yhi %d ylo %d zhi %d zlo %d", v[6], v[7], v[8],
                    v[9], v[10], v[11]);
      found |= kLtstm;
      ++n;
    }
  }
  return n;
}

}  // namespace

// A leading '~' is replaced by HOME with the rest kept (so "~/x" keeps its '/'), a relative name
// is joined to the working directory. The result must be shorter than kNameMax, that is at most
// 159 characters plus the NUL.
int file_fullname(const char* part, char* full) {
  std::string name;
  if (part[0] == '/') {
    name = part;
  } else if (part[0] == '~') {
    const char* home = std::getenv("HOME");
    name = std::string(home != nullptr ? home : "") + (part + 1);
  } else {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return -1;
    name = std::string(cwd) + "/" + part;
  }
  // Every "/.." removes itself and the component before it.
  std::vector<std::string> parts;
  size_t at = 0;
  // Running to at == size handles the last component; min turns a missing '/' (npos) into the end
  // of the name.
  while (at <= name.size()) {
    const size_t next = std::min(name.find('/', at), name.size());
    const std::string c = name.substr(at, next - at);
    // A ".." at the root has nothing to remove and is dropped: "/../x" gives "/x"; "/a/b/../c/"
    // gives "/a/c/". Empty components from "//" vanish.
    if (c == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!c.empty()) {
      parts.push_back(c);
    }
    at = next + 1;
  }
  const bool dirEnd = !name.empty() && name.back() == '/';
  name.clear();
  for (const auto& c : parts) name += "/" + c;
  if (dirEnd) name += "/";
  // When every component is removed the result is the root.
  if (name.empty()) name = "/";
  if (name.size() >= static_cast<size_t>(kNameMax)) {
    Iutprintf(kSetMarker, 4, "Filename too long: %s\n", part);
    return -1;
  }
  std::memcpy(full, name.c_str(), name.size() + 1);
  return 0;
}

// "/d/B.iax1" gives "/d/", "B", "iax1"; "/d/a.b.c" gives name "a.b" and ext "c"; without a dot ext
// is empty. Only the name part is searched for the dot.
int file_parseext(const char* full, std::string& path, std::string& name, std::string& ext) {
  const std::string f(full);
  const size_t slash = f.rfind('/');
  path = slash == std::string::npos ? "" : f.substr(0, slash + 1);
  name = slash == std::string::npos ? f : f.substr(slash + 1);
  const size_t dot = name.rfind('.');
  ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  if (dot != std::string::npos) name.erase(dot);
  if (path.size() > static_cast<size_t>(kPartMax) || name.size() > static_cast<size_t>(kPartMax) ||
      ext.size() > static_cast<size_t>(kPartMax)) {
    Iutprintf(kSetMarker, 4, "Filename too long: %s\n", full);
    return -1;
  }
  return 0;
}

std::vector<state_of_file> file_state(const std::string& dir, const std::string& prefix) {
  static const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::vector<state_of_file> out;
  // An empty dir lists the working directory; otherwise dir must end with '/', since stat is given
  // dir + n.
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return out;
  std::time_t now = std::time(nullptr);
  std::tm today{};
  localtime_r(&now, &today);
  while (const dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n.compare(0, prefix.size(), prefix) != 0 || n == "." || n == "..") continue;
    struct stat st {};
    if (stat((dir + n).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::tm t{};
    localtime_r(&st.st_mtime, &t);
    state_of_file s{};
    s.filename = n;
    std::snprintf(s.month, sizeof s.month, "%s", kMonths[t.tm_mon]);
    std::snprintf(s.day, sizeof s.day, "%2d", t.tm_mday);
    // The year is taken from the current year, one less when the modification month comes after
    // the current month.
    std::snprintf(s.year, sizeof s.year, "%d", 1900 + today.tm_year - (t.tm_mon > today.tm_mon ? 1 : 0));
    std::snprintf(s.time, sizeof s.time, "%02d:%02d", t.tm_hour, t.tm_min);
    s.size = static_cast<long>(st.st_size);
    out.push_back(s);
  }
  closedir(d);
  // Sorting by name makes the listing, and so the order of duplicate reports, independent of
  // readdir order.
  std::sort(out.begin(), out.end(),
            [](const state_of_file& a, const state_of_file& b) { return a.filename < b.filename; });
  return out;
}

void swap_bytes(uint16_t* hw, long n) {
  // 0x1234 becomes 0x3412; n of 0 or less changes nothing.
  for (long i = 0; i < n; ++i) hw[i] = static_cast<uint16_t>((hw[i] >> 8) | (hw[i] << 8));
}

int datafmt(const char* fn_in, int* type, stm_head header[3]) {
  // *type is cleared before any search so that a return of -1 leaves no kinds set.
  const int want = *type;
  *type = 0;
  if (std::strpbrk(fn_in, "*?") != nullptr) {
    Iutprintf(kSetMarker, 8, "This version of datafmt does not allow wild cards.\n");
    return -1;
  }
  char full[kNameMax];
  if (file_fullname(fn_in, full) != 0) return -1;
  std::string dir, name, ext;
  if (file_parseext(full, dir, name, ext) != 0) return -1;
  // An explicit extension narrows the search: ".iax1" rules out IAX2, ".iax2" rules out IAX1, RGB
  // and the single member, and either rules out the instrument files.
  const bool ext1 = equalNoCase(ext, "iax1");
  const bool ext2 = equalNoCase(ext, "iax2");
  if (!ext.empty() && !ext1 && !ext2) {
    // Another extension is set aside: the set's base is the name without it.
  }
  for (int k = 0; k < 3; ++k) initHead(header[k], name);
  auto asked = [want](int bit) { return want == 0 || (want & bit) != 0; };
  int nfmt = 0;
  // The listing is skipped only when want names nothing but the instrument kinds.
  if (want == 0 || (want & ~(kLtstm | kAfm)) != 0) {
    const Listing l = listSet(dir, name);
    long w = l.sw;
    long h = l.sh;
    // Numbers from the size file count only when exactly one size file exists.
    int nsize = l.cls[5].size() == 1 ? l.nsize : 0;
    bool any = false;
    for (int c = 0; c < 5; ++c) any |= !l.cls[c].empty();
    if (l.cls[5].size() != 1 && any) {
      long ew = 0, eh = 0;
      const char* vw = std::getenv("VELLORAN_WIDTH");
      const char* vh = std::getenv("VELLORAN_HEIGHT");
      char* end1 = nullptr;
      char* end2 = nullptr;
      if (vw != nullptr && vh != nullptr) {
        ew = std::strtol(vw, &end1, 10);
        eh = std::strtol(vh, &end2, 10);
      }
      // Both variables must be non-empty whole decimal numbers; then they stand for width and
      // height. Otherwise each member's value count (an even IAX2 size halved) is passed to
      // possible_sizes.
      if (vw != nullptr && vh != nullptr && *vw != '\0' && *vh != '\0' && *end1 == '\0' && *end2 == '\0') {
        w = ew;
        h = eh;
        nsize = 2;
      } else {
        for (int c = 0; c < 5; ++c)
          for (const Member& m : l.cls[c]) {
            const long px = c == 1 ? (m.st.size % 2 == 0 ? m.st.size / 2 : m.st.size) : m.st.size;
            possible_sizes(px, m.full.c_str());
          }
      }
    }
    // width and height are reused; sizeFor writes them only when it succeeds.
    long width = 0, height = 0;
    // IAX2 and IAX1 both fill header[0], so when both fit the later one stands; index_iax1file
    // then asks again for one kind.
    if (asked(kIax2) && !ext1 && l.cls[1].size() == 1 &&
        sizeFor(nsize, w, h, l.cls[1][0].st.size, 2, width, height)) {
      fillMember(header[0], l.cls[1][0], "IAX2", kIax2, width, height, "No Header Information for IAX2 data");
      *type |= kIax2;
      ++nfmt;
    }
    if (asked(kIax1) && !ext2 && l.cls[0].size() == 1 &&
        sizeFor(nsize, w, h, l.cls[0][0].st.size, 1, width, height)) {
      fillMember(header[0], l.cls[0][0], "IAX1", kIax1, width, height, "No Header Information for IAX1 data");
      *type |= kIax1;
      ++nfmt;
    }
    // RGB needs exactly one red, green and blue member, all of the same size.
    if (asked(kRgb) && !ext2 && l.cls[2].size() == 1 && l.cls[3].size() == 1 && l.cls[4].size() == 1 &&
        l.cls[2][0].st.size == l.cls[3][0].st.size && l.cls[2][0].st.size == l.cls[4][0].st.size &&
        sizeFor(nsize, w, h, l.cls[2][0].st.size, 1, width, height)) {
      static const char* const kInfo[3] = {"Red Member - No Header Information for RGB data",
                                           "Green Member - No Header Information for RGB data",
                                           "Blue Member - No Header Information for RGB data"};
      static const char kLetter[3] = {'R', 'G', 'B'};
      for (int k = 0; k < 3; ++k) {
        fillMember(header[k], l.cls[2 + k][0], "RGB", kRgb, width, height, kInfo[k]);
        std::string nick = header[k].file_nick;
        // An 8-character nick loses its first character so the letter fits: "abcdefgh" becomes
        // "bcdefghR".
        if (nick.size() == 8) nick.erase(0, 1);
        copyText(header[k].file_nick, sizeof header[k].file_nick, nick + kLetter[k]);
      }
      // Every head points at the caller's three heads, so the pointers stay valid only as long as
      // that array.
      header[0].red = header[1].red = header[2].red = &header[0];
      header[0].green = header[1].green = header[2].green = &header[1];
      header[0].blue = header[1].blue = header[2].blue = &header[2];
      *type |= kRgb;
      ++nfmt;
    }
    // A base ending in a colour letter, such as "BR" with "BR.iax1", takes its size from "B.size",
    // whose listed name must match exactly in case.
    if (asked(kRgbMem) && !ext2 && l.cls[0].size() == 1 && !name.empty() &&
        std::strchr("rRgGbB", name.back()) != nullptr) {
      const Listing ml = listSet(dir, name.substr(0, name.size() - 1));
      const std::string sizeName = name.substr(0, name.size() - 1) + ".size";
      if (ml.cls[5].size() == 1 && ml.cls[5][0].st.filename == sizeName &&
          sizeFor(ml.nsize, ml.sw, ml.sh, l.cls[0][0].st.size, 1, width, height)) {
        const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(name.back())));
        const char* info = c == 'R'   ? "Red Member - No Header Information for RGB data"
                           : c == 'G' ? "Green Member - No Header Information for RGB data"
                                      : "Blue Member - No Header Information for RGB data";
        fillMember(header[0], l.cls[0][0], "RGBMEM", kRgbMem, width, height, info);
        *type |= kRgbMem;
        ++nfmt;
      }
    }
    // A single gray member that does not hold the pixels its size gives (a file cut short, or
    // the size of another picture): the person converting is told why there is no picture.
    for (const int c : {0, 1}) {
      // Only when nothing was found and both numbers are known; an explicit extension skips the
      // other kind.
      if (nfmt != 0 || nsize < 2 || w < 1 || h < 1 || l.cls[c].size() != 1 || (c == 0 ? ext2 : ext1))
        continue;
      // A 100 by 50 IAX2 member needs 10000 bytes.
      const int64_t need = int64_t{w} * h * (c + 1);
      if (l.cls[c][0].st.size != need)
        kmx::velloran::tellUser(
            8, "IAX: %s holds %ld bytes, not the %lld of %ld x %ld pixels its size gives.",
            l.cls[c][0].full.c_str(), l.cls[c][0].st.size, static_cast<long long>(need), w, h);
    }
  }
  if (!ext1 && !ext2 && (asked(kLtstm) || asked(kAfm))) {
    int found = 0;
    // The instrument file is the base name itself, with no extension.
    nfmt += instrument(dir + name, want, header[0], found);
    *type |= found;
  }
  // Three heads are described only for RGB; otherwise only header[0] holds a result.
  for (int k = 0; k < ((*type & kRgb) != 0 ? 3 : 1); ++k) describe(header[k]);
  return nfmt;
}

}  // namespace kmx::velloran::iax

namespace {

using namespace kmx::velloran::iax;

const module_marker kMarker = {__FILE__, "", __DATE__};

// pi comes first so a public_imageread pointer can be cast back to filedata; files holds one
// stream per plane and info_ptr the heads datafmt fills.
struct filedata {
  public_imageread pi;
  long width;
  long height;
  int nplanes;
  F_FILE* files[3];
  stm_head info_ptr[3];
};

filedata* dataOf(public_imageread* pi) { return reinterpret_cast<filedata*>(pi); }

int32_t rasterread_iax1(public_imageread* pi, unsigned char* buf, int32_t cnt, int32_t plane) {
  filedata* d = dataOf(pi);
  if (plane < 0 || plane >= d->nplanes || d->files[plane] == nullptr || cnt <= 0) return 0;
  // Reads continue from the plane's stream position; a failed read returns 0 rather than a
  // negative count.
  return std::max(F_fread(buf, 1, cnt, d->files[plane]), 0);
}

image_page* position_iax1(public_imageread* pi, int32_t page) {
  filedata* d = dataOf(pi);
  // Any page number is served as the single page after the warning.
  if (page != 0) {
    Iutprintf(kMarker, 4, "Warning: IAX files have only one page.\n");
    Iutprintf(kMarker, 4, "Request for Page %d ignored, Page 1 returned.\n", static_cast<int>(page));
  }
  image_page& up = d->pi.userpage;
  up.type = static_cast<int16_t>(d->pi.image_code);
  up.subtype = 1;
  up.plane = 0;
  up.color = 1;
  up.length = 0;
  up.nplanes = static_cast<int16_t>(d->nplanes);
  int64_t fpos[3] = {};
  kmx::velloran::InitPagePlanes(up, d->nplanes == 3 ? IMAGE_MODEL_RGB : IMAGE_MODEL_GRAY, d->width, d->height,
                                fpos);
  for (int p = 0; p < d->nplanes; ++p)
    if (d->files[p] == nullptr || F_fseek(d->files[p], 0, 0) != 0) return nullptr;
  return &up;
}

int32_t close_iax1(public_imageread* pi) {
  filedata* d = dataOf(pi);
  // Streams are nulled as closed, so this works on a reader left half open by index_iax1file's
  // failure path.
  for (F_FILE*& f : d->files)
    if (f != nullptr) {
      F_fclose(f);
      f = nullptr;
    }
  IrdFreePublic(pi);
  delete d;
  return 0;
}

// Reads the 16-bit member of head h (open as f) and returns a temporary stream of its
// values stretched to bytes, top row first; nullptr on failure.
F_FILE* stretch16(const stm_head& h, F_FILE* f, long width, long height) {
  // Instrument data are big-endian and bottom row first; IAX2 values stay in machine order and row
  // order.
  const bool big = (h.file_type & (kLtstm | kAfm)) != 0;
  // The size is checked against the allocation limit before the vectors are made.
  if (VelrAllocOk("index_iax1file", int64_t{width} * height * 2) != 0) return nullptr;
  if (F_fseek(f, h.header_bytes, 0) != 0) return nullptr;
  std::vector<uint16_t> values(static_cast<size_t>(width) * static_cast<size_t>(height));
  std::vector<unsigned char> row(static_cast<size_t>(2 * width));
  uint16_t lo = 0xFFFF;
  uint16_t hi = 0;
  for (long y = 0; y < height; ++y) {
    const int got = F_fread(row.data(), 1, static_cast<int>(row.size()), f);
    if (got != static_cast<int>(row.size())) {
      Iutprintf(kMarker, 4, "Error reading data: %d\n", std::max(got, 0));
      Iutprintf(kMarker, 4, "File %s Record number %d\n", h.file_name, static_cast<int>(y));
      return nullptr;
    }
    // Instrument rows go to the mirrored row so the result is top row first.
    const long to = big ? height - 1 - y : y;
    uint16_t* out = values.data() + static_cast<size_t>(to) * static_cast<size_t>(width);
    std::memcpy(out, row.data(), row.size());
    if (big) swap_bytes(out, width);
    for (long x = 0; x < width; ++x) {
      lo = std::min(lo, out[x]);
      hi = std::max(hi, out[x]);
    }
  }
  std::vector<unsigned char> bytes(values.size());
  // With lo 100 and hi 1100, a value of 600 becomes lround(127.5), that is 128; equal values give
  // span 0 and every byte 0.
  const double span = hi > lo ? static_cast<double>(hi - lo) : 0.0;
  for (size_t i = 0; i < values.size(); ++i)
    bytes[i] = span > 0 ? static_cast<unsigned char>(std::lround((values[i] - lo) * 255.0 / span)) : 0;
  Iutprintf(kMarker, 0, "Data with range %d to %d reranged to 0 to 255\n", static_cast<int>(lo),
            static_cast<int>(hi));
  F_FILE* tmp = F_tmpfile();
  if (tmp == nullptr) {
    Iutprintf(kMarker, 4, "Open failed for temporary file\n");
    return nullptr;
  }
  if (F_fwrite(bytes.data(), 1, static_cast<int>(bytes.size()), tmp) != static_cast<int>(bytes.size())) {
    Iutprintf(kMarker, 4, "Write to temporary file failed\n");
    F_fclose(tmp);
    return nullptr;
  }
  return tmp;
}

}  // namespace

extern "C" KMX_API public_imageread* index_iax1file(const image_table* it, const char* filename) noexcept {
  if (it == nullptr || filename == nullptr) return nullptr;
  auto* d = new (std::nothrow) filedata{};
  if (d == nullptr) return nullptr;
  IrdInitPublic(&d->pi, it);
  d->pi.fileread = rasterread_iax1;
  d->pi.filepos = position_iax1;
  d->pi.fileend = close_iax1;
  std::string base = filename;
  // Only ".iax1" is stripped; any other extension is left for file_parseext to split off.
  if (endsWithNoCase(base, ".iax1")) base.erase(base.size() - 5);
  d->pi.filename = kmx::velloran::CopyName(base.c_str());  // freed by IrdFreePublic
  // close_iax1 deletes d, so nothing may touch d after fail is called.
  auto fail = [&](const char* why) -> public_imageread* {
    if (why != nullptr) Iutprintf(kMarker, 4, "%s", why);
    F_perror("irdiax1(perror)");
    close_iax1(&d->pi);
    Iutprintf(kMarker, 4, "irdiax1 found no image data for file %s\n", filename);
    return nullptr;
  };
  if (d->pi.filename == nullptr) return fail(nullptr);
  int type = 0;
  int nfmt = datafmt(base.c_str(), &type, d->info_ptr);
  // When several kinds fit, the first in kPriority is kept and datafmt runs again with only that
  // bit, so the heads describe that kind alone; a set with both B.iax1 and B.iax2 opens as IAX1.
  if (nfmt > 1) {
    static const int kPriority[6] = {kRgb, kIax1, kRgbMem, kIax2, kLtstm, kAfm};
    for (int bit : kPriority)
      if ((type & bit) != 0) {
        type = bit;
        break;
      }
    nfmt = datafmt(base.c_str(), &type, d->info_ptr);
  }
  // A result of 0, -1, or still more than one fails.
  if (nfmt != 1) {
    Iutprintf(kMarker, 4, "No unique IAX related file found. nfmt = %d\n", nfmt);
    return fail(nullptr);
  }
  // Only RGB has three planes; a single colour member is read as one plane.
  d->nplanes = type == kRgb ? 3 : 1;
  d->width = d->info_ptr[0].ncols;
  d->height = d->info_ptr[0].nrows;
  if (VelrPlaneOk("index_iax1file", d->width, d->height, 1) != 0) return fail(nullptr);
  d->pi.maxplanes = d->nplanes;
  d->pi.pagecount = 1;
  for (int p = 0; p < d->nplanes; ++p) {
    const stm_head& h = d->info_ptr[p];
    d->files[p] = F_fopen(h.file_name, "rb");
    if (d->files[p] == nullptr) {
      Iutprintf(kMarker, 4, "Open failed for file %s\n", h.file_name);
      return fail(nullptr);
    }
    Iutprintf(kMarker, 0, "Read file %s   %d by %d   %s\n", h.file_name, static_cast<int>(d->width),
              static_cast<int>(d->height), h.file_format);
    // Each 16-bit member is replaced by its stretched byte stream, and the original stream is
    // closed whether or not stretching worked.
    if ((h.file_type & (kIax2 | kLtstm | kAfm)) != 0) {
      F_FILE* tmp = stretch16(h, d->files[p], d->width, d->height);
      F_fclose(d->files[p]);
      d->files[p] = tmp;
      if (tmp == nullptr) return fail(nullptr);
    }
  }
  return &d->pi;
}
