// settings_errors.cpp: the engine's 19 settings with their in-process overrides, the
// error record and its message table, checked allocation, the file finder and the two
// empty lock entry points.
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "image_limits.h"
#include "kmxvexo.h"

// ---- Settings ----

namespace {

// One engine setting with its in-process override.
struct SettingRow {
  const char* name;   // the setting's name, matched exactly
  bool overridden;    // an in-process override is in force
  std::string value;  // the override's copy
};

// The 19 settings in their published order; values are overrides set by Zvsetenv.
SettingRow settingsTable[] = {
    {"VexoImagePath", false, {}},
    {"VexoMaskPath", false, {}},
    {"VexoTextPath", false, {}},
    {"VexoSketchPath", false, {}},
    {"VexoShapePath", false, {}},
    {"VexoConnectMode", false, {}},
    {"VexoDatabaseName", false, {}},
    {"VexoConnectClass", false, {}},
    {"VexoServerPort", false, {}},
    {"VexoServerHost", false, {}},
    {"VexoMTMmetricType", false, {}},
    {"VexoColorDistSigma", false, {}},
    {"VexoColorHistString", false, {}},
    {"VexoNumberOfColors", false, {}},
    {"VexoWriteFullSizeObjectMask", false, {}},
    {"VexoMaskImageFormat", false, {}},
    {"VexoTAMethod", false, {}},
    {"VexoRWeightMethod", false, {}},
    {"VexoRWeightValue", false, {}},
};

// Guards the overridden flags and values of every row.
std::mutex settingsMutex;

// Exact, case-sensitive linear search; an unknown or null name gives null.
SettingRow* findSetting(const char* name) {
  if (name == nullptr) return nullptr;
  for (SettingRow& row : settingsTable) {
    if (std::strcmp(row.name, name) == 0) return &row;
  }
  return nullptr;
}

}  // namespace

// Only the 19 listed names can be set; any other gives -1. A null value drops the override so
// Zvgetenv falls back to the process environment, while an empty string is an override that hides
// it. The process environment is never changed.
int Zvsetenv(const char* EnvVar, const char* value) {
  std::lock_guard<std::mutex> lock(settingsMutex);
  SettingRow* row = findSetting(EnvVar);
  if (row == nullptr) return -1;
  row->overridden = value != nullptr;
  row->value = value != nullptr ? value : "";
  return 0;
}

const char* Zvgetenv(const char* EnvVar) {
  {
    std::lock_guard<std::mutex> lock(settingsMutex);
    SettingRow* row = findSetting(EnvVar);
    // The text stays valid until the next Zvsetenv of this row.
    if (row != nullptr && row->overridden) return row->value.c_str();
  }
  // Names without an override, and names not in the table, go to getenv outside the lock.
  return EnvVar != nullptr ? std::getenv(EnvVar) : nullptr;
}

int32_t ZvQuiet = 1;

// ---- Message table ----

