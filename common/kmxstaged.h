// kmxstaged.h: the rule both the media functions and the request server's sweep apply to the
// extender's staged rows (TAVOSYS.<extender>BASEIMPORT and ATTRIMPORT).
#ifndef KMX_COMMON_KMXSTAGED_H
#define KMX_COMMON_KMXSTAGED_H

// The orphan test of a staged row, for a WHERE clause of a statement the request server runs: the
// row was staged (its version committed, by PostgreSQL's commit timestamps) before the start of
// every transaction still open in the database but the request server's own, so that no open
// statement can consume it any more. The sweep removes such rows; a change that clears what is
// left under its identity before it stages removes rows its own session staged in its unit of
// work and such orphans, nothing else. A literal, so that it can stand inside a statement's text.
#define KMX_STAGED_ORPHAN_SQL \
  "NOT COALESCE(pg_xact_commit_timestamp(xmin) >= (SELECT sysktx.oldest_open_transaction()), FALSE)"

#endif
