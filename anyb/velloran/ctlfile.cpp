// ctlfile.cpp: control files (row "control"): a text file that assembles a multi-page
// document from pages of other image files and attaches named text values (tags) to the
// document and to each page; and the tag and page-name lookups of any reader
// (IrdGetValue, GetPageName, GetPageNumber).
//
// Opening parses the whole file into a list of sub-files and a list of pages. Positioning
// opens the sub-file that holds the page (at most one sub-file reader is open at a time)
// and presents its page as the control reader's own. A control file that names itself,
// or control files that name each other, would open readers without end: positioning
// refuses sub-files nested deeper than kMaxNesting.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "format_common_int.h"
#include "formats_int.h"
#include "image_limits.h"
#include "nvenv.h"

namespace {

const module_marker kMarker = {__FILE__, "", __DATE__};

// Lines are read with fgets limited to kLineChars+1 bytes into a buffer one byte larger, so the
// text of a line plus its newline and terminator always fit.
constexpr int kLineChars = 4999;
// Both parse arrays start at 100 entries and grow by 100 at a time; grow zeroes the new entries,
// so a new page's env starts out null.
constexpr int kGrowBy = 100;
constexpr int kDefaultTypeChars = 8;
// Checked against the shared nesting counter in ctl_position: for a control file that names
// itself, eight levels of positioning go ahead, the ninth is refused, and the null result travels
// back up the chain.
constexpr int kMaxNesting = 8;
constexpr const char* kSeparators = " \t\r\n";

enum ctl_kw_enum {
  ctl_kw_unknown = 0,
  ctl_kw_comment = 1,
  ctl_kw_default_image_type = 2,
  ctl_kw_file_name = 3,
  ctl_kw_active_page_range = 4,
  ctl_kw_page_name = 5
};

// One entry per filename line. The path, which is made absolute for names starting with '.', is
// malloc'd. The image_type is a row index, or -4 when no row fits. The ird is open only while this
// is the current sub-file; freeArrays releases the path and any open reader.
struct SubfileInfo {
  char* filename;
  int32_t image_type;
  F_FILE* file;
  public_imageread* ird;
  nv_env* env;
};

// The subfile_index is the page's slot in the sub-file array, and subfile_pagenum is its
// zero-based page there. The env holds the page's tags and stays null until a tag is set for the
// page.
struct PageInfo {
  int32_t subfile_index;
  int32_t subfile_pagenum;
  nv_env* env;
};

// The pi member must come first, because dataOf casts a public_imageread pointer straight to this
// record. The current_* members name the page and the sub-file whose reader is open, and env holds
// the tags set before the first filename line.
struct filedata {
  public_imageread pi;
  F_FILE* file;
  SubfileInfo* si_array;
  int32_t si_cnt;
  PageInfo* pi_array;
  int32_t pagecount;
  char* path_prefix;
  int32_t current_page;
  PageInfo* current_pip;
  SubfileInfo* current_sip;
  nv_env* env;
};

// Sub-file positionings in progress (a control file inside a control file ...).
int nesting = 0;

// Valid only for readers made by index_ctlfile; the lookup functions test filepos == ctl_position
// before they call it.
filedata* dataOf(public_imageread* pi) { return reinterpret_cast<filedata*>(pi); }

// Returns a malloc'd copy that the caller releases with free, or null when allocation fails.
char* copyOf(const char* s) {
  const size_t n = std::strlen(s) + 1;
  auto* c = static_cast<char*>(std::malloc(n));
  if (c != nullptr) std::memcpy(c, s, n);
  return c;
}

// The parser's state while it reads one file.
struct Parser {
  const char* name;
  SubfileInfo* si = nullptr;
  PageInfo* pg = nullptr;
  int32_t si_room = 0;
  int32_t pg_room = 0;
  // An index of -1 means nothing is filled yet. Tags seen while pg_last is -1 go to *docenv, the
  // caller's document tags.
  int32_t si_last = -1;
  int32_t pg_last = -1;
  nv_env** docenv;
  std::string dir;  // the control file's directory, with its separator
  char defaulttype[kDefaultTypeChars + 1] = {};
};

// The realloc happens only after VelrAllocOk accepts the new byte count. On any failure the old
// array and room are left as they were, so the caller can still free what was filled.
bool grow(void** array, int32_t* room, size_t entry) {
  if (VelrAllocOk("ReadControlFile", static_cast<int64_t>(*room + kGrowBy) * static_cast<int64_t>(entry)) !=
      0)
    return false;
  void* n = std::realloc(*array, static_cast<size_t>(*room + kGrowBy) * entry);
  if (n == nullptr) return false;
  std::memset(static_cast<char*>(n) + static_cast<size_t>(*room) * entry, 0, kGrowBy * entry);
  *array = n;
  *room += kGrowBy;
  return true;
}

// A name starting with "./" or ".\" loses those two characters and is placed in the control file's
// directory, so "./a.tif" in "d/x.ctl" becomes "d/a.tif". Other names starting with '.', such as
// "../a.tif", are only prefixed. All other names are kept as written.
void CtlSetFileName(Parser& p, const char* token) {
  std::string name = token;
  if (name[0] == '.') {
    if (name.size() > 1 && (name[1] == '/' || name[1] == '\\')) name = name.substr(2);
    name = p.dir + name;
  }
  // A defaulttype line seen earlier decides the row. Without one, the row is guessed from the
  // name, then the "tif" row is tried, and -4 remains when every lookup fails.
  int32_t type = -4;
  if (p.defaulttype[0] != '\0') {
    type = IrdTypeIndex(nullptr, p.defaulttype);
    if (type < 0) type = -4;
  } else {
    type = IrdTypeIndex(name.c_str(), nullptr);
    if (type < 0) type = IrdTypeIndex(nullptr, "tif");
    if (type < 0) type = -4;
  }
  char* owned = copyOf(name.c_str());
  // If the copy cannot be allocated, the whole line is dropped and no page is added.
  if (owned == nullptr) return;
  // Only this function adds entries, and it always adds one sub-file and one page together, so
  // both indexes stay equal. A file named on two lines gets two entries, each with its own reader.
  ++p.si_last;
  p.si[p.si_last] = SubfileInfo{owned, type, nullptr, nullptr, nullptr};
  ++p.pg_last;
  p.pg[p.pg_last] = PageInfo{p.si_last, 0, nullptr};
}

// Sets the page within the latest filename's file. The number is one-based and converted to
// zero-based: "3" gives 2, "3-5" also gives 2, and a token not starting with a digit gives -1. A
// line before any filename line is ignored.
void CtlSetActivePageRange(Parser& p, const char* token) {
  if (p.pg_last < 0) return;
  p.pg[p.pg_last].subfile_pagenum = std::atoi(token) - 1;
}

// Tags are attached to the latest page, or to the document before the first filename line.
// SetValue is called for every tag line, including repeats of the same name.
void CtlSetTagValue(Parser& p, const char* name, const char* value) {
  if (p.pg_last >= 0) {
    PageInfo& pg = p.pg[p.pg_last];
    if (pg.env == nullptr) pg.env = NewEnv();
    SetValue(pg.env, name, value);
    Iutprintf(kMarker, 0, "Page(%d): Set %s=%s\n", p.pg_last, name, value);
  } else {
    if (*p.docenv == nullptr) *p.docenv = NewEnv();
    SetValue(*p.docenv, name, value);
    Iutprintf(kMarker, 0, "Doc: Set %s=%s\n", name, value);
  }
}

// Only the first word after the keyword is used, so "pagename Cover sheet" names the page "Cover".
// A tag line such as "title Cover sheet" keeps the whole rest of the line.
void CtlSetPageName(Parser& p, const char* token) { CtlSetTagValue(p, "pagename", token); }

void CtlSetDefaultImageType(Parser& p, const char* token) {
  // At most 8 characters are kept: a longer name is cut, and names no row unless its
  // first 8 characters do.
  std::strncpy(p.defaulttype, token, kDefaultTypeChars);
  p.defaulttype[kDefaultTypeChars] = '\0';
}

// The next token of the line at *at, or null; *at moves past it.
char* nextToken(char** at) {
  // The token is ended in place with a NUL, and *at moves past that NUL. When the token ends the
  // line, *at is left on the terminator, so the next call returns null.
  char* s = *at + std::strspn(*at, kSeparators);
  if (*s == '\0') return nullptr;
  char* e = s + std::strcspn(s, kSeparators);
  if (*e != '\0') *e++ = '\0';
  *at = e;
  return s;
}

// The counts say how many leading entries are filled. Null arrays are skipped, and free(nullptr)
// is harmless.
void freeArrays(SubfileInfo* si, int32_t nsi, PageInfo* pg, int32_t npg) {
  for (int32_t i = 0; i < nsi && si != nullptr; ++i) {
    std::free(si[i].filename);
    if (si[i].ird != nullptr) IrdClose(si[i].ird);
    DeleteEnv(si[i].env);
  }
  for (int32_t i = 0; i < npg && pg != nullptr; ++i) DeleteEnv(pg[i].env);
  std::free(si);
  std::free(pg);
}

// The page index is zero-based into the page list. The sub-file's reader is opened on first use
// and reused while its pages are positioned in turn.
image_page* ctl_position(public_imageread* pi, int32_t page) {
  filedata* d = dataOf(pi);
  if (page < 0 || page >= d->pagecount) return nullptr;
  PageInfo* pip = &d->pi_array[page];
  SubfileInfo* sip = &d->si_array[pip->subfile_index];
  // Moving to a page of another sub-file closes the previous sub-file's reader first, so at most
  // one sub-file reader stays open.
  if (d->current_sip != nullptr && d->current_sip != sip && d->current_sip->ird != nullptr) {
    IrdClose(d->current_sip->ird);
    d->current_sip->ird = nullptr;
  }
  if (nesting >= kMaxNesting) {
    Iutprintf(kMarker, 8, "Control files nested deeper than %d at %s.\n", kMaxNesting, sip->filename);
    return nullptr;
  }
  // The counter covers both IrdOpen and IrdPosition, since either can re-enter ctl_position when
  // the sub-file is itself a control file.
  ++nesting;
  image_page* sub = nullptr;
  if (sip->ird == nullptr) sip->ird = IrdOpen(sip->filename, sip->image_type);
  if (sip->ird == nullptr) {
    Iutprintf(kMarker, 8, "IrdOpen failed for subfile %s.\n", sip->filename);
  } else {
    // The current_* members change only when the sub-file opens. If IrdPosition then fails they
    // still point at this page, and ctl_read reads from its reader.
    d->current_page = page;
    d->current_pip = pip;
    d->current_sip = sip;
    sub = IrdPosition(sip->ird, pip->subfile_pagenum);
  }
  --nesting;
  if (sub == nullptr) return nullptr;
  // The sub-reader's page description is copied whole, and then its type and plane fields are
  // replaced with the control reader's own.
  image_page& up = d->pi.userpage;
  up = *sub;
  up.type = static_cast<int16_t>(d->pi.image_code);
  up.subtype = 1;
  up.plane = 0;
  up.color = 1;
  up.initial.model = -99;
  Iutprintf(kMarker, 0, "Pg#%d, GetPageNum(\"%s\")=%d, Src=%s, SrcPg#%d\n", page, GetPageName(pi, page),
            GetPageNumber(pi, GetPageName(pi, page)), sip->filename, pip->subfile_pagenum);
  return &up;
}

// Reads are passed to the current sub-file's reader after selecting the plane there. Without a
// current reader, or when IrdSetPlane fails, the result is 0 bytes.
int32_t ctl_read(public_imageread* pi, unsigned char* buffer, int32_t cnt, int32_t plane) {
  filedata* d = dataOf(pi);
  if (d->current_sip == nullptr || d->current_sip->ird == nullptr) return 0;
  if (IrdSetPlane(d->current_sip->ird, plane) == nullptr) return 0;
  return IrdRead(d->current_sip->ird, buffer, cnt);
}

// Also used on half-built readers from index_ctlfile; those have their counts set to zero, so
// freeArrays walks no entries.
int32_t ctl_close(public_imageread* pi) {
  filedata* d = dataOf(pi);
  IrdFreePublic(pi);
  if (d->file != nullptr) F_fclose(d->file);
  freeArrays(d->si_array, d->si_cnt, d->pi_array, d->pagecount);
  DeleteEnv(d->env);
  std::free(d->path_prefix);
  delete d;
  return 0;
}

}  // namespace

