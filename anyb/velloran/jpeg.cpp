// jpeg.cpp: the reader and writer of JPEG (JFIF) files (row "jpeg"), through libjpeg.
//
// libjpeg reads from and writes to the library's filter streams through a source and a
// destination manager of our own. Its fatal errors return by longjmp to the operation in
// progress of the record that met them (each reader and writer record keeps its own jump
// buffer); the frames between setjmp and the libjpeg calls hold no C++ object with a
// destructor. The reader decodes scanlines as the planes are read and keeps only the rows
// that some plane has not read yet: a caller that reads the planes side by side (as the
// PNM writer does) holds a row or two, one that reads a whole plane first holds the image.
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "format_common_int.h"
#include "formats_int.h"
#include "image_limits.h"
#include "iutprintf_int.h"
#include "jpeg_int.h"
#include "pixelrows_int.h"

extern "C" {
#include <jerror.h>
#include <jpeglib.h>
}

namespace {

const module_marker kMarker = {__FILE__, "", __DATE__};

constexpr int kIoBytes = 4096;
// libjpeg's own working memory beyond the plane buffers.
constexpr long kLibjpegMemory = 256L << 20;

// ---- error manager ---------------------------------------------------------------------

// libjpeg's warnings that mean the data is damaged: a file cut short, a scan that stops at a
// marker or does not decode, bytes where a marker belongs. libjpeg goes on after them with
// made-up samples (gray, or garbage), which the reader does not hand out. Its other warnings
// (an unknown JFIF revision or Adobe transform, SOS parameters some encoders write) describe
// pictures that decode whole.
constexpr int kDamageWarnings[] = {JWRN_JPEG_EOF,    JWRN_HIT_MARKER,      JWRN_HUFF_BAD_CODE,
                                   JWRN_MUST_RESYNC, JWRN_EXTRANEOUS_DATA, JWRN_BOGUS_PROGRESSION};

// What a read returns after the rows of a page that ends early (damage or a libjpeg error),
// as for a file of any format cut short.
constexpr int32_t kEndedEarly = -8;

struct my_error_mgr {
  jpeg_error_mgr pub;
  jmp_buf setjmp_buffer;
  // The first damage warning met while decompressing: whether there was one, the scanline
  // libjpeg was at (the rows before it are intact) and libjpeg's text.
  bool damage;
  JDIMENSION damageRow;
  char damageText[JMSG_LENGTH_MAX];
};

void my_output_message(j_common_ptr cinfo) {
  char text[JMSG_LENGTH_MAX + 2];
  (*cinfo->err->format_message)(cinfo, text);
  size_t n = std::strlen(text);
  if (n >= 199) n = 198;  // the text and its newline fit 200 characters
  text[n] = '\n';
  text[n + 1] = '\0';
  Iutprintf(kMarker, 8, "%s", text);
}

// libjpeg's emit_message with the damage warnings noted: a warning is printed the first time
// (or with tracing on), as libjpeg's own does, and counted.
void my_emit_message(j_common_ptr cinfo, int msg_level) {
  jpeg_error_mgr* err = cinfo->err;
  if (msg_level >= 0) {
    if (err->trace_level >= msg_level) (*err->output_message)(cinfo);
    return;
  }
  if (err->num_warnings == 0 || err->trace_level >= 3) (*err->output_message)(cinfo);
  err->num_warnings++;
  auto* mine = reinterpret_cast<my_error_mgr*>(err);
  if (!cinfo->is_decompressor || mine->damage) return;
  for (const int code : kDamageWarnings) {
    if (code != err->msg_code) continue;
    mine->damage = true;
    mine->damageRow = reinterpret_cast<j_decompress_ptr>(cinfo)->output_scanline;
    (*err->format_message)(cinfo, mine->damageText);
    return;
  }
}

[[noreturn]] void my_error_exit(j_common_ptr cinfo) {
  (*cinfo->err->output_message)(cinfo);
  auto* err = reinterpret_cast<my_error_mgr*>(cinfo->err);
  std::longjmp(err->setjmp_buffer, 1);
}

void installErrors(my_error_mgr* e) {
  jpeg_std_error(&e->pub);
  e->pub.error_exit = my_error_exit;
  e->pub.output_message = my_output_message;
  e->pub.emit_message = my_emit_message;
  e->damage = false;
  e->damageRow = 0;
  e->damageText[0] = '\0';
}

// ---- source manager over a filter stream ------------------------------------------------

struct stream_src {
  jpeg_source_mgr pub;
  F_FILE* file;
  bool started;
  JOCTET buffer[kIoBytes];
};

void src_init(j_decompress_ptr cinfo) { reinterpret_cast<stream_src*>(cinfo->src)->started = true; }

boolean src_fill(j_decompress_ptr cinfo) {
  auto* s = reinterpret_cast<stream_src*>(cinfo->src);
  int n = F_fread(s->buffer, 1, kIoBytes, s->file);
  if (n <= 0) {
    if (s->started && s->pub.bytes_in_buffer == 0 && s->pub.next_input_byte == nullptr)
      ERREXIT(cinfo, JERR_INPUT_EMPTY);
    // A stream that ends early gets an end-of-image marker, as libjpeg's stdio source
    // does: the rest of the image is filled and a warning reported.
    WARNMS(cinfo, JWRN_JPEG_EOF);
    s->buffer[0] = 0xFF;
    s->buffer[1] = JPEG_EOI;
    n = 2;
  }
  s->pub.next_input_byte = s->buffer;
  s->pub.bytes_in_buffer = static_cast<size_t>(n);
  return TRUE;
}

void src_skip(j_decompress_ptr cinfo, long count) {
  auto* s = reinterpret_cast<stream_src*>(cinfo->src);
  if (count <= 0) return;
  while (count > static_cast<long>(s->pub.bytes_in_buffer)) {
    count -= static_cast<long>(s->pub.bytes_in_buffer);
    (void)src_fill(cinfo);
  }
  s->pub.next_input_byte += count;
  s->pub.bytes_in_buffer -= static_cast<size_t>(count);
}

void src_term(j_decompress_ptr) {}

// ---- destination manager over a filter stream -------------------------------------------

struct stream_dest {
  jpeg_destination_mgr pub;
  F_FILE* file;
  JOCTET buffer[kIoBytes];
};

void dest_init(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<stream_dest*>(cinfo->dest);
  d->pub.next_output_byte = d->buffer;
  d->pub.free_in_buffer = kIoBytes;
}

boolean dest_empty(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<stream_dest*>(cinfo->dest);
  if (F_fwrite(d->buffer, 1, kIoBytes, d->file) != kIoBytes) ERREXIT(cinfo, JERR_FILE_WRITE);
  d->pub.next_output_byte = d->buffer;
  d->pub.free_in_buffer = kIoBytes;
  return TRUE;
}

void dest_term(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<stream_dest*>(cinfo->dest);
  const int n = kIoBytes - static_cast<int>(d->pub.free_in_buffer);
  if (n > 0 && F_fwrite(d->buffer, 1, n, d->file) != n) ERREXIT(cinfo, JERR_FILE_WRITE);
  F_fflush(d->file);
}

// ---- reader -----------------------------------------------------------------------------

struct filedata {
  public_imageread pi;
  F_FILE* file;
  long streamStart;  // offset of the JPEG data in the file, where a second decoding starts
  bool first_pos;    // the header has not been read yet
  bool started;      // decompression was started
  bool ended;        // the page ends early (damage or a libjpeg error): no more rows are decoded
  bool created;      // the decompression object exists
  image_transform it;
  int64_t bytestotalinbuffer[IMAGE_MAX_PLANES];  // samples of each plane
  int64_t bytesleftinbuffer[IMAGE_MAX_PLANES];   // samples of each plane not read yet
  // Decoded rows firstRow .. firstRow + rowsIn - 1, samples interleaved as libjpeg
  // delivers them, from row `head` of the window on; room for windowRows rows (malloc'ed).
  // Rows every plane has read are dropped by moving head on; the live rows move down to
  // the window's start only when the window is full and at least as many rows are dropped
  // as live, so every decoded row is moved at most once on average.
  unsigned char* window;
  int64_t windowRows;
  int64_t head;
  int64_t firstRow;
  int64_t rowsIn;
  int64_t peakRows;  // the most rows the window held at once on this page
  int32_t numplanes;
  my_error_mgr jerr;
  stream_src src;
  jpeg_decompress_struct cinfo;
};

filedata* dataOf(public_imageread* pi) { return reinterpret_cast<filedata*>(pi); }

int start_JPEG_file(filedata* d) {
  d->cinfo.err = &d->jerr.pub;
  installErrors(&d->jerr);
  if (setjmp(d->jerr.setjmp_buffer)) {
    Iutprintf(kMarker, 4, "JPEG initialization failed.\n");
    return -1;
  }
  jpeg_create_decompress(&d->cinfo);
  d->created = true;
  d->cinfo.mem->max_memory_to_use = kLibjpegMemory;
  d->src.pub.init_source = src_init;
  d->src.pub.fill_input_buffer = src_fill;
  d->src.pub.skip_input_data = src_skip;
  d->src.pub.resync_to_restart = jpeg_resync_to_restart;
  d->src.pub.term_source = src_term;
  d->src.pub.bytes_in_buffer = 0;
  d->src.pub.next_input_byte = nullptr;
  d->src.file = d->file;
  d->cinfo.src = &d->src.pub;
  d->streamStart = F_ftell(d->file);
  return 0;
}

// The resolution the JFIF marker gives, by the density rule.
void jfifResolution(const jpeg_decompress_struct& c, int32_t* h, int32_t* v) {
  *h = 100;
  *v = 100;
  if (!c.saw_JFIF_marker) return;
  const double x = c.X_density;
  const double y = c.Y_density;
  const double ratio = x == 0 ? 1.0 : y / x;
  if (x > 1440 || y > 1440 || x == 0 || y == 0 || ratio > 10 || ratio < 0.1) {
    Iutprintf(kMarker, 4, "Weird X and Y densities ignored.  Using defaults\n");
    return;
  }
  if (c.density_unit == 1) {
    *h = c.X_density;
    *v = c.Y_density;
  } else if (c.density_unit == 2) {
    *h = static_cast<int32_t>(x * 2.54 + 0.5);
    *v = static_cast<int32_t>(y * 2.54 + 0.5);
  } else {
    if (c.density_unit != 0)
      Iutprintf(kMarker, 4, "Unknown density unit %d.  Using defaults\n", c.density_unit);
    *v = static_cast<int32_t>(100 * ratio + 0.5);
  }
}

int InterpretCinfo(filedata* d) {
  jpeg_decompress_struct& c = d->cinfo;
  if (c.num_components != 1 && c.num_components != 3) {
    // Four-component (CMYK, YCCK) files are refused rather than handed out as three planes.
    kmx::velloran::tellUser(8, "JPEG: %d colour components%s are not read", c.num_components,
                            c.num_components == 4 ? " (CMYK)" : "");
    return -1;
  }
  const bool gray = c.jpeg_color_space == JCS_GRAYSCALE;
  if (gray) c.out_color_space = JCS_GRAYSCALE;
  if (c.data_precision != 8) Iutprintf(kMarker, 8, "Expected 8bps but found %d\n", c.data_precision);
  int32_t h = 100;
  int32_t v = 100;
  jfifResolution(c, &h, &v);
  d->it = image_transform{static_cast<int16_t>(gray ? IMAGE_MODEL_GRAY : IMAGE_MODEL_RGB),
                          IMAGE_COMPRESS_NONE,
                          static_cast<int16_t>(c.data_precision),
                          static_cast<int32_t>(c.image_width),
                          static_cast<int32_t>(c.image_height),
                          static_cast<int16_t>(h),
                          static_cast<int16_t>(v),
                          1,
                          ZERO_ROTATION};
  d->numplanes = gray ? 1 : 3;
  if (VelrPlaneOk("index_jpegfile", c.image_width, c.image_height, 1) != 0) return -1;
  for (int p = 0; p < d->numplanes; ++p) d->bytestotalinbuffer[p] = int64_t{c.image_width} * c.image_height;
  return 0;
}

// libjpeg's text of the message it reported last.
void lastMessage(filedata* d, char (&text)[JMSG_LENGTH_MAX]) {
  (*d->cinfo.err->format_message)(reinterpret_cast<j_common_ptr>(&d->cinfo), text);
}

// Reads the header; -1 on a libjpeg error or damaged data in the header, told to the person
// converting with libjpeg's reason.
int readHeader(filedata* d) {
  if (setjmp(d->jerr.setjmp_buffer)) {
    Iutprintf(kMarker, 4, "JPEG library read_header failed.\n");
    char text[JMSG_LENGTH_MAX];
    lastMessage(d, text);
    kmx::velloran::tellUser(8, "JPEG: %s", text);
    return -1;
  }
  jpeg_read_header(&d->cinfo, TRUE);
  if (d->jerr.damage) {
    kmx::velloran::tellUser(8, "JPEG: %s", d->jerr.damageText);
    return -1;
  }
  return 0;
}

// Ends the page's rows before row `row` (counted from 0), telling the person converting where
// and why (libjpeg's text) once: "JPEG row N: " and the text, short enough for the 70 bytes of
// an SQL message in the common cases.
void endRows(filedata* d, int64_t row, const char* text) {
  if (d->ended) return;
  d->ended = true;
  kmx::velloran::tellUser(8, "JPEG row %lld: %s", static_cast<long long>(row + 1), text);
}

// Ends the rows after a libjpeg error met at row `row`, or at an earlier damage.
void failDecoding(filedata* d, int64_t row) {
  if (d->jerr.damage && d->jerr.damageRow <= row) {
    endRows(d, d->jerr.damageRow, d->jerr.damageText);
    return;
  }
  char text[JMSG_LENGTH_MAX];
  lastMessage(d, text);
  endRows(d, row, text);
}

// Whether libjpeg met damage before row `row` was decoded: the rows from the damage on are
// not handed out (libjpeg fills them with gray or garbage), and the page ends there.
bool damagedBefore(filedata* d, int64_t row) {
  if (!d->jerr.damage || row < d->jerr.damageRow) return false;
  endRows(d, d->jerr.damageRow, d->jerr.damageText);
  return true;
}

// Makes the next read decode the image from its start again: the rows before the window
// are gone. -1 on a libjpeg error.
int restartDecoding(filedata* d) {
  jpeg_abort_decompress(&d->cinfo);
  d->started = false;
  d->ended = false;
  d->jerr.damage = false;
  d->head = 0;
  d->firstRow = 0;
  d->rowsIn = 0;
  if (F_fseek(d->file, d->streamStart, 0) != 0) return -1;
  d->src.pub.bytes_in_buffer = 0;
  d->src.pub.next_input_byte = nullptr;
  d->src.started = false;
  if (readHeader(d) != 0) return -1;
  if (d->numplanes == 1) d->cinfo.out_color_space = JCS_GRAYSCALE;
  return 0;
}

image_page* position_jpeg(public_imageread* pi, int32_t /*page*/) {
  filedata* d = dataOf(pi);
  if (d->first_pos) {
    if (readHeader(d) != 0 || InterpretCinfo(d) != 0) return nullptr;
    d->first_pos = false;
  } else if (d->started && d->firstRow > 0 && restartDecoding(d) != 0) {
    return nullptr;
  }
  d->peakRows = d->rowsIn;
  image_page& up = d->pi.userpage;
  up.type = static_cast<int16_t>(d->pi.image_code);
  up.subtype = 1;
  up.color = 1;
  up.plane = 0;
  up.nplanes = d->numplanes;
  for (int p = 0; p < d->numplanes; ++p) {
    up.initials[p] = d->it;
    d->bytesleftinbuffer[p] = d->bytestotalinbuffer[p];
  }
  return &up;
}

// Starts the decompression (a progressive file is read whole here); -1 on a libjpeg error,
// which ends the page before its first row.
int startDecoding(filedata* d) {
  if (setjmp(d->jerr.setjmp_buffer)) {
    Iutprintf(kMarker, 4, "JPEG library decompression failed.\n");
    failDecoding(d, 0);
    return -1;
  }
  jpeg_start_decompress(&d->cinfo);
  d->started = true;
  return 0;
}

// Decodes the next scanline into dest; false at the image's end, and when libjpeg stopped
// with an error or met damage at this row or before (the page ends there: later rows are not
// decoded).
bool decodeRow(filedata* d, unsigned char* dest) {
  const JDIMENSION at = d->cinfo.output_scanline;
  if (d->ended || at >= d->cinfo.output_height || damagedBefore(d, at)) return false;
  if (setjmp(d->jerr.setjmp_buffer)) {
    Iutprintf(kMarker, 4, "JPEG library decompression failed.\n");
    failDecoding(d, at);
    return false;
  }
  JSAMPROW row = dest;
  return jpeg_read_scanlines(&d->cinfo, &row, 1) == 1 && !damagedBefore(d, at);
}

// The samples of image row `row`, held in the window.
unsigned char* heldRow(filedata* d, int64_t row) {
  const auto rowBytes = static_cast<size_t>(d->it.width) * static_cast<size_t>(d->numplanes);
  return d->window + static_cast<size_t>(d->head + row - d->firstRow) * rowBytes;
}

// Decodes rows into the window until it holds image row `row`; false when libjpeg stopped
// with an error before it or there is no memory for it: the plane ends there, and the
// writer reports the page as cut short.
bool decodeThrough(filedata* d, int64_t row) {
  const auto rowBytes = static_cast<size_t>(d->it.width) * static_cast<size_t>(d->numplanes);
  while (d->firstRow + d->rowsIn <= row) {
    if (d->head + d->rowsIn == d->windowRows && d->head > 0 && d->head >= d->rowsIn) {
      // Full, with at least as many dropped rows before the live ones: move these down.
      std::memmove(d->window, d->window + static_cast<size_t>(d->head) * rowBytes,
                   static_cast<size_t>(d->rowsIn) * rowBytes);
      d->head = 0;
    }
    if (d->head + d->rowsIn == d->windowRows) {
      const int64_t rows = std::min<int64_t>(std::max<int64_t>(2 * d->windowRows, 16), d->it.height);
      auto* grown =
          static_cast<unsigned char*>(std::realloc(d->window, static_cast<size_t>(rows) * rowBytes));
      if (grown == nullptr) {
        Iutprintf(kMarker, 8, "Out of memory\n");
        return false;
      }
      d->window = grown;
      d->windowRows = rows;
    }
    if (!decodeRow(d, d->window + static_cast<size_t>(d->head + d->rowsIn) * rowBytes)) return false;
    ++d->rowsIn;
    d->peakRows = std::max(d->peakRows, d->rowsIn);
  }
  return true;
}

// Drops the rows of the window that every plane has read past.
void dropReadRows(filedata* d) {
  int64_t keep = d->it.height;
  for (int p = 0; p < d->numplanes; ++p)
    keep = std::min(keep, (d->bytestotalinbuffer[p] - d->bytesleftinbuffer[p]) / d->it.width);
  const int64_t drop = std::min(keep - d->firstRow, d->rowsIn);
  if (drop <= 0) return;
  d->firstRow += drop;
  d->rowsIn -= drop;
  d->head = d->rowsIn == 0 ? 0 : d->head + drop;
}

int32_t rasterread_jpeg(public_imageread* pi, unsigned char* buffer, int32_t cnt, int32_t plane) {
  filedata* d = dataOf(pi);
  if (d->first_pos || plane < 0 || plane >= d->numplanes) return 0;
  if (!d->started && (d->ended || startDecoding(d) != 0)) return kEndedEarly;
  const int64_t n = std::min<int64_t>(cnt, d->bytesleftinbuffer[plane]);
  if (n <= 0) return 0;
  const int64_t width = d->it.width;
  const int step = d->numplanes;
  const int64_t at = d->bytestotalinbuffer[plane] - d->bytesleftinbuffer[plane];
  int64_t done = 0;
  while (done < n) {
    const int64_t row = (at + done) / width;
    const int64_t col = (at + done) % width;
    if (!decodeThrough(d, row)) break;
    const int64_t k = std::min(n - done, width - col);
    const unsigned char* from = heldRow(d, row) + col * step + plane;
    unsigned char* to = buffer + done;
    if (step == 3) {  // a constant step: the compiler gathers several samples at once
      for (int64_t i = 0; i < k; ++i) to[i] = from[3 * i];
    } else {
      for (int64_t i = 0; i < k; ++i) to[i] = from[i * step];
    }
    done += k;
  }
  d->bytesleftinbuffer[plane] -= done;
  dropReadRows(d);
  // What the file holds intact, then the reason the page ended early.
  return done == 0 && d->ended ? kEndedEarly : static_cast<int32_t>(done);
}

// The scanline before which libjpeg decoded every row intact: where it is, or where it met
// damage.
int64_t intactEnd(const filedata* d) {
  const int64_t at = d->cinfo.output_scanline;
  return d->jerr.damage ? std::min<int64_t>(at, d->jerr.damageRow) : at;
}

// Decodes up to `rows` scanlines straight into dest, rowBytes apart, while the window is
// empty; the rows decoded intact (fewer when libjpeg stopped with an error or met damage,
// where the page ends, or the image ended).
int64_t decodeRowsInto(filedata* d, unsigned char* dest, int64_t rows, size_t rowBytes) {
  jpeg_decompress_struct& c = d->cinfo;
  const JDIMENSION from = c.output_scanline;
  if (d->ended || damagedBefore(d, from)) return 0;
  if (setjmp(d->jerr.setjmp_buffer)) {
    Iutprintf(kMarker, 4, "JPEG library decompression failed.\n");
    failDecoding(d, c.output_scanline);
    return intactEnd(d) - from;
  }
  JSAMPROW ptrs[16];
  while (c.output_scanline < c.output_height && c.output_scanline - from < rows && !d->jerr.damage) {
    const int64_t at = c.output_scanline - from;
    const auto k = static_cast<JDIMENSION>(std::min<int64_t>(16, rows - at));
    for (JDIMENSION i = 0; i < k; ++i) ptrs[i] = dest + static_cast<size_t>(at + i) * rowBytes;
    if (jpeg_read_scanlines(&c, ptrs, k) == 0) break;
  }
  damagedBefore(d, c.output_scanline);
  return intactEnd(d) - from;
}

// Whole pixels of the image, samples side by side as libjpeg delivers them (the pixel source
// of pixelrows_int.h). Whole rows asked at a row's start are decoded into the caller's buffer;
// anything else passes through the window. Every plane moves on by the pixels copied.
int32_t jpegPixels(public_imageread* pi, unsigned char* buffer, int32_t pixels) {
  filedata* d = dataOf(pi);
  if (d->first_pos) return 0;
  if (!d->started && (d->ended || startDecoding(d) != 0)) return kEndedEarly;
  const int64_t n = std::min<int64_t>(pixels, d->bytesleftinbuffer[0]);
  if (n <= 0) return 0;
  const int64_t width = d->it.width;
  const int step = d->numplanes;
  const auto rowBytes = static_cast<size_t>(width) * static_cast<size_t>(step);
  const int64_t at = d->bytestotalinbuffer[0] - d->bytesleftinbuffer[0];
  int64_t done = 0;
  while (done < n) {
    const int64_t row = (at + done) / width;
    const int64_t col = (at + done) % width;
    unsigned char* to = buffer + done * step;
    int64_t k = 0;
    if (d->rowsIn == 0 && col == 0 && n - done >= width) {
      const int64_t rows = decodeRowsInto(d, to, (n - done) / width, rowBytes);
      d->firstRow += rows;
      k = rows * width;
    } else if (decodeThrough(d, row)) {
      k = std::min(n - done, width - col);
      std::memcpy(to, heldRow(d, row) + col * step, static_cast<size_t>(k * step));
    }
    if (k == 0) break;
    done += k;
    for (int p = 0; p < step; ++p) d->bytesleftinbuffer[p] -= k;
    dropReadRows(d);  // rows every plane has passed: the next whole rows go straight to the caller
  }
  return done == 0 && d->ended ? kEndedEarly : static_cast<int32_t>(done);
}

int finishDecompress(filedata* d) {
  if (setjmp(d->jerr.setjmp_buffer)) {
    Iutprintf(kMarker, 4, "JPEG library finish failed.\n");
    jpeg_abort_decompress(&d->cinfo);
    return -1;
  }
  jpeg_finish_decompress(&d->cinfo);
  return 0;
}

int destroyDecompress(filedata* d) {
  if (setjmp(d->jerr.setjmp_buffer)) {
    Iutprintf(kMarker, 4, "JPEG library cleanup failed.\n");
    return -1;
  }
  jpeg_destroy_decompress(&d->cinfo);
  return 0;
}

int32_t close_jpeg(public_imageread* pi) {
  filedata* d = dataOf(pi);
  // A cut image was finished with its filled rest; an image not read to its end is
  // abandoned (finishing it would read the rest of the file).
  if (d->started && d->cinfo.output_scanline >= d->cinfo.output_height) finishDecompress(d);
  if (d->created) destroyDecompress(d);
  IrdFreePublic(pi);
  if (d->file != nullptr) F_fclose(d->file);
  std::free(d->window);
  delete d;
  return 0;
}

// ---- writer -----------------------------------------------------------------------------

struct jpegwdata {
  public_imagewrite pw;
  int32_t nplanes;
  int32_t model;
  int32_t quality;
  int32_t progressive;
  bool created;
  my_error_mgr jerr;
  stream_dest dest;
  jpeg_compress_struct cinfo;
  unsigned char* row;
  unsigned char* interleaved;
};

jpegwdata* wdataOf(public_imagewrite* pw) { return reinterpret_cast<jpegwdata*>(pw); }

void freeRows(jpegwdata* w) {
  std::free(w->row);
  std::free(w->interleaved);
  w->row = nullptr;
  w->interleaved = nullptr;
}

// The quality from JPEG_QUALITY, 75 when unset or outside 1 to 100.
int32_t settingQuality() {
  const char* q = std::getenv("JPEG_QUALITY");
  if (q == nullptr) return 75;
  Iutprintf(kMarker, 0, "Found %s=%s\n", "JPEG_QUALITY", q);
  const long v = std::strtol(q, nullptr, 10);
  if (v < 1 || v > 100) {
    Iutprintf(kMarker, 4, "Failed 0< %s <=100\n", "JPEG_QUALITY");
    return 75;
  }
  return static_cast<int32_t>(v);
}

// Ends the page after its rows: completed when every row went in; otherwise abandoned
// instead of completed with made-up rows, with the source's error (last, when negative) or
// -8 when it only came up short. Frees the row buffers either way.
int32_t endPage(jpegwdata* w, int32_t last) {
  jpeg_compress_struct& c = w->cinfo;
  if (c.next_scanline < c.image_height) {
    jpeg_abort_compress(&c);
    freeRows(w);
    return last < 0 ? last : -8;
  }
  jpeg_finish_compress(&c);
  freeRows(w);
  return 0;
}

// The rest of compressPage for a source that hands out whole pixels: rows are read a batch at
// a time straight into the buffer libjpeg takes them from. A batch the source ends in is
// compressed up to its last whole row before the page is abandoned, as row by row.
int32_t compressPixels(jpegwdata* w, public_imageread* pi, kmx::velloran::PixelRead pixels, int32_t width) {
  jpeg_compress_struct& c = w->cinfo;
  if (setjmp(w->jerr.setjmp_buffer)) {
    freeRows(w);
    jpeg_abort_compress(&c);
    return -1;
  }
  const auto rowBytes = static_cast<size_t>(width) * static_cast<size_t>(w->nplanes);
  // About 128 KiB a batch: few calls, and the rows still in the cache when libjpeg takes them.
  const auto batch = static_cast<int32_t>(std::clamp<size_t>((size_t{128} << 10) / rowBytes, 1, 16));
  w->interleaved = static_cast<unsigned char*>(std::malloc(rowBytes * static_cast<size_t>(batch)));
  if (w->interleaved == nullptr) {
    jpeg_abort_compress(&c);
    return -2;
  }
  JSAMPROW rows[16];
  for (int32_t i = 0; i < batch; ++i) rows[i] = w->interleaved + static_cast<size_t>(i) * rowBytes;
  int32_t last = 0;
  while (c.next_scanline < c.image_height) {
    const auto want = static_cast<int32_t>(std::min<JDIMENSION>(batch, c.image_height - c.next_scanline));
    last = pixels(pi, w->interleaved, want * width);
    const int32_t whole = last > 0 ? last / width : 0;
    for (int32_t done = 0; done < whole;)
      done +=
          static_cast<int32_t>(jpeg_write_scanlines(&c, rows + done, static_cast<JDIMENSION>(whole - done)));
    if (whole < want) {
      Iutprintf(kMarker, 8, "Read only %ld of %ld bytes for row %d\n", long{last > 0 ? last % width : 0},
                long{width}, static_cast<int>(c.next_scanline));
      break;
    }
  }
  return endPage(w, last);
}

// Compresses the positioned page; -1 on a libjpeg error, the source's negative result or
// -8 when it ends before the page (nothing more is compressed), else 0.
int32_t compressPage(jpegwdata* w, public_imageread* pi, int32_t width, int32_t height) {
  jpeg_compress_struct& c = w->cinfo;
  int32_t last = 0;
  if (setjmp(w->jerr.setjmp_buffer)) {
    freeRows(w);
    jpeg_abort_compress(&c);
    return -1;
  }
  c.image_width = static_cast<JDIMENSION>(width);
  c.image_height = static_cast<JDIMENSION>(height);
  c.input_components = w->nplanes;
  c.in_color_space = w->nplanes == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, w->quality, TRUE);
  if (w->progressive) {
    Iutprintf(kMarker, 0, "Creating progressive JPEG.\n");
    jpeg_simple_progression(&c);
  }
  jpeg_start_compress(&c, TRUE);
  if (const kmx::velloran::PixelRead pixels = kmx::velloran::PixelSource(pi, w->nplanes))
    return compressPixels(w, pi, pixels, width);
  w->row = static_cast<unsigned char*>(std::calloc(static_cast<size_t>(width), 1));
  w->interleaved = static_cast<unsigned char*>(std::calloc(static_cast<size_t>(width) * w->nplanes, 1));
  if (w->row == nullptr || w->interleaved == nullptr) {
    freeRows(w);
    jpeg_abort_compress(&c);
    return -2;
  }
  bool stop = false;
  while (c.next_scanline < c.image_height && !stop) {
    if (w->nplanes == 1) {
      IrdSetPlane(pi, 0);
      last = IrdRead(pi, w->interleaved, width);
      if (last != width) {
        Iutprintf(kMarker, 8, "Read only %ld of %ld bytes for row %d\n", long{last}, long{width},
                  static_cast<int>(c.next_scanline));
        stop = true;
        break;
      }
    } else {
      for (int p = 0; p < w->nplanes; ++p) {
        IrdSetPlane(pi, p);
        last = IrdRead(pi, w->row, width);
        if (last != width) {
          Iutprintf(kMarker, 8, "Read only %ld of %ld bytes for row %d, plane %d\n", long{last}, long{width},
                    static_cast<int>(c.next_scanline), p);
          stop = true;
          break;
        }
        for (int32_t j = 0; j < width; ++j) w->interleaved[j * w->nplanes + p] = w->row[j];
      }
      IrdSetPlane(pi, 0);
    }
    if (stop) break;
    JSAMPROW rows[1] = {w->interleaved};
    jpeg_write_scanlines(&c, rows, 1);
  }
  return endPage(w, last);
}

