// ccr_pending.cpp: placeholders for the line input and output and the T.4/T.6 coder.
#include "ccrint.h"

// Defines an extern "C" function on the given block type that sets its status field to CCR_BAD_ALG
// and returns -1, so every caller sees a refusal.
#define KMX_PENDING(name, block, rc) \
  extern "C" int name(block* b) {    \
    b->rc = CCR_BAD_ALG;             \
    return -1;                       \
  }
KMX_PENDING(readre, eparms, erc)
KMX_PENDING(RRcheckparms, eparms, erc)
KMX_PENDING(writecd, eparms, erc)
KMX_PENDING(writere, dparms, drc)
KMX_PENDING(WRcheckparms, dparms, drc)
KMX_PENDING(readcd, dparms, drc)
KMX_PENDING(einitmmr, eparms, erc)
KMX_PENDING(elinemmr, eparms, erc)
KMX_PENDING(enceop, eparms, erc)
KMX_PENDING(dinitmmr, dparms, drc)
KMX_PENDING(dinit, dparms, drc)
KMX_PENDING(dlinemmr, dparms, drc)
extern "C" int checkre(dparms* d, int) {
  // The second argument is ignored, and every line is reported as malformed.
  d->drc = CCR_D_BADLINE;
  return -1;
}
