// udf_sql_inserver.cpp: UdfSqlInServer: choosing the road, the session connection, and each
// request run as the request server runs it (its executor and statements, nsqlserv/), with the
// server-side bindings built from the same images.
#include "udf_sql_inserver.h"

#include <dlfcn.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <vector>

#include "kmxenv.h"
#include "profile.h"
#include "kmxpath.h"
#include "kmxtrace.h"
#include "sql_binding.h"

namespace {

// Functions of the in-server driver's shim, exported by the rqlhost module that every database
// server of the system loads (declared in platform/rql/cli/spi_shim.h); no other process has them.
constexpr const char* kShimSymbols[] = {"rqlhostSpiExec", "rqlhostSpiDrop"};

bool insideDatabaseServer() {
  static const bool inside = dlsym(RTLD_DEFAULT, kShimSymbols[0]) && dlsym(RTLD_DEFAULT, kShimSymbols[1]);
  // Only the server's own thread may use its session.
  return inside && getpid() == static_cast<pid_t>(syscall(SYS_gettid));
}

// KMX_UDFSQL_ROAD=pipe keeps every connection on the pipe road.
bool pipeForced() {
  const char* v = _bestGetenv("KMX_UDFSQL_ROAD");
  if (!v) return false;
  std::string s(v);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s == "pipe";
}

// The database the request server of that (upper-cased) pipe name connects to: the loop-back
// name the settings file kmxloop.set pairs with it, else the name itself. The file is read once
// per process, as kmxsrv reads it once when it starts.
IString connectName(const IString& name) {
  static const std::vector<std::pair<std::string, std::string>> pairs = [] {
    std::vector<std::pair<std::string, std::string>> read;
    const char* path = _bestGetSettingsFile("kmxloop");
    if (!path) return read;
    std::ifstream in(path);
    std::string server, loop;
    while (in >> server >> loop) read.emplace_back(server, loop);
    return read;
  }();
  for (const auto& [server, loop] : pairs)
    if (IString::upperCase(IString(server.c_str())) == name) return IString::upperCase(IString(loop.c_str()));
  return name;
}

// The request server's name of a request this road runs.
const char* codeName(long code) {
  switch (code) {
    case ALLOCATE_STATEMENT:
      return "ALLOCATE_STATEMENT";
    case PREPARE:
      return "PREPARE";
    case EXECUTE_DIRECT:
      return "EXECUTE_DIRECT";
    case EXECUTE:
      return "EXECUTE";
    case BIND_COLUMN:
      return "BIND_COLUMN";
    case BIND_FILE_TO_COLUMN:
      return "BIND_FILE_TO_COLUMN";
    case BIND_PARAMETER:
      return "BIND_PARAMETER";
    case BIND_FILE_TO_PARAMETER:
      return "BIND_FILE_TO_PARAMETER";
    case D_ERROR:
      return "D_ERROR";
    case FETCH:
      return "FETCH";
    case FREE_STATEMENT:
      return "FREE_STATEMENT";
    case GET_LENGTH:
      return "GET_LENGTH";
    case TRANSACT:
      return "TRANSACT";
    case GET_SUBSTRING:
      return "GET_SUBSTRING";
    default:
      return "";
  }
}

// While tracing is on, the line the request server traces for a request or a connection,
// as a data record of the request server's component; a request's return code follows as a
// return-code record.
void traceLine(const std::string& line) {
  if (sqlt_trace_enabled != 1) return;
  _sqlt_api_data(kmxtSRVComponent, kmxtSRVComponentFunctionUnspecified, 1, line.size(),
                 const_cast<char*>(line.data()));
}

void traceReturnCode(long rc) {
  if (sqlt_trace_enabled == 1) _sqlt_api_retcode(kmxtSRVComponent, kmxtSRVComponentFunctionUnspecified, rc);
}

void traceRequest(long code) {
  if (sqlt_trace_enabled == 1)
    traceLine(std::string("::: ") + codeName(code) + "(" + std::to_string(code) + ")");
}

// The request's result, traced.
long traced(long rc) {
  traceReturnCode(rc);
  return rc;
}

// The SQL text of PREPARE and EXECUTE_DIRECT: i32 length, then the bytes. False when the
// length is negative or larger than what the packet still holds.
bool readText(CommPacket* p, std::vector<char>* text) {
  const long n = p->next32();
  if (p->readPastEnd() || n < 0 || n > p->length()) return false;
  text->assign(static_cast<size_t>(n) + 1, '\0');
  p->nextBlock(n, text->data());
  return !p->readPastEnd();
}

// What a parameter's value image carries from the client's binding to the server's
// (Parameter::loadVariable on the client, then Parameter::storeVariable on the server): the
// length word of the client (-1: null; -3: up to the value's NUL), at most the server
// buffer's capacity of bytes, a NUL after them, and the length in the server's length word.
void passValue(Parameter& client, Parameter& server) {
  const int32_t size = client.pcbValue ? *client.pcbValue : 0;
  client.theSize = size;
  long n = size;
  if (size == -1) {
    if (server.pcbValue) *server.pcbValue = -1;
    return;
  }
  if (size == -3)
    n = client.theParameter ? static_cast<long>(std::strlen(static_cast<const char*>(client.theParameter)))
                            : 0;
  const bool bytes = n > 0 && client.theParameter;
  const long cap = server.deletable == 1 ? server.capacity() : static_cast<long>(server.cbParamDef) + 100;
  if (n > cap) {
    std::fputs("Parameter Size is greater than what was allocated in cbParamDef during set param\n", stderr);
    std::fputs("Trucating data to max size\n", stderr);
    n = cap;
  }
  if (bytes && n > 0 && server.theParameter)
    std::memcpy(server.theParameter, client.theParameter, static_cast<size_t>(n));
  if (n >= 0 && server.theParameter && server.deletable == 1)
    static_cast<char*>(server.theParameter)[n] = '\0';
  if (server.pcbValue) *server.pcbValue = static_cast<int32_t>(n);
}

}  // namespace

