// rqlextb_script: a scripted back end for the command line processor's tests.
//
// Started by the front end as "rqlextb_script <session>". Appends every request record
// to "<session>.rec" in the session directory and answers by the script "<session>.script"
// there, one line per command id:
//   <id> chunks <n>   n chunks "chunk <i>\n"
//   <id> text <text>  one chunk with the text (the rest of the line) and a line end
//   <id> raw <text>   one chunk with the text alone
//   <id> stall        stops taking requests (sleeps until killed)
//   <id> sleep <ms>   sleeps, then answers "slept\n"
// Ids without a line answer "id=<id>\n". 59 answers the process id, 14 ends the program.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "kmxcomm5.h"

using namespace kmx::clp;

namespace {

void answer(const std::string& text) {
  MSGBUFF m{};
  std::snprintf(m.msgtext, sizeof m.msgtext, "%s", text.c_str());
  SendResponse(&m);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  kmx::clp::daemon = 1;
  std::snprintf(session_str, sizeof session_str, "%s", argv[1]);
  ChannelTiming t;
  t.requestPollMs = 20;
  t.pageTakenPolls = 200;
  SetChannelTiming(t);
  std::string dir = RuntimeDir();
  KMX_CMD_STRUCT req;
  while (RecvRequest(&req) > 0) {
    {
      std::ofstream rec(dir + "/" + session_str + ".rec", std::ios::app | std::ios::binary);
      rec.write(reinterpret_cast<const char*>(&req), sizeof req);
    }
    if (req.command_id == kTerminateRequest) {
      CleanUpDaemon();
      return 0;
    }
    if (req.command_id == kPidRequest) {
      answer(std::to_string(GetProcessID()));
    } else {
      std::ifstream in(dir + "/" + session_str + ".script");
      std::string line;
      bool done = false;
      while (!done && std::getline(in, line)) {
        std::istringstream ls(line);
        int id;
        std::string mode;
        if (!(ls >> id >> mode) || id != req.command_id) continue;
        done = true;
        if (mode == "chunks") {
          int n = 0;
          ls >> n;
          for (int i = 1; i <= n; ++i) answer("chunk " + std::to_string(i) + "\n");
        } else if (mode == "text") {
          std::string rest;
          std::getline(ls, rest);
          answer(rest.substr(rest.find_first_not_of(' ') == std::string::npos ? rest.size()
                                                                              : rest.find_first_not_of(' ')) +
                 "\n");
        } else if (mode == "raw") {
          std::string rest;
          ls >> rest;
          answer(rest);
        } else if (mode == "stall") {
          for (;;) ::pause();
        } else if (mode == "sleep") {
          int ms = 0;
          ls >> ms;
          std::this_thread::sleep_for(std::chrono::milliseconds(ms));
          answer("slept\n");
        }
      }
      if (!done) answer("id=" + std::to_string(req.command_id) + "\n");
    }
    MSGBUFF end{};
    SendResponse(&end);
  }
  return 0;
}
