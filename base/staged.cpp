// staged.cpp: the rows a statement staged, as the backend that ran it recorded them
// (sqludf_staged_note and sqludf_staged_here of the server module): the note after each staging
// insert, and the questions DeleteData and the changes ask before they remove staged rows.
// Staged rows are moved, read or removed only for the user and the statement that staged them;
// the column triggers ask the same record through SYSKTX.RQL_STAGED_HERE
// (platform/rql/catalog/40_staged_rows.sql).
#include <cctype>
#include <cstring>
#include <string>

#include "budf_int.h"

#pragma weak sqludf_staged_note
#pragma weak sqludf_staged_here

namespace kmx::budf {
namespace {

// The extender of a staging table "<schema>.<extender>BASEIMPORT" (or ATTRIMPORT, any case); empty
// for any other name.
std::string stagingExtender(const char* table) {
  if (!table) return std::string();
  std::string t(table);
  const size_t dot = t.find('.');
  if (dot != std::string::npos) t.erase(0, dot + 1);
  for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const char* suffix : {"BASEIMPORT", "ATTRIMPORT"}) {
    const size_t n = std::strlen(suffix);
    if (t.size() > n && t.compare(t.size() - n, n, suffix) == 0) return t.substr(0, t.size() - n);
  }
  return std::string();
}

std::string identityText(const unsigned char* identity) {
  if (!identity) return std::string();
  const char* s = reinterpret_cast<const char*>(identity);
  return std::string(s, strnlen(s, kIdentityLength));
}

}  // namespace

}  // namespace kmx::budf

using namespace kmx::budf;

extern "C" KMX_API int16_t _bestNoteStaged(const char* stagingTable, const unsigned char* identity,
                                           char* sqlstate, char* msgtext) noexcept {
  std::string id;
  const long rc = kmx::guard([&] {
    const std::string ext = stagingExtender(stagingTable);
    id = identityText(identity);
    if (ext.empty() || id.empty()) throw kmx::Error{SQLUDF_RC_BAD_ARGUMENT, "not a staging table"};
    if (!sqludf_staged_note) throw kmx::Error{SQLUDF_RC_NOT_IN_CALL, "no server module"};
    const int32_t r = sqludf_staged_note(ext.c_str(), id.c_str());
    if (r != SQLUDF_RC_OK) throw kmx::Error{r, "staged rows not noted"};
  });
  if (rc == 0) return 0;
  // Rows no statement could claim would stay out of every trigger's reach: the value fails.
  if (sqlstate && msgtext)
    setError(sqlstate, msgtext, "38624",
             format("the rows staged under \"%s\" could not be recorded for the statement (rc %ld)",
                    id.c_str(), rc));
  return -1;
}

extern "C" KMX_API int32_t _bestStagedHere(const char* stagingTable, const unsigned char* identity,
                                           int32_t scope) noexcept {
  int32_t rc = SQLUDF_RC_NO_PRIVILEGE;
  if (kmx::guard([&] {
        const std::string ext = stagingExtender(stagingTable), id = identityText(identity);
        if (ext.empty() || id.empty())
          rc = SQLUDF_RC_BAD_ARGUMENT;
        else if (sqludf_staged_here)  // without the module's record nothing is the statement's own
          rc = sqludf_staged_here(ext.c_str(), id.c_str(), scope);
      }) != 0)
    return SQLUDF_RC_NO_PRIVILEGE;
  return rc;
}
