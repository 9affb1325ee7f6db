/* routinetest_lib.c: a library for the loader's tests. It defines one entry and calls getpid,
 * so the C library is one of its dependencies. */
#include <unistd.h>

__attribute__((visibility("default"))) int routine_test_entry(void) { return (int)getpid(); }
