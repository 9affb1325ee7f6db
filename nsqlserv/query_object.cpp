// query_object.cpp: query features, query objects (request operations, query-string
// operations, errors, catalog lookup, example images) and the query object table.
#include "query_object.h"

#include <atomic>
#include <cctype>
#include <new>
#include <string>
#include <vector>

#include "handle_image.h"
#include "kept_query.h"
#include "kmxhandle.h"
#include "kmxvexo.h"
#include "query_catalog_names.h"
#include "query_parser.h"
#include "vexo_engine.h"

using kmx::srv::VexoEngineLock;
using kmx::srv::VexoEngineSharedLock;
namespace q = kmx::qry;

namespace {
// addErrorString puts this byte between the message parameters already set and the new text. For
// example, "A" followed by addErrorString("B") leaves "A", then the separator, then "B".
const char kSeparator = '\xFF';  // between the parts of the message parameters

// Data types of ZVQUERYSETFEATUREDATA (the client's image source enumeration).
enum ImageSource : long {
  // ZvQuerySetFeatureData refuses any type outside 1..5 with kRcNotSupported. The values 1, 2 and
  // 3 all take its default branch and are loaded as a media handle; only 4 and 5 build an example
  // image.
  zviSource_ImageHandle = 1,
  zviSource_ClientFile = 2,
  zviSource_Buffer = 3,
  zviSource_AverageColor = 4,
  zviSource_HistogramColor = 5
};

// Deletes an engine object under the engine lock.
template <typename T>
void engineDelete(T* p) {
  // A null pointer returns before the lock is taken, so callers may pass a released or empty
  // pointer without checking it first.
  if (!p) return;
  VexoEngineLock engine;
  delete p;
}
}  // namespace

// ---- ZviQueryFeature ----------------------------------------------------------------------

IString ZviQueryFeature::fullName(const IString& name) {
  // Every lookup key goes through this mapping: the constructor's class name, findFeature and
  // ZvQueryRemoveFeature. Two spellings that map to the same full name therefore find the same map
  // entry.
  return IString(kmx::srv::vexoFeatureFullName(name.view()));
}

// The objectChannel flag picks where a failure is reported: the query-string channel through
// setObjectError, or the request channel through the transaction's message parameters and return
// code. On failure the constructor returns early with no feature class, and callers then test
// constructed().
ZviQueryFeature::ZviQueryFeature(ZviQueryObject* parent, const IString& name, bool objectChannel)
    : _parent(parent), _className(fullName(name)) {
  VexoEngineLock engine;
  _featureClass = ZvCreateFeatureClass(_className.c_str());
  if (!_featureClass) {
    if (objectChannel) {
      _parent->setObjectError(q::kRcFeatureClass, _className);
    } else {
      _parent->setErrorString(_className);
      _parent->setError(q::kRcFeatureClass);
    }
    return;
  }
  // If this allocation fails, the class already created is deleted. The feature is then left with
  // neither a class nor parameters, and both are null.
  _parameters = new (std::nothrow) ZvParameterClass();
  if (!_parameters) {
    delete _featureClass;
    _featureClass = nullptr;
    if (objectChannel)
      _parent->setObjectError(q::kRcMemory);
    else
      _parent->setError(q::kRcMemory);
    return;
  }
  // A class that gives default parameters has them copied in, so the weight starts at the class
  // default. Without defaults the parameters stay as newly constructed.
  if (ZvParameterClass* defaults = _featureClass->GetDefaultParameters()) *_parameters = *defaults;
}

// All three engine objects are deleted under a single hold of the engine lock. Deleting a null
// _data does nothing.
ZviQueryFeature::~ZviQueryFeature() {
  // A handle image deletes its temporary file on destruction, outside the engine's work.
  VexoEngineLock engine;
  delete _data;
  delete _parameters;
  delete _featureClass;
}

// A feature whose parameters could not be allocated reports a weight of 0.0, and setWeight ignores
// it.
double ZviQueryFeature::getWeight() const { return _parameters ? _parameters->GetClassWeight() : 0.0; }

void ZviQueryFeature::setWeight(double w) {
  if (_parameters) _parameters->SetClassWeight(w);
}

// The counter is static, so every feature in the process shares it. Each call therefore gets a
// distinct, increasing generation: the first call anywhere gives 1, the next gives 2. The feature
// takes ownership of data. The old data is deleted under the engine lock only after the swap.
void ZviQueryFeature::setData(ZvGenericDataClass* data) {
  static std::atomic<uint64_t> generations{0};
  ZvGenericDataClass* old = _data;
  _data = data;
  _generation = ++generations;
  engineDelete(old);
}

