// pidread.cpp: patent image data files ("pid"): fixed 256-byte EBCDIC record headers,
// each followed by Group 4 image data; one or more records make a page, the pages of the
// first document make the image.
//
// The open reads every page of the first document into memory (the core decodes the Group 4
// data). With the side files on (SetPIDSideFiles, which the any2any program calls) it writes a
// text dump of the headers to "pid_header.txt" in the current directory and, with MAKEPIDS set,
// first splits a file holding several documents into one file per document, named from its
// document number, in the current directory: only names of letters and digits are written, and
// never over the file being read. Off (the default) neither is written: a database server's
// current directory is its cluster's data directory.

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "format_common_int.h"
#include "formats_int.h"
#include "image_limits.h"
#include "iutprintf_int.h"
#include "pidfile.h"

namespace {

const module_marker kMarker = {__FILE__, "", __DATE__};

// Whether the side files are written (SetPIDSideFiles).
std::atomic<bool> sideFiles{false};

// Each record is read as kPrefix + kHeader = 260 bytes, then its image data. The widths in kFields
// add up to exactly 256, so the field walk ends on the last header byte. A width change there must
// be balanced elsewhere.
constexpr int32_t kHeader = 256;
// These bytes come before each header and are stepped over: the field walk starts at raw +
// kPrefix. RecordLength is therefore the first field decoded.
constexpr int32_t kPrefix = 4;

// EBCDIC to ASCII, for the text and number fields.
const unsigned char kEbcdic[256] = {
    0x00, 0x01, 0x02, 0x03, 0x9C, 0x09, 0x86, 0x7F, 0x97, 0x8D, 0x8E, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
    0x10, 0x11, 0x12, 0x13, 0x9D, 0x85, 0x08, 0x87, 0x18, 0x19, 0x92, 0x8F, 0x1C, 0x1D, 0x1E, 0x1F,
    0x80, 0x81, 0x82, 0x83, 0x84, 0x0A, 0x17, 0x1B, 0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x05, 0x06, 0x07,
    0x90, 0x91, 0x16, 0x93, 0x94, 0x95, 0x96, 0x04, 0x98, 0x99, 0x9A, 0x9B, 0x14, 0x15, 0x9E, 0x1A,
    0x20, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0x5B, 0x2E, 0x3C, 0x28, 0x2B, 0x5D,
    0x26, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0x21, 0x24, 0x2A, 0x29, 0x3B, 0x5E,
    0x2D, 0x2F, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0x7C, 0x2C, 0x25, 0x5F, 0x3E, 0x3F,
    0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF, 0xC0, 0xC1, 0xC2, 0x60, 0x3A, 0x23, 0x40, 0x27, 0x3D, 0x22,
    0xC3, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9,
    0xCA, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F, 0x70, 0x71, 0x72, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF, 0xD0,
    0xD1, 0x7E, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7,
    0xD8, 0xD9, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF, 0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7,
    0x7B, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0xE8, 0xE9, 0xEA, 0xEB, 0xEC, 0xED,
    0x7D, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0x50, 0x51, 0x52, 0xEE, 0xEF, 0xF0, 0xF1, 0xF2, 0xF3,
    0x5C, 0x9F, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9,
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF};

// One page: the header fields of its last record, its accumulated image data.
struct pid_header {
  // The long members are filled by EBCDICToInt or BinaryBytesToLong through numberAt. Each char
  // array is one byte longer than its width in kFields, because CopyFromEBCDIC writes a NUL after
  // the copied bytes. For example, DocumentNumber[9] holds a width of 8.
  long RecordLength;
  char PublishingCountry[3];
  char KindOfDocument[3];
  char DocumentNumber[9];
  long PageNumber;
  long FrameNumber;
  long RecordSequenceNumber;
  char _ReservedItem8[2];
  char _ReservedItem9[20];
  char USClassification[10];
  char _ReservedItem10_2[12];
  char NationCode[3];
  char DateOfDrawUp[7];
  char RecordStatus[2];
  long TotalPages;
  long EndOfFrameNumber;
  long TotalRecords;
  char DistinctionOfRevisoryBulletin[2];
  long SizeOfDocumentHeight;
  long SizeOfDocumentWidth;
  char _ReservedItem20[21];
  char FirstPageBibliographicData[2];
  char FirstPageClaimsData[2];
  char FirstPageDrawings[2];
  char _ReservedItem21_4[2];
  char FirstPageDescriptionData[2];
  char FirstPageAbstractData[2];
  char DateOfPublication[7];
  char RelatedDocumentNumber[9];
  char ExistenceOfBibliographicData[2];
  char ExistenceOfClaimsData[2];
  char ExistenceOfDrawings[2];
  char ExistenceOfAmendmentData[2];
  char ExistenceOfDescriptionData[2];
  char ExistenceOfAbstraction[2];
  char _ReservedItem28[2];
  char _ReservedItem29[21];
  char _ReservedItem30_1[19];
  char ExistenceOfPhotoPage[2];
  char ExistenceOfColorPage[2];
  char DataType[2];
  char _ReservedItem32_Compression[3];
  char _ReservedItem33_KFactor[3];
  long Resolution;
  long SizeOfFrameHeight;
  long SizeOfFrameWidth;
  long LinesInFrameHeight;
  long LinesInFrameWidth;
  char RotationCode[2];
  long FrameLocationOnXAxis;
  long FrameLocationOnYAxis;
  char FrameStatus[2];
  char _ReservedItem43_1[22];
  char CenturyCode[2];
  char _ReservedItem43_3[18];
  // This holds the length read from the current record's header until that record's data are
  // appended. It is then replaced by the page's accumulated total, so after a page is read it
  // equals held.
  long LengthOfImageData;
  // The page's image data: all its records' data joined.
  unsigned char* ImageData;
  // This is the count of valid bytes in ImageData, which is also its allocated size. freePage sets
  // it back to 0, and readDocument treats a later page with 0 here as unreadable.
  int64_t held;
};

// kSkip steps over bytes, kText translates them into a char array, kNumber reads EBCDIC decimal
// digits and kBinary reads a big-endian unsigned value.
enum Kind { kSkip, kText, kNumber, kBinary };

// Rows of kSkip kind have no destination, and their offset is ignored. For kNumber and kBinary the
// offset must name a long member, because numberAt writes a long there.
struct FieldSpec {
  const char* label;  // of the dump; null for the skipped bytes, empty for the data length
  int32_t width;
  Kind kind;
  size_t offset;
};

// The header's fields in file order.
const FieldSpec kFields[] = {
    {"RecordLength:", 4, kBinary, offsetof(pid_header, RecordLength)},
    {nullptr, 5, kSkip, 0},
    {"Publishing Country:", 2, kText, offsetof(pid_header, PublishingCountry)},
    {"Kind Of Document:", 2, kText, offsetof(pid_header, KindOfDocument)},
    {"DocumentNumber:", 8, kText, offsetof(pid_header, DocumentNumber)},
    {"PageNumber:", 4, kNumber, offsetof(pid_header, PageNumber)},
    {"FrameNumber:", 4, kNumber, offsetof(pid_header, FrameNumber)},
    {"RecordSequence #:", 2, kBinary, offsetof(pid_header, RecordSequenceNumber)},
    {"Reserved Item 8:", 1, kText, offsetof(pid_header, _ReservedItem8)},
    {"Reserved Item 9:", 19, kText, offsetof(pid_header, _ReservedItem9)},
    {"US Classification:", 9, kText, offsetof(pid_header, USClassification)},
    {"Reserved Item 10-2:", 11, kText, offsetof(pid_header, _ReservedItem10_2)},
    {"Nation Code:", 2, kText, offsetof(pid_header, NationCode)},
    {"Data of Draw Up:", 6, kText, offsetof(pid_header, DateOfDrawUp)},
    {"Record Status:", 1, kText, offsetof(pid_header, RecordStatus)},
    {"Total Pages:", 4, kNumber, offsetof(pid_header, TotalPages)},
    {"End of Frame #:", 4, kNumber, offsetof(pid_header, EndOfFrameNumber)},
    {"Total Records:", 2, kBinary, offsetof(pid_header, TotalRecords)},
    {"Revisory Bulletin:", 1, kText, offsetof(pid_header, DistinctionOfRevisoryBulletin)},
    {"Document Height:", 3, kNumber, offsetof(pid_header, SizeOfDocumentHeight)},
    {"Document Width:", 3, kNumber, offsetof(pid_header, SizeOfDocumentWidth)},
    {"Reserved Item 20:", 20, kText, offsetof(pid_header, _ReservedItem20)},
    {"1st Page Biblio.:", 1, kText, offsetof(pid_header, FirstPageBibliographicData)},
    {"1st Page Claims:", 1, kText, offsetof(pid_header, FirstPageClaimsData)},
    {"1st Page Drawings", 1, kText, offsetof(pid_header, FirstPageDrawings)},
    {"Reserved Item 21-4:", 1, kText, offsetof(pid_header, _ReservedItem21_4)},
    {"1st Page Descript.:", 1, kText, offsetof(pid_header, FirstPageDescriptionData)},
    {"1st Page Abstract:", 1, kText, offsetof(pid_header, FirstPageAbstractData)},
    {"Date of Publication:", 6, kText, offsetof(pid_header, DateOfPublication)},
    {"Related Document #:", 8, kText, offsetof(pid_header, RelatedDocumentNumber)},
    {"Exist. of Biblio.:", 1, kText, offsetof(pid_header, ExistenceOfBibliographicData)},
    {"Exist. of Claims:", 1, kText, offsetof(pid_header, ExistenceOfClaimsData)},
    {"Exist. of Drawings:", 1, kText, offsetof(pid_header, ExistenceOfDrawings)},
    {"Exist. of Amndmt:", 1, kText, offsetof(pid_header, ExistenceOfAmendmentData)},
    {"Exist. of Descript.:", 1, kText, offsetof(pid_header, ExistenceOfDescriptionData)},
    {"Exist. of Abstract:", 1, kText, offsetof(pid_header, ExistenceOfAbstraction)},
    {"Reserved Item 28:", 1, kText, offsetof(pid_header, _ReservedItem28)},
    {"Reserved Item 29:", 20, kText, offsetof(pid_header, _ReservedItem29)},
    {"Reserved Item 30_1:", 18, kText, offsetof(pid_header, _ReservedItem30_1)},
    {"Photo Page:", 1, kText, offsetof(pid_header, ExistenceOfPhotoPage)},
    {"Color Page:", 1, kText, offsetof(pid_header, ExistenceOfColorPage)},
    {"Data Type:", 1, kText, offsetof(pid_header, DataType)},
    {"Compression:", 2, kText, offsetof(pid_header, _ReservedItem32_Compression)},
    {"K Factor:", 2, kText, offsetof(pid_header, _ReservedItem33_KFactor)},
    {"Resolution:", 2, kNumber, offsetof(pid_header, Resolution)},
    {"SizeOfFrameHeight:", 3, kNumber, offsetof(pid_header, SizeOfFrameHeight)},
    {"SizeOfFrameWidth:", 3, kNumber, offsetof(pid_header, SizeOfFrameWidth)},
    {"LinesInFrameHeight:", 4, kNumber, offsetof(pid_header, LinesInFrameHeight)},
    {"LinesInFrameWidth:", 4, kNumber, offsetof(pid_header, LinesInFrameWidth)},
    {"Rotation Code:", 1, kText, offsetof(pid_header, RotationCode)},
    {"X Axis frame locus:", 4, kNumber, offsetof(pid_header, FrameLocationOnXAxis)},
    {"Y Axis frame locus:", 4, kNumber, offsetof(pid_header, FrameLocationOnYAxis)},
    {"Frame Status:", 1, kText, offsetof(pid_header, FrameStatus)},
    {"Reserved Item 43_1:", 21, kText, offsetof(pid_header, _ReservedItem43_1)},
    {"Century Code:", 1, kText, offsetof(pid_header, CenturyCode)},
    {"Reserved Item 43_3:", 17, kText, offsetof(pid_header, _ReservedItem43_3)},
    {"", 2, kBinary, offsetof(pid_header, LengthOfImageData)},
};

// Writes a whole long at the given offset. It is correct only for the long members that kFields
// points at.
long& numberAt(pid_header* h, size_t offset) {
  return *reinterpret_cast<long*>(reinterpret_cast<char*>(h) + offset);
}
char* textAt(pid_header* h, size_t offset) { return reinterpret_cast<char*>(h) + offset; }

}  // namespace