// published: the texts are kept exactly as the engine has always written them, the
// spelling "occured" included; 10038 repeats the text of 10037; 10048 ends the table.
const messagetable msgtab[] = {
    {QERR_NOT_FOUND, "quError: Message %d not found in error table"},
    {QERR_NONE, "VEXO: No error occured, This error should not occur."},
    {QERR_OBJ_NULL, "%s: Invalid object has no pixels in it."},
    {QERR_MEM, "VEXO: Unable to allocate %d bytes of storage."},
    {QERR_FILE, "%s: Unable to open file: %s."},
    {QERR_FILE_FORMAT, "qmUtil: Expecting at least %d features for object %s but only got %d"},
    {QERR_FILE_OVERRUN, "quFeaIO: Maximum export length %d exceeded with %d characters"},
    {QERR_OBJ_NAME, "qmUtil: Not enough room for object name: <%s>"},
    {QERR_CLR_SQRT, "qcComp: std computation error. Taking square root of %f"},
    {QERR_CLR_INVALID, "qcUtil: Invalid %s value to be converted. i=%d  value=%6.3lf"},
    {QERR_CLR_METHOD, "qcDist: Undefined color histogram matching method: %d"},
    {QERR_DIST_MAX, "qcDist: CodeAndWeightCount too big in: %s"},
    {QERR_CLST_SZ, "quClust: Can't convert %d clusters (with %d pinned) to %d clusters"},
    {QERR_CLST_MAP, "quClust: Can't find a unique map from %d entries to %d entries"},
    {QERR_DB_CLASS, "qmQuery: Unrecognized DB class type: '%c' for file %s"},
    {QERR_DB_FUNC, "qmQuery: Error from %s, rc=%d"},
    {QERR_CAT_OPEN_NULL, "ZvCatCls: Attempt to open NULL catalog."},
    {QERR_CAT_OPEN_FAIL, "ZvCatCls: Open for catalog %s failed with rc %d.  Check catalog name."},
    {QERR_CAT_INSERT_FAIL, "ZvCatCls: Insert into catalog %s with key %s failed with rc %d."},
    {QERR_CAT_UPDATE_FAIL, "ZvCatCls: Update into catalog %s with key %s failed with rc %d."},
    {QERR_ADDRECORD_PRECHECK_FAIL, "ZvCatCls AddRecord: precheck failed with key %s for %s with rc %d."},
    {QERR_ADDRECORD_FAIL, "ZvCatCls AddRecord: %s with key %s for %s failed with rc %d."},
    {QERR_ADDRECORD_DIST_FAIL,
     "ZvCatCls AddRecord: Update of incremental distance table with key %s for %s failed with rc %d."},
    {QERR_ADDRECORD_INDEX_FAIL,
     "ZvCatCls AddRecord: Update of incremental index table with key %s for %s failed with rc %d."},
    {QERR_SUBCAT_OPEN_FAIL, "ZvCatCls: Open for subpart catalog %s failed with rc %d.  Check catalog name."},
    {QERR_FEAT_CREATE_FAIL, "ZvCatCls: Can't create feature %s."},
    {QERR_FEAT_DELETE_FAIL, "ZvCatCls: Delete of feature class %s from catalog %s failed with rc %d."},
    {QERR_FEAT_OPEN_FAIL, "ZvCatCls: Open for feature table %s failed with rc %d."},
    {QERR_FEAT_RETRIEVE_FAIL, "ZvCatCls: Retrieve on feature table %s with key %s failed with rc %d."},
    {QERR_FEAT_UPDATE_FAIL, "ZvCatCls: Update on feature table %s with key %s failed with rc %d."},
    {QERR_FEAT_INSERT_FAIL, "ZvCatCls: Insert on feature table %s with key %s failed with rc %d."},
    {QERR_FEAT_REMOVE_FAIL, "ZvCatCls: Close and remove on table %s failed with rc %d."},
    {QERR_SAMP_OPEN_FAIL, "ZvCatCls: Open for sampler %s failed with rc %d."},
    {QERR_SAMP_RETRIEVE_FAIL, "ZvCatCls: Retrieve on sampler %s failed with rc %d."},
    {QERR_IDX_OPEN_FAIL, "ZvCatCls: Open for Idx file %s failed with rc %d."},
    {QERR_IDX_REMOVE_FAIL, "ZvCatCls: Close and remove on Idx file %s failed with rc %d."},
    {QERR_INDEX_OPEN_FAIL, "ZvCatCls: Open for index file %s failed with rc %d."},
    {QERR_INDEX_UPDATE_FAIL, "ZvCatCls: Update of index %s with key %s failed with rc %d."},
    {QERR_INDEX_INSERT_FAIL, "ZvCatCls: Update of index %s with key %s failed with rc %d."},
    {QERR_INDEX_RETRIEVE_FAIL, "ZvCatCls: Retrieve on index %s with key %s failed with rc %d."},
    {QERR_INDEXINCR_UPDATE_FAIL, "ZvCatCls: Error updating incremental index list %s.  rc = %d."},
    {QERR_INDEXINCR_RETRIEVE_FAIL, "ZvCatCls: Retrieve on incremental index list %s failed.  rc = %d."},
    {QERR_DISTINCR_UPDATE_FAIL, "ZvCatCls: Error updating incremental distance list %s.  rc = %d."},
    {QERR_DISTINCR_RETRIEVE_FAIL, "ZvCatCls: Retrieve on incremental distance list %s failed.  rc = %d."},
    {QERR_GINFO_FAIL, "ZvCatCls: Could not get global info for feature %s."},
    {QERR_SHAPE_AXIS, "qsComp: ComputeMajorAxisFeatures q=0 found N20=%f,N11=%f,N02=%f"},
    {QERR_SHAPE_TQL1, "ComputeInv: ComputeMomentInvariance tql1 ierr = %ld"},
    {QERR_IO_WRONGNUM, "quFeaIO: Wrong number of %s features input: expected %d, got %d"},
    {QERR_LAST, ""},
};

// Counts every row including the closing QERR_LAST row, so messageText can match QERR_LAST and
// give its empty text.
const int32_t msgcnt = static_cast<int32_t>(sizeof msgtab / sizeof msgtab[0]);

// ---- Error record ----

namespace {

// One record per thread: for one thread it behaves as the engine's single record; two
// threads no longer overwrite each other's texts.
thread_local ZvErrorStructureType errorRecord = {static_cast<QERR_Type>(0), QERR_NON_FATAL, {0}};

// First row with the number wins; null when no row has it.
const char* messageText(int32_t number) {
  for (int32_t i = 0; i < msgcnt; ++i) {
    if (msgtab[i].msgnum == number) return msgtab[i].msgtxt;
  }
  return nullptr;
}

// strncpy does not terminate a truncated copy, so the last byte is set explicitly; longer texts
// are cut to the record's size.
void storeMessage(const char* text) {
  std::strncpy(errorRecord.message, text, sizeof errorRecord.message - 1);
  errorRecord.message[sizeof errorRecord.message - 1] = '\0';
}

}  // namespace

