// udf_sql_statement.cpp: UdfSqlStatement: the binding maps and the statement requests
// (prepare, execute, fetch, error record, locator length and substring, free).
#include "udf_sql_statement.h"

#include <algorithm>
#include <memory>

#include <vector>

#include "sql_binding.h"
#include "udf_sql_client.h"
#include "udf_sql_inserver.h"
#include "udf_sql_int.h"

using kmx::udfapi::newRequest;

namespace {

// Map walkers: each returns 1 so that the walk goes on.
int doNukeParameter(void*, void* element, void*) {
  // Called by releaseParameters for each binding before removeAll empties the map, so no freed
  // pointer stays reachable through it.
  delete static_cast<Parameter*>(element);
  return 1;
}

int doNukeColumn(void*, void* element, void*) {
  delete static_cast<Column*>(element);
  return 1;
}

int doLoadParameter(void*, void* element, void* packet) {
  auto* parameter = static_cast<Parameter*>(element);
  auto* p = static_cast<CommPacket*>(packet);
  // Each parameter goes as a short flag followed by its image. Only a boundToFile() of exactly 1
  // sends the file name; any other value sends the caller's variable.
  const short flag = parameter->boundToFile() == 1 ? 1 : 0;
  p->add(flag);
  if (flag == 1)
    parameter->loadFileName(p);
  else
    parameter->loadVariable(p);
  return 1;
}

int doLoadColumnForFetch(void*, void* element, void* packet) {
  auto* column = static_cast<Column*>(element);
  auto* p = static_cast<CommPacket*>(packet);
  // Each column's number goes before its image so that the reply's values can be matched to their
  // columns.
  p->add(static_cast<long>(column->getNumber()));
  column->load(p);
  return 1;
}

int doStoreColumn(void*, void* element, void* packet) {
  // Reads this column's value from the row reply. The walk runs in ascending number, the same
  // order fetchRequest loaded the columns.
  static_cast<Column*>(element)->store(static_cast<CommPacket*>(packet));
  return 1;
}

// Map walkers that collect the elements in ascending key.
int doCollectParameter(void*, void* element, void* out) {
  auto* p = static_cast<Parameter*>(element);
  static_cast<std::vector<Parameter*>*>(out)->push_back(p);
  return 1;
}

int doCollectColumn(void*, void* element, void* out) {
  static_cast<std::vector<Column*>*>(out)->push_back(static_cast<Column*>(element));
  return 1;
}

// The bindings of a map in ascending number; false when one of them is bound to a file (file
// bindings travel only in packets).
bool parameters(KmxIntMap& map, std::vector<Parameter*>* out) {
  // The output vectors are the statement's kept lists. Clearing them rather than making new ones
  // reuses their capacity from row to row.
  out->clear();
  map.allElementsDo(doCollectParameter, out, kmoInorder);
  // A single file binding makes the whole request go by packets, since the in-server road takes no
  // file bindings.
  for (const Parameter* p : *out)
    if (p->boundToFile() == 1) return false;
  return true;
}

bool columns(KmxIntMap& map, std::vector<Column*>* out) {
  out->clear();
  map.allElementsDo(doCollectColumn, out, kmoInorder);
  for (const Column* c : *out)
    if (c->boundToFile == 1) return false;
  return true;
}

// Puts element under key, deleting the element it replaces.
template <typename T>
void putReplacing(KmxIntMap& map, long key, T* element) {
  T* old = static_cast<T*>(map.elementWithKey(key));
  // Rebinding the very same object changes nothing. Without this check, the replace below would
  // store the element and then delete it.
  if (old == element) return;
  if (old) {
    // Replaced before the delete, so the map never holds the freed pointer.
    map.replaceElementWithKey(key, element);
    delete old;
  } else {
    map.add(key, element);
  }
}

}  // namespace

UdfSqlStatement::UdfSqlStatement(long handle, UdfSqlClient* client) noexcept
    : theClient(client), theHandle(static_cast<int32_t>(handle)) {}

UdfSqlStatement::~UdfSqlStatement() {
  releaseParameters();
  releaseColumns();
}

// -1 when the statement has no client.
long UdfSqlStatement::rc() const noexcept { return theClient ? theClient->rc() : -1; }

void UdfSqlStatement::releaseParameters() {
  theParameters.allElementsDo(doNukeParameter, nullptr, kmoInorder);
  theParameters.removeAll();
}

void UdfSqlStatement::releaseColumns() {
  theColumns.allElementsDo(doNukeColumn, nullptr, kmoInorder);
  theColumns.removeAll();
}

void UdfSqlStatement::addParameter(Parameter* parameter) {
  putReplacing(theParameters, parameter->getNumber(), parameter);
}

