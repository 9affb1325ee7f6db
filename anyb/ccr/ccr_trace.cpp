// ccr_trace.cpp: the decoder trace written to "ccr.trc" (through the stream layer) while
// decline_verbose is set: a version line and the head fields of the block on every call.
#include "ccr_trace.h"

#include <cstdint>

#include "filtsys.h"

namespace kmx::ccr {
namespace {

// Printed as the sccs_id on each traceDparms call.
const char kVersion[] = "ccr t4/t6 decoder 1.0";

// Opens the trace lazily and keeps it in the shared ccr_verbose_file, so later calls reuse it. If
// the open fails, null makes the callers write nothing, and the open is tried again on the next
// call.
F_FILE* traceFile() {
  if (ccr_verbose_file == nullptr) ccr_verbose_file = F_fopen("ccr.trc", "wb");
  return ccr_verbose_file;
}

// Each helper writes one field on its own line, indented, with the name padded to eight
// characters.
void u(F_FILE* f, const char* name, unsigned v) { F_fprintf(f, "  %-8s = %u\n", name, v); }
void lu(F_FILE* f, const char* name, unsigned long v) { F_fprintf(f, "  %-8s = %lu\n", name, v); }
void ptr(F_FILE* f, const char* name, const void* p) {
  F_fprintf(f, "  %-8s = %08lx\n", name, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
}
// Casts a callback slot to a data pointer so ptr can print it.
template <typename Fn>
void fn(F_FILE* f, const char* name, Fn p) {
  ptr(f, name, reinterpret_cast<const void*>(p));
}

}  // namespace

// The text goes through "%s", so any percent signs in it are written as they are.
void traceLine(const char* text) {
  F_FILE* f = traceFile();
  if (f == nullptr) return;
  F_fprintf(f, "%s", text);
  F_fflush(f);
}

void traceDparms(const dparms* d) {
  F_FILE* f = traceFile();
  if (f == nullptr) return;
  F_fprintf(f, "decline: sccs_id is %s\n", kVersion);
  F_fflush(f);
  F_fprintf(f, "dparms at %08lx\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(d)));
  u(f, "dnbytes", d->dnbytes);
  u(f, "drc", d->drc);
  u(f, "dresv1", d->dresv1);
  u(f, "dresv2", d->dresv2);
  u(f, "dreset", d->dreset);
  u(f, "dochange", d->dochange);
  u(f, "dorunend", d->dorunend);
  ptr(f, "dibuffer", d->dibuffer);
  lu(f, "dinused", d->dinused);
  lu(f, "dinmax", d->dinmax);
  ptr(f, "dobuffer", d->dobuffer);
  lu(f, "donvalid", d->donvalid);
  lu(f, "donmax", d->donmax);
  ptr(f, "dbuf1", d->dbuf1);
  ptr(f, "dbuf2", d->dbuf2);
  u(f, "dbuflen", d->dbuflen);
  u(f, "dincol", d->dincol);
  u(f, "doncol", d->doncol);
  u(f, "dowid", d->dowid);
  ptr(f, "dcursv", d->dcursv);
  u(f, "dixskip", d->dixskip);
  u(f, "diyskip", d->diyskip);
  u(f, "diyscale", d->diyscale);
  u(f, "diymax", d->diymax);
  u(f, "doyskip", d->doxskip);  // the trace has always labelled this field so
  u(f, "doyscale", d->doyscale);
  u(f, "doymax", d->doymax);
  u(f, "doypad", d->doypad);
  u(f, "dolftpad", d->dolftpad);
  u(f, "dortpad", d->dortpad);
  u(f, "dopadclr", d->dopadclr);
  u(f, "dorv", d->dorv);
  u(f, "dialg", d->dialg);
  u(f, "dreservedBG", d->dreservedBG);
  u(f, "ddum2", d->ddum2);
  fn(f, "din_fct", d->din_fct);
  fn(f, "dout_fct", d->dout_fct);
  fn(f, "dany_fct", d->dany_fct);
  ptr(f, "duparms", d->duparms);
  ptr(f, "dbuf3", d->dbuf3);
  // The check is done in unsigned arithmetic: with dincol 100, any dbuflen below 216 gives the
  // warning.
  if (d->dbuflen < 2u * d->dincol + 16) F_fprintf(f, "  *warning* dbuflen < 2*dincol + 16\n");
  F_fflush(f);
}

}  // namespace kmx::ccr
