// sidefile.cpp: companion file names (see sidefile_int.h).
#include "sidefile_int.h"

namespace kmx::velloran {

// The dot must come after the last '/' and not as that component's first character: "a/b.c.tif"
// gives slash 1, start 2 and dot 5, so the result is 5.
std::string::size_type extensionDot(const std::string& name) noexcept {
  const std::string::size_type slash = name.find_last_of('/');
  const std::string::size_type start = slash == std::string::npos ? 0 : slash + 1;
  const std::string::size_type dot = name.find_last_of('.');
  if (dot == std::string::npos || dot <= start) return std::string::npos;
  return dot;
}

// For example, "scan.tif" with ".hdr" gives "scan.hdr".
std::string sideFileName(const std::string& name, const std::string& suffix) {
  const std::string::size_type dot = extensionDot(name);
  if (dot == std::string::npos) return std::string();
  return name.substr(0, dot) + suffix;
}

}  // namespace kmx::velloran
