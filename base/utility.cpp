// utility.cpp: the stateless utility UDFs: getenv() (the extender settings the database
// server sees), tempfilename and deletetempfile, and _BASEDEBUG.
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "budf_int.h"
#include "kmxbcmn.h"

namespace {

// The width of getenv's result; the result buffer must hold this many bytes and a NUL.
constexpr size_t kEnvResult = 2000;
// The width of the results of tempfilename, deletetempfile and _BASEDEBUG; each buffer needs 255
// bytes.
constexpr size_t kNameResult = 254;
// The extender name is cut to this many characters before "TEMP" is appended.
constexpr size_t kExtenderMax = 19;

using kmx::budf::clearError;

// Copies at most max bytes and a NUL, so result must hold max + 1 bytes. Longer text is cut
// without an error.
void putText(char* result, const std::string& s, size_t max) {
  const size_t n = s.size() < max ? s.size() : max;
  std::memcpy(result, s.data(), n);
  result[n] = '\0';
}

}  // namespace

extern "C" KMX_API void _BESTGETENV(char* result, sqludf_nullind* resultInd, char* sqlstate,
                                    const char* /*fname*/, const char* /*fspecname*/,
                                    char* msgtext) noexcept {
  clearError(sqlstate, msgtext);
  *resultInd = -1;
  char* list = _bestGetEnvironmentList();  // malloc()ed for the caller
  if (!list) return;
  // strnlen stops at 2000, so a longer list is cut at that many bytes.
  const size_t n = strnlen(list, kEnvResult);
  std::memcpy(result, list, n);
  result[n] = '\0';
  std::free(list);
  *resultInd = 0;
}

extern "C" KMX_API void _BESTTEMPFILENAME(const char* filename, const char* extender, char* result,
                                          const sqludf_nullind* /*filenameInd*/,
                                          const sqludf_nullind* /*extenderInd*/, sqludf_nullind* resultInd,
                                          char* sqlstate, const char* /*fname*/, const char* /*fspecname*/,
                                          char* msgtext) noexcept {
  clearError(sqlstate, msgtext);
  *resultInd = 0;
  unsigned char* temp = nullptr;
  unsigned char* real = nullptr;
  // On success the result is the resolver's temporary name, not the real path.
  if (_bestResolveImportFileWithTempName(reinterpret_cast<const unsigned char*>(extender),
                                         reinterpret_cast<const unsigned char*>(filename), &temp, &real,
                                         nullptr, nullptr) == 0) {
    putText(result, reinterpret_cast<char*>(temp), kNameResult);
    std::free(temp);  // both malloc()ed by the resolver
    std::free(real);
    return;
  }
  // When the name cannot be resolved, the input name comes back unchanged and the cleared state
  // stays 00000.
  putText(result, filename, kNameResult);
}

extern "C" KMX_API void _BESTDELETETEMPFILE(const char* filename, const char* extender, char* result,
                                            const sqludf_nullind* /*filenameInd*/,
                                            const sqludf_nullind* /*extenderInd*/, sqludf_nullind* resultInd,
                                            char* sqlstate, const char* /*fname*/, const char* /*fspecname*/,
                                            char* msgtext) noexcept {
  clearError(sqlstate, msgtext);
  *resultInd = 0;
  // The result is emptied first, so every early return gives an empty text rather than NULL.
  result[0] = '\0';
  // The string work runs inside kmx::guard; nothing after it reads what the lambda did.
  kmx::guard([&] {
    std::string kind(extender, strnlen(extender, kExtenderMax));
    for (char& c : kind) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string variable = kind + "TEMP";
    std::string name(filename);
    // Cuts at the last slash or backslash, so directories of either style are dropped:
    // "C:\x\y\a.tmp" becomes "a.tmp", and "../c.tmp" becomes "c.tmp".
    const size_t cut = name.find_last_of("\\/");
    if (cut != std::string::npos) name.erase(0, cut + 1);
    // A name with nothing left, or one that is only "." or "..", is not searched.
    if (name.empty() || name == "." || name == "..") return;
    unsigned char* found = nullptr;
    // The kind's own list is searched before RQLMMTEMP; the loop stops at the first search that
    // returns 0.
    for (const char* env : {variable.c_str(), "RQLMMTEMP"}) {
      if (_bestSearchPath(reinterpret_cast<const unsigned char*>(env),
                          reinterpret_cast<const unsigned char*>(name.c_str()), &found) == 0)
        break;
    }
    // If neither search finds the file, found stays null and the result stays empty.
    if (!found) return;
    putText(result, reinterpret_cast<char*>(found), kNameResult);
    ::unlink(reinterpret_cast<char*>(found));
    std::free(found);  // malloc()ed by the search
  });
}

extern "C" KMX_API void _BASEDEBUG(const char* first, const char* second, char* result,
                                   const sqludf_nullind* /*firstInd*/, const sqludf_nullind* /*secondInd*/,
                                   sqludf_nullind* resultInd, char* sqlstate, const char* /*fname*/,
                                   const char* /*fspecname*/, char* msgtext) noexcept {
  // No function definition binds this entry; the result is taken as a VARCHAR(254).
  std::snprintf(result, kNameResult + 1, "%s %s", first, second);
  *resultInd = 0;
  // The error outputs are cleared after the result is written; neither write depends on the other.
  clearError(sqlstate, msgtext);
}