// ---- ZviStatement -------------------------------------------------------------------------

SQLRETURN ZviStatement::allocate() noexcept {
  // Without a connection handle no statement is allocated, and the reply is SQL_ERROR.
  if (_hdbc == SQL_NULL_HDBC) return SQL_ERROR;
  return SQLAllocStmt(_hdbc, &_stmt);
}

// The handle is cleared even when SQLFreeStmt fails. A second call therefore returns SQL_SUCCESS
// without touching ODBC.
SQLRETURN ZviStatement::deallocate() noexcept {
  if (_stmt == SQL_NULL_HSTMT) return SQL_SUCCESS;
  const SQLRETURN rc = SQLFreeStmt(_stmt, SQL_DROP);
  _stmt = SQL_NULL_HSTMT;
  return rc;
}

// ---- ZviQueryObject -----------------------------------------------------------------------

ZviQueryObject::ZviQueryObject(USESqlTransaction* creator) {
  // Setting _list to end first means nextFeature returns null until firstFeature is called.
  _list = _features.end();
  // The creator is bound only while vexoConnect runs, so a connect failure reaches the creator's
  // transaction. The object is then unbound, and later operations must bind their own transaction.
  bind(creator);
  vexoConnect();
  bind(nullptr);
}

ZviQueryObject::~ZviQueryObject() {
  // Features are destroyed first; each takes the engine lock itself. The cache and any kept text
  // are released next, and the engine connection is dropped last.
  _features.clear();
  dropCache();
  if (_keptTextId != 0) {
    VexoEngineLock engine;  // kept features it lets go are destroyed here
    kmx::vexo::forgetKeptText(_keptTextId);
  }
  vexoDisconnect();
}

// Binding null clears both ODBC handles. Later SQL paths then see SQL_NULL_HDBC and report
// noConnection or an empty info string.
void ZviQueryObject::bind(USESqlTransaction* trans) {
  _trans = trans;
  DBConnection* c = trans ? trans->getDataBaseConnection() : nullptr;
  _henv = c ? c->getEnvironmentHandle() : SQL_NULL_HENV;
  _hdbc = c ? c->getDatabaseConnectionHandle() : SQL_NULL_HDBC;
}

void ZviQueryObject::dropCache() {
  // An evaluation's engine objects go under the engine lock held shared.
  VexoEngineSharedLock engine;
  // Assigning a fresh Evaluation destroys the previous one's engine objects here, inside the
  // shared lock.
  _cached = Evaluation();
  _searched = 0;
  _cacheKey = IString();
}

// The reply is always -1, whatever the code. The code is narrowed to short for the transaction,
// and it is dropped when nothing is bound.
long ZviQueryObject::setError(long code) {
  if (_trans) _trans->returnCode(static_cast<short>(code));
  return -1;
}

void ZviQueryObject::setErrorString(const IString& text) {
  if (_trans) _trans->setVexoMessageParms(text);
}

void ZviQueryObject::addErrorString(const IString& text) {
  if (!_trans) return;
  IString m = _trans->getVexoMessageParms();
  m += kSeparator;
  m += text;
  _trans->setVexoMessageParms(m);
}

// Unlike setError, the reply is the code itself, so a caller can return it directly.
long ZviQueryObject::setObjectError(long code, const IString& text) {
  setReturnValues(code, text);
  return code;
}

long ZviQueryObject::noConnection() {
  setErrorString("the client has no database connection");
  return setError(q::kRcSqlError);
}

// When the native error equals expectedNative, the reply is 1 and nothing is recorded. This lets a
// caller treat one known database condition as an ordinary outcome. Any other error records the
// driver's message and returns -1.
long ZviQueryObject::setSqlError(SQLHSTMT stmt, long expectedNative) {
  SQLCHAR state[6] = {0}, message[1025] = {0};
  SQLINTEGER native = 0;
  SQLSMALLINT len = 0;
  // Passing one less than the buffer size keeps a zero byte after the longest message the driver
  // can write.
  SQLError(_henv, _hdbc, stmt, state, &native, message, sizeof message - 1, &len);
  if (native == expectedNative) return 1;
  setErrorString(IString(reinterpret_cast<char*>(message)));
  return setError(q::kRcSqlError);
}