// One statement: its interface handle (its number) and the server-side bindings, owned, in
// ascending number.
struct UdfSqlInServer::Statement {
  SQLHSTMT handle = SQL_NULL_HSTMT;
  std::map<long, std::unique_ptr<Column>> columns;
  std::map<long, std::unique_ptr<Parameter>> parameters;
  ~Statement() {
    // The statement goes before the buffers the interface still points to.
    if (handle != SQL_NULL_HSTMT) SQLFreeStmt(handle, SQL_DROP);
  }
};

// ---- choosing the road ------------------------------------------------------------------------

std::string UdfSqlInServer::requestServerRole() { return kmx::rql::kRequestReaderRole; }

bool UdfSqlInServer::runs(long code) noexcept {
  switch (code) {
    case ALLOCATE_STATEMENT:
    case PREPARE:
    case EXECUTE_DIRECT:
    case EXECUTE:
    case BIND_COLUMN:
    case BIND_FILE_TO_COLUMN:
    case BIND_PARAMETER:
    case BIND_FILE_TO_PARAMETER:
    case D_ERROR:
    case FETCH:
    case FREE_STATEMENT:
    case GET_LENGTH:
    case TRANSACT:
    case GET_SUBSTRING:
      return true;
    default:
      return false;
  }
}

std::unique_ptr<UdfSqlInServer> UdfSqlInServer::open(const IString& databaseName, long update) {
  if (update == 1 || !insideDatabaseServer() || pipeForced()) return nullptr;
  const std::string role = requestServerRole();
  if (role.empty()) return nullptr;
  std::unique_ptr<UdfSqlInServer> road(new UdfSqlInServer());
  if (!road->connect(role)) return nullptr;
  // Only the database the caller's statement runs in is reached from inside its session: the
  // one the request server of that name would connect to.
  SQLCHAR name[256] = {0};
  SQLSMALLINT length = 0;
  if (SQLGetInfo(road->dbc_, SQL_DATABASE_NAME, name, sizeof name, &length) != SQL_SUCCESS) return nullptr;
  if (IString(reinterpret_cast<const char*>(name)) != connectName(databaseName)) return nullptr;
  // A backend that has not tried yet looks for the trace daemon once.
  if (sqlt_trace_enabled == 0) _sqlt_trace_init(nullptr);
  traceLine("Get the readonly connection (in the caller's session)");
  return road;
}

