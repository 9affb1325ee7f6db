// testproc_entries.h: registers the procedures of librqltestproc.so (testproc.cpp) in the
// instance's database once per test program, since the run-time calls only procedures
// registered in the database.
#ifndef KMX_TESTS_SPROC_TESTPROC_ENTRIES_H
#define KMX_TESTS_SPROC_TESTPROC_ENTRIES_H

#include "rql_fixture.h"

namespace kmx::rql::test {

inline void registerTestProcedures() {
  static const bool kRegistered =
      (registerProcedures("RQLTESTPROC",
                          {"ChangeAll", "LengthOf", "CountCalls", "Fails", "Throws", "Tampers",
                           "InsertOnSession", "RunOnSession", "RunOnAnotherThread", "ReadBytesOnSession",
                           "RunOnOwnSession", "FetchOnSession", "RunKeptOnSession"}),
       true);
  (void)kRegistered;
}

}  // namespace kmx::rql::test

#endif
