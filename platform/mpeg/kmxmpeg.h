/* kmxmpeg.h: the MPEG video decoding library under shot detection.
 *
 * Opens MPEG-1 system streams, MPEG-2 program streams and MPEG-1/2 video elementary
 * streams, counts and indexes their frames, and hands out frames by number: whole frames
 * (luminance and the two chroma planes, 4:2:0) and DC images (one byte per 8 x 8 block of
 * luminance, the truncated mean of its 64 samples). Frames are numbered from 1 in display
 * order. The video decoding itself is libmpeg2's; the demultiplexer, the frame index, the
 * DC image and the colour conversion are this library's.
 *
 * The records are shared with the shot detection library, which keeps their published
 * layout: fixed-width fields, char[255] names.
 */
#ifndef KMX_MPEG_KMXMPEG_H
#define KMX_MPEG_KMXMPEG_H

#include <stdint.h>
#include <stdio.h>

#include "kmxapi.h"

#ifdef __cplusplus
#define KMXMPEG_NOEXCEPT noexcept
extern "C" {
#else
#define KMXMPEG_NOEXCEPT
#endif

/* Result codes of the decoder. */
#define DBV_RC_FAILED (-13501)       /* the video cannot be opened or a frame cannot be decoded */
#define DBV_RC_NO_MEMORY (-13502)    /* a buffer cannot be allocated */
#define DBV_RC_END_OF_VIDEO (-13512) /* the frame asked for lies past the last one */

#define DBV_NAME_SIZE 255

/* The planes of one decoded frame: luminance dx x dy bytes, Cr and Cb (dx+1)/2 x (dy+1)/2. */
typedef struct DBvFrameData {
  unsigned char* luminance;
  unsigned char* Cr;
  unsigned char* Cb;
  void* reserved;
} DBvFrameData;

/* The two DC-image buffers, dx/8 x dy/8 bytes each: the current frame's DC image goes into
 * dc0 when flip is 0 and into dc1 when it is 1, so the other holds the previous frame's. */
typedef struct DBvDCFrameData {
  int32_t flip;
  unsigned char* dc0;
  unsigned char* dc1;
} DBvDCFrameData;

/* An open video, made by DBvOpenFile and released by DBvClose (published layout). */
typedef struct DBvIOType {
  FILE* hFile;
  char vhandle[DBV_NAME_SIZE];
  char vtable[DBV_NAME_SIZE];
  char vcolumn[DBV_NAME_SIZE];
  char vFile[DBV_NAME_SIZE];
  char idxFile[DBV_NAME_SIZE];
  unsigned char isIdx;  /* 1: the index file idxFile exists */
  unsigned char isInDb; /* 1: vFile is a temporary copy of a stored video, removed on close */
  int32_t format;       /* 1 MPEG-1 video, 2 MPEG-2 video */
  uint32_t dx;
  uint32_t dy;
  uint32_t totalFrames;
  uint32_t markFrame;    /* first frame of the shot in progress */
  uint32_t currentFrame; /* the frame the next DBvGetDCFrame or DBvGetFrame decodes */
  DBvFrameData fd;
  DBvDCFrameData fdDC;
  unsigned char BGRValid;
  uint16_t usDeviceID;
  uint32_t hwnd;
  int32_t videoReset;
  int32_t firstshot;
  void* reserved; /* the decoder's own state */
} DBvIOType;

/* Opens the video file name. 0 and *video a new open video (frame 1 current, firstshot 1);
 * else DBV_RC_FAILED or DBV_RC_NO_MEMORY with *video null. The frame index is read from, or
 * written to, the temporary directory (RQLVIDEOTEMP, RQLMMTEMP, TMPDIR, /tmp) under a name
 * made of the file's device, inode, size and modification time; nothing is written beside
 * the video, and an index that cannot be written only costs the next open a scan. */
KMX_API int32_t DBvOpenFile(DBvIOType** video, const char* name) KMXMPEG_NOEXCEPT;

/* Why this thread's last DBvOpenFile failed: the file's name in double quotes, the reason
 * (not found, not an MPEG video stream, picture too large, ...) and the code; "" after a
 * success. Valid until the thread's next DBvOpenFile. */
KMX_API const char* DBvOpenFileError(void) KMXMPEG_NOEXCEPT;

/* Releases an open video (null is allowed). The video file and its index are removed when
 * isInDb is 1 (a temporary copy of a stored video). */
KMX_API int32_t DBvClose(DBvIOType* video) KMXMPEG_NOEXCEPT;

/* Writes the DC image of frame currentFrame into dc0 (flip 0) or dc1 (flip 1). 0;
 * DBV_RC_END_OF_VIDEO past the last frame; DBV_RC_FAILED when it cannot be decoded. Asking
 * for the frame after the previous one continues the decode; any other frame seeks. */
KMX_API int32_t DBvGetDCFrame(DBvIOType* video) KMXMPEG_NOEXCEPT;

/* Makes frame the current frame (1 .. totalFrames, else DBV_RC_FAILED). */
KMX_API int32_t DBvSetFrameNumber(DBvIOType* video, uint32_t frame) KMXMPEG_NOEXCEPT;

/* Decodes frame currentFrame into fd. 0 or DBV_RC_FAILED. */
KMX_API int32_t DBvGetFrame(DBvIOType* video) KMXMPEG_NOEXCEPT;

/* Converts the planes of frame into dx x dy x 3 bytes of RGB in buffer (BT.601, limited
 * range, each chroma sample over its 2 x 2 pixels). 0, or DBV_RC_FAILED for null input. */
KMX_API int32_t DBvFrameDataTo24BitRGB(unsigned char* buffer, const DBvFrameData* frame, uint32_t dx,
                                       uint32_t dy) KMXMPEG_NOEXCEPT;

/* A byte buffer of n bytes (null when it cannot be had), released by MyFreeByte. */
KMX_API unsigned char* MyAllocateByte(uint32_t n) KMXMPEG_NOEXCEPT;
KMX_API void MyFreeByte(unsigned char* buffer) KMXMPEG_NOEXCEPT;

/* Writes length bytes of buffer to the file name (created or emptied; never through a
 * final symbolic link). 0 or DBV_RC_FAILED. */
KMX_API int32_t MyWriteByteFile(const char* name, uint32_t length,
                                const unsigned char* buffer) KMXMPEG_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
