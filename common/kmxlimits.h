// kmxlimits.h: size limits shared by every road that reads a user's file, or a text any user
// may store, into the system.
#ifndef KMXLIMITS_H
#define KMXLIMITS_H

#include <cstdint>

namespace kmx {

// The largest object content the system takes: a PostgreSQL value (1 GB less its
// header). An import refuses a larger file before reading it, and so does the request
// server for every file it reads for a query (an example image's server file, the file
// an image handle refers to).
constexpr int64_t kMaxContentBytes = (int64_t{1} << 30) - 4;

// The longest engine query text a named query may hold: the request server stores no longer
// one, the table of named queries refuses a longer one at its insert or update (any user may
// insert a row into it), and the request server asks a text's length before it reads the text,
// so that it never fetches, allocates or evaluates a longer one. A text holds its example
// images' pixels as two characters each: this is room for an example of eight million pixels.
constexpr int64_t kMaxNamedQueryBytes = int64_t{16} << 20;

}  // namespace kmx

#endif
