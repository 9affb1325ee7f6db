// no_server_text.h: the message of a UDF whose connection to the request server of its
// database failed, with the database name's trailing blanks cut. Shared by the base and the
// media UDF libraries, which each set it with their own setError.
//
// Which of two texts depends on the supervisor of the node: while it answers it keeps the
// request server running and starts it again when it ends, so the server is restarting and
// the statement may be retried (USE_NO_SERVER_TEXT); when it does not answer (never started,
// stopped, or killed, which ends its request servers with it) nothing will start the server
// until an administrator runs kmxstart, and the text says so (kNotRunningText).
#pragma once

#include <cstdio>
#include <cstring>
#include <string>

#include "udfsql.h"

// Weak: a program that compiles the message helpers without the UDF SQL client still links,
// and gets the restarting text.
extern "C" int32_t _ssdRunning(void) KMX_UDFSQL_NOEXCEPT __attribute__((weak));

namespace kmx::udf {

// The insert is the database name as "%.*s" with its length (at most 8 characters: the text
// then fits the 70 bytes of a UDF's message).
inline constexpr const char* kNotRunningText =
    "Request server of %.*s not running; administrator: run kmxstart.";

// The text for database; supervised: whether the node's supervisor answers.
inline std::string noServerText(const char* database, bool supervised) {
  size_t n = database != nullptr ? std::strlen(database) : 0;
  while (n > 0 && database[n - 1] == ' ') --n;
  char text[128];
  std::snprintf(text, sizeof text, supervised ? USE_NO_SERVER_TEXT : kNotRunningText, static_cast<int>(n),
                n > 0 ? database : "");
  return text;
}

// The text for database, the supervisor asked.
inline std::string noServerText(const char* database) {
  return noServerText(database, _ssdRunning == nullptr || _ssdRunning() == 0);
}

}  // namespace kmx::udf
