// scene_store.cpp: scenes (an image with the objects outlined on it), their objects file
// "<image>.objects" and the objects' mask and sketch files.
//
// The objects file holds one line an object: the mask file name (its id between the last
// two dots), x, y, width and height right-aligned in six columns, a blank and the text.
// Saving writes a line for every valid object whose mask file holds its mask, so objects
// that did not change keep their lines.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kmxvexo.h"

namespace {

// The largest object count a scene takes: MaxNumberObjects is stored as int16_t, so ZvMallocScene
// and ZvReallocScene refuse more, and the growth in ReadSceneAndObjects stops at it.
constexpr int32_t kMaxObjects = 32767;  // the scene's 16-bit counters
// Capacity of the scene-text buffer handed to ZvAnyread; the buffer then belongs to the scene as
// SceneText and is freed with it.
constexpr size_t kTextBufferSize = 4096;
// Matches the %511s and %511[^\n] widths in ReadSceneAndObjects, so its kLineLength + 1 buffers
// always hold a parsed field plus its terminator.
constexpr size_t kLineLength = 511;

// Takes the pointer by reference and nulls it after impmarkf, so releasing the same field again
// does nothing; impmarkf's return code is not looked at.
void release(impvaru*& image) {
  if (image == nullptr) return;
  Impretc rc;
  impmarkf(&rc, image);
  image = nullptr;
}

// Copies the terminator too; on failure ZvMalloc records QERR_MEM with fatal severity and null is
// returned. The text itself must not be null.
char* mallocCopy(const char* text) {
  const size_t n = std::strlen(text) + 1;
  auto* out = static_cast<char*>(ZvMalloc(n, QERR_MEM, QERR_FATAL));
  if (out != nullptr) std::memcpy(out, text, n);
  return out;
}

// The id between the last two dots of a mask name; false when there are not two dots.
bool idOfMaskName(const char* name, int32_t& id) {
  // Example: "pic.jpg.mask.12.tif" has its last dot before "tif"; the scan back stops at the dot
  // before "12", so id is 12. A name with one dot, or one that starts with its only dot, gives
  // false; a non-numeric id gives 0.
  const char* last = std::strrchr(name, '.');
  if (last == nullptr || last == name) return false;
  const char* before = last - 1;
  while (before >= name && *before != '.') --before;
  if (before < name) return false;
  id = static_cast<int32_t>(std::strtol(std::string(before + 1, last).c_str(), nullptr, 10));
  return true;
}

// Reads one line of at most kLineLength characters (the rest of a longer line is passed
// over); false at the end of the file.
bool readLine(FILE* f, std::string& line) {
  // fgets reads at most kLineLength characters plus the terminator.
  char buffer[kLineLength + 1];
  if (std::fgets(buffer, sizeof buffer, f) == nullptr) return false;
  line = buffer;
  if (!line.empty() && line.back() == '\n') {
    line.pop_back();
  } else {
    // When fgets stopped without a newline, the rest of the long line is read and dropped so the
    // next call starts on the next line; a last line without a newline is still returned.
    int c;
    while ((c = std::fgetc(f)) != EOF && c != '\n') {
    }
  }
  return true;
}

// A new zeroed image of the scene image's size holding the object's mask at its box; none
// when the scene has no image or the box does not lie inside it.
impvaru* maskInScene(const ZvSceneType* scene, const ZvObjectType& object) {
  const impvaru* image = scene->ZvImage;
  const impvaru* mask = object.bitmap;
  if (image == nullptr || mask == nullptr || mask->datptr == nullptr) return nullptr;
  // Widened to 64 bits so the sums cannot overflow; only the far edges are checked against the
  // scene image.
  if (static_cast<int64_t>(object.xmin) + mask->xsize > image->xsize ||
      static_cast<int64_t>(object.ymin) + mask->ysize > image->ysize) {
    return nullptr;
  }
  Impretc rc;
  impvaru* full = impalloc(&rc, image->xsize, image->ysize, 1, "ZvWriteChangedObjects");
  if (full == nullptr) return nullptr;
  // Pixels outside the box must be zero, so the whole storage is cleared before ZvRectCopy places
  // the mask. Example: a 10x20 mask at (100,50) in a 640x480 scene fills columns 100..109 of rows
  // 50..69.
  std::memset(full->datptr, 0, static_cast<size_t>(full->stgsize));
  ZvRectCopy(full->datptr, full->xsize, object.xmin, object.ymin, mask->datptr, mask->xsize, 0, 0,
             mask->xsize, mask->ysize);
  return full;
}

// The layout ReadSceneAndObjects parses: name without its path, four right-aligned six-wide
// numbers, a blank and the text, e.g. "pic.jpg.mask.3.tif   100    50    10    20 cat". A null
// file only skips the line, so mask files are still written when the objects file did not open.
void writeLine(FILE* f, const char* maskName, long x, long y, long w, long h, const char* text) {
  if (f == nullptr) return;
  std::fprintf(f, "%s%6ld%6ld%6ld%6ld %s\n", ZvStripPath(maskName), x, y, w, h, text != nullptr ? text : "");
}

}  // namespace

