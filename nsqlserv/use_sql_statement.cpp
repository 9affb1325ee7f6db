// use_sql_statement.cpp: one client statement of the request server: allocation,
// prepare and execute, bindings, fetch, locators, free and diagnostics.
#include "use_sql_statement.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

#include "file_access.h"
#include "server_trace.h"
#include "use_sql_transaction.h"

namespace {

// Calls fn(binding) for every binding of a map in ascending number.
template <typename Map, typename Fn>
void forEach(const Map& m, Fn fn) {
  // std::map visits keys in ascending order, so bindings come lowest number first; loadParams
  // depends on this order matching the order of the values in the packet.
  for (const auto& entry : m) fn(entry.second.get());
}

// The SQL text of PREPARE and EXECUTE_DIRECT: i32 length, then the bytes. False when the
// length is negative or larger than what the packet still holds.
bool readText(CommPacket* p, std::vector<char>* text) {
  const long n = p->next32();
  // The read-past-end check comes first, so a length taken from a short packet is never used; a
  // length above what the packet holds is refused before anything is allocated.
  if (p->readPastEnd() || n < 0 || n > p->length()) return false;
  // One byte more than n keeps a trailing NUL: for "SELECT 1" n is 8, the vector holds 9 bytes,
  // and callers pass size() - 1, which is 8, as the text length.
  text->assign(static_cast<size_t>(n) + 1, '\0');
  p->nextBlock(n, text->data());
  // nextBlock may still run short, and this second check catches that.
  return !p->readPastEnd();
}

// Lower-case copy for keyword tests.
std::string lowered(const std::vector<char>& text) {
  std::string s(text.begin(), text.end());
  // Only ASCII letters change; the trailing NUL and all other bytes stay as they are, and later
  // scanning stops at them.
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The words at the start of a statement, after blanks, comments and opening parentheses.
std::vector<std::string> leadingWords(const std::string& s, size_t count) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < s.size() && words.size() < count) {
    const char c = s[i];
    // Parentheses count as blanks, so "((set x" yields "set".
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '(') {
      ++i;
    } else if (s.compare(i, 2, "--") == 0) {
      // The newline that ends a line comment is left in place and skipped as a blank on the next
      // pass; a comment with no newline ends the scan.
      i = s.find('\n', i);
      if (i == std::string::npos) break;
    } else if (s.compare(i, 2, "/*") == 0) {
      // An unclosed block comment ends the scan with the words found so far.
      i = s.find("*/", i + 2);
      if (i == std::string::npos) break;
      i += 2;
    } else if ((c >= 'a' && c <= 'z') || c == '_') {
      size_t j = i;
      while (j < s.size() && ((s[j] >= 'a' && s[j] <= 'z') || (s[j] >= '0' && s[j] <= '9') || s[j] == '_'))
        ++j;
      words.push_back(s.substr(i, j - i));
      i = j;
    } else {
      break;
    }
  }
  return words;
}

// Whether a statement could change the state of the database session it runs in beyond
// its own end: settings, role, transaction mode, prepared and temporary objects, session
// locks, notifications. Such statements are refused on the shared read-only connection,
// where they would reach every later client.
bool changesSession(const std::vector<char>& text) {
  const std::string s = lowered(text);
  const std::vector<std::string> w = leadingWords(s, 3);
  // A text with no leading word, because it is empty or starts with a quote or a digit, counts as
  // not changing the session.
  if (w.empty()) return false;
  static const char* const kFirst[] = {"set",     "reset",   "discard",    "listen",    "unlisten",
                                       "prepare", "declare", "deallocate", "load",      "begin",
                                       "start",   "do",      "lock",       "savepoint", "call"};
  for (const char* k : kFirst)
    if (w[0] == k) return true;
  // Only CREATE followed by one of these words is refused; a plain CREATE TABLE passes.
  if (w[0] == "create" && w.size() > 1 &&
      (w[1] == "temp" || w[1] == "temporary" || w[1] == "global" || w[1] == "local" || w[1] == "unlogged"))
    return true;
  // These names are searched anywhere in the lowered text, including literals and comments, so
  // "select 'dblink'" is refused as well.
  for (const char* f : {"set_config", "pg_advisory", "pg_try_advisory", "dblink"})
    if (s.find(f) != std::string::npos) return true;
  return false;
}

}  // namespace

