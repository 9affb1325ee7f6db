// redist_int.h: what the steps (kmxrdnod) and the driver (kmxrdist) of redistribution share:
// names of catalog files and handles, the logs, and the step frame.
#ifndef KMX_REDIST_REDIST_INT_H
#define KMX_REDIST_REDIST_INT_H

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kmxvexo.h"
#include "kmxvexodir.h"
#include "rqlcli.h"

namespace kmx::redist {

// The node field of a media handle (kmxvexodir.h).
constexpr size_t kNodeOffset = kmx::kVexoHandleNodeOffset;
constexpr size_t kNodeWidth = kmx::kVexoHandleNodeWidth;

// The text up to its first blank.
std::string cutAtBlank(const char* s);
// A database name as the steps use it: the first 8 characters, cut at the first blank, upper
// case.
std::string databaseName(const char* dbname);
// The node a handle names (vexoHandleNode): 0 for a blank field, -1 when the handle is too
// short or its field is no number.
long handleNode(const std::string& handle);
// The handle with node written into its node field, left-aligned and blank-padded; the
// handle unchanged when it is too short or node does not fit four digits.
std::string withNode(const std::string& handle, long node);
// The file prefix of a feature class name ("ColorFeF." and so on; "FeatIdx." for a name
// holding "FeatIdx"); null for a name of no catalogued class.
const char* featurePrefix(const std::string& name);
// The feature list of a ZVFEATURES text: names separated by blanks, at most four.
std::vector<std::string> featureList(const std::string& text);

// Opens the log name of the redistribution directory for writing (emptied), else the file of
// that name in the instance's log directory. Opened without following a final link and only
// when it is a regular file. Null when neither opens; *noPath set when the redistribution
// directory could not be named at all.
FILE* openStepLog(const char* name, bool append, bool* noPath);
// The redistribution directory (<instance path>/<instance>/kmx/redist), with make made (0750) when
// missing (the driver does; the steps only use it); empty when it cannot be named.
std::string redistDirectory(bool make);
// The same for a file of the instance's log directory only: the extender's data path, else
// the redistribution directory.
FILE* openLogDirectoryFile(const char* name, bool append);
// Opens path for writing without following a final link, checked to be a regular file.
FILE* openRegularForWrite(const std::string& path, bool append);

// printf into fp when it is open, flushed at once (a crash keeps what was logged).
void logf(FILE* fp, const char* format, ...) __attribute__((format(printf, 2, 3)));
void vlogf(FILE* fp, const char* format, va_list ap);

// One statement on a connection: the handle freed at the end of the scope.
class Statement {
 public:
  explicit Statement(SQLHDBC dbc);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  SQLHSTMT h() const noexcept { return _h; }
  // Prepares text and binds the parameters in order: strings (null: SQL NULL) and 32-bit
  // integers, any number of them. A string is copied; the integers must live until execute.
  SQLRETURN prepare(const std::string& text);
  SQLRETURN bindText(SQLUSMALLINT n, const std::string& value);
  SQLRETURN bindLong(SQLUSMALLINT n, int32_t* value);
  SQLRETURN bindBytes(SQLUSMALLINT n, const void* data, SQLINTEGER* length);
  SQLRETURN execute();
  SQLRETURN fetch();
  SQLRETURN close();
  // The column as text (trailing blanks kept); *isNull set for SQL NULL.
  SQLRETURN getText(SQLUSMALLINT col, std::string* out, bool* isNull);
  SQLRETURN getLong(SQLUSMALLINT col, int32_t* out, bool* isNull);
  SQLRETURN getBytes(SQLUSMALLINT col, std::vector<unsigned char>* out, size_t expected, bool* isNull);

 private:
  SQLHSTMT _h = SQL_NULL_HSTMT;
  std::deque<std::string> _texts;
  std::deque<SQLINTEGER> _lengths;
};

// The frame the four steps share: arguments, log, connection, feature list, catalog files and
// the status row.
class Step {
 public:
  // logName "collect.log" and so on; program the name logged and put into messages.
  Step(const char* program, const char* logName, const char* noden, const char* dbname, const char* catname);
  ~Step();
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;

