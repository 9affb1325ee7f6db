// vexo_sampler.cpp: VexoSampler: construction, the exchange with the request server, the engine's
// sampler list, and the eight operations.
//
// Values from the caller (upload key, description, numbers) travel as statement parameters; the
// sampler name, which names the sampler table, is accepted only as SCHEMA.NAME of ordinary
// identifiers, at most 15 characters, the engine's limit.
#include "vexo_sampler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kmxbcmn.h"
#include "kmxbrpc.h"
#include "kmximage.h"
#include "kmxvexo.h"
#include "packet.h"
#include "qrpc_int.h"

namespace {

constexpr int16_t kRcNoServer = 71;     // KMX0071E: the request server cannot be reached
constexpr int16_t kRcSql = 172;         // KMX0172E: an SQL error
constexpr int16_t kRcOsError = 174;     // KMX0174E
constexpr int16_t kRcNameLength = 495;  // KMX0495E: the sampler name is longer than the engine takes
constexpr size_t kMaxSamplerName = 15;  // the engine's limit on a qualified sampler name
constexpr int32_t kMaxThumbnail = 32700;

std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The directory a sample file is written to: the first entry of RQLIMAGETEMP, else null (the
// temporary-file maker then takes RQLMMTEMP).
std::string sampleDirectory() {
  const char* list = _bestGetenv("RQLIMAGETEMP");
  if (!list || !*list) return {};
  const std::string l(list);
  return l.substr(0, l.find(';'));
}

// Writes bytes into the new file path (made empty, mode 0600, by the temporary-file maker): never
// through a link, only into a regular file. 0, or the errno.
int writeSampleFile(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st;
  int err = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
  for (size_t done = 0; err == 0 && done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      err = n < 0 ? errno : EIO;
    else
      done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

}  // namespace

// ---- construction -------------------------------------------------------------------------------

VexoSampler::VexoSampler()
    : theUserName(IString::upperCase(getDatabaseInfo(47))),
      dbName(IString::upperCase(getDatabaseInfo(16))),
      tavoTop(_bestGetMMTop()),
      theDatabaseName(kmx::vexoCatalogDirectory(kmx::vexoNode(), dbName.str())) {}

VexoSampler::~VexoSampler() { disConnectToCatServer(); }

// ---- helpers ------------------------------------------------------------------------------------

int16_t VexoSampler::samplerName(IString& name) {
  IString raw;
  sqlsdToString(raw, 0);
  std::string n = IString::upperCase(raw).str();
  const size_t a = n.find_first_not_of(' ');
  n = a == std::string::npos ? std::string() : rtrim(n.substr(a));
  if (n.find('.') == std::string::npos) n = theUserName.str() + "." + n;
  if (n.size() > kMaxSamplerName) {
    outcome(kRcNameLength, IString(n));
    return kRcNameLength;
  }
  const size_t dot = n.find('.');
  if (!kmx::nbase::isOrdinaryIdentifier(std::string_view(n).substr(0, dot)) ||
      !kmx::nbase::isOrdinaryIdentifier(std::string_view(n).substr(dot + 1))) {
    outcome(kRcSql, IString(n + " is not a valid sampler name"));
    return kRcSql;
  }
  name = IString(n);
  return 0;
}

int16_t VexoSampler::sqlFailure(ZVSqlStatement& statement) {
  IString text;
  statement.getError(text);
  outcome(kRcSql, text);
  return kRcSql;
}

int16_t VexoSampler::proceesVexoError(int error) {
  outcome(kRcOsError, kmx::qrpc::osErrorInsert(error));
  return kRcOsError;
}

int VexoSampler::connectToCatServer(const IString& database) {
  _rc = kmx::qrpc::connectToServer(database, theIOChannel);
  return _rc;
}

int VexoSampler::disConnectToCatServer() {
  kmx::qrpc::disconnectFromServer(theIOChannel, _rc);
  return 0;
}

int16_t VexoSampler::exchange(long code, std::initializer_list<IString> strings) {
  long rc = 0;
  if (!kmx::qrpc::exchange(dbName, theIOChannel, _rc, code, 0, strings, false, 0, rc, MessageParms)) {
    outcome(kRcNoServer, dbName);
    return kRcNoServer;
  }
  outcome(rc, MessageParms);
  return static_cast<int16_t>(rc);
}

int VexoSampler::getFileType(const IString& key, IString& format) {
  ZVSqlStatement s(this);
  kmx::qrpc::Text k(251, key), f(9);
  int32_t fLength = static_cast<int32_t>(f.bytes.size());
  short r = s.prepare("select TAVOSYS.Format( SAMPLE) from  tavosys.Vexotemp  where SAMPLER_ID = ?");
  if (r == 0) r = s.bindParameter(1, k.bytes.data(), &k.length);
  if (r == 0) r = s.bindColumn(1, f.bytes.data(), &fLength);
  if (r == 0) r = s.execute();
  if (r == 0) r = s.fetch();
  if (r != 0 && r != 1) {
    longToSqlsd(0, 3);
    return sqlFailure(s);
  }
  // The format becomes part of a file name: letters and digits only.
  std::string t = rtrim(f.value().str());
  for (char& ch : t)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  format = IString(t);
  return 0;
}

int16_t VexoSampler::samplerList(std::string& list) {
  // Reading only: the engine opened in mode "r" (which creates no directory), the catalog files
  // locked shared against the request server's changes; the connection released afterwards.
  const std::string dir = theDatabaseName.str();
  kmx::VexoCatalogFileLock files(dir, false);
  errno = 0;
  ZvConnectClass* engine = ZvGetConnection("r", dir.c_str(), "ZvDbmConnectClass");
  if (!engine) return proceesVexoError(errno ? errno : ENOENT);
  int e = 0;
  {
    std::unique_ptr<ZvCatalogClass> catalog(engine->CreateCatalogClass());
    ZvDatumClass datum;
    e = catalog ? catalog->ListSamplers(datum) : EIO;
    if (e == 0) {
      uint32_t size = 0;
      char* text = nullptr;
      datum.Get(size, text);
      list.assign(text ? text : "", text ? strnlen(text, size) : 0);
    }
  }
  ZvDestroyConnection(engine);
  return e == 0 ? 0 : proceesVexoError(e);
}

void VexoSampler::dropNewTable(const IString& table) {
  DBiDisableTable(table.c_str());
  // On the calling statement's session: the enabling may have left it holding locks on the table,
  // which a drop elsewhere would wait for.
  ZVSqlStatement drop(this);
  drop.executeDirect("DROP TABLE " + table);
}

// ---- the operations -----------------------------------------------------------------------------

int16_t VexoSampler::ZvCreateSampler() {
  IString name, feature, description;
  if (const int16_t rc = samplerName(name); rc != 0) return rc;
  sqlsdToString(feature, 1);
  sqlsdToString(description, 2);  // read, not used further
  // The table is made and committed in a session of the procedure's own, as the caller, so that
  // enabling it (on the request server's connection) sees it while the caller's work stays open.
  DBConnection own{DBConnection::ProcedureSession{}};
  if (own.rc() != 0) {
    outcome(kRcSql, IString("no session of the procedure's own (SQLCODE " + std::to_string(own.rc()) + ")"));
    return kRcSql;
  }
  {
    ZVSqlStatement create(&own);
    const short r = create.executeDirect(
        "create table " + name + " (SAMPLE_ID INTEGER, SAMPLE TAVOSYS.RQLIMAGE, DESCRIPTION CHAR(50))");
    if (r != 0 && r != 1) return sqlFailure(create);
  }
  if (const short r = own.commit(); r != 0) {
    outcome(kRcSql, IString("the sampler table could not be committed (SQLCODE " + std::to_string(r) + ")"));
    return kRcSql;
  }
  int32_t rc = DBiEnableTable("", name.c_str());
  if (rc == 0) rc = DBiEnableColumn(name.c_str(), "SAMPLE");
  if (rc != 0) {
    int32_t sqlcode = 0;
    char message[1125] = {0};
    DBiGetError(&sqlcode, message);
    dropNewTable(name);
    outcome(rc, IString(message));
    return static_cast<int16_t>(rc);
  }
  const int16_t sent = exchange(ZVCREATESAMPLER, {theDatabaseName, name, feature});
  if (sent != 0) {
    const IString kept = MessageParms;
    dropNewTable(name);
    if (sent != kRcNoServer) outcome(sent, kept);
  }
  return sent;
}

int16_t VexoSampler::ZvDeleteSampler() {
  IString name;
  if (const int16_t rc = samplerName(name); rc != 0) return rc;
  ZVSqlStatement drop(this);
  const short r = drop.executeDirect("DROP TABLE " + name);
  if (r != 0 && r != 1) return sqlFailure(drop);
  return exchange(ZVDELETESAMPLER, {theDatabaseName, name});
}

int16_t VexoSampler::ZvListSamplers() {
  IString unused;
  sqlsdToString(unused, 0);
  std::string list;
  if (const int16_t rc = samplerList(list); rc != 0) return rc;
  stringToSqlsd(IString(list), 1);
  outcome(0, IString());
  return 0;
}

int16_t VexoSampler::ZvGetSamplerInfo() {
  IString name;
  if (const int16_t rc = samplerName(name); rc != 0) return rc;
  kmx::qrpc::Text description(51);
  {
    ZVSqlStatement s(this);
    int32_t length = static_cast<int32_t>(description.bytes.size());
    short r = s.prepare("SELECT DESCRIPTION FROM " + name);
    if (r == 0) r = s.bindColumn(1, description.bytes.data(), &length);
    if (r == 0) r = s.execute();
    if (r == 0) r = s.fetch();
    if (r != 0 && r != 1 && r != 100) {
      longToSqlsd(0, 3);
      return sqlFailure(s);
    }
  }
  int32_t count = 0;
  {
    ZVSqlStatement s(this);
    int32_t length = 4;
    short r = s.prepare("SELECT count(DESCRIPTION) FROM " + name);
    if (r == 0) r = s.bindColumn(1, &count, &length);
    if (r == 0) r = s.execute();
    if (r == 0) r = s.fetch();
    if (r != 0 && r != 1) {
      longToSqlsd(0, 3);
      return sqlFailure(s);
    }
  }
  std::string list;
  if (const int16_t rc = samplerList(list); rc != 0) return rc;
  // The engine lists "name:class " per sampler: the entry whose name is this one exactly.
  std::string feature;
  for (size_t i = 0; i < list.size();) {
    size_t j = list.find(' ', i);
    if (j == std::string::npos) j = list.size();
    const std::string word = list.substr(i, j - i);
    const size_t colon = word.find(':');
    if (colon != std::string::npos && word.compare(0, colon, name.str()) == 0 && colon == name.size()) {
      feature = word.substr(colon + 1);
      break;
    }
    i = j + 1;
  }
  stringToSqlsd(IString(feature), 1);
  stringToSqlsd(IString(rtrim(description.value().str())), 2);
  longToSqlsd(count, 3);
  outcome(0, IString());
  return 0;
}

int16_t VexoSampler::ZvAddSample() {
  IString name, description, key;
  if (const int16_t rc = samplerName(name); rc != 0) return rc;
  sqlsdToString(description, 2);
  sqlsdToString(key, 3);
  IString format;
  if (const int rc = getFileType(key, format); rc != 0) return static_cast<int16_t>(rc);
  // The upload row's handle and image bytes.
  IString handle;
  std::string bytes;
  {
    ZVSqlStatement s(this);
    kmx::qrpc::Text k(251, key), h(499);
    int32_t hLength = static_cast<int32_t>(h.bytes.size());
    short r = s.prepare("select SAMPLE, TAVOSYS.Content(SAMPLE) from tavosys.Vexotemp where SAMPLER_ID = ?");
    if (r == 0) r = s.bindParameter(1, k.bytes.data(), &k.length);
    if (r == 0) r = s.bindColumn(1, h.bytes.data(), &hLength);
    if (r == 0) r = s.execute();
    if (r == 0) r = s.fetch();
    if (r != 0 && r != 1) return sqlFailure(s);
    handle = IString(rtrim(h.value().str()));
    std::vector<char> piece(65536);
    for (;;) {
      SQLINTEGER got = 0;
      const SQLRETURN g =
          SQLGetData(s.handle(), 2, SQL_C_BINARY, piece.data(), static_cast<SQLINTEGER>(piece.size()), &got);
      if (g == SQL_NO_DATA_FOUND || got == SQL_NULL_DATA) break;
      if (g != SQL_SUCCESS && g != SQL_SUCCESS_WITH_INFO) return sqlFailure(s);
      bytes.append(piece.data(), std::min<size_t>(static_cast<size_t>(got), piece.size()));
      if (g == SQL_SUCCESS) break;
    }
  }
  // The sample file: a name of its own (made empty, mode 0600) in the temporary directory.
  const std::string dir = sampleDirectory();
  const char* made =
      _bestGetTempFile(dir.empty() ? nullptr : dir.c_str(), 'q', format.empty() ? nullptr : format.c_str());
  if (!made) return proceesVexoError(errno ? errno : ENOSPC);
  const std::string path(made);
  if (const int err = writeSampleFile(path, bytes); err != 0) {
    ::unlink(path.c_str());
    return proceesVexoError(err);
  }
  // The number: the table locked in the caller's unit of work before its maximum is read, so
  // that two adds never take the same one. The mode (the server's SHARE ROW EXCLUSIVE) keeps
  // out the other adds and every writer, not the readers of the samples.
  int32_t number = 0;
  {
    ZVSqlStatement lock(this);
    short r = lock.executeDirect("LOCK TABLE " + name + " IN SHARE ROW EXCLUSIVE MODE");
    if (r != 0 && r != 1) {
      ::unlink(path.c_str());
      return sqlFailure(lock);
    }
    ZVSqlStatement s(this);
    int32_t length = 4;
    r = s.prepare("select max(SAMPLE_ID) from " + name);
    if (r == 0) r = s.bindColumn(1, &number, &length);
    if (r == 0) r = s.execute();
    if (r == 0) r = s.fetch();
    if (r != 0 && r != 1) {
      ::unlink(path.c_str());
      return sqlFailure(s);
    }
    if (length < 0) number = 0;
    ++number;
  }
  // The row first, its values as parameters; the engine's sample after it, and the row deleted
  // again when the request server refuses, so that table and engine agree.
  {
    ZVSqlStatement insert(this);
    kmx::qrpc::Text h(251, handle), d(51, description);
    int32_t nLength = 4;
    short r = insert.prepare("insert into " + name + " (SAMPLE_ID, SAMPLE, DESCRIPTION) values(?, ?, ?)");
    if (r == 0) r = insert.bindParameter(1, &number, &nLength);
    if (r == 0) r = insert.bindParameter(2, h.bytes.data(), &h.length);
    if (r == 0) r = insert.bindParameter(3, d.bytes.data(), &d.length);
    if (r == 0) r = insert.execute();
    if (r != 0 && r != 1) {
      ::unlink(path.c_str());
      return sqlFailure(insert);
    }
  }
  const int16_t sent =
      exchange(ZVADDSAMPLE, {theDatabaseName, name, IString(static_cast<long>(number)), IString(path)});
  // The request server has read the file by the time it answers (or will not read it).
  ::unlink(path.c_str());
  if (sent != 0) {
    ZVSqlStatement undo(this);
    int32_t nLength = 4;
    if (undo.prepare("delete from " + name + " where SAMPLE_ID = ?") == 0 &&
        undo.bindParameter(1, &number, &nLength) == 0)
      undo.execute();
  }
  return sent;
}

int16_t VexoSampler::ZvRemoveSample() {
  IString name;
  if (const int16_t rc = samplerName(name); rc != 0) return rc;
  long n = 0;
  sqlsdToLong(n, 1);
  int32_t number = static_cast<int32_t>(n);
  {
    ZVSqlStatement s(this);
    int32_t nLength = 4;
    short r = s.prepare("delete from " + name + " where SAMPLE_ID = ?");
    if (r == 0) r = s.bindParameter(1, &number, &nLength);
    if (r == 0) r = s.execute();
    if (r != 0) {
      if (r == 100) {
        outcome(kRcSql, IString("sample " + std::to_string(number) + " is not in " + name.str()));
        return kRcSql;
      }
      return sqlFailure(s);
    }
  }
  return exchange(ZVREMOVESAMPLE, {theDatabaseName, name, IString(static_cast<long>(number))});
}

int16_t VexoSampler::ZvListSampleIDs() {
  IString name;
  if (const int16_t rc = samplerName(name); rc != 0) return rc;
  ZVSqlStatement s(this);
  int32_t number = 0, length = 4;
  short r = s.prepare("select  SAMPLE_ID from " + name + " ORDER BY SAMPLE_ID");
  if (r == 0) r = s.bindColumn(1, &number, &length);
  if (r == 0) r = s.execute();
  if (r != 0) return sqlFailure(s);
  std::string text;
  while ((r = s.fetch()) == 0 || r == 1) text += " " + std::to_string(number);
  if (r != 100) return sqlFailure(s);
  blobToSqlsd(text.data(), 1, static_cast<int>(text.size()));
  outcome(0, IString());
  return 0;
}

int16_t VexoSampler::ZvGetSample() {
  IString name;
  if (const int16_t rc = samplerName(name); rc != 0) return rc;
  long n = 0, size = 0;
  sqlsdToLong(n, 1);
  sqlsdToLong(size, 2);
  int32_t number = static_cast<int32_t>(n);
  // The caller's buffer size is bounded by the largest thumbnail.
  const int32_t cap = size < 1 ? 1 : size > kMaxThumbnail ? kMaxThumbnail : static_cast<int32_t>(size);
  std::vector<char> thumb(static_cast<size_t>(cap));
  int32_t thumbLength = cap;
  {
    ZVSqlStatement s(this);
    int32_t nLength = 4;
    short r = s.prepare("select  tavosys.Thumbnail(SAMPLE) from " + name + " where SAMPLE_ID = ?");
    if (r == 0) r = s.bindParameter(1, &number, &nLength);
    if (r == 0) r = s.bindBlobColumn(1, thumb.data(), &thumbLength);
    if (r == 0) r = s.execute();
    if (r == 0) r = s.fetch();
    if (r == 100) {
      outcome(kRcSql, IString("sample " + std::to_string(number) + " is not in " + name.str()));
      return kRcSql;
    }
    if (r == 1) {
      outcome(kRcSql, IString("the thumbnail is longer than " + std::to_string(cap) + " bytes"));
      return kRcSql;
    }
    if (r != 0 || thumbLength < 0) return sqlFailure(s);
  }
  // The description of that sample.
  kmx::qrpc::Text description(59);
  {
    ZVSqlStatement s(this);
    int32_t length = static_cast<int32_t>(description.bytes.size()), nLength = 4;
    short r = s.prepare("SELECT DESCRIPTION FROM " + name + " WHERE SAMPLE_ID = ?");
    if (r == 0) r = s.bindParameter(1, &number, &nLength);
    if (r == 0) r = s.bindColumn(1, description.bytes.data(), &length);
    if (r == 0) r = s.execute();
    if (r == 0) r = s.fetch();
    if (r != 0 && r != 1) return sqlFailure(s);
  }
  blobToSqlsd(thumb.data(), 4, std::min(thumbLength, cap));
  stringToSqlsd(IString(rtrim(description.value().str())), 3);
  outcome(0, IString());
  return 0;
}
