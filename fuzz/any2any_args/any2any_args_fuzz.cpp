// any2any_args_fuzz.cpp: the conversion command on argument vectors of up to 29 words
// taken from the input's text, run in a directory of small fixed images
// (fixed_files.h). Words are kept inside that directory (a '/' makes a word "x"), a lone
// "-" becomes a file name, and numbers are held to 16 or less, so that every run stays
// small and fast.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fixed_files.h"

namespace {

std::string tame(std::string w) {
  if (w.find('/') != std::string::npos) return "x";
  if (w == "-") return "out.ppm";
  // A number, alone or after an option letter, is held to 16.
  const size_t at = w.size() > 2 && w[0] == '-' ? 2 : 0;
  char* end = nullptr;
  const double v = std::strtod(w.c_str() + at, &end);
  if (end != w.c_str() + at && (v > 16 || v < -16)) w = w.substr(0, at) + "16";
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The command runs in the fixed directory; the caller's directory is restored after.
  fuzz_files::restore();
  char back[4096];
  if (getcwd(back, sizeof back) == nullptr || chdir(fuzz_files::dir().c_str()) != 0) return 0;
  std::vector<std::string> words{"any2any"};
  std::string w;
  for (size_t i = 0; i <= size && words.size() < 30; ++i) {
    const char c = i < size ? static_cast<char>(data[i]) : ' ';
    if (c == ' ' || c == '\n' || c == '\t' || c == '\0') {
      if (!w.empty()) words.push_back(tame(w));
      w.clear();
    } else {
      w += c;
    }
  }
  std::vector<char*> argv;
  for (auto& s : words) argv.push_back(&s[0]);
  argv.push_back(nullptr);
  int32_t reason = 0;
  any2any(static_cast<int>(words.size()), argv.data(), &reason);
  IutSetVerbosity(12);
  unsetenv("JPEG_QUALITY");
  unsetenv("JPEG_PROGRESSIVE");
  unsetenv("VELLORAN_GIF_TRANSPARENCY");
  fuzz_files::restore();
  if (chdir(back) != 0) std::abort();
  return 0;
}
