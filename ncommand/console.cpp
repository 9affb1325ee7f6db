// console.cpp: the supervisor console's commands: the command table, the usage and help
// texts, the supervisor checks and requests, the status display and the prompt loop.
//
// Divided into: tables, output helpers, supervisor requests, the commands, the command line.
#include "console.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <memory>
#include <istream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "connection.h"
#include "istring.h"
#include "kmxbcmn.h"
#include "udf_sql_client.h"
#include "udf_sql_wait.h"
#include "udfsql.h"

namespace kmx::console {

// ---- tables -----------------------------------------------------------------------------------

namespace {

struct CommandItem {
  const char* name;  // command word, lower case
  CommandId id;
};

// published: searched in this order.
const CommandItem Commands[] = {
    {"?", ciHelp},        {"disable", ciDisable}, {"enable", ciEnable},     {"exit", ciQuit},
    {"help", ciHelp},     {"quit", ciQuit},       {"shutdown", ciShutdown}, {"ssdstatus", ciSsdstatus},
    {"status", ciStatus}, {nullptr, ciCount}};

const char* const Usages[ciCount] = {
    "DISABLE dbname", "ENABLE dbname [ connections ]", "HELP | ? [ command ]", "QUIT | EXIT",
    "SHUTDOWN",       "SSDSTATUS [ QUIET ]",           "STATUS [ NOHEADER ]"};

const std::vector<const char*> Helps[ciCount] = {
    {"Stops the kmx server for the specified database."},
    {"Starts a kmx server for the specified database."},
    {"Displays the command list or help for a specific command."},
    {"Exits the kmxc program."},
    {"Stops all of the active kmx servers and then shuts down the",
     "ssd server.  After this command, a kmxstart must be executed",
     "before any other actions will succeed."},
    {"Sets the exit code to 1 if the server is not running and 0 if",
     "it is.  If QUIET is not present, a message is also displayed."},
    {"Displays the status of all the databases known to KMX.  The",
     "Enabled column defines whether a database will have a kmx server",
     "started for it on system start up.  The Active column defines",
     "whether a database currently has a kmx server active for it."}};

const char HelpsUnknown[] = "This is not a valid command.";

const char stEnabled[] = "PRESENT";
const char stActive[] = "ACTIVE";
const char Separator[] = "---------------";

constexpr size_t kDbNameSize = 100;    // dbname: at most 99 characters are sent
constexpr size_t kStatusSize = 20000;  // status_ret
constexpr size_t kLineMax = 9999;      // one input line

// ---- output helpers ---------------------------------------------------------------------------

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A catalogue message, whole (with its identifier).
std::string whole(unsigned long number, const char* text, const char* insert1 = nullptr,
                  const char* insert2 = nullptr) {
  std::string m = _bestGetMessage(number, text, "kmxmsg.dll", insert1, insert2, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr);
  while (!m.empty() && m.back() == '\n') m.pop_back();
  return m;
}

// A catalogue message without its identifier and ": ".
std::string textOf(unsigned long number, const char* text, const char* insert1 = nullptr) {
  const std::string m = whole(number, text, insert1);
  return m.size() > 10 ? m.substr(10) : std::string();
}

void field(std::ostream& out, size_t width, const std::string& text) {
  out << text;
  for (size_t i = text.size(); i < width; ++i) out << ' ';
}

int usage(std::ostream& out, CommandId id) {
  out << textOf(267, KMX0267I_msg, Usages[id]) << '\n';
  return kWrongArguments;
}

// ---- supervisor requests ----------------------------------------------------------------------

// The socket of the control pipe when a supervisor may be there but this account may not
// reach it (the connect is refused by permission); empty otherwise.
std::string deniedPipe() {
  std::unique_ptr<Connection> c(Connection::newClient(IString("SSDSERV")));
  auto* pipe = dynamic_cast<ConnectionNamedPipe*>(c.get());
  if (!pipe || pipe->connect() == 0) return {};
  return pipe->connectErrno() == EACCES || pipe->connectErrno() == EPERM ? pipe->socketPath() : std::string();
}

// When the supervisor's control pipe is out of this account's reach (a directory on its way
// that it may not enter, or the socket it may not write), a line that names it and says why,
// so that "not running" is not all that is said while a supervisor may well run; else empty.
std::string pipeObstacle() {
  ConnectionNamedPipe pipe(IString("SSDSERV"), 0);
  const std::string& path = pipe.socketPath();
  if (path.empty()) return std::string();
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string dir = path.substr(0, slash);
    if (::access(dir.c_str(), X_OK) == 0) continue;
    const int err = errno;
    if (err == ENOENT) return std::string();  // nobody made it: no supervisor served here
    return "kmxc: the pipe directory \"" + dir + "\" cannot be used: " + std::strerror(err);
  }
  if (::access(path.c_str(), W_OK) == 0) return std::string();
  const int err = errno;
  if (err == ENOENT) return std::string();
  return "kmxc: the pipe \"" + path + "\" cannot be used: " + std::strerror(err);
}

// 0 when the supervisor answers; otherwise, unless quiet, KMX0251I, or the permission that
// keeps this account from it (it is not said to be down when it may run), with the directory
// or socket on the way that it may not use and why; and 3.
int verifyServer(std::ostream& out, bool quiet) {
  if (_ssdRunning() == 0) return 0;
  if (quiet) return kRequestFailed;
  const std::string denied = deniedPipe();
  if (!denied.empty())
    out << "kmxc: the kmxssd server may not be reached by this account: permission denied on \"" << denied
        << "\"\n";
  else
    out << whole(251, KMX0251I_msg) << '\n';
  if (const std::string why = pipeObstacle(); !why.empty()) out << why << '\n';
  return kRequestFailed;
}

// The status text of every database into text; false when the supervisor did not answer.
// The text is read into a buffer of the console's size, so that a longer answer is cut.
bool statusText(std::string* text) {
  SSDSessionHandle s = nullptr;
  if (_ssdConnect(&s) != 0) {
    if (s) _ssdDisconnect(s);
    return false;
  }
  std::vector<unsigned char> buffer(kStatusSize, 0);
  const long rc = s->status(nullptr, buffer.data(), buffer.size());
  _ssdDisconnect(s);
  if (rc != 0) return false;
  *text = reinterpret_cast<const char*>(buffer.data());
  return true;
}

// The fields of a status text: separated by '*'; a field keeps its blanks, and empty
// fields are skipped as the splitting at blanks of the display always did.
std::vector<std::string> statusFields(const std::string& text) {
  std::vector<std::string> fields;
  std::string current;
  for (char c : text) {
    if (c != '*') {
      current += c;
      continue;
    }
    if (!current.empty()) fields.push_back(current);
    current.clear();
  }
  if (!current.empty()) fields.push_back(current);
  return fields;
}

// After a refused enable: the reason the supervisor can report only in its log. A missing
// directory of its record of enabled databases is named; the log is named in any case.
void explainEnableFailure(std::ostream& out) {
  if (const char* record = _bestGetSettingsFile("kmxssd")) {
    const std::string path = record;
    const std::string dir = path.substr(0, path.find_last_of('/'));
    struct stat st;
    if (!dir.empty() && ::stat(dir.c_str(), &st) != 0)
      out << "kmxc: the directory of the supervisor's record of enabled databases, \"" << dir
          << "\", does not exist (kmxicrt makes it)\n";
  }
  if (char* log = kmxGetNodeLogFile("kmxssd", 0)) {  // ours: freed here
    // Without a data path the supervisor has no log file to name.
    if (std::strchr(log + 1, '/')) out << "kmxc: the supervisor's log \"" << log << "\" says why\n";
    std::free(log);
  }
}

// ---- the commands -----------------------------------------------------------------------------

std::string nameArgument(const std::string& arg) { return arg.substr(0, kDbNameSize - 1); }

int disable(const std::vector<std::string>& args, std::ostream& out) {
  if (args.size() != 1) return usage(out, ciDisable);
  if (verifyServer(out, false) != 0) return kWrongArguments;
  std::string dbname = nameArgument(args[0]);
  if (_ssdStopDatabase(reinterpret_cast<SQLCHAR*>(dbname.data())) != 0) {
    out << whole(259, KMX0259E_msg, dbname.c_str()) << '\n';
    return kRequestFailed;
  }
  out << whole(260, KMX0260I_msg, dbname.c_str()) << '\n';
  return kOk;
}

int enable(const std::vector<std::string>& args, std::ostream& out) {
  if (args.empty() || args.size() > 2) return usage(out, ciEnable);
  if (verifyServer(out, false) != 0) return kWrongArguments;
  std::string dbname = nameArgument(args[0]);
  long connections = args.size() == 2 ? IString(args[1].c_str()).asLong() : 0;
  if (connections <= 0) connections = 1;
  if (connections > INT32_MAX) connections = INT32_MAX;
  const std::string count = std::to_string(connections);
  // The enable request _ssdEnable sends; a refusal for want of database connections brings its
  // reason with the numbers, which is said in place of the log's name.
  std::string why;
  if (udfsql::enableDatabase(dbname, connections, &why) != 0) {
    out << whole(262, KMX0262E_msg, dbname.c_str(), count.c_str()) << '\n';
    if (!why.empty())
      out << "kmxc: " << why << '\n';
    else
      explainEnableFailure(out);
    return kRequestFailed;
  }
  // Done once the request server answers: the status says Active from then on.
  using udfsql::ServerState;
  const ServerState state = udfsql::waitUntilServing(dbname, udfsql::kServerWaitBound);
  out << whole(263, KMX0263I_msg, dbname.c_str(), count.c_str()) << '\n';
  switch (state) {
    case ServerState::active:
      return kOk;
    case ServerState::starting:
      out << "kmxc: " << udfsql::stillStartingText(dbname, udfsql::kServerWaitBound) << '\n';
      break;
    case ServerState::notEnabled:
      out << "kmxc: \"" << dbname << "\" was disabled before its request server answered\n";
      break;
    case ServerState::noAnswer:
      out << "kmxc: the kmxssd server stopped answering before the request server of \"" << dbname
          << "\" answered\n";
      break;
  }
  if (char* log = kmxGetNodeLogFile("kmxssd", 0)) {  // ours: freed here
    if (std::strchr(log + 1, '/')) out << "kmxc: the supervisor's log \"" << log << "\" says more\n";
    std::free(log);
  }
  return kRequestFailed;
}

int status(const std::vector<std::string>& args, std::ostream& out) {
  if (args.size() > 1 || (args.size() == 1 && lower(args[0]) != "noheader")) return usage(out, ciStatus);
  const bool header = args.empty();
  if (verifyServer(out, false) != 0) return kWrongArguments;
  std::string text;
  if (!statusText(&text)) {
    out << whole(251, KMX0251I_msg) << '\n';
    return kRequestFailed;
  }
  const std::vector<std::string> f = statusFields(text);
  if (f.empty()) {
    out << whole(264, KMX0264I_msg) << '\n';
    return kOk;
  }
  if (header) {
    out << '\n';
    field(out, 30, textOf(127, KMX0127I_msg));
    field(out, 20, textOf(268, KMX0268I_msg));
    field(out, 20, textOf(270, KMX0270I_msg));
    out << '\n';
    field(out, 30, textOf(274, KMX0274I_msg));
    field(out, 20, Separator);
    field(out, 20, Separator);
    out << '\n';
  }
  for (size_t i = 0; i < f.size() && !f[i].empty(); i += 3) {
    const std::string enabled = i + 1 < f.size() ? f[i + 1] : std::string();
    const std::string active = i + 2 < f.size() ? f[i + 2] : std::string();
    field(out, 30, f[i]);
    field(out, 20, enabled == stEnabled ? textOf(272, KMX0272I_msg) : textOf(273, KMX0273I_msg));
    field(out, 20, active == stActive ? textOf(270, KMX0270I_msg) : textOf(271, KMX0271I_msg));
    out << '\n';
  }
  if (header) out << '\n';
  return kOk;
}

int ssdstatus(const std::vector<std::string>& args, std::ostream& out) {
  if (args.size() > 1 || (args.size() == 1 && lower(args[0]) != "quiet")) return usage(out, ciSsdstatus);
  const bool quiet = args.size() == 1;
  if (verifyServer(out, quiet) != 0) return kWrongArguments;
  if (!quiet) out << whole(261, KMX0261I_msg) << '\n';
  return kOk;
}

int shutdown(const std::vector<std::string>& args, std::ostream& out) {
  if (!args.empty()) return usage(out, ciShutdown);
  if (verifyServer(out, false) != 0) return kWrongArguments;
  std::string text;
  if (!statusText(&text)) {
    out << whole(251, KMX0251I_msg) << '\n';
    return kRequestFailed;
  }
  const std::vector<std::string> f = statusFields(text);
  bool failed = false;
  for (size_t i = 0; i + 2 < f.size() && !f[i].empty(); i += 3) {
    if (f[i + 2] != stActive) continue;
    std::string dbname = nameArgument(f[i]);
    if (_ssdStopDatabase(reinterpret_cast<SQLCHAR*>(dbname.data())) != 0) {
      out << whole(259, KMX0259E_msg, dbname.c_str()) << '\n';
      failed = true;
    } else {
      out << whole(260, KMX0260I_msg, dbname.c_str()) << '\n';
    }
  }
  if (failed) return kRequestFailed;
  out << whole(266, KMX0266I_msg) << '\n';
  out.flush();
  _ssdShutdown();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  Connection::remove(IString("SSDSERV"));
  return kOk;
}

int help(const std::vector<std::string>& args, std::ostream& out) {
  if (args.size() > 1) {
    usage(out, ciHelp);
    return kOk;
  }
  out << '\n';
  if (args.empty()) {
    for (const char* u : Usages) out << u << '\n';
    out << '\n';
    return kOk;
  }
  const std::string word = lower(args[0]);
  for (const CommandItem* c = Commands; c->name; ++c) {
    if (word != c->name) continue;
    out << Usages[c->id] << "\n\n";
    for (const char* line : Helps[c->id]) out << '\t' << line << '\n';
    out << '\n';
    return kOk;
  }
  out << HelpsUnknown << "\n\n";
  return kOk;
}

}  // namespace

