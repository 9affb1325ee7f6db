// step_frame.cpp: names, logs, statements and the frame of the redistribution steps.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kmxenv.h"
#include "kmxpath.h"
#include "kmxrdnod.h"
#include "kmxvexodir.h"
#include "profile.h"
#include "redist_int.h"

namespace kmx::redist {

// ---- names ------------------------------------------------------------------------------------

std::string cutAtBlank(const char* s) {
  // A null name gives an empty string; otherwise the result is the text up to the first blank, so
  // "Q1   " yields "Q1", and a name without blanks comes back whole.
  if (!s) return std::string();
  const char* end = std::strchr(s, ' ');
  return end ? std::string(s, static_cast<size_t>(end - s)) : std::string(s);
}

// At most the first eight characters are kept, then cut at their first blank and upper-cased:
// "sampledb9 x" becomes "SAMPLEDB" and "ab cd" becomes "AB". A null name gives an empty name.
std::string databaseName(const char* dbname) {
  std::string db = cutAtBlank(dbname ? std::string(dbname).substr(0, 8).c_str() : "");
  for (char& c : db) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return db;
}

// The node is read from the handle's node field; a field of blanks reads as 0.
long handleNode(const std::string& handle) { return kmx::vexoHandleNode(handle); }

// The node is written left-aligned and blank-padded into the kNodeWidth-wide field at kNodeOffset,
// and the rest of the handle is left as it is. In a four-wide field, 42 becomes "42  " and 9999
// fills it. A handle too short to hold the field, or a node outside 0..9999, comes back unchanged.
std::string withNode(const std::string& handle, long node) {
  if (handle.size() < kNodeOffset + kNodeWidth || node < 0 || node > 9999) return handle;
  std::string field = std::to_string(node);
  field.resize(kNodeWidth, ' ');
  std::string out = handle;
  out.replace(kNodeOffset, kNodeWidth, field);
  return out;
}

// The prefix is chosen by substring match, so a longer name that contains a class name still maps.
// A name that matches none gives null, which fileName turns into an empty file name.
const char* featurePrefix(const std::string& name) {
  // The histogram class first: its name holds the colour class's name.
  if (name.find("ZvColorHistogramFeatureClass") != std::string::npos) return "ColorHiF.";
  if (name.find("ZvColorFeatureClass") != std::string::npos) return "ColorFeF.";
  if (name.find("ZvDrawFeatureClass") != std::string::npos) return "DrawFeaF.";
  if (name.find("ZvTextureFeatureClass") != std::string::npos) return "TextureF.";
  if (name.find("FeatIdx") != std::string::npos) return "FeatIdx.";
  return nullptr;
}

// Splits on single blanks into at most four names. The appended " END" closes the scan. An empty
// word also stops it, so two blanks in a row end the list ("A  B" gives only "A"), and a word END
// inside the text ends it early.
std::vector<std::string> featureList(const std::string& text) {
  std::vector<std::string> names;
  const std::string all = text + " END";
  size_t i = 0;
  while (names.size() < 4) {
    const size_t end = all.find(' ', i);
    const std::string word = all.substr(i, end == std::string::npos ? std::string::npos : end - i);
    if (word.empty() || word == "END") break;
    names.push_back(word);
    if (end == std::string::npos) break;
    i = end + 1;
  }
  return names;
}

// ---- logs -------------------------------------------------------------------------------------

FILE* openRegularForWrite(const std::string& path, bool append) {
  // There is no O_TRUNC, and a final symbolic link is not followed. The file is emptied only after
  // fstat shows it is regular, so a directory, fifo or device at the path is refused and never
  // truncated. A newly created file gets mode 0640.
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (append ? O_APPEND : 0);
  const int fd = ::open(path.c_str(), flags, 0640);
  if (fd < 0) return nullptr;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (!append && ::ftruncate(fd, 0) != 0)) {
    ::close(fd);
    return nullptr;
  }
  // The descriptor was opened non-blocking only so that opening a fifo cannot hang.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // If fdopen fails, the descriptor is closed here. The caller owns nothing unless a FILE comes
  // back.
  FILE* f = ::fdopen(fd, append ? "a" : "w");
  if (!f) ::close(fd);
  return f;
}

