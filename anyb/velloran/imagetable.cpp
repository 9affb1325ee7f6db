// imagetable.cpp: the format registry, its lookups and detection by content.
//
// The registry is a constant table of 67 rows and a closing row whose entries are all
// null; a row's index is the type index the reader and writer APIs pass around. The
// format entries the rows name are declared in formats_int.h. Two rows live outside the
// table: merged images and the memory readers' empty row.

#include <cctype>
#include <cstring>

#include "formats_int.h"
#include "registry_int.h"

namespace {
// The marker passed to Iutprintf by IrdFileFormat.
const module_marker kMarker = {__FILE__, "", __DATE__};
}  // namespace

// Fields: type code, keyword, extension, description, read pipe, write pipe, sniffer,
// reader open, writer init.
// published: descriptions are shown in listings as they stand, double blanks included.
extern "C" const image_table imagetable[IMAGETABLE_ROWS + 1] = {
    {29, "_im", "_im", "Korvane Image", 0, 0, nullptr, index_krvfile, nullptr},
    {17, "afpds", "afp", "AFPDS Image (MO:DCA)", 1, 1, nullptr, index_afpds, wrimg_initafp},
    {36, "afpdsim1", "af1", "AFPDS IM1 Image", 1, 1, nullptr, index_afpdsim1, wrimg_initafpim1},
    {30, "ascii", "asc", "ASCII Text File", 0, 0, nullptr, index_asciifile, nullptr},
    {26, "bfx", "bfx", "Group 3 Brooktrout Image", 0, 0, nullptr, index_bfxfile, nullptr},
    {27, "bmp", "bmp", "Ulvix - Windows Bitmap Image", 0, 0, peek_bmp, index_bmpfile, wrimg_initbmp},
    {16, "color", "col", "Tolvane Brimstall Color File", 1, 0, nullptr, index_brclrfile, wrimg_initbrclr},
    {5, "cps", "cps", "Color PostScript Image", 0, 0, nullptr, index_psfile, nullptr},
    {3, "craster", "cra", "Tolvane Tallowick Compressed Raster", 0, 0, nullptr, index_craster,
     wrimg_initcras},
    {51, "control", "ctl", "Velloran Control File", 0, 0, nullptr, index_ctlfile, nullptr},
    {28, "dcx", "dcx", "PC Paintbrush Image - Multipage", 0, 0, nullptr, index_dcxfile, wrimg_initdcx},
    {27, "dib", "dib", "Device Independent Bitmap (BMP)", 0, 0, nullptr, index_bmpfile, nullptr},
    {54, "dwimage", "dwi", "Dataware Image", 1, 0, peek_dwi, index_dwifile, nullptr},
    {5, "ep2", "ep2", "Encapsulated Postscript Level 2 Image", 0, 1, nullptr, nullptr, wrimg_initps},
    {5, "eps", "eps", "Encapsulated Postscript Image", 0, 1, nullptr, nullptr, wrimg_initps},
    {59, "fpx", "fpx", "FlashPix", 0, 0, nullptr, nullptr, nullptr},
    {1, "g3", "g3", "Raw CCITT Group 3 Fax Image", 0, 0, nullptr, index_faxfile, wrimg_initg3},
    {37, "g4", "g4", "Raw CCITT Group 4 Image", 1, 1, nullptr, index_g4file, nullptr},
    {23, "gif", "gif", "GIF 89a or 87 Image", 1, 1, peek_gif, index_giffile, wrimg_initgif},
    {19, "grab", "gra", "Calls X Screen Grabber to Capture Screen", 1, 1, nullptr, index_grabfile, nullptr},
    {8, "im0", "im0", "Limnette Bilevel Image", 1, 1, nullptr, index_im0file, wrimg_initim0},
    {18, "im1", "im1", "Limnette 8-bit Image", 1, 1, nullptr, index_im1file, wrimg_initim1},
    {24, "image", "ima", "WINVIS90 Image", 0, 0, nullptr, index_winvisfile, wrimg_initwinvis},
    {9, "img", "img", "IOCA Image", 0, 0, nullptr, index_iocafile, wrimg_initioca},
    {2, "ips", "ips", "Brooktrout Fax Image", 0, 1, peek_ips, index_brook, wrimg_initips},
    {20, "iraw", "irw", "Interleaved RAW RGB", 0, 0, nullptr, index_irawfile, nullptr},
    {14, "iax1", "ix1", "IAX1 Image", 0, 0, nullptr, index_iax1file, nullptr},
    {50, "jpeg", "jpg", "JPEG (JFIF)", 0, 0, nullptr, index_jpegfile, wrimg_initjpeg},
    {49, "kps", "kps", "KTX 7716 Screen dump", 0, 0, nullptr, index_kpsfile, nullptr},
    {11, "lj", "lj", "HP LaserJet Image", 0, 1, nullptr, nullptr, wrimg_initlj},
    {41, "mis", "mis", "NIST Multiple Image  (NO Paginating!)", 0, 0, nullptr, index_pctfile, nullptr},
    {45, "nfx", "nfx", "National Semi Fax Group 3 Fax Image", 0, 0, nullptr, index_nfxfile, nullptr},
    {56, "optipat", "opt", "Optipat patent directory", 0, 0, nullptr, nullptr, nullptr},
    {7, "p21", "p21", "KTX 5921 Page Map Primitives", 0, 1, nullptr, nullptr, wrimg_init21pmp},
    {33, "pbm", "pbm", "PBMPLUS: Portable Bitmap", 1, 1, peek_pbm, index_pbmfile, wrimg_initpbm},
    {53, "pcd", "pcd", "PhotoCD", 0, 0, nullptr, nullptr, nullptr},
    {34, "pcfx", "pcf", "PC Fax Image", 0, 0, nullptr, index_pcfxfile, nullptr},
    {11, "pcl", "pcl", "HP LaserJet Image", 0, 1, nullptr, nullptr, wrimg_initlj},
    {41, "pct", "pct", "NIST Single Image", 0, 0, nullptr, index_pctfile, wrimg_initpct},
    {21, "pcx", "pcx", "PC Paintbrush Image", 0, 0, nullptr, index_pcxfile, wrimg_initpcx},
    {52, "pdf", "pdf", "Portable Document Format (Adobe Acrobat)", 0, 1, nullptr, nullptr, wrimg_initpdf},
    {32, "pgm", "pgm", "PBMPLUS: Portable Graymap", 1, 1, peek_pgm, index_pgmfile, wrimg_initpgm},
    {47, "pid", "pid", "U.S. Patent Image Data", 1, 1, nullptr, index_pidfile, nullptr},
    {7, "pmp", "pmp", "KTX 5926 Page Map Primitives", 0, 1, nullptr, nullptr, wrimg_initpmp},
    {12, "ppds", "ppd", "KTX 6207 Printer Compressed Data Stream", 0, 1, nullptr, nullptr, wrimg_initppds},
    {31, "ppm", "ppm", "PBMPLUS: Portable Pixmap", 1, 1, peek_ppm, index_ppmfile, wrimg_initppm},
    {5, "ps", "ps", "PostScript Image", 0, 1, nullptr, nullptr, wrimg_initps},
    {35, "ps2", "ps2", "PostScript Level 2 Image", 0, 1, nullptr, nullptr, wrimg_initps},
    {6, "psc", "psc", "Compressed PostScript Image", 0, 1, nullptr, nullptr, wrimg_initps},
    {43, "pseg", "psg", "AFPDS PSEG Image", 1, 1, nullptr, index_afpds, wrimg_initpseg},
    {44, "psegim1", "ps1", "AFPDS PSEG IM1 Image", 1, 1, nullptr, index_afpdsim1, wrimg_initpsegim1},
    {22, "ras", "ras", "Raw Raster Image", 1, 1, nullptr, index_rasfile, wrimg_initras},
    {40, "ras8", "ra8", "Raw Raster Image - 8 bits per pel", 1, 1, nullptr, index_rasfile, wrimg_initras8},
    {39, "rgb", "rgb", "SGI RGB -  Silicon Graphics RGB", 1, 1, nullptr, nullptr, nullptr},
    {48, "rle", "rle", "Utah RLE Image", 0, 0, nullptr, nullptr, nullptr},
    {58, "s40", "s40", "St.40 standard image", 0, 0, nullptr, nullptr, nullptr},
    {15, "scd", "scd", "SCODL for Matrix Camera", 0, 0, nullptr, nullptr, nullptr},
    {15, "scdim2", "sc2", "SCODL for Matrix Camera", 0, 0, nullptr, nullptr, nullptr},
    {15, "scdim4", "sc4", "SCODL for Matrix Camera", 0, 0, nullptr, nullptr, nullptr},
    {25, "tek", "tek", "Tektronix Printer Image", 0, 0, nullptr, nullptr, wrimg_inittek},
    {4, "tiff", "tif", "TIFF 5.0 Image", 0, 0, peek_tiff, index_tiff, wrimg_inittiff},
    {30, "text", "txt", "ASCII Text File", 0, 0, nullptr, index_asciifile, nullptr},
    {55, "wsq", "wsq", "NIST fingerprint (WaveScalarQuant)", 0, 0, nullptr, nullptr, nullptr},
    {10, "xbm", "xbm", "X11 Bitmap File", 1, 1, nullptr, index_xbmfile, wrimg_initxbm},
    {46, "xpm", "xpm", "X11 Pixmap File", 1, 1, nullptr, nullptr, wrimg_initxpm},
    {13, "xwd", "xwd", "X11 Window Dump", 1, 0, nullptr, nullptr, nullptr},
    {38, "yuv", "yuv", "Video YUV: Digital Video for Abekas", 1, 1, nullptr, index_yuvfile, wrimg_inityuv},
    {0, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr},
};

