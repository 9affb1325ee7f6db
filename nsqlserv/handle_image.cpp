// handle_image.cpp: handle images, the query connection and the image-data trace.
#include "handle_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kmxbrpc.h"
#include "kmxhandle.h"
#include "kmxenv.h"
#include "kmxpath.h"
#include "query_object.h"
#include "query_results.h"
#include "vexo_engine.h"

namespace {

// Converts byte by byte through unsigned char, so bytes above 127 are never passed to toupper as
// negative values.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The names a handle carries: metadata tables, user table, column and identity. False for
// a malformed handle, and for table names that are not two ordinary identifiers joined by
// a dot (they go into statement texts).
struct HandleNames {
  std::string base, attr, userTable, column, identity;
};

bool decodeHandle(const IString& handle, HandleNames& out) {
  // The buffers are zero-filled, so whatever the decoder leaves unwritten still ends each one as a
  // C string.
  unsigned char base[28] = {0}, attr[28] = {0}, user[28] = {0}, column[19] = {0}, identity[34] = {0};
  const std::string h = handle.str();
  // An embedded NUL would let c_str() hand the decoder a shorter handle than the one given, so
  // such a handle is refused.
  if (h.find('\0') != std::string::npos) return false;
  // A nonzero result from the decoder means a malformed handle. The outputs this code does not use
  // are passed as null.
  if (_bestDecodeHandle(reinterpret_cast<const unsigned char*>(h.c_str()), nullptr, base, attr, user, column,
                        nullptr, nullptr, identity) != 0)
    return false;
  out.base = reinterpret_cast<char*>(base);
  out.attr = reinterpret_cast<char*>(attr);
  out.userTable = reinterpret_cast<char*>(user);
  out.column = reinterpret_cast<char*>(column);
  out.identity = reinterpret_cast<char*>(identity);
  // The metadata tables lie in the extender's schema, where only the extender's role makes
  // anything: a handle naming a table of any other schema names nothing of the extender.
  const std::string schema = "TAVOSYS.";
  // All checks compare the upper-cased names. The user table and the column must pass the name
  // checks as well, because handleToFile splices them into statement texts.
  return kmx::srv::isVexoTableName(upper(out.base)) && kmx::srv::isVexoTableName(upper(out.attr)) &&
         upper(out.base).compare(0, schema.size(), schema) == 0 &&
         upper(out.attr).compare(0, schema.size(), schema) == 0 &&
         kmx::srv::isVexoTableName(upper(out.userTable)) && kmx::srv::isVexoColumnName(upper(out.column));
}

}  // namespace

// The switch is read from the environment on each call. The log is opened and closed on each call,
// so no descriptor stays held. O_NOFOLLOW refuses a link at the log's path, and mode 0600 applies
// only when the call creates the file.
void traceX(const char* format, ...) noexcept {
  const char* on = std::getenv("RQLEXT_TRACE");
  if (!on || std::strcmp(on, "ON") != 0) return;
  const char* top = _bestGetMMTop();
  if (!top || !*top) return;
  const std::string path = std::string(top) + "/trace/vexo.log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char line[2048];
  std::memcpy(line, "imgdat - ", 9);
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(line + 9, sizeof line - 9, format, ap);
  va_end(ap);
  if (n < 0) n = 0;
  // vsnprintf returns the full length even when it truncates, so the length is capped. For
  // example, a 5000-character message writes 9 + 2038 = 2047 bytes, with no final newline.
  size_t len = 9 + std::min(static_cast<size_t>(n), sizeof line - 10);
  ssize_t w = ::write(fd, line, len);
  (void)w;
  ::close(fd);
}