// The reply is an empty string with no connection or on any failing SQLGetInfo, so callers cannot
// tell "no value" from "failed".
IString ZviQueryObject::getDatabaseInfo(unsigned short infoType) {
  if (_hdbc == SQL_NULL_HDBC) return IString();
  char buf[255] = {0};
  SQLSMALLINT len = 0;
  // 254 of the 255 bytes are offered, so the last byte stays zero.
  const SQLRETURN r = SQLGetInfo(_hdbc, infoType, buf, 254, &len);
  if (r != SQL_SUCCESS && r != SQL_SUCCESS_WITH_INFO) return IString();
  return IString(buf);
}

long ZviQueryObject::vexoConnect() {
  // Once connected, later calls return 0 without asking the database again.
  if (_vexoConnection) return 0;
  // Without a database connection there is no database name, hence no catalog directory.
  const IString database = getDatabaseInfo(SQL_DATABASE_NAME);
  const std::string directory =
      database.empty() ? std::string() : kmx::srv::vexoCatalogDirectory(database.str());
  // The database name is kept only when it leads to a catalog directory.
  if (!directory.empty()) _vexoDatabase = database.str();
  {
    VexoEngineLock engine;
    _vexoConnection = directory.empty() ? nullptr : kmx::srv::vexoEngineConnection(directory);
  }
  // A missing database name, a missing directory or a failed engine connection all end here with
  // kRcMemory.
  if (!_vexoConnection) return setError(q::kRcMemory);
  return 0;
}

ZviQueryFeature* ZviQueryObject::firstFeature() {
  _list = _features.begin();
  return _list == _features.end() ? nullptr : _list->second.get();
}

ZviQueryFeature* ZviQueryObject::nextFeature() {
  // Once at end, repeated calls keep returning null rather than stepping past end.
  if (_list == _features.end()) return nullptr;
  ++_list;
  return _list == _features.end() ? nullptr : _list->second.get();
}

ZviQueryFeature* ZviQueryObject::findFeature(const IString& name) {
  auto it = _features.find(ZviQueryFeature::fullName(name));
  return it == _features.end() ? nullptr : it->second.get();
}

// ---- request operations -------------------------------------------------------------------

long ZviQueryObject::ZvQueryAddFeature(const IString& name) {
  if (name.empty()) {
    setErrorString(name);
    return setError(q::kRcFeatureMissing);
  }
  // This check uses the name exactly as given. An alias of a feature already present passes it,
  // and is caught only by the full-name check after construction.
  if (_features.count(name)) {
    setErrorString(name);
    return setError(q::kRcFeatureMember);
  }
  auto feature = std::make_unique<ZviQueryFeature>(this, name);
  if (!feature->constructed()) return -1;  // the feature goes; its code is set
  const IString key = feature->name();
  // A feature added before under another alias stays; the reply is 0.
  if (!_features.count(key)) _features.emplace(key, std::move(feature));
  // Every successful add resets the walk, so an ongoing firstFeature/nextFeature loop must start
  // again.
  _list = _features.end();
  return 0;
}

long ZviQueryObject::ZvQueryRemoveFeature(const IString& name) {
  // Resolved as add resolves it: any alias of the feature's class.
  auto it = _features.find(ZviQueryFeature::fullName(name));
  if (it == _features.end()) {
    setErrorString(name);
    return setError(q::kRcFeatureNotMember);
  }
  _features.erase(it);
  _list = _features.end();
  return 0;
}

long ZviQueryObject::ZvQueryGetFeatureCount(long& count) {
  count = featureCount();
  return 0;
}

long ZviQueryObject::ZvQueryGetFeatureWeight(const IString& name, double& weight) {
  ZviQueryFeature* f = findFeature(name);
  if (!f) {
    weight = 0.0;
    setErrorString(name);
    return setError(q::kRcFeatureNotMember);
  }
  weight = f->getWeight();
  return 0;
}

long ZviQueryObject::ZvQueryListFeatures(IString& list) {
  list = IString();
  // Keys are the full names in map order, joined by single blanks. No features gives an empty
  // list.
  for (const auto& [key, f] : _features) {
    if (!list.empty()) list += ' ';
    list += key;
  }
  return 0;
}

