// sql_server.cpp: SsdSqlServer, the keeper of one database's request server: its command
// line, its thread that starts the server, waits for it and starts it again, and its stop.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "connection.h"
#include "istring.h"
#include "kmxbcmn.h"
#include "process.h"
#include "ssdserv_int.h"
#include "thread.h"

namespace kmx::ssd {

namespace {

bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// The program found for one name: $KMXPATH/bin first, then the search path.
std::string findProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return executable(name) ? name : std::string();
  if (const char* top = std::getenv("KMXPATH"); top && *top) {
    const std::string inBin = std::string(top) + "/bin/" + name;
    if (executable(inBin)) return inBin;
  }
  return kmx::os::searchPath(name, "", X_OK);
}

}  // namespace

std::string requestServerProgram(const SsdSettings& s) {
  const std::string name = s.execFlag ? std::string(s.execName) : std::string("kmxsrv");
  std::string found = findProgram(name);
  constexpr const char kExe[] = ".exe";
  const size_t ext = sizeof kExe - 1;
  if (found.empty() && name.size() > ext && name.compare(name.size() - ext, ext, kExe) == 0)
    found = findProgram(name.substr(0, name.size() - ext));
  return found.empty() ? name : found;
}

SsdSqlServer::SsdSqlServer(const std::string& database, int start, int argc, char** argv)
    : _database(database) {
  const SsdSettings& s = settings();
  _program = s.execFlag ? std::string(s.execName) : std::string("kmxsrv");
  // The request server takes its first argument that is no option as its database and
  // ignores the later ones, so the database goes first and the daemon's list follows whole.
  _argv.push_back(database);
  for (int i = s.execFlag ? start + 1 : start; i < argc; ++i) _argv.emplace_back(argv[i]);
  if (const char* trace = std::getenv("KMXSRV_TRACE")) _argv.emplace_back(trace);
  if (_argv.size() > static_cast<size_t>(kMaxArgs)) {
    _valid = false;
    std::fprintf(stdout, "kmxssd: the request server of \"%s\" is not started: more than %d arguments\n",
                 database.c_str(), kMaxArgs);
    std::fflush(stdout);
    return;
  }
  std::string line = "kmxssd: command line: '" + _program;
  for (const std::string& a : _argv) line += " " + a;
  debugLine(line + "'");
}

SsdSqlServer::~SsdSqlServer() {
  stop();
  join();
}

bool SsdSqlServer::start() {
  if (!_valid) return false;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_running) return true;
    _running = true;
    _done = false;
  }
  _thread.reset(Thread::newThread(process, this));
  if (!_thread || !_thread->started()) {
    std::lock_guard<std::mutex> lock(_mutex);
    _running = false;
    _changed.notify_all();
    return false;
  }
  return true;
}

void SsdSqlServer::stop() {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _done = true;
    _changed.notify_all();
  }
  stopServer();
}

void SsdSqlServer::join() {
  std::unique_lock<std::mutex> lock(_mutex);
  _changed.wait(lock, [this] { return !_running; });
}

pid_t SsdSqlServer::pid() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _pid;
}

bool SsdSqlServer::answers() {
  pid_t pid = 0;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_pid == 0 || _answered) return _pid != 0;
    pid = _pid;
  }
  // The server listens on the database's name once its database connections are open: a
  // client that connects then is served. Asked without the lock (a connect that does not wait).
  if (!::Connection::exists(IString(_database.c_str()))) return false;
  std::lock_guard<std::mutex> lock(_mutex);
  if (_pid == pid) _answered = true;
  return _answered;
}

void SsdSqlServer::process(void* keeper) { static_cast<SsdSqlServer*>(keeper)->run(); }

void SsdSqlServer::run() {
  using Clock = std::chrono::steady_clock;
  auto delay = kFirstDelay;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      if (_done) break;
    }
    const auto started = Clock::now();
    startServer();
    waitServer();
    std::unique_lock<std::mutex> lock(_mutex);
    if (_done) break;
    const auto ran = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    if (ran >= kQuickEnd) {
      delay = kFirstDelay;  // it ran for a while: start it again at once
      continue;
    }
    std::fprintf(stdout,
                 "kmxssd: the request server of \"%s\" ended %lld ms after its start; starting it again in "
                 "%lld ms\n",
                 _database.c_str(), static_cast<long long>(ran.count()),
                 static_cast<long long>(delay.count()));
    std::fflush(stdout);
    _changed.wait_for(lock, delay, [this] { return _done; });
    delay = std::min(delay * 2, kMaxDelay);
  }
  stopServer();
  std::lock_guard<std::mutex> lock(_mutex);
  _running = false;
  _changed.notify_all();
}

void SsdSqlServer::startServer() {
  const std::string path = requestServerProgram(settings());
  std::vector<std::string> argv;
  argv.reserve(_argv.size() + 1);
  argv.push_back(_program);
  argv.insert(argv.end(), _argv.begin(), _argv.end());
  pid_t pid = 0;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_done) return;
    pid = startBoundChild(path, argv);
    if (pid < 0) pid = 0;
    _pid = pid;
    _answered = false;
    _changed.notify_all();
  }
  debugLine("kmxssd: starting '" + _program + "' as pid = " + std::to_string(pid));
}

void SsdSqlServer::waitServer() {
  pid_t pid = 0;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    pid = _pid;
  }
  if (pid == 0) return;
  waitChildEnd(pid);  // not reaped yet: a stop in between may still signal this id
  debugLine("kmxssd: catching '" + _program + "' as pid = " + std::to_string(pid));
  std::lock_guard<std::mutex> lock(_mutex);
  reapChild(pid);
  if (_pid == pid) _pid = 0;
  _changed.notify_all();
}

void SsdSqlServer::stopServer() {
  std::unique_lock<std::mutex> lock(_mutex);
  const pid_t pid = _pid;
  if (pid == 0) return;
  // The id names our child until the keeper thread reaps it under this lock.
  ::kill(pid, SIGTERM);
  if (!_changed.wait_for(lock, kmx::os::kTerminateGrace, [&] { return _pid != pid || !_running; })) {
    ::kill(pid, SIGKILL);
  }
  _changed.wait(lock, [&] { return _pid != pid || !_running; });
}

}  // namespace kmx::ssd
