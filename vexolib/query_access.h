// query_access.h: the read check of the image query road, made before any request goes to the
// request server. The request server reads users' columns under its own roles, which read every
// enabled image column; so the scoring UDFs, the query and named-query procedures and the
// catalog procedures first ask the database server whether the user the calling statement acts
// for may read what the request reads, by the rule of the media getters (base/README.md): the
// SELECT privilege on the table, or on the column, by the server's own privilege check
// (sqludf_privilege, which answers UDFs and procedures alike). What is checked:
//   - a table and column a search or a catalog names;
//   - the image a handle names (the user table and column the handle carries, the ones the
//     server scores it under), and, where that table's row-level policies limit the user's rows
//     (the upload table of query examples), that the user sees the handle's row;
//   - every image a query string names (handle=<'...'>), as the server's parser reads them.
// Built into both kmxqapi and kmxqrpc.
#ifndef KMX_VEXOLIB_QUERY_ACCESS_H
#define KMX_VEXOLIB_QUERY_ACCESS_H

#include <string>
#include <vector>

struct sqlca;

namespace kmx::qapi {

struct ReadCheck {
  enum class Verdict {
    allowed,
    noRight,  // SELECT is held neither on the table nor on the column
    noTable,  // no table of that name: nothing to read, no catalog either
  };
  Verdict verdict = Verdict::allowed;
  std::string table;   // SCHEMA.NAME as checked, upper case
  std::string column;  // as checked, upper case
  bool allowed() const noexcept { return verdict == Verdict::allowed; }
};

// table: "SCHEMA.NAME", blanks around either part ignored; a table without a dot is qualified
// with defaultSchema, or names no table when that is empty.
ReadCheck checkReadColumn(const std::string& table, const std::string& column,
                          const std::string& defaultSchema = std::string());
// The image of a media handle: its user table and column, and its row where the table's policies
// limit the user's rows (a row the user does not see is refused as a missing right). A text that
// does not decode as a handle names nothing and is allowed here: the request server refuses it
// itself.
ReadCheck checkReadImage(const std::string& handle);
// Every image a query string names; the first refusal.
ReadCheck checkReadQuery(const std::string& query);
// The handles of a query string, read with the tokens of the request server's query parser:
// every symbol that follows "handle" "=" "<".
std::vector<std::string> handlesOfQuery(const std::string& query);

// Whether the user the calling statement acts for holds DELETE on the table of named queries
// (TAVOSYS.VEXOQUERIES), by the server's own privilege check: then a delete may remove any
// user's named query, else only the user's own.
bool mayDeleteEveryNamedQuery();

// A refusal as a UDF reports it: its SQLSTATE (38704 for a missing right, 38706 for no table)
// and its message (KMX0098E naming SELECT and the table, KMX0205E), without the catalogue
// identifier, at most 69 characters.
const char* refusalState(const ReadCheck& check);
std::string refusalText(const ReadCheck& check);
// A refused CALL: for a missing right the SQLCA gets SQLCODE -551, SQLSTATE 38704 and the tokens
// user, SELECT and the table; the procedure sends nothing. False (the SQLCA untouched) when the
// check allowed the call or found no table.
bool refuseCall(const ReadCheck& check, sqlca* ca, const std::string& user);

}  // namespace kmx::qapi

#endif