long ZviQueryObject::ZvQuerySetFeatureData(const IString& name, long type, const IString& data) {
  ZviQueryFeature* f = findFeature(name);
  if (!f) {
    setErrorString(name);
    return setError(q::kRcFeatureNotMember);
  }
  if (type < zviSource_ImageHandle || type > zviSource_HistogramColor) return setError(q::kRcNotSupported);
  std::unique_ptr<ZvHandleImage> image;
  {
    VexoEngineLock engine;
    // The image is created under the engine lock and bound to this object's connection handle.
    image.reset(new (std::nothrow) ZvHandleImage(_hdbc));
  }
  if (!image) return setError(q::kRcMemory);
  long rc;
  switch (type) {
    case zviSource_AverageColor:
      // The colour and histogram paths record their own error codes through setError before
      // returning nonzero.
      rc = colorToImageClass(data, *image);
      break;
    case zviSource_HistogramColor:
      rc = histToImageClass(data, *image);
      break;
    default:
      // An image handle, as its 198 characters (kmxhandle.h): one without its trailing blanks is
      // the same image.
      rc = image->load(IString(kmx::paddedHandle(data.view())));
      if (rc != 0) {
        // The image cannot be read: say so; the feature keeps what it had.
        setErrorString(data);
        setError(q::kRcImagesNotFound);
      }
      break;
  }
  // On any failure the new image is deleted and the feature keeps its earlier data. The reply is
  // -1.
  if (rc != 0) {
    engineDelete(image.release());
    return -1;
  }
  // Ownership of the image passes to the feature, which deletes the data it replaces.
  f->setData(image.release());
  return 0;
}

long ZviQueryObject::ZvQuerySetFeatureWeight(const IString& name, const IString& weight) {
  ZviQueryFeature* f = findFeature(name);
  if (!f) {
    setErrorString(name);
    return setError(q::kRcFeatureNotMember);
  }
  // The lock is held for the setter because the parameters are an engine object.
  VexoEngineLock engine;
  f->setWeight(q::leadingDouble(weight));
  return 0;
}

// ---- query-string operations (object channel) --------------------------------------------

long ZviQueryObject::addFeature(const IString& name) {
  // On the query-string channel, the offending name travels with the error code.
  if (name.empty()) return setObjectError(q::kRcFeatureName, name);
  if (_features.count(name)) return setObjectError(q::kRcFeatureExists, name);
  // Passing true makes the constructor report failures through setObjectError rather than through
  // the transaction.
  std::unique_ptr<ZviQueryFeature> feature(new (std::nothrow) ZviQueryFeature(this, name, true));
  if (!feature) return setObjectError(q::kRcMemory);
  // The constructor has already recorded its failure, so the reply is whatever returnCode() gives
  // now.
  if (!feature->constructed()) return returnCode();
  const IString key = feature->name();
  if (!_features.count(key)) _features.emplace(key, std::move(feature));
  _list = _features.end();
  return 0;
}

// Only the features go; the cached evaluation and the connection stay.
void ZviQueryObject::reset() {
  _features.clear();
  _list = _features.end();
}

long ZviQueryObject::setFeatureColor(const IString& name, const IString& colour) {
  ZviQueryFeature* f = findFeature(name);
  // A missing feature is reported without its name. Any failure from building the colour image is
  // reported as kRcMemory.
  if (!f) return setObjectError(q::kRcFeatureName);
  auto* image = new (std::nothrow) ZvGenericImageDataClass();
  if (!image) return setObjectError(q::kRcMemory);
  const long rc = colorToImageClass(colour, *image);
  if (rc != 0) {
    engineDelete(image);
    return setObjectError(q::kRcMemory);
  }
  f->setData(image);
  return 0;
}

long ZviQueryObject::setFeatureHistogram(const IString& name, const IString& histogram) {
  ZviQueryFeature* f = findFeature(name);
  if (!f) return setObjectError(q::kRcFeatureName);
  auto* image = new (std::nothrow) ZvGenericImageDataClass();
  if (!image) return setObjectError(q::kRcMemory);
  q::ExampleImage buffers;
  // The histogram is checked first so that its own refusal code reaches the client.
  // histToImageClass then parses it a second time to build the image.
  const long refused = q::histogramImage(histogram, buffers);
  if (refused != 0) {
    engineDelete(image);
    return setObjectError(refused);
  }
  const long rc = histToImageClass(histogram, *image);
  if (rc != 0) {
    engineDelete(image);
    return setObjectError(q::kRcMemory);
  }
  f->setData(image);
  return 0;
}

