// kmxc.cpp: the supervisor console program: one command from the command line, or the
// prompt loop when there is none.
#include <iostream>
#include <string>

#include "console.h"

int main(int argc, char** argv) {
  if (argc < 2) return kmx::console::promptLoop(std::cin, std::cout, std::cerr);
  std::string line;
  for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
  bool quit = false;
  const int rc = kmx::console::processCommand(line, std::cout, std::cerr, &quit);
  std::cout.flush();
  return quit ? 0 : rc;
}
