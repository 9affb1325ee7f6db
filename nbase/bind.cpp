// bind.cpp: package binding from a bind file, and the extenders' start-up call for
// embedded-SQL callers.
#include <string>

#include "kmxbcmn.h"
#include "kmxbrpc.h"
#include "nbase_int.h"
#include "rqlapp.h"
#include "sqlca.h"

namespace kmx::nbase {
namespace {

// Binds through the embedded-SQL run-time, on the calling thread's connection, and answers
// the SQLCODE the run-time left in its SQLCA.
int32_t bindThroughRunTime(const char* bindFile, const char* msgFile) {
  sqlca ca;
  if (sqlabndx(bindFile, msgFile, nullptr, &ca) != 0) return kSqlcodeNotAvailable;
  return ca.sqlcode;
}

}  // namespace

std::atomic<BindUtility>& bindUtility() noexcept {
  static std::atomic<BindUtility> slot{bindThroughRunTime};
  return slot;
}

}  // namespace kmx::nbase

extern "C" KMX_API int32_t _bestBind(const unsigned char* bindFile, const unsigned char* msgFile) noexcept {
  if (!bindFile) return KMX_RC_NO_BIND_FILE;
  try {
    const char* found = _bestGetBindFile("", reinterpret_cast<const char*>(bindFile));
    if (!found) return KMX_RC_NO_BIND_FILE;  // the path does not fit the bind-file buffer
    const std::string path(found);
    return kmx::nbase::bindUtility().load()(path.c_str(), reinterpret_cast<const char*>(msgFile));
  } catch (...) {
    return KMX_RC_NO_MEMORY;
  }
}

extern "C" KMX_API void _bestInitExtenders(struct sqlca* /*sqlca*/) noexcept {}
