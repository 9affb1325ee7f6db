// kmxvexo.h: the public interface of the image query engine kmxvexo.
//
// Every class, record, enum and function that the engine's callers use: the request
// server library, the supervisor daemon, the stored procedures, the redistribution and
// migration code and the catalog dump tool. Internal headers of the engine end in _int.h.
//
// Divisions:
//   1. base classes and values: interface families, datums, growable strings, the
//      abstract feature and its default global information;
//   2. settings, the error record, checked allocation, the file finder;
//   3. btree storage: connection, table and iterator classes and the seven functions
//      over the btree library;
//   4. class factories and the process-wide connection;
//   5. engine image buffers and raster helpers;
//   6. utilities: strings, byte order, the 128-colour palette, thumbnails, file names,
//      feature weights.
//
// Every flat function has C++ linkage: its symbol carries its argument types, so a generic
// name (findfile, SetColorLut) cannot bind to a same-named C function of another library
// loaded into the same process.
//
// Threads: one-time work (the registry list, the palette) is thread-safe; the error record
// is kept per thread; the settings overrides are guarded. The process-wide connection is
// not: callers serialise ZvGetConnection and ZvDestroyConnection.
#ifndef KMXVEXO_H
#define KMXVEXO_H

#include <db_185.h>
#include <stdint.h>
#include <stdio.h>

#include <string_view>

#include "kmxapi.h"

// ---- 1. Base classes and values -------------------------------------------------------

// The interface family that IType answers; every concrete class answers its family.
enum ZvInterfaceType : int32_t {
  Undefined = 0,
  DatumInterfaceType = 98732,
  GenericDataInterfaceType = 171001,
  FeatureInterfaceType = 331007,
  ConnectInterfaceType = 301397,
  DatabaseInterfaceType = 452398,
  KeyDatabaseInterfaceType = 501983,
  DatabaseIteratorInterfaceType = 543976,
  ParameterInterfaceType = 558797,
  CatalogInterfaceType = 754864,
  QueryInterfaceType = 877543
};

enum Boolean : int32_t { False = 0, True = 1 };

// Root of every engine object: its interface family and its class name.
class KMX_API ZvBaseClass {
 public:
  virtual ~ZvBaseClass();
  virtual ZvInterfaceType IType() const = 0;
  // The class name, a constant owned by the class.
  virtual const char* Type() const = 0;
  // 1 when name equals Type() character for character, else 0.
  virtual int Checktype(const char* name) const;
};

// Who releases a buffer that a datum points to.
enum storageEnum : int32_t {
  leaveAlone = 0,      // nobody: the datum only refers to it
  mallocStorage = 1,   // free()
  newStorage = 2,      // delete (a single object)
  newArrayStorage = 3  // delete[]
};

// A byte value with an optional format text, each with a mark that says who releases it.
class KMX_API ZvDatumClass : public ZvBaseClass {
 public:
  ZvDatumClass();
  ZvDatumClass(const ZvDatumClass& other);
  ~ZvDatumClass() override;
  ZvInterfaceType IType() const override;
  const char* Type() const override;
  int Checktype(const char* name) const override;
  // Releases the current bytes by their mark, then takes size, bytes and mark as given.
  virtual void Set(uint32_t size, const void* bytes, storageEnum storage);
  // Hand out the current count and pointer; nothing is copied.
  virtual void Get(uint32_t& size, unsigned char*& bytes) const;
  virtual void Get(uint32_t& size, char*& text) const;
  virtual void Get(uint32_t& size, void*& bytes) const;
  virtual void SetFormatInfo(const char* format, storageEnum storage);
  virtual const char* GetFormatInfo() const;
  // Release a buffer by its mark; pointer and mark stay as they were.
  void CleanupBytes();
  void CleanupFormat();
  // Empties this datum, then copies the other's bytes and format into new arrays.
  ZvDatumClass& operator=(const ZvDatumClass& other);

  uint32_t size;
  unsigned char* bytes;
  char* format;
  storageEnum bytesStorageFrom;
  storageEnum formatStorageFrom;
};

// The engine's growable, always zero-terminated text. Not derived from ZvBaseClass.
class KMX_API ZvStringClass {
 public:
  // With a text: currentSize = length + 1, allocatedSize twice that; without: 64 and 0.
  explicit ZvStringClass(const char* text = nullptr, int32_t destructorDelete = 1);
  // An empty string of size bytes (1 when size is 0).
  ZvStringClass(uint32_t size, int32_t destructorDelete);
  ZvStringClass(const ZvStringClass&) = delete;
  ZvStringClass& operator=(const ZvStringClass&) = delete;
  // Releases buffer only when destructorDelete is non-zero.
  ~ZvStringClass();
  // Grows to max(n, 2 x allocatedSize) when allocatedSize < n.
  void IncreaseSpace(uint32_t n);
  ZvStringClass& operator=(const char* text);
  ZvStringClass& operator+=(const char* text);
  // Appends 2 x n lower-case hex digits, high nibble first; 0.
  int EncodeAndConcat(const unsigned char* bytes, uint32_t n);
  uint32_t GetSize() const;
  // The text, or none while currentSize is 0.
  operator char*() const;

  uint32_t allocatedSize;
  uint32_t currentSize;
  char* buffer;
  int32_t destructorDelete;
};

class ZvGenericDataClass;
class ZvParameterClass;
class ZvDatabaseClass;
class ZvKeyDatabaseClass;
class ZvCatalogClass;
class ZvQueryServerClass;

// Events of UpdateGlobalFeatureInfo.
enum GlobalFeatureInfoEnum : int32_t {
  Insert = 0,
  Delete = 1,
  indexInsert = 2,
  indexDelete = 3,
  indexReset = 4,
  indexIncrReset = 5,
  deltaSinceIndex = 6,
  distTableReset = 7,
  deltaSinceDistTable = 8
};

// Bytes of the default global feature information: seven "%010lu" counters, blanks
// between, and a terminating zero.
constexpr uint32_t kZvDefaultGlobalInfoSize = 77;

// The abstract feature: the contract every feature class implements, in slot order.
class KMX_API ZvFeatureClass : public ZvBaseClass {
 public:
  ~ZvFeatureClass() override;
  // Writes the stored form (byte string) into the datum; 0 on success.
  virtual int ToByteString(ZvDatumClass& out) = 0;
  // Reads a stored form back; 0 on success.
  virtual int FromByteString(const ZvDatumClass& in) = 0;
  virtual int ComputeFeature(const ZvGenericDataClass* data, const ZvParameterClass* parameters) = 0;
  // Default: the seven counters (c1 records, c2 index entries, c3 changes since the index,
  // c4 changes since the distance table, c5..c7 carried). Parses within the datum's size.
  virtual int UpdateGlobalFeatureInfo(ZvDatumClass& info, GlobalFeatureInfoEnum kind) const;
  virtual uint32_t SizeofGlobalFeatureInfo() const;
  virtual float Distance(const ZvFeatureClass* other, const ZvParameterClass* parameters,
                         float abortDistance) = 0;
  virtual float ExecutionCostForDistanceFunction(const ZvFeatureClass* other,
                                                 const ZvParameterClass* parameters, float abortDistance) = 0;
  virtual float ExecutionCostForFilterFunction(ZvDatabaseClass& table, const ZvDatumClass* candidates,
                                               uint32_t count, const char* catalogName,
                                               const ZvParameterClass* parameters) = 0;
  virtual int FilterResult(ZvDatabaseClass& table, const ZvDatumClass* candidates, uint32_t count,
                           const char* catalogName, const ZvParameterClass* parameters,
                           ZvKeyDatabaseClass& result) = 0;
  virtual const char* GenericDataClassname() const = 0;
  virtual const char* ParameterClassname() const = 0;
  virtual ZvParameterClass* GetDefaultParameters() = 0;
  virtual int GetDimension() const;
  virtual int ParameterUpdateFromGlobalInfo(ZvParameterClass& parameters, const ZvDatumClass& info) const;
  virtual Boolean IsSubPartFeature() const;
  // Default: lower-case hex of ToByteString, with its terminator, mark newArrayStorage.
  virtual int ToAsciiString(ZvDatumClass& out);
};

// ---- 2. Settings, errors, allocation, file finder ------------------------------------

// Overrides a setting of the 19-row table (exact, case-sensitive name); the value is
// copied, none removes the override. 0, or -1 for a name outside the table.
KMX_API int Zvsetenv(const char* EnvVar, const char* value);
// The override of a table row, else the process environment's value, else none. An
// override's text stays valid until the next Zvsetenv of that row.
KMX_API const char* Zvgetenv(const char* EnvVar);

// Non-zero keeps the engine's diagnostic prints silent; 1 at start.
extern KMX_API int32_t ZvQuiet;

enum QERR_Type : int32_t {
  QERR_NOT_FOUND = 10000,
  QERR_NONE = 10001,
  QERR_OBJ_NULL = 10002,
  QERR_MEM = 10003,
  QERR_FILE = 10004,
  QERR_FILE_FORMAT = 10005,
  QERR_FILE_OVERRUN = 10006,
  QERR_OBJ_NAME = 10007,
  QERR_CLR_SQRT = 10008,
  QERR_CLR_INVALID = 10009,
  QERR_CLR_METHOD = 10010,
  QERR_DIST_MAX = 10011,
  QERR_CLST_SZ = 10012,
  QERR_CLST_MAP = 10013,
  QERR_DB_CLASS = 10014,
  QERR_DB_FUNC = 10015,
  QERR_CAT_OPEN_NULL = 10016,
  QERR_CAT_OPEN_FAIL = 10017,
  QERR_CAT_INSERT_FAIL = 10018,
  QERR_CAT_UPDATE_FAIL = 10019,
  QERR_ADDRECORD_PRECHECK_FAIL = 10020,
  QERR_ADDRECORD_FAIL = 10021,
  QERR_ADDRECORD_DIST_FAIL = 10022,
  QERR_ADDRECORD_INDEX_FAIL = 10023,
  QERR_SUBCAT_OPEN_FAIL = 10024,
  QERR_FEAT_CREATE_FAIL = 10025,
  QERR_FEAT_DELETE_FAIL = 10026,
  QERR_FEAT_OPEN_FAIL = 10027,
  QERR_FEAT_RETRIEVE_FAIL = 10028,
  QERR_FEAT_UPDATE_FAIL = 10029,
  QERR_FEAT_INSERT_FAIL = 10030,
  QERR_FEAT_REMOVE_FAIL = 10031,
  QERR_SAMP_OPEN_FAIL = 10032,
  QERR_SAMP_RETRIEVE_FAIL = 10033,
  QERR_IDX_OPEN_FAIL = 10034,
  QERR_IDX_REMOVE_FAIL = 10035,
  QERR_INDEX_OPEN_FAIL = 10036,
  QERR_INDEX_UPDATE_FAIL = 10037,
  QERR_INDEX_INSERT_FAIL = 10038,
  QERR_INDEX_RETRIEVE_FAIL = 10039,
  QERR_INDEXINCR_UPDATE_FAIL = 10040,
  QERR_INDEXINCR_RETRIEVE_FAIL = 10041,
  QERR_DISTINCR_UPDATE_FAIL = 10042,
  QERR_DISTINCR_RETRIEVE_FAIL = 10043,
  QERR_GINFO_FAIL = 10044,
  QERR_SHAPE_AXIS = 10045,
  QERR_SHAPE_TQL1 = 10046,
  QERR_IO_WRONGNUM = 10047,
  QERR_LAST = 10048
};

