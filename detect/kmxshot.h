/* kmxshot.h: the shot detection library kmxshot.
 *
 * Finds shot changes (cuts and dissolves) in MPEG videos opened through the decoding
 * library kmxmpeg, one shot per call; keeps shots in shot catalog tables; builds
 * storyboards of key frames; loads detection settings from a parameter file. The detector
 * state is process-wide: one detection at a time per process.
 */
#ifndef KMX_DETECT_KMXSHOT_H
#define KMX_DETECT_KMXSHOT_H

#include <stdint.h>

#include "kmxapi.h"
#include "kmxmpeg.h"
#include "rqlcli.h"

#ifdef __cplusplus
#define KMXSHOT_NOEXCEPT noexcept
extern "C" {
#else
#define KMXSHOT_NOEXCEPT
#endif

/* Result codes. */
#define DBV_RC_CACHE_LIMITS (-13503)  /* dissolve cache limits exceeded; storyboard file not created */
#define DBV_RC_BAD_HANDLE (-13508)    /* not a valid media handle */
#define DBV_RC_NO_DC_BUFFERS (-13511) /* the video has no DC-image buffers */

#define DBV_MAX_CACHE_SIZE 4 /* DissCacheSize at most */
#define DBV_MAX_NUM_CACHES 7 /* DissNumCaches at most */

/* The settings of a detection (nine 32-bit fields, published order). */
typedef struct DBvShotControl {
  uint32_t reserved;
  uint32_t method; /* 1 correlation, 2 histogram, 3 both, 4 both and dissolves */
  int32_t normalCorrValue;
  int32_t sceneCutSkipXY;
  int32_t CorrHistThresh;
  int32_t DissThresh;
  int32_t DissCacheSize;
  int32_t DissNumCaches;
  int32_t minShotSize;
} DBvShotControl;

/* One shot: frames from 1; fd the planes of its representative frame when asked for. */
typedef struct DBvShotType {
  uint32_t startFrame;
  uint32_t endFrame;
  uint32_t repFrame;
  DBvFrameData fd;
  uint32_t dx;
  uint32_t dy;
  char* comment;
} DBvShotType;

/* Key frames per shot: one below thresh1 frames, three from thresh2 on; delta frames in
 * from either end. A negative thresh1 or thresh2 gives one key frame per shot. */
typedef struct DBvStoryboardCtrl {
  int32_t thresh1;
  int32_t thresh2;
  int32_t delta;
} DBvStoryboardCtrl;

/* ---- detection ---- */

KMX_API int32_t DBvInitShotControl(DBvShotControl* ctrl) KMXSHOT_NOEXCEPT;
/* Finds the shot that begins at *start_frame; stores the frame after the last examined one
 * there. *shotDetected is 1 when a shot change ended the shot, 0 at the end of the video. */
KMX_API int32_t DBvDetectShot(DBvIOType* video, unsigned long* start_frame, unsigned char* shotDetected,
                              DBvShotControl* ctrl, DBvShotType* shot) KMXSHOT_NOEXCEPT;
/* Examines the frame after currentFrame. */
KMX_API int32_t DBvGetNextShot(DBvIOType* video, unsigned char* shotDetected, DBvShotControl* ctrl,
                               DBvShotType* shot) KMXSHOT_NOEXCEPT;
/* Runs the detector of ctrl->method on the current DC image. */
KMX_API int32_t DetectShot(DBvIOType* video, DBvFrameData* frame, unsigned char* shotDetected,
                           DBvShotControl* ctrl, DBvShotType* shot) KMXSHOT_NOEXCEPT;
KMX_API int32_t allocFrameData(DBvFrameData* fd, uint32_t dx, uint32_t dy) KMXSHOT_NOEXCEPT;
KMX_API int32_t freeFrameData(DBvFrameData* fd, uint32_t dx, uint32_t dy) KMXSHOT_NOEXCEPT;

/* ---- detectors and their measures ---- */

KMX_API int32_t DetectCorrelation(DBvIOType* video, DBvShotControl* ctrl, DBvShotType* shot,
                                  unsigned char* lum, unsigned char* shotDetected) KMXSHOT_NOEXCEPT;
KMX_API int32_t DetectHistogram(DBvIOType* video, DBvShotControl* ctrl, DBvShotType* shot, unsigned char* lum,
                                unsigned char* shotDetected) KMXSHOT_NOEXCEPT;
KMX_API int32_t DetectCorrHist(DBvIOType* video, DBvShotControl* ctrl, DBvShotType* shot, unsigned char* lum,
                               unsigned char* shotDetected) KMXSHOT_NOEXCEPT;
KMX_API int32_t DetectCorrHistDiss(DBvIOType* video, DBvShotControl* ctrl, DBvShotType* shot,
                                   unsigned char* lum, unsigned char* shotDetected) KMXSHOT_NOEXCEPT;

/* 1 when frames x and y (n pixels) differ as a cut: r^2 below normalCorrValue/100 and the
 * mean difference or either variance above 16. *r2 (may be null) receives r^2. */
KMX_API int32_t measureCorrelation(const unsigned char* x, const unsigned char* y, uint32_t n,
                                   int32_t normalCorrValue, double* r2) KMXSHOT_NOEXCEPT;
/* 64-bin histogram (bin = value / 4) of n pixels into hist. */
KMX_API void Histogram8BitPelBasic(const unsigned char* img, uint32_t n, int32_t* hist) KMXSHOT_NOEXCEPT;
/* sum|h1 - h2| / (2 sum h1) over bins, 0 when sum h1 is 0. */
KMX_API double ArrayL1Diff(const int32_t* h1, const int32_t* h2, int32_t bins) KMXSHOT_NOEXCEPT;
/* 1 when the 64-bin difference score exceeds thresh/100; *score receives it. */
KMX_API int32_t HistDiffThreshDet(const int32_t* h1, const int32_t* h2, int32_t thresh,
                                  float* score) KMXSHOT_NOEXCEPT;
/* The same from two images of n pixels. */
KMX_API int32_t HistDiffDetFromIms(const unsigned char* a, const unsigned char* b, uint32_t n, int32_t thresh,
                                   float* score) KMXSHOT_NOEXCEPT;
/* The reduced (DC) image size: dx/8 x dy/8. */
KMX_API void AvgRedImageSizeForCorrHist(uint32_t dx, uint32_t dy, uint32_t* rx,
                                        uint32_t* ry) KMXSHOT_NOEXCEPT;
/* The dissolve signal over a ring of R images of X x Y pixels from ring position start:
 * N images per window, M windows (percent of pixels on a steady ramp). */
KMX_API int32_t GetLinearMeasure(unsigned char* const* ring, int32_t R, int32_t start, int32_t N, int32_t M,
                                 uint32_t X, uint32_t Y) KMXSHOT_NOEXCEPT;
/* Feeds signal s of frame f to the dissolve state machine (threshold T, M windows); s. */
KMX_API int32_t ProcessDissolveSignal(int32_t s, int32_t T, int32_t f, int32_t M) KMXSHOT_NOEXCEPT;
/* Releases the detectors' histograms. */
KMX_API void freeHistogram(void) KMXSHOT_NOEXCEPT;

/* ---- further measures ---- */

KMX_API unsigned char closestNbPix(const unsigned char* img, uint32_t dx, uint32_t dy, uint32_t x, uint32_t y,
                                   uint32_t w, unsigned char ref) KMXSHOT_NOEXCEPT;
KMX_API int32_t measureCorrelationSamp(const unsigned char* red, uint32_t rx, uint32_t ry,
                                       const unsigned char* full, uint32_t dx, uint32_t dy,
                                       int32_t sceneCutSkipXY, int32_t normalCorrValue) KMXSHOT_NOEXCEPT;
KMX_API double ArrayL2Diff(const int32_t* h1, const int32_t* h2, int32_t bins) KMXSHOT_NOEXCEPT;
KMX_API double chstwoInt(const int32_t* b1, const int32_t* b2, int32_t bins, int32_t constraints,
                         int32_t* df) KMXSHOT_NOEXCEPT;
KMX_API double HistQFormDistDij(const int32_t* h1, const int32_t* h2, int32_t n) KMXSHOT_NOEXCEPT;
KMX_API double HistQFormDistDijV1(const int32_t* h1, const int32_t* h2, int32_t n) KMXSHOT_NOEXCEPT;
KMX_API void Histogram8BitPel(const unsigned char* img, uint32_t dx, uint32_t dy,
                              int32_t* hist) KMXSHOT_NOEXCEPT;
KMX_API void Histogram8BitPelV1(const unsigned char* img, uint32_t dx, uint32_t dy,
                                int32_t* hist) KMXSHOT_NOEXCEPT;
/* 8 x 8 block averages into a new buffer (freed with free) or a given one. */
KMX_API unsigned char* CreateAvgRedImage(const unsigned char* img, uint32_t dx, uint32_t dy) KMXSHOT_NOEXCEPT;
KMX_API void SetAvgRedImage(const unsigned char* img, uint32_t dx, uint32_t dy,
                            unsigned char* red) KMXSHOT_NOEXCEPT;
KMX_API void SetAvgRedImageSampIn(const unsigned char* img, uint32_t dx, uint32_t dy, uint32_t block,
                                  unsigned char* red) KMXSHOT_NOEXCEPT;
KMX_API void SetSampRedImage(const unsigned char* img, uint32_t dx, uint32_t dy,
                             unsigned char* red) KMXSHOT_NOEXCEPT;
KMX_API void Moments8bit(const int32_t* hist, double* count, double* mean, double* variance,
                         double* third) KMXSHOT_NOEXCEPT;
KMX_API unsigned char* AbsDiffByteImage(const unsigned char* a, const unsigned char* b,
                                        uint32_t n) KMXSHOT_NOEXCEPT;
KMX_API void SetAbsDiffByteImage(const unsigned char* a, const unsigned char* b, uint32_t n,
                                 unsigned char* out) KMXSHOT_NOEXCEPT;
KMX_API void SetDiffSignImage(const unsigned char* a, const unsigned char* b, uint32_t n,
                              unsigned char* out) KMXSHOT_NOEXCEPT;
KMX_API uint32_t ComputeFDCount(const unsigned char* s1, const unsigned char* s2, const unsigned char* s3,
                                uint32_t n) KMXSHOT_NOEXCEPT;
KMX_API void EqualizeHist(unsigned char* img, uint32_t n) KMXSHOT_NOEXCEPT;
KMX_API int32_t DiffImgHistThreshDet(const unsigned char* a, const unsigned char* b, uint32_t n,
                                     uint32_t thresh) KMXSHOT_NOEXCEPT;
KMX_API void AvgRedImageSize(uint32_t dx, uint32_t dy, uint32_t* rx, uint32_t* ry,
                             uint32_t* thresh) KMXSHOT_NOEXCEPT;
KMX_API double ComputeThresh(void) KMXSHOT_NOEXCEPT;
KMX_API double ComputeThreshForCorrHist(void) KMXSHOT_NOEXCEPT;
KMX_API void Fill2X2ScatterMatrix(const double* y, int32_t n, double* m) KMXSHOT_NOEXCEPT;
KMX_API int32_t Write1dByteImageRaw(const char* name, const unsigned char* img, uint32_t dx,
                                    uint32_t dy) KMXSHOT_NOEXCEPT;
KMX_API void SetDebugFlag(int32_t on) KMXSHOT_NOEXCEPT;
KMX_API int32_t DebugFlagOn(void) KMXSHOT_NOEXCEPT;
KMX_API void SetExtraDebugOne(int32_t on) KMXSHOT_NOEXCEPT;
KMX_API void SetExtraDebugTwo(int32_t frame) KMXSHOT_NOEXCEPT;

/* ---- storyboards ---- */

KMX_API int32_t DBvInitStoryboardCtrl(DBvStoryboardCtrl* ctrl) KMXSHOT_NOEXCEPT;
KMX_API int32_t DBvBuildStoryboardFile(const char* fileName, DBvIOType* video, DBvShotControl* ctrl,
                                       DBvStoryboardCtrl* sbctrl) KMXSHOT_NOEXCEPT;
KMX_API int32_t storeFrames(DBvIOType* video, const char* file_name, int32_t center_frame, int32_t half_width,
                            int32_t thumb_only) KMXSHOT_NOEXCEPT;

/* ---- shot catalogs (on the application's call-level-interface connection) ---- */

/* The environment handle of the catalog functions' commits and rollbacks (published name;
 * null unless the application sets it). */
KMX_API extern SQLHENV henv;

/* Opens the video of a media handle: its server file, or a temporary copy of the content
 * stored in the database (isInDb 1, removed by DBvClose). -13508 for a handle that is not
 * one; -13501 when a statement fails (DBvGetError tells why). */
KMX_API int32_t DBvOpenHandle(DBvIOType** video, const char* videoHandle, SQLHDBC hdbc) KMXSHOT_NOEXCEPT;
/* Catalog catalogName: table TAVOSYS.ST<name>, view TAVOSYS.SV<name> (the name's first 16
 * characters; the name must be an ordinary identifier). */
KMX_API int32_t DBvCreateShotCatalog(const char* catalogName, SQLHDBC hdbc) KMXSHOT_NOEXCEPT;
KMX_API int32_t DBvDeleteShotCatalog(const char* catalogName, SQLHDBC hdbc) KMXSHOT_NOEXCEPT;
/* Inserts the shot with its representative frame (shot->fd); osh (36 bytes) receives the
 * new shot handle. */
KMX_API int32_t DBvInsertShot(const char* catnm, DBvShotType* shot, DBvIOType* video, char* osh,
                              SQLHDBC hdbc) KMXSHOT_NOEXCEPT;
/* Deletes shot sh2; shot sh1 then spans the earlier start and the later end of both. */
KMX_API int32_t DBvMergeShots(const char* catnm, const char* sh1, const char* sh2,
                              SQLHDBC hdbc) KMXSHOT_NOEXCEPT;
/* Gives shot osh a new handle (into osh), the shot's frames and image, and its comment. */
KMX_API int32_t DBvUpdateShot(const char* catnm, DBvShotType* shot, char* osh, SQLHDBC hdbc) KMXSHOT_NOEXCEPT;
/* Sets the comment (its first 253 characters). */
KMX_API int32_t DBvSetShotComment(const char* catnm, const char* osh, const char* nrem,
                                  SQLHDBC hdbc) KMXSHOT_NOEXCEPT;
KMX_API int32_t DBvDeleteShot(const char* catnm, const char* osh, SQLHDBC hdbc) KMXSHOT_NOEXCEPT;
/* One catalog row per key frame of every shot ended by a cut. */
KMX_API int32_t DBvBuildStoryboardTable(const char* catalogName, DBvIOType* video, DBvShotControl* ctrl,
                                        DBvStoryboardCtrl* sbctrl, SQLHDBC hdbc) KMXSHOT_NOEXCEPT;

/* Prints the record's values (with the method's name) or the fields' addresses. */
KMX_API void PrintDBvShotControl(const DBvShotControl* ctrl) KMXSHOT_NOEXCEPT;
KMX_API void PrintDBvShotControlAddr(const DBvShotControl* ctrl) KMXSHOT_NOEXCEPT;

#ifdef __cplusplus
}

/* ---- the parameter file (C++) ---- */

/* A keyword table: each keyword's field and conversion (0 accepted and ignored, 1 unsigned
 * decimal, 2 signed decimal). Published names. */
class KMX_API assoc {
 public:
  int size;
  const char** key;
  void** value;
  int* type;
  int32_t mis;  // what operator[] returns the address of for a keyword not in the table

  assoc(int n, const char** keys, void** values, int* types);
  int index(const char* k) const;    // position of the first equal keyword, or size
  int vartype(const char* k) const;  // its conversion, or -1
  void* operator[](const char* k);   // its field, or &mis
  bool no_match(const void* r) const;
  int setvar(const char* k, const char* v);  // 1 stored (or conversion 0), 0 failed
};

/* Loads the parameter file into shot_params: 1 when the file was opened, 0 when not. */
KMX_API int getparams(DBvShotControl& shot_params, const char* file_name) noexcept;
#endif

#endif