namespace kmx::qry {

std::string claimTemporaryFile(const std::string& format) {
  std::string dir;
  // Candidates are tried in order. An unset or empty one is skipped.
  const char* const candidates[] = {_bestGetenv("RQLMMTEMP"), std::getenv("TMPDIR"), "/tmp"};
  for (const char* candidate : candidates) {
    if (!candidate || !*candidate) continue;
    std::string d(candidate);
    // A list of directories: its first entry.
    d = d.substr(0, d.find(';'));
    struct stat st;
    // A candidate that does not exist, or is not a directory, passes the choice on to the next
    // one.
    if (!d.empty() && ::stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      dir = d;
      break;
    }
  }
  if (dir.empty()) return std::string();
  // The extension is used only for a non-empty, all-alphanumeric format. "jpg" gives "qXXXXXX.jpg"
  // with suffix length 4, so mkstemps replaces only the six X's. A format such as "../x" gives no
  // extension at all.
  bool plain = !format.empty();
  for (char c : format) plain = plain && std::isalnum(static_cast<unsigned char>(c));
  std::string name = dir + "/qXXXXXX" + (plain ? "." + format : std::string());
  const int suffix = plain ? static_cast<int>(format.size() + 1) : 0;
  const int fd = ::mkstemps(name.data(), suffix);
  if (fd < 0) return std::string();
  ::close(fd);
  return name;
}

long queryOneValue(SQLHDBC hdbc, const std::string& statement, const std::vector<std::string>& values,
                   std::string& response, std::string* error, const char** step) {
  // Cleared first, so every failure leaves the response empty.
  response.clear();
  SQLHSTMT s = SQL_NULL_HSTMT;
  const char* where = "allocate";
  // Error text is taken only when a statement exists. The step is reported, the statement is
  // dropped, and the call's own result is returned.
  auto fail = [&](SQLRETURN rc) -> long {
    if (error && s != SQL_NULL_HSTMT) {
      SQLCHAR state[6] = {0}, message[1025] = {0};
      SQLINTEGER native = 0;
      SQLSMALLINT len = 0;
      SQLError(SQL_NULL_HENV, hdbc, s, state, &native, message, sizeof message, &len);
      *error = reinterpret_cast<char*>(message);
    }
    if (step) *step = where;
    if (s != SQL_NULL_HSTMT) SQLFreeStmt(s, SQL_DROP);
    return rc;
  };
  if (hdbc == SQL_NULL_HDBC) {
    if (error) *error = "no database connection";
    if (step) *step = where;
    return -1;
  }
  SQLRETURN rc = SQLAllocStmt(hdbc, &s);
  // When allocation fails there is no statement yet, so *error stays untouched.
  if (rc != SQL_SUCCESS) return fail(rc);
  where = "executeDirect";
  // Sized once and never resized, so the pointers to its elements stay valid until SQLExecute
  // reads the lengths.
  std::vector<SQLINTEGER> lengths(values.size());
  if (values.empty()) {
    rc = SQLExecDirect(s, reinterpret_cast<SQLCHAR*>(const_cast<char*>(statement.c_str())), SQL_NTS);
  } else {
    rc = SQLPrepare(s, reinterpret_cast<SQLCHAR*>(const_cast<char*>(statement.c_str())), SQL_NTS);
    // Each value is bound as an input VARCHAR whose length indicator holds its exact size. Binding
    // stops at the first failure.
    for (size_t i = 0; rc == SQL_SUCCESS && i < values.size(); ++i) {
      lengths[i] = static_cast<SQLINTEGER>(values[i].size());
      rc = SQLBindParameter(s, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                            static_cast<SQLUINTEGER>(values[i].size() + 1), 0,
                            const_cast<char*>(values[i].c_str()),
                            static_cast<SQLINTEGER>(values[i].size() + 1), &lengths[i]);
    }
    if (rc == SQL_SUCCESS) rc = SQLExecute(s);
  }
  // Execution accepts SQL_SUCCESS_WITH_INFO. Allocation, binding and column binding must return
  // plain SQL_SUCCESS.
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) return fail(rc);
  where = "bindColumn";
  // The buffer is bound with 4000 of its 4001 bytes, so the last byte always stays NUL. Longer
  // values arrive truncated.
  std::vector<char> buffer(4001, '\0');
  SQLINTEGER got = 0;
  rc = SQLBindCol(s, 1, SQL_C_CHAR, buffer.data(), 4000, &got);
  if (rc != SQL_SUCCESS) return fail(rc);
  where = "fetch";
  rc = SQLFetch(s);
  // No row is not a failure here: no error text is taken, and the step is not reported.
  if (rc == SQL_NO_DATA_FOUND) {
    SQLFreeStmt(s, SQL_DROP);
    return SQL_NO_DATA_FOUND;
  }
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) return fail(rc);
  // Only the first row is read. Dropping the statement discards any others.
  SQLFreeStmt(s, SQL_DROP);
  // A non-positive indicator (a null value or an empty one) gives an empty response.
  IString v(got > 0 ? buffer.data() : "");
  response = v.stripBlanks().str();
  return 0;
}

}  // namespace kmx::qry

