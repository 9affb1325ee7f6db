// catalog.cpp: shot catalog tables, opening a video by its media handle, and the
// storyboard as catalog rows.
//
// Divided into: names and handles (the catalog's table and view, shot handles, media
// handles); the statement runner over the call-level interface with the error recording
// (check_error); the representative-frame image; the exported catalog functions;
// DBvOpenHandle; DBvBuildStoryboardTable.
//
// Every value goes into a statement as a parameter. The only names formatted into
// statement texts are the catalog's table and view (from a catalog name that must be an
// ordinary identifier) and the user table and column decoded from a media handle (each an
// ordinary identifier), checked before any statement is built.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "convert_int.h"
#include "kmxbrpc.h"
#include "kmximage.h"
#include "kmxshot.h"
#include "kmxvideo.h"

// published: the environment handle of the statements' commits and rollbacks, set by the
// application (null otherwise)
SQLHENV henv = SQL_NULL_HENV;

namespace kmx::shot {
namespace {

constexpr int kMaxMessage = 1025;
constexpr int kCommentBuffer = 32700;  // a shot's comment on insert
constexpr size_t kSetComment = 253;    // characters a comment update keeps
constexpr int kDuplicateKey = -803;
constexpr int kHandleAttempts = 20;

// ---- names and handles ----

struct CatalogNames {
  std::string table, view;
};

// Thrown after a failure was recorded as the video client's last error; the edge returns code.
struct Recorded {
  int32_t code;
};

void record(int32_t sqlcode, const std::string& text) { _dbvPutError(sqlcode, text.c_str()); }

CatalogNames catalogNames(const char* name) {
  const std::string n = name ? name : "";
  if (!kmx::nbase::isOrdinaryIdentifier(n)) {
    record(DBV_RC_FAILED, "shot catalog name \"" + n + "\" is not an ordinary identifier");
    throw Recorded{DBV_RC_FAILED};
  }
  const std::string cut = n.substr(0, 16);
  return {"TAVOSYS.ST" + cut, "TAVOSYS.SV" + cut};
}

// "%8d:%8d:%8d:%8d": the time cut to 16 bits, a pseudo-random number, start and end.
std::string BuildShotHandle(uint32_t start, uint32_t end) {
  static std::mutex lock;
  static std::mt19937 rng(static_cast<uint32_t>(std::time(nullptr)) ^
                          (static_cast<uint32_t>(::getpid()) << 16));
  int32_t random;
  {
    const std::lock_guard<std::mutex> hold(lock);
    random = static_cast<int32_t>(rng() % 100000000u);
  }
  char h[64];
  std::snprintf(h, sizeof h, "%8d:%8d:%8d:%8d", static_cast<int16_t>(std::time(nullptr)), random,
                static_cast<int32_t>(start), static_cast<int32_t>(end));
  return h;
}

struct HandleParts {
  std::string column, schema, name;
  std::string table() const { return schema + "." + name; }
};

// The column and user table of a media handle (':' at the layout's separators, each field
// cut at its first blank); false when it is no handle or a name is no ordinary identifier.
bool DecodeHandle(const char* handle, HandleParts& out) {
  if (!handle) return false;
  const std::string h(handle, ::strnlen(handle, 256));
  for (size_t p : {33, 52, 65, 74, 83, 94, 103, 122, 143})
    if (h.size() <= p || h[p] != ':') return false;
  auto field = [&](size_t from, size_t to) {
    const std::string f = h.substr(from, to - from + 1);
    return f.substr(0, f.find(' '));
  };
  out.column = field(14, 31);
  out.schema = field(95, 102);
  out.name = field(104, 121);
  return kmx::nbase::isOrdinaryIdentifier(out.column) && kmx::nbase::isOrdinaryIdentifier(out.schema) &&
         kmx::nbase::isOrdinaryIdentifier(out.name);
}

// ---- statements ----

// After a failed call: the statement's (or connection's) SQLSTATE, native error and message
// become the video client's last error, and the connection is rolled back. The native
// error and the SQLSTATE are handed back.
int32_t check_error(SQLHDBC dbc, SQLHSTMT stmt, std::string* sqlstate = nullptr) {
  SQLCHAR state[6] = {};
  SQLINTEGER native = 0;
  SQLCHAR msg[kMaxMessage] = {};
  SQLSMALLINT len = 0;
  if (SQLError(henv, dbc, stmt, state, &native, msg, kMaxMessage, &len) != SQL_SUCCESS && native == 0)
    native = DBV_RC_FAILED;
  record(native, reinterpret_cast<const char*>(msg));
  SQLTransact(henv, dbc, SQL_ROLLBACK);
  if (sqlstate) *sqlstate = reinterpret_cast<const char*>(state);
  return native;
}

// One statement on the application's connection: prepare, bind, execute, fetch, drop.
class Statement {
 public:
  explicit Statement(SQLHDBC dbc) : dbc_(dbc) {
    if (SQLAllocStmt(dbc, &h_) != SQL_SUCCESS) fail(SQL_NULL_HSTMT);
  }
  ~Statement() {
    if (h_ != SQL_NULL_HSTMT) SQLFreeStmt(h_, SQL_DROP);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& prepare(const std::string& sql) {
    check(SQLPrepare(h_, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS));
    return *this;
  }
  // Text parameter (null: SQL NULL); buffers stay alive with the statement.
  Statement& text(SQLUSMALLINT i, const char* value, SQLSMALLINT sqlType = SQL_VARCHAR, size_t room = 0) {
    std::string& b = keep(value ? value : "");
    if (room && b.size() > room) b.resize(room);
    SQLINTEGER& ind = indicator(value ? static_cast<SQLINTEGER>(b.size()) : SQL_NULL_DATA);
    check(SQLBindParameter(h_, i, SQL_PARAM_INPUT, SQL_C_CHAR, sqlType,
                           static_cast<SQLUINTEGER>(room ? room : std::max<size_t>(b.size(), 1)), 0, b.data(),
                           static_cast<SQLINTEGER>(b.size()), &ind));
    return *this;
  }
  Statement& integer(SQLUSMALLINT i, int32_t value) {
    ints_.push_back(std::make_unique<SQLINTEGER>(value));
    check(SQLBindParameter(h_, i, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, ints_.back().get(), 0,
                           nullptr));
    return *this;
  }
  Statement& blob(SQLUSMALLINT i, const unsigned char* data, size_t n) {
    SQLINTEGER& ind = indicator(static_cast<SQLINTEGER>(n));
    check(SQLBindParameter(h_, i, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_BLOB, static_cast<SQLUINTEGER>(n), 0,
                           const_cast<unsigned char*>(data), static_cast<SQLINTEGER>(n), &ind));
    return *this;
  }
  Statement& execute() {
    check(SQLExecute(h_));
    return *this;
  }
  void direct(const std::string& sql) {
    check(SQLExecDirect(h_, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS));
  }
  // false when there is no row.
  bool fetch() {
    const SQLRETURN rc = SQLFetch(h_);
    if (rc == SQL_NO_DATA_FOUND) return false;
    check(rc);
    return true;
  }
  std::string column(SQLUSMALLINT i, size_t room, bool* isNull = nullptr) {
    std::vector<char> buf(room + 1);
    SQLINTEGER len = 0;
    check(SQLGetData(h_, i, SQL_C_CHAR, buf.data(), static_cast<SQLINTEGER>(buf.size()), &len));
    if (isNull) *isNull = len == SQL_NULL_DATA;
    return len == SQL_NULL_DATA ? std::string() : std::string(buf.data());
  }
  int32_t number(SQLUSMALLINT i) {
    SQLINTEGER v = 0, len = 0;
    check(SQLGetData(h_, i, SQL_C_LONG, &v, sizeof v, &len));
    return v;
  }
  SQLHSTMT handle() const { return h_; }
  void check(SQLRETURN rc) {
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) fail(h_);
  }

