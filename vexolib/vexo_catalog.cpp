// vexo_catalog.cpp: VexoCatalog: construction, the catalog lookups, the privilege check, the
// exchange with the request server, and the thirteen operations.
//
// Names and handles from the caller travel as statement parameters, never as statement text.
#include "vexo_catalog.h"

#include <cstring>
#include <memory>
#include <string>

#include "connection.h"
#include "endpoint.h"
#include "kmxbadm.h"
#include "kmxbcmn.h"
#include "kmxienbl.h"
#include "packet.h"
#include "qrpc_int.h"
#include "query_access.h"

namespace {

constexpr int16_t kRcNoServer = 71;        // KMX0071E: the request server cannot be reached
constexpr int16_t kRcSql = 172;            // KMX0172E: an SQL error
constexpr int16_t kRcExists = 176;         // KMX0176I: the column has a catalog already
constexpr int16_t kRcNoHandle = 179;       // KMX0179E: no catalog for the handle
constexpr int16_t kRcNotAuthorized = 180;  // KMX0180I: a privilege is missing
constexpr int16_t kRcNoCatalog = 205;      // KMX0205E: no catalog for the table and column
constexpr int16_t kRcOsError = 174;        // KMX0174E

// Privilege flags.
enum { kAlter = 0, kControl = 1, kSelect = 2, kUpdate = 3, kInsert = 4, kDelete = 5 };

// Whether the upload table of query examples (client files and buffers) can hold images: its
// column SAMPLE enabled for images.
bool uploadTableEnabled() {
  int16_t status = 0;
  int32_t sqlcode = 0;
  char message[KMXBADM_MSG_SIZE] = {0};
  return _bestIsColumnEnabled("TAVOSYS.VEXOTEMP", "SAMPLE", "RQLIMAGE", &status, &sqlcode, message) == 0 &&
         status == 1;
}

IString trimmed(const IString& s) {
  const std::string& t = s.str();
  const size_t a = t.find_first_not_of(' ');
  if (a == std::string::npos) return IString();
  return IString(t.substr(a, t.find_last_not_of(' ') - a + 1));
}

}  // namespace

// ---- construction -------------------------------------------------------------------------------

VexoCatalog::VexoCatalog()
    : dbName(IString::upperCase(getDatabaseInfo(16))),
      theUserName(IString::upperCase(getDatabaseInfo(47))),
      tavoTop(_bestGetMMTop()) {
  theDatabaseName = dbName;
}

VexoCatalog::VexoCatalog(int32_t catNum) : VexoCatalog() {
  theCatalogName = IString("Q") + IString(static_cast<long>(catNum));
  fillInTableColumnInfo();
  openMode = 2;
  setAuthorizationStruct();
}

VexoCatalog::VexoCatalog(const IString& database, const IString& uName, const IString& pWord)
    : DBConnection(database, uName, pWord),
      dbName(IString::upperCase(getDatabaseInfo(16))),
      theUserName(IString::upperCase(getDatabaseInfo(47))),
      tavoTop(_bestGetMMTop()) {
  theDatabaseName = dbName;
}

VexoCatalog::~VexoCatalog() { disConnectToCatServer(); }

// ---- descriptor ---------------------------------------------------------------------------------

IString VexoCatalog::input(int slot) {
  IString s;
  sqlsdToString(s, slot);
  return s;
}

long VexoCatalog::inputNumber(int slot) {
  long v = 0;
  sqlsdToLong(v, slot);
  return v;
}

IString VexoCatalog::qualifiedTable(int slot) {
  IString table = IString::upperCase(input(slot));
  if (table.str().find('.') == std::string::npos) table = theUserName + "." + table;
  return table;
}

int16_t VexoCatalog::refuse(const char* rights) {
  // Whose right is missing on what: the caller, the privileges the operation takes (any one
  // of them will do), the catalogued table.
  const IString table =
      theTableName.empty() ? IString("the table of catalog ") + theCatalogName : theTableName;
  outcome(kRcNotAuthorized, theUserName + " has no " + rights + " privilege on " + table);
  return kRcNotAuthorized;
}