long ZviQueryObject::setFeatureFile(const IString& name, const IString& fileName) {
  ZviQueryFeature* f = findFeature(name);
  if (!f) return setObjectError(q::kRcFeatureName);
  // A file larger than an import takes is refused before the reader sees it.
  if (const long refused = q::queryFileRefusal(fileName.str())) return setObjectError(refused, fileName);
  // The lock is held for the allocation and the whole file read. That is why a failed image is
  // deleted directly rather than through engineDelete, which would take the lock again.
  VexoEngineLock engine;
  auto* image = new (std::nothrow) ZvGenericImageDataClass();
  if (!image) return setObjectError(q::kRcMemory);
  if (image->ReadImageDataFromFile(fileName.c_str(), nullptr, 0) != 0) {
    delete image;
    return setObjectError(q::kRcImagesNotFound, fileName);
  }
  f->setData(image);
  return 0;
}

long ZviQueryObject::setFeatureHandle(const IString& name, const IString& handle) {
  ZviQueryFeature* f = findFeature(name);
  if (!f) return setObjectError(q::kRcFeatureName);
  ZvHandleImage* image;
  {
    VexoEngineLock engine;
    image = new (std::nothrow) ZvHandleImage(_hdbc);
  }
  if (!image) return setObjectError(q::kRcMemory);
  // As its 198 characters (kmxhandle.h): a handle written without its trailing blanks in a query
  // string is the same image.
  if (image->load(IString(kmx::paddedHandle(handle.view()))) == 0)
    f->setData(image);
  else
    engineDelete(image);  // the code stays as it was
  // The reply is 0 whether or not the handle loads. When it does not load, the feature keeps its
  // earlier data.
  return 0;
}

long ZviQueryObject::setFeatureWeight(const IString& name, const IString& weightText) {
  ZviQueryFeature* f = findFeature(name);
  if (!f) return setObjectError(q::kRcFeatureName);
  VexoEngineLock engine;
  f->setWeight(q::leadingDouble(weightText));
  return 0;
}

// Client image bytes are not used: a client image reaches the server as a media handle.
long ZviQueryObject::setFeatureBlock(const IString&, const IString&, const unsigned char*, long) { return 0; }

// ---- example images -----------------------------------------------------------------------

namespace {
long loadExample(ZviQueryObject& qo, const q::ExampleImage& im, ZvGenericImageDataClass& image) {
  // Each buffer is sized to match the example's vector. If any allocation fails, the buffers that
  // succeeded are freed (delete[] of null does nothing), kRcMemory goes to the request channel,
  // and the reply is -1.
  auto* index = new (std::nothrow) unsigned char[im.index.size()];
  auto* lut = new (std::nothrow) unsigned char[im.lut.size()];
  auto* mask = new (std::nothrow) unsigned char[im.mask.size()];
  if (!index || !lut || !mask) {
    delete[] index;
    delete[] lut;
    delete[] mask;
    qo.setError(q::kRcMemory);
    return -1;
  }
  std::copy(im.index.begin(), im.index.end(), index);
  std::copy(im.lut.begin(), im.lut.end(), lut);
  std::copy(im.mask.begin(), im.mask.end(), mask);
  VexoEngineLock engine;
  // The engine receives the image width, height, index, colour table and mask, copied from the
  // example.
  image.GetImageDataFromMemory(im.width, im.height, index, lut, mask, 0, 1);
  return 0;
}
}  // namespace

long ZviQueryObject::colorToImageClass(const IString& colour, ZvGenericImageDataClass& image) {
  q::ExampleImage im;
  // The colour result is not checked, so this path fails only if loadExample cannot allocate.
  q::colourImage(colour, im);
  return loadExample(*this, im, image);
}

long ZviQueryObject::histToImageClass(const IString& histogram, ZvGenericImageDataClass& image) {
  q::ExampleImage im;
  // Any refusal from the histogram parser is reported as kRcHistogramOver100, whatever the
  // parser's own code was.
  if (q::histogramImage(histogram, im) != 0) {
    setError(q::kRcHistogramOver100);
    return -1;
  }
  return loadExample(*this, im, image);
}

// ---- catalog lookup -----------------------------------------------------------------------

long ZviQueryObject::getString(const IString& statement, const std::vector<IString>& values,
                               IString& response) {
  std::vector<std::string> v;
  for (const auto& x : values) v.push_back(x.str());
  std::string out, error;
  const char* step = nullptr;
  // The values are converted before the connection is checked, so a missing connection still
  // returns noConnection's -1.
  if (_hdbc == SQL_NULL_HDBC) return noConnection();
  const long rc = q::queryOneValue(_hdbc, statement.str(), v, out, &error, &step);
  // response is assigned even on failure, taking whatever the lookup left in out.
  response = out;
  // A found value or no row both return without recording an error. Any other result records the
  // lookup's error text as an SQL error.
  if (rc == 0 || rc == SQL_NO_DATA_FOUND) return rc;
  setErrorString(IString(error));
  setError(q::kRcSqlError);
  return rc;
}