// Merged images live outside imagetable, so no lookup in this file that walks the active rows
// finds this entry, not even by code 2000.
extern "C" const image_table merge_imagetableentry = {
    2000, "merge", "mrg", "Merged/Overlaid Image", 1, 1, nullptr, index_merge, nullptr};

// The memory and callback readers are opened with this entry. Its code is -1, which
// IrdGetFormatFromImagecode refuses, and its names are empty.
extern "C" const image_table memory_imagetableentry = {-1, "", "", "", 0, 0, nullptr, nullptr, nullptr};

namespace {

// The rows every lookup here walks. Any replacement must end with a row whose two names are null,
// because each loop stops only there.
const image_table* activeRows = imagetable;

// Whole strings equal after case mapping of each character.
bool sameName(const char* a, const char* b) {
  // The loop stops at the end of either string. tolower is given unsigned char values, since a
  // negative char other than EOF is undefined for it.
  for (; *a != '\0' && *b != '\0'; ++a, ++b)
    if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b)))
      return false;
  // Both strings must end together, so "tif" against "tiff" is false even though the first three
  // characters match.
  return *a == *b;
}

// The part of s after the last c, or null when s has no c.
const char* afterLast(const char* s, char c) {
  // Each occurrence of c overwrites found, so "a.b.c" with '.' gives "c". A trailing c gives the
  // empty string at the terminator.
  const char* found = nullptr;
  for (const char* p = s; *p != '\0'; ++p)
    if (*p == c) found = p + 1;
  return found;
}

}  // namespace