std::string redistDirectory(bool make) {
  // The data path of the dummy name "x" is requested only to learn its directory: everything from
  // the last slash on is cut off. The returned buffer is released with free.
  std::unique_ptr<char, decltype(&std::free)> path(_bestGetRedistDataPath("x"), &std::free);
  if (!path) return std::string();
  std::string dir(path.get());
  dir.resize(dir.rfind('/'));
  if (make) {
    // Made when missing, for the instance owner alone (the instance tools make it too).
    ::mkdir(dir.substr(0, dir.rfind('/')).c_str(), 0750);
    ::mkdir(dir.c_str(), 0750);
  }
  return dir;
}

FILE* openLogDirectoryFile(const char* name, bool append) {
  // The extender's log directory is its data path; an instance without one logs into the
  // redistribution directory.
  const char* data = _bestGetDataPath();
  // A null or empty data path counts as none.
  const std::string dir = data && *data ? std::string(data) : redistDirectory(false);
  if (dir.empty()) return nullptr;
  return openRegularForWrite(dir + "/" + name, append);
}

FILE* openStepLog(const char* name, bool append, bool* noPath) {
  *noPath = false;
  std::unique_ptr<char, decltype(&std::free)> path(_bestGetRedistDataPath(name), &std::free);
  if (!path) {
    *noPath = true;
    return nullptr;
  }
  // If the file at the redistribution path does not open, the same name is tried in the log
  // directory.
  if (FILE* f = openRegularForWrite(path.get(), append)) return f;
  return openLogDirectoryFile(name, append);
}

// A null stream is ignored. Each write is flushed, so the log holds everything written up to a
// crash.
void vlogf(FILE* fp, const char* format, va_list ap) {
  if (!fp) return;
  std::vfprintf(fp, format, ap);
  std::fflush(fp);
}

void logf(FILE* fp, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vlogf(fp, format, ap);
  va_end(ap);
}

// ---- statements -------------------------------------------------------------------------------

Statement::Statement(SQLHDBC dbc) {
  // A failed allocation leaves the null handle. prepare then reports SQL_INVALID_HANDLE, and the
  // destructor frees only a real handle.
  if (SQLAllocStmt(dbc, &_h) != SQL_SUCCESS) _h = SQL_NULL_HSTMT;
}

Statement::~Statement() {
  if (_h != SQL_NULL_HSTMT) SQLFreeStmt(_h, SQL_DROP);
}

SQLRETURN Statement::prepare(const std::string& text) {
  if (_h == SQL_NULL_HSTMT) return SQL_INVALID_HANDLE;
  return SQLPrepare(_h, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str())), SQL_NTS);
}

// Parameter numbers start at 1, and 0 is refused. The value is copied into _texts so the bound
// buffer outlives the caller's string until execute. Its byte count goes into _lengths[n-1] rather
// than SQL_NTS. Binding the same number again adds another copy and rebinds to it.
SQLRETURN Statement::bindText(SQLUSMALLINT n, const std::string& value) {
  if (n == 0) return SQL_ERROR;
  // Deques: the addresses bound earlier stay valid as parameters are added.
  if (_lengths.size() < n) _lengths.resize(n);
  _texts.push_back(value);
  std::string& v = _texts.back();
  _lengths[n - 1] = static_cast<SQLINTEGER>(v.size());
  return SQLBindParameter(_h, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, static_cast<SQLUINTEGER>(v.size()),
                          0, const_cast<char*>(v.data()), static_cast<SQLINTEGER>(v.size()),
                          &_lengths[n - 1]);
}

// The caller's integer is bound by address, so it must stay alive and unchanged until execute. No
// length or null indicator is passed.
SQLRETURN Statement::bindLong(SQLUSMALLINT n, int32_t* value) {
  return SQLBindParameter(_h, n, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, value, 0, nullptr);
}

// *length serves both as the column size and as the length indicator. The caller's data and length
// must therefore outlive execute.
SQLRETURN Statement::bindBytes(SQLUSMALLINT n, const void* data, SQLINTEGER* length) {
  return SQLBindParameter(_h, n, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_LONGVARBINARY,
                          static_cast<SQLUINTEGER>(*length), 0, const_cast<void*>(data), *length, length);
}