enum QERR_SeverityType : int32_t { QERR_NON_FATAL = 0, QERR_FATAL = 1 };

struct messagetable {
  QERR_Type msgnum;
  const char* msgtxt;  // a printf format whose arguments the caller of ZvError supplies
};

extern KMX_API const messagetable msgtab[];
extern KMX_API const int32_t msgcnt;

struct ZvErrorStructureType {
  QERR_Type message_number;
  QERR_SeverityType message_severity;
  char message[4096];
};

// Records an error in the calling thread's record; never prints.
KMX_API void ZvError(int32_t msgnum, int32_t Sev, ...);
KMX_API void ZvInitializeErrorStructure();
KMX_API int SetErrorMSGNumber(int32_t number);
KMX_API int SetErrorMSGSeverity(int32_t severity);
KMX_API int SetErrorMSG(const char* text);
KMX_API int32_t GetErrorMSGNumber();
KMX_API int32_t GetErrorMSGSeverity();
// The calling thread's record text, owned by the record.
KMX_API const char* GetErrorMSG();

// Heap allocation; on failure ZvError(number, severity, size) and none.
KMX_API void* ZvMalloc(size_t size, int32_t number, int32_t severity);
KMX_API void* ZvCalloc(size_t count, size_t size, int32_t number, int32_t severity);
// On failure the old block stays valid.
KMX_API void* ZvRealloc(void* block, size_t size, int32_t number, int32_t severity);
KMX_API void ZvFree(void* block);

// Copies FileName into ResultBuffer (at most ResultBufferLen - 1 characters); 0.
KMX_API int findfile(int control, const char* PathRef, const char* FileName, char* ResultBuffer,
                     int ResultBufferLen);

// Exported, empty: the engine takes no locks.
KMX_API void kmxLockVexo();
KMX_API void kmxUnlockVexo();

// ---- 3. Btree storage ------------------------------------------------------------------

typedef DBT DbDataType;  // the btree library's key/data pair
typedef DB DbFileType;   // an open btree handle

class ZvDbIteratorClass;

// Abstract connection: a data source (here a directory of table files) and a mode.
class KMX_API ZvConnectClass : public ZvBaseClass {
 public:
  ZvConnectClass();
  ~ZvConnectClass() override;
  virtual int Connect(const char* dsName, const char* mode) = 0;
  virtual int Disconnect() = 0;
  // New objects bound to this connection; the caller owns them.
  virtual ZvDatabaseClass* CreateDatabaseClass() = 0;
  virtual ZvKeyDatabaseClass* CreateKeyDatabaseClass() = 0;
  virtual ZvCatalogClass* CreateCatalogClass() = 0;
  virtual Boolean IsConnected() const;
  virtual const char* GetConnectMode() const;
  virtual const char* GetDSName() const;

  char* connectMode;  // owned copy; "w..." writes and creates tables, anything else reads
  char* dsName;       // owned copy: the directory that holds the table files
  Boolean isConnected;
};

class KMX_API ZvDbmConnectClass : public ZvConnectClass {
 public:
  ZvDbmConnectClass();
  ~ZvDbmConnectClass() override;
  ZvInterfaceType IType() const override;
  const char* Type() const override;
  // Creates the directory (one level, mode 0700) when the path does not exist. 0 or errno.
  int Connect(const char* dsName, const char* mode) override;
  int Disconnect() override;
  ZvDatabaseClass* CreateDatabaseClass() override;
  ZvKeyDatabaseClass* CreateKeyDatabaseClass() override;
  ZvCatalogClass* CreateCatalogClass() override;
};

KMX_API ZvDbmConnectClass* NewZvDbmConnectClass();

// Abstract table.
class KMX_API ZvDatabaseClass : public ZvBaseClass {
 public:
  explicit ZvDatabaseClass(ZvConnectClass& connection);
  ~ZvDatabaseClass() override;
  virtual int Open(const char* name) = 0;
  virtual int Open(const char* name, const char* mode) = 0;
  virtual int Close() = 0;
  virtual int CloseAndRemove() = 0;
  virtual int Commit() = 0;
  virtual int Insert(const ZvDatumClass& key, const ZvDatumClass& value) = 0;
  virtual int Update(const ZvDatumClass& key, const ZvDatumClass& value, int insert) = 0;
  virtual int Retrieve(const ZvDatumClass& key, ZvDatumClass& value) = 0;
  virtual int Delete(const ZvDatumClass& key) = 0;
  virtual ZvDbIteratorClass* CreateIterator() = 0;
  virtual const char* GetContainerName() const = 0;
  virtual int IsEmpty() = 0;

  ZvConnectClass& connection;  // not owned
};

// One btree file inside the connection's directory.
class KMX_API ZvDbmDatabaseClass : public ZvDatabaseClass {
 public:
  explicit ZvDbmDatabaseClass(ZvConnectClass& connection);
  ~ZvDbmDatabaseClass() override;
  ZvInterfaceType IType() const override;
  const char* Type() const override;
  // Refuses (-1) an empty name, "." and "..", and any name holding '/'.
  int Open(const char* name) override;
  int Open(const char* name, const char* mode) override;
  int Close() override;
  int CloseAndRemove() override;
  int Commit() override;
  int Insert(const ZvDatumClass& key, const ZvDatumClass& value) override;
  int Update(const ZvDatumClass& key, const ZvDatumClass& value, int insert) override;
  // The value datum refers to the library's bytes (leaveAlone) until the next operation.
  int Retrieve(const ZvDatumClass& key, ZvDatumClass& value) override;
  int Delete(const ZvDatumClass& key) override;
  ZvDbIteratorClass* CreateIterator() override;
  const char* GetContainerName() const override;
  // -1 when the table holds records, 0 when it holds none or is not open.
  int IsEmpty() override;

  char* containerName;  // owned: data source + "/" + name; none while closed
  DbFileType* fptr;
  unsigned char isOpen;
};

enum nextEnum : int32_t { FirstKey = 0, NextKey = 1, ThisKey = 2 };

// Abstract cursor.
class KMX_API ZvDbIteratorClass : public ZvBaseClass {
 public:
  explicit ZvDbIteratorClass(const char* containerName);
  ~ZvDbIteratorClass() override;
  virtual int More() = 0;
  virtual int Reset() = 0;
  virtual int Next(ZvDatumClass& key, ZvDatumClass& value, nextEnum nextFlag) = 0;

  char* connectFilename;  // owned copy of the table's container name
};

// Walks one btree file in key order through a read-only handle of its own, one record ahead.
class KMX_API ZvDbmDbIteratorClass : public ZvDbIteratorClass {
 public:
  explicit ZvDbmDbIteratorClass(const ZvDbmDatabaseClass& table);
  ~ZvDbmDbIteratorClass() override;
  ZvInterfaceType IType() const override;
  const char* Type() const override;
  int More() override;
  int Reset() override;
  int Next(ZvDatumClass& key, ZvDatumClass& value, nextEnum nextFlag) override;

  DbFileType* fptr;
  int32_t more;
  DbDataType lastDataItem;
  DbDataType lastKeyItem;
  int32_t lastRC;  // the last btree result: 0, 1 at the table's end, -1 after an error
};

// Btree results: 0 success, 1 not found / exists / no record left, -1 error.
KMX_API int ZvDbInit();
KMX_API int ZvDbOpen(const char* filename, int flags, DbFileType** handle);
KMX_API int ZvDbNext(DbFileType* handle, unsigned int seqFlag, DbDataType* key, DbDataType* data);
KMX_API int ZvDbClose(DbFileType* handle);
KMX_API int ZvDbInsert(DbFileType* handle, DbDataType* key, DbDataType* data, unsigned int putFlag);
// Retries once with the key's zero byte when the key does not already end with one.
KMX_API int ZvDbFind(DbFileType* handle, DbDataType* key, unsigned int getFlag, DbDataType* data);
KMX_API int ZvDbDelete(DbFileType* handle, DbDataType* key, unsigned int delFlag);

// ---- 4. Class factories and the process-wide connection ------------------------------

// The registry's feature class names in order, then none; owned by the engine.
KMX_API const char** ZvListAllAvailableFeatures();
KMX_API ZvFeatureClass* ZvCreateFeatureClass(const char* className);
KMX_API ZvConnectClass* ZvCreateConnectClass(const char* name);
KMX_API ZvGenericDataClass* ZvCreateGenericDataClass(const char* name);
KMX_API ZvParameterClass* ZvCreateParameterClass(const char* name);
KMX_API ZvQueryServerClass* ZvCreateQueryClass(const char* name);
// The process-wide connection; callers serialise these two.
KMX_API ZvConnectClass* ZvGetConnection(const char* modeArg, const char* dsNameArg,
                                        const char* connectClassNameArg);
KMX_API int ZvDestroyConnection(ZvConnectClass* connectArg);

// The registry's factories.
KMX_API ZvFeatureClass* NewZvColorHistogramFeatureClass();
KMX_API ZvFeatureClass* NewZvDrawFeatureClass();
KMX_API ZvFeatureClass* NewZvColorFeatureClass();
KMX_API ZvFeatureClass* NewZvTextFeatureClass();
KMX_API ZvFeatureClass* NewZvTextureFeatureClass();
KMX_API ZvFeatureClass* NewZvColorHistogramSubPartFeatureClass();
KMX_API ZvFeatureClass* NewZvColorSubPartFeatureClass();
KMX_API ZvFeatureClass* NewZvTextureSubPartFeatureClass();

// ---- 5. Engine image buffers and raster helpers --------------------------------------

typedef int32_t Imptype;
typedef int32_t Impstge;
typedef int32_t Imppelc;
typedef int32_t Impretc;

// The engine's image buffer record. hdrsize is sizeof(impvaru) on this platform.
struct impvaru {
  Imptype type;           // pel kind
  Impstge hdrsize;        // size of this record
  Impstge stgsize;        // bytes of pel storage
  unsigned char* datptr;  // pel storage, row after row
  Imppelc xsize;
  Imppelc ysize;
  Imppelc numpels;  // xsize x ysize
};

enum ZvImageType : int32_t { IMG_GREY = 0, IMG_COLOR = 1, IMG_BINARY = 2 };

// A record with storage of the kind's size, or none for a bad size or kind and above the
// image limits; rc is 0 in every case. The caller releases it with impmarkf.
KMX_API impvaru* impalloc(Impretc* rc, Imppelc xsize, Imppelc ysize, Imptype kind, const char* module);
KMX_API void impmarkf(Impretc* rc, impvaru* image);
KMX_API void impgc(Impretc* rc, int32_t code);
KMX_API void impomt(Impretc* rc);

// Reads the first page of fileName (or a "!@rRRgGGbBB" test image) as a new kind-1
// image, its planar colour table (when lut is given), its kind and its description side
// file. rc 0; -1 no such file or a name longer than PATH_MAX; -2 no reader for the name;
// -3 the reader refuses the file; -4, -5 the page cannot be positioned (with -5 the
// outputs may hold records). The caller releases the records with impmarkf.
KMX_API void ZvAnyread(Impretc* rc, const char* pathSetting, const char* fileName, impvaru** image,
                       impvaru** lut, ZvImageType* imageType, char* description, int32_t* descriptionLength);