// The default is imagetable, unless setRegistryRows has been given other rows.
const image_table* kmx::velloran::registryRows() noexcept { return activeRows; }

void kmx::velloran::setRegistryRows(const image_table* rows) noexcept {
  // Null restores the built-in table.
  activeRows = rows != nullptr ? rows : imagetable;
}

// ---- Lookups ---------------------------------------------------------------------------

extern "C" int32_t findtype(const char* filetype) noexcept {
  // Null matches nothing, so IrdTypeIndex and IwrTypeIndex give -4 for it.
  if (filetype == nullptr) return -1;
  const image_table* rows = kmx::velloran::registryRows();
  // The walk ends at the first row with a null name, which in imagetable is only the closing row.
  for (int32_t i = 0; rows[i].image_type_short != nullptr && rows[i].image_type_long != nullptr; ++i) {
    // Either of the row's two names matches, ignoring case, and the first matching row wins. "JPG"
    // and "jpeg" both give the jpeg row's index.
    if (sameName(rows[i].image_type_short, filetype) || sameName(rows[i].image_type_long, filetype)) return i;
  }
  // No row has that name, or filetype was null.
  return -1;
}

extern "C" KMX_API const char* IrdFiletype(const char* filename) noexcept {
  if (filename == nullptr) return nullptr;
  // This is the text after the last dot anywhere in the string, so "scan.v2.tif" gives "tif".
  const char* ext = afterLast(filename, '.');
  // A name without a dot is used whole as the type, so "tiff" finds the tiff row.
  return ext != nullptr ? ext : filename;
}

