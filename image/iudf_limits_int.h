// iudf_limits_int.h: how large a picture the image UDFs describe, thumbnail or convert.
//
// The largest picture (pixels) is RQLIMAGEMAXPIXELS when it is a positive number, else the
// image library's own plane limit (268,435,456, e.g. 16384 x 16384): photographs of today's
// cameras fit. Reading such a page row by row costs the database server process a few
// megabytes whatever its size (the JPEG reader shrinks it as it decodes). A page that some step
// holds whole costs several bytes a pixel (an RGB page 3, and some roads hold it twice): such
// a page is held to an eighth of the limit, by default 33,554,432 pixels (8192 x 4096, about
// 100 MB of an RGB page), and while the UDFs read, the library's readers hold a strip or page
// they decode whole to the same number.
#ifndef KMX_IMAGE_IUDF_LIMITS_INT_H
#define KMX_IMAGE_IUDF_LIMITS_INT_H

#include <cstdint>

#include "scale_factor.h"
#include "velloran.h"

namespace kmx::iudf {

// The conversion's requested sizes (-1 where not given) and scaling factor as the command
// reads them (-1, the command's own, where none is given); whether it turns the page by a
// quarter (-r 1 or 2: the sizes asked are those of the page turned); and whether it asks for a
// step that holds the page whole: a rotation (-r other than 0) reads the whole input, a palette
// model (-m 3) counts the colours of the whole output.
struct Requested {
  int32_t width = -1;
  int32_t height = -1;
  kmx::velloran::ScaleFactor factor{true, "1", 0};
  bool quarter = false;
  bool rotates = false;
  bool palette = false;
};

// Which limit a picture is above: none, RQLIMAGEMAXPIXELS, or the eighth of it that a page held
// whole may have.
enum class Limit { kNone, kPicture, kHeld };

// The limit of held pixels set in the library for the scope's reads (the limit in place before
// comes back at its end: other users of the library in the process keep theirs), and the
// picture limit the conversion command applies set to RQLIMAGEMAXPIXELS as the UDFs read it
// (at the end the command reads the setting from the environment again); an earlier refusal
// is forgotten.
class HeldLimitScope {
 public:
  HeldLimitScope();
  ~HeldLimitScope();
  HeldLimitScope(const HeldLimitScope&) = delete;
  HeldLimitScope& operator=(const HeldLimitScope&) = delete;

 private:
  int64_t saved_;
};

// The limit a reader or filter of the library refused a size for since the last call.
Limit takeRefusal();

// 38672 (KMX0134E) for a picture above limit, naming the limit and the setting; the message
// stays within 70 bytes for every value of the setting.
void refusePicture(Limit limit, char* sqlstate, char* msgtext);

// Whether a page read by r (positioned on page) is read row by row; else some step of its
// thumbnail or conversion holds it whole.
bool readsRowByRow(const public_imageread* r, const image_page* page);

// The limit a picture of width x height pixels described for import is above (rows: it is read
// row by row). An empty picture is above none: the roads that read it report it.
Limit importAboveLimit(double width, double height, bool rows);

// The limit the conversion of file (read by format, null: found from the file) into outformat
// under req is above: the page it reads, the picture it scales that page to and the page it
// writes, as the conversion command makes them (ScalePage, ConvertedSize), the pages held to
// the held limit where a step holds them whole. Checked before anything is decoded; a file no
// reader positions is above none (the conversion reports its own failure) unless a limit
// refused it.
Limit conversionAboveLimit(const char* file, const char* format, const char* outformat, const Requested& req);

}  // namespace kmx::iudf

#endif
