/* ccr_int.h: shared by the files of anyb/ccr only: the steps every coder family uses
 * (reset, line input and output, coded-byte staging), the callback wrappers, and the
 * per-family init/line/end functions that encline and decline dispatch to.
 *
 * Staging contract for coders:
 *  - encoder: put coded bytes at e->eoptr; when e->eoptr reaches e->eoptrend (256 bytes
 *    past ecbuf) call writecd(e), which hands ecbuf..eoptr to the caller's buffer and
 *    sets eoptr back to ecbuf. At the end, call writecd(e) once more for the rest.
 *    A coder may instead write straight into eobuffer past eonvalid while nothing is
 *    staged, and add what it wrote to eonvalid before it stages again or returns (the
 *    T.4 coder does).
 *  - decoder: take coded bytes from d->diptr while it is below d->diptrend; when they are
 *    equal call readcd(d), which refills dcbuf (the bytes end at dcbuf + 256). A decoder
 *    may instead read dibuffer from dinused on while nothing is staged, and set dinused
 *    to where it stopped before it returns (the T.4 decoder does).
 *  - a line coder reads its input line at e->ecursv (readre left it there) and the
 *    reference line at e->ehstsv; a line decoder leaves its line at d->dcursv.
 */
#ifndef ANYB_CCR_CCR_INT_H
#define ANYB_CCR_CCR_INT_H

#include "ccr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- callback wrappers: set the reason code, call the slot; a null slot refuses ---- */
int ccrEin(eparms* e);                /* CCR_E_INPUT, ein_fct */
int ccrEout(eparms* e);               /* CCR_E_OUTPUT, eout_fct */
int ccrEany(eparms* e, uint16_t why); /* why, eany_fct */
int ccrDin(dparms* d);                /* CCR_D_INPUT, din_fct */
int ccrDout(dparms* d);               /* CCR_D_OUTPUT, dout_fct */
int ccrDany(dparms* d, uint16_t why); /* why, dany_fct */

/* ---- reset ---- */
int erset(eparms* e); /* 0, or -1 with erc set */
int drset(dparms* d);

/* ---- encoder line input and coded output ---- */
int readre(eparms* e);       /* 1 line ready at ecursv; 0 end of input; -1 stop (erc) */
int RRcheckparms(eparms* e); /* 0 or -1 */
/* The next input line's raster bytes (its first coded pel in the top bit of the first byte,
 * eincol pels, reverse video not applied) when readre would take it whole from the input
 * buffer with no conversion: raster input, no line in progress, nothing to skip, scale or
 * pad, the input line limit not reached by it. The line is then taken (einused, eiyval);
 * null leaves everything to readre. */
const uint8_t* readRasterLine(eparms* e);
int writecd(eparms* e); /* staged bytes to eobuffer; 0 or -1 */

/* ---- decoder line output and coded input ---- */
int writere(dparms* d); /* 0 line handled; -1 error or refusal (drc) */
int WRcheckparms(dparms* d);
int writepending(dparms* d); /* output owed by a suspended call; 0 when all is written */
/* Where the next decoded line goes as a raster line (dowid bytes: its first ipels pels,
 * white after them) when writere would write it whole in one piece with nothing else to
 * do: raster output, nothing owed or changed, no skip, scale, left margin, black right
 * margin or reverse video, room in the buffer, the call's line limit not reached by it.
 * The line is then counted as written (donvalid, doyval); null leaves it to writere. */
uint8_t* writeRasterLine(dparms* d);
int checkre(dparms* d, int checkrelong); /* 0 well formed, else -1 with CCR_D_BADLINE */
int readcd(dparms* d);                   /* 0 bytes staged; -1 (drc: CCR_D_NODATA or the callback's) */

/* ---- T.4/T.6 family (codes 0 to 6) ---- */
int einitmmr(eparms* e);
int elinemmr(eparms* e);
int enceop(eparms* e);
int dinitmmr(dparms* d);
int dinit(dparms* d);
int dlinemmr(dparms* d);

/* ---- ABIC (code -1) ---- */
int einitabic(eparms* e);
int elineabic(eparms* e);
int etermabic(eparms* e);
int dinitabic(dparms* d);
int dlineabic(dparms* d);

/* ---- JBIG templates (codes -2 to -13) ---- */
int einitjbig(eparms* e);
int elinej2(eparms* e);
int elinej3(eparms* e);
int elinej2a(eparms* e);
int elinej3a(eparms* e);
int etermjbig(eparms* e);
int dinitjbig(dparms* d);
int dlinej2(dparms* d);
int dlinej3(dparms* d);
int dlinej2a(dparms* d);
int dlinej3a(dparms* d);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ANYB_CCR_CCR_INT_H */
