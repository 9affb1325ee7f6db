// sql_binding.cpp: Column and Parameter images: building, writing and reading them.
#include "sql_binding.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A byte count announced by a packet, made usable: negative counts are 0, and no count
// exceeds the payload that carried it (the bytes cannot be there).
int32_t boundedCount(long n, const CommPacket* p) noexcept {
  // For example, a count of 5000 announced in a packet whose length() is 300 gives 300, so a
  // buffer sized from it stays within what that packet could carry.
  if (n < 0) return 0;
  return static_cast<int32_t>(std::min<long>(n, p->length()));
}

// Reads n bytes into buf, keeping at most cap of them; the rest are read and dropped so
// that the next field is read from its own place.
void readBounded(CommPacket* p, void* buf, long n, long cap) noexcept {
  // For example, n = 10 and cap = 4 with a buffer reads 4 bytes and skips 6; with no buffer all 10
  // are skipped, whatever cap is.
  if (n <= 0) return;
  long keep = std::min(n, std::max(cap, 0L));
  if (keep > 0 && buf) p->nextBlock(keep, buf);
  if (n > keep || !buf) p->skipBlock(n - (buf ? keep : 0));
}

// The largest value buffer a parameter gets: a value never arrives in more than one
// packet, so a larger declared precision cannot be filled anyway.
constexpr long kMaxParamBuffer = static_cast<long>(kCommMaxPayload) + 100;

}  // namespace

// ---- Column ---------------------------------------------------------------------------------

Column::Column(short number, short cType, void* buffer, long size, int32_t* length)
    : columnNumber(number),
      theType(cType),
      theVariable(buffer),
      theSize(static_cast<int32_t>(size)),
      returnedSize(length) {}

// The owned buffer gets one zeroed byte past theSize, so a full value read as a C string still
// ends. A negative size becomes 0.
Column::Column(short number, short cType, long size, int32_t* length)
    : deletable(1),
      columnNumber(number),
      theType(cType),
      theSize(static_cast<int32_t>(std::max(size, 0L))),
      returnedSize(length) {
  theVariable = std::calloc(static_cast<size_t>(theSize) + 1, 1);
}

// Built from a packet, the column owns its returned-length cell, and store sizes its value buffer
// from the packet.
Column::Column(CommPacket* packet) : deletable(1) {
  returnedSize = new int32_t(0);
  store(packet);
}

// Only an owned column frees anything, and its file cells are freed only when store allocated
// them, never pointers that bindToFile handed in.
Column::~Column() {
  if (deletable == 1) {
    std::free(theVariable);
    delete returnedSize;
    if (allocated == 1) {
      delete[] FileName;
      delete FileNameLength;
      delete FileOptions;
      delete StringLength;
      delete IndicatorValue;
    }
  }
}

// The caller's pointers are kept, not copied. With boundToFile set, load sends what they hold and
// store writes into them.
void Column::bindToFile(unsigned char* fileName, int16_t* fileNameLength, uint32_t* fileOptions,
                        short maxFileNameLength, int32_t* stringLength, int32_t* indicator) {
  FileName = fileName;
  FileNameLength = fileNameLength;
  FileOptions = fileOptions;
  MaxFileNameLength = maxFileNameLength;
  StringLength = stringLength;
  IndicatorValue = indicator;
  boundToFile = 1;
}

// The fields go in the order store reads them: number, type, size, returned length, theSize value
// bytes, the file flag and, for a file binding, the maximum and actual name lengths, the name,
// options, string length and indicator.
void Column::load(CommPacket* p) const {
  p->add(static_cast<short>(columnNumber));
  p->add(static_cast<short>(theType));
  p->add(static_cast<long>(theSize));
  p->add(static_cast<long>(returnedSize ? *returnedSize : 0));
  if (theSize > 0) {
    if (theVariable) {
      p->add(static_cast<long>(theSize), theVariable);
    } else {
      // A column with a size but no buffer sends zeros in 256-byte pieces, so the receiver still
      // finds theSize bytes before the next field. For example, 600 bytes go as 256, 256 and 88.
      static const unsigned char zeros[256] = {0};
      for (long left = theSize; left > 0; left -= 256) p->add(std::min(left, 256L), zeros);
    }
  }
  p->add(static_cast<long>(boundToFile));
  if (boundToFile != 1) return;
  const short m = MaxFileNameLength;
  // The sent name length is clamped to 0..MaxFileNameLength and is 0 without a name buffer, so the
  // name bytes never outnumber the count sent before them.
  short k = FileNameLength ? *FileNameLength : 0;
  k = std::max<short>(0, std::min(k, m));
  if (!FileName) k = 0;
  p->add(m);
  p->add(k);
  if (k > 0) p->add(static_cast<long>(k), FileName);
  p->add(static_cast<unsigned long>(FileOptions ? *FileOptions : 0));
  p->add(static_cast<long>(StringLength ? *StringLength : 0));
  p->add(static_cast<long>(IndicatorValue ? *IndicatorValue : 0));
}