// Zero objects still gets one slot so objects is never null; calloc zeroes every object, and
// LastDefinedObj of -1 means no object is defined yet.
ZvSceneType* ZvMallocScene(int32_t nobjs) {
  if (nobjs < 0 || nobjs > kMaxObjects) return nullptr;
  auto* scene = static_cast<ZvSceneType*>(std::calloc(1, sizeof(ZvSceneType)));
  if (scene == nullptr) return nullptr;
  scene->objects = static_cast<ZvObjectType*>(std::calloc(nobjs > 0 ? nobjs : 1, sizeof(ZvObjectType)));
  if (scene->objects == nullptr) {
    std::free(scene);
    return nullptr;
  }
  scene->MaxNumberObjects = static_cast<int16_t>(nobjs);
  scene->LastDefinedObj = -1;
  scene->ZoomFactor = 1.0f;
  return scene;
}

// Only grows: a request at or below the current size returns the scene untouched. On failure null
// comes back but the scene and its old array stay intact; new slots are zeroed like those of
// ZvMallocScene.
ZvSceneType* ZvReallocScene(ZvSceneType* scene, int32_t nobjs) {
  if (scene == nullptr || nobjs > kMaxObjects) return nullptr;
  if (nobjs <= scene->MaxNumberObjects) return scene;
  auto* grown = static_cast<ZvObjectType*>(std::realloc(scene->objects, sizeof(ZvObjectType) * nobjs));
  if (grown == nullptr) return nullptr;
  std::memset(grown + scene->MaxNumberObjects, 0, sizeof(ZvObjectType) * (nobjs - scene->MaxNumberObjects));
  scene->objects = grown;
  scene->MaxNumberObjects = static_cast<int16_t>(nobjs);
  return scene;
}

// A nonzero ZoomedOnly releases just the four zoom images and keeps the base image, the LUTs and
// the display images.
void ZvFreeSceneImages(ZvSceneType* scene, int ZoomedOnly) {
  if (scene == nullptr) return;
  release(scene->ZvZoom2Image);
  release(scene->ZvZoom4Image);
  release(scene->ZvZoomHalfImage);
  release(scene->ZvZoomQuarterImage);
  if (ZoomedOnly) return;
  release(scene->ZvImage);
  release(scene->ZvLut);
  release(scene->ZvDisplayImage);
  release(scene->ZvDisplayLut);
  // The zoom-1 and active display images are other names of images released above.
  scene->ZvZoom1Image = nullptr;
  scene->ZvActiveDisplayedImage = nullptr;
  scene->ZvActiveDisplayedLut = nullptr;
}

// Visits every one of the MaxNumberObjects slots, not just those up to LastDefinedObj; the zeroing
// done when slots are made keeps unused ones free of pointers.
void ZvFreeScene(ZvSceneType* scene) {
  if (scene == nullptr) return;
  std::free(scene->filename);
  std::free(scene->SceneText);
  ZvFreeSceneImages(scene, 0);
  for (int32_t i = 0; i < scene->MaxNumberObjects; ++i) {
    ZvObjectType& o = scene->objects[i];
    release(o.bitmap);
    ZvFree(o.text);
    std::free(o.MaskFilename);
  }
  std::free(scene->objects);
  std::free(scene);
}

// Example: filename "/img/pic.jpg", object id 7 and ".tif" give "pic.jpg.mask.7.tif", put under
// the VexoMaskPath directory; idOfMaskName reads 7 back from it. The result is the caller's to
// free.
char* BuildMaskFilename(const ZvSceneType* scene, int32_t i, const char* tifOrGif) {
  if (scene == nullptr || scene->filename == nullptr || i < 0 || i >= scene->MaxNumberObjects) return nullptr;
  const std::string name = std::string(ZvStripPath(scene->filename)) + ".mask." +
                           std::to_string(static_cast<long>(scene->objects[i].id)) +
                           (tifOrGif != nullptr ? tifOrGif : "");
  return AppendPathToFilename(name.c_str(), "VexoMaskPath");
}

