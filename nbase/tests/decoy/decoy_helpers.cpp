// decoy_helpers.cpp: a library that exports the case-conversion helpers of kmxbrpc under the
// same names and leaves the text untouched, standing in for another library of the database
// server that exports them too.
#include "kmxapi.h"

extern "C" KMX_API void ConvertToUpper(unsigned char*) noexcept {}
extern "C" KMX_API void ConvertToLower(unsigned char*) noexcept {}