int32_t jpeg_imgfilewr(public_imagewrite* pw, public_imageread* pi, int32_t page) {
  jpegwdata* w = wdataOf(pw);
  if (pw->pagecount > 0) {
    Iutprintf(kMarker, 4, "JFIF/JPEG is a single page format\n");
    return 0;
  }
  image_transform t = pw->wrwant;
  t.format = IMAGE_COMPRESS_NONE;
  t.bitsPerSample = 8;
  t.photometric = 1;
  IrdReplaceTransform(pi, &t);
  image_page* pg = IrdPosition(pi, page);
  if (pg == nullptr) return -6;
  t.model = static_cast<int16_t>(pg->final.model == IMAGE_MODEL_GRAY ? IMAGE_MODEL_GRAY : IMAGE_MODEL_RGB);
  IrdReplaceTransform(pi, &t);
  pg = IrdPosition(pi, page);
  if (pg == nullptr) return -6;
  w->model = t.model;
  w->nplanes = t.model == IMAGE_MODEL_GRAY ? 1 : 3;
  Iutprintf(kMarker, 0, w->nplanes == 1 ? "Creating GRAYSCALE JPEG\n" : "Creating RGB JPEG\n");
  const int32_t width = pg->final.width;
  const int32_t height = pg->final.height;
  if (VelrPlaneOk("wrimg_initjpeg", width, height, w->nplanes) != 0 || width > JPEG_MAX_DIMENSION ||
      height > JPEG_MAX_DIMENSION)
    return -6;
  w->quality = settingQuality();
  Iutprintf(kMarker, 0, "Using JPEG_QUALITY=%d%%\n", w->quality);
  if (std::getenv("JPEG_PROGRESSIVE") != nullptr) {
    Iutprintf(kMarker, 0, "%s is set.\n", "JPEG_PROGRESSIVE");
    w->progressive = 1;
  }
  const int32_t rc = compressPage(w, pi, width, height);
  if (rc == 0) pw->pagecount++;
  return rc;
}

