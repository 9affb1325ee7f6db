// iax_int.h: the IAX data set records and name routines the reader and its tests share
// (internal to the library).

#ifndef KMX_VELLORAN_IAX_INT_H
#define KMX_VELLORAN_IAX_INT_H

#include <cstdint>
#include <string>
#include <vector>

namespace kmx::velloran::iax {

// Kind bits of a data set.
enum : int { kIax1 = 1, kIax2 = 2, kRgb = 4, kRgbMem = 8, kLtstm = 16, kAfm = 32 };

constexpr int kNameMax = 160;  // file names, with their terminating NUL
constexpr int kPartMax = 80;   // directory, name and extension parts
constexpr int kInfoLines = 13;
constexpr int kInfoMax = 170;

// One member of a data set.
struct stm_head {
  char file_name[kNameMax];
  char file_nick[9];
  char file_date[64];
  char file_format[8];
  int file_type;
  long file_size;
  int nrows;
  int ncols;
  float xscale, xoffset, yscale, yoffset, zscale, zoffset;
  stm_head* red;
  stm_head* green;
  stm_head* blue;
  long header_bytes;  // bytes before the data (LTSTM and AFM headers)
  char data_info[kInfoLines][kInfoMax];
};

// A listed file: its name (without directory), size and modification time.
struct state_of_file {
  std::string filename;
  char month[4];  // "%b" in the C locale
  char day[12];
  char year[12];
  char time[24];
  long size;
};

// The absolute form of `part` in `full` (kNameMax bytes): 0, or -1 when too long.
int file_fullname(const char* part, char* full);
// Splits `full` into directory (with its '/'), name and extension (without the dot): 0,
// or -1 when a part is longer than kPartMax.
int file_parseext(const char* full, std::string& path, std::string& name, std::string& ext);
// The files of directory `dir` whose names begin with `prefix`, in name order.
std::vector<state_of_file> file_state(const std::string& dir, const std::string& prefix);
// Swaps n 16-bit values in place.
void swap_bytes(uint16_t* hw, long n);
// Finds the data set named fn_in: the number of kinds found, or -1; *type asks for kinds
// (0: all) and returns those found; header[0] (all three for RGB) describes the set.
int datafmt(const char* fn_in, int* type, stm_head header[3]);

}  // namespace kmx::velloran::iax

#endif