ZvSceneType* ReadSceneAndObjects(const char* fn) {
  if (fn == nullptr) return nullptr;
  Impretc rc = 0;
  impvaru* image = nullptr;
  impvaru* lut = nullptr;
  ZvImageType type = IMG_COLOR;
  auto* text = static_cast<char*>(std::calloc(kTextBufferSize, 1));
  int32_t textLength = static_cast<int32_t>(kTextBufferSize);
  if (text == nullptr) return nullptr;
  // textLength goes in as the buffer's capacity.
  ZvAnyread(&rc, "VexoImagePath", fn, &image, &lut, &type, text, &textLength);
  // A failed read leaves scene null, and the shared cleanup below frees whatever image, LUT and
  // text were read.
  ZvSceneType* scene = rc == 0 ? ZvMallocScene(4) : nullptr;
  char* name = scene != nullptr ? static_cast<char*>(std::malloc(std::strlen(fn) + 1)) : nullptr;
  if (name == nullptr) {
    release(image);
    release(lut);
    std::free(text);
    ZvFreeScene(scene);
    return nullptr;
  }
  std::memcpy(name, fn, std::strlen(fn) + 1);
  scene->filename = name;
  scene->SceneText = text;
  scene->ZvImage = image;
  scene->ZvLut = lut;

  char* objectsName = ZvBuildFilename(fn, ".objects");
  FILE* f = objectsName != nullptr ? std::fopen(objectsName, "r") : nullptr;
  std::free(objectsName);
  // Without an objects file the scene is returned with no objects defined.
  if (f == nullptr) return scene;
  std::string line;
  int32_t index = 0;
  while (readLine(f, line)) {
    char maskName[kLineLength + 1] = "";
    char objectText[kLineLength + 1] = "";
    int x = 0, y = 0, width = 0, height = 0;
    // fields is 5 for a line without text and 6 with it; anything fewer than 5 is not an object
    // line.
    const int fields = std::sscanf(line.c_str(), "%511s%6d%6d%6d%6d  %511[^\n]", maskName, &x, &y, &width,
                                   &height, objectText);
    int32_t id = 0;
    // Skipped lines use no slot, so object indexes stay dense.
    if (fields < 5 || !idOfMaskName(maskName, id)) continue;
    // The box must fit the object's 16-bit fields.
    if (x < 0 || y < 0 || width < 1 || height < 1 || x + width - 1 > 65535 || y + height - 1 > 65535)
      continue;
    if (index >= scene->MaxNumberObjects) {
      // Slots double from 4 to 8, 16 and so on up to 32767; once at the cap, or when growing
      // fails, reading stops and the remaining lines are dropped.
      const int32_t grown =
          scene->MaxNumberObjects > 0 ? std::min(2 * scene->MaxNumberObjects, kMaxObjects) : 4;
      if (index >= grown || ZvReallocScene(scene, grown) == nullptr) break;
    }
    ZvObjectType& o = scene->objects[index];
    // The full path is kept as the object's MaskFilename, so the object owns it.
    char* maskPath = AppendPathToFilename(maskName, "VexoMaskPath");
    impvaru* mask = nullptr;
    if (maskPath != nullptr) {
      Impretc maskRc = 0;
      ZvImageType maskType = IMG_GREY;
      ZvAnyread(&maskRc, "VexoMaskPath", maskPath, &mask, nullptr, &maskType, nullptr, nullptr);
      // A failed read may still have left an image; releasing it gives the object a null bitmap.
      if (maskRc != 0) release(mask);
    }
    // A size mismatch is only reported; the object is kept with that mask.
    if (mask != nullptr && (mask->xsize != width || mask->ysize != height)) {
      std::fprintf(stderr, "Database corruption: mask file size differentthan .objects size for image %s\n",
                   maskName);
    }
    o.bitmap = mask;
    o.valid = True;
    o.changed = False;
    o.id = id;
    o.xmin = static_cast<uint16_t>(x);
    o.ymin = static_cast<uint16_t>(y);
    // xmax is the last column inside the box: x 100 and width 10 give 109, which the check above
    // keeps within 16 bits.
    o.xmax = static_cast<uint16_t>(x + width - 1);
    o.ymax = static_cast<uint16_t>(y + height - 1);
    o.MaskFilename = maskPath;
    o.text = mallocCopy(fields == 6 ? objectText : "");
    o.MaskType = MaskEnum;
    scene->LastDefinedObj = static_cast<int16_t>(index);
    ++index;
  }
  std::fclose(f);
  scene->CurrentObj = 0;
  return scene;
}