 private:
  [[noreturn]] void fail(SQLHSTMT h) {
    std::string state;
    const int32_t native = check_error(dbc_, h, &state);
    throw SqlFailure{native, state};
  }
  std::string& keep(std::string v) {
    texts_.push_back(std::make_unique<std::string>(std::move(v)));
    return *texts_.back();
  }
  SQLINTEGER& indicator(SQLINTEGER v) {
    ints_.push_back(std::make_unique<SQLINTEGER>(v));
    return *ints_.back();
  }

 public:
  struct SqlFailure {
    int32_t native;
    std::string sqlstate;
  };

 private:
  SQLHDBC dbc_;
  SQLHSTMT h_ = SQL_NULL_HSTMT;
  std::vector<std::unique_ptr<std::string>> texts_;
  std::vector<std::unique_ptr<SQLINTEGER>> ints_;
};

void commit(SQLHDBC dbc) {
  if (SQLTransact(henv, dbc, SQL_COMMIT) != SQL_SUCCESS) {
    check_error(dbc, SQL_NULL_HSTMT);
    throw Recorded{DBV_RC_FAILED};
  }
}

// Runs one statement text without parameters and commits.
void runAndCommit(SQLHDBC dbc, const std::string& sql) {
  {
    Statement s(dbc);
    s.direct(sql);
  }
  commit(dbc);
}

// Runs fn and turns its outcome into the result code: recorded failures their code, SQL
// failures -13501, memory -13502.
template <typename Fn>
int32_t edge(Fn&& fn) noexcept {
  try {
    return fn();
  } catch (const Recorded& r) {
    return r.code;
  } catch (const Statement::SqlFailure&) {
    return DBV_RC_FAILED;
  } catch (const std::bad_alloc&) {
    return DBV_RC_NO_MEMORY;
  } catch (...) {
    return DBV_RC_FAILED;
  }
}

// ---- the representative-frame image ----

// The frame's planes as a BMP made by the image converter.
std::vector<unsigned char> frameBmp(const DBvFrameData& fd, uint32_t dx, uint32_t dy) {
  std::vector<unsigned char> rgb(size_t{dx} * dy * 3);
  if (const int32_t rc = DBvFrameDataTo24BitRGB(rgb.data(), &fd, dx, dy); rc != 0) throw Recorded{rc};
  // Rows of a BMP are padded to 4 bytes: room for the padding beyond the header.
  std::vector<unsigned char> bmp(rgb.size() + 26 + size_t{dy} * 3);
  uint32_t len = static_cast<uint32_t>(bmp.size());
  char parms[96];
  std::snprintf(parms, sizeof parms, "-e VELLORAN_WIDTH=%d:VELLORAN_HEIGHT=%d -i irw -o bmp",
                static_cast<int>(dx), static_cast<int>(dy));
  if (convert(parms, rgb.data(), rgb.size(), bmp.data(), &len) != 0 || len == 0) {
    record(DBV_RC_FAILED, "the frame could not be converted into a BMP image");
    throw Recorded{DBV_RC_FAILED};
  }
  bmp.resize(len);
  return bmp;
}

const char* const kImageOnInsert =
    "tavosys.rqlimage(CURRENT SERVER,cast(? as BLOB(2G)),'BMP',1,cast(NULL as LONG VARCHAR),cast(NULL as "
    "LONG "
    "VARCHAR))";
const char* const kImageOnUpdate =
    "tavosys.rqlimage(CURRENT SERVER,cast(? as BLOB(2M)),'BMP',1,cast(NULL as LONG VARCHAR),cast(NULL as "
    "LONG "
    "VARCHAR))";
const char* const kImageOfKeyFrame =
    "tavosys.rqlimage(CURRENT SERVER,cast(? as BLOB(2M)),'BMP',cast(NULL as LONG VARCHAR),cast(NULL as LONG "
    "VARCHAR))";

// Inserts with a new shot handle, again with another when the handle is taken.
template <typename Insert>
std::string insertWithNewHandle(uint32_t start, uint32_t end, Insert&& insert) {
  for (int attempt = 1;; ++attempt) {
    const std::string handle = BuildShotHandle(start, end);
    try {
      insert(handle);
      return handle;
    } catch (const Statement::SqlFailure& f) {
      if (f.native != kDuplicateKey || attempt >= kHandleAttempts) throw;
    }
  }
}

// The key-frame row: a new shot handle, where the video comes from, the frames, the image.
void import_shot(SQLHDBC dbc, const std::string& table, const DBvIOType* v, uint32_t start, uint32_t end,
                 uint32_t rep, const std::vector<unsigned char>& bmp) {
  char sql[512];
  std::snprintf(sql, sizeof sql, "INSERT INTO %s           VALUES(?,?,?,?,?,%d,%d,%d,%s,' ')", table.c_str(),
                static_cast<int>(start), static_cast<int>(end), static_cast<int>(rep), kImageOfKeyFrame);
  const bool inDb = v->isInDb != 0;
  insertWithNewHandle(start, end, [&](const std::string& handle) {
    Statement s(dbc);
    s.prepare(sql)
        .text(1, handle.c_str(), SQL_CHAR, 36)
        .text(2, inDb ? v->vhandle : "")
        .text(3, inDb ? v->vtable : "")
        .text(4, inDb ? v->vcolumn : "")
        .text(5, inDb ? "" : v->vFile)
        .blob(6, bmp.data(), bmp.size())
        .execute();
  });
  commit(dbc);
}

void copyHandle(char* osh, const std::string& h) {
  std::memset(osh, 0, 36);
  std::memcpy(osh, h.data(), std::min<size_t>(h.size(), 35));
}

}  // namespace
}  // namespace kmx::shot