bool UdfSqlInServer::connect(const std::string& role) {
  if (SQLAllocEnv(&env_) != SQL_SUCCESS || SQLAllocConnect(env_, &dbc_) != SQL_SUCCESS) return false;
  // No database name: the caller's session; the user name: the role whose rights it has.
  if (SQLConnect(dbc_, nullptr, 0, reinterpret_cast<SQLCHAR*>(const_cast<char*>(role.c_str())), SQL_NTS,
                 nullptr, 0) != SQL_SUCCESS)
    return false;
  connected_ = true;
  // The request server's read-only connection: it never writes.
  return SQLSetConnectOption(dbc_, SQL_ACCESS_MODE, SQL_MODE_READ_ONLY) == SQL_SUCCESS;
}

UdfSqlInServer::~UdfSqlInServer() {
  if (connected_) traceLine("Released the readonly connection (in the caller's session)");
  statements_.clear();
  for (CommPacket* p : replies_) delete p;
  if (connected_) SQLDisconnect(dbc_);
  if (dbc_ != SQL_NULL_HDBC) SQLFreeConnect(dbc_);
  if (env_ != SQL_NULL_HENV) SQLFreeEnv(env_);
}

// ---- requests and replies ---------------------------------------------------------------------

CommPacket* UdfSqlInServer::receive() {
  if (replies_.empty()) return nullptr;
  CommPacket* p = replies_.front();
  replies_.pop_front();
  return p;
}

void UdfSqlInServer::reply(long rc, long code) {
  auto* p = new CommPacket(code, kCommBlockSize);
  p->add(rc);
  replies_.push_back(p);
}

void UdfSqlInServer::replyWithData(long rc, CommPacket* data) {
  reply(rc);
  if (data) replies_.push_back(data);
}

void UdfSqlInServer::malformed(long code) { reply(-1, code); }

UdfSqlInServer::Statement* UdfSqlInServer::statementFor(CommPacket* p, long replyCode) {
  const long number = p->next32();
  auto it = p->readPastEnd() ? statements_.end() : statements_.find(number);
  if (it == statements_.end()) {
    reply(SQL_INVALID_HANDLE, replyCode);
    return nullptr;
  }
  return it->second.get();
}

void UdfSqlInServer::handle(CommPacket* request) {
  const size_t queued = replies_.size();
  run(request);
  if (sqlt_trace_enabled == 1 && replies_.size() > queued) {
    CommPacket* first = replies_[queued];
    traceReturnCode(first->next32());
    first->reset();
  }
}

void UdfSqlInServer::run(CommPacket* request) {
  std::unique_ptr<CommPacket> p(request);
  traceRequest(p->code());
  switch (p->code()) {
    case ALLOCATE_STATEMENT:
      return allocateStatement();
    case PREPARE:
      return prepareOrExecuteDirect(p.get(), false);
    case EXECUTE_DIRECT:
      return prepareOrExecuteDirect(p.get(), true);
    case EXECUTE:
      return execute(p.get());
    case BIND_COLUMN:
      return bindColumn(p.get(), false);
    case BIND_FILE_TO_COLUMN:
      return bindColumn(p.get(), true);
    case BIND_PARAMETER:
      return bindParam(p.get(), false);
    case BIND_FILE_TO_PARAMETER:
      return bindParam(p.get(), true);
    case D_ERROR:
      return error(p.get());
    case FETCH:
      return fetch(p.get());
    case FREE_STATEMENT:
      return freeStatement(p.get());
    case GET_LENGTH:
      return getLength(p.get());
    case GET_SUBSTRING:
      return getSubString(p.get());
    case TRANSACT:
      // The read-only connection's unit of work is not the client's to end: answered 0.
      p->next16();
      return p->readPastEnd() ? malformed() : reply(0);
    default:
      return malformed();
  }
}

