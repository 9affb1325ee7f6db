// video_pad.h: the scratchpad of a video import for the tests of kmxvudf, its work record
// holding the three buffers a parsed import fills.
#pragma once

#include <cstdlib>

#include "kmxvudf.h"

namespace kmx::vudf::test {

// A scratchpad whose work record holds the three buffers of a parsed import.
struct Pad {
  SCRATCHPAD sp{};
  _VideoPad pad{};
  Pad() {
    pad.pinstance = static_cast<VHdrInstance*>(std::calloc(1, sizeof(VHdrInstance)));
    pad.pvattrs = static_cast<_TAVOVideoAttrs*>(std::calloc(1, sizeof(_TAVOVideoAttrs)));
    pad.pThumbnail = static_cast<RQLVIDEOTHUMBNAIL*>(std::calloc(1, sizeof(RQLVIDEOTHUMBNAIL)));
    _vSetVideoPad(&sp, &pad);
  }
  ~Pad() {
    vCleanUp(pad.pinstance);
    std::free(pad.pvattrs);
    std::free(pad.pThumbnail);
  }
  Pad(const Pad&) = delete;
  Pad& operator=(const Pad&) = delete;
};

}  // namespace kmx::vudf::test
