// btree_verify_int.h: the check of a table file by the btree library's own verification
// before the engine opens it (engine-internal).
//
// A damaged table file can make the library read outside its pages while the engine walks
// it, and take the process down. Before a file is opened, the library's verification
// reads it whole through a handle of its own; a damaged file is not opened, and is named
// on standard error and in the engine's error record. A verification costs a read of the
// whole file, so its result is kept for the file as it stands (device, inode, size,
// modification and change times): a file opened again unchanged is not read again. A
// file this process wrote through the library is as sound as it was when opened: while a
// handle of this process has it open for writing, other opens do not verify it (they would
// read pages the writer has not yet written out), and closing that handle keeps the file as
// it then stands as sound.
#ifndef KMX_VEXOAPIB_BTREE_VERIFY_INT_H
#define KMX_VEXOAPIB_BTREE_VERIFY_INT_H

namespace kmx::vexo {

// Whether the table file at path may be opened through the library: true for a sound file,
// and for a missing, empty or not regular one (left to the caller and the library); false
// for a file the library's verification finds damaged.
bool tableFileSound(const char* path);

// A handle of this process opens (writing true) or closes the file at path for writing;
// a close after a successful sync keeps the file as it then stands as sound (closed true).
void tableFileWriting(const char* path, bool writing, bool closed);

}  // namespace kmx::vexo

#endif