void UdfSqlInServer::allocateStatement() {
  auto s = std::make_unique<Statement>();
  const short rc = SQLAllocStmt(dbc_, &s->handle);
  if (rc != SQL_SUCCESS) {
    // The failure alone; the statement-number packet follows only a return code of 0.
    if (s->handle != SQL_NULL_HSTMT) SQLFreeStmt(s->handle, SQL_DROP);
    s->handle = SQL_NULL_HSTMT;
    reply(rc != 0 ? rc : -1);
    return;
  }
  const long number = s->handle;
  statements_[number] = std::move(s);
  auto* data = new CommPacket(ALLOCATE_STATEMENT + 2, kCommBlockSize);  // code 5
  data->add(number);
  replyWithData(rc, data);
}

void UdfSqlInServer::prepareOrExecuteDirect(CommPacket* p, bool direct) {
  Statement* s = statementFor(p, RETURN_CODE);
  if (!s) return;
  if (direct) {
    const long count = p->next32();
    if (count != 0)
      for (auto& [number, par] : s->parameters) {
        const short flag = p->next16();
        par->boundToFile(flag);
        if (flag)
          par->storeFileName(p);
        else
          par->storeVariable(p);
      }
  }
  std::vector<char> text;
  if (p->readPastEnd() || !readText(p, &text)) return malformed();
  SQLCHAR* sql = reinterpret_cast<SQLCHAR*>(text.data());
  const auto length = static_cast<SQLINTEGER>(text.size() - 1);
  reply(direct ? SQLExecDirect(s->handle, sql, length) : SQLPrepare(s->handle, sql, length));
}

void UdfSqlInServer::execute(CommPacket* p) {
  Statement* s = statementFor(p, EXECUTE);
  if (!s) return;
  const long count = p->next32();
  if (count != 0)
    for (auto& [number, par] : s->parameters) {
      const short flag = p->next16();
      par->boundToFile(flag);
      if (flag)
        par->storeFileName(p);
      else
        par->storeVariable(p);
    }
  if (p->readPastEnd()) return malformed(EXECUTE);
  reply(SQLExecute(s->handle), EXECUTE);
}

void UdfSqlInServer::bindColumn(CommPacket* p, bool toFile) {
  Statement* s = statementFor(p, RETURN_CODE);
  if (!s) return;
  auto c = std::make_unique<Column>(p);
  if (p->readPastEnd() || (toFile && c->allocated != 1)) return malformed();
  const auto number = static_cast<SQLUSMALLINT>(c->columnNumber);
  const short rc =
      toFile ? SQLBindFileToCol(s->handle, number, c->FileName, c->FileNameLength, c->FileOptions,
                                c->MaxFileNameLength, c->StringLength, c->IndicatorValue)
             : SQLBindCol(s->handle, number, c->theType, c->theVariable, c->theSize, c->returnedSize);
  s->columns[c->getNumber()] = std::move(c);
  reply(rc);
}