// "w+" truncates the objects file, so every object that should stay listed gets its line written
// again here; invalid objects lose their line and their mask file.
void ZvWriteChangedObjects(ZvSceneType* scene) {
  if (scene == nullptr || scene->filename == nullptr) return;
  char* objectsName = ZvBuildFilename(scene->filename, ".objects");
  FILE* f = objectsName != nullptr ? std::fopen(objectsName, "w+") : nullptr;
  std::free(objectsName);
  const char* format = Zvgetenv("VexoMaskImageFormat");
  const char* ext = format != nullptr ? format : ".tif";
  const char* fullSetting = Zvgetenv("VexoWriteFullSizeObjectMask");
  // Full-size masks are written only when the setting is exactly "yes".
  const bool fullSize = fullSetting != nullptr && std::strcmp(fullSetting, "yes") == 0;
  for (int32_t i = 0; i <= scene->LastDefinedObj && i < scene->MaxNumberObjects; ++i) {
    ZvObjectType& o = scene->objects[i];
    if (o.MaskType == MaskEnum) {
      char* maskName = BuildMaskFilename(scene, i, ext);
      // Without a name (no scene filename or a bad index) the object gets no line and is marked
      // unchanged.
      if (maskName == nullptr) {
        o.changed = False;
        continue;
      }
      // Computed in long so xmax - xmin + 1 cannot wrap in 16 bits.
      const long boxWidth = static_cast<long>(o.xmax) - o.xmin + 1;
      const long boxHeight = static_cast<long>(o.ymax) - o.ymin + 1;
      if (o.valid == False) {
        std::remove(maskName);
      } else if (o.changed == False) {
        // Unchanged: its mask file and line stay as they were.
        writeLine(f, o.MaskFilename != nullptr ? o.MaskFilename : maskName, o.xmin, o.ymin, boxWidth,
                  boxHeight, o.text);
      } else if (o.bitmap == nullptr || boxWidth < 1 || boxHeight < 1 ||
                 static_cast<long>(o.bitmap->xsize) * o.bitmap->ysize != boxWidth * boxHeight) {
        // A changed mask whose pixel count differs from the box area is not written, and no line
        // is kept for it.
        std::fprintf(stderr, "Attempts to write size inconsistant database\a\a\a\n");
      } else if (fullSize) {
        impvaru* full = maskInScene(scene, o);
        Impretc rc = -1;
        if (full != nullptr) ZvAnywrite(&rc, nullptr, maskName, full, nullptr, IMG_GREY, nullptr);
        if (rc != 0) {
          std::printf("Error writing (fullsized) mask file %s\n", maskName);
        } else {
          // A full-size mask is listed at (0,0) with the scene image's size, not with the object's
          // box.
          writeLine(f, maskName, 0, 0, full->xsize, full->ysize, o.text);
          std::free(o.MaskFilename);
          o.MaskFilename = maskName;
          // Ownership of the name moves to MaskFilename; nulling it keeps the free below from
          // releasing it.
          maskName = nullptr;
        }
        release(full);
      } else {
        Impretc rc = 0;
        ZvAnywrite(&rc, nullptr, maskName, o.bitmap, nullptr, IMG_GREY, nullptr);
        if (rc != 0) {
          std::printf("Error writing mask file %s\n", maskName);
        } else {
          writeLine(f, maskName, o.xmin, o.ymin, o.bitmap->xsize, o.bitmap->ysize, o.text);
          std::free(o.MaskFilename);
          o.MaskFilename = maskName;
          maskName = nullptr;
        }
      }
      std::free(maskName);
    } else if (o.MaskType == SketchEnum) {
      // One sketch file per scene, named from VexoSketchPath (or ".") and the scene name; sketches
      // get no line in the objects file.
      const char* dir = Zvgetenv("VexoSketchPath");
      const std::string sketchName =
          std::string(dir != nullptr ? dir : ".") + "/" + ZvStripPath(scene->filename) + ".UserSketch.tif";
      if (o.valid == False) {
        std::remove(sketchName.c_str());
      } else {
        impvaru* full = maskInScene(scene, o);
        Impretc rc = -1;
        if (full != nullptr)
          ZvAnywrite(&rc, nullptr, sketchName.c_str(), full, nullptr, IMG_BINARY, "ZvSketchImage");
        if (rc != 0) std::fprintf(stderr, "Error writing sketch file %s\n", sketchName.c_str());
        release(full);
      }
    } else {
      std::fprintf(stderr, "Attempts to write unknown MaskType\n");
    }
    // Cleared for every visited object, whether its write worked or not.
    o.changed = False;
  }
  if (f != nullptr) std::fclose(f);
}

void ZvWriteSceneTextInfo(const char* filename, const char* SceneText) {
  // Null or empty text writes nothing, so an existing text file is left as it was.
  if (filename == nullptr || SceneText == nullptr || SceneText[0] == '\0') return;
  char* name = ZvBuildFilenameWithEVPath(filename, ".txt", "VexoTextPath");
  if (name == nullptr) return;
  FILE* f = std::fopen(name, "w");
  if (f != nullptr) {
    std::fwrite(SceneText, 1, std::strlen(SceneText), f);
    std::fclose(f);
  }
  std::free(name);
}