extern "C" const char* StripPathname(const char* fullpathname) noexcept {
  if (fullpathname == nullptr) return nullptr;
  // The separators are tried in order, and a later one is used only when the string has none of
  // the earlier ones. "a/b\\c" gives "b\\c", while "C:\\img\\a.tif" gives "a.tif".
  for (const char sep : {'/', '\\', ':'}) {
    if (const char* rest = afterLast(fullpathname, sep)) return rest;
  }
  // A string without any separator is already a bare name.
  return fullpathname;
}

extern "C" KMX_API int32_t IrdTypeIndex(const char* filename, const char* filetype) noexcept {
  // An explicit type wins over the file name's extension.
  if (filetype == nullptr) filetype = IrdFiletype(filename);
  const int32_t i = findtype(filetype);
  // -4 covers both an unknown type and a known format that has no reader open, such as "lj" or
  // "pdf".
  return i >= 0 && kmx::velloran::registryRows()[i].image_index != nullptr ? i : -4;
}

extern "C" KMX_API int32_t IwrTypeIndex(const char* filename, const char* filetype) noexcept {
  // Only when both are null is the result -3. For reading, the same case gives -4, because
  // findtype refuses the null type.
  if (filename == nullptr && filetype == nullptr) return -3;
  if (filetype == nullptr) filetype = IrdFiletype(filename);
  const int32_t i = findtype(filetype);
  // Only rows with a writer init qualify, so "g4", which can be read but not written, gives -4
  // here.
  return i >= 0 && kmx::velloran::registryRows()[i].image_init != nullptr ? i : -4;
}

extern "C" int32_t IrdIsOk(int32_t index) noexcept {
  // This is 1 only for a non-negative index whose row has a reader open.
  return index >= 0 && kmx::velloran::registryRows()[index].image_index != nullptr ? 1 : 0;
}

extern "C" int32_t IwrIsOk(int32_t index) noexcept {
  return index >= 0 && kmx::velloran::registryRows()[index].image_init != nullptr ? 1 : 0;
}

extern "C" int32_t IrdIsPipeOk(int32_t index) noexcept {
  // This is the row's read-pipe flag as stored (0 or 1 in imagetable), and 0 for any negative
  // index.
  return index < 0 ? 0 : kmx::velloran::registryRows()[index].readpipeok;
}

extern "C" int32_t IwrIsPipeOk(int32_t index) noexcept {
  return index < 0 ? 0 : kmx::velloran::registryRows()[index].writepipeok;
}

extern "C" int32_t IrdTypeCode(int32_t index) noexcept {
  // Several rows share a code (5 for cps, ep2, eps and ps), so a code does not identify a row.
  return kmx::velloran::registryRows()[index].image_code;
}

extern "C" int32_t IwrTypeCode(int32_t index) noexcept {
  return kmx::velloran::registryRows()[index].image_code;
}

