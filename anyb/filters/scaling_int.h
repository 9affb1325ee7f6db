// scaling_int.h: the planes of one page resized together.
//
// Each plane of a page has a resize filter of its own, and a writer may read the planes
// far apart (one whole plane, then the next). A shrinking filter reads many input rows for
// one output row, so a reader that decodes whole pixels (JPEG) would then hold a large part
// of the page for the planes behind. The planes of one page resized alike make instead one
// output row of every plane at a time, reading the input rows of all planes together, and
// keep the rows a plane has not read yet: what is held is output rows, not input rows.
// The samples are those VelrScalingFilter makes of each plane alone.
#ifndef KMX_FILTERS_SCALING_INT_H
#define KMX_FILTERS_SCALING_INT_H

#include <cstdint>

#include "velrfilt.h"

namespace kmx::filters {

struct planescaling_param {
  scalingflt_param sizes;
  const void* page;  // the planes of one page name the same page (their reader)
  int32_t plane;     // a plane joins its page's filters once, before any row is made
};

// The filters of one page's planes opened with the same sizes, one a plane, work together.
extern filter PlaneScalingFilter;

}  // namespace kmx::filters

#endif