void UdfSqlInServer::bindParam(CommPacket* p, bool toFile) {
  Statement* s = statementFor(p, RETURN_CODE);
  if (!s) return;
  auto par = std::make_unique<Parameter>(p);
  if (p->readPastEnd()) return malformed();
  const auto number = static_cast<SQLUSMALLINT>(par->markerNumber);
  short rc;
  if (toFile) {
    par->allocateFileBindings();
    par->boundToFile(1);
    rc = SQLBindFileToParam(s->handle, number, par->theSqlType, par->FileName, par->FileNameLength,
                            par->FileOptions, par->MaxFileNameLength, par->IndicatorValue);
  } else {
    rc = SQLSetParam(s->handle, number, par->theType, par->theSqlType,
                     static_cast<SQLUINTEGER>(std::max<int32_t>(par->cbParamDef, 0)), par->ibScale,
                     par->theParameter, par->pcbValue);
  }
  s->parameters[par->getNumber()] = std::move(par);
  reply(rc);
}

void UdfSqlInServer::fetch(CommPacket* p) {
  Statement* s = statementFor(p, RETURN_CODE);
  if (!s) return;
  const long count = p->next32();
  for (long i = 0; i < count && !p->readPastEnd(); ++i) {
    auto it = s->columns.find(p->next32());
    if (it != s->columns.end())
      it->second->store(p);
    else
      Column skipped(p);  // an image for a column that is not bound is read and dropped
  }
  if (p->readPastEnd()) return malformed();
  const short rc = SQLFetch(s->handle);
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) return reply(rc);
  auto* data = new CommPacket(0, kCommBlockSize);
  for (auto& [number, c] : s->columns) c->load(data);
  replyWithData(rc, data);
}

void UdfSqlInServer::getLength(CommPacket* p) {
  Statement* s = statementFor(p, RETURN_CODE);
  if (!s) return;
  const short ctype = p->next16();
  const long locator = p->next32();
  if (p->readPastEnd()) return malformed();
  SQLINTEGER length = 0, indicator = 0;
  const short rc = SQLGetLength(s->handle, ctype, static_cast<SQLINTEGER>(locator), &length, &indicator);
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) return reply(rc);
  auto* data = new CommPacket(GET_LENGTH, kCommBlockSize);
  data->add(static_cast<long>(length));
  data->add(static_cast<long>(indicator));
  replyWithData(rc, data);
}

void UdfSqlInServer::getSubString(CommPacket* p) {
  Statement* s = statementFor(p, RETURN_CODE);
  if (!s) return;
  const short ctype = p->next16();
  const long locator = p->next32();
  const long from = p->next32();
  const long length = p->next32();
  const short target = p->next16();
  const long bufferLength = p->next32();
  // The bound of the pipe road, whose reply must fit into one packet.
  if (p->readPastEnd() || bufferLength < 0 || bufferLength > static_cast<long>(kCommMaxPayload) - 64)
    return malformed();
  std::vector<char> buffer(static_cast<size_t>(bufferLength) + 1);
  SQLINTEGER stringLength = 0, indicator = 0;
  const short rc =
      SQLGetSubString(s->handle, ctype, static_cast<SQLINTEGER>(locator), static_cast<SQLUINTEGER>(from),
                      static_cast<SQLUINTEGER>(length), target, buffer.data(),
                      static_cast<SQLINTEGER>(bufferLength), &stringLength, &indicator);
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) return reply(rc);
  auto* data = new CommPacket(GET_SUBSTRING, kCommBlockSize);
  data->add(static_cast<long>(stringLength));
  data->add(static_cast<long>(indicator));
  const long n = std::min<long>(std::max<long>(stringLength, 0), bufferLength);
  if (n > 0) data->add(n, buffer.data());
  replyWithData(rc, data);
}

void UdfSqlInServer::freeStatement(CommPacket* p) {
  const long number = p->next32();
  auto it = p->readPastEnd() ? statements_.end() : statements_.find(number);
  if (it == statements_.end()) return reply(SQL_INVALID_HANDLE);
  const short option = p->next16();
  if (p->readPastEnd()) return malformed();
  reply(free(it, option));
}

long UdfSqlInServer::freeStatement(long number, short option) {
  traceRequest(FREE_STATEMENT);
  auto it = statements_.find(number);
  return traced(it == statements_.end() ? SQL_INVALID_HANDLE : free(it, option));
}

