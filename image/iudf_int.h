// iudf_int.h: helpers shared by the sources of kmxiudf.
#ifndef KMX_IMAGE_IUDF_INT_H
#define KMX_IMAGE_IUDF_INT_H

#include <string>

namespace kmx::iudf {

// SQLSTATE and message text (cut at 70 bytes, without a trailing line end).
void setError(char* sqlstate, char* msgtext, const char* state, const std::string& text);
// The catalogue text of message id, without its 10-character identifier unless whole is set.
void setCatalogue(char* sqlstate, char* msgtext, const char* state, unsigned long id, const char* text,
                  const char* insert = nullptr, bool whole = false);

}  // namespace kmx::iudf

#endif