void Column::store(CommPacket* p) {
  columnNumber = p->next16();
  theType = p->next16();
  const long n = p->next32();
  const int32_t returned = static_cast<int32_t>(p->next32());
  if (returnedSize) *returnedSize = returned;
  // Only an owned column without a buffer sizes one from the packet. A caller's buffer keeps
  // theSize, and readBounded drops the bytes that do not fit.
  if (!theVariable && deletable == 1) {
    theSize = boundedCount(n, p);
    theVariable = std::calloc(static_cast<size_t>(theSize) + 1, 1);
  }
  readBounded(p, theVariable, n, theSize);

  boundToFile = static_cast<int32_t>(p->next32());
  if (boundToFile != 1) return;
  const short m = std::max<short>(0, p->next16());
  short k = std::max<short>(0, p->next16());
  k = std::min(k, m);
  // The file cells are allocated once, on the first file-bound store of an owned column, with room
  // for the announced maximum plus a NUL; later stores reuse them.
  if (deletable == 1 && allocated == 0) {
    _nameCapacity = m + 1;
    FileName = new unsigned char[static_cast<size_t>(_nameCapacity)]();
    FileNameLength = new int16_t(0);
    FileOptions = new uint32_t(0);
    StringLength = new int32_t(0);
    IndicatorValue = new int32_t(0);
    allocated = 1;
    MaxFileNameLength = m;
  }
  // An owned buffer keeps the capacity it was made with; a caller's buffer holds what
  // its binding says.
  const long cap = allocated == 1 ? _nameCapacity - 1 : MaxFileNameLength;
  // For example, an owned buffer made for a maximum of 8 and a later packet with maximum 20 and
  // length 15 keep 8 bytes and skip 7.
  const short kept = static_cast<short>(std::min<long>(k, FileName ? cap : 0));
  if (FileNameLength) *FileNameLength = kept;
  readBounded(p, FileName, k, kept);
  // Only an owned name buffer is known to have a byte past kept.
  if (FileName && allocated == 1) FileName[kept] = '\0';
  const uint32_t options = static_cast<uint32_t>(p->nextu32());
  const int32_t stringLength = static_cast<int32_t>(p->next32());
  const int32_t indicator = static_cast<int32_t>(p->next32());
  if (FileOptions) *FileOptions = options;
  if (StringLength) *StringLength = stringLength;
  if (IndicatorValue) *IndicatorValue = indicator;
}

// ---- Parameter ------------------------------------------------------------------------------

Parameter::Parameter(short marker, short cType, short sqlType, long precision, short scale, void* value,
                     int32_t* length)
    : markerNumber(marker),
      theType(cType),
      theSqlType(sqlType),
      cbParamDef(static_cast<int32_t>(precision)),
      ibScale(scale),
      theParameter(value),
      pcbValue(length),
      theSize(length ? *length : 0) {}

Parameter::Parameter(short marker, short cType, short sqlType, long precision, short scale, short size)
    : deletable(1),
      markerNumber(marker),
      theType(cType),
      theSqlType(sqlType),
      cbParamDef(static_cast<int32_t>(precision)),
      ibScale(scale),
      theSize(size) {
  pcbValue = new int32_t(0);
  allocateValue();
}

// store reads the description first, so allocateValue sizes the buffer from the received
// precision.
Parameter::Parameter(CommPacket* packet) : deletable(1) {
  pcbValue = new int32_t(0);
  store(packet);
  allocateValue();
}

// A file-bound parameter uses the caller's cells and has no value buffer.
Parameter::Parameter(short marker, short sqlType, unsigned char* fileName, int16_t* fileNameLength,
                     uint32_t* fileOptions, short maxFileNameLength, int32_t* indicator)
    : _boundToFile(1),
      markerNumber(marker),
      theSqlType(sqlType),
      FileNameLength(fileNameLength),
      FileName(fileName),
      FileOptions(fileOptions),
      MaxFileNameLength(maxFileNameLength),
      IndicatorValue(indicator) {}

Parameter::~Parameter() {
  if (deletable == 1) {
    delete pcbValue;
    std::free(theParameter);
  }
  if (allocatedForFile == 1) {
    delete[] FileName;
    delete FileNameLength;
    delete FileOptions;
    delete IndicatorValue;
  }
}

void Parameter::allocateValue() {
  // For example, a precision of 50 gives a capacity of 150 and a 151-byte buffer, and no capacity
  // exceeds kMaxParamBuffer.
  long cap = std::max<long>(cbParamDef, 0) + 100;
  cap = std::min(cap, kMaxParamBuffer);
  _capacity = static_cast<int32_t>(cap);
  // One byte more than the capacity stays NUL, so a value read as a C string ends there.
  theParameter = std::calloc(static_cast<size_t>(cap) + 1, 1);
}

// Only the description is written here; the value itself goes by loadVariable and the file fields
// by loadFileName.
void Parameter::load(CommPacket* p) const {
  p->add(static_cast<short>(markerNumber));
  p->add(static_cast<short>(theType));
  p->add(static_cast<short>(theSqlType));
  p->add(static_cast<long>(cbParamDef));
  p->add(static_cast<short>(ibScale));
  p->add(static_cast<long>(theSize));
  p->add(static_cast<short>(MaxFileNameLength));
}