SQLRETURN Statement::execute() { return SQLExecute(_h); }
SQLRETURN Statement::fetch() { return SQLFetch(_h); }
SQLRETURN Statement::close() { return SQLFreeStmt(_h, SQL_CLOSE); }

// A text of up to 1023 bytes fits the buffer. A longer one arrives as SQL_SUCCESS_WITH_INFO and is
// kept cut to what fit. The null flag is set only on plain success, and a null value yields an
// empty string.
SQLRETURN Statement::getText(SQLUSMALLINT col, std::string* out, bool* isNull) {
  char buf[1024];
  SQLINTEGER len = 0;
  const SQLRETURN r = SQLGetData(_h, col, SQL_C_CHAR, buf, sizeof buf, &len);
  *isNull = r == SQL_SUCCESS && len == SQL_NULL_DATA;
  if (r != SQL_SUCCESS && r != SQL_SUCCESS_WITH_INFO) return r;
  out->assign(*isNull ? "" : buf, *isNull ? 0 : std::strlen(buf));
  return SQL_SUCCESS;
}

// The driver's code is returned unchanged; *out holds a value only when that code reports success.
SQLRETURN Statement::getLong(SQLUSMALLINT col, int32_t* out, bool* isNull) {
  SQLINTEGER len = 0;
  const SQLRETURN r = SQLGetData(_h, col, SQL_C_LONG, out, sizeof *out, &len);
  *isNull = r == SQL_SUCCESS && len == SQL_NULL_DATA;
  return r;
}

// The one extra byte makes an oversize value detectable. With expected 100 the buffer is 101
// bytes, so a stored value of 101 bytes or more fails the checks below. A null value, a negative
// length or any code but plain success also fails. On success the vector shrinks to the length
// read.
SQLRETURN Statement::getBytes(SQLUSMALLINT col, std::vector<unsigned char>* out, size_t expected,
                              bool* isNull) {
  // The buffer is as large as the stored size says, so no record is ever cut.
  out->assign(expected + 1, 0);
  SQLINTEGER len = 0;
  const SQLRETURN r =
      SQLGetData(_h, col, SQL_C_BINARY, out->data(), static_cast<SQLINTEGER>(out->size()), &len);
  *isNull = r == SQL_SUCCESS && len == SQL_NULL_DATA;
  if (r != SQL_SUCCESS) return r;
  if (*isNull || len < 0 || static_cast<size_t>(len) > expected) return SQL_ERROR;
  out->resize(static_cast<size_t>(len));
  return SQL_SUCCESS;
}

// ---- the step frame ---------------------------------------------------------------------------

Step::Step(const char* program, const char* logName, const char* noden, const char* dbname,
           const char* catname)
    : _program(program), _logName(logName) {
  // A null node gives 0, and atol also gives 0 for text that is no number.
  _node = noden ? std::atol(noden) : 0;
  _db = databaseName(dbname);
  // The catalog name is kept two ways: exactly as passed, trailing blanks included, for the
  // VEXOMETA lookup, and cut at its first blank for building file names.
  _catalogAsPassed = catname ? catname : "";
  _catalog = cutAtBlank(catname);
}

Step::~Step() {
  if (_log) std::fclose(_log);
}

// The order is log, connection, feature list. If the log fails, no connection exists yet and -7 is
// returned directly. Later failures go through fail(), which records the message in NODESTATUS and
// ends the connection. On true the connection stays open for the step's work.
bool Step::begin(bool colonForm, short* result) {
  if (!openLog()) {
    *result = -7;
    return false;
  }
  if (!connect() || !readFeatures(colonForm)) {
    *result = fail();
    return false;
  }
  return true;
}

bool Step::openLog() {
  bool noPath = false;
  // The step log is truncated on each run, since append is false.
  _log = openStepLog(_logName, false, &noPath);
  if (!_log) {
    if (noPath)
      std::fprintf(stderr, " _bestGetRedistDataPath failed in program %s\n", _program);
    else
      std::fprintf(stderr, "\n error opening log file !!\nopening file %s failed in program %s\n", _logName,
                   _program);
    return false;
  }
  log("\n node:%ld: %s entered.\n", _node, _program);
  return true;
}

