// kmxc.cpp: the supervisor console program: one command from the command line, or the
// prompt loop when there is none. -h, -? or --help show the commands' usage lines, as the
// command help does; a word that is no command gets them too, after the error, on standard
// error, and nothing is sent.
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "console.h"

int main(int argc, char** argv) {
  if (argc < 2) return kmx::console::promptLoop(std::cin, std::cout, std::cerr);
  bool quit = false;
  if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "-?") == 0 ||
                    std::strcmp(argv[1], "--help") == 0)) {
    kmx::console::processCommand("help", std::cout, std::cerr, &quit);
    return kmx::console::kOk;
  }
  std::string line;
  for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
  const int rc = kmx::console::processCommand(line, std::cout, std::cerr, &quit);
  std::cout.flush();
  if (rc == kmx::console::kUnknownCommand) {
    std::ostringstream usage;
    kmx::console::processCommand("help", usage, std::cerr, &quit);
    std::cerr << usage.str();
    return rc;
  }
  return quit ? 0 : rc;
}
