// vmfopen.cpp: opening an output file with record-format options.
//
// The caller states a record format, a record length and a block size; vmfopen appends
// them as text to the write modes "wb" and "bw". The system filter accepts and ignores
// such options: they have no meaning on this platform, so the file is a plain file.

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "velloran.h"

namespace {

const module_marker kMarker = {__FILE__, "", __DATE__};
constexpr const char* kDefault = ",recfm=V";

}  // namespace

extern "C" {
vmfile_info vmfinfo = {0, 0, 0, "", 0, 0, ",recfm=V"};
}

extern "C" KMX_API void vmfinfo_RebuildString(void) noexcept {
  char text[sizeof vmfinfo.string];
  int n = std::snprintf(text, sizeof text, ",recfm=%s", vmfinfo.use_recfm != 0 ? vmfinfo.recfm : "V");
  if (vmfinfo.use_lrecl != 0 && n > 0 && static_cast<size_t>(n) < sizeof text)
    n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), ",lrecl=%d", vmfinfo.lrecl);
  if (vmfinfo.use_blksize != 0 && n > 0 && static_cast<size_t>(n) < sizeof text)
    std::snprintf(text + n, sizeof text - static_cast<size_t>(n), ",blksize=%d", vmfinfo.blksize);
  std::memcpy(vmfinfo.string, text, sizeof text);
}

extern "C" KMX_API void vmfinfo_SetRecfm(const char* pc) noexcept {
  const int first = pc != nullptr ? std::toupper(static_cast<unsigned char>(pc[0])) : 0;
  if (first == 'V' || first == 'F') {
    std::snprintf(vmfinfo.recfm, sizeof vmfinfo.recfm, "%s", pc);
    vmfinfo.recfm[0] = static_cast<char>(first);
    vmfinfo.use_recfm = 1;
  } else {
    Iutprintf(kMarker, 8, "Invalid RECFM: Must be 'V' or 'F'. Defaulting to %s\n", kDefault);
  }
  vmfinfo_RebuildString();
}

extern "C" KMX_API const char* vmfinfo_GetRecfm(void) noexcept {
  return vmfinfo.use_recfm != 0 ? vmfinfo.recfm : nullptr;
}

extern "C" KMX_API void vmfinfo_SetLrecl(const char* pc) noexcept {
  const int v = pc != nullptr ? std::atoi(pc) : 0;
  if (v >= 1 && v <= 32760) {
    vmfinfo.lrecl = v;
    vmfinfo.use_lrecl = 1;
  } else {
    Iutprintf(kMarker, 8, "Invalid LRECL(=%d): Using default of %s.\n", v, "");
  }
  vmfinfo_RebuildString();
}

extern "C" KMX_API void vmfinfo_SetBlksize(const char* pc) noexcept {
  const int v = pc != nullptr ? std::atoi(pc) : 0;
  if (v >= 1 && v <= 32760) {
    vmfinfo.blksize = v;
    vmfinfo.use_blksize = 1;
  } else {
    Iutprintf(kMarker, 8, "Invalid BLKSIZE(=%d): Using default of %s.\n", v, "");
  }
  vmfinfo_RebuildString();
}

extern "C" KMX_API F_FILE* vmfopen(const char* Path, const char* Type) noexcept {
  if (Path == nullptr || Type == nullptr) return nullptr;
  char mode[8 + sizeof vmfinfo.string];
  if (std::strcmp(Type, "wb") == 0 || std::strcmp(Type, "bw") == 0) {
    vmfinfo_RebuildString();
    std::snprintf(mode, sizeof mode, "%s%s", Type, vmfinfo.string);
  } else {
    std::snprintf(mode, sizeof mode, "%s", Type);
  }
  F_FILE* f = F_fopen(Path, mode);
  if (f == nullptr)
    Iutprintf(kMarker, 8, "fopen(%s,%s) failed.  File parameters may be invalid.\n", Path, mode);
  return f;
}
