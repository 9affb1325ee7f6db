// asciiread.cpp: the reader of plain text files as bilevel pages (rows "ascii", "text").
//
// Text is drawn with a built-in 20 x 34 font (ascfont_ras) into fax pages of 1728 x 2432
// pixels at 203 x 196 dots per inch: 64 lines of 80 characters, a character every 19
// pixels from a margin of 32, a line every 38 rows. One line-breaking rule serves the
// page count, the page marks and the drawing: a line ends at a line feed or after its
// last column; a tab moves to the next multiple of 8 and ends the line within the last 8
// columns. A wanted width or height sets the columns or lines of that reader only.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "formats_int.h"
#include "image_limits.h"

#define PAGE_HEIGHT 64
#define PAGE_WIDTH 79
#define LINE_HEIGHT 4
#define MARGIN 4
#define HRES_TO_USE 203
#define VRES_TO_USE 196
#define FONT_HEIGHT 34
#define FONT_WIDTH 20
#define NUM_CHARS 256

#define ASCFONT_Z10 0, 0, 0, 0, 0, 0, 0, 0, 0, 0
#define ASCFONT_Z100                                                                                      \
  ASCFONT_Z10, ASCFONT_Z10, ASCFONT_Z10, ASCFONT_Z10, ASCFONT_Z10, ASCFONT_Z10, ASCFONT_Z10, ASCFONT_Z10, \
      ASCFONT_Z10, ASCFONT_Z10
#define ASCFONT_CELL_PAD                                                                          \
  ASCFONT_Z100, ASCFONT_Z100, ASCFONT_Z100, ASCFONT_Z100, ASCFONT_Z100, ASCFONT_Z10, ASCFONT_Z10, \
      ASCFONT_Z10, ASCFONT_Z10, ASCFONT_Z10, ASCFONT_Z10, ASCFONT_Z10, 0, 0, 0, 0, 0, 0, 0, 0

// The built-in font: 128 cells of FONT_WIDTH x FONT_HEIGHT bytes, each using its first
// 102 bytes (34 rows of 3 bytes, most significant bit first, a set bit black).
extern "C" KMX_API const unsigned char ascfont_ras[128 * FONT_WIDTH * FONT_HEIGHT] = {
#include "../tools/ascfont_table.inc"
};

namespace {

const module_marker kMarker = {__FILE__, "", __DATE__};

constexpr int kPitch = FONT_WIDTH - 1;                 // pixels from one character to the next
constexpr int kLinePitch = FONT_HEIGHT + LINE_HEIGHT;  // rows from one line to the next
constexpr int kCellBytes = FONT_WIDTH * FONT_HEIGHT;

const char* user_defined_fontdir = nullptr;

struct filedata {
  public_imageread pi;
  std::vector<unsigned char> hold_buf;  // the page raster
  size_t buf_ptr;                       // delivery cursor
  const unsigned char* font;
  const unsigned char* font_start;
  int32_t from_file;
  int32_t font_len;
  int32_t width;  // page size last used; -1 at open
  int32_t height;
  int64_t total_cnt;  // bytes left to deliver; -1 after positioning
  int32_t first_pass;
  int32_t first_position;
  int32_t need_free;
  std::vector<long> page_mark;  // where each page's text starts
  F_FILE* file;
  int32_t columns;  // PAGE_WIDTH or the wanted width / 20
  int32_t lines;    // PAGE_HEIGHT or the wanted height / 38
  int32_t perLine;  // characters drawn on one line
};

filedata* dataOf(public_imageread* pi) { return reinterpret_cast<filedata*>(pi); }

// The line-breaking rule. feed() takes one character and tells whether it starts a new
// line and, when it is drawn, in which column.
struct LineBreaker {
  int32_t perLine;
  int32_t col = 0;
  bool lineStart = true;  // the next character starts a line
  int64_t lines = 0;      // lines started so far