  // The common start: log, connection, feature list. False with *result the step's result
  // (-7 without a log, else the failure exit's) when one of them failed.
  bool begin(bool colonForm, short* result);
  // Opens the log; false (the step returns -7) when none opens.
  bool openLog();
  // Connects as the request server's updatable role, automatic commit on.
  bool connect();
  // Reads the catalog's feature list into features(); false after setting the message.
  bool readFeatures(bool colonForm);
  // The node's catalog directory (made when missing); false after setting the message.
  bool catalogDirectory(const char* missingMessage);
  // directory/prefix + catalog name; empty for a name of no catalogued class.
  std::string fileName(const std::string& feature) const;
  // The catalog's files in the directory: the index file and the class file of each feature.
  std::vector<std::string> catalogFiles() const;

  // Success end: the status row with text, the connection terminated.
  short succeed(const char* text);
  // Failure exit: the row "ERROR: " + message(), the connection terminated.
  short fail();
  // The generic message "step %s failed in program %s" with the label.
  short failStep(SQLRETURN rc = SQL_ERROR);
  void setMessage(const char* format, ...) __attribute__((format(printf, 2, 3)));

  void log(const char* format, ...) __attribute__((format(printf, 2, 3)));
  FILE* logFile() const noexcept { return _log; }
  SQLHDBC dbc() const noexcept { return _dbc; }
  long node() const noexcept { return _node; }
  const char* program() const noexcept { return _program; }
  const std::string& db() const noexcept { return _db; }
  const std::string& catalog() const noexcept { return _catalog; }
  const std::string& catalogAsPassed() const noexcept { return _catalogAsPassed; }
  const std::string& directory() const noexcept { return _directory; }
  const std::vector<std::string>& features() const noexcept { return _features; }
  std::vector<std::string>& features() noexcept { return _features; }
  std::string label;

 private:
  void pauseForTest();
  short writeStatus(const std::string& text);

  const char* _program;
  const char* _logName;
  long _node = 0;
  std::string _db;
  std::string _catalog;
  std::string _catalogAsPassed;
  std::string _directory;
  std::string _message;
  std::vector<std::string> _features;
  FILE* _log = nullptr;
  SQLHENV _env = SQL_NULL_HENV;
  SQLHDBC _dbc = SQL_NULL_HDBC;
};

// The global information (per-class counters and statistics) of catalogName in directory,
// through one engine connection and one catalog object opened at the first count and kept
// until the end of the scope: a step that counts every record of its run connects once.
// The information itself is read from and written to the catalog's index file at each count.
// The connection is the engine's process-wide one: nothing else in the process may get or
// destroy it while the counter is open (a catalog is made before, not during, a counter's life).
class CatalogCounter {
 public:
  CatalogCounter(std::string catalogName, std::string directory, FILE* fp);
  ~CatalogCounter();
  CatalogCounter(const CatalogCounter&) = delete;
  CatalogCounter& operator=(const CatalogCounter&) = delete;
  // Counts records in (insert) or out: one per entry of classes, through the record bytes
  // records[i] when given; with no classes, one for every class of the catalog's list. 0 or
  // the failing result (an engine that did not open is tried again at the next count).
  int16_t count(const std::vector<std::string>& classes, const std::vector<const std::string*>& records,
                bool insert);