USESqlStatement::USESqlStatement(DBConnection* connection, USESqlTransaction* owner)
    : theUSETransaction(owner), theDBConnection(connection) {
  short rc = 0;
  // There are at most two allocations. When the first fails, the executor's connection is renewed
  // before the second; when the second fails, its code is left in rc.
  for (int attempt = 0; attempt < 2; ++attempt) {
    hstmt = SQL_NULL_HSTMT;
    rc = SQLAllocStmt(theDBConnection->getDatabaseConnectionHandle(), &hstmt);
    // With autocommit off the statement asks for locking concurrency, and a failure to set it
    // counts as an allocation failure.
    if (rc == SQL_SUCCESS && theDBConnection->AutoCommitOff() == 1)
      rc = SQLSetStmtOption(hstmt, SQL_CONCURRENCY, SQL_CONCUR_LOCK);
    if (rc == SQL_SUCCESS) break;
    // A handle allocated before the option failed is dropped, so no statement is left behind
    // before the retry.
    if (hstmt != SQL_NULL_HSTMT) SQLFreeStmt(hstmt, SQL_DROP);
    hstmt = SQL_NULL_HSTMT;
    // A broken or renewed connection: reconnect once and allocate again.
    if (attempt == 0) theUSETransaction->renewConnection();
  }
  // The client keeps this first handle as the statement's number even after renew replaces hstmt;
  // it is SQL_NULL_HSTMT when both attempts failed.
  _number = hstmt;
  theUSETransaction->returnCode(rc);
}

USESqlStatement::~USESqlStatement() {
  // Drop the statement before freeing the buffers the interface still points to.
  if (allocated()) SQLFreeStmt(hstmt, SQL_DROP);
  deleteParameters();
  deleteColumns();
}

short USESqlStatement::result(short rc) { return theUSETransaction->returnCode(rc); }

template <class Call>
short USESqlStatement::retried(Call call) {
  // Only SQL_INVALID_HANDLE leads to a second try, and only when the executor allows a renewal;
  // every other result passes straight through.
  const short rc = call();
  if (rc != SQL_INVALID_HANDLE || !theUSETransaction->mayRenew()) return rc;
  if (!renew()) {
    KmxTrace::theTrace() << "a statement could not be renewed on a new connection" << kendl;
    return rc;
  }
  KmxTrace::theTrace() << "the database connection was lost before the request reached it: "
                          "renewed, and the request runs again"
                       << kendl;
  // call reads hstmt through this when it runs, so the second run uses the handle that renew has
  // just stored.
  return call();
}

bool USESqlStatement::renew() {
  theDBConnection->reConnectIfBroken();
  SQLHSTMT h = SQL_NULL_HSTMT;
  // The new handle gets the same concurrency option as in the constructor, so the renewed
  // statement behaves as the first one did.
  if (SQLAllocStmt(theDBConnection->getDatabaseConnectionHandle(), &h) != SQL_SUCCESS) return false;
  if (theDBConnection->AutoCommitOff() == 1 &&
      SQLSetStmtOption(h, SQL_CONCURRENCY, SQL_CONCUR_LOCK) != SQL_SUCCESS) {
    SQLFreeStmt(h, SQL_DROP);
    return false;
  }
  // hstmt is replaced before the bindings are redone, so the statement keeps the new handle even
  // when a binding or the prepare below fails.
  hstmt = h;  // the old handle went with the old connection
  bool ok = true;
  for (const auto& [number, c] : theColumns)
    ok = ok && bindColumnOn(h, *c, _columnToFile[number]) == SQL_SUCCESS;
  for (const auto& entry : theParameters) ok = ok && bindParamOn(h, *entry.second) == SQL_SUCCESS;
  // The text is prepared again only after a PREPARE. executeDirect clears it, so retried simply
  // runs a direct statement again.
  if (ok && !_preparedText.empty())
    ok = SQLPrepare(h, reinterpret_cast<SQLCHAR*>(_preparedText.data()),
                    static_cast<SQLINTEGER>(_preparedText.size() - 1)) == SQL_SUCCESS;
  return ok;
}

short USESqlStatement::bindColumnOn(SQLHSTMT h, const Column& c, bool toFile) {
  if (toFile)
    return SQLBindFileToCol(h, static_cast<SQLUSMALLINT>(c.columnNumber), c.FileName, c.FileNameLength,
                            c.FileOptions, c.MaxFileNameLength, c.StringLength, c.IndicatorValue);
  return SQLBindCol(h, static_cast<SQLUSMALLINT>(c.columnNumber), c.theType, c.theVariable, c.theSize,
                    c.returnedSize);
}