// ---- ZvHandleImage -------------------------------------------------------------------------

ZvHandleImage::ZvHandleImage(SQLHDBC hdbc) : _hdbc(hdbc) {}

// The destructor deletes a temporary export, so one never outlives the image object.
ZvHandleImage::~ZvHandleImage() { removeFile(); }

int ZvHandleImage::removeFile() {
  // Only a file that getHandleFileName claimed (marked by _erase) is deleted. A server file that
  // was found by resolving its stored name never is.
  if (_erase && !_fileName.empty()) ::unlink(_fileName.c_str());
  _handle = IString();
  _fileName = IString();
  _fileFormat = IString();
  _baseTableName = IString();
  _attrTableName = IString();
  // Clearing the flag makes a second call harmless: it deletes nothing again.
  _erase = 0;
  return 0;
}

int ZvHandleImage::getHandleInfo() {
  HandleNames n;
  if (!decodeHandle(_handle, n)) {
    // A malformed handle: nothing is looked up, and the read finds no file.
    _handle = IString();
    return KMX_RC_BAD_HANDLE;
  }
  // The metadata tables read are the ones the extender's catalogue records for the handle's
  // user table, the table the caller's right to read the image was checked on: a handle that
  // names one table and another table's metadata tables reads nothing.
  const std::string user = upper(n.userTable);
  const size_t dot = user.find('.');
  std::string attr;
  if (kmx::qry::queryOneValue(
          _hdbc,
          "SELECT ATTRMETATABLENAME FROM TAVOSYS.METATABLENAMES WHERE RTRIM(TQUALIFIER) = ? "
          "AND TNAME = ? AND BASEMETATABLENAME = ?",
          {user.substr(0, dot), user.substr(dot + 1), upper(n.base)}, attr) != 0 ||
      upper(attr).compare(0, 8, "TAVOSYS.") != 0 || !kmx::srv::isVexoTableName(upper(attr))) {
    _handle = IString();
    return KMX_RC_BAD_HANDLE;
  }
  // The attribute table from the catalogue replaces the one the handle names, which was only
  // checked.
  n.attr = attr;
  // From here on _handle holds just the identity, which getHandleFileName binds as its parameter.
  _handle = n.identity;
  _baseTableName = n.base;
  _attrTableName = n.attr;
  std::string v;
  long rc =
      kmx::qry::queryOneValue(_hdbc, "SELECT FORMAT FROM " + n.attr + " WHERE IDENTITY=?", {n.identity}, v);
  // A missing row returns SQL_NO_DATA_FOUND, leaving the table names set but no file name.
  if (rc != 0) return static_cast<int>(rc);
  _fileFormat = v;
  rc =
      kmx::qry::queryOneValue(_hdbc, "SELECT FILENAME FROM " + n.base + " WHERE IDENTITY=?", {n.identity}, v);
  if (rc != 0) return static_cast<int>(rc);
  _fileName = v;
  return 0;
}