int16_t VexoCatalog::readRefused(const IString& handle) {
  kmx::qapi::ReadCheck check =
      kmx::qapi::checkReadColumn(theTableName.str(), theColumnName.str(), theUserName.str());
  if (check.allowed() && !handle.empty()) check = kmx::qapi::checkReadImage(handle.str());
  if (check.allowed()) return 0;
  if (kmx::qapi::refuseCall(check, _status, theUserName.str())) return -551;
  outcome(kRcNoCatalog, IString(check.table + " " + check.column));
  return kRcNoCatalog;
}

int16_t VexoCatalog::sqlFailure(ZVSqlStatement& statement) {
  IString text;
  statement.getError(text);
  outcome(kRcSql, text);
  return kRcSql;
}

// ---- lookups ------------------------------------------------------------------------------------

int VexoCatalog::getCatalogName(const IString& table, const IString& column, IString& name) {
  ZVSqlStatement s(this);
  kmx::qrpc::Text t(129, table), c(129, column), found(51);
  short r = s.prepare("SELECT zvcatname FROM tavosys.vexometa WHERE zvtable = ? AND ZVCOLUMN = ?");
  if (r == 0) r = s.bindParameter(1, t.bytes.data(), &t.length);
  if (r == 0) r = s.bindParameter(2, c.bytes.data(), &c.length);
  int32_t foundLength = static_cast<int32_t>(found.bytes.size());
  if (r == 0) r = s.bindColumn(1, found.bytes.data(), &foundLength);
  if (r == 0) r = s.execute();
  if (r == 0) r = s.fetch();
  if (r == 0 || r == 1) {
    name = trimmed(found.value());
    return 0;
  }
  // No row, or no catalog table yet (a database whose first catalog is being made): the
  // statement's SQLCODE is known only once its diagnostic has been read.
  IString text;
  if (r != 100) s.getError(text);
  if (r == 100 || s.pfNativeError == -204) {
    outcome(kRcNoCatalog, table + " " + column);
    return kRcNoCatalog;
  }
  outcome(kRcSql, text);
  return kRcSql;
}

int VexoCatalog::fillInTableColumnInfo() {
  ZVSqlStatement s(this);
  kmx::qrpc::Text name(51, theCatalogName), table(499), column(499);
  int32_t tableLength = 499, columnLength = 499, autoLength = 4, countLength = 4;
  short r = s.prepare("select ZVTABLE , ZVCOLUMN, ZVAUTO, FCOUNT from TAVOSYS.VEXOMETA  where ZVCATNAME = ?");
  if (r == 0) r = s.bindParameter(1, name.bytes.data(), &name.length);
  if (r == 0) r = s.bindColumn(1, table.bytes.data(), &tableLength);
  if (r == 0) r = s.bindColumn(2, column.bytes.data(), &columnLength);
  if (r == 0) r = s.bindColumn(3, &_autoFlag, &autoLength);
  if (r == 0) r = s.bindColumn(4, &_featureCount, &countLength);
  if (r == 0) r = s.execute();
  if (r == 0) r = s.fetch();
  if (r == 0 || r == 1) {
    theTableName = trimmed(table.value());
    theColumnName = trimmed(column.value());
    _found = true;
    return 0;
  }
  // No row, or no catalog table at all: the handle names no catalog.
  _found = false;
  return kRcNoHandle;
}