// Write a kind-1 image (with its planar table for IMG_COLOR), bare pels, or grey / RGB
// bytes to a file whose format follows from its name. rc 0, the negative writer index
// for an unknown extension, -1 when nothing could be written, else the page write's
// negative result or the close's.
KMX_API void ZvAnywrite(Impretc* rc, const char* pathSetting, const char* fileName, const impvaru* image,
                        const impvaru* lut, int32_t imageType, const char* description);
KMX_API void ZvAnywt8bits(Impretc* rc, const char* pathSetting, const char* fileName,
                          const unsigned char* pels, const unsigned char* lut, int32_t xsize, int32_t ysize,
                          int32_t imageType, const char* description);
KMX_API void ZvAnywt24bits(Impretc* rc, const char* pathSetting, const char* fileName,
                           const unsigned char* pels, int32_t xsize, int32_t ysize, int32_t imageType,
                           const char* description);

// State of the plane source of the colour writers: start and read position of the pels
// and of the interleaved table, and their sizes (reads never pass them).
struct f_data {
  const unsigned char* front_imdata;
  const unsigned char* front_lut;
  const unsigned char* imdata;
  const unsigned char* lut;
  int32_t imdata_size;
  int32_t lut_size;
};
// Plane source: plane < 0 rewinds; plane 0 the pels, plane 1 the table; the bytes copied.
KMX_API int32_t ReadCall(void* state, unsigned char* buffer, int32_t count, int32_t plane);

// A new kind-1 image of the mask's size; none when the mask leaves the source.
KMX_API impvaru* ZvMaskImg(const impvaru* source, const impvaru* mask, int32_t xOffset, int32_t yOffset,
                           unsigned char outsideValue);
// Copies a width x height byte rectangle; the widths are the row strides. No clipping.
KMX_API void ZvRectCopy(unsigned char* dest, int32_t destWidth, int32_t destX, int32_t destY,
                        const unsigned char* src, int32_t srcWidth, int32_t srcX, int32_t srcY, int32_t width,
                        int32_t height);
KMX_API impvaru* ZvBuildSceneMask(int32_t xsize, int32_t ysize);
// Replaces each pel in place by the BT.601 grey level of its planar LUT entry.
KMX_API void ZvMkGray(unsigned char* pels, int32_t count, const unsigned char* lut);

// ---- 6. Utilities ----------------------------------------------------------------------

// New array (delete[]) of length + 1 + extra; none for none.
KMX_API char* ZvStrDup(const char* str, int extra);
// New array (delete[]) of up to six texts; none arguments are skipped.
KMX_API char* ZvStrCat(const char* str1, const char* str2 = nullptr, const char* str3 = nullptr,
                       const char* str4 = nullptr, const char* str5 = nullptr, const char* str6 = nullptr);
KMX_API const char* ZvNextWord(const char* str);
KMX_API int ZvNextWordSize(const char* str);
KMX_API const char* ZvStripPath(const char* filenameWithPath);

KMX_API int ZvIsBigEndian();
KMX_API uint16_t ZvSwabShort(uint16_t s);
KMX_API uint32_t ZvSwabLong(uint32_t l);
KMX_API uint16_t ZvShortToBigEndian(uint16_t s);
KMX_API uint32_t ZvLongToBigEndian(uint32_t l);

// The 128-colour palette: 768 bytes, planar; entries 0..127 black, 128..255 a 4x8x4 cube.
extern KMX_API unsigned char colorLut[768];
KMX_API void SetColorLut();
KMX_API unsigned char* ZvGetColorLut();
KMX_API impvaru* ZvCreateColorLut();
KMX_API int ZvGetNumberOfColors(char c);
// A new image of palette indices 128..255 by error diffusion of image through lut.
KMX_API impvaru* ZvErrorDiffuseImage(const impvaru* image, const unsigned char* lut);
KMX_API int ZvBuildImageThumbnail(const unsigned char* image, int32_t imageWidth, int32_t imageHeight,
                                  const unsigned char* imageLut, unsigned char* thumb, int32_t thumbWidth,
                                  int32_t thumbHeight);
// Reads imagename, writes its thumbnail (palette of ZvCreateColorLut) to thumbname; 0, or
// 1 when the image cannot be read or the thumbnail not written.
KMX_API int ZvReadImageWriteThumbnail(const char* imagename, const char* thumbname, int32_t thumbWidth,
                                      int32_t thumbHeight, int pad);
// Writes a float image as an 8-bit grey file prefix + fn (at most 2047 characters); the
// writer's rc, or -1 for a refused name or size.
KMX_API int ZvWriteImage(const float* image, int32_t xSize, int32_t ySize, const char* fn, const char* prefix,
                         int setScale, float minArg, float scaleArg);
// Not supported: says so on standard error and returns 1.
KMX_API int ZvReadImageWrite24bitThumbnail(const char* imagename, const char* thumbname, int32_t thumbWidth,
                                           int32_t thumbHeight, int pad);

// New malloc arrays the caller frees.
KMX_API char* AppendPathToFilename(const char* fn, const char* env);
KMX_API char* ZvBuildFilename(const char* filename, const char* ext);
KMX_API char* ZvBuildFilenameWithEVPath(const char* filename, const char* ext, const char* evpath);

struct ZvObjFeaType {
  char MaskName[2000];
  int32_t NumFea;
  float* FeaVal;
};

struct ZvObjFeaListType {
  int32_t ObjCount;
  int32_t MaxObjCount;
  ZvObjFeaType* ObjFeaArray;
};

KMX_API void ZvCalcWeights(int FeaCodeCount, char** FeaCodes, const double* variances, double* weights);
KMX_API void ZvCalcVariances(int FeaCodeCount, char** FeaCodes, const char* DbFname, double* variances);
KMX_API int ZvParseDbLine(char* LineOfData, char* ObjName, int MaxObjNameSz, double* FeaVals, int MaxNumFea);
KMX_API int ZvParseDbIntLine(char* LineOfData, char* ObjName, int MaxObjNameSz, long* FeaVals, int MaxNumFea);
KMX_API void ZvPrtFeatures(const ZvObjFeaListType* FeaList);
KMX_API double NormWtdEucDistSqr(const double* array1, const double* array2, const double* weights, int n);

// ---- 7. Feature parameters ----------------------------------------------------------

// A feature's weight, filter flag and named settings, with the command-line form
// "W=%f:F=0|1:Pname=value,..." and the query-string form "< command-line form >".
class KMX_API ZvParameterClass : public ZvBaseClass {
 public:
  ZvParameterClass();
  ZvParameterClass(const ZvParameterClass&) = delete;
  ~ZvParameterClass() override;
  ZvInterfaceType IType() const override;
  const char* Type() const override;
  int Checktype(const char* name) const override;

  uint32_t GetCount() const;
  double GetClassWeight() const;
  void SetClassWeight(double weight);
  Boolean GetFilterFlag() const;
  void SetFilterFlag(int value);
  char** GetFeatureCodes() const;
  // The value held under name (exact match), or none.
  const char* GetFeatureCodes(const char* name) const;
  char** GetFeatureCodeNames() const;
  double* GetWeights() const;
  // Replaces the value of a held name, else appends name and value (copies).
  void SetFeatureCodes(const char* name, const char* value);
  // Sets the weight of every held entry named name; adds nothing.
  void SetWeights(const char* name, double value);
  // Copies weight and flag, then sets each of the other's settings and weights.
  ZvParameterClass& operator=(const ZvParameterClass& other);
  // Grows the arrays by 16 when maxcount <= i; 0.
  int ReAllocateStorage(uint32_t i);
  int ToCommandLineString(ZvDatumClass& out) const;
  // 0, or 1 for an unknown section or a settings pair without "=" (earlier sections stay).
  int FromCommandLineString(const char* parmString);
  int ToQueryString(ZvDatumClass& out) const;
  int FromQueryString(const ZvDatumClass& in);
  int FromQueryString(const char* text);
  // -1 when the file cannot be read, else 0.
  int FromQueryStringInFile(const char* fileName);

  double classWeight;
  uint32_t count;
  uint32_t maxcount;
  char** featureCodes;
  char** featureCodeNames;
  double* weights;
  Boolean doFilter;
};

// ---- 8. Generic data ------------------------------------------------------------------

enum dataSource : int32_t { unknown = 'u', memory = 'm', sample = 's', example = 'e', picker = 'p' };

// Where a feature's data comes from, with its query-string form
// "< L t ..." (L right-aligned in nine characters).
class KMX_API ZvGenericDataClass : public ZvBaseClass {
 public:
  ZvGenericDataClass();
  ZvGenericDataClass(const ZvGenericDataClass&) = delete;
  ZvGenericDataClass& operator=(const ZvGenericDataClass&) = delete;
  ~ZvGenericDataClass() override;
  ZvInterfaceType IType() const override;
  const char* Type() const override;
  int Checktype(const char* name) const override;
  // 0 with the form in out, -1 for a type other than 'e', 's', 'm', 'p'.
  virtual int ToQueryString(ZvDatumClass& out);
  // 'e', 's': fetch the record through a catalog on the process-wide connection; 'm', 'p':
  // description and derived text (referring into in); -1 for a malformed form.
  virtual int FromQueryString(const ZvDatumClass& in, const char* featureClassname);
  virtual int EncodeSubPartDef(ZvDatumClass& out) const = 0;
  virtual int DecodeSubPartDef(const ZvDatumClass& in) = 0;

  dataSource GetType() const;
  void SetType(dataSource t);
  const char* GetKey() const;
  void SetKey(const char* name);
  const char* GetCatalog() const;
  void SetCatalog(const char* name);
  const char* GetSampler() const;
  void SetSampler(const char* name);
  Boolean GetIsQuery() const;
  void SetIsQuery(Boolean flag);
  const char* GetTextDescription() const;
  void SetTextDescription(const char* text);
  int32_t isSubPartDefinition() const;
  ZvDatumClass& GetDerivedClassData();
  ZvDatumClass& GetData();

  dataSource type;
  ZvDatumClass derivedClassData;
  ZvDatumClass exampleOrSampleFromDatabase;
  char* catalogName;
  char* keyName;
  char* samplerName;
  Boolean isQuery;
  char* textDescription;
  int32_t isSubPartData;
};

// ---- 9. Ranked key list ---------------------------------------------------------------

// A keyed list whose values carry a distance (4-byte float, host order; -2.0 for none).
class KMX_API ZvKeyDatabaseClass : public ZvDatabaseClass {
 public:
  explicit ZvKeyDatabaseClass(ZvConnectClass& connection);
  ~ZvKeyDatabaseClass() override;
  virtual int ToQueryString(ZvDatumClass& out) const = 0;
  virtual int FromQueryString(const ZvDatumClass& in) = 0;
  virtual int ToKeyString(ZvDatumClass& out) const = 0;
  virtual int FromKeyString(const ZvDatumClass& in) = 0;
  virtual int SetDistance(ZvDatumClass& value, float d) const;
  virtual float GetDistance(const ZvDatumClass& value) const;
  virtual int RetrieveMax(ZvDatumClass& key, ZvDatumClass& value) const = 0;
  virtual int DeleteMax() = 0;
  Boolean IsRanked() const;
  void SetRanked(Boolean flag);
  uint32_t GetNumberOfKeys() const;

