// fixed_files.h: what the control-file and command-line fuzz targets share: a scratch
// directory, made once per process, holding a small fixed set of images (PBM, PGM, PPM
// and, converted by the library itself, GIF, JPEG, PCX and BMP) for the inputs to name.
#ifndef FUZZ_FIXED_FILES_H
#define FUZZ_FIXED_FILES_H

#include <dirent.h>
#include <unistd.h>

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

inline std::string get(const std::string& path) {
  std::string bytes;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    std::fclose(f);
  }
  return bytes;
}

constexpr const char* kNames[] = {"a.pbm", "b.pgm", "c.ppm", "d.gif", "e.jpg", "f.pcx", "g.bmp"};

// The directory, with a.pbm b.pgm c.ppm d.gif e.jpg f.pcx g.bmp in it.
inline const std::string& dir();

// The fixed files as made: a run that wrote over one of them gets it back, and every
// other file a run left is removed (so that no input grows from run to run).
inline void restore() {
  static std::string saved[7];
  static bool have = false;
  const std::string& d = dir();
  if (DIR* dd = opendir(d.c_str())) {
    while (dirent* e = readdir(dd)) {
      const std::string n = e->d_name;
      bool fixed = n == "." || n == "..";
      for (const char* k : kNames) fixed = fixed || n == k;
      if (!fixed) unlink((d + "/" + n).c_str());
    }
    closedir(dd);
  }
  for (int i = 0; i < 7; ++i) {
    const std::string path = d + "/" + kNames[i];
    if (!have) {
      saved[i] = get(path);
    } else if (get(path) != saved[i]) {
      put(path, saved[i]);
    }
  }
  have = true;
}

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