void Parameter::store(CommPacket* p) {
  markerNumber = p->next16();
  theType = p->next16();
  theSqlType = p->next16();
  cbParamDef = static_cast<int32_t>(p->next32());
  ibScale = p->next16();
  theSize = static_cast<int32_t>(p->next32());
  MaxFileNameLength = p->next16();
  if (pcbValue && deletable == 1) *pcbValue = theSize;
}

void Parameter::loadVariable(CommPacket* p) {
  // The length is read from pcbValue at each send. A length of -1 sends -1 and one filler byte
  // that storeVariable skips; -3 sends the bytes before the first NUL; any other length sends that
  // many bytes.
  theSize = pcbValue ? *pcbValue : 0;
  if (theSize == -1) {
    p->add(-1L);
    const unsigned char filler = 0;
    p->add(1L, &filler);
    return;
  }
  if (theSize == -3) {
    const long n = theParameter ? static_cast<long>(std::strlen(static_cast<const char*>(theParameter))) : 0;
    p->add(n);
    if (n > 0) p->add(n, theParameter);
    return;
  }
  p->add(static_cast<long>(theSize));
  if (theSize > 0 && theParameter) p->add(static_cast<long>(theSize), theParameter);
}

void Parameter::storeVariable(CommPacket* p) {
  long n = p->next32();
  if (n == -1) {
    p->skipBlock(1);
    if (pcbValue) *pcbValue = -1;
    return;
  }
  // A caller's buffer is taken to hold cbParamDef + 100 bytes. For example, with a capacity of 150
  // and n = 200, 150 bytes are read, 50 are skipped, and the length becomes 150.
  const long cap = deletable == 1 ? _capacity : static_cast<long>(cbParamDef) + 100;
  if (n > cap) {
    std::fputs("Parameter Size is greater than what was allocated in cbParamDef during set param\n", stderr);
    std::fputs("Trucating data to max size\n", stderr);
    readBounded(p, theParameter, n, cap);
    n = cap;
  } else if (n >= 0) {
    readBounded(p, theParameter, n, n);
  }
  // n is at most the capacity here, and the owned buffer has one byte more than that.
  if (n >= 0 && theParameter && deletable == 1) static_cast<char*>(theParameter)[n] = '\0';
  // A negative length other than the null value makes the interface search for a
  // terminator: the owned buffer always has a NUL at or before its end.
  if (pcbValue) *pcbValue = static_cast<int32_t>(n);
}

// Calling this again does nothing, so the cells allocated first stay in use.
void Parameter::allocateFileBindings() {
  if (allocatedForFile == 1) return;
  const short m = std::max<short>(MaxFileNameLength, 0);
  MaxFileNameLength = m;
  FileName = new unsigned char[static_cast<size_t>(m) + 1]();
  FileNameLength = new int16_t(0);
  FileOptions = new uint32_t(2);  // read: a parameter file is only read
  IndicatorValue = new int32_t(0);
  allocatedForFile = 1;
}

// The order matches storeFileName: name length, name, options, indicator.
void Parameter::loadFileName(CommPacket* p) const {
  const short k = FileNameLength ? *FileNameLength : 0;
  p->add(k);
  if (k > 0 && FileName) p->add(static_cast<long>(k), FileName);
  p->add(static_cast<unsigned long>(FileOptions ? *FileOptions : 0));
  p->add(static_cast<long>(IndicatorValue ? *IndicatorValue : 0));
}

void Parameter::storeFileName(CommPacket* p) {
  // A parameter without file cells gets owned ones before the name is read.
  if (!FileNameLength) allocateFileBindings();
  const short k = p->next16();
  // For example, a length of 40 with a maximum of 32 keeps 32 bytes and skips 8; a negative length
  // keeps 0, and readBounded reads nothing.
  const short kept = static_cast<short>(std::max<long>(0, std::min<long>(k, MaxFileNameLength)));
  readBounded(p, FileName, k, kept);
  if (allocatedForFile == 1) FileName[kept] = '\0';
  *FileNameLength = kept;
  const uint32_t options = static_cast<uint32_t>(p->nextu32());
  const int32_t indicator = static_cast<int32_t>(p->next32());
  if (FileOptions) *FileOptions = options;
  if (IndicatorValue) *IndicatorValue = indicator;
}

// Any other return code gives null. The packet, owned by the caller, carries 6 state bytes, the
// native code, 1025 message bytes and the message length.
CommPacket* errorRecordReply(short rc, SQLCHAR* state, SQLINTEGER native, SQLCHAR* message,
                             SQLSMALLINT length) {
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO && rc != SQL_NO_DATA_FOUND) return nullptr;
  // With no data, the state and message are cleared in the caller's buffers, which must hold 6 and
  // 1025 bytes.
  if (rc == SQL_NO_DATA_FOUND) {
    std::memset(state, 0, 6);
    std::memset(message, 0, 1025);
    native = 0;
    length = 0;
  }
  auto* data = new CommPacket(D_ERROR, kCommBlockSize);
  data->add(6L, state);
  data->add(static_cast<long>(native));
  data->add(1025L, message);
  data->add(static_cast<short>(length));
  return data;
}
