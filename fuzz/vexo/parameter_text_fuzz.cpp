// Fuzz target: a parameter text from a query, read as the command-line form and as the
// query-string form into one object, which is then written back.
#include <cstdint>
#include <string>

#include "kmxvexo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ZvParameterClass p;
  p.FromCommandLineString(text.c_str());
  p.FromQueryString(text.c_str());
  ZvDatumClass d;
  d.Set(static_cast<uint32_t>(size), data, leaveAlone);
  p.FromQueryString(d);
  ZvDatumClass out;
  p.ToQueryString(out);
  return 0;
}
