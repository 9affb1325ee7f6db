// benbl_udf.h: one UDF definition of a media kind, as the enable procedures fill their CREATE
// FUNCTION template with it (kept apart from benbl_media.h so that the definition tables can be
// read without the call-level interface).
#ifndef KMX_BASE_BENBL_UDF_H
#define KMX_BASE_BENBL_UDF_H

namespace kmx::benbl {

// One UDF definition of a media kind.
struct MediaUdf {
  const char* name;
  const char* returnType;
  const char* specific;
  const char* entry;
  const char* nullOK;
  const char* fencedOK;
  const char* parallelOK;
  const char* dbinfoOK;
};

}  // namespace kmx::benbl

#endif