int VexoCatalog::getFeaturesAndCount(IString& features, int32_t& count) {
  if (!authorized(kSelect)) return refuse("SELECT");
  ZVSqlStatement s(this);
  kmx::qrpc::Text name(51, theCatalogName), text(500);
  int32_t textLength = 500, countLength = 4;
  count = 0;
  short r = s.prepare("select ZVFEATURES,  FCOUNT from TAVOSYS.VEXOMETA  where ZVCATNAME = ?");
  if (r == 0) r = s.bindParameter(1, name.bytes.data(), &name.length);
  if (r == 0) r = s.bindColumn(1, text.bytes.data(), &textLength);
  if (r == 0) r = s.bindColumn(2, &count, &countLength);
  if (r == 0) r = s.execute();
  if (r == 0) r = s.fetch();
  if (r != 0 && r != 1) return sqlFailure(s);
  features = textLength < 0 ? IString() : trimmed(text.value());
  if (countLength < 0) count = 0;
  return 0;
}

// ---- privileges ---------------------------------------------------------------------------------

void VexoCatalog::setAuthorizationStruct() {
  int32_t sqlcode = 0;
  char message[1025] = {0};
  const int16_t dba = _bestCheckDBAAuth(3, &sqlcode, message);
  // Only a held authority grants everything; any failure of the check grants nothing.
  for (int32_t& f : authoriztion) f = dba == 0 ? 1 : 0;
  if (dba != KMXBADM_NOT_AUTHORIZED) return;
  const std::string table = theTableName.str();
  const size_t dot = table.find('.');
  const std::string schema = dot == std::string::npos ? std::string() : table.substr(0, dot);
  const std::string name = dot == std::string::npos ? table : table.substr(dot + 1);
  const struct {
    const char* letter;
    int flag;
  } kOrder[] = {{"C", kControl}, {"S", kSelect}, {"A", kAlter},
                {"D", kDelete},  {"I", kInsert}, {"U", kUpdate}};
  for (const auto& o : kOrder) {
    sqlcode = 0;
    message[0] = '\0';
    authoriztion[o.flag] = _bestCheckTABAuth(dbName.c_str(), theUserName.c_str(), schema.c_str(),
                                             name.c_str(), o.letter, &sqlcode, message) == 0
                               ? 1
                               : 0;
  }
}

int VexoCatalog::authorized(int privilege) const noexcept {
  return privilege >= 0 && privilege < 6 ? authoriztion[privilege] : 0;
}

int16_t VexoCatalog::proceesVexoError(int error) {
  outcome(kRcOsError, kmx::qrpc::osErrorInsert(error));
  return kRcOsError;
}

// ---- the request server -------------------------------------------------------------------------

namespace kmx::qrpc {

int32_t connectToServer(const IString& database, CommClient*& channel) {
  channel = nullptr;
  auto client = std::make_unique<CommClient>(Connection::newClient(IString::upperCase(database)));
  if (client->connect() != 0) return -1;
  auto* connect = new CommPacket(CONNECT, kCommBlockSize);
  connect->state(1);
  connect->add(1L);  // an updatable connection of the server's pool
  if (client->send(connect) != 0) return -1;
  std::unique_ptr<CommPacket> reply(client->receive());
  if (!reply) return -1;
  const auto rc = static_cast<int32_t>(reply->next32());
  if (rc != -1) channel = client.release();
  return rc;
}

void disconnectFromServer(CommClient*& channel, int32_t& rc) {
  if (!channel) return;
  if (channel->send(new CommPacket(DISCONNECT, kCommBlockSize)) == 0) {
    std::unique_ptr<CommPacket> reply(channel->receive());
    if (reply) rc = static_cast<int32_t>(reply->next32());
  }
  delete channel;
  channel = nullptr;
}

bool exchange(const IString& database, CommClient*& channel, int32_t& rc, long code, uint32_t state,
              std::initializer_list<IString> strings, bool withFlag, long flag, long& replyCode,
              IString& insert) {
  rc = connectToServer(database, channel);
  if (rc == -1) return false;
  auto* p = new CommPacket(code, kCommBlockSize);
  p->state(state);
  for (const IString& s : strings) p->add(s);
  if (withFlag) p->add(flag);
  std::unique_ptr<CommPacket> reply;
  if (channel->send(p) == 0) reply.reset(channel->receive());
  if (!reply) {
    // The connection broke after the connect: the server is gone.
    delete channel;
    channel = nullptr;
    return false;
  }
  replyCode = reply->next32();
  insert = reply->nextString();
  disconnectFromServer(channel, rc);
  return true;
}

}  // namespace kmx::qrpc

