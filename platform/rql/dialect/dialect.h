// dialect.h: translation of one RQL SQL statement into the PostgreSQL statements that carry it out.
//
// The translator rewrites statement text only: it never reads data values and never builds SQL
// from them. Identifiers it generates come from the statement's own unquoted names, checked.
// A statement it does not understand comes back unchanged, as the only element.
#ifndef KMX_RQL_DIALECT_H
#define KMX_RQL_DIALECT_H

#include <string>
#include <string_view>
#include <vector>

namespace kmx::rql {

// Translates one RQL statement (no trailing ';' needed). Returns the PostgreSQL statements to run
// in this order, inside one transaction (or one savepoint when a transaction is open): when any
// of them fails, the RQL statement failed and the others must be undone. Only the last statement
// produces the result (rows, row count) of the RQL statement. Parameter markers '?' stay as they
// are and occur only in the last statement. Never empty.
std::vector<std::string> translateStatement(std::string_view rqlSql);

}  // namespace kmx::rql

#endif