void UdfSqlStatement::addColumn(Column* column) { putReplacing(theColumns, column->getNumber(), column); }

long UdfSqlStatement::bindColumn(Column* column) {
  theClient->bindColumn(theHandle, column);
  addColumn(column);
  return rc();
}

long UdfSqlStatement::bindParameter(Parameter* parameter) {
  theClient->bindParam(theHandle, parameter);
  addParameter(parameter);
  return rc();
}

long UdfSqlStatement::bindFileToParameter(Parameter* parameter) {
  theClient->bindFileToParam(theHandle, parameter);
  addParameter(parameter);
  return rc();
}

long UdfSqlStatement::bindFileToCol(short column, unsigned char* fileName, int16_t* fileNameLength,
                                    uint32_t* fileOptions, short maxFileNameLength, int32_t* stringLength,
                                    int32_t* indicator) {
  CommPacket* p = newRequest(BIND_FILE_TO_COLUMN);
  p->add(static_cast<long>(theHandle));
  // The column is a C type 99 over the caller's file-name buffer. It is put into the map before
  // bindToFile and load, so the statement owns it from here on.
  auto* c = new Column(column, 99, fileName, maxFileNameLength, stringLength);
  addColumn(c);
  c->bindToFile(fileName, fileNameLength, fileOptions, maxFileNameLength, stringLength, indicator);
  c->load(p);
  return theClient->bindFileToCol(p);
}

void UdfSqlStatement::addText(CommPacket* p, const unsigned char* text, long length) {
  // A null text or a negative length sends only a zero count. For example, length -5 sends 0, and
  // length 10 sends 10 followed by 10 bytes.
  const long n = text ? std::max(length, 0L) : 0;
  p->add(n);
  if (n > 0) p->add(n, text);
}

long UdfSqlStatement::prepare(const unsigned char* text, long length) {
  // A row or error record kept from an earlier execute belongs to that execute, so every new
  // request of the statement drops it.
  dropAhead();
  CommPacket* p = newRequest(PREPARE);
  p->add(static_cast<long>(theHandle));
  addText(p, text, length);
  return theClient->prepare(p);
}

CommPacket* UdfSqlStatement::execDirectRequest(const unsigned char* text, long length) {
  CommPacket* p = newRequest(EXECUTE_DIRECT);
  // Unlike PREPARE, which sends only the handle before the text, EXECUTE_DIRECT sends the full
  // parameter block (handle, count, flags and images) before the text.
  loadParams(p);
  addText(p, text, length);
  return p;
}

long UdfSqlStatement::execDirect(const unsigned char* text, long length) {
  dropAhead();
  return theClient->executeDirect(execDirectRequest(text, length));
}

long UdfSqlStatement::execute() {
  dropAhead();
  // The in-server road is taken only when no parameter is bound to a file. Its return code goes
  // through setRc, so rc() and later calls see it as they would a packet reply's.
  if (UdfSqlInServer* road = theClient->road())
    if (parameters(theParameters, &theParameterList))
      return theClient->setRc(road->execute(theHandle, theParameterList));
  CommPacket* p = newRequest(EXECUTE);
  loadParams(p);
  if (!theClient->fetchesAhead()) return theClient->execute(p);
  // The row's three requests in one write: none needs an earlier one's reply. The error
  // request stands between execute and fetch, so that a failed execute's record is read
  // before the fetch (which then fails too) replaces it.
  CommPacket* error = newRequest(D_ERROR);
  error->add(static_cast<long>(theHandle));
  UdfSqlClient::Ahead ahead;
  const long rc = theClient->executeAhead(p, error, fetchRequest(), ahead);
  // A successful execute keeps the fetch's row and return code for the next fetch(). A failed one
  // keeps instead the error record that was read before the fetch ran, for the next error().
  if (ahead.executeRc >= 0) {
    _rowAhead = true;
    _aheadFetchRc = ahead.fetchRc;
    _aheadRow = std::move(ahead.row);
  } else {
    _aheadErrorRc = ahead.errorRc;
    _aheadError = std::move(ahead.errorRecord);
  }
  return rc;
}

void UdfSqlStatement::dropAhead() noexcept {
  _rowAhead = false;
  _aheadRow.reset();
  _aheadError.reset();
}

CommPacket* UdfSqlStatement::fetchRequest() {
  CommPacket* p = newRequest(FETCH);
  p->add(static_cast<long>(theHandle));
  // The count goes first, then each column's number and image in ascending number.
  p->add(theColumns.numberOfElements());
  theColumns.allElementsDo(doLoadColumnForFetch, p, kmoInorder);
  return p;
}

