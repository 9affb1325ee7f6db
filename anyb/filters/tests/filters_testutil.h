// filters_testutil.h: what the raster filter tests share: running a filter over a
// memory stream and over a stream of a file, planes as PGM and PBM files, and netpbm's
// answers for the same planes.
#ifndef FILTERS_TESTUTIL_H
#define FILTERS_TESTUTIL_H

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "filtsys_testutil.h"
#include "velrfilt.h"

namespace filters_test {

using Bytes = std::vector<unsigned char>;

inline std::string asString(const Bytes& b) { return std::string(b.begin(), b.end()); }
inline Bytes asBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A plane of w x h samples whose values vary in both directions.
inline Bytes testPlane(int w, int h, unsigned seed = 3) {
  Bytes b(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      b[static_cast<size_t>(y) * w + x] =
          static_cast<unsigned char>((x * 7 + y * 13 + (x * y + seed) % 29) & 0xFF);
  return b;
}

// Reads f to its end in pieces of `piece` bytes.
inline Bytes drainBytes(F_FILE* f, int piece = 333) { return asBytes(filtsys_test::drain(f, piece)); }

// Runs desc with parms over input held in a memory stream: the bytes it delivers.
// The caller's parms are passed as they are (some filters change them).
template <typename P>
Bytes runOnMemory(filter* desc, P parms, const Bytes& input, int piece = 333) {
  const std::string held = asString(input);
  F_FILE* in = filtsys_test::memoryStream(held);
  EXPECT_NE(in, nullptr);
  F_FILE* f = F_ffilter(in, desc, &parms);
  EXPECT_NE(f, nullptr) << GetFilterName(f);
  Bytes out;
  if (f != nullptr) {
    out = drainBytes(f, piece);
    F_fclose(f);
  }
  F_fclose(in);
  return out;
}

// The same over a stream of a file that holds the input.
template <typename P>
Bytes runOnFile(filter* desc, P parms, const Bytes& input, int piece = 333) {
  filtsys_test::ScratchDir dir;
  const std::string path = dir.file("plane.raw");
  filtsys_test::writeFile(path, asString(input));
  F_FILE* in = F_fopen(path.c_str(), "rb");
  EXPECT_NE(in, nullptr);
  F_FILE* f = F_ffilter(in, desc, &parms);
  EXPECT_NE(f, nullptr);
  Bytes out;
  if (f != nullptr) {
    out = drainBytes(f, piece);
    F_fclose(f);
  }
  F_fclose(in);
  return out;
}

// Runs on both kinds of stream, checks they agree, and returns the bytes.
template <typename P>
Bytes runFilter(filter* desc, P parms, const Bytes& input, int piece = 333) {
  Bytes mem = runOnMemory(desc, parms, input, piece);
  EXPECT_EQ(runOnFile(desc, parms, input, piece), mem) << "memory and file streams differ";
  return mem;
}

// A filter and its parameter record, for a stack.
struct Stage {
  filter* desc;
  void* parms;
};

// Stacks the stages on a memory stream of input and reads the top to its end.
inline Bytes throughStack(const Bytes& input, const std::vector<Stage>& stages, int piece = 333) {
  const std::string held = asString(input);  // the memory stream reads it in place
  F_FILE* base = filtsys_test::memoryStream(held);
  EXPECT_NE(base, nullptr);
  std::vector<F_FILE*> open = {base};
  for (const auto& s : stages) {
    F_FILE* f = F_ffilter(open.back(), s.desc, s.parms);
    EXPECT_NE(f, nullptr);
    if (f == nullptr) break;
    open.push_back(f);
  }
  Bytes out;
  if (open.size() == stages.size() + 1) out = drainBytes(open.back(), piece);
  for (auto it = open.rbegin(); it != open.rend(); ++it) F_fclose(*it);
  return out;
}

// ---- Netpbm -----------------------------------------------------------------------------

struct Image {
  int width = 0;
  int height = 0;
  Bytes data;  // PGM: one byte per sample; PBM: rows packed 8 pixels to a byte
};

inline std::string pgm(int w, int h, const Bytes& samples) {
  return "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n" + asString(samples);
}
inline std::string pbm(int w, int h, const Bytes& rows) {
  return "P4\n" + std::to_string(w) + " " + std::to_string(h) + "\n" + asString(rows);
}

// Runs a shell command and parses the PGM (P5, maxval 255) or PBM (P4) it prints.
inline Image netpbm(const std::string& command) {
  Image img;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return img;
  }
  std::string out;
  char buf[65536];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << command;
  std::istringstream head(out);
  std::string magic;
  head >> magic >> img.width >> img.height;
  if (magic == "P5") {
    int maxval = 0;
    head >> maxval;
    EXPECT_EQ(maxval, 255);
  } else {
    EXPECT_EQ(magic, "P4") << command;
  }
  const auto start = static_cast<size_t>(head.tellg()) + 1;  // one blank after the header
  img.data = asBytes(out.substr(start));
  return img;
}

}  // namespace filters_test

#endif
