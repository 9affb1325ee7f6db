// setup_scripts.h: the SQL scripts that "rql db create" runs in every new database, in
// the order of their file names (platform/rql/catalog/*.sql, compiled into the tool).
#ifndef RQL_CATALOG_SETUP_SCRIPTS_H
#define RQL_CATALOG_SETUP_SCRIPTS_H

#include <vector>

namespace kmx::rql {

struct SetupScript {
  const char* name;  // file name, such as "10_syscat.sql"
  const char* sql;   // the whole text: server SQL, run as one batch by the database's creator
};

const std::vector<SetupScript>& setupScripts();

}  // namespace kmx::rql

#endif