short USESqlStatement::bindParamOn(SQLHSTMT h, const Parameter& par) {
  if (par.boundToFile())
    return SQLBindFileToParam(h, static_cast<SQLUSMALLINT>(par.markerNumber), par.theSqlType, par.FileName,
                              par.FileNameLength, par.FileOptions, par.MaxFileNameLength, par.IndicatorValue);
  // A negative cbParamDef is passed as 0 instead of wrapping to a huge unsigned size.
  return SQLSetParam(h, static_cast<SQLUSMALLINT>(par.markerNumber), par.theType, par.theSqlType,
                     static_cast<SQLUINTEGER>(std::max<int32_t>(par.cbParamDef, 0)), par.ibScale,
                     par.theParameter, par.pcbValue);
}

short USESqlStatement::malformed() {
  KmxTrace::theTrace() << "malformed request on statement " << static_cast<long>(hstmt) << kendl;
  return result(static_cast<short>(kRcMalformedRequest));
}

short USESqlStatement::refuse(const char* state, long sqlcode, const std::string& message) {
  // The refusal is kept until error(), which reports it in place of the interface's record.
  _refusal.state = state;
  _refusal.sqlcode = sqlcode;
  _refusal.message = message;
  KmxTrace::theTrace() << "request refused: " << IString(message.c_str()) << kendl;
  return result(SQL_ERROR);
}

bool USESqlStatement::textAllowed(const std::vector<char>& text) {
  // Only read-only connections are checked; on any other connection the text goes straight to the
  // interface.
  if (!theDBConnection->isReadOnly() || !changesSession(text)) return true;
  refuse("42501", -551,
         "statements that change the session are refused on the shared read-only connection; "
         "connect for update to run them");
  return false;
}

bool USESqlStatement::filesAllowed(bool parameters, bool columns) {
  std::string why;
  if (parameters)
    forEach(theParameters, [&why](Parameter* par) {
      // The why.empty() test keeps the first refusal found, and an empty answer from
      // fileBindingRefusal lets the file through. A negative name length counts as an empty name.
      if (why.empty() && par->boundToFile() && par->FileName && par->FileNameLength)
        why = kmx::srv::fileBindingRefusal(
            std::string(reinterpret_cast<const char*>(par->FileName),
                        static_cast<size_t>(std::max<int16_t>(*par->FileNameLength, 0))));
    });
  if (columns)
    forEach(theColumns, [&why](Column* c) {
      // A column counts as bound to a file only when its boundToFile field is 1.
      if (why.empty() && c->boundToFile == 1 && c->FileName && c->FileNameLength)
        why = kmx::srv::fileBindingRefusal(
            std::string(reinterpret_cast<const char*>(c->FileName),
                        static_cast<size_t>(std::max<int16_t>(*c->FileNameLength, 0))));
    });
  if (why.empty()) return true;
  refuse("428A1", -452, why);  // as the interface reports a bound file it cannot open
  return false;
}

void USESqlStatement::deleteColumns() { theColumns.clear(); }

void USESqlStatement::deleteParameters() { theParameters.clear(); }

void USESqlStatement::addColumn(Column* c) {
  theColumns[c->getNumber()].reset(c);  // the binding that was there goes after the new one is in
}

// An existing parameter under the same number is deleted once the new one is stored.
void USESqlStatement::addParameter(Parameter* p) { theParameters[p->getNumber()].reset(p); }

void USESqlStatement::loadParams(CommPacket* p) {
  const long count = p->next32();
  // A zero count reads nothing more and leaves the stored values as they were.
  if (count == 0) return;
  // For any other count, the packet holds one entry per stored parameter, in ascending number: a
  // 16-bit flag, then a file name when the flag is nonzero, else the value.
  forEach(theParameters, [p](Parameter* par) {
    const short flag = p->next16();
    par->boundToFile(flag);
    if (flag)
      par->storeFileName(p);
    else
      par->storeVariable(p);
  });
}