extern "C" {

// Returns the length up to and including the last '/' or '\', whichever comes later: "a/b\c.ctl"
// gives 4. A path without either, or a null path, gives 0.
int32_t GetPathLen(const char* path) noexcept {
  if (path == nullptr) return 0;
  const char* s = std::strrchr(path, '/');
  const char* b = std::strrchr(path, '\\');
  if (b != nullptr && (s == nullptr || b > s)) s = b;
  return s != nullptr ? static_cast<int32_t>(s - path + 1) : 0;
}

// The match is exact and case-sensitive, and "*" must be the whole first token. "*note" or
// "Filename" therefore count as unknown and become tag names.
int32_t CtlTokenClassify(const char* token) noexcept {
  if (std::strcmp(token, "*") == 0) return ctl_kw_comment;
  if (std::strcmp(token, "defaultimagetype") == 0) return ctl_kw_default_image_type;
  if (std::strcmp(token, "filename") == 0) return ctl_kw_file_name;
  if (std::strcmp(token, "activepagerange") == 0) return ctl_kw_active_page_range;
  if (std::strcmp(token, "pagename") == 0) return ctl_kw_page_name;
  return ctl_kw_unknown;
}

// Parses the control file on f; 0 and the arrays handed over, or -1.
int32_t ReadControlFile(F_FILE* f, public_imageread* pi, void** si_out, int32_t* si_cnt, void** pg_out,
                        int32_t* pg_cnt, nv_env** docenv) noexcept {
  // The reader's filename both labels messages and supplies the directory for "./" names. Without
  // one, dir stays empty.
  const char* name = pi != nullptr && pi->filename != nullptr ? pi->filename : "ReadControlFile";
  if (f == nullptr) {
    Iutprintf(kMarker, 8, "%s: NULL file ptr", name);
    return -1;
  }
  try {
    Parser p;
    p.name = name;
    p.docenv = docenv;
    p.dir.assign(name, static_cast<size_t>(GetPathLen(name)));
    if (!grow(reinterpret_cast<void**>(&p.si), &p.si_room, sizeof(SubfileInfo)) ||
        !grow(reinterpret_cast<void**>(&p.pg), &p.pg_room, sizeof(PageInfo))) {
      Iutprintf(kMarker, 8, "%s: Out of memory.\n", name);
      freeArrays(p.si, 0, p.pg, 0);
      return -1;
    }
    // A static buffer, shared by every parse.
    static char line[kLineChars + 2];
    while (F_fgets(line, kLineChars + 1, f) != nullptr) {
      // A longer line keeps its first 4999 characters; the rest is passed over.
      if (std::strchr(line, '\n') == nullptr) {
        int c;
        while ((c = F_fgetc(f)) != EOF && c != '\n') {
        }
      }
      char* at = line;
      char* first = nextToken(&at);
      if (first == nullptr) continue;
      const int32_t kw = CtlTokenClassify(first);
      if (kw == ctl_kw_comment) continue;
      if (kw == ctl_kw_unknown) {
        // For an unknown keyword the value is the rest of the line with outer separators trimmed:
        // "title  Scan set \r\n" sets title to "Scan set". A keyword alone sets an empty value.
        char* value = at + std::strspn(at, kSeparators);
        size_t n = std::strlen(value);
        while (n > 0 && std::strchr(kSeparators, value[n - 1]) != nullptr) value[--n] = '\0';
        CtlSetTagValue(p, first, value);
      } else {
        char* arg = nextToken(&at);
        if (arg == nullptr) {
          Iutprintf(kMarker, 8, "%s: Syntax error in control file.\n", name);
          Iutprintf(kMarker, 8, "Expected filename after %s.  Statement ignored.\n", first);
        } else if (kw == ctl_kw_default_image_type) {
          CtlSetDefaultImageType(p, arg);
        } else if (kw == ctl_kw_file_name) {
          CtlSetFileName(p, arg);
        } else if (kw == ctl_kw_active_page_range) {
          CtlSetActivePageRange(p, arg);
        } else {
          CtlSetPageName(p, arg);
        }
      }
      // Growing after a line whenever the last index reaches room-1 keeps a free slot for the next
      // filename line. With room 100, filling index 99 grows both arrays to 200 before the next
      // line is read.
      if (p.si_last >= p.si_room - 1) {
        if (!grow(reinterpret_cast<void**>(&p.si), &p.si_room, sizeof(SubfileInfo))) {
          Iutprintf(kMarker, 8, "%s: Out of memory.\n", name);
          freeArrays(p.si, p.si_last + 1, p.pg, p.pg_last + 1);
          return -1;
        }
        Iutprintf(kMarker, 0, "%s: Enlarged subfile array to %d items.\n", name, p.si_room);
      }
      if (p.pg_last >= p.pg_room - 1) {
        if (!grow(reinterpret_cast<void**>(&p.pg), &p.pg_room, sizeof(PageInfo))) {
          Iutprintf(kMarker, 8, "%s: Out of memory.\n", name);
          freeArrays(p.si, p.si_last + 1, p.pg, p.pg_last + 1);
          return -1;
        }
        Iutprintf(kMarker, 0, "%s: Enlarged pageinfo array to %d items.\n", name, p.pg_room);
      }
    }
    // A file with tags but no filename line is refused.
    if (p.si_last < 0) {
      Iutprintf(kMarker, 8, "%s: Empty file\n", name);
      freeArrays(p.si, 0, p.pg, 0);
      return -1;
    }
    *si_out = p.si;
    *si_cnt = p.si_last + 1;
    *pg_out = p.pg;
    *pg_cnt = p.pg_last + 1;
    return 0;
  } catch (const std::bad_alloc&) {
    Iutprintf(kMarker, 8, "%s: Out of memory.\n", name);
    return -1;
  }
}

KMX_API public_imageread* index_ctlfile(const image_table* it, const char* filename) noexcept {
  if (it == nullptr || filename == nullptr) return nullptr;
  F_FILE* f = nullptr;
  auto* d = kmx::velloran::OpenReader<filedata>(it, filename, "r", f);
  if (d == nullptr) return nullptr;
  // The callbacks and filename are set before parsing so that ctl_close can undo a failed open.
  d->pi.fileread = ctl_read;
  d->pi.filepos = ctl_position;
  d->pi.fileend = ctl_close;
  d->file = f;
  d->pi.filename = copyOf(filename);  // freed by IrdFreePublic
  void* si = nullptr;
  void* pg = nullptr;
  if (d->pi.filename == nullptr ||
      ReadControlFile(f, &d->pi, &si, &d->si_cnt, &pg, &d->pagecount, &d->env) != 0) {
    // A parse failure has already freed the arrays it built, so the counts are cleared to keep
    // ctl_close from walking them again.
    if (d->pi.filename != nullptr) Iutprintf(kMarker, 8, "syntax error in %s.\n", filename);
    d->pagecount = 0;
    d->si_cnt = 0;
    ctl_close(&d->pi);
    return nullptr;
  }
  d->si_array = static_cast<SubfileInfo*>(si);
  d->pi_array = static_cast<PageInfo*>(pg);
  d->pi.maxplanes = 6;
  d->pi.pagecount = d->pagecount;
  // With no current page, the first ctl_position always opens a sub-file.
  d->current_page = -1;
  return &d->pi;
}

// The merged reader's image1 (merge.cpp), or null for other readers.
public_imageread* MergeImage1(public_imageread* ird) noexcept;

// Returns a malloc'd copy that the caller frees, or null.
KMX_API char* IrdGetValue(public_imageread* ird, int32_t page, const char* name) noexcept {
  if (ird == nullptr) {
    Iutprintf(kMarker, 8, "%s: NULL parameter.\n", "IrdGetValue");
    return nullptr;
  }
  if (page < 0 || page >= ird->pagecount) {
    Iutprintf(kMarker, 8, "%s: page %d out of range - only %d pages in image.\n", "IrdGetValue", page,
              ird->pagecount);
    return nullptr;
  }
  if (name == nullptr) return nullptr;
  if (ird->filepos == ctl_position) {
    filedata* d = dataOf(ird);
    const char* v = nullptr;
    // A page's own tag wins over the document tag of the same name.
    if (d->pi_array[page].env != nullptr) v = GetValue(d->pi_array[page].env, name, nullptr);
    if (v == nullptr && d->env != nullptr) v = GetValue(d->env, name, nullptr);
    return v != nullptr ? copyOf(v) : nullptr;
  }
  // A merged reader answers with its image1's tags for the same page number.
  if (public_imageread* image1 = MergeImage1(ird)) return IrdGetValue(image1, page, name);
  Iutprintf(kMarker, 0, "%s: returning NULL.  Non merged file.\n", "IrdGetValue");
  return nullptr;
}

// Returns a static buffer that the next call overwrites. Names longer than 19 characters are cut.
KMX_API char* GetPageName(public_imageread* ird, int32_t page) noexcept {
  static char pagename[20];
  if (ird == nullptr) {
    Iutprintf(kMarker, 8, "%s: NULL parameter.\n", "GetPageName");
    return nullptr;
  }
  if (page < 0 || page >= ird->pagecount) {
    Iutprintf(kMarker, 8, "%s: page %d out of range - only %d pages in image.\n", "GetPageName", page,
              ird->pagecount);
    return nullptr;
  }
  if (ird->filepos == ctl_position) {
    filedata* d = dataOf(ird);
    const char* v =
        d->pi_array[page].env != nullptr ? GetValue(d->pi_array[page].env, "pagename", nullptr) : nullptr;
    if (v != nullptr) {
      std::strncpy(pagename, v, sizeof pagename - 1);
      pagename[sizeof pagename - 1] = '\0';
      return pagename;
    }
  }
  // Readers without a pagename tag for the page get the one-based number as text: page 0 gives
  // "1".
  std::snprintf(pagename, sizeof pagename, "%d", page + 1);
  return pagename;
}

KMX_API int32_t GetPageNumber(public_imageread* ird, const char* page_name) noexcept {
  if (ird == nullptr) {
    Iutprintf(kMarker, 8, "GetPageName: NULL parameter.\n");
    return -1;
  }
  if (page_name == nullptr) {
    Iutprintf(kMarker, 8, "NULL page_name parameter.\n");
    return -1;
  }
  if (ird->filepos == ctl_position) {
    filedata* d = dataOf(ird);
    // The search is linear and the first page whose pagename matches exactly wins; pages without
    // that tag cannot match.
    for (int32_t p = 0; p < d->pagecount; ++p) {
      const char* v =
          d->pi_array[p].env != nullptr ? GetValue(d->pi_array[p].env, "pagename", nullptr) : nullptr;
      if (v != nullptr && std::strcmp(v, page_name) == 0) return p;
    }
    return -1;
  }
  char* end = nullptr;
  const long n = std::strtol(page_name, &end, 10);
  // For other readers the name must be a whole decimal number from 1 to pagecount: "3" gives 2,
  // while "3x" and "0" give -1.
  if (end == page_name || *end != '\0' || n < 1 || n > ird->pagecount) {
    Iutprintf(kMarker, 8, "Pagename %s invalid or out of range.\n", page_name);
    return -1;
  }
  return static_cast<int32_t>(n - 1);
}

}  // extern "C"