extern "C" const char* IrdGetFormatFromImagecode(int32_t image_code) noexcept {
  if (image_code < 0) return nullptr;
  const image_table* rows = kmx::velloran::registryRows();
  // The walk is in table order, so a shared code gives its first row: code 5 gives the cps row's
  // name, and code 27 gives the bmp row's rather than the dib row's.
  for (int32_t i = 0; rows[i].image_type_short != nullptr && rows[i].image_type_long != nullptr; ++i)
    if (rows[i].image_code == image_code) return rows[i].image_type_short;
  return nullptr;
}

const char* kmx::velloran::ReaderKeyword(const public_imageread* pi) noexcept {
  if (pi == nullptr) return nullptr;
  // This takes the text after the last dot of the reader's file name, if it has a name.
  const char* ext = pi->filename != nullptr ? afterLast(pi->filename, '.') : nullptr;
  // A slash after the last dot means the dot was in a directory name ("/data.d/scan" gives
  // "d/scan"), so no extension is used.
  if (ext != nullptr && std::strchr(ext, '/') != nullptr) ext = nullptr;
  const image_table* rows = registryRows();
  const char* reading = nullptr;
  const char* first = nullptr;
  for (int32_t i = 0; rows[i].image_type_short != nullptr && rows[i].image_type_long != nullptr; ++i) {
    const image_table& r = rows[i];
    // Only rows whose code equals the one the reader's page was opened with are candidates.
    if (r.image_code != pi->image_code) continue;
    // The file's own extension picks among rows sharing a code. For code 41, "x.pct" gives the pct
    // row even though the mis row comes first.
    if (ext != nullptr && (sameName(ext, r.image_type_short) || sameName(ext, r.image_type_long)))
      return r.image_type_long;
    // Otherwise the first row with that code that can be read is chosen: for code 41 without a
    // matching extension, the mis row.
    if (reading == nullptr && r.image_index != nullptr) reading = r.image_type_long;
    // This is the last resort for codes that no row can read, such as code 11, where neither lj
    // nor pcl has a reader, so lj is chosen.
    if (first == nullptr) first = r.image_type_long;
  }
  // Null when no row has the reader's code.
  return reading != nullptr ? reading : first;
}

// ---- Detection by content ----------------------------------------------------------------

extern "C" KMX_API const char* IrdFileFormat(const char* filename) noexcept {
  if (filename == nullptr) return nullptr;
  // Every sniffer shares this one stream, which is closed before returning.
  F_FILE* f = F_fopen(filename, "rb");
  if (f == nullptr) return nullptr;
  // Each sniffer is returned to this position, the stream's position right after opening.
  const long start = F_ftell(f);
  const image_table* rows = kmx::velloran::registryRows();
  const image_table* found = nullptr;
  bool unique = true;
  for (int32_t i = 0; rows[i].image_type_short != nullptr && rows[i].image_type_long != nullptr; ++i) {
    if (rows[i].image_peek == nullptr) continue;
    // A verdict of 0 means the sniffer recognises the file; any other value is a miss.
    const int verdict = rows[i].image_peek(&rows[i], filename, f);
    // A sniffer may read freely: the next one starts where the file begins again.
    F_fseek(f, start, 0);
    // Misses are skipped only after the seek, so the next sniffer never starts mid-file.
    if (verdict != 0) continue;
    // The first match is kept while the walk goes on, so that a second match can be found.
    if (found == nullptr) {
      found = &rows[i];
      continue;
    }
    // A second match ends the walk: the file is reported at level 4 and no format is returned.
    Iutprintf(kMarker, 4, "%s:Non-unique file format.  Looks like (%s) and (%s)\n", "IrdFileFormat",
              found->image_type_short, rows[i].image_type_short);
    unique = false;
    break;
  }
  F_fclose(f);
  // Null for no match, for two matches, and for a file that could not be opened. Otherwise this is
  // the matching row's image_type_short, which IrdOpen passes to IrdTypeIndex.
  return unique && found != nullptr ? found->image_type_short : nullptr;
}
