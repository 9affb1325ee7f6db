// The scene store: scene records, the objects file, mask and sketch files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kmxvexo.h"
#include "test_dir.h"

namespace {

namespace fs = std::filesystem;

// Writes a binary P5 header, then w*h bytes all equal to level. The tests use it for the scene and
// for the mask files.
void writePgm(const std::string& path, int w, int h, unsigned char level) {
  std::ofstream f(path, std::ios::binary);
  f << "P5\n"
    << w << " " << h << "\n255\n"
    << std::string(static_cast<size_t>(w) * h, static_cast<char>(level));
}

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Returns a one-plane w x h image with every pel set to level, for use as an object's bitmap.
impvaru* newMask(int w, int h, unsigned char level) {
  Impretc rc;
  impvaru* m = impalloc(&rc, w, h, 1, "test");
  std::memset(m->datptr, level, static_cast<size_t>(w) * h);
  return m;
}

class SceneStore : public ::testing::Test {
 protected:
  // The mask and text paths end in '/' while the sketch path does not. The expected file names
  // below show that both forms work. The scene is a 20 x 15 grey image.
  void SetUp() override {
    masks = dir.path() + "/masks/";
    fs::create_directories(masks);
    fs::create_directories(dir.path() + "/sketches");
    fs::create_directories(dir.path() + "/texts");
    Zvsetenv("VexoMaskPath", masks.c_str());
    Zvsetenv("VexoSketchPath", (dir.path() + "/sketches").c_str());
    Zvsetenv("VexoTextPath", (dir.path() + "/texts/").c_str());
    Zvsetenv("VexoMaskImageFormat", ".pgm");
    scene = dir.path() + "/scene.pgm";
    writePgm(scene, 20, 15, 90);
  }
  // Every setting a test may set is cleared, including the full-size flag that SaveAndLoad turns
  // on, so no setting carries over to the next test.
  void TearDown() override {
    for (const char* s : {"VexoMaskPath", "VexoSketchPath", "VexoTextPath", "VexoMaskImageFormat",
                          "VexoWriteFullSizeObjectMask"})
      Zvsetenv(s, nullptr);
  }
  // The objects file lies in the mask folder, named after the scene's base name plus ".objects".
  void objectsFile(const std::string& text) { std::ofstream(masks + "scene.pgm.objects") << text; }

  vexotest::TempDir dir;
  std::string masks;
  std::string scene;
};

// A new scene has no defined object (-1), a zoom of 1 and null bitmaps. Reallocation keeps
// existing entries and zeroes new slots. A request of 32768, beyond the 16-bit counters, answers
// null and leaves the scene as it was.
TEST_F(SceneStore, MallocAndRealloc) {
  ZvSceneType* s = ZvMallocScene(3);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->MaxNumberObjects, 3);
  EXPECT_EQ(s->LastDefinedObj, -1);
  EXPECT_EQ(s->CurrentObj, 0);
  EXPECT_EQ(s->ZoomFactor, 1.0f);
  EXPECT_EQ(s->objects[2].bitmap, nullptr);
  s->objects[1].id = 11;
  EXPECT_EQ(ZvReallocScene(s, 2), s);  // never shrinks
  EXPECT_EQ(s->MaxNumberObjects, 3);
  ASSERT_EQ(ZvReallocScene(s, 40), s);
  EXPECT_EQ(s->MaxNumberObjects, 40);
  EXPECT_EQ(s->objects[1].id, 11);
  EXPECT_EQ(s->objects[39].id, 0);
  EXPECT_EQ(s->objects[39].text, nullptr);
  EXPECT_EQ(ZvReallocScene(s, 32768), nullptr);  // beyond the 16-bit counters; s stays
  EXPECT_EQ(s->MaxNumberObjects, 40);
  EXPECT_EQ(ZvMallocScene(32768), nullptr);
  EXPECT_EQ(ZvMallocScene(-1), nullptr);
  ZvFreeScene(s);
  // ZvFreeScene accepts null.
  ZvFreeScene(nullptr);
}