 private:
  struct Engine;
  std::string _catalogName;
  std::string _directory;
  FILE* _fp;
  std::unique_ptr<Engine> _engine;
};

// One count through a counter of its own (the engine connected for this count only).
int16_t countRecords(const char* catalogName, const char* directory, const std::vector<std::string>& classes,
                     const std::vector<const std::string*>& records, bool insert, FILE* fp);

// How a catalog's table file (a class file or the catalog index) opened. A class's table is made
// by its first record: a file that does not exist (ENOENT) is a class that holds no record there,
// never a failure; anything else that does not open (no access, no regular file, a damaged file)
// is a failure that names the file and the reason.
enum class TableFile { opened, absent, failed };

// Opens the table file path through the file layer with flags. absent (nothing opened or made)
// when it does not exist and flags do not hold O_CREAT; failed with *why ("the table file "path"
// cannot be opened: " and the reason: the system's text for the error, or the engine's account
// of a damaged file) when it exists but does not open, or is no regular file.
TableFile openTableFile(const std::string& path, int flags, DbFileType** db, std::string* why);

// The class files of a catalog directory as a step's run changes them: each file opened at
// its first use and kept open, its changed pages written out after every change (as closing
// it would; see CatalogRun for when the disk is waited for), all closed at the end of the
// scope. The caller holds the directory's exclusive lock
// (VexoCatalogFileLock) for as long as files are open: the file layer keeps pages in memory,
// so no other process may change a file between two of the run's changes.
class ClassFiles {
 public:
  explicit ClassFiles(int flags) : _flags(flags) {}
  ~ClassFiles();
  ClassFiles(const ClassFiles&) = delete;
  ClassFiles& operator=(const ClassFiles&) = delete;
  // The open file of path; null when it does not open, *rc the open's result.
  DbFileType* open(const std::string& path, int* rc);
  // The open file of path in *db (openTableFile): absent, without *db, when it does not exist
  // and the files are not opened with O_CREAT; failed with *why.
  TableFile open(const std::string& path, DbFileType** db, std::string* why);
  // Writes the file's changed pages out of the process (to disk when no CatalogRun lives): 0,
  // else -1.
  static int sync(DbFileType* db);
  // Closes every file: 0, else the last failing result.
  int closeAll();
  // Reads the record stored under handle (the key with its terminating zero, as records are
  // stored) into *record: true when there is one.
  static bool find(DbFileType* db, const std::string& handle, std::string* record);

 private:
  int _flags;
  std::map<std::string, DbFileType*> _files;
};

// What the add and delete steps hold for their run from the first record on: the
// directory's exclusive lock, the class files and the counter (members destroyed in reverse:
// counter, files, then the lock).
//
// While a run lives, the file layer's syncs write the changed pages of a file out of the
// process (so that a step killed at any point leaves whole records in the files, as before)
// without waiting for the disk each time; close() closes the files and then syncs the
// catalog's files (catalogFiles) to disk once, before the step reports success: the records
// are on disk before the driver commits anything that relies on them.
struct CatalogRun {
  explicit CatalogRun(int flags);
  ~CatalogRun();
  CatalogRun(const CatalogRun&) = delete;
  CatalogRun& operator=(const CatalogRun&) = delete;
  std::unique_ptr<kmx::VexoCatalogFileLock> lock;
  ClassFiles files;
  std::unique_ptr<CatalogCounter> counter;
  // The catalog's files the run may change (index and class files), synced by close().
  std::vector<std::string> catalogFiles;
  // The end of the run: counter released, files closed and synced, lock released. 0, else the
  // failing close's result, or -1 when a file could not be synced.
  int close();

 private:
  bool _closed = false;
  int _closeRc = 0;
};

// Syncs each existing regular file of paths to disk: 0, else -1 (a missing file is skipped).
int syncFiles(const std::vector<std::string>& paths);

// Connects dbc, inside the database server during the CALL, to a session of the procedure's
// own (SQLConnectProcedureSession): the caller's authorization id, automatic commit off, real
// COMMIT and ROLLBACK.
SQLRETURN openProcedureSession(SQLHDBC dbc);

// The copy of mkdbm: makes to hold the bytes of from, writing only the pages where they differ,
// then cuts it to from's length and syncs it. buf and old are the two buffers of one block each
// (of equal size). 0; 1 when from does not exist (ENOENT); -1 when to cannot be opened or is no
// regular file; -2 when a block was not read or written whole or the sync failed; -3 when from
// exists but cannot be opened or is no regular file. *reason (when given) receives why a copy
// failed: the system's text for the error, or what was wrong with the file.
int copyCatalogFile(const std::string& from, const std::string& to, std::vector<char>& buf,
                    std::vector<char>& old, std::string* reason = nullptr);

}  // namespace kmx::redist

#endif
