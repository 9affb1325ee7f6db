// ssd_service.cpp: the control service of the instance on the pipe "SSDSERV", which the
// console and the server-control procedures talk to, and the table of enabled databases
// behind it with its settings file.
//
// Requests (the UDF SQL client's control connection; every reply a RETURN_CODE packet
// whose first field is the result): CONNECT and DISCONNECT 0; ENABLE_DATABASE (name,
// connections; a refusal for want of database connections, -4, is followed by its reason);
// STOP_DATABASE (name); DISABLE_DATABASE (name); STATUS (name or "ALL_DB"),
// answered by 0 and a second packet with the status text; SHUTDOWN, which stops every
// request server, answers 0 and ends the daemon. Anything else is answered with -1.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "kmxbcmn.h"
#include "ssdserv_int.h"

namespace kmx::ssd {

// ---- the table of enabled databases ---------------------------------------------------------

namespace {

// Limits of a status text: far below the console's 20000-byte buffer.
constexpr size_t kStatusLimit = 16000;
constexpr const char kPresent[] = "PRESENT";
constexpr const char kAbsent[] = "ABSENT";
constexpr const char kActive[] = "ACTIVE";
constexpr const char kInactive[] = "INACTIVE";

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

DatabaseTable::~DatabaseTable() { stopAll(); }

bool DatabaseTable::validName(const std::string& name) {
  // A database name: it becomes a request server's argument, its pipe and server file names
  // and a line of the settings file.
  if (name.empty() || name.size() > 63) return false;
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '_' && c != '@' && c != '#' && c != '$') return false;
  return true;
}

std::string DatabaseTable::recordFile() {
  const char* p = _bestGetSettingsFile("kmxssd");
  return p ? std::string(p) : std::string();
}

bool DatabaseTable::save() {
  // A failure is logged with its reason: the console only learns that the request failed.
  auto failed = [](const std::string& what, int err) {
    std::printf("kmxssd: the record of the enabled databases %s: %s\n", what.c_str(), std::strerror(err));
    std::fflush(stdout);
    return false;
  };
  const std::string path = recordFile();
  if (path.empty()) return failed("has no file name (neither RQLMMTOP nor KMXPATH is set)", ENOENT);
  // Written beside and renamed into place: a reader sees the old or the new list, whole.
  const std::string temp = path + ".new";
  {
    std::ofstream out(temp, std::ios::trunc);
    const int openErr = out ? 0 : errno;
    for (const auto& [name, e] : _entries) out << name << ' ' << e.connections << '\n';
    out.flush();
    if (!out) {
      const int err = openErr ? openErr : errno;
      ::unlink(temp.c_str());
      return failed("cannot be written to \"" + temp + "\"", err);
    }
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return failed("cannot be renamed to \"" + path + "\"", err);
  }
  return true;
}

bool DatabaseTable::startKeeper(const std::string& name, Entry& e) {
  if (e.keeper) return true;
  e.keeper = std::make_unique<SsdSqlServer>(name, _start, _argc, _argv);
  if (!e.keeper->start()) {
    e.keeper.reset();
    return false;
  }
  return true;
}

void DatabaseTable::startRecorded() {
  const std::string path = recordFile();
  if (path.empty()) return;
  std::ifstream in(path);
  std::string line;
  std::lock_guard<std::mutex> lock(_mutex);
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string name;
    long connections = 1;
    if (!(words >> name)) continue;
    if (!(words >> connections) || connections < 1) connections = 1;
    name = upper(name);
    if (!validName(name)) {
      std::printf("kmxssd: \"%s\" in \"%s\" is not a database name; it is skipped\n", name.c_str(),
                  path.c_str());
      std::fflush(stdout);
      continue;
    }
    Entry& e = _entries[name];
    e.connections = connections;
    if (!startKeeper(name, e)) {
      std::printf("kmxssd: the request server of \"%s\" could not be started\n", name.c_str());
      std::fflush(stdout);
    }
  }
}

int DatabaseTable::enable(const std::string& given, long connections, std::string* why) {
  const std::string name = upper(given);
  if (!validName(name)) return -1;
  if (connections < 1) connections = 1;
  bool serving = false;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    auto found = _entries.find(name);
    serving = found != _entries.end() && found->second.keeper;
  }
  // A database whose request server is to start: asked without the table lock (a login).
  if (!serving) {
    if (std::string refusal = connectionRoomRefusal(name); !refusal.empty()) {
      std::printf("kmxssd: database \"%s\" is not enabled: %s\n", name.c_str(), refusal.c_str());
      std::fflush(stdout);
      if (why) *why = std::move(refusal);
      return kNoRoom;
    }
  }
  std::lock_guard<std::mutex> lock(_mutex);
  auto found = _entries.find(name);
  const bool isNew = found == _entries.end();
  Entry& e = _entries[name];
  const long before = e.connections;
  e.connections = connections;
  if ((isNew || before != connections) && !save()) {
    if (isNew)
      _entries.erase(name);
    else
      e.connections = before;
    return -2;
  }
  if (!startKeeper(name, e)) return -3;
  std::printf("kmxssd: database \"%s\" enabled with %ld connections\n", name.c_str(), connections);
  std::fflush(stdout);
  return 0;
}

int DatabaseTable::stopDatabase(const std::string& given) {
  std::unique_ptr<SsdSqlServer> keeper;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _entries.find(upper(given));
    if (it == _entries.end()) return -1;
    keeper = std::move(it->second.keeper);
  }
  keeper.reset();  // stops the server and waits for the keeper, without the table lock
  return 0;
}

