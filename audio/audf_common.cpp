// audf_common.cpp: the pieces the import and change UDFs of kmxaudf share: messages, the
// format names, the user's record, the header parse, the attribute INSERT and its texts.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "audf_int.h"
#include "audf_udf_int.h"
#include "kmxmsg.h"
#include "kmxmsgs.h"

namespace kmx::audf {

// Fetches the latest diagnostic for stmt, or for the connection when stmt is null. If
// reportNoAnswer handles the case, it stops there. Otherwise it appends state and native code to
// the existing msgtext; with state 42S02 and code -204 the tail is " clistate=`42S02' sqlcode=-204
// ".
void udfGetError(USESessionHandle hdbc, USEStatementHandle stmt, char* msgtext) {
  SQLCHAR state[6] = {};
  SQLINTEGER native = 0;
  // Zero-filled and passed as one byte short, so the text always keeps a terminator.
  SQLCHAR text[1126] = {};
  SQLSMALLINT len = 0;
  const int32_t rc = _bestGetError(hdbc, stmt, state, &native, text, sizeof text - 1, &len);
  if (msgtext == nullptr || kmx::mediaudf::reportNoAnswer(state, native, rc, msgtext)) return;
  // 64 bytes hold the fixed words, a 5-character state and any int; snprintf truncates rather than
  // overruns.
  char detail[64];
  std::snprintf(detail, sizeof detail, " clistate=`%s' sqlcode=%d ", reinterpret_cast<char*>(state),
                static_cast<int>(native));
  std::string m = std::string(msgtext) + detail;
  // The memcpy below writes size()+1 bytes, so msgtext must hold SQLUDF_MSGTEXT_LEN+1 bytes.
  if (m.size() > SQLUDF_MSGTEXT_LEN) m.resize(SQLUDF_MSGTEXT_LEN);
  std::memcpy(msgtext, m.c_str(), m.size() + 1);
}

namespace {

// published: the supported names, in the order they are tried.
const char* const SupportedAudioFormats[] = {"",     "AIFF", "aiff", "AIF", "aif",  "AIFC", "aifc",
                                             "WAVE", "wave", "WAV",  "wav", "MIDI", "midi", "MID",
                                             "mid",  "mpeg", "MPEG", "au",  "AU"};

// Checks each lead byte's sequence length and its continuation bytes. For C3 A9, more=1 and cp =
// 0x3<<6 | 0x29 = 0xE9, which is accepted. For C0 80, cp = 0 is below kMin[1] = 0x80, so it is
// rejected as overlong.
bool validUtf8(const unsigned char* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    size_t more;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      more = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      more = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      more = 3;
      cp = c & 0x07;
    } else {
      // A continuation byte (80 to BF) in lead position, or F8 and above, is never a valid start.
      return false;
    }
    // Rejects a sequence whose continuation bytes would run past n.
    if (i + more >= n) return false;
    for (size_t k = 1; k <= more; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past the last code point are not UTF-8.
    static const uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += more + 1;
  }
  return true;
}

// A text of n bytes made bindable (decision above prepareTexts).
void bindable(char* s, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (s[i] == '\0') s[i] = ' ';
  auto* u = reinterpret_cast<unsigned char*>(s);
  if (validUtf8(u, n)) return;
  for (size_t i = 0; i < n; ++i)
    if (u[i] >= 0x80) u[i] = '?';
}

}  // namespace

// Matching is exact and case-sensitive, so "Wav" is unknown while "" is accepted. format must not
// be null.
int ValidFormat(const char* format) {
  for (const char* f : SupportedAudioFormats)
    if (std::strcmp(format, f) == 0) return 0;
  return kUnknown;
}

bool midiFormat(const char* format) {
  return std::strcmp(format, "midi") == 0 || std::strcmp(format, "mid") == 0 ||
         std::strcmp(format, "MIDI") == 0 || std::strcmp(format, "MID") == 0;
}

