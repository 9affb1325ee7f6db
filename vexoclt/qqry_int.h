// qqry_int.h: what the sources of kmxqqry share: the upload of example images, the client
// query object with its features and query string, and the search through a procedure.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "kmxqqry.h"
#include "kmxsci.h"

namespace kmx::qqry {

// Message numbers of the catalogue that the API records.
enum Msg : int32_t {
  kMsgCannotOpen = 76,
  kMsgNoQuery = 145,
  kMsgNullOutput = 151,
  kMsgScope = 153,
  kMsgNullName = 154,
  kMsgZeroBuffer = 155,
  kMsgNullSource = 156,
  kMsgSourceType = 157,
  kMsgHistogram = 158,
  kMsgEmptyFile = 160,
  kMsgNullTable = 161,
  kMsgNoHits = 162,
  kMsgResultType = 212,
  kMsgNullQueryName = 214,
  kMsgNotPartitioned = 533,
  kMsgSetData = 535,
  kMsgNotTaken = 367,
  kMsgNotEnabled = 204,
  kMsgReadFile = 494,
};

// Return codes that leave the last error as it was.
constexpr int16_t kFeatureExists = 201;
constexpr int16_t kFeatureAbsent = 203;

constexpr size_t kHandleSize = 251;  // an image handle: 250 characters and a NUL
constexpr int32_t kListBytes = 32000;

// ---- example images in the upload table ----

// The handle of the source's image: the given handle (cut to 250 characters), or the handle
// of the image uploaded from the client file or buffer. 0 success (other types: 0 and an
// empty handle), 1 an empty file (160 recorded), -1 a failure.
int VexoQueryUploadImage(const ZvImageSource* source, char handle[kHandleSize]);
int uploadImageFile(const ZvImageSource* source, char handle[kHandleSize]);
int uploadImageBuffer(const ZvImageSource* source, char handle[kHandleSize]);
// Deletes the upload row of handle; an empty handle or one of no row does nothing.
int deleteTempHandle(const std::string& handle);
int setSampleId();
int getHandle(char handle[kHandleSize]);
int dynamicBind(const char* bindFile, const char* package);

// ---- the client query object ----

// The weight as query-string text: fixed notation, the shortest that reads back as the same
// double; "?" (which no parser takes) for a negative or non-finite weight.
std::string weightText(double w);

class VexoQueryFeature {
 public:
  explicit VexoQueryFeature(std::string name) : _name(std::move(name)) {}
  ~VexoQueryFeature() { deleteHandle(); }
  VexoQueryFeature(const VexoQueryFeature&) = delete;
  VexoQueryFeature& operator=(const VexoQueryFeature&) = delete;

  // 0, -1 an upload failed, 1 an empty file, 367 a source type not taken.
  int setSource(const ZvImageSource* source);
  void deleteHandle();
  std::string queryString() const;

  std::string _name;
  int32_t _type = -1;
  std::string _filename;
  double _weight = 1.0;
  std::string _handle;
  ZvColor _averageColor{};
  ZvHistogramColor _histogramColor[zviHistogramCount]{};
};

class VexoQueryClientObject {
 public:
  VexoQueryClientObject() : _compatibilityMode(compatibilityMode()) {}
  // 1 when the query lives in the per-operation procedures' server object.
  static int32_t compatibilityMode();
  int32_t compatibility() const { return _compatibilityMode; }
  std::string queryString() const;
  // The feature named name or by another alias of the same class (as the request server
  // resolves names); end() when the query has none.
  using Features = std::map<std::string, std::unique_ptr<VexoQueryFeature>>;
  Features::iterator findFeature(const std::string& name);

  int32_t _compatibilityMode;
  ZvQueryHandle _oldHandle = 0;
  std::map<std::string, std::unique_ptr<VexoQueryFeature>> _features;
};

// The process's query objects by handle (positive, never 0); null for a handle it does not
// hold, with 145 recorded.
ZvQueryHandle addObject(std::unique_ptr<VexoQueryClientObject> object);
VexoQueryClientObject* findObject(ZvQueryHandle handle);
void removeObject(ZvQueryHandle handle);

// ---- searches ----

// A search through procedure proc whose parameter 0 is the query text (query) or the server's
// query handle (handle, when query is null): the argument checks, the CALL and the hit lists
// read into at most min(returned, requested) entries.
int16_t search(const char* proc, const char* query, ZvQueryHandle handle, const char* tableName,
               const char* columnName, int32_t requestedHits, void* scope, int32_t resultType,
               int32_t* returnedHits, ZvResult* hits);

// Reads the two hit lists: handles split at "?" and scores at blanks and tabs, empty pieces
// skipped; at most limit entries, each handle cut to 255 characters. Returns the entries.
int32_t readHits(const std::string& handles, const std::string& scores, int32_t limit, ZvResult* hits);

// The display of the debug procedures: $DISPLAY, else ":0".
const char* debugDisplay();

}  // namespace kmx::qqry
