// Fuzz target: a generic data form of any type (memory and picker forms with their image
// texts, example and sample forms fetched from a small fixed catalog) read into generic
// image data and written back.
#include <cstdint>

#include "catalog_fixture.h"
#include "kmxvexo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexofuzz::catalogFixture();
  ZvDatumClass in;
  in.Set(static_cast<uint32_t>(size), data, leaveAlone);
  ZvGenericImageDataClass d;
  if (d.FromQueryString(in, "ZvTestMeanFeatureClass") == 0) {
    ZvDatumClass out;
    d.ToQueryString(out);
  }
  return 0;
}
