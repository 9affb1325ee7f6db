// staged.cpp: the rows a statement staged, as the backend that ran it recorded them
// (sqludf_staged_note and sqludf_staged_here of the server module): the note after each staging
// insert, and the questions DeleteData and the changes ask before they remove staged rows; and
// who staged a row (sqludf_staged_mark): the mark of the staging statement that every staging
// insert writes into the row's STAGEDBY, and the conditions by which DeleteData and the changes
// find their own rows. Staged rows are moved, read or removed only for the user and the statement
// that staged them, never as every row of an identity; the column triggers ask the same record
// and compare the same mark through SYSKTX.RQL_STAGED_HERE
// (platform/rql/catalog/40_staged_rows.sql).
#include <cctype>
#include <cstring>
#include <string>

#include "budf_int.h"
#include "kmxstaged.h"

#pragma weak sqludf_staged_note
#pragma weak sqludf_staged_here
#pragma weak sqludf_staged_mark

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

// The mark of the calling statement or the part every mark of its transaction shares; empty when
// the server module gives none (outside the database server).
std::string markOf(int32_t scope) {
  char mark[SQLUDF_STAGED_MARK_MAX + 1] = {0};
  if (!sqludf_staged_mark || sqludf_staged_mark(scope, mark, sizeof mark) != SQLUDF_RC_OK)
    return std::string();
  // Only hexadecimal digits and dots: it stands in statements' texts as a literal.
  for (const char* p = mark; *p; ++p)
    if (!std::isxdigit(static_cast<unsigned char>(*p)) && *p != '.') return std::string();
  return mark;
}

}  // namespace

std::string stagedSql(int32_t what) {
  switch (what) {
    case KMX_STAGED_MARK: {
      const std::string m = markOf(SQLUDF_STAGED_STATEMENT);
      return m.empty() ? m : "'" + m + "'";
    }
    case KMX_STAGED_OWN: {
      const std::string m = markOf(SQLUDF_STAGED_STATEMENT);
      return m.empty() ? m : "STAGEDBY='" + m + "'";
    }
    case KMX_STAGED_CLEARABLE: {
      const std::string m = markOf(SQLUDF_STAGED_TRANSACTION);
      return m.empty() ? m : "(STAGEDBY LIKE '" + m + "%' OR " KMX_STAGED_ORPHAN_SQL ")";
    }
    default:
      return std::string();
  }
}

void setNoMark(char* sqlstate, char* msgtext) {
  setError(sqlstate, msgtext, "38624", "who stages the rows could not be recorded for the statement");
}

}  // namespace kmx::budf

using namespace kmx::budf;

extern "C" KMX_API int16_t _bestStagedSql(int32_t what, char* text, int32_t size, char* sqlstate,
                                          char* msgtext) noexcept {
  if (text && size > 0) text[0] = '\0';
  std::string piece;
  kmx::guard([&] { piece = stagedSql(what); });
  if (piece.empty() || !text || piece.size() >= static_cast<size_t>(size)) {
    if (sqlstate && msgtext) setNoMark(sqlstate, msgtext);
    return -1;
  }
  std::memcpy(text, piece.c_str(), piece.size() + 1);
  return 0;
}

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
