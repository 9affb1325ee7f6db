// imgwrite.cpp: the writer API.
//
// A writer is created on a file or a caller's stream by a format's writer init; pages
// are written either pulled through an open reader (fromfilewr) or handed over as raw
// bytes (filepage, filewrite); the bridge takes a reader's page to a byte-taking writer.

#include <cstdlib>
#include <cstring>
#include <new>

#include "image_limits.h"
#include "imgread_int.h"

namespace {

// Identifies this file in each diagnostic it prints through Iutprintf.
const module_marker kMarker = {__FILE__, "", __DATE__};

// Returns a malloc'd copy of name, terminator included, or nullptr when memory runs out.
char* copyName(const char* name) {
  const size_t n = std::strlen(name) + 1;
  auto* c = static_cast<char*>(std::malloc(n));  // freed by IwrFreePublic
  if (c != nullptr) std::memcpy(c, name, n);
  return c;
}

// A reader's page handed to a writer that takes bytes.
int32_t FromFileBridge(public_imagewrite* pw, public_imageread* pi, int32_t page) {
  // Set before IrdPosition so that the positioned page's target is computed with one bit per
  // sample asked for.
  pi->usrwant.bitsPerSample = 1;
  image_page* pg = IrdPosition(pi, page);
  if (pg == nullptr) {
    Iutprintf(kMarker, 8, "While in FromFileBridge, IrdPosition failed.\n");
    return -11;
  }
  image_transform& fin = pg->final;
  int64_t rowBytes = 0;
  if (fin.bitsPerSample == 1) {
    // One-bit rows are rounded up to whole bytes: width 1700 gives (1700 + 7) / 8 = 213 bytes. The
    // 64-bit sum keeps a width near INT32_MAX from overflowing.
    rowBytes = (int64_t{fin.width} + 7) / 8;
  } else if (fin.bitsPerSample == 8) {
    rowBytes = fin.width;
  } else {
    // No row size for other depths: nothing is written for such a page.
    Iutprintf(kMarker, 4, "Invalid bitsPerSample %d\n", fin.bitsPerSample);
    return -5;
  }
  const bool known = fin.height > 0;
  // A page of unknown height (0 or less) is read as at most 2500 rows, so 213-byte rows make a
  // 532500-byte buffer.
  const int64_t rows = known ? fin.height : 2500;
  const int64_t size = rowBytes * rows;
  // The page size comes from a file: check it before the buffer is made.
  if (VelrAllocOk("FromFileBridge", size) != 0 || size > INT32_MAX) {
    Iutprintf(kMarker, 12, "While in FromFileBridge, malloc of buf failed.\n");
    return -2;
  }
  auto* buf = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(size)));
  if (buf == nullptr) {
    Iutprintf(kMarker, 12, "While in FromFileBridge, malloc of buf failed.\n");
    return -2;
  }
  const int32_t got = IrdRead(pi, buf, static_cast<int32_t>(size));
  if (got < 0) {
    Iutprintf(kMarker, 12, "While in FromFileBridge, IrdRead() failed.\n");
    std::free(buf);
    return got;
  }
  // A short read of a known-height page is only reported, and the rows that did arrive are still
  // written.
  if (known && got < size)
    Iutprintf(kMarker, 4, "While in FromFileBridge, IrdRead failed to read all bytes.\n");
  // Only whole rows are kept. With rowBytes 213, got 1000 gives 4 rows and count 852, and the
  // partial fifth row is dropped.
  const int32_t whole = rowBytes > 0 ? static_cast<int32_t>(got / rowBytes) : 0;
  fin.height = whole;
  const auto count = static_cast<int32_t>(whole * rowBytes);
  // The writer's request and the page's initial transform both take the trimmed height, so they
  // describe exactly the bytes passed on.
  pw->wrwant = fin;
  pg->initial = fin;
  // The bridge runs only for writers without fromfilewr, so this call takes the filepage/filewrite
  // path below. Success means exactly count bytes were taken.
  const int32_t rc = IwrWriteFromMemory(pw, buf, count, &pg->initial);
  std::free(buf);
  if (rc != count) {
    Iutprintf(kMarker, 8, "While in FromFileBridge, IwrWrite failed.\n");
    return -5;
  }
  return 0;
}

}  // namespace

