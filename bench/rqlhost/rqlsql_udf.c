/* rqlsql_udf.c: the benchmark's rqlc function, integer plus one in parameter style RQLSQL. */
#include "sqludf.h"

__attribute__((visibility("default"))) void bench_addone(const int32_t* in, int32_t* out,
                                                         const sqludf_nullind* inInd, sqludf_nullind* outInd,
                                                         char* sqlstate, const char* fname,
                                                         const char* specname, char* msgtext) {
  (void)inInd;
  (void)sqlstate;
  (void)fname;
  (void)specname;
  (void)msgtext;
  *out = *in + 1;
  *outInd = 0;
}
