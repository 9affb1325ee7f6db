// kmxahndl.cpp: runs the ahandle step of redistribution on this node.
#include <cstdio>
#include <cstdlib>

#include "kmxrdnod.h"
#include "step_main.h"

int main(int argc, char** argv) {
  if (const int usage = stepArguments(argc, argv, 7, "kmxahndl", ""); usage >= 0) return usage;
  const short rc = ahandle(argv[1], std::atol(argv[2]), std::atol(argv[3]), argv[4], argv[5], argv[6]);
  std::printf("AHANDLE: ahandle call rc=%d\n", rc);
  return 0;
}