// A line holds the mask name, xmin, ymin, width, height and then the text. The id is the number
// between two dots, so "s.7.pgm" gives 7. The box ends at xmax = 1 + 3 - 1 = 3 and ymax = 2 + 4 -
// 1 = 5.
TEST_F(SceneStore, AnObjectsLine) {
  writePgm(masks + "s.7.pgm", 3, 4, 255);
  objectsFile("s.7.pgm     1     2     3     4 hello\n");
  ZvSceneType* s = ReadSceneAndObjects(scene.c_str());
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->filename, scene.c_str());
  ASSERT_NE(s->ZvImage, nullptr);
  EXPECT_EQ(s->ZvImage->xsize, 20);
  EXPECT_EQ(s->LastDefinedObj, 0);
  const ZvObjectType& o = s->objects[0];
  EXPECT_EQ(o.id, 7);
  EXPECT_EQ(o.xmin, 1);
  EXPECT_EQ(o.xmax, 3);
  EXPECT_EQ(o.ymin, 2);
  EXPECT_EQ(o.ymax, 5);
  EXPECT_STREQ(o.text, "hello");
  EXPECT_EQ(o.valid, True);
  EXPECT_EQ(o.changed, False);
  EXPECT_EQ(o.MaskType, MaskEnum);
  EXPECT_EQ(std::string(o.MaskFilename), masks + "s.7.pgm");
  ASSERT_NE(o.bitmap, nullptr);
  EXPECT_EQ(o.bitmap->xsize, 3);
  EXPECT_EQ(o.bitmap->datptr[0], 255);
  ZvFreeScene(s);
}

// Lines that do not parse, without an id between two dots, with a box outside 16 bits or
// longer than a line are passed over; the others load, and the scene grows past 4 objects.
TEST_F(SceneStore, BadLinesArePassedOver) {
  // The first six lines are refused: no dot, one dot, too few fields, a negative value, xmin
  // 65535, and a name longer than a line. That leaves six m lines plus the last one, for seven
  // objects at indexes 0..6.
  std::string text = "nodots     1     2     3     4 no id\n";
  text += "one.dot     1     2     3     4 no id either\n";
  text += "short.3.pgm 1 2\n";
  text += "neg.4.pgm    -1     2     3     4 negative\n";
  text += "big.5.pgm 65535     2     3     4 too wide\n";
  text += "x." + std::string(600, 'y') + ".pgm     1     2     3     4 long\n";
  for (int i = 10; i < 16; ++i)
    text += "m." + std::to_string(i) + ".pgm     0     0     2     2 obj" + std::to_string(i) + "\n";
  text += "last.99.pgm     0     0     2     2\n";  // no text
  objectsFile(text);
  testing::internal::CaptureStderr();
  ZvSceneType* s = ReadSceneAndObjects(scene.c_str());
  // Refused lines are reported on standard error. The output is captured only to keep the run
  // quiet and its content is not checked.
  testing::internal::GetCapturedStderr();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->LastDefinedObj, 6);
  EXPECT_GE(s->MaxNumberObjects, 7);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(s->objects[i].id, 10 + i);
    EXPECT_EQ(s->objects[i].text, "obj" + std::to_string(10 + i));
    EXPECT_EQ(s->objects[i].bitmap, nullptr);  // no mask file: no mask
  }
  EXPECT_EQ(s->objects[6].id, 99);
  // A line without text gives an empty string, not null.
  EXPECT_STREQ(s->objects[6].text, "");
  ZvFreeScene(s);
  // A scene image that does not exist answers null.
  EXPECT_EQ(ReadSceneAndObjects((dir.path() + "/missing.pgm").c_str()), nullptr);
}