using namespace kmx::shot;

// ---- the catalog functions ----

extern "C" KMX_API int32_t DBvCreateShotCatalog(const char* catalogName, SQLHDBC hdbc) noexcept {
  return edge([&] {
    const CatalogNames n = catalogNames(catalogName);
    runAndCommit(
        hdbc,
        "CREATE TABLE " + n.table +
            "               (SHOTHANDLE    CHAR(36) NOT NULL PRIMARY KEY,                VIDEOHANDLE   "
            "VARCHAR(254),                VIDEOTABLE    VARCHAR(254),                VIDEOCOLUMN   "
            "VARCHAR(254),                VIDEOFILE     VARCHAR(254),                STARTFRAME    "
            "INTEGER,                ENDFRAME      INTEGER,                REPFRAME      INTEGER,          "
            "      REPFRAMEDATA  tavosys.rqlimage,                COMMENT       LONG VARCHAR)");
    // Enabling runs on the application's embedded-SQL connection; its failure is the image
    // client's last error, which becomes ours, and the new table goes again.
    int32_t rc = DBiEnableTable("", n.table.c_str());
    if (rc == 0) rc = DBiEnableColumn(n.table.c_str(), "REPFRAMEDATA");
    if (rc != 0) {
      int32_t code = 0;
      char msg[KMX_MEDIA_ERROR_SIZE] = {};
      DBiGetError(&code, msg);
      try {
        runAndCommit(hdbc, "DROP TABLE " + n.table);
      } catch (...) {
      }
      record(code ? code : rc, msg);
      return int32_t{DBV_RC_FAILED};
    }
    runAndCommit(hdbc, "CREATE VIEW " + n.view + " AS SELECT * FROM " + n.table);
    runAndCommit(hdbc, "GRANT select on " + n.view + " to PUBLIC");
    return int32_t{0};
  });
}

