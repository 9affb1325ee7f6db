// media_client.h: the one implementation behind the image, video and audio client libraries
// (kmximage, kmxvideo, kmxaudio). Each library holds one MediaKind with its constants and its
// own last-error store, and its exports call these functions with it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "kmxapi.h"
#include "kmxbadm.h"

namespace kmx::badm {

// The last failure of one library: an SQLCODE and up to 1124 characters.
struct ErrorStore {
  static constexpr size_t kTextSize = 1125;
  int32_t code = 0;
  char text[kTextSize] = {};
  KMX_API void put(int32_t c, const char* t) noexcept;
  KMX_API void get(int32_t* c, char* t) const noexcept;
};

// What browse or play uses of one media kind.
struct PlayKind {
  const char* function;      // "DBiBrowse": the function's name in messages
  const char* setting;       // "RQLIMAGEBROWSER": the program setting
  const char* package;       // "KMXIBR3"
  const char* bindFile;      // "kmxibr3.bnd"
  const char* nameQuery;     // file name and format of a handle: handle, handle, user table
  const char* contentQuery;  // content of a handle: handle, user table
  const char* probe;         // autoBind's probe statement
  bool repeatProbe;          // autoBind probes again after a bind
  bool extensionByFormat;    // a temporary copy's extension follows the format (video)
  bool selectMessage50;      // SELECT refused: KMX0050E rather than the plain text
};

// Constants of one media kind.
struct MediaKind {
  const char* prefix;            // "DBi": function names in messages
  const char* extender;          // "RQLIMAGE"
  const char* controlPackage;    // "KMXICNT3": the enable and disable CALLs
  const char* controlBindFile;   // "kmxicnt3.bnd"
  const char* procedurePrefix;   // "KMXIENBL.DLL!"
  const char* entryPrefix;       // "dbi": entries dbiEnableTableSP ...
  bool imageOrder;               // outputs return code, SQLCODE, message and the image input order
  const char* hostServerWord;    // server word of KMX0390E for the disable-server function
  bool typeBeforeDisableServer;  // the server type is checked before the database in disable server
  ErrorStore* store;
  PlayKind play;
};

// Runs a kmxbadm call with a local SQLCODE and message; a negative result goes to the store.
KMX_API int32_t wrap(const MediaKind& k, const std::function<int16_t(int32_t*, char*)>& call) noexcept;

// The validator writing into the store; KMXBADM_NOT_GIVEN skips a name.
KMX_API int32_t validate(const MediaKind& k, const char* qualifier, const char* table, const char* column,
                         const char* tableSpace) noexcept;

KMX_API int32_t enableDatabase(const MediaKind& k, const char* tableSpace) noexcept;
KMX_API int32_t enableServer(const MediaKind& k, const char* tableSpace, const char* wlm,
                             const char* extSecurity) noexcept;
KMX_API int32_t enableTable(const MediaKind& k, const char* tableSpace, const char* tableName) noexcept;
KMX_API int32_t enableColumn(const MediaKind& k, const char* tableName, const char* columnName) noexcept;
KMX_API int32_t disableDatabase(const MediaKind& k) noexcept;
KMX_API int32_t disableServer(const MediaKind& k) noexcept;
KMX_API int32_t disableTable(const MediaKind& k, const char* tableName) noexcept;
KMX_API int32_t disableColumn(const MediaKind& k, const char* tableName, const char* columnName) noexcept;
// Shows a file or the object of a handle with the kind's program (browse.cpp).
KMX_API int32_t play(const MediaKind& k, const char* playerName, int32_t inputType, const char* inputValue,
                     int32_t waitFlag) noexcept;
// Makes sure the browse or play package is bound; dbName (19 bytes, may be null) receives the
// probe's value.
KMX_API int32_t autoBind(const MediaKind& k, const char* bindFile, const char* msgFile,
                         const char* packageName, char* dbName) noexcept;
// Binds the kind's control package on a workstation server.
KMX_API int32_t dynamicBind(const MediaKind& k, int32_t* sqlCode, char* errorMsgText) noexcept;

}  // namespace kmx::badm
