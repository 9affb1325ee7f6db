// kmxvexofeat.cpp: the feature name aliases of the image-query engine.
#include "kmxvexofeat.h"

namespace kmx {

std::string vexoFeatureFullName(std::string_view name) {
  struct Alias {
    const char* alias;  // lower case
    const char* full;   // the engine's class name
  };
  static const Alias kAliases[] = {
      {"average", "ZvColorFeatureClass"},
      {"averagecolor", "ZvColorFeatureClass"},
      {"draw", "ZvDrawFeatureClass"},
      {"positional", "ZvDrawFeatureClass"},
      {"histogram", "ZvColorHistogramFeatureClass"},
      {"histogramcolor", "ZvColorHistogramFeatureClass"},
      {"zvcolorfeatureclass", "ZvColorFeatureClass"},
      {"zvcolorhistogramfeatureclass", "ZvColorHistogramFeatureClass"},
      {"zvdrawfeatureclass", "ZvDrawFeatureClass"},
      {"zvtexturefeatureclass", "ZvTextureFeatureClass"},
      {"texture", "ZvTextureFeatureClass"},
  };
  std::string lower(name);
  // Only ASCII capitals are folded, so "HistoGram" matches "histogram" while other bytes must
  // match as they stand.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // A linear search of the eleven entries; a hit returns the class name, so "Texture" gives
  // ZvTextureFeatureClass.
  for (const Alias& a : kAliases)
    if (lower == a.alias) return a.full;
  // A name that is no alias comes back as given, with its case unfolded.
  return std::string(name);
}

}  // namespace kmx