int VexoCatalog::connectToCatServer(const IString& database) {
  _rc = kmx::qrpc::connectToServer(database, theIOChannel);
  return _rc;
}

int VexoCatalog::disConnectToCatServer() {
  kmx::qrpc::disconnectFromServer(theIOChannel, _rc);
  return 0;
}

int16_t VexoCatalog::exchange(long code, std::initializer_list<IString> strings, bool withFlag, long flag) {
  long rc = 0;
  if (!kmx::qrpc::exchange(dbName, theIOChannel, _rc, code, 1, strings, withFlag, flag, rc, MessageParms)) {
    outcome(kRcNoServer, dbName);
    return kRcNoServer;
  }
  outcome(rc, MessageParms);
  return static_cast<int16_t>(rc);
}

// ---- the operations -----------------------------------------------------------------------------

int16_t VexoCatalog::ZvCreateCatalog() {
  theTableName = qualifiedTable(0);
  theColumnName = IString::upperCase(input(1));
  const long automatic = inputNumber(2);
  // The caller's rights first: a caller who may not make the catalog is not told whether the
  // column has one.
  setAuthorizationStruct();
  if (!authorized(kAlter) && !authorized(kControl)) return refuse("ALTER or CONTROL");
  if (const int16_t no = readRefused()) return no;
  IString name;
  const int found = getCatalogName(theTableName, theColumnName, name);
  if (found == 0) {
    // A catalog made before the upload table was enabled by the extender itself (a database
    // whose first catalog a user without the authority over that table made) gets it now.
    if (const int16_t failed = enableUploadTable()) return failed;
    outcome(kRcExists, IString());
    return kRcExists;
  }
  if (found != kRcNoCatalog) return static_cast<int16_t>(found);
  const int16_t rc = exchange(ZVCREATECATALOG, {theTableName, theColumnName}, true, automatic);
  if (rc != 0) return rc;
  return enableUploadTable();
}

// The request server made the upload table of query examples with the database's first
// catalog; the image enable library enables it, and gives each user the rows of his own
// examples, with the extender's own rights, whoever made the catalog (a caller may not enable
// the extender's table). A failure is the outcome, with the enable's message: searches by a
// client file or buffer example would fail without it.
int16_t VexoCatalog::enableUploadTable() {
  int32_t sqlcode = 0;
  char message[1025] = {0};
  if (_dbiEnableUploadTable(dbName.c_str(), &sqlcode, message) == 0 && uploadTableEnabled()) {
    outcome(0, IString());
    return 0;
  }
  std::string said = message;
  while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
  if (said.empty())
    said = "TAVOSYS.VEXOTEMP.SAMPLE is not enabled for RQLIMAGE (SQLCODE " + std::to_string(sqlcode) + ")";
  outcome(kRcSql, IString(said));
  return kRcSql;
}

int16_t VexoCatalog::ZvSetColAttrs() {
  if (!authorized(kAlter)) return refuse("ALTER");
  if (const int16_t no = readRefused()) return no;
  return exchange(ZVSETCOLATTRS, {theTableName, theColumnName}, true, inputNumber(1));
}

int16_t VexoCatalog::ZvOpenCatalog() {
  theTableName = qualifiedTable(0);
  theColumnName = IString::upperCase(input(1));
  const long mode = inputNumber(2);
  IString name;
  if (const int rc = getCatalogName(theTableName, theColumnName, name); rc != 0) {
    longToSqlsd(0, 3);
    return static_cast<int16_t>(rc);
  }
  if (const int16_t no = readRefused()) {
    longToSqlsd(0, 3);
    return no;
  }
  theCatalogName = name;
  openMode = mode == 1 || mode == 2 ? static_cast<int32_t>(mode) : 1;
  longToSqlsd(std::strtol(name.c_str() + (name.empty() ? 0 : 1), nullptr, 10), 3);
  outcome(0, IString());
  return 0;
}