extern "C" KMX_API int32_t DBvDeleteShotCatalog(const char* catalogName, SQLHDBC hdbc) noexcept {
  return edge([&] {
    const CatalogNames n = catalogNames(catalogName);
    const int32_t rc = DBiDisableTable(n.table.c_str());
    if (rc != 0 && rc != -10201) return int32_t{DBV_RC_FAILED};
    bool viewMissing = false;
    try {
      runAndCommit(hdbc, "DROP VIEW " + n.view);
    } catch (const Statement::SqlFailure& f) {
      if (f.sqlstate != "S0002") throw;
      viewMissing = true;  // recorded; the table still goes
    }
    runAndCommit(hdbc, "DROP TABLE " + n.table);
    return viewMissing ? int32_t{DBV_RC_FAILED} : int32_t{0};
  });
}

extern "C" KMX_API int32_t DBvInsertShot(const char* catnm, DBvShotType* shot, DBvIOType* video, char* osh,
                                         SQLHDBC hdbc) noexcept {
  if (!shot || !video || !osh) return DBV_RC_FAILED;
  return edge([&] {
    const CatalogNames n = catalogNames(catnm);
    const std::vector<unsigned char> bmp = frameBmp(shot->fd, shot->dx, shot->dy);
    char sql[600];
    if (video->isInDb) {
      std::snprintf(
          sql, sizeof sql,
          "INSERT INTO %s ( SHOTHANDLE, VIDEOHANDLE, VIDEOTABLE, VIDEOCOLUMN, STARTFRAME, ENDFRAME, "
          "REPFRAME, REPFRAMEDATA, COMMENT ) VALUES(?,?,?,?,%d,%d,%d,%s,?)",
          n.view.c_str(), static_cast<int>(shot->startFrame), static_cast<int>(shot->endFrame),
          static_cast<int>(shot->repFrame), kImageOnInsert);
    } else {
      std::snprintf(
          sql, sizeof sql,
          "INSERT INTO %s (\t SHOTHANDLE, VIDEOFILE, STARTFRAME, ENDFRAME, \tREPFRAME, REPFRAMEDATA, "
          "COMMENT) VALUES(?,?,%d,%d,%d,%s,?)",
          n.view.c_str(), static_cast<int>(shot->startFrame), static_cast<int>(shot->endFrame),
          static_cast<int>(shot->repFrame), kImageOnInsert);
    }
    const std::string handle =
        insertWithNewHandle(shot->startFrame, shot->endFrame, [&](const std::string& h) {
          Statement s(hdbc);
          s.prepare(sql).text(1, h.c_str(), SQL_CHAR, 36);
          SQLUSMALLINT next = 2;
          if (video->isInDb) {
            s.text(2, video->vhandle).text(3, video->vtable).text(4, video->vcolumn);
            next = 5;
          } else {
            s.text(2, video->vFile);
            next = 3;
          }
          s.blob(next, bmp.data(), bmp.size());
          s.text(static_cast<SQLUSMALLINT>(next + 1), shot->comment, SQL_LONGVARCHAR, kCommentBuffer - 1)
              .execute();
        });
    commit(hdbc);
    copyHandle(osh, handle);
    return int32_t{0};
  });
}

