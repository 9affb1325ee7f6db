// fixed_files.h: what the control-file and command-line fuzz targets share: a scratch
// directory, made once per process, holding a small fixed set of images (PBM, PGM, PPM
// and, converted by the library itself, GIF, JPEG, PCX and BMP) for the inputs to name.
#ifndef FUZZ_FIXED_FILES_H
#define FUZZ_FIXED_FILES_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "velloran.h"

namespace fuzz_files {

inline void put(const std::string& path, const std::string& bytes) {
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
}

// The directory, with a.pbm b.pgm c.ppm d.gif e.jpg f.pcx g.bmp in it.
inline const std::string& dir() {
  static const std::string d = [] {
    char name[] = "/tmp/kmx_fuzz_files_XXXXXX";
    std::string path = mkdtemp(name) != nullptr ? name : "/tmp";
    std::string pbm = "P4 16 8\n", pgm = "P5 12 6 255\n", ppm = "P6 10 7 255\n";
    for (int i = 0; i < 16; ++i) pbm += static_cast<char>(i * 37);
    for (int i = 0; i < 72; ++i) pgm += static_cast<char>(i * 3);
    for (int i = 0; i < 210; ++i) ppm += static_cast<char>(i * 11);
    put(path + "/a.pbm", pbm);
    put(path + "/b.pgm", pgm);
    put(path + "/c.ppm", ppm);
    const char* targets[][2] = {{"d.gif", "gif"}, {"e.jpg", "jpg"}, {"f.pcx", "pcx"}, {"g.bmp", "bmp"}};
    for (const auto& t : targets) {
      public_imageread* r = IrdOpen((path + "/c.ppm").c_str(), IrdTypeIndex(nullptr, "ppm"));
      public_imagewrite* w = IwrOpenFile((path + "/" + t[0]).c_str(), IwrTypeIndex(nullptr, t[1]));
      if (r != nullptr && w != nullptr) IwrWriteFromFile(w, r, 0);
      if (w != nullptr) IwrClose(w);
      if (r != nullptr) IrdClose(r);
    }
    return path;
  }();
  return d;
}

}  // namespace fuzz_files

#endif
