/* kmxvudf.h: the video UDF library kmxvudf: the attribute record of a video object, the parse
 * state of the header parsers, the MPEG-1 and AVI header parsers with the QuickTime check, the
 * header preparation that the import, content and replace UDFs run, and the work records those
 * UDFs keep through the scratchpad.
 *
 * The parsers read untrusted bytes inside the database server's process: every field they read
 * lies inside the header buffer of the parse state, and every position is computed so that it
 * cannot wrap. */
#ifndef KMX_VIDEO_KMXVUDF_H
#define KMX_VIDEO_KMXVUDF_H

#include <stddef.h>
#include <stdint.h>

#include "kmxbudf.h"
#include "video_attrs.h"
#include "sqludf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Big-endian 16-bit and 32-bit numbers at any address, in host order. */
KMX_API uint16_t GET_USHORT(const unsigned char* p) noexcept;
KMX_API uint32_t GET_ULONG(const unsigned char* p) noexcept;

/* The MPEG sequence header start code 00 00 01 B3 in stream order. */
KMX_API extern const unsigned char mpeg_s[4];

/* ---- format words and the choice of parser ----------------------------------------------- */

#define KMX_V_FORMAT_MAX 8 /* characters of a format word */

/* The parsers. */
#define KMX_V_PARSER_MPEG1 1
#define KMX_V_PARSER_AVI 2
#define KMX_V_PARSER_QT 3

#define KMX_V_RC_FORMAT (-13021) /* format word not accepted, or content not identified */

/* Upper-cases word (NUL-terminated, null for none) in place: 0 when it is empty or one of
 * "MPEG1", "MPG1", "MPEG", "MPG", "MPEG2", "MPG2", "AVI", "QT", else KMX_V_RC_FORMAT. */
KMX_API int32_t vCheckFormatWord(char* word) noexcept;

/* The parser for a checked word, or for the first bytes of the content when the word is empty
 * or null (00 00 01 B3 at 0, "mdat" at 4, "AVI " at 8); KMX_V_RC_FORMAT when none fits. */
KMX_API int32_t vChooseParser(const char* word, const unsigned char* header, uint32_t headerSize) noexcept;

/* ---- the parse state --------------------------------------------------------------------- */

#define KMX_V_HEADER_MAX 65536 /* bytes of content read for the header */

#define KMX_V_RC_OPEN (-13001)     /* the file cannot be found or opened */
#define KMX_V_RC_READ (-13002)     /* the file cannot be read */
#define KMX_V_RC_MPEG (-13010)     /* the MPEG structure is not recognised */
#define KMX_V_RC_SEQUENCE (-13011) /* no valid video sequence header */
#define KMX_V_RC_AUDIO (-13012)    /* no valid audio frame header */
#define KMX_V_RC_AVI (-13013)      /* AVI header invalid */
#define KMX_V_RC_QT (-13016)       /* QuickTime object invalid */

/* The parse state of one header: allocated by the caller (malloc), released by vCleanUp. */
typedef struct VHdrInstance {
  uint32_t ulDataLen;         /* length of the whole content */
  unsigned char* pHeader;     /* the header buffer, owned by the parse state */
  uint32_t ulHeaderSize;      /* bytes in the header buffer (at most KMX_V_HEADER_MAX) */
  unsigned char* pHeaderEnd;  /* the last byte of the header (pHeader when it is empty) */
  uint16_t usVideoSource;     /* 0 read from a file, 1 a content buffer */
  unsigned char* pTempBuffer; /* the first start code */
  uint32_t ulTempBufferSize;  /* bytes from there to the end of the header */
  unsigned char* bitBuffer;   /* position of the start-code search */
  unsigned char cTrackID[16]; /* video stream ids of the system headers, in order found */
  unsigned char cAudioTrackID[16];
  uint16_t usNumTrackIDs; /* ids in cTrackID */
  uint16_t usNumAudioTrackIDs;
  unsigned char* pVtrack; /* first video packet and its payload length */
  uint32_t ulVpacketLen;
  unsigned char* pAtrack; /* first audio packet and its payload length */
  uint32_t ulApacketLen;
  uint32_t ulFirstVideoPTS; /* presentation time stamps, lowest 32 of the 33 bits */
  uint32_t ulFirstAudioPTS;
  uint32_t ulScale;          /* 1000 */
  uint32_t ulBitRate;        /* units of 400 bit/s, all ones for a variable rate */
  uint32_t ulPictureRate;    /* frames per 1000 seconds */
  uint32_t mmtimePerFrame;   /* not set */
  unsigned char* pLastFound; /* the position of the previous successful start-code search */
  uint16_t usCountStream;    /* what vCountMPEG1Pictures counts: 0 nothing (the header's data rate
                                gives the playing time), KMX_V_COUNT_ELEMENTARY the pictures of an
                                elementary stream, else the id of the system stream's video
                                stream whose pictures are counted */
} VHdrInstance;