short USESqlStatement::prepare(CommPacket* p) {
  // Clearing an earlier refusal makes error() report the interface's record for this request.
  _refusal = {};
  std::vector<char> text;
  if (!readText(p, &text)) return malformed();
  if (!textAllowed(text)) return SQL_ERROR;
  // The text is kept before the call, even when the prepare then fails, so renew can prepare it
  // again on a new connection.
  _preparedText = text;
  return result(retried([&] {
    return SQLPrepare(hstmt, reinterpret_cast<SQLCHAR*>(_preparedText.data()),
                      static_cast<SQLINTEGER>(_preparedText.size() - 1));
  }));
}

short USESqlStatement::executeDirect(CommPacket* p) {
  _refusal = {};
  // In the packet, the parameter values come before the text.
  loadParams(p);
  std::vector<char> text;
  if (p->readPastEnd() || !readText(p, &text)) return malformed();
  if (!textAllowed(text) || !filesAllowed(true, false)) return SQL_ERROR;
  _preparedText.clear();  // the statement's text is this one now
  return result(retried([&] {
    return SQLExecDirect(hstmt, reinterpret_cast<SQLCHAR*>(text.data()),
                         static_cast<SQLINTEGER>(text.size() - 1));
  }));
}

short USESqlStatement::execute(CommPacket* p) {
  _refusal = {};
  loadParams(p);
  if (p->readPastEnd()) return malformed();
  return execute();
}

short USESqlStatement::execute() {
  // File parameters are checked at every execution, because loadParams may have stored new names.
  if (!filesAllowed(true, false)) return SQL_ERROR;
  return result(retried([&] { return SQLExecute(hstmt); }));
}

short USESqlStatement::bindColumn(CommPacket* p) {
  Column* c = new Column(p);
  if (p->readPastEnd()) {
    delete c;
    return malformed();
  }
  // The interface is pointed at the new buffers before addColumn deletes an earlier column of the
  // same number, so after a successful binding it no longer refers to the buffers deleted there.
  short rc = bindColumnOn(hstmt, *c, false);
  // The kind is recorded so that renew binds the column the same way.
  _columnToFile[c->columnNumber] = false;
  addColumn(c);
  return result(rc);
}

short USESqlStatement::bindFileToColumn(CommPacket* p) {
  Column* c = new Column(p);
  if (p->readPastEnd() || c->allocated != 1) {
    delete c;
    return malformed();
  }
  short rc = bindColumnOn(hstmt, *c, true);
  _columnToFile[c->columnNumber] = true;
  addColumn(c);
  return result(rc);
}

short USESqlStatement::bindParam(CommPacket* p) {
  Parameter* par = new Parameter(p);
  if (p->readPastEnd()) {
    delete par;
    return malformed();
  }
  short rc = bindParamOn(hstmt, *par);
  addParameter(par);
  return result(rc);
}

short USESqlStatement::bindFileToParam(CommPacket* p) {
  Parameter* par = new Parameter(p);
  if (p->readPastEnd()) {
    delete par;
    return malformed();
  }
  // boundToFile is set before bindParamOn, which picks the file branch from it.
  par->allocateFileBindings();
  par->boundToFile(1);
  short rc = bindParamOn(hstmt, *par);
  addParameter(par);
  return result(rc);
}

CommPacket* USESqlStatement::fetch(CommPacket* p) {
  const long count = p->next32();
  // Each entry is a column number and that column's image, and the loop stops at the first short
  // read.
  for (long i = 0; i < count && !p->readPastEnd(); ++i) {
    const long number = p->next32();
    auto it = theColumns.find(number);
    Column* c = it == theColumns.end() ? nullptr : it->second.get();
    if (c) {
      c->store(p);
    } else {
      // Building and dropping a Column consumes the image, so the next entry is read from the
      // right place.
      Column skipped(p);  // an image for a column that is not bound is read and dropped
    }
  }
  if (p->readPastEnd()) {
    malformed();
    return nullptr;
  }
  _refusal = {};
  // The names checked are those the columns hold after the images above were stored.
  if (!filesAllowed(false, true)) return nullptr;
  // SQL_NO_DATA, like any failure, yields no packet, and the caller reads the stored code.
  short rc = result(SQLFetch(hstmt));
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) return nullptr;
  CommPacket* data = new CommPacket(0, kCommBlockSize);
  // The reply carries each bound column's data in ascending column number.
  forEach(theColumns, [data](Column* c) { c->load(data); });
  return data;
}