long ZviQueryObject::getCatalogName(const IString& table, const IString& column, IString& catalogName) {
  catalogName = IString();
  IString t = table;
  // An unqualified table is prefixed with the user name. For example, "pics" read by user "ADM"
  // becomes "ADM.PICS" after upper-casing.
  if (t.indexOf('.') == IString::npos) t = getDatabaseInfo(SQL_USER_NAME) + "." + t;
  t.upperCase();
  IString c = IString::upperCase(column);
  // Names that cannot be a catalogued column find none; they never reach the statement.
  if (!kmx::srv::isVexoTableName(t.view()) || !kmx::srv::isVexoColumnName(c.view())) return SQL_NO_DATA_FOUND;
  // The name read by an earlier search, while the catalog's files and this process's catalog
  // changes say that it still holds (query_catalog_names.h).
  const q::CatalogNames::Column key{getDatabaseInfo(SQL_DATABASE_NAME).str(),
                                    getDatabaseInfo(SQL_USER_NAME).str(), t.str(), c.str()};
  // Without a database name or catalog directories, nothing is looked up in or added to the kept
  // names.
  std::vector<std::string> directories;
  if (!key.database.empty())
    for (auto& [node, dir] : kmx::srv::vexoCatalogDirectories(key.database))
      directories.push_back(std::move(dir));
  q::CatalogNames& kept = q::CatalogNames::instance();
  std::string name;
  if (!directories.empty() && kept.find(key, directories, name)) {
    catalogName = IString(name);
    return 0;
  }
  // The generation is read before the statement runs and passed with the result to keep, so the
  // kept entry is tagged with the catalog state that preceded the read.
  const uint64_t generation = q::CatalogNames::generation();
  const long rc = getString("SELECT ZVCATNAME FROM TAVOSYS.VEXOMETA WHERE ZVTABLE  = ? AND ZVCOLUMN = ?",
                            {t, c}, catalogName);
  // Only a found name is kept. A SQL_NO_DATA_FOUND reply is asked again next time.
  if (rc == 0 && !directories.empty()) kept.keep(key, directories, catalogName.str(), generation);
  return rc;
}

// ---- the query object table ---------------------------------------------------------------

namespace kmx::qry {

QueryTable& QueryTable::instance() {
  // The table is allocated once and never freed, so it stays valid through static destruction at
  // exit.
  static QueryTable* table = new QueryTable();  // objects never deleted live until exit
  return *table;
}

int32_t QueryTable::add(std::shared_ptr<ZviQueryObject> object) {
  std::lock_guard<std::mutex> g(_lock);
  for (;;) {
    const int32_t h = _next;
    // Handles wrap from INT32_MAX to 1. For example, _next = INT32_MAX hands out INT32_MAX and
    // sets _next to 1. Zero and handles still in use are skipped.
    _next = _next == INT32_MAX ? 1 : _next + 1;
    if (h != 0 && !_objects.count(h)) {
      _objects.emplace(h, std::move(object));
      return h;
    }
  }
}

std::shared_ptr<ZviQueryObject> QueryTable::find(int32_t handle) {
  std::lock_guard<std::mutex> g(_lock);
  auto it = _objects.find(handle);
  // The caller receives its own shared reference, so the object stays alive while a request uses
  // it, even if it is removed meanwhile.
  return it == _objects.end() ? nullptr : it->second;
}

bool QueryTable::remove(int32_t handle) {
  std::shared_ptr<ZviQueryObject> gone;
  {
    std::lock_guard<std::mutex> g(_lock);
    auto it = _objects.find(handle);
    if (it == _objects.end()) return false;
    // Moving the pointer out lets any destruction run after the mutex is released. The object's
    // destructor takes the engine lock and calls the database, and none of that happens while the
    // table is locked.
    gone = std::move(it->second);
    _objects.erase(it);
  }
  // The object goes here, or with the request that still holds it.
  return true;
}

size_t QueryTable::size() {
  // The count is read under the mutex and may change as soon as it returns.
  std::lock_guard<std::mutex> g(_lock);
  return _objects.size();
}

}  // namespace kmx::qry