#define KMX_V_COUNT_ELEMENTARY 0x1B3

/* Picture rate times 1000 and pel aspect ratio times 10000 by the sequence header's codes. */
KMX_API extern const uint16_t VRates[16];
KMX_API extern const uint16_t Ratios[16];

/* Reads the first bytes (at most KMX_V_HEADER_MAX) of the regular file path into a new header
 * buffer: KMX_V_RC_OPEN, KMX_V_RC_READ or 0. A symbolic link, a directory or a device is not
 * opened (KMX_V_RC_OPEN). */
KMX_API int32_t vGetVideoFileHeader(const char* path, VHdrInstance* inst) noexcept;
/* Makes buffer (malloc'd, at most KMX_V_HEADER_MAX bytes kept) the header of content dataLen
 * bytes long; the parse state owns it from then on. Never fails. */
KMX_API int32_t vGetVideoBlobHeader(uint32_t dataLen, unsigned char* buffer, VHdrInstance* inst) noexcept;
/* Frees the header buffer and the parse state; 0. */
KMX_API int32_t vCleanUp(VHdrInstance* inst) noexcept;
/* Frees the header buffer only and clears the parse state for the next header. */
KMX_API void vFreeHeader(VHdrInstance* inst) noexcept;

/* Searches the start code from the current position (one byte on when that is where the
 * previous search found one): 0 with bitBuffer at the code, or -1. */
KMX_API int32_t vSearchFor(VHdrInstance* inst, uint32_t code) noexcept;
/* Moves *pos (a system packet's start code) past its packet header, reading no byte at or
 * behind end: the payload length behind it, or 0 when the header is not recognised or cut by
 * end. *pts gets the presentation time stamp (0 when there is none). */
KMX_API uint32_t vSkipPacketHeader(unsigned char** pos, uint32_t* pts, const unsigned char* end) noexcept;

/* The MPEG-1 parser (video elementary stream or system stream) and its steps. Each returns 0
 * or a negative code; data and len name bytes inside the header buffer. */
KMX_API int32_t vOpenMPEG1Headers(PTAVOVideoAttrs attrs, VHdrInstance* inst) noexcept;
KMX_API int32_t vReadSystemHeader(PTAVOVideoAttrs attrs, VHdrInstance* inst) noexcept;
KMX_API int32_t vReadVideoHeader(PTAVOVideoAttrs attrs, VHdrInstance* inst, uint32_t track,
                                 unsigned char* data, uint32_t len) noexcept;
KMX_API int32_t vReadAudioHeader(PTAVOVideoAttrs attrs, VHdrInstance* inst, uint32_t track,
                                 unsigned char* data, uint32_t len) noexcept;
/* seq: a sequence header start code with at least 11 bytes behind it in the header. */
KMX_API int32_t vSetVideoAttrs(PTAVOVideoAttrs attrs, VHdrInstance* inst, const unsigned char* seq) noexcept;
/* frame: an audio frame header with at least 4 bytes. */
KMX_API int32_t vSetAudioAttrs(PTAVOVideoAttrs attrs, VHdrInstance* inst,
                               const unsigned char* frame) noexcept;

/* A reader of the whole content: at most n bytes from offset into buffer; the count read (0 at
 * the end of the content), or negative when the content cannot be read. */
typedef int64_t (*VContentRead)(void* context, uint64_t offset, unsigned char* buffer, uint32_t n);

/* After an MPEG-1 parse whose header states no data rate that gives the playing time (an
 * elementary stream of variable bit rate or bit rate 0, a system stream: inst->usCountStream
 * set), counts the pictures the whole content holds, read front to back through read, into
 * ulNumFrames, and their playing time at the picture rate (whole seconds) into ulDuration;
 * ulMaxBytesPerSec is left as the parse set it (a system stream's rate bound).
 * 0 (at once when there is nothing to count), or KMX_V_RC_READ when the content cannot be read
 * (the record is then unchanged). */
KMX_API int32_t vCountMPEG1Pictures(PTAVOVideoAttrs attrs, const VHdrInstance* inst, VContentRead read,
                                    void* context) noexcept;