bool Step::connect() {
  // label names the step under way. Failure messages and failStep read it, so it is set before
  // each call.
  label = "get environment handle";
  if (SQLAllocEnv(&_env) != SQL_SUCCESS) return false;
  label = "get stmt handle";
  if (SQLAllocConnect(_env, &_dbc) != SQL_SUCCESS) return false;
  label = "connect to database";
  // The request server's updatable role: it writes the user tables' handle columns and the
  // extender's tables, and is no superuser.
  const SQLRETURN r = SQLConnect(_dbc, reinterpret_cast<SQLCHAR*>(const_cast<char*>(_db.c_str())), SQL_NTS,
                                 reinterpret_cast<SQLCHAR*>(const_cast<char*>(kmx::rql::kRequestServerRole)),
                                 SQL_NTS, nullptr, 0);
  log("%s: node=%ld=> connect rc=%d\n", _program, _node, r);
  if (r != SQL_SUCCESS && r != SQL_SUCCESS_WITH_INFO) {
    // This call gets no handles, so it only logs the code and never rolls back. The diagnostics
    // come from cliPrintError with the real handles.
    cliCheckError(SQL_NULL_HENV, SQL_NULL_HDBC, SQL_NULL_HSTMT, r, _log);
    cliPrintError(_env, _dbc, SQL_NULL_HSTMT, _log);
    setMessage("step %s failed in program %s", label.c_str(), _program);
    log("%s: node=%ld=> %s FAILED!\n", _program, _node, label.c_str());
    return false;
  }
  return true;
}

bool Step::readFeatures(bool colonForm) {
  label = "retrieve feature list from TAVOSYS.VEXOMETA";
  Statement st(_dbc);
  // The catalog name travels as a parameter, never inside the statement's text.
  SQLRETURN r = st.prepare("SELECT zvfeatures FROM tavosys.vexometa where ZVCatname=?");
  if (r == SQL_SUCCESS) r = st.bindText(1, _catalogAsPassed);
  if (r == SQL_SUCCESS) r = st.execute();
  if (r != SQL_SUCCESS) {
    cliCheckError(SQL_NULL_HENV, SQL_NULL_HDBC, st.h(), r, _log);
    setMessage("step %s failed in program %s", label.c_str(), _program);
    return false;
  }
  // colonForm changes only the message text, adding a colon after the label.
  const char* sep = colonForm ? ":" : "";
  r = st.fetch();
  // Any fetch result other than success, including no row for this catalog, fails the step.
  if (r != SQL_SUCCESS) {
    setMessage("step %s%s Fetch failed in program %s", label.c_str(), sep, _program);
    return false;
  }
  std::string text;
  bool isNull = false;
  r = st.getText(1, &text, &isNull);
  if (r != SQL_SUCCESS) {
    setMessage("step %s%s Bind failed in program %s", label.c_str(), sep, _program);
    return false;
  }
  if (isNull) {
    setMessage("step %s%s null_data failed in program %s", label.c_str(), sep, _program);
    return false;
  }
  // Only the first 500 characters are split, and featureList keeps at most four names of them.
  if (text.size() > 500) text.resize(500);
  _features = featureList(text);
  for (size_t i = 0; i < _features.size(); ++i)
    log("%s: node=%ld=> feature[%zu]=%s.\n", _program, _node, i, _features[i].c_str());
  return true;
}

// missingMessage is a format with one %s, which is filled with the program name.
bool Step::catalogDirectory(const char* missingMessage) {
  _directory = kmx::vexoCatalogDirectory(_node, _db);
  if (_directory.empty()) {
    setMessage(missingMessage, _program);
    log("%s: node=%ld=> can't open _bestGetVexoDataPath!\n", _program, _node);
    return false;
  }
  return true;
}

// For catalog Q1 and feature ZvColorFeatureClass this gives "<directory>/ColorFeF.Q1". An unknown
// feature gives an empty string.
std::string Step::fileName(const std::string& feature) const {
  const char* prefix = featurePrefix(feature);
  if (!prefix) return std::string();
  return _directory + "/" + prefix + _catalog;
}