// The index must name an imagetable row with a writer init. The file is opened "wb" and handed to
// that init, and it is closed again when the init fails.
extern "C" KMX_API public_imagewrite* IwrOpenFile(const char* filename, int32_t index) noexcept {
  if (filename == nullptr || index < 0 || index >= IMAGETABLE_ROWS ||
      imagetable[index].image_init == nullptr) {
    Iutprintf(kMarker, 8, "%s: NULL or bad parameter.\n", "IwrOpenFile");
    return nullptr;
  }
  F_FILE* f = F_fopen(filename, "wb");
  if (f == nullptr) {
    Iutprintf(kMarker, 8, "Could not open file %s.\n", filename);
    return nullptr;
  }
  public_imagewrite* pw = imagetable[index].image_init(&imagetable[index], f, filename);
  if (pw == nullptr) {
    F_fclose(f);
    return nullptr;
  }
  // The name and file are filled in only where the format's init left them unset. A failed copy is
  // reported but the writer is still returned.
  if (pw->filename == nullptr) {
    pw->filename = copyName(filename);
    if (pw->filename == nullptr) Iutprintf(kMarker, 8, "Out of memory.\n");
  }
  if (pw->file == nullptr) pw->file = f;
  return pw;
}

// Same as IwrOpenFile but over a caller's stream wrapped by F_fimport, with no filename.
extern "C" KMX_API public_imagewrite* IwrOpenStream(void* streamv, int32_t index) noexcept {
  if (streamv == nullptr || index < 0 || index >= IMAGETABLE_ROWS ||
      imagetable[index].image_init == nullptr) {
    Iutprintf(kMarker, 8, "%s: NULL or bad parameter.\n", "IwrOpenStream");
    return nullptr;
  }
  F_FILE* f = F_fimport(streamv);
  if (f == nullptr) {
    Iutprintf(kMarker, 8, "%s: NULL or bad parameter.\n", "IwrOpenStream");
    return nullptr;
  }
  public_imagewrite* pw = imagetable[index].image_init(&imagetable[index], f, nullptr);
  if (pw != nullptr && pw->file == nullptr) pw->file = f;
  return pw;
}

// A writer with its own fromfilewr pulls the page itself; any other writer gets the page through
// the bridge.
extern "C" KMX_API int32_t IwrWriteFromFile(public_imagewrite* ipdata, public_imageread* pird,
                                            int32_t page) noexcept {
  if (ipdata == nullptr || pird == nullptr) return -1;
  if (ipdata->fromfilewr != nullptr) return ipdata->fromfilewr(ipdata, pird, page);
  return FromFileBridge(ipdata, pird, page);
}

extern "C" KMX_API int32_t IwrWriteFromMemory(public_imagewrite* ipdata, unsigned char* buf, int32_t cnt,
                                              image_transform* pgtrans) noexcept {
  if (ipdata == nullptr) return -11;
  // Raw bytes go to filepage then filewrite under a one-plane page built from pgtrans. A pulling
  // writer instead reads the buffer as page 0 of a temporary memory reader, closed afterwards.
  ipdata->firstwrite = 0;
  if (ipdata->fromfilewr == nullptr) {
    if (ipdata->filepage == nullptr || ipdata->filewrite == nullptr || pgtrans == nullptr) return -11;
    image_page pg{};
    pg.type = -1;
    pg.subtype = -1;
    pg.nplanes = 1;
    pg.plane = 0;
    pg.color = 0;
    pg.length = cnt;
    pg.initial = *pgtrans;
    pg.final = *pgtrans;
    ipdata->filepage(ipdata, &pg);
    return ipdata->filewrite(ipdata, buf, cnt);
  }
  public_imageread* pi = IrdOpenMemory(buf, cnt, pgtrans);
  if (pi == nullptr) return -11;
  const int32_t rc = ipdata->fromfilewr(ipdata, pi, 0);
  IrdClose(pi);
  return rc;
}

extern "C" KMX_API int32_t IwrClose(public_imagewrite* ipdata) noexcept {
  if (ipdata == nullptr) return -11;
  // A writer without fileend needs no finishing step and counts as closed with 0.
  return ipdata->fileend != nullptr ? ipdata->fileend(ipdata) : 0;
}