// ---- the command line -------------------------------------------------------------------------

int processCommand(const std::string& line, std::ostream& out, std::ostream& err, bool* quit) {
  std::vector<std::string> words;
  for (const IString& w : IString(line.c_str()).words()) words.emplace_back(w.str());
  if (words.empty()) return kOk;
  const std::string word = lower(words[0]);
  const std::vector<std::string> args(words.begin() + 1, words.end());
  for (const CommandItem* c = Commands; c->name; ++c) {
    if (word != c->name) continue;
    switch (c->id) {
      case ciDisable:
        return disable(args, out);
      case ciEnable:
        return enable(args, out);
      case ciHelp:
        return help(args, out);
      case ciQuit:
        if (quit) *quit = true;
        return kOk;
      case ciShutdown:
        return shutdown(args, out);
      case ciSsdstatus:
        return ssdstatus(args, out);
      case ciStatus:
        return status(args, out);
      case ciCount:
        break;
    }
  }
  err << "Error: Unknown command '" << word << "' detected." << '\n';
  return kUnknownCommand;
}

int promptLoop(std::istream& in, std::ostream& out, std::ostream& err) {
  std::string line;
  for (;;) {
    out << "kmxc> " << std::flush;
    if (!std::getline(in, line)) break;
    if (line.size() > kLineMax) line.resize(kLineMax);
    bool quit = false;
    processCommand(line, out, err, &quit);
    out.flush();
    if (quit) return kOk;
  }
  out << '\n';
  return kOk;
}

}  // namespace kmx::console