// The FeatIdx file is always first. Features that map to no prefix are skipped, and a name is
// dropped as a duplicate only when it equals the index file's name.
std::vector<std::string> Step::catalogFiles() const {
  std::vector<std::string> files{fileName("FeatIdx")};
  for (const std::string& f : _features) {
    const std::string name = fileName(f);
    if (!name.empty() && name != files.front()) files.push_back(name);
  }
  return files;
}

void Step::setMessage(const char* format, ...) {
  // Messages longer than 1199 characters are cut by vsnprintf.
  char buf[1200];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  _message = buf;
}

void Step::log(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vlogf(_log, format, ap);
  va_end(ap);
}

// The SQL code is returned as a short. The node is copied into a local int32_t because bindLong
// binds its address, which must stay valid until execute below. The status is capped at 240
// characters.
short Step::writeStatus(const std::string& text) {
  Statement st(_dbc);
  int32_t node = static_cast<int32_t>(_node);
  // The status is a parameter too: a message may carry a file name.
  std::string status = text.substr(0, 240);
  SQLRETURN r = st.prepare("INSERT INTO TAVOSYS.NODESTATUS VALUES(?,?)");
  if (r != SQL_SUCCESS) {
    log("%s: node=%ld=> %s FAILED!\n", _program, _node, "SQLPrepare");
    return r;
  }
  r = st.bindLong(1, &node);
  if (r == SQL_SUCCESS) r = st.bindText(2, status);
  if (r != SQL_SUCCESS) {
    log("%s: node=%ld=> %s FAILED!\n", _program, _node, "SQLBindParameter 1 in insert_into_status");
    return r;
  }
  r = st.execute();
  log("%s: node=%ld=> %s, rc=%d\n", _program, _node, status.c_str(), r);
  if (r != SQL_SUCCESS) cliCheckError(SQL_NULL_HENV, SQL_NULL_HDBC, st.h(), r, _log);
  return r;
}

// Test stop: with RQLMMREDISTPAUSE naming a directory that holds a file named after this step
// ("mkdbm", "collect", "ahandle", "rhandle"), the step, its work done, writes
// "<step>.<node>.paused" there and waits before its status row until that file is removed, so
// that a test can end the database server at that point of a batch. Unset, as in production,
// it does nothing.
void Step::pauseForTest() {
  const char* dir = std::getenv("RQLMMREDISTPAUSE");
  // Nothing happens unless the variable is set and non-empty.
  if (!dir || !*dir) return;
  const std::string hold = std::string(dir) + "/" + _program;
  struct stat st;
  // The step pauses only while a file named after the program exists in that directory.
  if (::stat(hold.c_str(), &st) != 0) return;
  const std::string marker = hold + "." + std::to_string(_node) + ".paused";
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  log("%s: node=%ld=> paused by %s\n", _program, _node, hold.c_str());
  while (::stat(hold.c_str(), &st) == 0) ::usleep(10000);
  ::unlink(marker.c_str());
}

// The test pause comes before the status row is written. A failed insert only sets the message;
// the connection is ended either way. The handles are then nulled so nothing uses them again. The
// result is cliTerminate's code.
short Step::succeed(const char* text) {
  pauseForTest();
  label = text;
  if (writeStatus(text) != SQL_SUCCESS) {
    setMessage("step %s failed in program %s", "insert nodenum and error message in TAVOSYS.NODESTATUS",
               _program);
  }
  const SQLRETURN r = cliTerminate(_env, _dbc, _log);
  _env = SQL_NULL_HENV;
  _dbc = SQL_NULL_HDBC;
  log("%s:  node=%ld=> completed sucessfully !!!\n", _program, _node);
  return r;
}

// sql_err_done writes "ERROR: " plus the current message as this node's status and ends the
// connection. err receives text only when that insert fails, and it is not read here. The handles
// are nulled afterwards.
short Step::fail() {
  char err[1200] = {0};
  const SQLRETURN r = sql_err_done(SQL_NULL_HSTMT, _env, _dbc, _message.c_str(), err, _node, _program, _log);
  _env = SQL_NULL_HENV;
  _dbc = SQL_NULL_HDBC;
  return r;
}

