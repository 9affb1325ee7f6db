// Fuzz target: the input is a scene's objects file. The scene (a 20 x 15 grey image) is
// loaded with its objects, saved (every object unchanged) and loaded again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kmxvexo.h"

namespace {

// Holds the fixture directory for the whole process: it stays empty until makeFixture fills it,
// and the exit handler reads it again to know what to remove.
std::string& fixtureDir() {
  static std::string dir;
  return dir;
}

const std::string& makeFixture() {
  std::string& dir = fixtureDir();
  // Only the first call creates the directory, the files and the settings; later calls return the
  // same path.
  if (!dir.empty()) return dir;
  std::string pattern = (std::filesystem::temp_directory_path() / "vexoscenefuzzXXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  dir = pattern;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(fixtureDir(), ignored);
  });
  // A binary PGM of 20 x 15 pels with maxval 255, so the 300 bytes that follow are exactly one
  // byte per pel.
  std::ofstream(dir + "/scene.pgm", std::ios::binary) << "P5\n20 15\n255\n" << std::string(300, '\x5a');
  // A 3 x 4 mask, 12 bytes all 0xFF, named from the scene file with ".mask.1.pgm" so that it sits
  // beside the scene in the fixture directory.
  std::ofstream(dir + "/scene.pgm.mask.1.pgm", std::ios::binary) << "P5\n3 4\n255\n"
                                                                 << std::string(12, '\xff');
  // Points the engine's mask, text and sketch lookups at the fixture directory, so scene files are
  // looked for there.
  Zvsetenv("VexoMaskPath", (dir + "/").c_str());
  Zvsetenv("VexoTextPath", (dir + "/").c_str());
  Zvsetenv("VexoSketchPath", dir.c_str());
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = makeFixture();
  const std::string objects = dir + "/scene.pgm.objects";
  // The objects file is rewritten for each input. The temporary stream is closed, and so flushed,
  // at the end of this statement, before the scene is read.
  std::ofstream(objects, std::ios::binary)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  const std::string scene = dir + "/scene.pgm";
  ZvSceneType* s = ReadSceneAndObjects(scene.c_str());
  if (s != nullptr) {
    // Saves and frees the scene, then loads it again, so the second read sees whatever the save
    // left in the objects file.
    ZvWriteChangedObjects(s);
    ZvFreeScene(s);
    ZvFreeScene(ReadSceneAndObjects(scene.c_str()));
  }
  return 0;
}
