// vexo_node_prep.cpp: node preparation (the supervisor's first pass without its second) as a
// program of its own, so that a test runs it in a fresh process under a data path of its
// choosing. Usage: vexo_node_prep NODE; exit 0 when node_create returned 0. Run it as the
// instance owner's account, as the daemon runs: the preparation logs in as the request server's
// reading role, which that account's peer map gives and no other account's does.
#include <cstdio>
#include <cstdlib>

#include "ssdserv_int.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vexo_node_prep NODE\n");
    return 2;
  }
  const int rc = kmx::ssd::node_create(std::atol(argv[1]));
  std::printf("node_create: %d\n", rc);
  return rc == 0 ? 0 : 1;
}