  Boolean isRanked;
  uint32_t numberOfKeys;
};

// One entry of the in-memory key list.
class KMX_API RecordClass {
 public:
  RecordClass(const char* key, float distance);
  ~RecordClass();
  RecordClass(const RecordClass&) = delete;
  RecordClass& operator=(const RecordClass&) = delete;
  // 0 for equal keys; else <0 when a orders first (smaller distance, then key).
  static int Compare(const RecordClass& a, const RecordClass& b);

  float distance;
  char* key;
  RecordClass* next;
  RecordClass* previous;
};

// The key list in memory: sorted by distance, then key; first is the best.
class KMX_API ZvKeyMemoryDatabaseClass : public ZvKeyDatabaseClass {
 public:
  explicit ZvKeyMemoryDatabaseClass(ZvConnectClass& connection);
  ZvKeyMemoryDatabaseClass(const ZvKeyMemoryDatabaseClass&) = delete;
  ZvKeyMemoryDatabaseClass& operator=(const ZvKeyMemoryDatabaseClass&) = delete;
  ~ZvKeyMemoryDatabaseClass() override;
  ZvInterfaceType IType() const override;
  const char* Type() const override;
  int Open(const char* name) override;
  int Open(const char* name, const char* mode) override;
  int Close() override;
  int CloseAndRemove() override;
  int Commit() override;
  int Insert(const ZvDatumClass& key, const ZvDatumClass& value) override;
  int Update(const ZvDatumClass& key, const ZvDatumClass& value, int insert) override;
  int Retrieve(const ZvDatumClass& key, ZvDatumClass& value) override;
  int Delete(const ZvDatumClass& key) override;
  ZvDbIteratorClass* CreateIterator() override;
  const char* GetContainerName() const override;
  int IsEmpty() override;
  int ToQueryString(ZvDatumClass& out) const override;
  // Entries read from the end of the text; -1 for a malformed form (entries before stay).
  int FromQueryString(const ZvDatumClass& in) override;
  int ToKeyString(ZvDatumClass& out) const override;
  int FromKeyString(const ZvDatumClass& in) override;
  int RetrieveMax(ZvDatumClass& key, ZvDatumClass& value) const override;
  int DeleteMax() override;
  virtual const char* GetConnectMode() const;
  virtual const char* GetDSName() const;

  char* connectMode;
  char* dsName;
  char* containerName;
  RecordClass* anchor;
  RecordClass* lastElement;

 private:
  // The entries by rank and by key, so that Insert finds its place without walking the list.
  struct Order;
  Order* order;
};

class KMX_API ZvKeyMemoryDbIteratorClass : public ZvDbIteratorClass {
 public:
  explicit ZvKeyMemoryDbIteratorClass(ZvKeyMemoryDatabaseClass& db);
  ZvInterfaceType IType() const override;
  const char* Type() const override;
  int More() override;
  int Reset() override;
  // -1 without a waiting record (key and value unchanged) and for an unknown flag.
  int Next(ZvDatumClass& key, ZvDatumClass& value, nextEnum nextFlag) override;

  ZvKeyMemoryDatabaseClass* db;
  RecordClass* cursor;
};

// ---- 10. Feature catalogs --------------------------------------------------------------

enum UpdateType : int32_t { insertRecord = 0, incrementRecord = 1, updateRecord = 2, forceUpdateRecord = 3 };

// Table names of a catalog (no directory).
KMX_API int FeatureCatalogName(const char* cat, ZvStringClass& name);
KMX_API int SubPartCatalogName(const char* cat, ZvStringClass& name);
KMX_API int SamplerIndexName(ZvStringClass& name);
// Class name (without "Zv", cut to 8 - suffix length) + suffix + "." + extension; with no
// class name the suffix is taken whole. -1 for a suffix longer than 15 characters.
KMX_API int makeName(const char* className, const char* suffix, const char* extension, ZvStringClass& name);
KMX_API int GetSamplerFeatureName(const char* samplerName, ZvDatabaseClass& table, ZvStringClass& className);
// Hex pairs into at most space bytes; 0 at the first non-hex character or the end, -1
// when space bytes are stored. A lone last digit gives its byte (high nibble).
KMX_API int DecodeBuffer(const char* text, unsigned char* buffer, uint32_t space);
// The same of the digits at the head of text, read where they stand (text need not end there).
KMX_API int DecodeBuffer(std::string_view text, unsigned char* buffer, uint32_t space);
KMX_API int hexToInt(int c);

// The feature catalog: feature tables, the catalog index with global information, the
// sub-part index and samplers, all btree tables of the connection's directory.
class KMX_API ZvCatalogClass : public ZvBaseClass {
 public:
  explicit ZvCatalogClass(ZvConnectClass& connection);
  ZvCatalogClass(const ZvCatalogClass&) = delete;
  ZvCatalogClass& operator=(const ZvCatalogClass&) = delete;
  ~ZvCatalogClass() override;
  ZvInterfaceType IType() const override;
  const char* Type() const override;
  int Checktype(const char* name) const override;
  virtual int CreateCatalog(const char* name);
  virtual int DropCatalog(const char* name);
  virtual int OpenCatalog(const char* name);
  virtual int CloseCatalog();
  virtual const char* GetDatabaseClassName() const;
  virtual int AddFeatureClass(const char* className);
  virtual int DeleteFeatureClass(const char* className);
  virtual int ListFeatureClasses(ZvDatumClass& list);
  virtual int AddRecord(const char* key, const ZvGenericDataClass& data, ZvParameterClass* parameters,
                        UpdateType update, const char* featureList);
  virtual int DeleteRecord(const char* key, const char* featureList);
  virtual int DeleteSubPartRecord(const char* subPartKey);
  virtual int GetFeature(const char* key, ZvFeatureClass& feature);
  virtual int GetRecord(const char* key, const char* className, ZvDatumClass& record);
  virtual uint32_t NumberOfRecords(const char* className);
  virtual uint32_t NumberOfIndexRecords(const char* className);
  virtual uint32_t DeltaSinceIndexBuild(const char* className);
  virtual uint32_t DeltaSinceDistTableBuild(const char* className);
  virtual int ParentKnown(const char* key);
  virtual int GetGlobalFeatureInfo(const char* className, ZvDatumClass& info);
  virtual int PutGlobalFeatureInfo(const char* className, ZvDatumClass& info);
  virtual int DefineSubPart(const char* parentKey, const char* subPartKey, const ZvGenericDataClass& data);
  virtual int GetSubPartDefinition(const char* subPartKey, ZvGenericDataClass& data);
  virtual int GetSubPartKeys(const char* parentKey, uint32_t& count, ZvDatumClass& keys);
  virtual int GetParentKey(const char* subPartKey, ZvDatumClass& parentKey);
  virtual int CreateSampler(const char* samplerName, const char* className);
  virtual int DropSampler(const char* samplerName);
  virtual int ListSamplers(ZvDatumClass& list);
  virtual int AddSample(const char* key, const char* samplerName, const ZvGenericDataClass& data,
                        ZvParameterClass* parameters, int update);
  virtual int DeleteSample(const char* key, const char* samplerName);
  virtual int GetSampleFeature(const char* key, const char* samplerName, ZvFeatureClass& feature);
  virtual int GetSampleRecord(const char* key, const char* samplerName, ZvDatumClass& record);
  virtual uint32_t NumberOfSamples(const char* samplerName);

  // Table names of the current catalog; 0, -1 for a class the registry does not know.
  int GetFeatureTableName(const char* className, ZvStringClass& name);
  int GetFeatureIndexTableName(const char* className, ZvStringClass& name);
  int GetFeatureDistTableName(const char* className, ZvStringClass& name);
  int GetSamplerTableName(const char* samplerName, ZvStringClass& name);

  ZvStringClass catalogName;
  ZvStringClass dbClassName;
  ZvDatabaseClass* db;
  ZvConnectClass& connection;
};

// The names the error texts use for the update modes.
KMX_API const char* ZvUpdateTypeName(UpdateType update);

// ---- 11. Generic image data ------------------------------------------------------------

class KMX_API ZvGenericImageDataClass : public ZvGenericDataClass {
 public:
  ZvGenericImageDataClass();
  ~ZvGenericImageDataClass() override;
  ZvInterfaceType IType() const override;
  const char* Type() const override;
  int ToQueryString(ZvDatumClass& out) override;
  int FromQueryString(const ZvDatumClass& in, const char* featureClassname) override;
  int EncodeSubPartDef(ZvDatumClass& out) const override;
  int DecodeSubPartDef(const ZvDatumClass& in) override;

  int Cleanup();
  int ReadImageDataFromFile(const char* fileName, const char* maskFileName, int32_t subPart);
  int UpdateMaskInImageObject(const char* maskFileName);
  int ReadImageDataFromPickerFile(const char* fileName, const char* maskFileName, int32_t subPart);
  // Takes the buffers without copying; frees them with delete[] when deletesStorage.
  int GetImageDataFromMemory(uint32_t xsize, uint32_t ysize, unsigned char* image, unsigned char* lut,
                             unsigned char* mask, int32_t subPart, int32_t deletesStorage);
  int ReadPickerImageDescriptionFile(const char* fileName, int32_t subPart);
  int ReadPickerImageDescriptionString(const char* text, int32_t subPart);
  const char* GetFilename() const;
  const char* GetMaskname() const;
  uint32_t GetXsize() const;
  uint32_t GetYsize() const;
  unsigned char* GetImage() const;
  unsigned char* GetLut() const;
  unsigned char* GetMask() const;

  impvaru* impImage;
  impvaru* impLut;
  impvaru* impMask;
  char* filename;
  char* maskname;
  int32_t deleteStorage;
  unsigned char* image;
  unsigned char* lut;
  unsigned char* redImage;
  unsigned char* greenImage;
  unsigned char* blueImage;
  unsigned char* mask;
  uint32_t xsize;
  uint32_t ysize;
  Boolean isMaskAllOnes;
};

// ---- 12. Engine query string and query evaluation ------------------------------------

// Writes the engine query text of a similarity query into queryString (size = text length
// + 1, mark newArrayStorage): "query N catalog", the optional whole-image and sub-part
// candidate lists, and the body "{ [ class < parameters > < data > ] & ... p ( ... ) }"
// with the whole-image features first. featureClassnames and data hold numberOfFeatures
// entries (every data entry given); parms may be none (each class's default parameters).
// 0; 1 when a class is not in the registry (nothing written); else the first non-zero
// result of a list's, parameter's or data object's ToQueryString, with nothing set.
KMX_API int ZvBuildQueryString(int32_t numberOfResults, const char* catalogName,
                               ZvKeyDatabaseClass* restrictionList, ZvKeyDatabaseClass* partOfRestrictionList,
                               int32_t numberOfFeatures, const char* const* featureClassnames,
                               ZvParameterClass* const* parms, ZvGenericDataClass* const* data,
                               ZvDatumClass& queryString);

// The abstract query: the ranked result list of the last evaluation and its return code.
class KMX_API ZvQueryClass : public ZvBaseClass {
 public:
  ZvQueryClass();
  ZvQueryClass(const ZvQueryClass&) = delete;
  ZvQueryClass& operator=(const ZvQueryClass&) = delete;
  // Releases results.
  ~ZvQueryClass() override;
  ZvInterfaceType IType() const override;
  const char* Type() const override;
  int Checktype(const char* name) const override;
  virtual int32_t GetReturnCode() const;
  // The ranked result list, owned by the query object until its next Evaluate, Cleanup or
  // destruction; none on failure, with the failing step's result in returnCode.
  virtual ZvKeyDatabaseClass* Evaluate(const char* query) = 0;

