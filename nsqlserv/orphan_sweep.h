// orphan_sweep.h: the request server's sweep of staged rows that nobody will consume.
//
// An import or change UDF stages a media object's rows in the staging tables of its
// extender ("<schema>.<extender>BASEIMPORT" and "...ATTRIMPORT") and commits them at once
// on its own connection; only the column triggers of the statement that called the UDF
// move them into the metadata tables, after all rows of that statement. When the statement
// fails, or its transaction rolls back, its staged rows stay. A staged row is an orphan once
// the transaction of the statement that staged it has ended (the mark in its STAGEDBY names
// it): no statement can consume it any more. A handle must therefore be stored by the
// statement that imported it.
//
// The sweep removes orphans, and the store files the system itself wrote for them, when the
// server starts and then every KMXSRV_SWEEPINTERVAL seconds. It also removes a store file the
// system wrote once the last committed metadata row that named it is gone (deleted, or changed
// to other content): when the changing transaction recorded the name in the extender's
// RELEASED table, or when the row named it at the previous sweep.
#ifndef KMX_NSQLSERV_ORPHAN_SWEEP_H
#define KMX_NSQLSERV_ORPHAN_SWEEP_H

#include <string>

#include "db_connection.h"

namespace kmx::srv {

// What one sweep did.
struct SweepOutcome {
  bool ran = false;  // false: the database cannot date staged rows (why says why)
  long rows = 0;     // staged rows removed, both tables of every extender
  long files = 0;    // store files removed
  std::string why;   // when !ran, or what went wrong on the way (empty: nothing)
};

// Removes the orphans of every extender that TAVOSYS.EXTENDERINFO lists, on c (an
// updatable connection with automatic commit off; each removal is committed on its own), with
// the store files of the removed rows that the system wrote, removed before the removal of
// their rows commits (a sweep cut off leaves the rows, not files no row names), and then the
// store files no metadata row names any more (the recorded ones, whose records it deletes after
// them, and those named at the previous sweep).
SweepOutcome sweepOrphans(DBConnection& c);

// Only the recorded part of a sweep: removes the store files whose release committed changes
// recorded (as sweepOrphans does) and deletes those records. The number of files removed.
long sweepReleasedStoreFiles(DBConnection& c);

// Starts the sweep on a thread of its own: once at once, then every KMXSRV_SWEEPINTERVAL
// seconds (default 600; 0: at start only) and once more whenever requestOrphanSweep asks;
// between full sweeps, every few seconds, the recorded releases (sweepReleasedStoreFiles).
// Each sweep opens its own updatable connection to the server's database and closes it
// afterwards. Call once, after the shared read-only connection is open.
void startOrphanSweep();

// Asks the sweep thread for a sweep now, as at start: after a reconnect to a database server
// that restarted, rows the statements cut off by it left staged are orphans at once. Requests
// made while a sweep runs give one more sweep after it; any thread may call it.
void requestOrphanSweep();

}  // namespace kmx::srv

#endif