  // Returns the column the character is drawn in, or -1 when it is not drawn (a line
  // feed). *span is the number of cells the character covers.
  int32_t feed(int c, int32_t* span) {
    if (lineStart) {
      lineStart = false;
      col = 0;
      ++lines;
    }
    *span = 0;
    if (c == '\n') {
      lineStart = true;
      return -1;
    }
    const int32_t at = col;
    if (c == '\t') {
      const int32_t next = (col / 8 + 1) * 8;
      if (next >= perLine) {
        *span = 1;
        lineStart = true;
        return at;
      }
      *span = next - col;
      col = next;
      return at;
    }
    *span = 1;
    if (++col >= perLine) lineStart = true;
    return at;
  }
};

// Counts the lines of the whole file and records where every lines-th line starts.
bool countLines(filedata* d, int32_t perLine, int32_t lines, int64_t* count, std::vector<long>* marks) {
  if (F_fseek(d->file, 0, 0) != 0) return false;
  LineBreaker lb{perLine};
  unsigned char buf[8192];
  long at = 0;
  try {
    if (marks != nullptr) marks->assign(1, 0);
    for (;;) {
      const int got = F_fread(buf, 1, static_cast<int>(sizeof buf), d->file);
      if (got <= 0) break;
      for (int i = 0; i < got; ++i, ++at) {
        const bool starts = lb.lineStart;
        int32_t span = 0;
        lb.feed(buf[i], &span);
        if (starts && marks != nullptr && lb.lines > 1 && (lb.lines - 1) % lines == 0) marks->push_back(at);
      }
    }
  } catch (...) {
    Iutprintf(kMarker, 12, "Out of memory\n");
    return false;
  }
  *count = lb.lines;
  return true;
}

// The characters drawn on one line for a page width: the columns asked for, no more than
// fit in the row, at least one.
int32_t charsPerLine(int32_t columns, int32_t width) {
  const int32_t fit = (width - MARGIN * 8 - FONT_WIDTH) / kPitch + 1;
  return std::max(1, std::min(columns + 1, fit));
}

int read_asciihead(F_FILE* /*f*/, filedata* d) {
  int64_t lines = 0;
  if (!countLines(d, charsPerLine(PAGE_WIDTH, 1728), PAGE_HEIGHT, &lines, nullptr)) {
    d->pi.pagecount = 0;
    return -1;
  }
  const int64_t pages = (lines + PAGE_HEIGHT - 1) / PAGE_HEIGHT;
  d->pi.pagecount = static_cast<int32_t>(std::min<int64_t>(pages, INT32_MAX));
  Iutprintf(kMarker, 0, "Pagecount is %d\n", d->pi.pagecount);
  return 0;
}

void read_font(filedata* d) {
  d->font = ascfont_ras;
  d->font_start = ascfont_ras;
  d->font_len = kCellBytes;
  d->from_file = 0;
}

image_page* position_ascii(public_imageread* pi, int32_t page) {
  filedata* d = dataOf(pi);
  const image_transform& want = d->pi.usrwant;
  int32_t width = 1728;
  d->columns = PAGE_WIDTH;
  if (want.width > 0) {
    width = want.width;
    d->columns = want.width / 20;
  }
  d->lines = PAGE_HEIGHT;
  int32_t height = kLinePitch * d->lines;
  if (want.height > 0) {
    Iutprintf(kMarker, 0, "Using usrwant.height of %d.  This may break the pagecount\n", want.height);
    height = want.height;
    d->lines = std::max(1, want.height / kLinePitch);
  }
  if (VelrPlaneOk("position_ascii", width, height, 1) != 0) return nullptr;
  const int32_t perLine = charsPerLine(d->columns, width);
  if (d->first_position != 0 || width != d->width || height != d->height || perLine != d->perLine) {
    int64_t count = 0;
    if (!countLines(d, perLine, d->lines, &count, &d->page_mark)) return nullptr;
    d->first_position = 0;
  }
  d->width = width;
  d->height = height;
  d->perLine = perLine;
  d->first_pass = 1;
  d->hold_buf.clear();
  d->hold_buf.shrink_to_fit();
  d->need_free = 0;
  d->total_cnt = -1;

  image_page& up = d->pi.userpage;
  up.type = static_cast<int16_t>(d->pi.image_code);
  up.subtype = 1;
  up.color = 1;
  up.nplanes = 1;
  up.plane = 0;
  up.length = 0;
  up.initial = image_transform{IMAGE_MODEL_BILEVEL, IMAGE_COMPRESS_NONE, 1, width,        height,
                               HRES_TO_USE,         VRES_TO_USE,         0, ZERO_ROTATION};
  // A page past the text (a page count made with other columns) draws blank.
  const long start =
      static_cast<size_t>(page) < d->page_mark.size() ? d->page_mark[static_cast<size_t>(page)] : -1;
  if (start >= 0 && F_fseek(d->file, start, 0) != 0) return nullptr;
  if (start < 0) F_fseek(d->file, 0, 2);
  return &up;
}

// Draws glyph c with its left edge at pixel x of the rows from top, clipped to the raster.
void drawGlyph(filedata* d, int c, int64_t x, int64_t top, int64_t rowBytes) {
  if (c <= 32 || c >= 127) return;  // blank cells
  const unsigned char* g = d->font + static_cast<size_t>(c) * d->font_len;
  for (int r = 0; r < FONT_HEIGHT; ++r) {
    const int64_t row = top + r;
    if (row >= d->height) return;
    const uint32_t bits = (uint32_t{g[3 * r]} << 16) | (uint32_t{g[3 * r + 1]} << 8) | g[3 * r + 2];
    if (bits == 0) continue;
    unsigned char* line = d->hold_buf.data() + row * rowBytes;
    for (int b = 0; b < FONT_WIDTH; ++b) {
      if ((bits & (1u << (23 - b))) == 0) continue;
      const int64_t px = x + b;
      if (px >= d->width) break;
      line[px >> 3] |= static_cast<unsigned char>(0x80 >> (px & 7));
    }
  }
}

bool drawPage(filedata* d) {
  const int64_t rowBytes = (int64_t{d->width} + 7) / 8;
  const int64_t size = rowBytes * d->height;
  if (VelrAllocOk("rasterread_ascii", size) != 0) return false;
  try {
    d->hold_buf.assign(static_cast<size_t>(size), 0);
  } catch (...) {
    Iutprintf(kMarker, 12, "Out of memory\n");
    return false;
  }
  d->need_free = 1;
  LineBreaker lb{d->perLine};
  unsigned char buf[4096];
  bool done = false;
  while (!done) {
    const int got = F_fread(buf, 1, static_cast<int>(sizeof buf), d->file);
    if (got <= 0) break;
    for (int i = 0; i < got && !done; ++i) {
      if (lb.lineStart && lb.lines >= d->lines) {
        done = true;
        break;
      }
      int32_t span = 0;
      const int32_t col = lb.feed(buf[i], &span);
      if (col < 0) continue;
      const int64_t top = (lb.lines - 1) * kLinePitch;
      drawGlyph(d, buf[i] == '\t' ? ' ' : buf[i], MARGIN * 8 + int64_t{col} * kPitch, top, rowBytes);
    }
  }
  d->total_cnt = size;
  d->buf_ptr = 0;
  return true;
}

int32_t rasterread_ascii(public_imageread* pi, unsigned char* buffer, int32_t count, int32_t /*plane*/) {
  filedata* d = dataOf(pi);
  if (d->first_pass != 0) {
    d->first_pass = 0;
    if (!drawPage(d)) {
      d->total_cnt = 0;
      return 0;
    }
  }
  if (count <= 0 || d->total_cnt <= 0) return 0;
  const auto n = static_cast<int32_t>(std::min<int64_t>(count, d->total_cnt));
  std::memcpy(buffer, d->hold_buf.data() + d->buf_ptr, static_cast<size_t>(n));
  d->buf_ptr += static_cast<size_t>(n);
  d->total_cnt -= n;
  return n;
}

int32_t close_ascii(public_imageread* pi) {
  filedata* d = dataOf(pi);
  if (d->file != nullptr) F_fclose(d->file);
  IrdFreePublic(pi);
  delete d;
  return 0;
}

}  // namespace