  ZvKeyDatabaseClass* results;
  int32_t returnCode;
};

// The query evaluator: reads an engine query text, computes the query's features, walks
// the catalog's feature tables and keeps the best N keys. Scene features are features of
// whole images, object features those of image sub-parts. One thread at a time.
//
// A key for which any feature's Distance is below 0 (not comparable, or no text match) is
// passed over, like a key whose record is missing. A feature's one-pass answer
// (FilterResult) receives the candidate list as its key-string form, or none.
class KMX_API ZvQueryServerClass : public ZvQueryClass {
 public:
  static constexpr int32_t kMaxFeatures = 16;

  // On the process-wide connection (mode "r"); without one there is no catalog and every
  // evaluation fails with -1.
  ZvQueryServerClass();
  // On the given connection (not owned; it outlives the object): a process that keeps
  // catalogs in several directories evaluates each with a connection of its own.
  explicit ZvQueryServerClass(ZvConnectClass& connection);
  ~ZvQueryServerClass() override;
  ZvInterfaceType IType() const override;
  const char* Type() const override;
  int Checktype(const char* name) const override;
  int32_t GetReturnCode() const override;
  // Cleanup, Create, Prepare, Execute; the results or none.
  ZvKeyDatabaseClass* Evaluate(const char* query) override;
  // Evaluate, reading the text where it stands (CreateInPlace) instead of a copy of it.
  ZvKeyDatabaseClass* EvaluateInPlace(char* query);
  // The distance of the catalogued key to the first scene feature; 0, or -1 without a scene
  // feature or catalog, or the failing lookup's or decoding's result (distance unchanged).
  virtual int EvaluateDistance(const char* key, float abortDistance, float& distance);

  // Reads the query text (through a copy of it, let go when it returns); 0, -1 for a malformed
  // text or an unknown class, else the failing reader's result.
  int Create(const char* query);
  // Create on the caller's text itself, without a copy: its characters are changed while it is
  // read and are as they were when it returns. Nothing read from it refers into it afterwards.
  int CreateInPlace(char* query);
  // Orders each kind's features by their catalogued record counts, smallest first; 0.
  int Prepare();
  // Opens the feature tables and runs the evaluation that fits the features; 0 or the
  // failing step's result (-1 without features).
  int Execute();
  // Releases everything the last query made; the catalog's close result.
  int Cleanup();
  // Stable sort of the parallel arrays by NumberOfRecords of each feature's class.
  void KeySort(int32_t n, ZvFeatureClass** features, ZvParameterClass** parameters);
  int SingleFeature(ZvDatabaseClass* table, ZvKeyDatabaseClass* candidates, ZvFeatureClass* feature,
                    ZvParameterClass* parameters);
  int MultiFeatures(int32_t n, ZvDatabaseClass** tables, ZvKeyDatabaseClass* candidates,
                    ZvFeatureClass** features, ZvParameterClass** parameters);
  int MixedFeatures();

  uint32_t queryResultsRequested;
  int32_t numberObjectFeatures;
  int32_t numberSceneFeatures;
  char catalogName[256];
  ZvCatalogClass* catalog;
  ZvConnectClass* connect;
  ZvDatabaseClass* dbSceneFeatures[kMaxFeatures];
  ZvKeyDatabaseClass* sceneRestrictionList;
  ZvFeatureClass* sceneFeatures[kMaxFeatures];
  ZvGenericDataClass* sceneGenericData[kMaxFeatures];
  ZvParameterClass* sceneParameters[kMaxFeatures];
  float sceneFilterCost[kMaxFeatures];
  float sceneDistanceCost[kMaxFeatures];
  ZvDatabaseClass* dbObjectFeatures[kMaxFeatures];
  ZvKeyDatabaseClass* objectRestrictionList;
  ZvFeatureClass* objectFeatures[kMaxFeatures];
  ZvGenericDataClass* objectGenericData[kMaxFeatures];
  ZvParameterClass* objectParameters[kMaxFeatures];
  float objectFilterCost[kMaxFeatures];
  float objectDistanceCost[kMaxFeatures];
  ZvFeatureClass* evaluateDistanceFeature;
  // The text Create is reading (its copy, or the caller's own); none outside Create.
  char* queryText;

 private:
  ZvQueryServerClass(ZvConnectClass* connection, int);
};

// ---- Texture, draw, thumbnail and text features ----------------------------------------

// 32-bit record flags; bit 0 keeps a record out of the catalog statistics.
typedef uint32_t ZvSkipType;
// A signed number in hundredths (ZvToFixed100).
typedef int32_t Fixed100;
// Accepted by the texture computation and not used.
struct WeightClassType;

// The three texture measures of an object.
struct ZvTextureFeatureType {
  ZvSkipType SkipFlag;
  Fixed100 TamCoarseness;
  Fixed100 TamContrast;
  Fixed100 TamDirectionality;
};

// One hill of the circular 16-bin direction histogram. Indices may run past 15 (read
// modulo 16); the segments form a circular list.
struct ZvHistSeg {
  int32_t start_idx;
  int32_t start_height;
  int32_t peak_idx;
  int32_t peak_height;
  int32_t end_idx;
  int32_t end_height;
  ZvHistSeg* next;
  ZvHistSeg* prev;
  double std_dev;
};

// Coarseness, contrast and directionality of the masked part of a palette image (mask
// non-zero inside; lut planar). An empty mask records error 10002 and still gives values.
KMX_API void ZvComputeTextureFeatures(const WeightClassType* wts, const unsigned char* image,
                                      const unsigned char* lut, const unsigned char* mask, uint32_t xsize_ul,
                                      uint32_t ysize_ul, ZvTextureFeatureType* TextureFeatures);
// Grey-level spread corrected for peakedness: sigma / alpha4^(1/4), or 1.0 when sigma < 1.
KMX_API double ZvTamContrast(const unsigned char* image, const unsigned char* mask, int32_t xsize,
                             int32_t ysize);
// Adds the grey levels of the masked pels to a 256-bin histogram.
KMX_API void ZvCountGray(const unsigned char* img, const unsigned char* img_mask, int32_t xsize,
                         int32_t ysize, int32_t* hist);
// Moments of a histogram over bins 0..range-1; 0.0 for an empty histogram.
KMX_API double ZvHistAve(const int32_t* array, int32_t range);
KMX_API double ZvHistVariance(const int32_t* array, int32_t range);
KMX_API double ZvHistKurtosis(const int32_t* array, int32_t range);
KMX_API double ZvHistAveSq(const int32_t* array, int32_t range);
// Halves a grey image with its mask into (xsize + 1) / 2 x (ysize + 1) / 2; an output pel
// without a masked input gets 0 and mask 0.
KMX_API void ZvImageMaskChop2(int32_t xsize, int32_t ysize, const unsigned char* monoimage,
                              const unsigned char* mask, int32_t xsize2, int32_t ysize2,
                              unsigned char* monoimage2, unsigned char* mask2);
// The 16-bin edge direction histogram in per mille, weak windows spread evenly.
KMX_API void ZvCountTamDir(const unsigned char* img, const unsigned char* img_mask, int32_t xsize,
                           int32_t ysize, int32_t* hist);
// Directionality: the mean spread of the direction histogram's peaks.
KMX_API double ZvHistPeakSharpness(const int32_t* hist);
// Marks each of the 16 bins ' ', 'P' (peak) or 'V' (valley).
KMX_API void ZvFindPeaksAndValleys(const int32_t* hist, char* pv);
// Cuts the marked histogram into segments (at most 8) in seg_list, linked circularly from
// seg_list[0]; the number of segments.
KMX_API int32_t ZvFillSegStruct(const int32_t* hist, char* pv, ZvHistSeg* seg_list);
KMX_API ZvHistSeg* ZvDeleteShortPeaks(ZvHistSeg* old_first_seg, const int32_t* hist, char* pv);
KMX_API ZvHistSeg* ZvDeleteShallowValleys(ZvHistSeg* old_first_seg, const int32_t* hist, char* pv);
// Unlinks a segment, handing its start to the next or its end to the previous segment.
KMX_API void ZvDeleteHistSeg(ZvHistSeg* doomed_seg, char* pv);
KMX_API void ZvCalcSegStdDev(ZvHistSeg* first_seg, const int32_t* hist);
// The spread of the bins around the peak that reach above 0.35 of it; 0 when none does.
KMX_API double ZvComputeSquaresAboutPeak(const int32_t* array, int32_t range, int32_t peakPosition);
KMX_API double ZvCalcSharpness(ZvHistSeg* first_seg);
// Coarseness over coarselvls window sizes (1 .. 2^(coarselvls-1)), one pass over the rows
// with a rolling window of averages per level.
KMX_API double ZvTamCoarseness(const unsigned char* image, const unsigned char* mask, int32_t xsize,
                               int32_t ysize, int32_t coarselvls);
// Steps of ZvTamCoarseness. avgs[level] holds 2B + B/2 + 1 row pointers (B =
// 2^(coarselvls-1)), each pointing B values into a row of xsize + 2B values; avgs[level][B]
// is the centre row.
KMX_API void ZvUpdateAvgs(int32_t NewRow, const unsigned char* image, const unsigned char* mask,
                          int32_t xsize, int32_t ysize, int32_t coarselvls, int16_t*** avgs);
KMX_API void ZvNewHighResAvgs(const unsigned char* image, const unsigned char* mask, int32_t xsize,
                              int32_t ysize, int32_t img_row, int16_t*** avgs, int32_t avgs_row);
KMX_API void ZvNewOtherResAvgs(int32_t xsize, int16_t*** avgs, int32_t avgs_row, int32_t log_res,
                               int32_t res);
KMX_API void ZvUpdateHistFromAvgs(int16_t*** avgs, int32_t xsize, int32_t coarselvls, int32_t* best_hist);
// Clear hist and count |grey difference| of masked pel pairs `distance` apart.
KMX_API void ZvCountDiffHV(const unsigned char* img, const unsigned char* img_mask, int32_t xsize,
                           int32_t ysize, int32_t* hist, int32_t distance);
KMX_API void ZvCountDiffDiag(const unsigned char* img, const unsigned char* img_mask, int32_t xsize,
                             int32_t ysize, int32_t* hist, int32_t distance);
// Prints the segments and the histogram with its marks on standard output.
KMX_API void ZvPrintHistSegs(const ZvHistSeg* first_seg, const int32_t* hist, const char* pv);

// The texture feature: coarseness, contrast and directionality, a 16-byte big-endian
// record, with catalog-wide sums that give the weights 1 / variance.
class KMX_API ZvTextureFeatureClass : public ZvFeatureClass {
 public:
  // The catalog statistics; index 0 coarseness, 1 contrast, 2 directionality.
  struct GlobalInfoType {
    double sum[3];
    double sumSquares[3];
    uint32_t count[3];
  };

