// handle_image.h: images named by a media handle, for the image query engine: the handle
// image ZvHandleImage (looks the image up in the extender's metadata tables, takes its
// server file or exports its content to a temporary file, and reads that file), and the
// query connection ZviQueryConnection with ZviQueryConnectionServer (a database
// connection of its own with a catalog lookup and a handle export through the extender's
// SQL functions; exported by the library, constructed by nothing else in the system).
//
// Names decoded from a handle enter a statement only when they are two ordinary
// identifiers joined by a dot; identities and other values go as parameters. Temporary
// files are claimed by an exclusive create in RQLMMTEMP, else TMPDIR, else /tmp.
#ifndef KMX_NSQLSERV_HANDLE_IMAGE_H
#define KMX_NSQLSERV_HANDLE_IMAGE_H

#include <string>

#include "db_connection.h"
#include "istring.h"
#include "kmxapi.h"
#include "kmxvexo.h"
#include "rqlcli.h"

class ZviQueryObject;

// Appends "imgdat - " and the message to <top>/trace/vexo.log when RQLEXT_TRACE is
// exactly "ON".
KMX_API void traceX(const char* format, ...) noexcept;

namespace kmx::qry {
// Claims a new file "<dir>/qXXXXXX[.format]" by an exclusive create (mode 0600) in the
// directory of RQLMMTEMP, else TMPDIR, else /tmp (the first that exists); the format
// becomes the extension only when it is letters and digits. Empty on failure.
KMX_API std::string claimTemporaryFile(const std::string& format);
// A one-column query on hdbc with the values as parameters: 0 and the first column of
// the first row (blanks removed at both ends), 100 without a row, else the failing
// call's result (its statement's error then in *error when given).
KMX_API long queryOneValue(SQLHDBC hdbc, const std::string& statement, const std::vector<std::string>& values,
                           std::string& response, std::string* error = nullptr, const char** step = nullptr);
}  // namespace kmx::qry

class KMX_API ZvHandleImage : public ZvGenericImageDataClass {
 public:
  explicit ZvHandleImage(SQLHDBC hdbc);
  ~ZvHandleImage() override;
  ZvHandleImage(const ZvHandleImage&) = delete;
  ZvHandleImage& operator=(const ZvHandleImage&) = delete;

  // Makes the object the image of the handle: 0, else nonzero (nothing read).
  int load(const IString& handle);
  int getHandleInfo();
  int getHandleFileName();
  // Deletes a temporary file of ours and empties the names.
  int removeFile();

  const IString& fileName() const noexcept { return _fileName; }
  const IString& fileFormat() const noexcept { return _fileFormat; }
  bool erase() const noexcept { return _erase != 0; }

 private:
  SQLHDBC _hdbc;
  IString _handle;
  IString _fileName;
  IString _fileFormat;
  IString _baseTableName;
  IString _attrTableName;
  int32_t _erase = 0;
};

class KMX_API ZviQueryConnection : public DBConnection {
 public:
  // Connects to the default database and fills the names.
  ZviQueryConnection();
  virtual ~ZviQueryConnection();

  virtual long setError(long code) = 0;
  virtual void setErrorString(const IString& text) = 0;
  virtual void addErrorString(const IString& text) = 0;

  const IString& databaseName() const noexcept { return _rqlDatabaseName; }
  ZvConnectClass* getVexoConnection() const noexcept { return _vexoConnection; }
  long vexoConnect(const char* mode);
  long vexoDisconnect() { return 0; }
  // 0 and the value, or 166 reported with its three parts ("getString", the step, the
  // statement's error). A missing row counts as a failure.
  long getString(const IString& statement, IString& response, const std::vector<std::string>& values = {});
  long getCatalogName(const IString& table, const IString& column, IString& catalogName);
  // Exports the handle's image into a new temporary file (the caller's afterwards).
  long handleToFile(const IString& handle, IString& fileName);

 protected:
  IString _userName;
  IString _rqlDatabaseName;
  IString _tavoTop;
  IString _vexoDatabaseName;
  ZvConnectClass* _vexoConnection = nullptr;
};

class KMX_API ZviQueryConnectionServer : public ZviQueryConnection {
 public:
  explicit ZviQueryConnectionServer(ZviQueryObject* qo) : _qo(qo) {}
  long setError(long code) override;
  void setErrorString(const IString& text) override;
  void addErrorString(const IString& text) override;

 private:
  ZviQueryObject* _qo;
};

#endif
