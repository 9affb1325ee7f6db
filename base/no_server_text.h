// no_server_text.h: the message of a UDF whose connection to the request server of its
// database failed (USE_NO_SERVER_TEXT), with the database name's trailing blanks cut. Shared by
// the base UDFs and the media UDF libraries, which each set it with their own setError.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>

#include "udfsql.h"

namespace kmx::udf {

inline std::string noServerText(const char* database) {
  size_t n = database != nullptr ? std::strlen(database) : 0;
  while (n > 0 && database[n - 1] == ' ') --n;
  char text[128];
  std::snprintf(text, sizeof text, USE_NO_SERVER_TEXT, static_cast<int>(n), n > 0 ? database : "");
  return text;
}

}  // namespace kmx::udf