/* The AVI parser; quickTime set: the RIFF stream begins at byte 8 and the object is "QT". */
KMX_API int32_t vOpenAVIHeaders(PTAVOVideoAttrs attrs, VHdrInstance* inst, int32_t quickTime) noexcept;
/* The QuickTime check ("mdat" at 4, "RIFF" at 8), then the AVI parse of the embedded stream. */
KMX_API int32_t vOpenQTHeaders(PTAVOVideoAttrs attrs, VHdrInstance* inst) noexcept;

/* Identifies the header of inst by the checked word (empty or null: by its first bytes), runs
 * the parser and, after an MPEG-1 parse, names the format and compression after the word.
 * 0, or the failing code with SQLSTATE and message set (38600, 38V03, 38V05, 38V06). */
KMX_API int32_t vParseHeader(const char* word, PTAVOVideoAttrs attrs, VHdrInstance* inst, char* sqlstate,
                             char* msgtext) noexcept;

/* ---- the work records of the UDFs -------------------------------------------------------- */

#define KMX_VTHUMB_MAX 32700 /* bytes of a thumbnail */

typedef struct _RQLVIDEOTHUMBNAIL {
  int16_t len;
  char data[KMX_VTHUMB_MAX];
} RQLVIDEOTHUMBNAIL;

/* The import's handle, identity, partitioning key and the attribute indicators. */
typedef struct MISC {
  char handle[251];
  char identity[37];
  int32_t identityLen;
  int32_t pk;
  int32_t pkLen;
  int32_t usAlignValueLen;
  int32_t usAspectRatioLen;
  int32_t usBitsPerSampleLen;
  int32_t usFrameRateLen;
  int32_t ulHeightLen;
  int32_t ulMaxBytesPerSecLen;
  int32_t usNumAudioTracksLen;
  int32_t usNumChannelsLen;
  int32_t ulNumFramesLen;
  int32_t usNumVideoTracksLen;
  int32_t ulDurationLen;
  int32_t ulSamplingRateLen;
  int32_t ulWidthLen;
  int32_t compressTypeLen; /* FORMAT and COMPRESSION as sent: up to the first NUL, at most 8 */
  int32_t formatLen;
} MISC;

/* The video UDFs' working state. It does not fit the scratchpad's 48-byte media area on a
 * 64-bit host: the first call allocates it and the media area holds its address. */
typedef struct _VideoPad {
  void* stmt;                    /* statement of the attribute INSERT */
  VHdrInstance* pinstance;       /* parse state (parsed imports and changes) */
  _TAVOVideoAttrs* pvattrs;      /* the record bound to the INSERT */
  RQLVIDEOTHUMBNAIL* pThumbnail; /* the thumbnail bound to the INSERT */
  MISC* misc;
  int32_t thumbnailLen; /* length or indicator (-1: NULL) of the THUMBNAIL parameter */
  int32_t longValLen;
  int32_t shortValLen;
  int32_t varcharLen;
  int16_t baseCalled; /* the base core ran: the final call releases its state */
} _VideoPad;

/* The work record whose address the scratchpad's media area holds (null when none). */
KMX_API _VideoPad* _vVideoPad(const SCRATCHPAD* scratch) noexcept;
KMX_API void _vSetVideoPad(SCRATCHPAD* scratch, _VideoPad* pad) noexcept;

/* The header preparation of a parsed import or change: reads the first bytes of the file
 * (updateType 0: the import file fileName of RQLVIDEO) or of the locator (1), identifies and
 * parses them into the record of the scratchpad's work record and fills its thumbnail with
 * the default video thumbnail. storageType, record, thumbnail and lastSegment are ignored.
 * 0, or negative with SQLSTATE and message set. */
KMX_API int32_t udfPrepareVideo(int32_t updateType, const sqludf_lvarchar* fileName,
                                const sqludf_locator* locator, const char* format, const char* storageType,
                                PTAVOVideoAttrs record, RQLVIDEOTHUMBNAIL* thumbnail, int32_t lastSegment,
                                char* sqlstate, char* msgtext, SCRATCHPAD* scratch) noexcept;

/* The default thumbnail file's name, and its search: the directory of this library, $KMXPATH/bin,
 * the directories of PATH, then DPATH below the current directory. The full path, or empty. */
#define KMX_V_THUMBNAIL_FILE "kmxvideo.thn"
/* Reads the default thumbnail into thumbnail: 0, or -1 with 38695 (not found) or 38671 (cannot
 * be read, or empty). At most KMX_VTHUMB_MAX bytes are read. */
KMX_API int32_t vReadDefaultThumbnail(RQLVIDEOTHUMBNAIL* thumbnail, char* sqlstate, char* msgtext) noexcept;

#ifdef __cplusplus
}
#endif

#endif
