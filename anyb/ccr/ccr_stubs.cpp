// ccr_stubs.cpp: stand-ins for the ABIC and JBIG coder functions while those families are
// not built into the library. Each is a weak definition: the real coder's definition
// replaces it at link time. A stand-in fails cleanly with CCR_BAD_ALG ("unknown
// algorithm code"), so encline/decline end the call without touching the buffers.
#include "ccrint.h"

#define KMX_CCR_STUB(name, block, rc)                   \
  extern "C" __attribute__((weak)) int name(block* b) { \
    b->rc = CCR_BAD_ALG;                                \
    return -1;                                          \
  }

KMX_CCR_STUB(einitabic, eparms, erc)
KMX_CCR_STUB(elineabic, eparms, erc)
KMX_CCR_STUB(etermabic, eparms, erc)
KMX_CCR_STUB(dinitabic, dparms, drc)
KMX_CCR_STUB(dlineabic, dparms, drc)
KMX_CCR_STUB(einitjbig, eparms, erc)
KMX_CCR_STUB(elinej2, eparms, erc)
KMX_CCR_STUB(elinej3, eparms, erc)
KMX_CCR_STUB(elinej2a, eparms, erc)
KMX_CCR_STUB(elinej3a, eparms, erc)
KMX_CCR_STUB(etermjbig, eparms, erc)
KMX_CCR_STUB(dinitjbig, dparms, drc)
KMX_CCR_STUB(dlinej2, dparms, drc)
KMX_CCR_STUB(dlinej3, dparms, drc)
KMX_CCR_STUB(dlinej2a, dparms, drc)
KMX_CCR_STUB(dlinej3a, dparms, drc)

extern "C" __attribute__((weak)) void dfreejbig(dparms*) {}