int destroyCompress(jpegwdata* w) {
  if (setjmp(w->jerr.setjmp_buffer)) return -1;
  jpeg_destroy_compress(&w->cinfo);
  return 0;
}

int32_t jpeg_imgclose(public_imagewrite* pw) {
  jpegwdata* w = wdataOf(pw);
  IwrFreePublic(pw);
  int32_t rc = 0;
  if (w->created && destroyCompress(w) != 0) rc = -1;
  freeRows(w);
  delete w;
  return rc;
}

int createCompress(jpegwdata* w) {
  w->cinfo.err = &w->jerr.pub;
  installErrors(&w->jerr);
  if (setjmp(w->jerr.setjmp_buffer)) return -1;
  jpeg_create_compress(&w->cinfo);
  w->created = true;
  w->cinfo.mem->max_memory_to_use = kLibjpegMemory;
  w->dest.pub.init_destination = dest_init;
  w->dest.pub.empty_output_buffer = dest_empty;
  w->dest.pub.term_destination = dest_term;
  w->dest.file = w->pw.file;
  w->cinfo.dest = &w->dest.pub;
  return 0;
}

}  // namespace

namespace kmx::velloran {

PixelRead JpegPixelOffer(public_imageread* pi, int32_t samples) noexcept {
  if (pi->fileread != rasterread_jpeg) return nullptr;
  filedata* d = dataOf(pi);
  if (d->first_pos || d->numplanes != samples) return nullptr;
  for (int p = 0; p < samples; ++p)
    if (d->bytesleftinbuffer[p] != d->bytestotalinbuffer[p]) return nullptr;  // a plane was read
  return jpegPixels;
}

int64_t JpegWindowPeak(public_imageread* pi) noexcept {
  if (pi == nullptr || pi->fileread != rasterread_jpeg) return -1;
  return dataOf(pi)->peakRows;
}

}  // namespace kmx::velloran

