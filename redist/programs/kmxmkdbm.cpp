// kmxmkdbm.cpp: runs the save ("save"), restore ("rest") or backup removal ("drop") step of
// redistribution on this node.
#include <cstdio>
#include <cstdlib>

#include "kmxrdnod.h"
#include "step_main.h"

int main(int argc, char** argv) {
  if (const int usage = stepArguments(argc, argv, 8, "kmxmkdbm", " save|rest|drop"); usage >= 0) return usage;
  const short rc = mkdbm(argv[1], std::atol(argv[2]), std::atol(argv[3]), argv[4], argv[5], argv[6], argv[7]);
  std::printf("MKDBM: mkdbm call rc=%d\n", rc);
  return 0;
}