TEST_F(SceneStore, SaveAndLoad) {
  std::string text;
  // Three objects on file: 1 stays unchanged, 2 will be removed (invalid), 3 has a mask of
  // the wrong size.
  writePgm(masks + "scene.pgm.mask.1.pgm", 2, 2, 255);
  writePgm(masks + "scene.pgm.mask.2.pgm", 2, 2, 255);
  writePgm(masks + "scene.pgm.mask.3.pgm", 5, 5, 255);
  objectsFile(
      "scene.pgm.mask.1.pgm     4     5     2     2 kept\n"
      "scene.pgm.mask.2.pgm     0     0     2     2 dropped\n"
      "scene.pgm.mask.3.pgm     1     1     3     3 wrong size\n");
  testing::internal::CaptureStderr();
  ZvSceneType* s = ReadSceneAndObjects(scene.c_str());
  const std::string loadErr = testing::internal::GetCapturedStderr();
  ASSERT_NE(s, nullptr);
  // The 5 x 5 mask against a 3 x 3 box is reported on loading, with the message spelled as shown,
  // yet the object still loads, so three objects remain.
  EXPECT_NE(loadErr.find("Database corruption: mask file size differentthan .objects size for image "
                         "scene.pgm.mask.3.pgm\n"),
            std::string::npos)
      << loadErr;
  ASSERT_EQ(s->LastDefinedObj, 2);
  // An invalid object loses both its mask file and its line when written.
  s->objects[1].valid = False;
  // A changed object whose mask does not fit its box draws the "size inconsistant" message and
  // gets no line.
  s->objects[2].changed = True;  // its mask (5 x 5) does not fit its box (3 x 3)

  // New objects: a box-sized mask, a sketch, an unknown kind.
  ASSERT_NE(ZvReallocScene(s, 8), nullptr);
  ZvObjectType& box = s->objects[3];
  box.id = 4;
  box.xmin = 10;
  box.ymin = 3;
  box.xmax = 13;
  box.ymax = 5;
  box.bitmap = newMask(4, 3, 200);
  box.valid = True;
  box.changed = True;
  box.text = static_cast<char*>(ZvMalloc(4, QERR_MEM, QERR_FATAL));
  std::strcpy(box.text, "box");
  // A sketch is drawn into a scene-sized UserSketch image in the sketch folder and gets no objects
  // line.
  ZvObjectType& sketch = s->objects[4];
  sketch.id = 5;
  sketch.MaskType = SketchEnum;
  sketch.xmin = 2;
  sketch.ymin = 2;
  sketch.xmax = 5;
  sketch.ymax = 4;
  sketch.bitmap = newMask(4, 3, 255);
  sketch.valid = True;
  sketch.changed = True;
  // MaskType 7 is no known kind, so writing it only draws a message.
  ZvObjectType& odd = s->objects[5];
  odd.MaskType = static_cast<ZvMaskEnumType>(7);
  odd.valid = True;
  odd.changed = True;
  s->LastDefinedObj = 5;

  testing::internal::CaptureStderr();
  ZvWriteChangedObjects(s);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Attempts to write size inconsistant database\a\a\a\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Attempts to write unknown MaskType\n"), std::string::npos) << err;
  // Every object's changed flag is cleared, including those that failed to write.
  for (int i = 0; i <= 5; ++i) EXPECT_EQ(s->objects[i].changed, False) << i;
  EXPECT_FALSE(fs::exists(masks + "scene.pgm.mask.2.pgm"));
  EXPECT_TRUE(fs::exists(masks + "scene.pgm.mask.4.pgm"));
  {  // the sketch: a bilevel image of the scene's size with the mask at its box
    Impretc rc = 0;
    impvaru* image = nullptr;
    ZvImageType type = IMG_GREY;
    ZvAnyread(&rc, nullptr, (dir.path() + "/sketches/scene.pgm.UserSketch.tif").c_str(), &image, nullptr,
              &type, nullptr, nullptr);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(image->xsize, 20);
    EXPECT_EQ(image->ysize, 15);
    // Pel (2,2) lies inside the sketch box and (5,4) is its last corner, so both differ from the
    // background at (0,0). Pel (5,5), just below the box, is background.
    EXPECT_NE(image->datptr[2 * 20 + 2], image->datptr[0]);
    EXPECT_EQ(image->datptr[4 * 20 + 5], image->datptr[2 * 20 + 2]);
    EXPECT_EQ(image->datptr[5 * 20 + 5], image->datptr[0]);
    impmarkf(&rc, image);
  }
  const std::string lines = readAll(masks + "scene.pgm.objects");
  // The unchanged object keeps its old line. Object 4 is written as 10, 3 with width 4 and height
  // 3, each number right-aligned as the text shows.
  EXPECT_EQ(lines,
            "scene.pgm.mask.1.pgm     4     5     2     2 kept\n"
            "scene.pgm.mask.4.pgm    10     3     4     3 box\n");
  ZvFreeScene(s);

  // Loaded again: the unchanged object kept its line, the new one came with its mask.
  s = ReadSceneAndObjects(scene.c_str());
  ASSERT_NE(s, nullptr);
  // Only ids 1 and 4 are left, in file order.
  ASSERT_EQ(s->LastDefinedObj, 1);
  EXPECT_EQ(s->objects[0].id, 1);
  EXPECT_STREQ(s->objects[0].text, "kept");
  EXPECT_EQ(s->objects[1].id, 4);
  EXPECT_EQ(s->objects[1].xmax, 13);
  ASSERT_NE(s->objects[1].bitmap, nullptr);
  EXPECT_EQ(s->objects[1].bitmap->xsize, 4);
  EXPECT_EQ(s->objects[1].bitmap->datptr[0], 200);

  // Full-size masks: the line carries 0, 0 and the scene's size; the mask lies at its box.
  Zvsetenv("VexoWriteFullSizeObjectMask", "yes");
  s->objects[1].changed = True;
  ZvWriteChangedObjects(s);
  // In full-size mode the line gives 0, 0 and the scene's 20 x 15. On loading again, the 200 block
  // lies at columns 10..13 and rows 3..5, and (9,3) and (13,6) just outside it are 0.
  EXPECT_EQ(readAll(masks + "scene.pgm.objects"),
            "scene.pgm.mask.1.pgm     4     5     2     2 kept\n"
            "scene.pgm.mask.4.pgm     0     0    20    15 box\n");
  ZvFreeScene(s);
  s = ReadSceneAndObjects(scene.c_str());
  ASSERT_NE(s, nullptr);
  ASSERT_NE(s->objects[1].bitmap, nullptr);
  const impvaru* full = s->objects[1].bitmap;
  EXPECT_EQ(full->xsize, 20);
  EXPECT_EQ(full->ysize, 15);
  EXPECT_EQ(full->datptr[3 * 20 + 10], 200);
  EXPECT_EQ(full->datptr[5 * 20 + 13], 200);
  EXPECT_EQ(full->datptr[3 * 20 + 9], 0);
  EXPECT_EQ(full->datptr[6 * 20 + 13], 0);
  // A mask that cannot be written: the message on standard output, no line.
  Zvsetenv("VexoWriteFullSizeObjectMask", nullptr);
  Zvsetenv("VexoMaskImageFormat", ".nosuchformat");
  s->objects[1].changed = True;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ZvWriteChangedObjects(s);
  testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();
  // The format setting replaces the ".pgm" extension in the mask name, so the failed name ends in
  // ".nosuchformat". The message goes to standard output, not standard error.
  EXPECT_NE(out.find("Error writing mask file " + masks + "scene.pgm.mask.4.nosuchformat\n"),
            std::string::npos)
      << out;
  ZvFreeScene(s);
}