CommPacket* USESqlStatement::getLength(CommPacket* p) {
  const short ctype = p->next16();
  const long locator = p->next32();
  if (p->readPastEnd()) {
    malformed();
    return nullptr;
  }
  SQLINTEGER length = 0, indicator = 0;
  short rc = result(SQLGetLength(hstmt, ctype, static_cast<SQLINTEGER>(locator), &length, &indicator));
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) return nullptr;
  CommPacket* data = new CommPacket(GET_LENGTH, kCommBlockSize);
  data->add(static_cast<long>(length));
  data->add(static_cast<long>(indicator));
  return data;
}

CommPacket* USESqlStatement::getSubString(CommPacket* p) {
  const short ctype = p->next16();
  const long locator = p->next32();
  const long from = p->next32();
  const long length = p->next32();
  const short target = p->next16();
  const long bufferLength = p->next32();
  // The reply must fit into one packet; a larger buffer could never be sent back.
  if (p->readPastEnd() || bufferLength < 0 || bufferLength > static_cast<long>(kCommMaxPayload) - 64) {
    malformed();
    return nullptr;
  }
  // The interface returns at most the asked length (and a NUL after character data): a
  // larger buffer would only be filled with nothing.
  // A locator target is written whole whatever the buffer length: room for one is kept.
  const long usable = std::min<long>(bufferLength, std::max<long>(length, 0) + 1);
  // The buffer holds at least sizeof(SQLINTEGER) bytes for a locator target, plus one spare, so
  // usable 0 still gives sizeof(SQLINTEGER) + 1 bytes.
  std::vector<char> buffer(static_cast<size_t>(std::max<long>(usable, sizeof(SQLINTEGER))) + 1);
  SQLINTEGER stringLength = 0, indicator = 0;
  short rc =
      result(SQLGetSubString(hstmt, ctype, static_cast<SQLINTEGER>(locator), static_cast<SQLUINTEGER>(from),
                             static_cast<SQLUINTEGER>(length), target, buffer.data(),
                             static_cast<SQLINTEGER>(usable), &stringLength, &indicator));
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) return nullptr;
  CommPacket* data = new CommPacket(GET_SUBSTRING, kCommBlockSize);
  data->add(static_cast<long>(stringLength));
  data->add(static_cast<long>(indicator));
  // stringLength may exceed what was written: with 40 and usable 11, only 11 bytes are sent, and a
  // negative length sends none.
  const long n = std::min<long>(std::max<long>(stringLength, 0), usable);
  if (n > 0) data->add(n, buffer.data());
  return data;
}

int USESqlStatement::freeStatement(CommPacket* p) {
  const short option = p->next16();
  if (p->readPastEnd()) {
    malformed();
    return 0;
  }
  short rc = result(SQLFreeStmt(hstmt, static_cast<SQLUSMALLINT>(option)));
  const bool ok = rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO;
  // The bindings go only once the interface no longer points at their buffers.
  if (ok && (option == SQL_UNBIND || option == SQL_DROP)) deleteColumns();
  if (ok && (option == SQL_RESET_PARAMS || option == SQL_DROP)) deleteParameters();
  if (option == SQL_DROP && ok) {
    // The value -1 makes allocated() false, so the destructor does not drop the handle a second
    // time; returning 1 tells the executor to delete this statement.
    hstmt = -1;
    return 1;
  }
  return 0;
}

CommPacket* USESqlStatement::error() {
  SQLCHAR state[6] = {0};
  SQLINTEGER native = 0;
  SQLCHAR message[1025] = {0};
  SQLSMALLINT length = 0;
  short rc;
  if (!_refusal.state.empty()) {
    // Reported once, as the interface reports each record once.
    std::memcpy(state, _refusal.state.data(), std::min<size_t>(_refusal.state.size(), 5));
    native = static_cast<SQLINTEGER>(_refusal.sqlcode);
    // The message is cut to 1024 bytes, which leaves the last byte of the array zero.
    const size_t n = std::min<size_t>(_refusal.message.size(), sizeof message - 1);
    std::memcpy(message, _refusal.message.data(), n);
    length = static_cast<SQLSMALLINT>(n);
    _refusal = {};
    // Reporting a pending refusal is itself a success for the caller.
    rc = result(SQL_SUCCESS);
  } else {
    rc = result(
        SQLError(SQL_NULL_HENV, SQL_NULL_HDBC, hstmt, state, &native, message, sizeof message, &length));
  }
  return errorRecordReply(rc, state, native, message, length);
}