extern "C" KMX_API int32_t DBvMergeShots(const char* catnm, const char* sh1, const char* sh2,
                                         SQLHDBC hdbc) noexcept {
  if (!sh1 || !sh2) return DBV_RC_FAILED;
  return edge([&] {
    const CatalogNames n = catalogNames(catnm);
    int32_t frames[2][2];
    const char* shots[2] = {sh1, sh2};
    for (int k = 0; k < 2; ++k) {
      Statement s(hdbc);
      s.prepare("SELECT STARTFRAME,ENDFRAME FROM " + n.view + " where SHOTHANDLE = ?")
          .text(1, shots[k], SQL_CHAR, 36)
          .execute();
      if (!s.fetch()) {
        record(100, "shot \"" + std::string(shots[k], ::strnlen(shots[k], 36)) + "\" is not in the catalog");
        SQLTransact(henv, hdbc, SQL_ROLLBACK);
        return int32_t{DBV_RC_FAILED};
      }
      frames[k][0] = s.number(1);
      frames[k][1] = s.number(2);
    }
    {
      Statement s(hdbc);
      s.prepare("DELETE FROM " + n.view + " WHERE SHOTHANDLE = ?").text(1, sh2, SQL_CHAR, 36).execute();
    }
    // The remaining row spans both shots, whichever came first.
    {
      Statement s(hdbc);
      s.prepare("UPDATE " + n.view +
                " SET STARTFRAME = ?, ENDFRAME = ? "
                " WHERE SHOTHANDLE = ?")
          .integer(1, std::min(frames[0][0], frames[1][0]))
          .integer(2, std::max(frames[0][1], frames[1][1]))
          .text(3, sh1, SQL_CHAR, 36)
          .execute();
    }
    commit(hdbc);
    return int32_t{0};
  });
}