extern "C" KMX_API int peek_jpeg(const image_table* /*row*/, const char* /*filename*/, F_FILE* f) noexcept {
  if (f == nullptr) return -1;
  unsigned char h[4];
  if (F_fread(h, 1, 4, f) != 4) return -1;
  return h[0] == 0xFF && h[1] == 0xD8 && h[2] == 0xFF && h[3] == 0xE0 ? 0 : -1;
}

extern "C" KMX_API public_imageread* index_jpegfile(const image_table* it, const char* filename) noexcept {
  if (it == nullptr || filename == nullptr) return nullptr;
  F_FILE* f = nullptr;
  auto* d = kmx::velloran::OpenReader<filedata>(it, filename, "rb", f);
  if (d == nullptr) return nullptr;
  d->pi.fileread = rasterread_jpeg;
  d->pi.filepos = position_jpeg;
  d->pi.fileend = close_jpeg;
  d->file = f;
  d->pi.filename = kmx::velloran::CopyName(filename);  // freed by IrdFreePublic
  if (d->pi.filename == nullptr) {
    close_jpeg(&d->pi);
    return nullptr;
  }
  d->pi.maxplanes = 3;
  d->pi.pagecount = 1;
  d->first_pos = true;
  if (start_JPEG_file(d) != 0) {
    Iutprintf(kMarker, 4, "start_JPEG_file() failed\n");
    close_jpeg(&d->pi);
    return nullptr;
  }
  return &d->pi;
}

