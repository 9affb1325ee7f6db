// sql_binding.h: Column and Parameter, one bound result column and one bound statement
// parameter of the call-level interface, with their packet images.
//
// Each binding exists twice. On the client it points at the caller's buffers and writes
// their contents into request packets (load) and reads replies back into them (store). On
// the request server it is built from a packet, owns buffers sized from what the packet
// announces, and those buffers are what the server binds to the real statement.
//
// Images (all integers little-endian, byte runs without a length of their own):
//   column image:    i16 number, i16 C type, i32 size n, i32 returned length, n value
//                    bytes, i32 bound-to-file; when that is 1: i16 max name length m,
//                    i16 name length k (<= m), k name bytes, u32 options, i32 string
//                    length, i32 indicator.
//   parameter image: i16 marker, i16 C type, i16 SQL type, i32 precision, i16 scale,
//                    i32 size, i16 max file-name length (18 bytes).
//   value image:     i32 length L; L = -1: one filler byte; L >= 0: L bytes.
//   file image:      i16 name length k, k name bytes, u32 options, i32 indicator.
//
// Server-side buffers are bounded by the packet that announced them: no image makes the
// server allocate more than the payload that carried it (or, for a parameter's value
// buffer, more than the largest payload a packet may hold plus 100 bytes).
#ifndef KMX_COMM_SQL_BINDING_H
#define KMX_COMM_SQL_BINDING_H

#include <cstdint>

#include "kmxapi.h"
#include "packet.h"
#include "rqlcli.h"

class KMX_API Column {
 public:
  // Client binding over the caller's buffer and length word (which must exist).
  Column(short number, short cType, void* buffer, long size, int32_t* length);
  // Owns a value buffer of that size and takes ownership of the length word (allocated
  // with new by the caller), freeing both on destruction.
  Column(short number, short cType, long size, int32_t* length);
  // Server binding: owns its length word and, once the image is read, its value buffer.
  explicit Column(CommPacket* packet);
  ~Column();
  Column(const Column&) = delete;
  Column& operator=(const Column&) = delete;

  // Records the caller's file-binding buffers and marks the column bound to a file.
  void bindToFile(unsigned char* fileName, int16_t* fileNameLength, uint32_t* fileOptions,
                  short maxFileNameLength, int32_t* stringLength, int32_t* indicator);

  // Appends the column image.
  void load(CommPacket* packet) const;
  // Reads a column image into the binding (value, length and file fields).
  void store(CommPacket* packet);
  short getNumber() const noexcept { return columnNumber; }

  int32_t deletable = 0;
  int32_t boundToFile = 0;
  int32_t allocated = 0;
  int16_t columnNumber = 0;
  int16_t theType = 0;
  void* theVariable = nullptr;
  int32_t theSize = 0;
  int32_t* returnedSize = nullptr;
  unsigned char* FileName = nullptr;
  int16_t* FileNameLength = nullptr;
  uint32_t* FileOptions = nullptr;
  int16_t MaxFileNameLength = 0;
  int32_t* StringLength = nullptr;
  int32_t* IndicatorValue = nullptr;

 private:
  int32_t _nameCapacity = 0;  // bytes of an owned file-name buffer
};

class KMX_API Parameter {
 public:
  // Client binding to the caller's value buffer and length word (which must exist).
  Parameter(short marker, short cType, short sqlType, long precision, short scale, void* value,
            int32_t* length);
  // Owns a value buffer of precision + 100 bytes and a length word set to 0.
  Parameter(short marker, short cType, short sqlType, long precision, short scale, short size);
  // Server binding built from a parameter image.
  explicit Parameter(CommPacket* packet);
  // Client binding to a file named in the caller's buffers.
  Parameter(short marker, short sqlType, unsigned char* fileName, int16_t* fileNameLength,
            uint32_t* fileOptions, short maxFileNameLength, int32_t* indicator);
  ~Parameter();
  Parameter(const Parameter&) = delete;
  Parameter& operator=(const Parameter&) = delete;

  // Parameter binding image; store also sets the owned length word to the image's size.
  void load(CommPacket* packet) const;
  void store(CommPacket* packet);
  // Value image.
  void loadVariable(CommPacket* packet);
  void storeVariable(CommPacket* packet);
  // File image.
  void loadFileName(CommPacket* packet) const;
  void storeFileName(CommPacket* packet);
  // Creates the server's file-binding buffers so the file can be bound before the first
  // name arrives. The options word starts as "read", the only option of a parameter file.
  void allocateFileBindings();

  void boundToFile(short flag) noexcept { _boundToFile = flag; }
  short boundToFile() const noexcept { return _boundToFile; }
  short getNumber() const noexcept { return markerNumber; }
  // Bytes of the owned value buffer (0 for a client binding).
  int32_t capacity() const noexcept { return _capacity; }

  int32_t deletable = 0;
  int16_t _boundToFile = 0;
  int16_t allocatedForFile = 0;
  int16_t markerNumber = 0;
  int16_t theType = 0;
  int16_t theSqlType = 0;
  int32_t cbParamDef = 0;
  int16_t ibScale = 0;
  void* theParameter = nullptr;
  int32_t* pcbValue = nullptr;
  int32_t theSize = 0;
  int16_t* FileNameLength = nullptr;
  unsigned char* FileName = nullptr;
  uint32_t* FileOptions = nullptr;
  int16_t MaxFileNameLength = 0;
  int32_t* IndicatorValue = nullptr;

 private:
  void allocateValue();
  int32_t _capacity = 0;  // bytes of an owned value buffer (one more is kept as a NUL)
};

// The reply data of a D_ERROR request: the record SQLError gave with result rc (state of 6
// bytes with its NUL, native code, message of 1025 bytes and its length), or an all-zero
// record when it had none (SQL_NO_DATA_FOUND). Null when SQLError itself failed. The caller
// owns the packet.
KMX_API CommPacket* errorRecordReply(short rc, SQLCHAR* state, SQLINTEGER native, SQLCHAR* message,
                                     SQLSMALLINT length);

#endif