extern "C" KMX_API int32_t DBvSetShotComment(const char* catnm, const char* osh, const char* nrem,
                                             SQLHDBC hdbc) noexcept {
  if (!osh) return DBV_RC_FAILED;
  return edge([&] {
    const CatalogNames n = catalogNames(catnm);
    Statement s(hdbc);
    s.prepare("UPDATE " + n.view +
              " SET COMMENT = ? "
              " WHERE SHOTHANDLE = ?")
        .text(1, nrem ? nrem : "", SQL_VARCHAR, kSetComment)
        .text(2, osh, SQL_CHAR, 36)
        .execute();
    commit(hdbc);
    return int32_t{0};
  });
}

extern "C" KMX_API int32_t DBvUpdateShot(const char* catnm, DBvShotType* shot, char* osh,
                                         SQLHDBC hdbc) noexcept {
  if (!shot || !osh) return DBV_RC_FAILED;
  return edge([&] {
    const CatalogNames n = catalogNames(catnm);
    const std::string old(osh, ::strnlen(osh, 36));
    const std::vector<unsigned char> bmp = frameBmp(shot->fd, shot->dx, shot->dy);
    const std::string handle =
        insertWithNewHandle(shot->startFrame, shot->endFrame, [&](const std::string& h) {
          Statement s(hdbc);
          s.prepare("UPDATE " + n.view +
                    " SET (SHOTHANDLE,STARTFRAME,ENDFRAME,REPFRAME) = "
                    " (?,?,?,?)"
                    " WHERE SHOTHANDLE = ?")
              .text(1, h.c_str(), SQL_CHAR, 36)
              .integer(2, static_cast<int32_t>(shot->startFrame))
              .integer(3, static_cast<int32_t>(shot->endFrame))
              .integer(4, static_cast<int32_t>(shot->repFrame))
              .text(5, old.c_str(), SQL_CHAR, 36)
              .execute();
        });
    commit(hdbc);
    {
      Statement s(hdbc);
      s.prepare("UPDATE " + n.view + " SET (REPFRAMEDATA) = (" + kImageOnUpdate + ") WHERE SHOTHANDLE = ?")
          .blob(1, bmp.data(), bmp.size())
          .text(2, handle.c_str(), SQL_CHAR, 36)
          .execute();
    }
    commit(hdbc);
    copyHandle(osh, handle);
    // The comment's own failure is recorded but does not change the result.
    if (shot->comment && *shot->comment) DBvSetShotComment(catnm, osh, shot->comment, hdbc);
    return int32_t{0};
  });
}

extern "C" KMX_API int32_t DBvDeleteShot(const char* catnm, const char* osh, SQLHDBC hdbc) noexcept {
  if (!osh) return DBV_RC_FAILED;
  return edge([&] {
    const CatalogNames n = catalogNames(catnm);
    Statement s(hdbc);
    s.prepare("DELETE FROM " + n.view + " WHERE SHOTHANDLE = ?").text(1, osh, SQL_CHAR, 36).execute();
    commit(hdbc);
    return int32_t{0};
  });
}

// ---- opening by handle ----