// This is for a step call that returned rc: the code is logged, and label names the step in the
// stored message.
short Step::failStep(SQLRETURN rc) {
  log("%s: node=%ld=> %s FAILED! rc=%d\n", _program, _node, label.c_str(), rc);
  setMessage("step %s failed in program %s", label.c_str(), _program);
  return fail();
}

}  // namespace kmx::redist

// ---- the exported helpers ---------------------------------------------------------------------

using kmx::redist::logf;

// Drains the pending diagnostic records for the given handles, writing one log block each, until
// SQLError stops returning success.
void cliPrintError(SQLHENV henv, SQLHDBC hdbc, SQLHSTMT hstmt, FILE* fp) {
  SQLCHAR state[SQL_SQLSTATE_SIZE + 1];
  SQLCHAR text[SQL_MAX_MESSAGE_LENGTH + 1];
  SQLINTEGER native = 0;
  SQLSMALLINT len = 0;
  while (SQLError(henv, hdbc, hstmt, state, &native, text, sizeof text, &len) == SQL_SUCCESS) {
    logf(fp, "\n **** CLI ERROR *****\n");
    logf(fp, "         SQLSTATE: %s\n", reinterpret_cast<char*>(state));
    logf(fp, "Native Error Code: %ld\n", static_cast<long>(native));
    logf(fp, "%s \n", reinterpret_cast<char*>(text));
  }
}

// Diagnostics are logged for every code but SQL_SUCCESS. A rollback follows SQL_ERROR,
// SQL_INVALID_HANDLE and unknown codes. frc is returned unchanged so calls can be wrapped. With
// both handles null no rollback is tried, and it counts as successful.
SQLRETURN cliCheckError(SQLHENV henv, SQLHDBC hdbc, SQLHSTMT hstmt, SQLRETURN frc, FILE* fp) {
  auto rollback = [&] {
    if (henv == SQL_NULL_HENV && hdbc == SQL_NULL_HDBC) return SQL_SUCCESS;
    return static_cast<int>(SQLTransact(henv, hdbc, SQL_ROLLBACK));
  };
  switch (frc) {
    case SQL_SUCCESS:
      break;
    case SQL_SUCCESS_WITH_INFO:
      cliPrintError(henv, hdbc, hstmt, fp);
      break;
    case SQL_NO_DATA_FOUND:
      cliPrintError(henv, hdbc, hstmt, fp);
      logf(fp, "\n ** No Data Found ** \n");
      break;
    case SQL_ERROR:
    case SQL_INVALID_HANDLE:
      cliPrintError(henv, hdbc, hstmt, fp);
      logf(fp, "\n ** FATAL ERROR, Attempting to rollback transaction **\n");
      logf(fp, rollback() != SQL_SUCCESS ? "Rollback Failed, Exiting application\n"
                                         : "Rollback Successful, Exiting application\n");
      break;
    default:
      cliPrintError(henv, hdbc, hstmt, fp);
      logf(fp, "\n ** Invalid Return Code ** \n");
      logf(fp, " ** Attempting to rollback transaction **\n");
      rollback();
      break;
  }
  return frc;
}

// The environment is allocated, then the connection, then it connects. A null or empty uid
// connects with no user and no password, and pwd is passed only together with a user. If the
// connect fails, both handles remain allocated.
SQLRETURN cliInitialize(SQLHENV* henv, SQLHDBC* hdbc, const char* server, const char* uid, const char* pwd,
                        FILE* fp) {
  SQLRETURN r = SQLAllocEnv(henv);
  if (r != SQL_SUCCESS) return r;
  r = SQLAllocConnect(*henv, hdbc);
  if (r != SQL_SUCCESS) return cliCheckError(*henv, SQL_NULL_HDBC, SQL_NULL_HSTMT, r, fp);
  const bool withUser = uid && *uid;
  r = SQLConnect(*hdbc, reinterpret_cast<SQLCHAR*>(const_cast<char*>(server)), SQL_NTS,
                 withUser ? reinterpret_cast<SQLCHAR*>(const_cast<char*>(uid)) : nullptr,
                 withUser ? SQL_NTS : 0,
                 withUser && pwd ? reinterpret_cast<SQLCHAR*>(const_cast<char*>(pwd)) : nullptr,
                 withUser && pwd ? SQL_NTS : 0);
  if (r != SQL_SUCCESS) cliPrintError(*henv, *hdbc, SQL_NULL_HSTMT, fp);
  return r;
}

