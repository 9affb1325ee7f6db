// filtsys_int.h: helpers shared by the files of anyb/filtsys only.
#ifndef FILTSYS_INT_H
#define FILTSYS_INT_H

#include "filtsys.h"

namespace kmx::filtsys {

// A stream record that is live: not null, its slot taken and its signature set. A
// standard stream asked about before anything initialised the layer is opened first,
// so that F_stdout and its kin work from the first call.
bool isOpen(const F_FILE* f);
inline bool canRead(const F_FILE* f) { return isOpen(f) && (f->oflags & F_O_READ) != 0; }
inline bool canWrite(const F_FILE* f) { return isOpen(f) && (f->oflags & F_O_WRITE) != 0; }

// Sets the stream's error flag; a stream whose error code is still 0 gets code 1, so
// that F_ferror never reports a stream in error as clean.
void markError(F_FILE* f);

// Initialises the layer when nothing has done so yet.
void ensureInit();

// The module marker of the stream layer for the diagnostic print.
extern const module_marker kLayerMarker;

}  // namespace kmx::filtsys

#endif
