// frontend.h: the front end program rqlext: its command line and its input loop.
#ifndef KMX_COMMAND_FRONTEND_H
#define KMX_COMMAND_FRONTEND_H

#include <string>

namespace kmx::clp {

// The whole program: the exit status (-1 without a session, 1 after a usage error or an
// input file that cannot be opened, 2 when a request could not reach the back end, 3 after a
// failed migration or redistribution, 0 otherwise).
int rqlextMain(int argc, char** argv);

// One line of the console (standard input), read as the input loop reads it, so that the two
// share what has been read ahead. False at its end or on an interrupt.
bool ReadConsoleLine(std::string* line);

}  // namespace kmx::clp

#endif
