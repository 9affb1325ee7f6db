// params.cpp: the shot parameter file (getparams over the keyword table assoc) and the
// print functions of a control record.
//
// A parameter file is a sequence of entries of three whitespace-separated words: keyword,
// "=" and value. Words are read with a bound: an entry with a word longer than that is
// skipped with the warning line, never written past a buffer.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kmxshot.h"
#include "userfile.h"

namespace {

constexpr size_t kMaxWord = 255;  // longer keywords or values are not ours
constexpr const char* kWarnLine = "\n(GP)WARNING: something wrong with parameter-file input line (?).\n";

// published: the keyword table, in this order
const char* kKeys[] = {"mode",      "detmode", "corthresh", "SkipXY", "histthresh", "disthresh", "cachesize",
                       "numcaches", "minshot", "fname",     "unit",   "start",      "run"};
// The types run parallel to kKeys: 0 means accepted but not stored, 1 means unsigned and 2 means
// signed. Every key whose field in getparams is nullptr has type 0, so no null field is ever
// written.
int kTypes[] = {0, 1, 1, 2, 2, 2, 2, 2, 2, 0, 0, 2, 0};
constexpr int kKeyCount = sizeof kKeys / sizeof kKeys[0];

// published: the detection-mode names, method 1 to 4
const char* kModeNames[] = {"correlation only", "histogram only", "correlation plus histogram",
                            "dissolve plus others"};

// Reads one whitespace-separated word. false at the end of the file; too_long when the
// word had more than kMaxWord characters (the rest of it is consumed).
bool readWord(std::FILE* f, std::string& word, bool& tooLong) {
  word.clear();
  tooLong = false;
  int c;
  // Leading whitespace is skipped; reaching the end of the file before any other character means
  // there is no word.
  while ((c = std::fgetc(f)) != EOF && std::isspace(c)) {
  }
  if (c == EOF) return false;
  // The first kMaxWord characters are kept and the rest of the word is read and dropped, so the
  // next read starts at the following word.
  do {
    if (word.size() < kMaxWord)
      word.push_back(static_cast<char>(c));
    else
      tooLong = true;
  } while ((c = std::fgetc(f)) != EOF && !std::isspace(c));
  return true;
}

const char* methodName(uint32_t m) { return m >= 1 && m <= 4 ? kModeNames[m - 1] : "unknown"; }

}  // namespace

// Only the pointers are stored; the key, value and type arrays must outlive the table.
assoc::assoc(int n, const char** keys, void** values, int* types)
    : size(n), key(keys), value(values), type(types), mis(0) {}

// A linear search that returns the first match. A null or unknown key gives size.
int assoc::index(const char* k) const {
  if (!k) return size;
  for (int i = 0; i < size; ++i)
    if (std::strcmp(key[i], k) == 0) return i;
  return size;
}

int assoc::vartype(const char* k) const {
  const int i = index(k);
  return i < size ? type[i] : -1;
}

void* assoc::operator[](const char* k) {
  const int i = index(k);
  // An unknown key returns the address of mis, which no_match recognises.
  return i < size ? value[i] : &mis;
}

bool assoc::no_match(const void* r) const { return r == &mis; }

// This returns 0 for an unknown key or a null value and 1 otherwise. strtoul and strtol read
// leading digits in base 10, so "60abc" stores 60, and text with no digits stores 0.
int assoc::setvar(const char* k, const char* v) {
  const int i = index(k);
  if (i >= size || !v) return 0;
  switch (type[i]) {
    case 0:
      return 1;
    case 1:
      *static_cast<uint32_t*>(value[i]) = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
      return 1;
    case 2:
      *static_cast<int32_t*>(value[i]) = static_cast<int32_t>(std::strtol(v, nullptr, 10));
      return 1;
    default:
      return 0;
  }
}