int ZvHandleImage::getHandleFileName() {
  // Empty until getHandleInfo has got past its catalogue lookup.
  if (_baseTableName.empty()) return -1;
  if (!_fileName.empty()) {
    _erase = 0;
    unsigned char* full = nullptr;
    // A stored file name is resolved with the RQLIMAGE settings. The result is allocated by the
    // callee, copied here and then freed. Such a file is never marked for deletion.
    const int16_t rc = _bestResolveImportFile(reinterpret_cast<const unsigned char*>("RQLIMAGE"),
                                              reinterpret_cast<const unsigned char*>(_fileName.c_str()),
                                              &full, nullptr, nullptr);
    if (rc != 0 || !full) {
      _fileName = IString();
      // The name is emptied on failure, so load stops.
      return rc != 0 ? rc : -1;
    }
    _fileName = reinterpret_cast<char*>(full);
    std::free(full);
    return 0;
  }
  const std::string name = kmx::qry::claimTemporaryFile(_fileFormat.str());
  if (name.empty()) return -1;
  // The file is marked before the export, so removeFile deletes it even if the export fails.
  _erase = 1;
  _fileName = name;
  traceX("export BLOB handle '%s' to temp file %s\n", _handle.c_str(), _fileName.c_str());
  SQLHSTMT s = SQL_NULL_HSTMT;
  SQLRETURN rc = SQLAllocStmt(_hdbc, &s);
  if (rc != SQL_SUCCESS) return rc;
  const std::string sql = "SELECT CONTENT FROM " + _baseTableName.str() + " WHERE IDENTITY=?";
  rc = SQLPrepare(s, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS);
  std::string identity = _handle.str();
  SQLINTEGER idLength = static_cast<SQLINTEGER>(identity.size());
  if (rc == SQL_SUCCESS)
    rc = SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 34, 0, identity.data(), 34,
                          &idLength);
  if (rc == SQL_SUCCESS) rc = SQLExecute(s);
  if (rc != SQL_SUCCESS) {
    SQLFreeStmt(s, SQL_DROP);
    return rc;
  }
  std::string file = _fileName.str();
  SQLSMALLINT nameLength = static_cast<SQLSMALLINT>(file.size());
  // Overwrite is needed because claimTemporaryFile has already created the file.
  SQLUINTEGER option = SQL_FILE_OVERWRITE;
  SQLINTEGER written = 0, indicator = 0;
  // The file-name buffer must stay alive until SQLFetch writes the content, which is why it is a
  // local that lives to the end of the method.
  rc = SQLBindFileToCol(s, 1, reinterpret_cast<SQLCHAR*>(file.data()), &nameLength, &option, nameLength,
                        &written, &indicator);
  traceX("SQLBindFileToCol() rc = %d\n", static_cast<int>(rc));
  if (rc == SQL_SUCCESS) {
    rc = SQLFetch(s);
    traceX("SQLFetch() rc=%d\n", static_cast<int>(rc));
  }
  SQLFreeStmt(s, SQL_DROP);
  return rc;
}

int ZvHandleImage::load(const IString& handle) {
  // Deletes any earlier export and clears the names before the object takes the new handle.
  removeFile();
  _handle = handle;
  // When these fail the file is missing or empty, and the read below says so.
  if (getHandleInfo() == 0) getHandleFileName();
  if (_fileName.empty()) return -1;
  // A file the handle refers to may have grown past what an import takes since it was
  // imported: refused before the reader sees it.
  if (kmx::qry::queryFileRefusal(_fileName.str()) != 0) return -1;
  // The engine lock object lives until return, so it covers the whole read.
  kmx::srv::VexoEngineLock engine;
  return ReadImageDataFromFile(_fileName.c_str(), nullptr, 0);
}

// ---- the query connection -----------------------------------------------------------------

ZviQueryConnection::ZviQueryConnection() : DBConnection() {
  // Runs after the DBConnection base is constructed, whose connection these queries use.
  _rqlDatabaseName = getDatabaseInfo(SQL_DATABASE_NAME);
  _userName = getDatabaseInfo(SQL_USER_NAME);
  const char* top = _bestGetMMTop();
  // Empty when there is no top directory.
  _tavoTop = top ? top : "";
  _vexoDatabaseName = kmx::srv::vexoCatalogDirectory(_rqlDatabaseName.str());
}

ZviQueryConnection::~ZviQueryConnection() = default;

// The mode argument is ignored. The engine lock is held while the connection is made, and a null
// connection is reported as a memory error.
long ZviQueryConnection::vexoConnect(const char*) {
  kmx::srv::VexoEngineLock engine;
  _vexoConnection = kmx::srv::vexoEngineConnection(_vexoDatabaseName.str());
  if (!_vexoConnection) return setError(kmx::qry::kRcMemory);
  return 0;
}

