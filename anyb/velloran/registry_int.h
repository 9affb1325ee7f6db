// registry_int.h: the one way the lookups and detection reach the format registry.
//
// Normally the rows are imagetable. A test may put rows of its own in place (a table
// ended by a row whose keyword and extension are null) to show cases the real formats
// cannot show yet, such as two sniffers that both accept a file.
#ifndef REGISTRY_INT_H
#define REGISTRY_INT_H

#include "velloran.h"

namespace kmx::velloran {

// The rows the lookups and detection use.
const image_table* registryRows() noexcept;
// Uses rows instead of imagetable; null goes back to imagetable.
void setRegistryRows(const image_table* rows) noexcept;
// The keyword of the row a reader reads for, to name its format to the person converting:
// among the rows of its type code the one its file's extension names, else the first that has
// a reader, else the first; null when no row has its code (a memory or merged reader).
const char* ReaderKeyword(const public_imageread* pi) noexcept;

}  // namespace kmx::velloran

#endif