// Only fills this thread's error record; nothing is printed here. The variadic arguments must
// match the table text's conversions, e.g. QERR_MEM takes one int. QERR_NONE with non-fatal
// severity leaves the record untouched.
void ZvError(int32_t msgnum, int32_t Sev, ...) {
  if (msgnum == QERR_NONE && Sev == QERR_NON_FATAL) return;
  char text[4096];
  const char* format = messageText(msgnum);
  if (format != nullptr) {
    va_list args;
    va_start(args, Sev);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::vsnprintf(text, sizeof text, format, args);
#pragma GCC diagnostic pop
    va_end(args);
  } else {
    // Same text as the QERR_NOT_FOUND row; the unknown number is still stored as the record's
    // number.
    std::snprintf(text, sizeof text, "quError: Message %d not found in error table",
                  static_cast<int>(msgnum));
  }
  errorRecord.message_number = static_cast<QERR_Type>(msgnum);
  errorRecord.message_severity = static_cast<QERR_SeverityType>(Sev);
  storeMessage(text);
}

void ZvInitializeErrorStructure() {
  errorRecord.message_number = static_cast<QERR_Type>(0);
  errorRecord.message_severity = QERR_NON_FATAL;
  errorRecord.message[0] = '\0';
}

// Each setter overwrites one field and leaves the others, so setting a number does not clear an
// older message.
int SetErrorMSGNumber(int32_t number) {
  errorRecord.message_number = static_cast<QERR_Type>(number);
  return 0;
}

int SetErrorMSGSeverity(int32_t severity) {
  errorRecord.message_severity = static_cast<QERR_SeverityType>(severity);
  return 0;
}

int SetErrorMSG(const char* text) {
  storeMessage(text != nullptr ? text : "");
  return 0;
}

int32_t GetErrorMSGNumber() { return errorRecord.message_number; }
int32_t GetErrorMSGSeverity() { return errorRecord.message_severity; }
// Points into this thread's record; the next ZvError or SetErrorMSG on the same thread overwrites
// the text.
const char* GetErrorMSG() { return errorRecord.message; }

// ---- Allocation ----

namespace {

// The size as the message's %d shows it; sizes beyond it cannot come through the limit.
int reportedSize(uint64_t size) { return size > INT_MAX ? INT_MAX : static_cast<int>(size); }

}  // namespace

// Blocks larger than the image core's single-allocation limit are refused like a failed
// allocation: every size the engine asks for comes from an image, a file or a query.
void* ZvMalloc(size_t size, int32_t number, int32_t severity) {
  // A zero size allocates one byte, so success never returns null. On failure ZvError gets the
  // caller's number and severity, with the size as its argument, e.g. QERR_MEM gives "Unable to
  // allocate N bytes".
  void* block = static_cast<int64_t>(size) <= VELR_MAX_ALLOC ? std::malloc(size > 0 ? size : 1) : nullptr;
  if (block == nullptr) ZvError(number, severity, reportedSize(size));
  return block;
}

void* ZvCalloc(size_t count, size_t size, int32_t number, int32_t severity) {
  // Multiplied in 128 bits so the product cannot wrap: 2^33 items of 2^32 bytes is 2^65, which
  // would wrap to 0 in 64 bits and pass the limit.
  const unsigned __int128 total = static_cast<unsigned __int128>(count) * size;
  void* block = total <= static_cast<unsigned __int128>(VELR_MAX_ALLOC)
                    ? std::calloc(count > 0 ? count : 1, size > 0 ? size : 1)
                    : nullptr;
  if (block == nullptr) {
    // Reported sizes are clamped to INT_MAX by reportedSize.
    ZvError(number, severity, reportedSize(total > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(total)));
  }
  return block;
}

void* ZvRealloc(void* block, size_t size, int32_t number, int32_t severity) {
  // A zero size asks for one byte instead of freeing. On failure the original block is still
  // allocated and stays the caller's.
  void* grown =
      static_cast<int64_t>(size) <= VELR_MAX_ALLOC ? std::realloc(block, size > 0 ? size : 1) : nullptr;
  if (grown == nullptr) ZvError(number, severity, reportedSize(size));
  return grown;
}

void ZvFree(void* block) { std::free(block); }

// ---- File finder and lock entry points ----

int findfile(int, const char*, const char* FileName, char* ResultBuffer, int ResultBufferLen) {
  // The first two arguments are not used. FileName is copied, truncated to fit, and the result is
  // always terminated: a 5-byte buffer and "image.tif" give "imag". A null name gives an empty
  // result; the return is always 0.
  if (ResultBuffer == nullptr || ResultBufferLen <= 0) return 0;
  const size_t room = static_cast<size_t>(ResultBufferLen) - 1;
  const size_t n = FileName != nullptr ? std::min(std::strlen(FileName), room) : 0;
  if (n > 0) std::memcpy(ResultBuffer, FileName, n);
  ResultBuffer[n] = '\0';
  return 0;
}

// Both lock entry points are empty and lock nothing.
void kmxLockVexo() {}
void kmxUnlockVexo() {}