long ZviQueryConnection::getString(const IString& statement, IString& response,
                                   const std::vector<std::string>& values) {
  std::string v, error;
  const char* step = "executeDirect";
  const long rc =
      kmx::qry::queryOneValue(getDatabaseConnectionHandle(), statement.str(), values, v, &error, &step);
  // Set even on failure, when it is empty.
  response = v;
  if (rc == 0) return 0;
  // With no row, queryOneValue leaves the step at its initial value here.
  if (rc == SQL_NO_DATA_FOUND) error = "no row";
  setErrorString("getString");
  addErrorString(step);
  addErrorString(error);
  return setError(kmx::qry::kRcStatementError);
}

long ZviQueryConnection::getCatalogName(const IString& table, const IString& column, IString& catalogName) {
  std::string t = table.str();
  // An unqualified table takes the connection's user as its schema, so "PICS" for user U1 becomes
  // "U1.PICS". Neither part is upper-cased.
  if (t.find('.') == std::string::npos) t = _userName.str() + "." + t;
  return getString("SELECT ZVCATNAME FROM TAVOSYS.VEXOMETA WHERE ZVTABLE  = ? AND ZVCOLUMN = ?", catalogName,
                   {t, column.str()});
}

long ZviQueryConnection::handleToFile(const IString& value, IString& fileName) {
  // The row whose value is the handle's 198 characters: one given without its trailing blanks is
  // the same value (kmxhandle.h).
  const IString handle(kmx::paddedHandle(value.view()));
  HandleNames n;
  if (!decodeHandle(handle, n)) return KMX_RC_BAD_HANDLE;
  // The user table is read only where the extender's catalogue records the column as an
  // enabled image column of a table (a view or anything else a user made stays unread).
  const std::string table = upper(n.userTable), tableSchema = table.substr(0, table.find('.'));
  IString enabled;
  long known = getString(
      "SELECT 'Y' FROM TAVOSYS.RQLIMAGECOLUMNS C, SYSCAT.TABLES T WHERE C.TQUALIFIER = ? AND C.TNAME = ? "
      "AND C.USERCOLUMN = ? AND T.TABSCHEMA = C.TQUALIFIER AND T.TABNAME = C.TNAME AND T.TYPE = 'T'",
      enabled, {tableSchema, table.substr(table.find('.') + 1), upper(n.column)});
  // getString fails when no row comes back, so a column the catalogue does not list as enabled is
  // refused as a bad handle.
  if (known != 0) return KMX_RC_BAD_HANDLE;
  IString format;
  // The column cast to VARCHAR(250) is compared with the padded handle. The names spliced in here
  // passed decodeHandle's checks.
  const std::string where = " FROM " + n.userTable + " WHERE CAST (" + n.column + " AS VARCHAR(250)) = ?";
  long rc = getString(IString("SELECT TAVOSYS.FORMAT(" + n.column + ")" + where), format, {handle.str()});
  if (rc != 0) return rc;
  const std::string name = kmx::qry::claimTemporaryFile(format.str());
  // A failure to claim the file is reported as the memory error code.
  if (name.empty()) return setError(kmx::qry::kRcMemory);
  // Set before the export, so the file is the caller's to delete even when the export below fails.
  fileName = name;
  IString result;
  // The parameters follow the order of the '?' marks: the file name first, then the handle. The
  // function's returned value itself is not used.
  return getString(IString("SELECT TAVOSYS.CONTENT(" + n.column + ", CAST(? AS VARCHAR(254)), 1)" + where),
                   result, {name, handle.str()});
}

// Forwards to the query object when there is one; without one, the error code is -1 and the text
// is dropped.
long ZviQueryConnectionServer::setError(long code) { return _qo ? _qo->setError(code) : -1; }
void ZviQueryConnectionServer::setErrorString(const IString& text) {
  if (_qo) _qo->setErrorString(text);
}
void ZviQueryConnectionServer::addErrorString(const IString& text) {
  if (_qo) _qo->addErrorString(text);
}