KMX_API int getparams(DBvShotControl& p, const char* file_name) noexcept {
  std::FILE* f = file_name ? kmx::os::openRegularStream(file_name, "r") : nullptr;
  if (!f) {
    std::fprintf(stderr, "\n(GP): cannot open %s.\n", file_name ? file_name : "");
    return 0;
  }
  // The fields are in the same order as kKeys.
  void* fields[kKeyCount] = {nullptr,
                             &p.method,
                             &p.normalCorrValue,
                             &p.sceneCutSkipXY,
                             &p.CorrHistThresh,
                             &p.DissThresh,
                             &p.DissCacheSize,
                             &p.DissNumCaches,
                             &p.minShotSize,
                             nullptr,
                             nullptr,
                             &p.reserved,
                             nullptr};
  assoc table(kKeyCount, kKeys, fields, kTypes);
  std::string keyword, sep, value;
  bool long1 = false, long2 = false, long3 = false;
  while (readWord(f, keyword, long1)) {
    const bool haveSep = readWord(f, sep, long2);
    const bool haveValue = haveSep && readWord(f, value, long3);
    // An overlong entry is skipped with a warning. A triple cut short by the end of the file warns
    // and stops reading.
    if (!haveValue || long1 || long2 || long3) {
      std::fputs(kWarnLine, stderr);
      if (!haveValue) break;
      continue;
    }
    // A wrong separator warns, but the value is still applied.
    if (sep != "=") std::fputs(kWarnLine, stderr);
    if (keyword == "detmode") {
      // A '+' lets a mode name with spaces be written as one word: "histogram+only" becomes
      // "histogram only", that is method 2. An unknown name gives method 4.
      for (char& ch : value)
        if (ch == '+') ch = ' ';
      uint32_t method = 4;
      bool known = false;
      for (uint32_t m = 1; m <= 4; ++m)
        if (value == kModeNames[m - 1]) {
          method = m;
          known = true;
        }
      if (!known) {
        std::fputs("\n(GP)WARNING:\n", stderr);
        std::fprintf(stderr, "detection mode of \"%s\" unknown.\n", value.c_str());
        std::fputs("\"dissolve plus others\" assumed.\n", stderr);
      }
      // The method is turned into digits so that the type-1 path of setvar stores it.
      value = std::to_string(method);
    }
    table.setvar(keyword.c_str(), value.c_str());
  }
  std::fclose(f);
  // Warnings do not change the result; only a file that cannot be opened returns 0.
  return 1;
}

extern "C" KMX_API void PrintDBvShotControl(const DBvShotControl* c) noexcept {
  if (!c) return;
  std::printf("\n\nDBvShotControl Record (values):");
  std::printf("\n  skipCount       = %u", c->reserved);
  std::printf("\n  method          = %u (%s)", c->method, methodName(c->method));
  std::printf("\n  normalCorrValue = %d", c->normalCorrValue);
  std::printf("\n  sceneCutSkipXY  = %d", c->sceneCutSkipXY);
  std::printf("\n  CorrHistThresh  = %d", c->CorrHistThresh);
  std::printf("\n  DissThresh      = %d", c->DissThresh);
  std::printf("\n  DissCacheSize   = %d", c->DissCacheSize);
  std::printf("\n  DissNumCaches   = %d", c->DissNumCaches);
  std::printf("\n  minShotSize     = %d\n", c->minShotSize);
  std::fflush(stdout);
}

extern "C" KMX_API void PrintDBvShotControlAddr(const DBvShotControl* c) noexcept {
  if (!c) return;
  std::printf("\n\nDBvShotControl Record (addresses):");
  std::printf("\n  skipCount       : %p", static_cast<const void*>(&c->reserved));
  std::printf("\n  method          : %p", static_cast<const void*>(&c->method));
  std::printf("\n  normalCorrValue : %p", static_cast<const void*>(&c->normalCorrValue));
  std::printf("\n  sceneCutSkipXY  : %p", static_cast<const void*>(&c->sceneCutSkipXY));
  std::printf("\n  CorrHistThresh  : %p", static_cast<const void*>(&c->CorrHistThresh));
  std::printf("\n  DissThresh      : %p", static_cast<const void*>(&c->DissThresh));
  std::printf("\n  DissCacheSize   : %p", static_cast<const void*>(&c->DissCacheSize));
  std::printf("\n  DissNumCaches   : %p", static_cast<const void*>(&c->DissNumCaches));
  std::printf("\n  minShotSize     : %p\n", static_cast<const void*>(&c->minShotSize));
  std::fflush(stdout);
}
