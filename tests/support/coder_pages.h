// coder_pages.h: the A4 pages at 300 dpi (2480 x 3508 pels) on which the bilevel coders
// are measured and their output bytes pinned: a text page (pbmtext lines down the page), a
// ramp halftoned by error diffusion with a fixed seed and one by ordered dither (netpbm),
// and random noise (half the pels black, fixed seed). Made once per process.
#ifndef KMX_TESTS_SUPPORT_CODER_PAGES_H
#define KMX_TESTS_SUPPORT_CODER_PAGES_H

#include <map>
#include <string>

#include "ccr_testutil.h"

namespace ccrtest {

enum class CoderPage { Text = 0, ErrorDiffusion = 1, OrderedDither = 2, Noise = 3 };

inline const char* coderPageName(CoderPage which) {
  switch (which) {
    case CoderPage::Text:
      return "text";
    case CoderPage::ErrorDiffusion:
      return "halftone";
    case CoderPage::OrderedDither:
      return "dither";
    default:
      return "noise";
  }
}

namespace detail {

constexpr uint32_t kA4Width = 2480;
constexpr uint32_t kA4Height = 3508;

inline Page textPage() {
  Page page = blankPage(kA4Width, kA4Height);
  Page line;
  if (!pbmFromCommand(
          "printf 'Facsimile pages are mostly white, with dense lines of glyphs across the page.\\n"
          "0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ abcdefghijklmnopqrstuvwxyz (),.;:!?\\n' | pbmtext | "
          "pnmenlarge 3",
          line))
    return Page{};
  for (uint32_t top = 150; top + line.rows < kA4Height - 150; top += line.rows + 20)
    for (uint32_t y = 0; y < line.rows; ++y)
      for (uint32_t x = 0; x < line.width && x + 150 < kA4Width - 150; ++x)
        if (line.pel(x, y)) page.set(x + 150, top + y, true);
  return page;
}

// method: "-fs -randomseed=1" (error diffusion, fixed seed) or "-dither8" (ordered dither).
inline Page halftonePage(const std::string& method) {
  Page p;
  if (!pbmFromCommand("pgmramp -ellipse 2480 3508 | pgmtopbm " + method, p)) return Page{};
  return p;
}

}  // namespace detail

// The page, or an empty one (width 0) when the netpbm tools are missing.
inline const Page& coderPage(CoderPage which) {
  static std::map<CoderPage, Page> pages;
  auto it = pages.find(which);
  if (it == pages.end()) {
    Page p;
    switch (which) {
      case CoderPage::Text:
        p = detail::textPage();
        break;
      case CoderPage::ErrorDiffusion:
        p = detail::halftonePage("-fs -randomseed=1");
        break;
      case CoderPage::OrderedDither:
        p = detail::halftonePage("-dither8");
        break;
      default:
        p = noisePage(detail::kA4Width, detail::kA4Height, 7, 50);
        break;
    }
    it = pages.emplace(which, std::move(p)).first;
  }
  return it->second;
}

}  // namespace ccrtest

#endif  // KMX_TESTS_SUPPORT_CODER_PAGES_H