extern "C" KMX_API void SetFontDir(const char* dir) noexcept { user_defined_fontdir = dir; }

extern "C" KMX_API public_imageread* index_asciifile(const image_table* it, const char* filename) noexcept {
  if (it == nullptr || filename == nullptr) return nullptr;
  F_FILE* f = F_fopen(filename, "rb");
  if (f == nullptr) return nullptr;
  filedata* d = nullptr;
  try {
    d = new filedata{};
  } catch (...) {
    F_fclose(f);
    Iutprintf(kMarker, 12, "Out of memory\n");
    return nullptr;
  }
  IrdInitPublic(&d->pi, it);
  d->file = f;
  d->pi.fileread = rasterread_ascii;
  d->pi.filepos = position_ascii;
  d->pi.fileend = close_ascii;
  d->width = -1;
  d->height = -1;
  d->perLine = -1;
  d->first_position = 1;
  const size_t n = std::strlen(filename) + 1;
  d->pi.filename = static_cast<char*>(std::malloc(n));  // freed by IrdFreePublic
  if (d->pi.filename == nullptr) {
    Iutprintf(kMarker, 12, "Out of memory\n");
    close_ascii(&d->pi);
    return nullptr;
  }
  std::memcpy(d->pi.filename, filename, n);
  read_asciihead(f, d);
  read_font(d);
  return &d->pi;
}
