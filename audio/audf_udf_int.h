// audf_udf_int.h: what the UDF sources of kmxaudf share: the work records kept through the
// scratchpad, SQLSTATE and catalogue messages, the statement error text, the name rules of the
// attribute row.
#ifndef KMX_AUDIO_AUDF_UDF_INT_H
#define KMX_AUDIO_AUDF_UDF_INT_H

#include <cstdint>
#include <cstring>
#include <string>

#include "kmxaudf.h"
#include "kmxbudf.h"
#include "media_message.h"

namespace kmx::audf {

constexpr const char kExtender[] = "RQLAUDIO";
constexpr size_t kAttrsSize = sizeof(TAVOAudioAttrs);

// The new object of the current row, shared by the attribute INSERT's markers.
struct MISC {
  char handle[251];
  char identity[37];
  int32_t identityLen;
  int32_t pk;
  int32_t pkLen;
};

// An import's or a change's working state, from its first call to its final call. The
// scratchpad's media area holds its address (the record does not fit the 48 bytes).
struct _AudioPad {
  USEStatementHandle stmt = nullptr;  // the prepared attribute INSERT
  PTAVOAudioAttrs paattrs = nullptr;  // the record of the current row, owned (also a user's copy)
  MISC* misc = nullptr;
  SQLINTEGER longValLen = 4;
  SQLINTEGER shortValLen = 2;
  SQLINTEGER varcharLen = 0;
  SQLINTEGER varLenTrackNames = -1;  // -1: NULL
  SQLINTEGER varLenInstruments = -1;
  int16_t baseCalled = 0;  // the base core accepted a call of this statement
  int kind = 0;            // the import or change kind of the entry
};

// The pointer of a work record in the scratchpad's media area (unaligned: read and written
// through its bytes).
static_assert(sizeof(void*) <= KMX_SP_TRACE - KMX_SP_MEDIA, "a pointer fits the media area");
inline void* mediaPointer(const SCRATCHPAD* sp) {
  void* p = nullptr;
  std::memcpy(&p, sp->data + KMX_SP_MEDIA, sizeof p);
  return p;
}
inline void setMediaPointer(SCRATCHPAD* sp, void* p) { std::memcpy(sp->data + KMX_SP_MEDIA, &p, sizeof p); }

// SQLSTATE and message text, and catalogue messages (base/media_message.h).
using kmx::mediaudf::setCatalogue;
using kmx::mediaudf::setError;
// Appends " clistate=`<state>' sqlcode=<n> " of the statement's (else the connection's) last
// error to msgtext, which stays within 70 bytes.
void udfGetError(USESessionHandle hdbc, USEStatementHandle stmt, char* msgtext);

// The import and change kinds of the entries.
enum Kind : int { kFile = 0, kBlob = 1, kUserFile = 2, kUserBlob = 3, kLoc = 8, kUserLoc = 9 };
inline bool userKind(int kind) { return kind == kUserFile || kind == kUserBlob || kind == kUserLoc; }
inline bool fileKind(int kind) { return kind == kFile || kind == kUserFile; }

// 0 when format is one of the supported names, else -12021.
int ValidFormat(const char* format);
// True for the format names that store both 1536-byte name texts.
bool midiFormat(const char* format);
// Sets the lengths of the attribute INSERT's text parameters for the record and makes its
// texts bindable in a UTF8 database: NUL becomes a blank, and a text that is then not valid
// UTF-8 has every byte of 0x80 and above turned into '?' (one byte stays one byte, so the slot
// positions hold).
void prepareTexts(_AudioPad* pad);

// A user's attribute value into the pad's own record, converted to host order: false when it
// is shorter than the record (then 38600 with KMX0401E is set).
bool takeUserAttrs(_AudioPad* pad, const sqludf_lvarchar* value, char* sqlstate, char* msgtext);
// The header of a file or a locator's value parsed into the pad's record: 0, or the reader's
// code with 38A02 and KMX0209E (or the resolver's code and state for a file).
int udfPrepareAudio(_AudioPad* pad, int kind, const std::string& file, const sqludf_locator* locator,
                    char* sqlstate, char* msgtext);

// Prepares the attribute INSERT into table (an import's, or with change the staging INSERT of
// content and replace) on the pad's statement and binds its 14 markers to the pad's MISC and
// record: 0, or -38623 / -38622 with the state and the statement's error.
int32_t prepareAttrInsert(_AudioPad* pad, USESessionHandle hdbc, const std::string& table, bool change,
                          char* sqlstate, char* msgtext);
// Executes the bound INSERT and commits the row's work: 0, -38624 or -38627.
int32_t insertAndCommit(_AudioPad* pad, USESessionHandle hdbc, char* sqlstate, char* msgtext);

}  // namespace kmx::audf

#endif