int16_t VexoCatalog::ZvCloseCatalog() {
  closeCatalog();
  outcome(0, IString());
  return 0;
}

int16_t VexoCatalog::ZvDeleteCatalog() {
  const std::string raw = input(0).str();
  const size_t dot = raw.find('.');
  IString table = dot == std::string::npos
                      ? theUserName + "." + trimmed(IString(raw))
                      : trimmed(IString(raw.substr(0, dot))) + "." + trimmed(IString(raw.substr(dot + 1)));
  theTableName = IString::upperCase(table);
  theColumnName = IString::upperCase(input(1));
  IString name;
  if (const int rc = getCatalogName(theTableName, theColumnName, name); rc != 0)
    return static_cast<int16_t>(rc);
  setAuthorizationStruct();
  if (!authorized(kControl) && !authorized(kDelete)) return refuse("CONTROL or DELETE");
  if (const int16_t no = readRefused()) return no;
  return exchange(ZVDELETECATALOG, {theTableName, theColumnName});
}

int16_t VexoCatalog::ZvAddFeature() {
  if (!authorized(kAlter)) return refuse("ALTER");
  if (const int16_t no = readRefused()) return no;
  return exchange(ZVADDFEATURE, {theTableName, theColumnName, input(1)});
}

int16_t VexoCatalog::ZvRemoveFeature() {
  if (!authorized(kDelete)) return refuse("DELETE");
  if (const int16_t no = readRefused()) return no;
  return exchange(ZVREMOVEFEATURE, {theTableName, theColumnName, input(1)});
}

int16_t VexoCatalog::ZvListFeatures() {
  IString features;
  int32_t count = 0;
  if (const int rc = getFeaturesAndCount(features, count); rc != 0) return static_cast<int16_t>(rc);
  if (const int16_t no = readRefused()) return no;
  stringToSqlsd(features, 1);
  longToSqlsd(count, 2);
  outcome(0, IString());
  return 0;
}

int16_t VexoCatalog::ZvGetCatalogInfo() {
  if (!authorized(kSelect)) return refuse("SELECT");
  if (const int16_t no = readRefused()) return no;
  if (fillInTableColumnInfo() != 0) {
    outcome(kRcNoHandle, theCatalogName.subString(1));
    return kRcNoHandle;
  }
  IString features;
  int32_t count = 0;
  if (const int rc = getFeaturesAndCount(features, count); rc != 0) return static_cast<int16_t>(rc);
  stringToSqlsd(theTableName, 1);
  stringToSqlsd(theColumnName, 2);
  longToSqlsd(count, 3);
  longToSqlsd(_autoFlag, 4);
  outcome(0, IString());
  return 0;
}

int16_t VexoCatalog::ZvCatalogImage() {
  if (!authorized(kInsert)) return refuse("INSERT");
  if (const int16_t no = readRefused(input(1))) return no;
  return exchange(ZVCATALOGIMAGE, {theTableName, theColumnName, input(1)});
}

int16_t VexoCatalog::ZvUncatalogImage() {
  if (!authorized(kDelete)) return refuse("DELETE");
  if (const int16_t no = readRefused(input(1))) return no;
  return exchange(ZVUNCATALOGIMAGE, {theTableName, theColumnName, input(1)});
}

int16_t VexoCatalog::ZvCatalogColumn() {
  if (!authorized(kAlter)) return refuse("ALTER");
  if (const int16_t no = readRefused()) return no;
  return exchange(ZVCATALOGCOLUMN, {theTableName, theColumnName});
}

int16_t VexoCatalog::ZvReAnalyzeCatalog() {
  if (const int16_t no = readRefused()) return no;
  return exchange(ZVREANALYZECATALOG, {theTableName, theColumnName, input(1)});
}
