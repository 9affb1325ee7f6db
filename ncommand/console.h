// console.h: the supervisor console kmxc: its command table, usage and help texts and the
// commands, which reach the supervisor through the second build of the UDF SQL client.
#ifndef KMX_NCOMMAND_CONSOLE_H
#define KMX_NCOMMAND_CONSOLE_H

#include <iosfwd>
#include <string>

namespace kmx::console {

// published: the command identifiers, in this order.
enum CommandId {
  ciDisable = 0,
  ciEnable = 1,
  ciHelp = 2,
  ciQuit = 3,
  ciShutdown = 4,
  ciSsdstatus = 5,
  ciStatus = 6,
  ciCount = 7
};

// Results of a command.
enum : int { kOk = 0, kWrongArguments = 1, kUnknownCommand = 2, kRequestFailed = 3 };

// Runs one command line. Messages go to out, the line about an unknown command to err.
// *quit becomes true for quit and exit. Returns the command's result.
int processCommand(const std::string& line, std::ostream& out, std::ostream& err, bool* quit);

// The prompt loop over in: "kmxc> " before each line, results ignored, until quit, exit or
// the end of the input (then a line end). Returns 0.
int promptLoop(std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace kmx::console

#endif