// Disconnects and frees the connection, then frees the environment. Errors along the way are only
// logged. The result is that of freeing the environment, or SQL_SUCCESS when it is null.
SQLRETURN cliTerminate(SQLHENV henv, SQLHDBC hdbc, FILE* fp) {
  if (hdbc != SQL_NULL_HDBC) {
    SQLRETURN r = SQLDisconnect(hdbc);
    if (r != SQL_SUCCESS) cliPrintError(henv, hdbc, SQL_NULL_HSTMT, fp);
    r = SQLFreeConnect(hdbc);
    if (r != SQL_SUCCESS) cliPrintError(henv, SQL_NULL_HDBC, SQL_NULL_HSTMT, fp);
  }
  if (henv == SQL_NULL_HENV) return SQL_SUCCESS;
  const SQLRETURN r = SQLFreeEnv(henv);
  if (r != SQL_SUCCESS) cliPrintError(henv, SQL_NULL_HDBC, SQL_NULL_HSTMT, fp);
  return r;
}

// Any cursor on hstmt is closed first. With a connection, the status is inserted on a statement of
// its own. errorMsgText, when given, must hold 1125 bytes and is filled only when the insert runs
// and fails. The connection is always ended, and cliTerminate's code is returned.
SQLRETURN sql_err_done(SQLHSTMT hstmt, SQLHENV henv, SQLHDBC hdbc, const char* err_msg, char* errorMsgText,
                       long nodenum, const char* program, FILE* fp) {
  if (hstmt != SQL_NULL_HSTMT) SQLFreeStmt(hstmt, SQL_CLOSE);
  const char* label = "insert nodenum and error message in TAVOSYS.NODESTATUS";
  if (hdbc != SQL_NULL_HDBC) {
    // The cap of 240 includes the seven characters of "ERROR: ", which leaves 233 for the message.
    const std::string status = (std::string("ERROR: ") + (err_msg ? err_msg : "")).substr(0, 240);
    int32_t node = static_cast<int32_t>(nodenum);
    SQLINTEGER len = static_cast<SQLINTEGER>(status.size());
    SQLHSTMT st = SQL_NULL_HSTMT;
    SQLRETURN r = SQLAllocStmt(hdbc, &st);
    if (r == SQL_SUCCESS)
      r = SQLPrepare(
          st, reinterpret_cast<SQLCHAR*>(const_cast<char*>("INSERT INTO TAVOSYS.NODESTATUS VALUES(?,?)")),
          SQL_NTS);
    if (r != SQL_SUCCESS) {
      logf(fp, "%s: node=%ld=> %s FAILED!\n", program, nodenum, "SQLPrepare");
    } else {
      r = SQLBindParameter(st, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &node, 0, nullptr);
      if (r == SQL_SUCCESS)
        r = SQLBindParameter(st, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, static_cast<SQLUINTEGER>(len),
                             0, const_cast<char*>(status.c_str()), len, &len);
      if (r != SQL_SUCCESS) {
        logf(fp, "%s: node=%ld=> %s FAILED!\n", program, nodenum, "SQLBindParameter 1 in insert_into_status");
      } else {
        r = SQLExecute(st);
        logf(fp, "%s: node=%ld=> %s, rc=%d\n", program, nodenum, status.c_str(), r);
        if (r != SQL_SUCCESS && errorMsgText)
          std::snprintf(errorMsgText, 1125, "step %s failed in program %s", label, program);
      }
    }
    if (st != SQL_NULL_HSTMT) SQLFreeStmt(st, SQL_DROP);
  }
  const SQLRETURN r = cliTerminate(henv, hdbc, fp);
  logf(fp, "%s: node=%ld=> failed\n", program, nodenum);
  return r;
}