long UdfSqlInServer::free(std::map<long, std::unique_ptr<Statement>>::iterator it, short option) {
  Statement& s = *it->second;
  const short rc = SQLFreeStmt(s.handle, static_cast<SQLUSMALLINT>(option));
  const bool ok = rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO;
  // The bindings go only once the interface no longer points at their buffers.
  if (ok && (option == SQL_UNBIND || option == SQL_DROP)) s.columns.clear();
  if (ok && (option == SQL_RESET_PARAMS || option == SQL_DROP)) s.parameters.clear();
  if (ok && option == SQL_DROP) {
    s.handle = SQL_NULL_HSTMT;
    statements_.erase(it);
  }
  return rc;
}

// ---- the hot requests without packets ---------------------------------------------------------

long UdfSqlInServer::execute(long number, const std::vector<Parameter*>& parameters) {
  traceRequest(EXECUTE);
  auto it = statements_.find(number);
  if (it == statements_.end()) return traced(SQL_INVALID_HANDLE);
  Statement& s = *it->second;
  // The request carries a value for every client binding and the server reads one for each of
  // its own, both in ascending number: the n-th goes to the n-th.
  if (!parameters.empty()) {
    auto server = s.parameters.begin();
    for (Parameter* client : parameters) {
      if (server == s.parameters.end()) break;
      passValue(*client, *server->second);
      ++server;
    }
  }
  return traced(SQLExecute(s.handle));
}

long UdfSqlInServer::fetch(long number, const std::vector<Column*>& columns) {
  traceRequest(FETCH);
  auto it = statements_.find(number);
  if (it == statements_.end()) return traced(SQL_INVALID_HANDLE);
  Statement& s = *it->second;
  // The request carries each client column's image; the server keeps it in its column of that
  // number (value bytes up to the smaller size, and the length word).
  for (Column* client : columns) {
    auto server = s.columns.find(client->getNumber());
    if (server == s.columns.end()) continue;
    Column& c = *server->second;
    const long n = std::min(std::max<long>(client->theSize, 0), std::max<long>(c.theSize, 0));
    if (n > 0 && client->theVariable && c.theVariable) std::memcpy(c.theVariable, client->theVariable, n);
    if (c.returnedSize) *c.returnedSize = client->returnedSize ? *client->returnedSize : 0;
  }
  const short rc = SQLFetch(s.handle);
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) return traced(rc);
  // The reply carries every server column's image in ascending number; the client reads them
  // into its columns in ascending number, keeping what its buffers hold.
  auto server = s.columns.begin();
  for (Column* client : columns) {
    if (server == s.columns.end()) break;
    const Column& c = *server->second;
    if (client->returnedSize) *client->returnedSize = c.returnedSize ? *c.returnedSize : 0;
    const long n = std::min(std::max<long>(c.theSize, 0), std::max<long>(client->theSize, 0));
    if (n > 0 && client->theVariable && c.theVariable) std::memcpy(client->theVariable, c.theVariable, n);
    ++server;
  }
  return traced(rc);
}

void UdfSqlInServer::error(CommPacket* p) {
  const long number = p->next32();
  if (p->readPastEnd()) return malformed();
  SQLCHAR state[6] = {0};
  SQLINTEGER native = 0;
  SQLCHAR message[1025] = {0};
  SQLSMALLINT length = 0;
  short rc;
  if (number != 0) {
    auto it = statements_.find(number);
    if (it == statements_.end()) return reply(SQL_INVALID_HANDLE);
    rc = SQLError(SQL_NULL_HENV, SQL_NULL_HDBC, it->second->handle, state, &native, message, sizeof message,
                  &length);
  } else {
    rc = SQLError(env_, dbc_, SQL_NULL_HSTMT, state, &native, message, sizeof message, &length);
  }
  replyWithData(rc, errorRecordReply(rc, state, native, message, length));
}
