// replay_main.cpp: runs a fuzz target's entry point over every file of a corpus
// directory (or over the files named on the command line). Linked instead of libFuzzer
// in ordinary builds, so that saved inputs are replayed by CTest.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {
int replayFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read corpus file \"%s\"\n", p.c_str());
    return 1;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  int failed = 0, count = 0;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path arg(argv[i]);
    if (std::filesystem::is_directory(arg)) {
      for (const auto& e : std::filesystem::directory_iterator(arg)) {
        if (e.is_regular_file()) {
          failed += replayFile(e.path());
          ++count;
        }
      }
    } else {
      failed += replayFile(arg);
      ++count;
    }
  }
  std::printf("replayed %d inputs\n", count);
  return failed == 0 ? 0 : 1;
}
