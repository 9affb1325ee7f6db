// sqlda.h: the SQL descriptor area records (sqlda, sqlvar) that stored procedures receive
// their input and output variables in; published by the RQL layer's embedded-SQL run-time.
#ifndef KMX_COMM_SQLDA_H
#define KMX_COMM_SQLDA_H

#include "../platform/rql/app/sqlda.h"

#endif