extern "C" KMX_API public_imagewrite* wrimg_initjpeg(const image_table* it, F_FILE* f,
                                                     const char* filename) noexcept {
  if (it == nullptr || (f == nullptr && filename == nullptr)) return nullptr;
  F_FILE* opened = nullptr;
  if (f == nullptr) {
    opened = F_fopen(filename, "wb");
    if (opened == nullptr) return nullptr;
    f = opened;
  }
  auto* w = new (std::nothrow) jpegwdata{};
  if (w == nullptr) {
    if (opened != nullptr) F_fclose(opened);
    return nullptr;
  }
  IwrInitPublic(&w->pw, it);
  w->pw.fromfilewr = jpeg_imgfilewr;
  w->pw.fileend = jpeg_imgclose;
  w->pw.file = f;
  w->quality = 75;
  if (opened != nullptr) {
    const size_t n = std::strlen(filename) + 1;
    w->pw.filename = static_cast<char*>(std::malloc(n));  // the head closes the stream it names
    if (w->pw.filename == nullptr) {
      F_fclose(opened);
      w->pw.file = nullptr;
      delete w;
      return nullptr;
    }
    std::memcpy(w->pw.filename, filename, n);
  }
  if (createCompress(w) != 0) {
    jpeg_imgclose(&w->pw);
    return nullptr;
  }
  return &w->pw;
}
