// sidefile_int.h: names of the companion files some formats keep beside an image.
//
// A companion name replaces the image name's extension: the part after the last '.' of
// the last path component. A '.' in a directory name ("/data/v1.2/scan") or at the start
// of the last component (".ras") is no extension.
#ifndef SIDEFILE_INT_H
#define SIDEFILE_INT_H

#include <string>

namespace kmx::velloran {

// The position of the extension's '.' in name, or std::string::npos when it has none.
std::string::size_type extensionDot(const std::string& name) noexcept;

// name up to its extension's '.', followed by suffix; empty when name has no extension.
std::string sideFileName(const std::string& name, const std::string& suffix);

}  // namespace kmx::velloran

#endif