TEST_F(SceneStore, NamesAndSceneText) {
  ZvSceneType* s = ZvMallocScene(2);
  s->filename = static_cast<char*>(std::malloc(32));
  std::strcpy(s->filename, "/some/where/pic.gif");
  s->objects[1].id = 12;
  // The name is the mask path, the scene's base name, ".mask.", the object's id and the given
  // extension: pic.gif with id 12 and ".gif" gives "pic.gif.mask.12.gif". The caller frees it.
  char* name = BuildMaskFilename(s, 1, ".gif");
  EXPECT_EQ(std::string(name), masks + "pic.gif.mask.12.gif");
  std::free(name);
  // Index 2 lies past the scene's two slots, so no name is built.
  EXPECT_EQ(BuildMaskFilename(s, 2, ".gif"), nullptr);
  ZvFreeScene(s);

  // The text goes to the text path plus the scene's base name and ".txt". Empty text writes no
  // file.
  ZvWriteSceneTextInfo("/a/b/pic.gif", "a red car");
  EXPECT_EQ(readAll(dir.path() + "/texts/pic.gif.txt"), "a red car");
  ZvWriteSceneTextInfo("/a/b/other.gif", "");
  EXPECT_FALSE(fs::exists(dir.path() + "/texts/other.gif.txt"));
  // The scene's text comes from that side file.
  writePgm(dir.path() + "/pic.gif.pgm", 2, 2, 1);
  ZvWriteSceneTextInfo((dir.path() + "/pic.gif.pgm").c_str(), "words of the scene");
  // Reading a scene picks up its text from that side file. With no objects file, no object is
  // defined.
  s = ReadSceneAndObjects((dir.path() + "/pic.gif.pgm").c_str());
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->SceneText, "words of the scene");
  EXPECT_EQ(s->LastDefinedObj, -1);
  ZvFreeScene(s);
}

}  // namespace