  ZvTextureFeatureClass();
  ~ZvTextureFeatureClass() override;
  ZvInterfaceType IType() const override;
  const char* Type() const override;
  int ToByteString(ZvDatumClass& out) override;
  // Exactly 16 bytes, else -1 and the values stay.
  int FromByteString(const ZvDatumClass& in) override;
  int ComputeFeature(const ZvGenericDataClass* data, const ZvParameterClass* parameters) override;
  // The common counters, then the texture part from byte 77 (260 bytes in all).
  int UpdateGlobalFeatureInfo(ZvDatumClass& info, GlobalFeatureInfoEnum kind) const override;
  uint32_t SizeofGlobalFeatureInfo() const override;
  // Weighted mean of the squared differences / 3; none for parameters gives weights 1.
  float Distance(const ZvFeatureClass* other, const ZvParameterClass* parameters,
                 float abortDistance) override;
  float ExecutionCostForDistanceFunction(const ZvFeatureClass* other, const ZvParameterClass* parameters,
                                         float abortDistance) override;
  float ExecutionCostForFilterFunction(ZvDatabaseClass& table, const ZvDatumClass* candidates, uint32_t count,
                                       const char* catalogName, const ZvParameterClass* parameters) override;
  int FilterResult(ZvDatabaseClass& table, const ZvDatumClass* candidates, uint32_t count,
                   const char* catalogName, const ZvParameterClass* parameters,
                   ZvKeyDatabaseClass& result) override;
  const char* GenericDataClassname() const override;
  const char* ParameterClassname() const override;
  ZvParameterClass* GetDefaultParameters() override;
  // The weights from the catalog's variances; a variance that is not above 0 (or not
  // finite) counts as 0, which keeps the code's number.
  int ParameterUpdateFromGlobalInfo(ZvParameterClass& parameters, const ZvDatumClass& info) const override;
  int ToAsciiString(ZvDatumClass& out) override;

  // The texture part: 183 bytes from offset 77.
  static uint32_t SizeofGlobalInfoInString();
  // Reads the texture part (within the datum); a part whose first byte is 0 reads as zeros.
  // 0, or -1 when the datum is too short or the text does not read.
  static int StringToGlobalInfo(const ZvDatumClass& data, GlobalInfoType& info);
  // Writes the texture part; -1 when the datum is too short.
  static int GlobalInfoToString(const GlobalInfoType& info, ZvDatumClass& data);

  ZvTextureFeatureType textureFeatures;
  int32_t numberOfFeatures;
  int32_t numberOfFeatureCodes;

  static int32_t isInitialized;
  static ZvParameterClass defaultParameters;
};

class KMX_API ZvTextureSubPartFeatureClass : public ZvTextureFeatureClass {
 public:
  const char* Type() const override;
  Boolean IsSubPartFeature() const override;
};

// Draw grids: at most 24 x 18 cells; 255 marks an empty cell.
constexpr int16_t maxdrawgridH = 24;
constexpr int16_t maxdrawgridV = 18;

// How far an object of a query can move and stay inside the grid.
struct ObjectOffsetType {
  int16_t maxU;
  int16_t maxD;
  int16_t maxL;
  int16_t maxR;
};

// One cell of a query object with its distance tables over the shifts (H row pointers into
// one block each; matchDistTable refers to the raw or the burst table and owns nothing).
struct ObjectIndicesType {
  int16_t i;
  int16_t j;
  int16_t bdry;
  int32_t** rawDistTable;
  int32_t** burstDistTable;
  int32_t** haloDistTable;
  int32_t** matchDistTable;
};

// One object of a query: an 8-connected group of non-empty cells.
struct ObjectListType {
  int16_t counter;
  int16_t bdrycntr;
  ObjectIndicesType* indices;
  ObjectOffsetType offsets;
};

// The draw (sketch) feature: a grid of draw colour indices and a 64-bin histogram.
class KMX_API ZvDrawFeatureClass : public ZvFeatureClass {
 public:
  ZvDrawFeatureClass();
  ZvDrawFeatureClass(const ZvDrawFeatureClass&) = delete;
  ZvDrawFeatureClass& operator=(const ZvDrawFeatureClass&) = delete;
  ~ZvDrawFeatureClass() override;
  ZvInterfaceType IType() const override;
  const char* Type() const override;
  int ToByteString(ZvDatumClass& out) override;
  // 134 + gridh x gridv bytes with a grid of 1..24 x 1..18, else -1 and nothing changes;
  // cell indices above 63 read as empty.
  int FromByteString(const ZvDatumClass& in) override;
  int ComputeFeature(const ZvGenericDataClass* data, const ZvParameterClass* parameters) override;
  // The square root of DrawDist, this being the query.
  float Distance(const ZvFeatureClass* other, const ZvParameterClass* parameters,
                 float abortDistance) override;
  float ExecutionCostForDistanceFunction(const ZvFeatureClass* other, const ZvParameterClass* parameters,
                                         float abortDistance) override;
  float ExecutionCostForFilterFunction(ZvDatabaseClass& table, const ZvDatumClass* candidates, uint32_t count,
                                       const char* catalogName, const ZvParameterClass* parameters) override;
  int FilterResult(ZvDatabaseClass& table, const ZvDatumClass* candidates, uint32_t count,
                   const char* catalogName, const ZvParameterClass* parameters,
                   ZvKeyDatabaseClass& result) override;
  const char* GenericDataClassname() const override;
  const char* ParameterClassname() const override;
  ZvParameterClass* GetDefaultParameters() override;
  int GetDimension() const override;
  int ToAsciiString(ZvDatumClass& out) override;
  virtual void FilterImage(const ZvGenericDataClass* data);

  void InitializeDrawFeatures();
  void FreeDrawObjectList();
  // The grid and histogram of image data; -1 when a cell would be smaller than one pel.
  int ComputeDrawFeatures(const ZvGenericDataClass* data, Boolean realScene);
  // Groups the non-empty cells of a query into objects, builds their tables and reads the
  // parameters "MaxOffset", "Halo", "Burst" and "PreThresh".
  int PostProcessDrawFeatures(const ZvParameterClass* parameters);
  void RecursiveLabel(int16_t i, int16_t j);
  // Allocates every query cell's distance tables; -1 when memory runs out.
  int SetupElementDistTables();
  // The distance of this query to a catalogued grid: 1000000.0 for grids of another size
  // and for a query without objects.
  double DrawDist(const ZvDrawFeatureClass* cf, double abortDistance);

  static int32_t burst(int32_t inttmp0, int32_t inttmp1);
  static int32_t combine(int32_t objdist, int32_t halodist);
  static void BuildSqrDistanceMatrix();
  static void BuildBurstThresh();
  static double PrescoreDrawDist(const int16_t* drawHist1, const int16_t* drawHist2);

  const ZvGenericDataClass* filterData;
  int16_t gridh;
  int16_t gridv;
  int16_t drawHist[64];
  int16_t drawHistMass;
  Boolean doPrescore;
  Boolean isPicker;
  int16_t maxoffset;
  double prescore_threshhold;
  int16_t Burst;
  int16_t Halo;
  unsigned char colorAvgsDrawIndex[maxdrawgridV][maxdrawgridH];
  ObjectListType* objectList;
  int16_t objectLabels[maxdrawgridV][maxdrawgridH];
  int16_t numObjects;
  int32_t numberOfFeatureCodes;  // 4

  static int32_t isInitialized;
  static ZvParameterClass defaultParameters;
  static int32_t DrawColorSqrDistanceMatrix[64][64];
  static int32_t burstThresh[65536];
  static int32_t* reburstValue;
  static int32_t reburstCount;  // entries of reburstValue
  static const double sigma;
  static const double sigma2;
  static const double sigma2inv;
  static const double wt;
};

// The engine's dithered palette thumbnail as a pseudo-feature; never compared.
class KMX_API ZvThumbnailClass : public ZvFeatureClass {
 public:
  ZvThumbnailClass();
  ZvThumbnailClass(const ZvThumbnailClass&) = delete;
  ZvThumbnailClass& operator=(const ZvThumbnailClass&) = delete;
  ~ZvThumbnailClass() override;
  ZvInterfaceType IType() const override;
  const char* Type() const override;
  // The buffer itself (leaveAlone): valid until the feature recomputes or is destroyed.
  int ToByteString(ZvDatumClass& out) override;
  int FromByteString(const ZvDatumClass& in) override;
  // "WxH" sets the size; without it, or unreadable, the size stays; 0 or beyond the image
  // core's limits gives -1.
  int ComputeFeature(const ZvGenericDataClass* data, const ZvParameterClass* parameters) override;
  float Distance(const ZvFeatureClass* other, const ZvParameterClass* parameters,
                 float abortDistance) override;
  float ExecutionCostForDistanceFunction(const ZvFeatureClass* other, const ZvParameterClass* parameters,
                                         float abortDistance) override;
  float ExecutionCostForFilterFunction(ZvDatabaseClass& table, const ZvDatumClass* candidates, uint32_t count,
                                       const char* catalogName, const ZvParameterClass* parameters) override;
  int FilterResult(ZvDatabaseClass& table, const ZvDatumClass* candidates, uint32_t count,
                   const char* catalogName, const ZvParameterClass* parameters,
                   ZvKeyDatabaseClass& result) override;
  const char* GenericDataClassname() const override;
  const char* ParameterClassname() const override;
  ZvParameterClass* GetDefaultParameters() override;

  static constexpr uint32_t extraSpace = 4;
  unsigned char* thumbnail;
  uint16_t thumbnailWidth;
  uint16_t thumbnailHeight;
  int32_t numberOfFeatureCodes;  // 1

  static unsigned char* thumbLut;
  static ZvParameterClass defaultParameters;
  static int32_t isInitialized;
};

// A new thumbnail pseudo-feature, or none; not in the feature registry.
KMX_API ZvFeatureClass* NewZvThumbnailClass();

// The text feature: an image's description, matched word by word; answers a query of its
// own in one pass (FilterResult).
class KMX_API ZvTextFeatureClass : public ZvFeatureClass {
 public:
  ZvTextFeatureClass();
  ZvTextFeatureClass(const ZvTextFeatureClass&) = delete;
  ZvTextFeatureClass& operator=(const ZvTextFeatureClass&) = delete;
  ~ZvTextFeatureClass() override;
  ZvInterfaceType IType() const override;
  const char* Type() const override;
  int ToByteString(ZvDatumClass& out) override;
  int FromByteString(const ZvDatumClass& in) override;
  int ComputeFeature(const ZvGenericDataClass* data, const ZvParameterClass* parameters) override;
  // This being the query side: 0.0 .. 1.0 by the words matched, -1.0 for no match. The
  // catalogued text is searched within its byte count.
  float Distance(const ZvFeatureClass* other, const ZvParameterClass* parameters,
                 float abortDistance) override;
  float ExecutionCostForDistanceFunction(const ZvFeatureClass* other, const ZvParameterClass* parameters,
                                         float abortDistance) override;
  float ExecutionCostForFilterFunction(ZvDatabaseClass& table, const ZvDatumClass* candidates, uint32_t count,
                                       const char* catalogName, const ZvParameterClass* parameters) override;
  // Every matching key of the table (or of the candidates: a datum holding the key-string
  // form of a key list) into result, marked ranked; -1 when no iterator can be had.
  int FilterResult(ZvDatabaseClass& table, const ZvDatumClass* candidates, uint32_t count,
                   const char* catalogName, const ZvParameterClass* parameters,
                   ZvKeyDatabaseClass& result) override;
  const char* GenericDataClassname() const override;
  const char* ParameterClassname() const override;
  ZvParameterClass* GetDefaultParameters() override;
  int ToAsciiString(ZvDatumClass& out) override;