int DatabaseTable::disable(const std::string& given) {
  std::unique_ptr<SsdSqlServer> keeper;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _entries.find(upper(given));
    if (it == _entries.end()) return -1;
    Entry old = std::move(it->second);
    _entries.erase(it);
    if (!save()) {
      _entries[upper(given)] = std::move(old);
      return -2;
    }
    keeper = std::move(old.keeper);
  }
  keeper.reset();
  return 0;
}

std::string DatabaseTable::status(const std::string& given) {
  std::lock_guard<std::mutex> lock(_mutex);
  std::string text;
  auto add = [&](const std::string& name, bool present, bool active) {
    std::string triple = name + '*' + (present ? kPresent : kAbsent) + '*' + (active ? kActive : kInactive);
    if (text.size() + triple.size() + 1 > kStatusLimit) return false;
    if (!text.empty()) text += '*';
    text += triple;
    return true;
  };
  // Active once its server answers: a server that runs but still connects to its database is
  // not there yet for a client.
  if (given == "ALL_DB") {
    for (const auto& [name, e] : _entries)
      if (!add(name, true, e.keeper && e.keeper->answers())) break;
    return text;
  }
  const std::string name = upper(given);
  auto it = _entries.find(name);
  if (it == _entries.end())
    add(validName(name) ? name : std::string("?"), false, false);
  else
    add(name, true, it->second.keeper && it->second.keeper->answers());
  return text;
}

void DatabaseTable::stopAll() {
  std::vector<std::unique_ptr<SsdSqlServer>> keepers;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    for (auto& [name, e] : _entries)
      if (e.keeper) keepers.push_back(std::move(e.keeper));
  }
  // Every server gets its signal first, then each is waited for.
  for (auto& k : keepers) k->stop();
  keepers.clear();
}

pid_t DatabaseTable::serverPid(const std::string& name) {
  std::lock_guard<std::mutex> lock(_mutex);
  auto it = _entries.find(upper(name));
  return it != _entries.end() && it->second.keeper ? it->second.keeper->pid() : 0;
}

// ---- the end of the daemon ------------------------------------------------------------------

namespace {

std::mutex gPartsMutex;
DatabaseTable* gTable = nullptr;
CommServer* gServers[2] = {nullptr, nullptr};

}  // namespace

void setShutdownParts(DatabaseTable* table, CommServer* nodeServer, CommServer* controlServer) {
  std::lock_guard<std::mutex> lock(gPartsMutex);
  gTable = table;
  gServers[0] = controlServer;
  gServers[1] = nodeServer;
}

void stopAllServers() {
  std::lock_guard<std::mutex> lock(gPartsMutex);
  if (gTable) gTable->stopAll();
}

void shutdownDaemon(int code) {
  // Held to the end: a second shutdown (from the other pipe) waits here until the process ends.
  gPartsMutex.lock();
  if (gTable) gTable->stopAll();
  // The listeners are closed, so that their socket files go and nobody answers any more.
  for (CommServer* s : gServers)
    if (s) s->close();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

// ---- the service ------------------------------------------------------------------------------

namespace {

class SsdControlHandler : public CommHandler {
 public:
  SsdControlHandler(Connection* c, DatabaseTable& table) : CommHandler(c), _table(table) {}
  int handle(CommPacket* p) override {
    const long code = p->code();
    long rc = -1;
    switch (code) {
      case CONNECT:
      case DISCONNECT:
        rc = 0;
        break;
      case ENABLE_DATABASE: {
        const IString name = p->nextString();
        const long connections = p->next32();
        std::string why;
        rc = p->readPastEnd() ? -1 : _table.enable(name.str(), connections, &why);
        if (rc != DatabaseTable::kNoRoom) break;
        // The reason follows the return code in the same reply.
        auto* reply = new CommPacket(RETURN_CODE, 4096);
        reply->add(rc);
        reply->add(IString(why.c_str()));
        send(reply);
        return 1;
      }
      case STOP_DATABASE: {
        const IString name = p->nextString();
        rc = p->readPastEnd() ? -1 : _table.stopDatabase(name.str());
        break;
      }
      case DISABLE_DATABASE: {
        const IString name = p->nextString();
        rc = p->readPastEnd() ? -1 : _table.disable(name.str());
        break;
      }
      case STATUS: {
        const IString name = p->nextString();
        if (p->readPastEnd()) break;
        auto* reply = new CommPacket(RETURN_CODE, 4096);
        reply->add(0L);
        auto* text = new CommPacket(RETURN_CODE, 4096);
        text->add(IString(_table.status(name.str()).c_str()));
        send(reply, text);
        return 1;
      }
      case SHUTDOWN:
        stopAllServers();
        send(RETURN_CODE, 4, "\0\0\0\0");
        shutdownDaemon(0);
      default:
        break;
    }
    auto* reply = new CommPacket(RETURN_CODE, 4096);
    reply->add(rc);
    send(reply);
    return 1;
  }

 private:
  DatabaseTable& _table;
};

}  // namespace

int SsdControlServer::listen() {
  Connection* listener = Connection::newServer(IString("SSDSERV"));
  const int rc = listener->create();
  if (rc != 0) {
    delete listener;
    return rc;
  }
  add(listener);
  return 0;
}

CommHandler* SsdControlServer::newHandler(Connection* connection) {
  return new SsdControlHandler(connection, _table);
}

void SsdControlServer::serve() {
  while (CommHandler* h = c_accept()) h->startThread();
}

}  // namespace kmx::ssd