// Runs just before execute because the length fields are bound by address in prepareAttrInsert and
// read at execute time. For MIDI, both name fields are sent at their full KMX_AUDIO_NAMES length,
// with embedded NULs turned into spaces by bindable. User kinds send up to the first NUL. Other
// kinds bind SQL_NULL_DATA, so those columns get NULL.
void prepareTexts(_AudioPad* pad) {
  TAVOAudioAttrs* a = pad->paattrs;
  a->cFormat[sizeof a->cFormat - 1] = '\0';
  pad->varcharLen = static_cast<SQLINTEGER>(strnlen(a->cFormat, sizeof a->cFormat));
  bindable(a->cFormat, static_cast<size_t>(pad->varcharLen));
  if (midiFormat(a->cFormat)) {
    pad->varLenTrackNames = pad->varLenInstruments = KMX_AUDIO_NAMES;
  } else if (userKind(pad->kind)) {
    pad->varLenTrackNames = static_cast<SQLINTEGER>(strnlen(a->sTrackNames, KMX_AUDIO_NAMES));
    pad->varLenInstruments = static_cast<SQLINTEGER>(strnlen(a->sInstruments, KMX_AUDIO_NAMES));
  } else {
    pad->varLenTrackNames = pad->varLenInstruments = SQL_NULL_DATA;
  }
  // The > 0 test skips SQL_NULL_DATA, which is negative, as well as empty texts.
  if (pad->varLenTrackNames > 0) bindable(a->sTrackNames, static_cast<size_t>(pad->varLenTrackNames));
  if (pad->varLenInstruments > 0) bindable(a->sInstruments, static_cast<size_t>(pad->varLenInstruments));
}

// Exactly kAttrsSize bytes are copied, and any extra length is ignored. DBaPrepareAttrs then turns
// the big-endian numbers into host order in that copy.
bool takeUserAttrs(_AudioPad* pad, const sqludf_lvarchar* value, char* sqlstate, char* msgtext) {
  if (value == nullptr || value->length < kAttrsSize) {
    setCatalogue(sqlstate, msgtext, "38600", 401, KMX0401E_msg);
    return false;
  }
  // The row's own copy: the argument itself is never changed.
  std::memcpy(pad->paattrs, value->data, kAttrsSize);
  DBaPrepareAttrs(pad->paattrs);
  return true;
}

// File kinds resolve the name first and parse the header from the resolved path; other kinds parse
// from the locator. The resolved name is freed on every path. A zero result with no name counts as
// kCannotOpen.
int udfPrepareAudio(_AudioPad* pad, int kind, const std::string& file, const sqludf_locator* locator,
                    char* sqlstate, char* msgtext) {
  int rc;
  if (fileKind(kind)) {
    unsigned char* real = nullptr;
    const int16_t r = _bestResolveImportFile(reinterpret_cast<const unsigned char*>(kExtender),
                                             reinterpret_cast<const unsigned char*>(file.c_str()), &real,
                                             sqlstate, msgtext);
    if (r != 0 || real == nullptr) {
      std::free(real);
      return r != 0 ? r : kCannotOpen;
    }
    rc = aOpenFileHeaders(reinterpret_cast<char*>(real), pad->paattrs);
    std::free(real);
  } else {
    rc = aOpenLocHeaders(locator, pad->paattrs);
  }
  // A file that cannot be opened as a regular file (missing, a FIFO, a device, a link) is the
  // import road's "Can't open import file.", as for images; only one that opens but whose header
  // cannot be read is a header error.
  if (rc == kCannotOpen && fileKind(kind))
    setCatalogue(sqlstate, msgtext, "38690", 76, KMX0076E_msg);
  else if (rc != 0)
    setCatalogue(sqlstate, msgtext, "38A02", 209, KMX0209E_msg);
  // The parser's own code is returned unchanged; only the message depends on which road failed.
  return rc;
}