  ZvDatumClass text;
  ZvDatumClass queryText;
  Boolean AndQuery;

  static ZvParameterClass defaultParameters;
};

// ---- Colour spaces and metrics --------------------------------------------------------

// A double in hundredths, clamped to the 32-bit range, halves away from zero.
KMX_API int32_t ZvToFixed100(double v);

enum ZvMTMmetricType : int32_t { MTMEUC = 0, MTMQFM = 1, MTMHUE = 2 };

extern KMX_API const double rgbToRGBTable[256];
extern KMX_API const double Xr, Xg, Xb, Yr, Yg, Yb, Zr, Zg, Zb;
extern KMX_API const double a1, a2, a3, a4, a5, a6, a7, a8, a9;
extern KMX_API const double Xn, Yn, Zn;
extern KMX_API const double MTMqfm[3][3];
extern KMX_API const double MTMqfmUnormalizer;
extern KMX_API const double MTMqfmU[3][3];

// Every converter reads element i of its three input planes and writes element i of its
// three output planes, for i below n.
KMX_API void rgbLutToRGB(const unsigned char* r, const unsigned char* g, const unsigned char* b, double* R,
                         double* G, double* B, int32_t n);
KMX_API void RGBtoXYZ(const double* R, const double* G, const double* B, double* X, double* Y, double* Z,
                      int32_t n);
KMX_API void XYZtoRGB(const double* X, const double* Y, const double* Z, double* R, double* G, double* B,
                      int32_t n);
// Inverse gamma with clamping; a value beyond 0.01 outside 0..1 records error 10009.
KMX_API void RGBTorgbLut(const double* R, const double* G, const double* B, unsigned char* r,
                         unsigned char* g, unsigned char* b, int32_t n);
KMX_API void XYZtoMTM(const double* X, const double* Y, const double* Z, double* M1, double* M2, double* M3,
                      int32_t n);
KMX_API void MTMtoXYZ(const double* M1, const double* M2, const double* M3, double* X, double* Y, double* Z,
                      int32_t n);
KMX_API void MTMtoXYZold(const double* M1, const double* M2, const double* M3, double* X, double* Y,
                         double* Z, int32_t n);
KMX_API void MTMToNewMTM(const double* M1, const double* M2, const double* M3, double* N1, double* N2,
                         double* N3, int32_t n);
KMX_API void rgbLutToMTM(const unsigned char* r, const unsigned char* g, const unsigned char* b, double* M1,
                         double* M2, double* M3, int32_t n);
KMX_API void rgbLutToNewMTM(const unsigned char* r, const unsigned char* g, const unsigned char* b,
                            double* N1, double* N2, double* N3, int32_t n);
KMX_API void MTMTorgbLut(const double* M1, const double* M2, const double* M3, unsigned char* r,
                         unsigned char* g, unsigned char* b, int32_t n);
KMX_API void XYZtoLab(const double* X, const double* Y, const double* Z, double* L, double* a, double* b,
                      int32_t n);
KMX_API void LabtoXYZ(const double* L, const double* a, const double* b, double* X, double* Y, double* Z,
                      int32_t n);
KMX_API void RGBtoLab(const double* R, const double* G, const double* B, double* L, double* a, double* b,
                      int32_t n);
KMX_API void RGBtoXYZtoLab(const double* R, const double* G, const double* B, double* X, double* Y, double* Z,
                           double* L, double* a, double* b, int32_t n);
KMX_API void rgbLutToLab(const unsigned char* r, const unsigned char* g, const unsigned char* b, double* L,
                         double* a, double* bb, int32_t n);
KMX_API void RGBtoYiq(const double* R, const double* G, const double* B, double* Y, double* i, double* q,
                      int32_t n);
KMX_API void rgbLutToYiq(const unsigned char* r, const unsigned char* g, const unsigned char* b, double* Y,
                         double* i, double* q, int32_t n);

// The squared distance of two MTM (or new MTM) triples under the metric kind.
KMX_API double ZvMTMmetric(const double* a, const double* b, ZvMTMmetricType kind);
// Newton solver of (c - a x) sqrt(1 + x^2) - b x^2 + d = 0 from x0.
KMX_API void findroot(double* root, double x0, double a, double b, double c, double d, int32_t* iterations);
// Squared L*a*b* distance of two colours taken as linear values as they stand.
KMX_API double LabColorDistance(uint32_t r1, uint32_t g1, uint32_t b1, uint32_t r2, uint32_t g2, uint32_t b2);
// The index of the 768-byte planar table's entry nearest to (r, g, b) in L*a*b*.
KMX_API int32_t ZvFindColorInImageLut(const unsigned char* lut, uint32_t r, uint32_t g, uint32_t b);

// ---- Colour tables and similarity matrices --------------------------------------------

struct ColorValuesType {
  int16_t red;
  int16_t green;
  int16_t blue;
  double MTM1;
  double MTM2;
  double MTM3;
  double weight;
  uint8_t pinned_flag;
};

struct ZvClusterType {
  double centroid[3];
  double weight;
  double tot_sq_error;
  uint8_t pinned_flag;
};

struct ZvClusterInfoType {
  int32_t best_idx;
  double best_dist;
  uint8_t valid_flag;
};

struct ZvSortType {
  int32_t idx;
  double val;
};

extern KMX_API const ColorValuesType OrigHistogramColors64[64];
extern KMX_API const unsigned char OrigRGBHistogramColorIndices64[4096];
extern KMX_API const ColorValuesType OrigHistogramColors256[256];
extern KMX_API const unsigned char OrigRGBHistogramColorIndices256[4096];

// The process-wide colour state, built by the colour start-up.
extern KMX_API int32_t Available_Hist_Colors;
extern KMX_API int32_t ColorMatchingMethod;
extern KMX_API double colorDistanceSigma;
extern KMX_API ZvMTMmetricType defaultMTMmetricType;
extern KMX_API double defaultMTMmetricNormalizer;
extern KMX_API ColorValuesType NewHistogramColors[256];
extern KMX_API int32_t HistogramMap[256];
extern KMX_API float ColorDistanceMatrix[256][256];
extern KMX_API float maxColorDistance;
extern KMX_API float ColorSimilarityMatrix0[256][256];
extern KMX_API int32_t ColorSimilarityRank[256][256];
extern KMX_API float ColorSimilarityMatrix[256][256];
extern KMX_API float DrawColorDistanceMatrix[64][64];
extern KMX_API float maxDrawDistance;
extern KMX_API float DrawColorSimilarityMatrix[64][64];
extern KMX_API unsigned char* RGBHistogramLut;
extern KMX_API double lastSigma;
extern KMX_API int32_t lastAvailableHistColors;
extern KMX_API int32_t lastMTMmetricType;

// The colour start-up: reads the three colour settings and builds or rebuilds the tables
// whose settings changed. Serialised by one process-wide lock.
KMX_API void ZvComputeAndMatchingInit();
KMX_API void ZvComputeInit();
KMX_API void ZvMatchingInit();
KMX_API void ZvGetRuntimeEnv();
KMX_API void ZvSetRuntimeEnv();
KMX_API void ReduceHistogramColors(const ColorValuesType* in, int32_t nIn, ColorValuesType* out, int32_t nOut,
                                   int32_t* map);
KMX_API void ZvCluster(const ZvClusterType* in, int32_t nIn, ZvClusterType* out, int32_t nOut);
KMX_API void ZvNnClustMap(const ZvClusterType* in, int32_t nIn, const ZvClusterType* out, int32_t nOut,
                          unsigned char unique, int32_t* map);
KMX_API void setRGBHistogramLut();
KMX_API void ZvBuildColorHistogramMatrices();
KMX_API void ZvBuildColorDistanceMatrix();
KMX_API void ZvBuildColorSimilarityMatrix0();
KMX_API void ZvBuildColorSimilarityRank();
KMX_API void ZvBuildAllColorSimilarityMatrices();
KMX_API void ZvBuildColorSimilarityMatrix();
KMX_API void ZvBuildDrawColorDistanceMatrix();
KMX_API void ZvBuildDrawColorSimilarityMatrix();
KMX_API int ZvCompFcn(const void* a, const void* b);

// ---- Colour feature computation -------------------------------------------------------

// The colour record of the average colour and colour histogram features.
struct ZvColorFeatureType {
  int32_t SkipFlag;
  int32_t ColorAvgsRGB[3];  // Fixed100 values
  int32_t ColorAvgsLab[3];
  int32_t ColorAvgsYiq[3];
  int32_t ColorAvgsMTM[3];
  int16_t RGBHist[256];   // thousandths of the object's pels
  int32_t ColorNormDist;  // quadratic norm x 10^6, or -100 for none
};

KMX_API void ZvComputeLutHist(const unsigned char* image, const unsigned char* mask,
                              const unsigned char* last, int32_t* counts);
KMX_API void ZvColorAverage(const int32_t* counts, const double* t1, const double* t2, const double* t3,
                            double* avg1, double* avg2, double* avg3);
KMX_API void ZvComputeColorHistogram(const unsigned char* image, const unsigned char* mask,
                                     const unsigned char* last, int32_t lineLength, const unsigned char* red,
                                     const unsigned char* green, const unsigned char* blue, int32_t mask_size,
                                     const unsigned char* indexTable, const unsigned char* lut, int32_t bins,
                                     int16_t* hist);
KMX_API void ZvComputeColorFeatures(const unsigned char* image, const unsigned char* lut,
                                    const unsigned char* mask, int32_t width, int32_t height,
                                    ZvColorFeatureType* feature);
KMX_API void ZvComputeColorHistogramFeatures(const unsigned char* image, const unsigned char* lut,
                                             const unsigned char* mask, int32_t width, int32_t height,
                                             Boolean isReal, ZvColorFeatureType* feature);
KMX_API void ZvComputePickerColorFeatures(const void* weights, int32_t count, const int32_t* red,
                                          const int32_t* green, const int32_t* blue, const int32_t* weight,
                                          ZvColorFeatureType* feature);
KMX_API void ZvComputePickerColorHistogramFeatures(const void* weights, int32_t count, const int32_t* red,
                                                   const int32_t* green, const int32_t* blue,
                                                   const int32_t* weight, ZvColorFeatureType* feature);
KMX_API double ZvComputeStdInt(int32_t sum, int32_t sumSq, int32_t n);
KMX_API double ZvComputeStdDbl(double sum, double sumSq, int32_t n);
KMX_API void ZvColorAverageLutOld(const unsigned char* image, const unsigned char* mask,
                                  const unsigned char* last, const unsigned char* red,
                                  const unsigned char* green, const unsigned char* blue, double* avgR,
                                  double* avgG, double* avgB);
KMX_API void ZvColorAverageIntOld(const unsigned char* image, const unsigned char* mask,
                                  const unsigned char* last, const int32_t* t1, const int32_t* t2,
                                  const int32_t* t3, double* avg1, double* avg2, double* avg3);

// ---- Colour distribution distance and the quadratic form ------------------------------

// The colour histogram distance of the query Obj1 to the image Obj2 under the codes.
KMX_API double ZvColorHistogramDist(const ZvColorFeatureType* Obj1, const ZvColorFeatureType* Obj2,
                                    char** FeaCodes, const double* weights, int32_t CodeAndWeightCount);
