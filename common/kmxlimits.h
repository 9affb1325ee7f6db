// kmxlimits.h: size limits shared by every road that reads a user's file into the system.
#ifndef KMXLIMITS_H
#define KMXLIMITS_H

#include <cstdint>

namespace kmx {

// The largest object content the system takes: a PostgreSQL value (1 GB less its
// header). An import refuses a larger file before reading it, and so does the request
// server for every file it reads for a query (an example image's server file, the file
// an image handle refers to).
constexpr int64_t kMaxContentBytes = (int64_t{1} << 30) - 4;

}  // namespace kmx

#endif