// Each source byte is mapped through kEbcdic. With n = 0 only the NUL is written and the cursor
// stays put.
extern "C" KMX_API void CopyFromEBCDIC(char* dest, const unsigned char** cursor, int32_t n) noexcept {
  if (dest == nullptr || cursor == nullptr || *cursor == nullptr || n < 0) return;
  for (int32_t k = 0; k < n; ++k) dest[k] = static_cast<char>(kEbcdic[(*cursor)[k]]);
  dest[n] = '\0';
  *cursor += n;
}

// A negative n or null cursor returns 0 and leaves the cursor where it is.
extern "C" KMX_API long EBCDICToInt(const unsigned char** cursor, int32_t n) noexcept {
  if (cursor == nullptr || *cursor == nullptr || n < 0) return 0;
  int32_t take = n;
  // Only the first 21 bytes are examined, but the cursor still advances by the full n below, so
  // the fields that follow stay aligned.
  if (take > 21) {
    std::fprintf(stderr, "EBCDICToInt: Too many bytes( - truncating to 21.\n");
    take = 21;
  }
  long v = 0;
  int32_t k = 0;
  while (k < take && kEbcdic[(*cursor)[k]] == ' ') ++k;
  for (; k < take; ++k) {
    const unsigned char c = kEbcdic[(*cursor)[k]];
    if (c < '0' || c > '9') break;
    // The largest value let through to the multiply is (2147483647 - 9) / 10 = 214748363. The
    // result therefore stays at most 2147483639, and longer digit runs are cut off there.
    if (v > (0x7fffffffL - 9) / 10) break;  // no field of the format is this long
    v = v * 10 + (c - '0');
  }
  *cursor += n;
  return v;
}