// The colour distribution distance; -1.0 (error 10010) for a method it does not know.
KMX_API float ZvColorDistributionDist(const int16_t* RGBOldHist1, const int16_t* RGBOldHist2,
                                      const float* weightingMatrix, char** FeaCodes, const double* weights,
                                      int32_t CodeAndWeightCount);
// (h1 - h2)^T W (h1 - h2) over the N reduced colours; W has rows of 256 floats.
KMX_API double TRLHistogramMatch(const double* histogram1, const double* histogram2,
                                 const float* weightingMatrix);
KMX_API double PercentScale(double pct);
KMX_API double ScalingFnc(double dist, double threshhold1, double threshhold2);

typedef double (*ZvBinValueMismatchMeasure)(double vImage, double vQuery, char** FeaCodes);
typedef double (*ZvColorPairWeightFunction)(int32_t iImage, int32_t iQuery, char** FeaCodes);
typedef double (*ZvBinValueMismatchCombine)(const double* binValues, int32_t numBinValues, char** FeaCodes);
KMX_API double binValueMismatchMeasure0(double vImage, double vQuery, char** FeaCodes);
KMX_API double binValueMismatchMeasure1(double vImage, double vQuery, char** FeaCodes);
KMX_API double colorPairWeightFunction0(int32_t iImage, int32_t iQuery, char** FeaCodes);
KMX_API double colorPairWeightFunction1(int32_t iImage, int32_t iQuery, char** FeaCodes);
KMX_API double colorPairWeightFunction2(int32_t iImage, int32_t iQuery, char** FeaCodes);
KMX_API double binValueMismatchCombine0(const double* binValues, int32_t numBinValues, char** FeaCodes);
extern KMX_API const ZvBinValueMismatchMeasure binValueMismatchMeasures[2];
extern KMX_API const ZvColorPairWeightFunction colorPairWeightFunctions[3];
extern KMX_API const ZvBinValueMismatchCombine binValueMismatchCombines[1];

// A text bar chart of the values on standard output, while the engine is not quiet and
// the palette has at most 32 colours.
KMX_API void ZvPlotHist(const double* hist, int32_t numbins, const char* str);

struct ZvLocalColorHistogramFeatureType {
  int16_t RGBHist[320];  // five regions of 64 bins: top left, top right, bottom left,
                         // bottom right, centre
  int32_t Mean[5][3];
};

// The share vector of a histogram over the N reduced colours.
KMX_API void ReduceColor(const int16_t* RGBHist, double* floatHist);
// ColorSimilarityMatrix times the folded shares: N doubles from ZvCalloc, or none.
KMX_API double* ZvMakeCovarHist(const int16_t* RGBHist);
KMX_API int32_t ZvComputeQuad(const double* q1, const double* q2);
KMX_API void ZvComputeColorNorm(ZvColorFeatureType* colorFeature);
KMX_API double ZvClrHstFastDist(const double* fastHist, const ZvColorFeatureType* obj1,
                                const ZvColorFeatureType* obj2, char** FeaCodes, const double* weights,
                                int32_t CodeAndWeightCount);
KMX_API double ZvColorDist(const ZvColorFeatureType* Obj1, const ZvColorFeatureType* Obj2, char** FeaCodes,
                           const double* weights, int32_t CodeAndWeightCount);
KMX_API double ZvLocalColorHistogramDist(const ZvLocalColorHistogramFeatureType* Obj1,
                                         const ZvLocalColorHistogramFeatureType* Obj2, char** FeaCodes,
                                         const double* weights, int32_t CodeAndWeightCount);

// ---- Average colour and colour histogram features --------------------------------------

// The average colour of an image or object in new MTM, times 4096.
class KMX_API ZvColorFeatureClass : public ZvFeatureClass {
 public:
  ZvColorFeatureClass();
  ~ZvColorFeatureClass() override;
  ZvInterfaceType IType() const override;
  const char* Type() const override;
  int ToByteString(ZvDatumClass& out) override;
  // Exactly 12 bytes, else -1 and the values stay.
  int FromByteString(const ZvDatumClass& in) override;
  int ComputeFeature(const ZvGenericDataClass* data, const ZvParameterClass* parameters) override;
  float Distance(const ZvFeatureClass* other, const ZvParameterClass* parameters,
                 float abortDistance) override;
  float ExecutionCostForDistanceFunction(const ZvFeatureClass* other, const ZvParameterClass* parameters,
                                         float abortDistance) override;
  float ExecutionCostForFilterFunction(ZvDatabaseClass& table, const ZvDatumClass* candidates, uint32_t count,
                                       const char* catalogName, const ZvParameterClass* parameters) override;
  int FilterResult(ZvDatabaseClass& table, const ZvDatumClass* candidates, uint32_t count,
                   const char* catalogName, const ZvParameterClass* parameters,
                   ZvKeyDatabaseClass& result) override;
  const char* GenericDataClassname() const override;
  const char* ParameterClassname() const override;
  ZvParameterClass* GetDefaultParameters() override;
  Boolean IsSubPartFeature() const override;
  int ToAsciiString(ZvDatumClass& out) override;
  int ComputeColorFeatures(const ZvGenericDataClass* data);

  double newMTM[3];
  int32_t newLongMTM[3];

  static int32_t isInitialized;
  static ZvParameterClass defaultParameters;
  static double FromFloatToLong;
  static double FromLongToFloat;
  static double FromFloatToSQRLong;
  static double FromSQRLongToFloat;
};

class KMX_API ZvColorSubPartFeatureClass : public ZvColorFeatureClass {
 public:
  const char* Type() const override;
  Boolean IsSubPartFeature() const override;
};

// The 256-bin colour histogram with its quadratic norm.
class KMX_API ZvColorHistogramFeatureClass : public ZvFeatureClass {
 public:
  ZvColorHistogramFeatureClass();
  ~ZvColorHistogramFeatureClass() override;
  ZvInterfaceType IType() const override;
  const char* Type() const override;
  int ToByteString(ZvDatumClass& out) override;
  // 516 bytes or more (520 carry the norm), else -1.
  int FromByteString(const ZvDatumClass& in) override;
  int ComputeFeature(const ZvGenericDataClass* data, const ZvParameterClass* parameters) override;
  float Distance(const ZvFeatureClass* other, const ZvParameterClass* parameters,
                 float abortDistance) override;
  float ExecutionCostForDistanceFunction(const ZvFeatureClass* other, const ZvParameterClass* parameters,
                                         float abortDistance) override;
  float ExecutionCostForFilterFunction(ZvDatabaseClass& table, const ZvDatumClass* candidates, uint32_t count,
                                       const char* catalogName, const ZvParameterClass* parameters) override;
  int FilterResult(ZvDatabaseClass& table, const ZvDatumClass* candidates, uint32_t count,
                   const char* catalogName, const ZvParameterClass* parameters,
                   ZvKeyDatabaseClass& result) override;
  const char* GenericDataClassname() const override;
  const char* ParameterClassname() const override;
  ZvParameterClass* GetDefaultParameters() override;
  int GetDimension() const override;
  Boolean IsSubPartFeature() const override;
  int ToAsciiString(ZvDatumClass& out) override;
  Boolean ZvNormDistExist() const;
  void ZvLoadCovarHist();
  void ZvCalcColorNormDist();

  ZvColorFeatureType ColorFeatures;
  double* fastHist;

  static int32_t isInitialized;
  static ZvParameterClass defaultParameters;
};

class KMX_API ZvColorHistogramSubPartFeatureClass : public ZvColorHistogramFeatureClass {
 public:
  const char* Type() const override;
  Boolean IsSubPartFeature() const override;
};

// ---- 13. Scene store --------------------------------------------------------------------

enum ZvMaskEnumType : int32_t { MaskEnum = 0, SketchEnum = 1 };

struct ZvPointType {
  int16_t x;
  int16_t y;
};

// One object outlined on a scene: its mask file, box, text and kind.
struct ZvObjectStruct {
  char* MaskFilename;  // malloc: full path of the mask file, or none
  char* text;          // ZvMalloc: the object's text, or none
  int32_t id;
  uint16_t xmax;
  uint16_t ymax;
  uint16_t xmin;
  uint16_t ymin;
  impvaru* bitmap;  // the mask, one byte a pel, box-sized or image-sized
  Boolean valid;
  Boolean changed;
  Boolean selected;
  // Room for per-object feature records; the scene functions never touch them.
  ZvColorFeatureType colorFeature;
  ZvLocalColorHistogramFeatureType localColorHistogramFeature;
  void* textureFeature;
  void* shapeFeature;
  void* locationFeature;
  void* multiresolutionFeature;
  void* filterFeature;
  void* boxFilterFeature;
  int32_t coordindex;
  int32_t coordend;
  ZvPointType* CoordList;  // not owned by the scene functions
  ZvMaskEnumType MaskType;
};
typedef ZvObjectStruct ZvObjectType;

// A scene: one image with the objects outlined on it.
struct ZvSceneType {
  char* filename;   // malloc copy of the image name as given
  char* SceneText;  // malloc, 4096 bytes: the image's description text
  int16_t MaxNumberObjects;
  int16_t CurrentObj;
  int16_t LastDefinedObj;  // -1 for none
  ZvObjectType* objects;
  impvaru* ZvImage;
  impvaru* ZvLut;
  impvaru* ZvZoom1Image;
  impvaru* ZvZoom2Image;
  impvaru* ZvZoom4Image;
  impvaru* ZvZoomHalfImage;
  impvaru* ZvZoomQuarterImage;
  float ZoomFactor;
  impvaru* ZvDisplayImage;
  impvaru* ZvDisplayLut;
  impvaru* ZvActiveDisplayedImage;
  impvaru* ZvActiveDisplayedLut;
};

// A zeroed scene with room for nobjs objects; none when memory runs out or nobjs is outside
// 0..32767 (the 16-bit counters).
KMX_API ZvSceneType* ZvMallocScene(int32_t nobjs);
// Grows the object array to nobjs (new objects zeroed), never shrinks; none when memory
// runs out or nobjs is above 32767 (the scene stays valid).
KMX_API ZvSceneType* ZvReallocScene(ZvSceneType* scene, int32_t nobjs);
KMX_API void ZvFreeSceneImages(ZvSceneType* scene, int ZoomedOnly);
KMX_API void ZvFreeScene(ZvSceneType* scene);
// Reads the image (setting VexoImagePath) and its objects file "<image>.objects" in the
// VexoMaskPath directory; none when the image cannot be read. Lines that do not parse, whose
// mask name has no id between two dots, or whose box does not fit 16 bits are passed over.
KMX_API ZvSceneType* ReadSceneAndObjects(const char* fn);
// Writes the changed objects' masks and sketches, removes the files of invalid objects and
// recreates the objects file with a line for every valid object whose mask file holds its
// mask (unchanged ones and those written now).
KMX_API void ZvWriteChangedObjects(ZvSceneType* scene);
// Writes a non-empty text to "<filename>.txt" in the VexoTextPath directory.
KMX_API void ZvWriteSceneTextInfo(const char* filename, const char* SceneText);
// "<image>.mask.<id><ext>" in the VexoMaskPath directory; a malloc array the caller frees.
KMX_API char* BuildMaskFilename(const ZvSceneType* scene, int32_t i, const char* tifOrGif);

#endif