void UdfSqlStatement::loadParams(CommPacket* p) {
  p->add(static_cast<long>(theHandle));
  // The parameters' count, then each one's flag and image in ascending marker number.
  p->add(theParameters.numberOfElements());
  theParameters.allElementsDo(doLoadParameter, p, kmoInorder);
}

long UdfSqlStatement::fetch() {
  if (UdfSqlInServer* road = theClient->road())
    if (columns(theColumns, &theColumnList)) return theClient->setRc(road->fetch(theHandle, theColumnList));
  if (_rowAhead) {
    // The row came with the execute.
    _rowAhead = false;
    _aheadError.reset();
    std::unique_ptr<CommPacket> row = std::move(_aheadRow);
    // The return code is the one the fetch sent with the execute got. A null row leaves the
    // caller's buffers as they were.
    theClient->setRc(_aheadFetchRc);
    if (row) theColumns.allElementsDo(doStoreColumn, row.get(), kmoInorder);
    return rc();
  }
  // Any row left from an execute is dropped before a fresh FETCH is sent.
  dropAhead();
  std::unique_ptr<CommPacket> row(theClient->fetch(fetchRequest()));
  if (row) theColumns.allElementsDo(doStoreColumn, row.get(), kmoInorder);
  return rc();
}

long UdfSqlStatement::error(unsigned char* sqlState, int32_t* nativeError, unsigned char* message,
                            short messageMax, short* messageLength) {
  std::unique_ptr<CommPacket> reply;
  // The kept record is used once: whichever branch runs, dropAhead below clears it.
  if (_aheadError) {
    // The failed execute's record, read before its fetch ran.
    reply = std::move(_aheadError);
    theClient->setRc(_aheadErrorRc);
  } else {
    CommPacket* p = newRequest(D_ERROR);
    p->add(static_cast<long>(theHandle));
    reply.reset(theClient->error(p));
  }
  dropAhead();
  // Without a reply the caller's buffers and words stay unchanged, and the return code alone tells
  // the result.
  if (reply)
    kmx::udfapi::unpackErrorRecord(reply.get(), sqlState, nativeError, message, messageMax, messageLength);
  return rc();
}

long UdfSqlStatement::GetLength(short locatorType, long locator, int32_t* stringLength, int32_t* indicator) {
  std::unique_ptr<CommPacket> reply(theClient->GetLength(theHandle, locatorType, locator));
  if (reply) {
    // The reply carries the value's length and then its indicator, each as a 32-bit field.
    const long length = reply->next32();
    const long ind = reply->next32();
    if (stringLength) *stringLength = static_cast<int32_t>(length);
    if (indicator) *indicator = static_cast<int32_t>(ind);
  }
  return rc();
}

long UdfSqlStatement::getSubString(short locatorType, long locator, long fromPosition, long forLength,
                                   short targetType, void* buffer, long bufferSize, int32_t* stringLength,
                                   int32_t* indicator) {
  CommPacket* p = newRequest(GET_SUBSTRING);
  p->add(static_cast<long>(theHandle));
  p->add(locatorType);
  p->add(locator);
  p->add(fromPosition);
  p->add(forLength);
  p->add(targetType);
  p->add(bufferSize);
  std::unique_ptr<CommPacket> reply(theClient->getSubString(p));
  if (reply) {
    const long n = reply->next32();
    const long ind = reply->next32();
    if (stringLength) *stringLength = static_cast<int32_t>(n);
    if (indicator) *indicator = static_cast<int32_t>(ind);
    // Copies at most bufferSize bytes. For example, a reported length of 500 with bufferSize 200
    // copies 200 bytes while *stringLength gets 500. A null buffer or a negative size copies
    // nothing.
    const long keep = buffer ? std::min(n, std::max(bufferSize, 0L)) : 0;
    if (keep > 0) reply->nextBlock(keep, buffer);
  }
  return rc();
}

long UdfSqlStatement::freeStatement(short option) {
  dropAhead();
  // The client bindings are released before the request is sent, so they are gone even when the
  // server's free fails. Option 1 releases both kinds, 3 the parameters and 2 the columns.
  if (option == 1 || option == 3) releaseParameters();
  if (option == 1 || option == 2) releaseColumns();
  // Freeing needs no binding values, so the in-server road takes it whatever is bound.
  if (UdfSqlInServer* road = theClient->road())
    return theClient->setRc(road->freeStatement(theHandle, option));
  // The packet carries the statement number and the option, so the request server frees its
  // statement by the same option.
  CommPacket* p = newRequest(FREE_STATEMENT);
  p->add(static_cast<long>(theHandle));
  p->add(option);
  return theClient->freeStatement(p);
}
