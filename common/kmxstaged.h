// kmxstaged.h: the rule both the media functions and the request server's sweep apply to the
// extender's staged rows (TAVOSYS.<extender>BASEIMPORT and ATTRIMPORT).
#ifndef KMX_COMMON_KMXSTAGED_H
#define KMX_COMMON_KMXSTAGED_H

// The orphan test of a staged row, for a WHERE clause of a statement the request server runs: the
// transaction that staged the row (named by the mark in its STAGEDBY, platform/rql/host/staged.c)
// has ended, so that no statement can move or remove the row any more; a row with no mark was
// staged before the server last started. The sweep removes such rows; a change that clears what
// is left under its identity before it stages removes rows of its own transaction and such
// orphans, nothing else (_bestStagedSql, KMX_STAGED_CLEARABLE). A literal, so that it can stand
// inside a statement's text.
#define KMX_STAGED_ORPHAN_SQL "SYSKTX.RQL_STAGER_GONE(STAGEDBY)"

// What a change answers (with its staging's SQLSTATE) when another statement's change of the same
// object waits staged under the change identity: that one is left to finish, this one refused.
#define KMX_CHANGE_IN_FLIGHT_TEXT "Another change of this object is in flight; retry the statement."

#endif