// Example: for n = 2, bytes 0x01 0x00 give 256. Any other width returns 0, but the cursor still
// advances for a positive n, so the walk over kFields keeps its place.
extern "C" KMX_API long BinaryBytesToLong(const unsigned char** cursor, int32_t n) noexcept {
  if (cursor == nullptr || *cursor == nullptr) return 0;
  const unsigned char* p = *cursor;
  long v = 0;
  if (n == 2) {
    v = long{p[0]} << 8 | p[1];
  } else if (n == 4) {
    v = static_cast<long>(static_cast<unsigned long>(p[0]) << 24 | static_cast<unsigned long>(p[1]) << 16 |
                          static_cast<unsigned long>(p[2]) << 8 | p[3]);
  } else {
    std::fprintf(stderr, "BinaryBytesToLong: num_bytes %d not handled.\n", static_cast<int>(n));
  }
  if (n > 0) *cursor += n;
  return v;
}

namespace {

// Sets the pointer to null and held to 0, so a second call frees nothing and the page can be
// reused.
void freePage(pid_header* h) {
  std::free(h->ImageData);
  h->ImageData = nullptr;
  h->held = 0;
}

// The file ends before or inside page `page` (a file cut short): the person converting is told
// where; the first page refuses the file, a later one ends the pages there.
void tellCut(int32_t page, int32_t record, bool inRecord) {
  // Example: page 3, record 2, with no bytes of it read, gives "PID page 3: the file ends before
  // record 2; the pages end here". On page 1 the severity is 8 and no suffix follows.
  const std::string where = record == 1 && !inRecord
                                ? "before the page"
                                : (inRecord ? "in record " : "before record ") + std::to_string(record);
  kmx::velloran::tellUser(page == 1 ? 8 : 4, "PID page %d: the file ends %s%s", static_cast<int>(page),
                          where.c_str(), page == 1 ? "" : "; the pages end here");
}

// Reads one page, record after record, into h (which holds no data yet): 0, or -1 with
// whatever data was read left in h.
int32_t ReadPIDHeader(pid_header* h, F_FILE* f, const char* name, int32_t page, int32_t pages) {
  // Record numbers count from 1 within the page; they are used only in the messages.
  int32_t record = 1;
  for (;;) {
    unsigned char raw[kPrefix + kHeader];
    int got = F_fread(raw, 1, kPrefix + kHeader, f);
    if (got < 0) got = 0;
    // A clean end at record 1 prints no Iutprintf line, yet tellCut still reports it. This is how
    // a later page of a short file is detected by readDocument.
    if (got < kPrefix + kHeader) {
      if (got > 0 || record > 1)
        Iutprintf(kMarker, 8, "%s: Short file.  Expected %d and got %d bytes.\n", name, kHeader,
                  std::max(got - kPrefix, 0));
      if (record > 1)
        Iutprintf(kMarker, 8, "%s: Tried to get record %d (of %d) for page %d (of %d).\n", name, record,
                  static_cast<int>(h->TotalRecords), page, pages);
      tellCut(page, record, got > 0);
      return -1;
    }
    const unsigned char* cursor = raw + kPrefix;
    for (const FieldSpec& s : kFields) {
      switch (s.kind) {
        case kSkip:
          cursor += s.width;
          break;
        case kText:
          CopyFromEBCDIC(textAt(h, s.offset), &cursor, s.width);
          break;
        case kNumber:
          numberAt(h, s.offset) = EBCDICToInt(&cursor, s.width);
          break;
        case kBinary:
          numberAt(h, s.offset) = BinaryBytesToLong(&cursor, s.width);
          break;
      }
    }
    // A length outside this range fails the page without tellCut. Whatever data earlier records of
    // the page added stays in h for the caller to free.
    if (h->RecordLength < 256 || h->RecordLength > 20000) {
      Iutprintf(kMarker, 8, "%s: Bad RecordLength (%d).  Can't continue.  Static block length problem?\n",
                name, static_cast<int>(h->RecordLength));
      return -1;
    }
    if (h->FrameNumber != 0 || h->EndOfFrameNumber != 0)
      Iutprintf(kMarker, 4, "%s: Multiple frame images not supported.  Non-patent data?.\n", name);
    // Each record's data are appended to the page's buffer. Example: records of 800 and 700 bytes
    // leave held at 1500.
    const int64_t n = h->LengthOfImageData;
    if (n > 0) {
      // A nonzero answer from VelrAllocOk refuses the growth before realloc is attempted.
      if (VelrAllocOk("ReadPIDHeader", h->held + n) != 0) return -1;
      auto* grown = static_cast<unsigned char*>(std::realloc(h->ImageData, static_cast<size_t>(h->held + n)));
      // On failure realloc leaves the old block in h->ImageData, and the caller's freePage
      // releases it.
      if (grown == nullptr) {
        Iutprintf(kMarker, 8, "%s: Out of memory for the image data.\n", name);
        return -1;
      }
      h->ImageData = grown;
      int data = F_fread(h->ImageData + h->held, 1, static_cast<int>(n), f);
      if (data < 0) data = 0;
      h->held += data;
      if (data < n) {
        Iutprintf(kMarker, 8, "%s: Ran out of image data.  Expected %d and got %d bytes.\n", name,
                  static_cast<int>(n), data);
        tellCut(page, record, true);
        // The stored length is made to match the bytes actually held, so a dump of a cut page
        // shows what was received.
        h->LengthOfImageData = static_cast<long>(h->held);
        return -1;
      }
    }
    h->LengthOfImageData = static_cast<long>(h->held);
    // The page ends only when a record's sequence number equals its TotalRecords. Example: records
    // numbered 1, 2 and 3 with a total of 3 are joined into one page.
    if (h->RecordSequenceNumber == h->TotalRecords) return 0;
    ++record;
  }
}

// The pages of one document from the stream's position: the first page decides how many.
// False when the first page cannot be read (nothing is then kept).
bool readDocument(F_FILE* f, const char* name, std::vector<pid_header>& pages) {
  // Clears without freeing: any pages held from an earlier call must already have passed through
  // freePages.
  pages.clear();
  pid_header first{};
  if (ReadPIDHeader(&first, f, name, 1, 0) != 0) {
    freePage(&first);
    return false;
  }
  // At least one entry, whatever TotalPages says; pages are kept in file order.
  const long total = std::max(first.TotalPages, 1L);
  // Example: TotalPages 0 becomes 1 above, so one header's worth is checked and reserved.
  if (VelrAllocOk("index_pidfile", total * int64_t{sizeof(pid_header)}) != 0) {
    freePage(&first);
    return false;
  }
  try {
    pages.reserve(static_cast<size_t>(total));
  } catch (const std::bad_alloc&) {
    freePage(&first);
    return false;
  }
  // The header is copied by value, and the vector entry now owns the ImageData block. first is not
  // freed afterward.
  pages.push_back(first);
  for (long i = 1; i < total; ++i) {
    pid_header next{};
    // A later page that fails, or that holds no data, ends the document there. The pages read so
    // far are kept and true is returned.
    if (ReadPIDHeader(&next, f, name, static_cast<int32_t>(i + 1), static_cast<int32_t>(total)) != 0 ||
        next.held == 0) {
      freePage(&next);
      Iutprintf(kMarker, 4, "%s: Problems reading page %d of %d. Stopping.\n", name, static_cast<int>(i + 1),
                static_cast<int>(total));
      break;
    }
    pages.push_back(next);
  }
  return true;
}

void freePages(std::vector<pid_header>& pages) {
  for (pid_header& h : pages) freePage(&h);
  pages.clear();
}

// Rows with a null label (skipped bytes) and the empty-labelled data length are left out of the
// loop. The length is printed on its own line below.
void WritePIDHeader(pid_header* h, F_FILE* out) {
  for (const FieldSpec& s : kFields) {
    if (s.label == nullptr || s.label[0] == '\0') continue;
    if (s.kind == kText)
      F_fprintf(out, "%-21s%s\n", s.label, textAt(h, s.offset));
    else
      F_fprintf(out, "%-21s%d\n", s.label, static_cast<int>(numberAt(h, s.offset)));
  }
  F_fprintf(out, "Length Of Image Data:%d\n", static_cast<int>(h->LengthOfImageData));
  F_fprintf(out, "Start of Image Data: ");
  // At most the first 10 data bytes are printed, as unpadded hex, so 0x0A appears as "a".
  for (int64_t k = 0; k < std::min<int64_t>(10, h->held); ++k) F_fprintf(out, "%x", h->ImageData[k]);
  F_fprintf(out, "\n");
}

// The split file name of a document number: up to the first blank, the zeros leading its
// first run of digits dropped (an all-zero run keeps one), ".pid" appended, lower case.
std::string GeneratePIDFilename(const char* number) {
  // A number with no blank is kept whole. A leading blank leaves an empty stem, which plainName
  // then refuses.
  std::string s(number);
  s = s.substr(0, s.find(' '));
  const size_t run = s.find_first_of("0123456789");
  if (run != std::string::npos) {
    size_t end = run;
    while (end < s.size() && std::isdigit(static_cast<unsigned char>(s[end])) != 0) ++end;
    size_t firstNonZero = run;
    while (firstNonZero < end && s[firstNonZero] == '0') ++firstNonZero;
    // Example: "JP00012A" keeps "JP", drops "000" and gives "jp12a.pid". "AB000" keeps one zero
    // and gives "ab0.pid".
    if (firstNonZero == end) firstNonZero = end - 1;
    s.erase(run, firstNonZero - run);
  }
  s += ".pid";
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A split file's name is letters and digits before ".pid": nothing that leaves the
// current directory or hides a file.
bool plainName(const std::string& target) {
  // GeneratePIDFilename always appends ".pid", so the size is at least 4. A stem of 0 means the
  // bare ".pid".
  const size_t stem = target.size() - 4;
  if (stem == 0) return false;
  for (size_t k = 0; k < stem; ++k)
    if (std::isalnum(static_cast<unsigned char>(target[k])) == 0) return false;
  return true;
}

// Copies the source's bytes from..to into the target in blocks of 512 bytes.
bool CopyRegion(F_FILE* src, F_FILE* dst, long from, long to, const char* name) {
  if (F_fseek(src, from, 0) != 0) return false;
  unsigned char block[512];
  // Example: from 0 to 1300 copies blocks of 512, 512 and 276 bytes.
  for (long at = from; at < to;) {
    const int n = static_cast<int>(std::min<long>(512, to - at));
    if (F_fread(block, 1, n, src) != n) {
      Iutprintf(kMarker, 8, "%s: Ran out of source data.\n", name);
      return false;
    }
    if (F_fwrite(block, 1, n, dst) != n) {
      Iutprintf(kMarker, 8, "%s: Error writting %d bytes to target.\n", name, n);
      return false;
    }
    at += n;
  }
  return true;
}

bool sameFile(const char* a, const char* b) {
  struct stat sa;
  struct stat sb;
  // A target that does not exist yet fails stat and counts as a different file, so a new split
  // file is allowed.
  if (stat(a, &sa) != 0 || stat(b, &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Splits a file of several documents into one file per document: the files written, or -1
// when a document's first page cannot be read and nothing was written.
int32_t special_pidfile(F_FILE* f, const char* name) {
  int32_t written = 0;
  std::vector<pid_header> pages;
  for (;;) {
    // One byte is read to find the end of the file, and then the stream is put back at the
    // document's start for readDocument.
    const long start = F_ftell(f);
    const int c = F_fgetc(f);
    if (c < 0) break;
    if (F_fseek(f, start, 0) != 0) break;
    if (!readDocument(f, name, pages)) return written > 0 ? written : -1;
    // The document's bytes are everything from start up to where its last page was read. Only that
    // range is copied, so its pages are freed right away.
    const long end = F_ftell(f);
    const std::string target = GeneratePIDFilename(pages[0].DocumentNumber);
    freePages(pages);
    if (!plainName(target)) {
      Iutprintf(kMarker, 8, "%s: Target name (%s) refused: only letters and digits may name a patent file.\n",
                name, target.c_str());
    } else if (sameFile(target.c_str(), name)) {
      Iutprintf(kMarker, 8, "%s: Target name (%s) conflicts with source name (%s).\n", name, target.c_str(),
                name);
    } else {
      F_FILE* out = F_fopen(target.c_str(), "wb");
      if (out == nullptr) {
        Iutprintf(kMarker, 8, "%s: Can't open %s.  Skipping output.\n", name, target.c_str());
      } else {
        const bool ok = CopyRegion(f, out, start, end, name);
        // A document counts as written only when both the copy and the close succeed.
        if (F_fclose(out) == 0 && ok) ++written;
      }
    }
    // A failed or skipped copy can leave the stream anywhere, so it is set back at the document's
    // end before the next one.
    if (F_fseek(f, end, 0) != 0) break;
  }
  return written;
}

// dataOf casts the public pointer back to this record, so pi must stay the first member.
// current_page is -1 until position_pid selects a page. data_index is the read offset into that
// page's data.
struct filedata {
  public_imageread pi;
  F_FILE* file;
  std::vector<pid_header> ph;
  int32_t current_page;
  int64_t data_index;
};

filedata* dataOf(public_imageread* pi) { return reinterpret_cast<filedata*>(pi); }

image_page* position_pid(public_imageread* pi, int32_t page) {
  filedata* d = dataOf(pi);
  // Pages are numbered from 0 here. The message below prints page + 1.
  if (page < 0 || page >= pi->pagecount || static_cast<size_t>(page) >= d->ph.size()) return nullptr;
  const pid_header& h = d->ph[static_cast<size_t>(page)];
  if (h.LinesInFrameWidth < 1 || h.LinesInFrameHeight < 1) {
    Iutprintf(kMarker, 8, "Patent page %d has no size (%d x %d).\n", page + 1,
              static_cast<int>(h.LinesInFrameWidth), static_cast<int>(h.LinesInFrameHeight));
    return nullptr;
  }
  // Example: Resolution 12 gives 300, and Resolution 8 gives 8 * 25.64 = 205.12, truncated to 205.
  const int16_t dpi =
      static_cast<int16_t>(h.Resolution == 12 ? 300 : static_cast<long>(h.Resolution * 25.64));
  image_page& u = pi->userpage;
  u.type = static_cast<int16_t>(pi->image_code);
  u.subtype = 1;
  u.plane = 0;
  u.color = 1;
  u.nplanes = 1;
  image_transform& t = u.initial;
  // Every page is described as 1-bit Group 4, whatever its Compression field says.
  t.model = IMAGE_MODEL_BILEVEL;
  t.format = IMAGE_COMPRESS_GROUP4;
  t.bitsPerSample = 1;
  t.photometric = 0;
  t.width = static_cast<int32_t>(h.LinesInFrameWidth);
  t.height = static_cast<int32_t>(h.LinesInFrameHeight);
  t.hres = dpi;
  t.vres = dpi;
  t.orient = ZERO_ROTATION;
  d->current_page = page;
  // Reads restart at the first byte of the selected page.
  d->data_index = 0;
  return &u;
}

int32_t pidread_pid(public_imageread* pi, unsigned char* buf, int32_t count, int32_t /*plane*/) {
  filedata* d = dataOf(pi);
  if (buf == nullptr || count < 0 || d->current_page < 0 ||
      static_cast<size_t>(d->current_page) >= d->ph.size())
    return -1;
  const pid_header& h = d->ph[static_cast<size_t>(d->current_page)];
  // Example: with 1500 bytes held and count 1024, successive calls return 1024, then 476, then 0.
  const int64_t n = std::min<int64_t>(count, h.held - d->data_index);
  if (n <= 0) return 0;
  std::memcpy(buf, h.ImageData + d->data_index, static_cast<size_t>(n));
  d->data_index += n;
  return static_cast<int32_t>(n);
}

int32_t close_pid(public_imageread* pi) {
  filedata* d = dataOf(pi);
  // The image blocks are released before the record itself is handed to CloseReader.
  freePages(d->ph);
  return kmx::velloran::CloseReader<filedata>(pi);
}

void dumpHeaders(filedata* d, const char* name) {
  // Mode "w" replaces any earlier dump in the current directory. Pages are numbered from 1 in it.
  F_FILE* out = F_fopen("pid_header.txt", "w");
  if (out == nullptr) {
    Iutprintf(kMarker, 4, "%s: Can't open pid_header.txt.  Skipping metafile output.\n", name);
    return;
  }
  F_fprintf(out, "FILENAME:            %s\n", name);
  for (size_t k = 0; k < d->ph.size(); ++k) {
    F_fprintf(out, "\n%2d ==========================================\n", static_cast<int>(k + 1));
    WritePIDHeader(&d->ph[k], out);
  }
  F_fclose(out);
}

}  // namespace

// Any nonzero value turns the side files on. The flag is atomic, so a value set from another
// thread is seen by later opens.
extern "C" KMX_API void SetPIDSideFiles(int32_t on) noexcept { sideFiles.store(on != 0); }

extern "C" KMX_API public_imageread* index_pidfile(const image_table* it, const char* filename) noexcept {
  if (it == nullptr || filename == nullptr) return nullptr;
  filedata* d = kmx::velloran::NewReader<filedata>(it, filename);
  if (d == nullptr) return nullptr;
  d->pi.fileread = pidread_pid;
  d->pi.filepos = position_pid;
  d->pi.fileend = close_pid;
  // Until position_pid runs, pidread_pid refuses to read.
  d->current_page = -1;
  d->pi.filename = kmx::velloran::CopyName(filename);
  if (d->pi.filename == nullptr) {
    close_pid(&d->pi);
    return nullptr;
  }
  const bool side = sideFiles.load();
  if (side && std::getenv("MAKEPIDS") != nullptr) {
    const int32_t files = special_pidfile(d->file, filename);
    if (files > 0) {
      std::printf("MAKEPIDS: Wrote %d patent file(s) successfully.\n", static_cast<int>(files));
      std::fflush(stdout);
    }
    // The split reads to the end of the stream, so its end state is cleared and the stream rewound
    // before the first document is read for the image.
    F_clearerr(d->file);
    if (F_fseek(d->file, 0, 0) != 0) {
      close_pid(&d->pi);
      return nullptr;
    }
  }
  if (!readDocument(d->file, filename, d->ph)) {
    close_pid(&d->pi);
    return nullptr;
  }
  // This is the count of pages actually read, which can be fewer than the first header's
  // TotalPages.
  d->pi.pagecount = static_cast<int32_t>(d->ph.size());
  d->pi.maxplanes = 1;
  // The dump is written only after every page is in memory, so it lists exactly the pages the
  // reader serves.
  if (side) dumpHeaders(d, filename);
  d->data_index = 0;
  return &d->pi;
}
