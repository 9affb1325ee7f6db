// xbm_int.h: what the X11 bitmap writer shares with the library's tests.
#ifndef XBM_INT_H
#define XBM_INT_H

#include <cstdint>
#include <string>

// The C identifier of page `page` of a bitmap written to file `name` (null: a stream).
std::string XbmIdentifier(const char* name, int32_t page);

// The pixmap writer's two tables of colour-code characters (256 entries each).
const std::string& XpmCharList1();
const std::string& XpmCharList2();

#endif
