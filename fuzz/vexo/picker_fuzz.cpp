// Fuzz target: a picker description text painted into generic image data.
#include <cstdint>
#include <string>

#include "kmxvexo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  ZvGenericImageDataClass d;
  d.ReadPickerImageDescriptionString(text.c_str(), 1);
  return 0;
}