// Returns the negated SQLSTATE number of the step that failed. BID, VALIDFLAG and STAGEDBY are
// literals in the text, leaving 14 markers. Every bound address in pad->misc, pad->paattrs and the
// pad's length fields must stay valid until the statement is executed.
int32_t prepareAttrInsert(_AudioPad* pad, USESessionHandle hdbc, const std::string& table, bool change,
                          char* sqlstate, char* msgtext) {
  USEStatementHandle st = pad->stmt;
  // Who stages the row: the statement's mark, the same for every row it prepares this for.
  char mark[KMX_STAGED_SQL_MAX];
  // A failure to read the mark reports the code -38624, the same code as a failed execute.
  if (_bestStagedSql(KMX_STAGED_MARK, mark, sizeof mark, sqlstate, msgtext) != 0) return -38624;
  // published: the statement texts as the staging triggers' designers wrote them, and the mark.
  std::string sql =
      change
          ? "INSERT INTO " + table +
                " (PK, IDENTITY, BID, VALIDFLAG, ALIGNVALUE, BYTESPERSEC, BITSPERSAMPLE, TICKSPERSEC, "
                "FORMAT, "
                "NUMTRACKS, NUMCHANNELS, DURATION, SAMPLINGRATE,TICKSPERQNOTE, TRACKNAMES, INSTRUMENTS, "
                "STAGEDBY) "
                "VALUES  "
                "(?, ?, 'ZEP', 'Y', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, " +
                std::string(mark) + ")"
          : "INSERT INTO " + table +
                " (PK, IDENTITY, BID, VALIDFLAG, ALIGNVALUE, BYTESPERSEC, BITSPERSAMPLE, TICKSPERSEC,FORMAT, "
                "NUMTRACKS, NUMCHANNELS, DURATION, SAMPLINGRATE,TICKSPERQNOTE, TRACKNAMES, INSTRUMENTS, "
                "STAGEDBY) "
                "VALUES  "
                "(?, ?, 'ZEP', 'Y', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, " +
                std::string(mark) + ")";
  if (_bestPrepare(st, reinterpret_cast<SQLCHAR*>(&sql[0]), SQL_NTS) < 0) {
    setError(sqlstate, msgtext, "38623", "");
    udfGetError(hdbc, st, msgtext);
    return -38623;
  }
  MISC* m = pad->misc;
  TAVOAudioAttrs* a = pad->paattrs;
  SQLINTEGER* s16 = &pad->shortValLen;
  SQLINTEGER* s32 = &pad->longValLen;
  struct Param {
    SQLSMALLINT cType, sqlType;
    SQLINTEGER precision;
    void* value;
    SQLINTEGER* length;
  };
  // Two markers for PK and IDENTITY, then twelve in the column-list order ALIGNVALUE to
  // INSTRUMENTS. All SMALLINT columns share one length field and all INTEGER columns another.
  const Param params[14] = {
      {SQL_C_LONG, SQL_INTEGER, 4, &m->pk, &m->pkLen},
      {SQL_C_CHAR, SQL_CHAR, 33, m->identity, &m->identityLen},
      {SQL_C_USHORT, SQL_SMALLINT, 0, &a->usAlignValue, s16},
      {SQL_C_ULONG, SQL_INTEGER, 0, &a->ulBytesPerSec, s32},
      {SQL_C_USHORT, SQL_SMALLINT, 0, &a->usBitsPerSample, s16},
      {SQL_C_USHORT, SQL_SMALLINT, 0, &a->usTicksPerSec, s16},
      {SQL_C_CHAR, SQL_VARCHAR, 8, a->cFormat, &pad->varcharLen},
      {SQL_C_USHORT, SQL_SMALLINT, 0, &a->usNumTracks, s16},
      {SQL_C_USHORT, SQL_SMALLINT, 0, &a->usNumChannels, s16},
      {SQL_C_ULONG, SQL_INTEGER, 0, &a->ulDuration, s32},
      {SQL_C_ULONG, SQL_INTEGER, 0, &a->ulSamplingRate, s32},
      {SQL_C_USHORT, SQL_SMALLINT, 0, &a->usTicksPerQNote, s16},
      {SQL_C_CHAR, SQL_VARCHAR, KMX_AUDIO_NAMES, a->sTrackNames, &pad->varLenTrackNames},
      {SQL_C_CHAR, SQL_VARCHAR, KMX_AUDIO_NAMES, a->sInstruments, &pad->varLenInstruments},
  };
  // Parameter numbers are 1-based, hence i+1.
  for (int i = 0; i < 14; ++i) {
    const Param& p = params[i];
    if (_bestSetParam(st, static_cast<SQLSMALLINT>(i + 1), p.cType, p.sqlType, p.precision, 0, p.value,
                      p.length) < 0) {
      setError(sqlstate, msgtext, "38622", "");
      udfGetError(hdbc, st, msgtext);
      return -38622;
    }
  }
  return 0;
}

// Execute failure gives -38624 with the statement's diagnostic; commit failure gives -38627 with
// the connection's, since no statement is passed.
int32_t insertAndCommit(_AudioPad* pad, USESessionHandle hdbc, char* sqlstate, char* msgtext) {
  prepareTexts(pad);
  if (_bestExecute(pad->stmt) < 0) {
    setError(sqlstate, msgtext, "38624", "");
    udfGetError(hdbc, pad->stmt, msgtext);
    return -38624;
  }
  // A row whose work was not committed is not returned.
  if (_bestTransact(hdbc, SQL_COMMIT) < 0) {
    setError(sqlstate, msgtext, "38627", "");
    udfGetError(hdbc, nullptr, msgtext);
    return -38627;
  }
  return 0;
}

}  // namespace kmx::audf