namespace {

// The stored file name of the object, or its content copied into a new temporary file.
int32_t videoFile(SQLHDBC hdbc, const char* handle, const HandleParts& p, std::string& file, bool& copied) {
  const std::string where = " from " + p.table() + " where cast(" + p.column + " as varchar(250))=?";
  std::string stored;
  {
    Statement s(hdbc);
    s.prepare("SELECT tavosys.filename(cast(? as tavosys.rqlvideo))" + where)
        .text(1, handle)
        .text(2, handle)
        .execute();
    if (s.fetch()) stored = s.column(1, 255);
  }
  commit(hdbc);
  copied = false;
  if (!stored.empty()) {
    unsigned char* real = nullptr;
    char state[6] = {}, msg[KMX_UDF_MSGTEXT_SIZE] = {};
    if (_bestResolveImportFile(reinterpret_cast<const unsigned char*>("RQLVIDEO"),
                               reinterpret_cast<const unsigned char*>(stored.c_str()), &real, state,
                               msg) == 0) {
      file = reinterpret_cast<char*>(real);
      std::free(real);
      return 0;
    }
  }
  unsigned char* temp = nullptr;
  char state[6] = {}, msg[KMX_UDF_MSGTEXT_SIZE] = {};
  if (const int16_t rc =
          _bestResolveTempFile(reinterpret_cast<const unsigned char*>("RQLVIDEO"), &temp, state, msg);
      rc != 0) {
    record(rc, msg);
    return rc;
  }
  file = reinterpret_cast<char*>(temp);
  std::free(temp);
  {
    Statement s(hdbc);
    s.prepare("SELECT tavosys.content(cast(? as tavosys.rqlvideo))" + where).text(1, handle).text(2, handle);
    std::vector<char> name(1024, 0);
    std::memcpy(name.data(), file.data(), std::min<size_t>(file.size(), name.size() - 1));
    SQLSMALLINT nameLen = static_cast<SQLSMALLINT>(file.size());
    SQLUINTEGER options = SQL_FILE_CREATE;
    SQLINTEGER written = 0, ind = 0;
    s.check(SQLBindFileToCol(s.handle(), 1, reinterpret_cast<SQLCHAR*>(name.data()), &nameLen, &options, 1024,
                             &written, &ind));
    s.execute();
    const bool row = s.fetch();
    if (!row || ind == SQL_NULL_DATA) {
      ::unlink(file.c_str());
      record(100, "the video has no content");
      SQLTransact(henv, hdbc, SQL_ROLLBACK);
      return DBV_RC_FAILED;
    }
  }
  commit(hdbc);
  copied = true;
  return 0;
}

}  // namespace

extern "C" KMX_API int32_t DBvOpenHandle(DBvIOType** video, const char* videoHandle, SQLHDBC hdbc) noexcept {
  if (!video) return DBV_RC_FAILED;
  *video = nullptr;
  HandleParts p;
  if (!DecodeHandle(videoHandle, p)) return DBV_RC_BAD_HANDLE;
  std::string file;
  bool copied = false;
  const int32_t rc = edge([&] { return videoFile(hdbc, videoHandle, p, file, copied); });
  if (rc != 0) return rc;
  DBvIOType* v = nullptr;
  if (const int32_t orc = DBvOpenFile(&v, file.c_str()); orc != 0) {
    // The video client's last error says which file and why.
    record(orc, std::string("the video cannot be opened: ") + DBvOpenFileError());
    DBvClose(v);
    if (copied) ::unlink(file.c_str());
    return orc;
  }
  v->isInDb = copied ? 1 : 0;
  std::snprintf(v->vhandle, sizeof v->vhandle, "%s", videoHandle);
  std::snprintf(v->vtable, sizeof v->vtable, "%s", p.table().c_str());
  std::snprintf(v->vcolumn, sizeof v->vcolumn, "%s", p.column.c_str());
  *video = v;
  return 0;
}

// ---- the storyboard as catalog rows ----

extern "C" KMX_API int32_t DBvBuildStoryboardTable(const char* catalogName, DBvIOType* video,
                                                   DBvShotControl* ctrl, DBvStoryboardCtrl* sbctrl,
                                                   SQLHDBC hdbc) noexcept {
  if (!video) return DBV_RC_FAILED;
  return edge([&] {
    const CatalogNames n = catalogNames(catalogName);
    DBvShotControl c;
    DBvStoryboardCtrl sb;
    storyboardSettings(ctrl, sbctrl, c, sb);
    unsigned long start = video->currentFrame > 1 ? video->currentFrame : 1;
    video->usDeviceID = 1;
    for (;;) {
      DBvShotType shot{};
      unsigned char detected = 0;
      if (DBvDetectShot(video, &start, &detected, &c, &shot) != 0 || !detected) return int32_t{0};
      for (uint32_t f : keyFrames(shot.startFrame, shot.endFrame, sb)) {
        if (DBvSetFrameNumber(video, f) != 0 || DBvGetFrame(video) != 0) return int32_t{DBV_RC_FAILED};
        const std::vector<unsigned char> bmp = frameBmp(video->fd, video->dx, video->dy);
        import_shot(hdbc, n.table, video, shot.startFrame, shot.endFrame, f, bmp);
      }
    }
  });
}
