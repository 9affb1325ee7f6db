// catalog_server.cpp: CatalogServer's construction and replies, the catalog tables and
// triggers, and the administration requests (create and delete a catalog, the
// auto-catalog flag, features, samplers).
#include "catalog_server.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "catalog_int.h"
#include "kmxenv.h"
#include "kmxpath.h"
#include "kmxvexo.h"
#include "server_trace.h"
#include "use_sql_transaction.h"

using namespace kmx::srv;
using kmx::srv::catalog::EngineSection;
using kmx::srv::catalog::runWith;
using kmx::srv::catalog::stripTrailing;

namespace kmx::srv::catalog {

short runWith(ZVSqlStatement& st, const std::string& text, const std::vector<std::string>& values) {
  std::vector<std::string> buffers(values);
  std::vector<int32_t> lengths(values.size());
  for (size_t i = 0; i < buffers.size(); ++i) {
    lengths[i] = static_cast<int32_t>(buffers[i].size());
    const short r =
        st.bindParameter(static_cast<unsigned short>(i + 1), buffers[i].data(), &lengths[i], SQL_VARCHAR);
    if (r != SQL_SUCCESS) return r;
  }
  return st.executeDirect(IString(text));
}

short recordFailedImage(ZVSqlStatement& st, const std::string& column, const std::string& table,
                        const std::string& image) {
  static const char kErrorRow[] =
      "insert into TAVOSYS.VEXOERROR  (COLUMN_NAME,TABLE_NAME, IMAGE_ID, ERROR_TEXT) SELECT CAST(? AS "
      "CHAR(30)), CAST(? AS CHAR(70)), CAST(? AS VARCHAR(250)), 'Failed to index' FROM SYSKTX.SYSDUMMY1 "
      "WHERE "
      "NOT EXISTS (SELECT 1 FROM TAVOSYS.VEXOERROR WHERE COLUMN_NAME = CAST(? AS CHAR(30)) AND TABLE_NAME = "
      "CAST(? AS CHAR(70)) AND IMAGE_ID = CAST(? AS VARCHAR(250)))";
  return runWith(st, kErrorRow, {column, table, image, column, table, image});
}

namespace {
thread_local int tSectionDepth = 0;
}

EngineSection::EngineSection(const std::string& directory, bool writer) {
  _connection = vexoEngineConnection(directory);
  if (tSectionDepth++ == 0 && _connection) _files = std::make_unique<VexoCatalogFileLock>(directory, writer);
}

EngineSection::~EngineSection() {
  _files.reset();
  --tSectionDepth;
}

int recordsHeld(ZvCatalogClass& catalog, const char* key, bool& held) {
  held = false;
  ZvDatumClass list;
  const int listed = catalog.ListFeatureClasses(list);
  if (listed != 0) return listed;
  uint32_t size = 0;
  char* text = nullptr;
  list.Get(size, text);
  for (const std::string& c : words(text ? std::string(text, ::strnlen(text, size)) : std::string())) {
    ZvDatumClass record;
    if (catalog.GetRecord(key, c.c_str(), record) == 0) held = true;
  }
  return 0;
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t j = i;
    while (j < text.size() && text[j] != ' ') ++j;
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string stripTrailing(const std::string& text) {
  size_t n = text.size();
  while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\0')) --n;
  return text.substr(0, n);
}

}  // namespace kmx::srv::catalog

namespace {

// Message parameters of the replies (the client formats the catalogue message).
const char kNoCatalogPair[] = "open failed did not find table column pair";
const char kAlreadyCataloged[] = "Column Already has a catalog";
const char kDeleteFailed[] = "The Delete Catalog failed";

// Statements of the catalog tables, in the order they run.
const char kProbe[] = "select max(ZVINDEX) from tavosys.vexometa";
const char* const kCreateTables[] = {
    "create table tavosys.Vexometa (ZVTABLE char(70), ZVCOLUMN CHAR(30),ZVCATNAME CHAR(50), ZVSAMPELTABLE "
    "CHAR(70) , ZVINDEX INTEGER, ZVAUTO INTEGER , FCOUNT INTEGER)",
    "create unique index tavosys.table_column on tavosys.Vexometa(ZVTABLE,ZVCOLUMN)",
    "create table tavosys.Vexotemp (SAMPLER_ID varchar(250),SAMPLE TAVOSYS.RQLIMAGE)",
    "create unique index tavosys.sampler_id_idx on tavosys.Vexotemp(SAMPLER_ID)",
    "create table tavosys.Vexoupdate(TABLE_NAME CHAR(70),COLUMN_NAME CHAR(30),IMAGE_ID varchar(250))",
    "create table tavosys.Vexoadd(TABLE_NAME CHAR(70),COLUMN_NAME CHAR(30),IMAGE_ID varchar(250))",
    "create table tavosys.Vexoinsert(TABLE_NAME CHAR(70),COLUMN_NAME CHAR(30),IMAGE_ID varchar(250))",
    "create table tavosys.Vexodelete(TABLE_NAME CHAR(70),COLUMN_NAME CHAR(30),IMAGE_ID varchar(250))",
    "create table tavosys.Vexoerror(TABLE_NAME CHAR(70),COLUMN_NAME CHAR(30),IMAGE_ID "
    "varchar(250),ERROR_TEXT "
    "varchar(250))",
    "grant insert on tavosys.Vexoupdate to public",
    "grant insert on tavosys.Vexoadd to public",
    "grant insert on tavosys.Vexoinsert to public",
    "grant insert on tavosys.Vexodelete to public",
    "grant insert on tavosys.Vexoerror to public",
    "create table tavosys.Vexosamp (SAMPLER_NAME char(8),SAMPLER_QUALIFIER char(8), FEATURE_NAME "
    "CHAR(50),DESCRIPTION CHAR(50),SAMPLE_TABLE_NAME CHAR(50), SCOUNT INTEGER )",
    "create unique index tavosys.sampler_index on tavosys.Vexosamp(SAMPLER_NAME,SAMPLER_QUALIFIER)",
    // Node preparation reads the node group and the feature list of every catalog.
    "alter table tavosys.Vexometa add ZVNODEGROUP char(18) add ZVFEATURES varchar(500)",
    // The catalog procedures read a catalog's row with the rights of the user who calls them.
    "grant select on tavosys.Vexometa to public",
    // Redistribution sets the node of a queued handle when it rewrites the handle.
    "alter table tavosys.Vexoadd add NODE INTEGER",
    "alter table tavosys.Vexoinsert add NODE INTEGER",
    "alter table tavosys.Vexoupdate add NODE INTEGER",
    "alter table tavosys.Vexodelete add NODE INTEGER",
    "alter table tavosys.Vexoerror add NODE INTEGER",
};
const char kMaxIndex[] = "select max(ZVINDEX) from tavosys.Vexometa";
const char kInsertRow[] = "insert into TAVOSYS.VEXOMETA values (?,?,?,?,%d,%d,%d)  ";
const char kSetNodeGroup[] =
    "update TAVOSYS.VEXOMETA set ZVNODEGROUP = ?, ZVFEATURES = '' where ZVCATNAME = ?";
const char kSetFeatures[] = "update TAVOSYS.VEXOMETA set ZVFEATURES = ?, FCOUNT = %d where ZVCATNAME = ?";
const char kCatalogName[] = "select ZVCATNAME from TAVOSYS.VEXOMETA  where ZVTABLE = ? and ZVCOLUMN = ?";
const char kSetAuto[] = "update TAVOSYS.VEXOMETA set ZVAUTO = %d where ZVTABLE = ? and ZVCOLUMN = ?";

// The triggers of a column. Table and column names are checked identifiers (no quote can
// be among them); a trigger's text cannot take parameters.
const char kTriggerA[] =
    "create trigger TAVOSYS.VEXO%sA after insert on %s referencing new as n_row for each row mode RQLSQL "
    "WHEN "
    "(EXISTS (select zvauto from tavosys.vexometa where zvauto = 0 and ZVCOLUMN =  '%s' and ZVTABLE =   '%s' "
    ")) "
    "BEGIN ATOMIC INSERT INTO TAVOSYS.VEXOADD ( TABLE_NAME, COLUMN_NAME , IMAGE_ID ) VALUES ('%s','%s', "
    "n_row.%s); END ";
const char kTriggerB[] =
    "create trigger TAVOSYS.VEXO%sB after insert on %s referencing new as n_row for each row mode RQLSQL "
    "WHEN "
    "(EXISTS (select zvauto from tavosys.vexometa where zvauto = 1 and ZVCOLUMN =  '%s' and ZVTABLE =   '%s' "
    ")) "
    "BEGIN ATOMIC INSERT INTO TAVOSYS.VEXOINSERT ( TABLE_NAME, COLUMN_NAME , IMAGE_ID ) VALUES ('%s','%s', "
    "n_row.%s); END ";
const char kTriggerC[] =
    "create trigger TAVOSYS.VEXO%sC after update of %s on %s referencing new as n_row old as o_row for each "
    "row "
    "mode RQLSQL WHEN (EXISTS (select zvauto from tavosys.vexometa where ZVCOLUMN =  '%s' and ZVTABLE =   "
    "'%s' )) "
    "BEGIN ATOMIC INSERT INTO TAVOSYS.VEXOUPDATE (TABLE_NAME,COLUMN_NAME,IMAGE_ID ) VALUES ('%s','%s', "
    "n_row.%s); INSERT INTO TAVOSYS.VEXODELETE (TABLE_NAME,COLUMN_NAME,IMAGE_ID ) VALUES ('%s','%s', "
    "o_row.%s); "
    "END ";
const char kTriggerD[] =
    "create trigger TAVOSYS.VEXO%sD after delete on %s referencing old as o_row for each row mode RQLSQL "
    "WHEN "
    "(EXISTS (select zvauto from tavosys.vexometa where ZVCOLUMN =  '%s' and ZVTABLE =   '%s' )) BEGIN "
    "ATOMIC "
    "INSERT INTO TAVOSYS.VEXODELETE ( TABLE_NAME, COLUMN_NAME , IMAGE_ID ) VALUES ('%s','%s', o_row.%s); "
    "END ";
const char kTriggerRow[] =
    "insert into TAVOSYS.RQLIMAGETRIGGERS (TQUALIFIER,TNAME,USERCOLUMN,TRIGGERNAME,EXTENDERSCHEMA) VALUES "
    "('%s','%s','%s','TAVOSYS.VEXO%s%c','TAVOSYS')";
const char kFill[] =
    "INSERT INTO TAVOSYS.VEXOADD ( TABLE_NAME, COLUMN_NAME, IMAGE_ID ) ( SELECT '%s', '%s', %s FROM %s WHERE "
    "%s IS "
    "NOT NULL )";
const char kTriggerNames[] =
    "Select  TRIGGERNAME from TAVOSYS.RQLIMAGETRIGGERS WHERE TQUALIFIER = ? and TNAME = ? and USERCOLUMN = ? "
    "and "
    "substr(triggername,9,4)= 'VEXO'";
const char kDropTriggerRow[] = "DELETE FROM TAVOSYS.RQLIMAGETRIGGERS WHERE TRIGGERNAME =  ?";
const char kDeleteMeta[] = "delete from TAVOSYS.VEXOMETA  where ZVCATNAME = ?";
const char* const kQueues[] = {"VEXOADD", "VEXOINSERT", "VEXODELETE", "VEXOUPDATE", "VEXOERROR"};

// Marks the catalogs of the process changed when a create or delete request ends, however
// it ends: searches then read their column's catalog name from the database again.
struct CatalogsChangedAtEnd {
  ~CatalogsChangedAtEnd() { kmx::srv::noteVexoCatalogsChanged(); }
};

// How often create-catalog takes the next stamp when trigger A's name is taken.
constexpr int kStampTries = 100;
// The SQLCODE of a name that names nothing (a trigger dropped already).
constexpr int32_t kNoSuchObject = -204;
// The SQLCODE of a name that is taken: it exists, or a session that made it while this CREATE
// waited for its unit of work has committed since (its SQLSTATE is then the server's duplicate
// key, 23505, not 42710).
constexpr int32_t kNameTaken = -601;

// Create-catalog requests run one at a time: two at once would read the same highest
// index and give two columns one catalog.
std::mutex& createCatalogMutex() {
  static std::mutex m;
  return m;
}

std::string format(const char* fmt, std::initializer_list<const char*> args) {
  // Formats fmt's "%s" one after another with args (all of them texts).
  std::string out;
  auto it = args.begin();
  for (const char* p = fmt; *p; ++p) {
    if (p[0] == '%' && p[1] == 's' && it != args.end()) {
      out += *it++;
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Splits "schema.table" at its first dot.
void splitTable(const std::string& table, std::string& qualifier, std::string& name) {
  const size_t dot = table.find('.');
  qualifier = dot == std::string::npos ? table : table.substr(0, dot);
  name = dot == std::string::npos ? std::string() : table.substr(dot + 1);
  const size_t second = name.find('.');
  if (second != std::string::npos) name.resize(second);
}

// Whether path lies directly in one of the temporary directories of the image extender
// (RQLIMAGETEMP, else RQLMMTEMP), symbolic links and ".." resolved.
bool inTemporaryDirectory(const std::string& path) {
  const char* list = _bestGetenv("RQLIMAGETEMP");
  if (!list || !*list) list = _bestGetenv("RQLMMTEMP");
  if (!list || !*list) return false;
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return false;
  char dir[PATH_MAX];
  if (!::realpath((slash == 0 ? std::string("/") : path.substr(0, slash)).c_str(), dir)) return false;
  std::string entries(list);
  size_t start = 0;
  while (start <= entries.size()) {
    size_t end = entries.find(';', start);
    if (end == std::string::npos) end = entries.size();
    const std::string entry = entries.substr(start, end - start);
    char real[PATH_MAX];
    if (!entry.empty() && ::realpath(entry.c_str(), real) && std::strcmp(real, dir) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

// ---- construction ---------------------------------------------------------------------------

void CatalogServer::initialise(DBConnection* connection) {
  theDatabase = connection;
  IString db = connection ? connection->getDatabaseInfo(16) : IString();
  if (db.empty() && connection) db = connection->getDatabaseName();
  dbName = upper(stripTrailing(db.str()));
  const char* top = _bestGetMMTop();
  tavoTop = top ? top : "";
  theDatabaseName = vexoCatalogDirectory(dbName);
}

CatalogServer::CatalogServer() { _constructionError = 0; }

CatalogServer::CatalogServer(DBConnection* connection) {
  initialise(connection);
  _constructionError = 0;
}

CatalogServer::CatalogServer(USESqlTransaction* transaction) : theTransaction(transaction) {
  initialise(transaction ? transaction->getDataBaseConnection() : nullptr);
  _constructionError = 0;
}

CatalogServer::CatalogServer(USESqlTransaction* transaction, CommPacket* packet)
    : theTransaction(transaction) {
  initialise(transaction ? transaction->getDataBaseConnection() : nullptr);
  IString table = packet->nextString();
  IString column = packet->nextString();
  if (packet->readPastEnd()) {
    _constructionError = static_cast<int32_t>(kRcMalformedRequest);
    setReturnValues(kRcMalformedRequest, IString());
    return;
  }
  theTableName = IString::upperCase(table);
  theColumnName = IString::upperCase(column);
  openColumnCatalog(theTableName, theColumnName, true);
}

CatalogServer::CatalogServer(DBConnection* connection, IString table, IString column) {
  initialise(connection);
  // The names as the queue row holds them; a CHAR value's trailing blanks are no part of it.
  theTableName = IString(stripTrailing(table.str()));
  theColumnName = IString(stripTrailing(column.str()));
  openColumnCatalog(theTableName, theColumnName, false);
}

CatalogServer::~CatalogServer() {
  if (!theNodeCatalogs.empty()) {
    VexoEngineLock engine;
    theNodeCatalogs.clear();
  }
  if (theVexoCatalog) {
    EngineSection engine(theDatabaseName, false);
    delete theVexoCatalog;
    theVexoCatalog = nullptr;
  }
  _constructionError = -1;
}

namespace {

// Whether directory holds the engine catalog name (its index file).
bool holdsCatalog(const std::string& directory, const std::string& name) {
  struct stat st;
  return ::stat((directory + "/FeatIdx." + name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The feature class names of a catalog (empty when they cannot be listed). Called in an
// engine section.
bool featureClasses(ZvCatalogClass& c, std::vector<std::string>& out) {
  ZvDatumClass d;
  if (c.ListFeatureClasses(d) != 0) return false;
  uint32_t size = 0;
  char* text = nullptr;
  d.Get(size, text);
  out = catalog::words(text ? std::string(text, ::strnlen(text, size)) : std::string());
  return true;
}

// The message of the first error the database connection holds, into *message; false (*message
// untouched) when none can be read.
bool connectionError(const DBConnection& db, IString* message) {
  SQLCHAR state[6] = {0};
  SQLINTEGER native = 0;
  SQLCHAR text[1025] = {0};
  SQLSMALLINT length = 0;
  const SQLRETURN e = SQLError(db.getEnvironmentHandle(), db.getDatabaseConnectionHandle(), SQL_NULL_HSTMT,
                               state, &native, text, sizeof text, &length);
  if (e != SQL_SUCCESS && e != SQL_SUCCESS_WITH_INFO) return false;
  *message = IString(reinterpret_cast<char*>(text));
  return true;
}

}  // namespace

ZvCatalogClass* CatalogServer::nodeCatalog(long node, std::string& directory) {
  directory = node < 0 ? theDatabaseName : vexoCatalogDirectory(node, dbName);
  if (directory.empty() || directory == theDatabaseName || !theVexoCatalog) {
    directory = theDatabaseName;
    return theVexoCatalog;
  }
  const auto found = theNodeCatalogs.find(node);
  if (found != theNodeCatalogs.end()) return found->second.catalog.get();
  const std::string name = theCatalogName.str();
  std::vector<std::string> classes;
  bool listed = false;
  if (!holdsCatalog(directory, name)) {
    EngineSection engine(theDatabaseName, false);
    listed = featureClasses(*theVexoCatalog, classes);
    if (!listed) return nullptr;
  }
  EngineSection engine(directory, true);
  ZvConnectClass* connection = engine.connection();
  if (!connection) return nullptr;
  std::unique_ptr<ZvCatalogClass> c(connection->CreateCatalogClass());
  if (!c || c->OpenCatalog(name.c_str()) != 0) return nullptr;
  if (listed && !holdsCatalog(directory, name)) {
    // A node that joined the group after the catalog was made: its catalog, as the
    // opened one's.
    if (c->CreateCatalog(name.c_str()) != 0) return nullptr;
    for (const std::string& cls : classes)
      if (c->AddFeatureClass(cls.c_str()) != 0) return nullptr;
  }
  ZvCatalogClass* out = c.get();
  theNodeCatalogs[node] = NodeCatalog{directory, std::move(c)};
  return out;
}

bool CatalogServer::catalogHeldIn(const std::string& directory) const {
  return holdsCatalog(directory, theCatalogName.str());
}

int CatalogServer::deleteImageRecords(const IString& handle) {
  std::string directory;
  ZvCatalogClass* c = nodeCatalog(vexoHandleNode(handle.view()), directory);
  if (!c) return -1;
  EngineSection engine(directory, true);
  if (!catalogHeldIn(directory)) return static_cast<int>(catalog::kCatalogGone);
  // The engine answers a key that no class holds with the number of classes it looked at, and
  // a failure with a code of either sign: what counts is that no class holds the image after.
  const int r = c->DeleteRecord(handle.c_str(), nullptr);
  bool held = true;
  const int listed = catalog::recordsHeld(*c, handle.c_str(), held);
  if (listed != 0) return listed;
  return held ? (r != 0 ? r : -1) : 0;
}

int CatalogServer::storedImages(const std::vector<std::string>& handles, std::set<std::string>& stored,
                                IString* failure) {
  stored.clear();
  const std::string t = theTableName.str(), c = theColumnName.str();
  if (!isVexoTableName(t) || !isVexoColumnName(c)) {
    if (failure) *failure = IString("\"" + t + "\" \"" + c + "\" is not a table and column name");
    return -1;
  }
  // One statement for up to this many images: each is one read of the table.
  constexpr size_t kPerStatement = 64;
  for (size_t from = 0; from < handles.size(); from += kPerStatement) {
    const size_t to = std::min(handles.size(), from + kPerStatement);
    std::string text =
        "select cast(" + c + " as varchar(250)) from " + t + " where cast(" + c + " as varchar(250)) in (";
    for (size_t i = from; i < to; ++i) text += i == from ? "?" : ", ?";
    text += ")";
    ZVSqlStatement st(theDatabase);
    char value[300] = {0};
    int32_t length = sizeof value - 1;
    short r = runWith(st, text, std::vector<std::string>(handles.begin() + from, handles.begin() + to));
    if (r == SQL_SUCCESS || r == SQL_SUCCESS_WITH_INFO) r = st.bindColumn(1, value, &length);
    while (r == SQL_SUCCESS && ((r = st.fetch()) == SQL_SUCCESS || r == SQL_SUCCESS_WITH_INFO)) {
      if (length >= 0) stored.insert(std::string(value));
      std::memset(value, 0, sizeof value);
      length = sizeof value - 1;
      r = SQL_SUCCESS;
    }
    if (r != SQL_NO_DATA_FOUND) {
      if (failure) *failure = failureText(st);
      st.freeStatement();
      rollBack();  // a failed statement ends the unit of work
      return -1;
    }
    st.freeStatement();
  }
  return 0;
}

int CatalogServer::holdCatalog(ZVSqlStatement& st) {
  char one[16] = {0};
  int32_t length = sizeof one;
  short r =
      runWith(st, "select 1 from TAVOSYS.VEXOMETA where ZVCATNAME = ? for key share", {theCatalogName.str()});
  if (r == SQL_SUCCESS || r == SQL_SUCCESS_WITH_INFO) r = st.bindColumn(1, one, &length);
  if (r == SQL_SUCCESS) r = st.fetch();
  if (r == SQL_NO_DATA_FOUND) return 0;
  if (r != SQL_SUCCESS && r != SQL_SUCCESS_WITH_INFO) return -1;
  // The row is held: a delete that began before removed the files first.
  return catalogHeldIn(theDatabaseName) ? 1 : 0;
}

std::vector<long> CatalogServer::groupNodes() {
  std::vector<long> nodes;
  ZVSqlStatement st(theDatabase);
  short r = runWith(st,
                    "SELECT CAST(D.NODENUM AS INTEGER) FROM SYSCAT.NODEGROUPDEF D, TAVOSYS.VEXOMETA M WHERE "
                    "M.ZVCATNAME = ? AND RTRIM(D.NGNAME) = RTRIM(M.ZVNODEGROUP)",
                    {theCatalogName.str()});
  int32_t node = 0;
  int32_t length = 4;
  if (r == SQL_SUCCESS) r = st.bindColumn(1, &node, &length);
  while (r == SQL_SUCCESS && ((r = st.fetch()) == SQL_SUCCESS || r == SQL_SUCCESS_WITH_INFO)) {
    if (length >= 0) nodes.push_back(node);
    r = SQL_SUCCESS;
    length = 4;
  }
  st.freeStatement();
  return nodes;
}

int CatalogServer::changeOtherCatalogs(const std::string& featureClass, bool add) {
  for (const std::string& d : otherCatalogDirectories()) {
    EngineSection engine(d, true);
    // A node's catalog deleted meanwhile is not made again.
    if (!catalogHeldIn(d)) continue;
    std::unique_ptr<ZvCatalogClass> c(engine.connection() ? engine.connection()->CreateCatalogClass()
                                                          : nullptr);
    std::vector<std::string> names;
    if (!c || c->OpenCatalog(theCatalogName.c_str()) != 0 || !featureClasses(*c, names)) return EIO;
    const bool member = std::find(names.begin(), names.end(), featureClass) != names.end();
    int r = 0;
    if (add && !member) r = c->AddFeatureClass(featureClass.c_str());
    if (!add && member) r = c->DeleteFeatureClass(featureClass.c_str());
    if (r != 0) return r;
  }
  return 0;
}

std::vector<std::string> CatalogServer::otherCatalogDirectories() const {
  std::vector<std::string> out;
  for (const auto& [node, directory] : vexoCatalogDirectories(dbName))
    if (directory != theDatabaseName && holdsCatalog(directory, theCatalogName.str()))
      out.push_back(directory);
  return out;
}

bool CatalogServer::namesValid() const {
  return isVexoTableName(theTableName.view()) && isVexoColumnName(theColumnName.view());
}

void CatalogServer::openColumnCatalog(const IString& table, const IString& column, bool report) {
  _constructionError = -1;
  if (!namesValid()) {
    // A name that is no identifier cannot have a catalog: answered as a pair without one,
    // and nothing runs.
    _constructionError = 175;
    if (report) setReturnValues(175, IString(kNoCatalogPair));
    return;
  }
  char name[500] = {0};
  if (getCatalogName(table, column, name, 499) != 0) {
    _constructionError = report ? 175 : (errno ? errno : 175);
    if (report && theTransaction) theTransaction->returnCode(175);
    return;
  }
  theCatalogName = IString(stripTrailing(name));
  EngineSection engine(theDatabaseName, false);
  theConnection = engine.connection();
  if (!theConnection) {
    _constructionError = report ? 180 : (errno ? errno : 180);
    if (report && theTransaction) theTransaction->returnCode(180);
    return;
  }
  theVexoCatalog = theConnection->CreateCatalogClass();
  if (!theVexoCatalog) {
    _constructionError = report ? 177 : (errno ? errno : 177);
    if (report && theTransaction) theTransaction->returnCode(177);
    return;
  }
  if (theVexoCatalog->OpenCatalog(theCatalogName.c_str()) != 0) {
    _constructionError = report ? 177 : (errno ? errno : 177);
    if (report && theTransaction) theTransaction->returnCode(177);
    return;
  }
  _constructionError = 0;
}

short CatalogServer::getCatalogName(const IString& table, const IString& column, char* out, long length) {
  ZVSqlStatement st(theDatabase);
  std::vector<std::string> values{table.str(), column.str()};
  std::vector<int32_t> lengths{static_cast<int32_t>(values[0].size()),
                               static_cast<int32_t>(values[1].size())};
  char buffer[500] = {0};
  int32_t bufferLength = 499;
  short r = st.prepare(IString(kCatalogName));
  if (r == SQL_SUCCESS) r = st.bindParameter(1, values[0].data(), &lengths[0], SQL_VARCHAR);
  if (r == SQL_SUCCESS) r = st.bindParameter(2, values[1].data(), &lengths[1], SQL_VARCHAR);
  if (r == SQL_SUCCESS) r = st.bindColumn(1, buffer, &bufferLength);
  if (r == SQL_SUCCESS) r = st.execute();
  if (r == SQL_SUCCESS) r = st.fetch();
  if (r == SQL_NO_DATA_FOUND) {
    setReturnValues(179, IString(kNoCatalogPair));
    return 100;
  }
  if (r != SQL_SUCCESS && r != SQL_SUCCESS_WITH_INFO) {
    setReturnValues(172, st);
    return r;
  }
  st.freeStatement();
  if (length > 0) {
    std::strncpy(out, buffer, static_cast<size_t>(length));
    out[length] = '\0';
  }
  return 0;
}

// ---- replies --------------------------------------------------------------------------------

long CatalogServer::setReturnValues(long code, const IString& text) {
  if (theTransaction) {
    theTransaction->returnCode(static_cast<short>(code));
    theTransaction->setVexoMessageParms(text);
  }
  return code;
}

long CatalogServer::setReturnValues(long code, ZVSqlStatement& statement) {
  return setReturnValues(code, failureText(statement));
}

long CatalogServer::proceesVexoError(long error) {
  std::string text = "Operating system error errono is " + std::to_string(error);
  text += std::strerror(static_cast<int>(error));
  return setReturnValues(174, IString(text));
}

bool CatalogServer::commit(IString* failure) {
  if (!theDatabase) return false;
  const SQLRETURN r = SQLTransact(theDatabase->getEnvironmentHandle(),
                                  theDatabase->getDatabaseConnectionHandle(), SQL_COMMIT);
  if (r == SQL_SUCCESS || r == SQL_SUCCESS_WITH_INFO) return true;
  if (failure && !connectionError(*theDatabase, failure)) *failure = IString("COMMIT failed");
  return false;
}

IString CatalogServer::failureText(ZVSqlStatement& statement) {
  IString text;
  if (statement.hstmt != SQL_NULL_HSTMT) statement.getError(text);
  if (!text.empty() || !theDatabase)
    return text.empty() ? IString("the statement failed without a reason") : text;
  if (connectionError(*theDatabase, &text) && !text.empty()) return text;
  return IString("the statement failed without a reason");
}

void CatalogServer::rollBack() {
  if (theDatabase) theDatabase->rollBack();
}

// ---- catalog tables and triggers -------------------------------------------------------------

short CatalogServer::createTables() {
  {
    ZVSqlStatement probe(theDatabase);
    const short r = probe.executeDirect(IString(kProbe));
    probe.freeStatement();
    if (r == SQL_SUCCESS) return 0;
  }
  for (const char* text : kCreateTables) {
    ZVSqlStatement st(theDatabase);
    const short r = st.executeDirect(IString(text));
    if (r != SQL_SUCCESS && r != SQL_SUCCESS_WITH_INFO) {
      setReturnValues(172, st);
      rollBack();
      return r;
    }
  }
  commit();
  return 0;
}

short CatalogServer::insertCatalogRow(long autoFlag) {
  int32_t maximum = 0;
  {
    ZVSqlStatement st(theDatabase);
    int32_t length = 4;
    short r = st.prepare(IString(kMaxIndex));
    if (r == SQL_SUCCESS) r = st.bindColumn(1, &maximum, &length);
    if (r == SQL_SUCCESS) r = st.execute();
    if (r == SQL_SUCCESS) r = st.fetch();
    if (r != SQL_SUCCESS && r != SQL_SUCCESS_WITH_INFO) {
      setReturnValues(172, st);
      rollBack();
      return r;
    }
    if (length < 0) maximum = 0;  // an empty table: the maximum is null
    st.freeStatement();
  }
  const long index = static_cast<long>(maximum) + 1;
  theCatalogName = IString("Q" + std::to_string(index));
  char text[256];
  std::snprintf(text, sizeof text, kInsertRow, static_cast<int>(index), static_cast<int>(autoFlag), 0);
  ZVSqlStatement st(theDatabase);
  short r = runWith(st, text,
                    {theTableName.str(), theColumnName.str(), theCatalogName.str(), theCatalogName.str()});
  if (r != SQL_SUCCESS) {
    IString error;
    st.getError(error);
    if (st.pfNativeError == -803)
      setReturnValues(176, IString(kAlreadyCataloged));
    else
      setReturnValues(172, error);
    rollBack();
    return r;
  }
  // The node group whose partitions hold the table, and no features yet.
  std::string qualifier, name;
  splitTable(theTableName.str(), qualifier, name);
  char group[19] = {0};
  const bool found = theDatabase->getNodeGroupForTable(qualifier.c_str(), name.c_str(), group) == SQL_SUCCESS;
  ZVSqlStatement set(theDatabase);
  std::vector<std::string> values{stripTrailing(group), theCatalogName.str()};
  if (found) {
    r = runWith(set, kSetNodeGroup, values);
  } else {
    r = runWith(set, "update TAVOSYS.VEXOMETA set ZVFEATURES = '' where ZVCATNAME = ?",
                {theCatalogName.str()});
  }
  if (r != SQL_SUCCESS && r != SQL_SUCCESS_WITH_INFO) {
    setReturnValues(172, set);
    rollBack();
    return r;
  }
  return 0;
}

short CatalogServer::createTriggers(const IString& table, const IString& column) {
  std::string qualifier, name;
  splitTable(table.str(), qualifier, name);
  const char* t = table.c_str();
  const char* c = column.c_str();
  unsigned long seconds = static_cast<unsigned long>(std::time(nullptr));
  for (int attempt = 0;; ++attempt) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%8lX", seconds & 0xFFFFFFFFul);
    const std::string texts[4] = {
        format(kTriggerA, {stamp, t, c, t, t, c, c}),
        format(kTriggerB, {stamp, t, c, t, t, c, c}),
        format(kTriggerC, {stamp, c, t, c, t, t, c, c, t, c, c}),
        format(kTriggerD, {stamp, t, c, t, t, c, c}),
    };
    bool retry = false;
    for (int i = 0; i < 4; ++i) {
      ZVSqlStatement st(theDatabase);
      short r = st.executeDirect(IString(upper(texts[i])));
      if (r != SQL_SUCCESS) {
        IString error;
        st.getError(error);  // also gives the statement's SQLCODE
        // Trigger names made in the same second for another column: the next stamp. The failed
        // CREATE undid itself, and no trigger of this stamp was made before it.
        if (i == 0 && attempt + 1 < kStampTries && st.pfNativeError == kNameTaken) {
          retry = true;
          break;
        }
        setReturnValues(172, error);
        return r;
      }
      char row[512];
      std::snprintf(row, sizeof row, kTriggerRow, qualifier.c_str(), name.c_str(), c, stamp, "ABCD"[i]);
      ZVSqlStatement bookkeeping(theDatabase);
      r = bookkeeping.executeDirect(IString(upper(row)));
      if (r != SQL_SUCCESS) {
        setReturnValues(172, bookkeeping);
        return r;
      }
    }
    if (!retry) return 0;
    ++seconds;
  }
}

short CatalogServer::moveImagesToVexoAdd() {
  const char* t = theTableName.c_str();
  const char* c = theColumnName.c_str();
  ZVSqlStatement st(theDatabase);
  const short r = st.executeDirect(IString(format(kFill, {t, c, c, t, c})));
  if (r == SQL_SUCCESS || r == SQL_SUCCESS_WITH_INFO || r == SQL_NO_DATA_FOUND) {
    commit();
    return 0;
  }
  setReturnValues(172, st);
  return r;
}

short CatalogServer::deleteTriggers() {
  std::string qualifier, name;
  splitTable(theTableName.str(), qualifier, name);
  ZVSqlStatement st(theDatabase);
  short r = runWith(st, kTriggerNames, {qualifier, name, theColumnName.str()});
  if (r != SQL_SUCCESS) {
    setReturnValues(172, st);
    rollBack();
    return r;
  }
  char buffer[500] = {0};
  int32_t length = 499;
  r = st.bindColumn(1, buffer, &length);
  if (r != SQL_SUCCESS) {
    rollBack();
    return r;
  }
  std::vector<std::string> names;
  while ((r = st.fetch()) != SQL_NO_DATA_FOUND && r != SQL_ERROR) {
    if (length >= 0) names.push_back(stripTrailing(buffer));
    std::memset(buffer, 0, sizeof buffer);
    length = 499;
  }
  st.freeStatement();
  for (const std::string& trigger : names) {
    bool dropped = true;
    // A name read from the table goes into a statement text only when it is a name.
    if (isVexoTableName(trigger)) {
      ZVSqlStatement drop(theDatabase);
      const short d = drop.executeDirect(IString("DROP TRIGGER " + trigger));
      if (d != SQL_SUCCESS && d != SQL_SUCCESS_WITH_INFO) {
        IString error;
        drop.getError(error);
        // A trigger the drop could not take (a lock it waited for too long) keeps its row, so
        // that the next delete or the column's disable drops it; one that is gone already does not.
        dropped = drop.pfNativeError == kNoSuchObject;
        if (!dropped)
          KmxTrace::theTrace() << "trigger \"" << IString(trigger) << "\" not dropped: " << error << kendl;
      }
    } else {
      KmxTrace::theTrace() << "trigger \"" << IString(trigger) << "\" not dropped: not a name" << kendl;
    }
    if (!dropped) continue;
    ZVSqlStatement row(theDatabase);
    runWith(row, kDropTriggerRow, {trigger});
  }
  commit();
  return 0;
}

short CatalogServer::deleteCatalogRows() {
  // The column's triggers go first, committed: their drop waits for every unit of work that
  // changed the table, so a statement that found the catalog's row before it went has queued
  // its image by then, and the queues emptied below keep nothing of the column.
  deleteTriggers();
  {
    // Waits for the writers that hold the row (holdCatalog) to end: what they wrote into the
    // queues and the error table goes below.
    ZVSqlStatement st(theDatabase);
    const short r = runWith(st, kDeleteMeta, {theCatalogName.str()});
    if (r != SQL_SUCCESS && r != SQL_SUCCESS_WITH_INFO && r != SQL_NO_DATA_FOUND) {
      setReturnValues(172, st);
      rollBack();
      return r;
    }
  }
  for (const char* queue : kQueues) {
    ZVSqlStatement st(theDatabase);
    const std::string text =
        std::string("delete from TAVOSYS.") + queue + "  where TABLE_NAME = ? and COLUMN_NAME = ? ";
    const short r = runWith(st, text, {theTableName.str(), theColumnName.str()});
    if (r != SQL_SUCCESS && r != SQL_SUCCESS_WITH_INFO && r != SQL_NO_DATA_FOUND) setReturnValues(172, st);
  }
  commit();
  return 0;
}

void CatalogServer::dropEngineCatalog(const std::string& name, const std::string& directory) {
  // Holds the directory's engine section. Files of the name that a failed drop or a late
  // write left behind go too, so that a new catalog of the name starts empty.
  EngineSection engine(directory, true);
  ZvConnectClass* connection = engine.connection();
  if (ZvCatalogClass* c = connection ? connection->CreateCatalogClass() : nullptr) {
    c->DropCatalog(name.c_str());
    delete c;
  }
  removeCatalogFiles(name, directory);
}

void CatalogServer::removeCatalogFiles(const std::string& name, const std::string& directory) {
  // The catalog's files and the backups a redistribution saved of them (the name followed by
  // X), which hold its images' handles and features.
  const std::string suffix = "." + name, backup = suffix + "X";
  auto endsWith = [](const std::string& f, const std::string& end) {
    return f.size() > end.size() && f.compare(f.size() - end.size(), end.size(), end) == 0;
  };
  if (DIR* d = ::opendir(directory.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      const std::string f = e->d_name;
      if (endsWith(f, suffix) || endsWith(f, backup)) ::unlink((directory + "/" + f).c_str());
    }
    ::closedir(d);
  }
}

// ---- administration requests ----------------------------------------------------------------

void CatalogServer::createCatalog(CommPacket* p) {
  const CatalogsChangedAtEnd changed;
  IString table = p->nextString();
  IString column = p->nextString();
  const unsigned long flag = p->nextu32();
  if (p->readPastEnd()) {
    setReturnValues(kRcMalformedRequest, IString());
    return;
  }
  theTableName = IString::upperCase(table);
  theColumnName = IString::upperCase(column);
  if (!isVexoTableName(theTableName.view())) {
    setReturnValues(172, IString("\"" + theTableName.str() + "\" is not a table name"));
    return;
  }
  if (!isVexoColumnName(theColumnName.view())) {
    setReturnValues(172, IString("\"" + theColumnName.str() + "\" is not a column name"));
    return;
  }
  std::lock_guard<std::mutex> one(createCatalogMutex());
  if (createTables() != 0) return;
  if (insertCatalogRow(static_cast<long>(static_cast<int32_t>(flag))) != 0) return;
  const std::string name = theCatalogName.str();
  // The catalog exists in the directory of every node of the table's node group (all of
  // them one directory without the extender data path), the server's own first.
  std::vector<std::string> directories{theDatabaseName};
  for (long node : groupNodes()) {
    const std::string d = vexoCatalogDirectory(node, dbName);
    if (!d.empty() && std::find(directories.begin(), directories.end(), d) == directories.end())
      directories.push_back(d);
  }
  auto dropAll = [&] {
    for (const std::string& d : directories) dropEngineCatalog(name, d);
  };
  for (const std::string& d : directories) {
    dropEngineCatalog(name, d);
    long failure = 0;
    {
      EngineSection engine(d, true);
      ZvConnectClass* connection = engine.connection();
      if (d == theDatabaseName) theConnection = connection;
      std::unique_ptr<ZvCatalogClass> c(connection ? connection->CreateCatalogClass() : nullptr);
      int r = c ? 0 : -1;
      if (c) {
        c->OpenCatalog(name.c_str());
        r = c->CreateCatalog(name.c_str());
      }
      if (!connection)
        failure = errno ? errno : EIO;
      else if (r != 0)
        failure = r;
    }
    if (failure != 0) {
      proceesVexoError(failure);
      rollBack();
      dropAll();
      return;
    }
  }
  // After the engine catalogs exist: a failure undoes the request, the catalogs included.
  short r = createTriggers(theTableName, theColumnName);
  if (r == 0) r = moveImagesToVexoAdd();
  if (r != 0) {
    rollBack();
    dropAll();
    return;
  }
  setReturnValues(0, IString());
  commit();
}

void CatalogServer::deleteCatalog(CommPacket*) {
  const CatalogsChangedAtEnd changed;
  int dropped = 0;
  // The catalog of every node directory goes.
  for (const std::string& d : otherCatalogDirectories()) dropEngineCatalog(theCatalogName.str(), d);
  {
    VexoEngineLock engine;
    theNodeCatalogs.clear();
  }
  {
    EngineSection engine(theDatabaseName, true);
    dropped = theVexoCatalog->DropCatalog(theCatalogName.c_str());
  }
  // The row goes whatever the drop did: files it left go too, so that no search of another
  // process takes them for the column's catalog.
  if (dropped != 0) {
    dropEngineCatalog(theCatalogName.str(), theDatabaseName);
  } else {
    EngineSection engine(theDatabaseName, true);
    removeCatalogFiles(theCatalogName.str(), theDatabaseName);
  }
  if (dropped != 0) setReturnValues(178, IString(kDeleteFailed));
  if (deleteCatalogRows() != 0) return;
  if (dropped != 0)
    setReturnValues(178, IString(kDeleteFailed));
  else
    setReturnValues(0, IString());
}

void CatalogServer::setColAttrs(CommPacket* p) {
  const unsigned long flag = p->nextu32();
  if (p->readPastEnd()) {
    setReturnValues(kRcMalformedRequest, IString());
    return;
  }
  char text[256];
  std::snprintf(text, sizeof text, kSetAuto, static_cast<int>(static_cast<int32_t>(flag)));
  ZVSqlStatement st(theDatabase);
  const short r = runWith(st, text, {theTableName.str(), theColumnName.str()});
  if (r != SQL_SUCCESS) {
    setReturnValues(172, st);
    rollBack();
    return;
  }
  setReturnValues(0, IString());
  commit();
}

void CatalogServer::updateFeatureList() {
  std::string list;
  {
    EngineSection engine(theDatabaseName, false);
    ZvDatumClass d;
    if (theVexoCatalog->ListFeatureClasses(d) != 0) return;
    uint32_t size = 0;
    char* text = nullptr;
    d.Get(size, text);
    if (text) list.assign(text, ::strnlen(text, size));
  }
  const std::vector<std::string> names = catalog::words(list);
  std::string joined;
  for (const std::string& n : names) joined += (joined.empty() ? "" : " ") + n;
  char text[256];
  std::snprintf(text, sizeof text, kSetFeatures, static_cast<int>(names.size()));
  ZVSqlStatement st(theDatabase);
  const short r = runWith(st, text, {joined, theCatalogName.str()});
  if (r != SQL_SUCCESS && r != SQL_SUCCESS_WITH_INFO) setReturnValues(172, st);
}

void CatalogServer::addFeature(CommPacket* p) {
  const IString feature = p->nextString();
  if (p->readPastEnd()) {
    setReturnValues(kRcMalformedRequest, IString());
    return;
  }
  const IString name(vexoFeatureFullName(feature.view()));
  if (name.indexOf('\0') != std::string::npos) {
    setReturnValues(202, name);
    return;
  }
  int r;
  {
    EngineSection engine(theDatabaseName, true);
    if (!catalogHeldIn(theDatabaseName)) {
      setReturnValues(177, theCatalogName);
      return;
    }
    r = theVexoCatalog->AddFeatureClass(name.c_str());
  }
  // The catalogs of the other node directories get the class too.
  if (r == 0) r = changeOtherCatalogs(name.str(), true);
  if (r == 1) {
    setReturnValues(201, name);
  } else if (r == -1) {
    setReturnValues(202, name);
  } else if (r != 0) {
    proceesVexoError(r);
  } else {
    setReturnValues(0, IString());
    updateFeatureList();
    commit();
  }
}

void CatalogServer::removeFeature(CommPacket* p) {
  const IString feature = p->nextString();
  if (p->readPastEnd()) {
    setReturnValues(kRcMalformedRequest, IString());
    return;
  }
  const IString name(vexoFeatureFullName(feature.view()));
  int r;
  {
    EngineSection engine(theDatabaseName, true);
    if (!catalogHeldIn(theDatabaseName)) {
      setReturnValues(177, theCatalogName);
      return;
    }
    // The engine answers a class the catalog lacks with the result of removing its table:
    // membership is looked up first.
    std::vector<std::string> names;
    r = featureClasses(*theVexoCatalog, names) ? 0 : -1;
    if (r == 0) {
      if (std::find(names.begin(), names.end(), name.str()) == names.end()) {
        setReturnValues(203, name);
        return;
      }
      r = theVexoCatalog->DeleteFeatureClass(name.c_str());
    }
  }
  // And from the catalogs of the other node directories that have it.
  if (r == 0) r = changeOtherCatalogs(name.str(), false);
  if (r != 0) {
    proceesVexoError(r);
    return;
  }
  setReturnValues(0, IString());
  updateFeatureList();
  commit();
}

long CatalogServer::samplerOperation(int kind, const IString& sampler, const IString& feature,
                                     const IString& key, const IString& file) {
  // Engine objects are made and destroyed inside the section.
  EngineSection engine(theDatabaseName, true);
  std::unique_ptr<ZvGenericImageDataClass> image;
  if (kind == 2) {
    image = std::make_unique<ZvGenericImageDataClass>();
    const int r = image->ReadImageDataFromFile(file.c_str(), nullptr, 0);
    if (r != 0) {
      // Unreadable: only a file the calling procedure wrote into the temporary directory goes.
      if (inTemporaryDirectory(file.str())) ::unlink(file.c_str());
      return r;
    }
  }
  theConnection = engine.connection();
  if (!theConnection) return errno ? errno : EIO;
  std::unique_ptr<ZvCatalogClass> c(theConnection->CreateCatalogClass());
  if (!c) return -1;
  if (kind == 0) return c->CreateSampler(sampler.c_str(), feature.c_str());
  if (kind == 1) return c->DropSampler(sampler.c_str());
  if (kind == 3) return c->DeleteSample(key.c_str(), sampler.c_str());
  return c->AddSample(key.c_str(), sampler.c_str(), *image, nullptr, 0);
}

void CatalogServer::createSampler(CommPacket* p) {
  p->nextString();  // the catalog directory the caller assumes; the server's own is used
  const IString sampler = IString::upperCase(p->nextString());
  const IString feature(vexoFeatureFullName(p->nextString().view()));
  if (p->readPastEnd()) {
    setReturnValues(kRcMalformedRequest, IString());
    return;
  }
  const long r = samplerOperation(0, sampler, feature, IString(), IString());
  if (r != 0)
    proceesVexoError(r);
  else
    setReturnValues(0, IString());
}

void CatalogServer::deleteSampler(CommPacket* p) {
  p->nextString();
  const IString sampler = IString::upperCase(p->nextString());
  if (p->readPastEnd()) {
    setReturnValues(kRcMalformedRequest, IString());
    return;
  }
  const long r = samplerOperation(1, sampler, IString(), IString(), IString());
  if (r != 0)
    proceesVexoError(r);
  else
    setReturnValues(0, IString());
}

void CatalogServer::addSample(CommPacket* p) {
  p->nextString();
  const IString sampler = IString::upperCase(p->nextString());
  const IString key = p->nextString();
  const IString file = p->nextString();
  if (p->readPastEnd()) {
    setReturnValues(kRcMalformedRequest, IString());
    return;
  }
  // Only a regular file is read; only one in the temporary directory, where the calling
  // procedure wrote it, is removed when it cannot be read.
  struct stat st;
  if (file.indexOf('\0') != std::string::npos || ::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    proceesVexoError(file.indexOf('\0') == std::string::npos && errno == ENOENT ? ENOENT : EINVAL);
    return;
  }
  const long r = samplerOperation(2, sampler, IString(), key, file);
  if (r != 0)
    proceesVexoError(r);
  else
    setReturnValues(0, IString());
}

void CatalogServer::removeSample(CommPacket* p) {
  p->nextString();
  const IString sampler = IString::upperCase(p->nextString());
  const IString key = p->nextString();
  if (p->readPastEnd()) {
    setReturnValues(kRcMalformedRequest, IString());
    return;
  }
  const long r = samplerOperation(3, sampler, IString(), key, IString());
  if (r != 0)
    proceesVexoError(r);
  else
    setReturnValues(0, IString());
}

// ---- the monitor's unused operations ---------------------------------------------------------

void CatalogServer::holdVexoMonitor() {
  if (vexoMonitorMutext) vexoMonitorMutext->lock();
}

void CatalogServer::releaseVexoMonitor() {
  if (vexoMonitorMutext) vexoMonitorMutext->unlock();
}

void CatalogServer::lockVexoConnection() {
  if (vexoConnectionMutext) vexoConnectionMutext->lock();
}

void CatalogServer::unlockVexoConnection() {
  if (vexoConnectionMutext) vexoConnectionMutext->unlock();
}
