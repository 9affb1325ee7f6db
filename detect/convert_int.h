// convert_int.h: the image converter ANYMAIN as the shot library calls it.
#ifndef KMX_DETECT_CONVERT_INT_H
#define KMX_DETECT_CONVERT_INT_H

#include <cstdint>
#include <vector>

#include "kmxshot.h"

namespace kmx::shot {

// Runs ANYMAIN on parms with inLen bytes of in as the input file. With out, the output is
// read back into it (*outLen bytes at most; *outLen receives the length); without, the
// converter writes the file that parms names. ANYMAIN's "-e" words set variables of this
// process's environment, so every call holds one process-wide lock. 0 or the converter's
// nonzero result.
int32_t convert(const char* parms, const unsigned char* in, size_t inLen, unsigned char* out,
                uint32_t* outLen);

// The key frames of the shot from s to e.
std::vector<uint32_t> keyFrames(uint32_t s, uint32_t e, const DBvStoryboardCtrl& c);

// The settings of a storyboard: the given records, or the defaults for null ones.
void storyboardSettings(const DBvShotControl* ctrl, const DBvStoryboardCtrl* sbctrl, DBvShotControl& c,
                        DBvStoryboardCtrl& sb);

}  // namespace kmx::shot

#endif
