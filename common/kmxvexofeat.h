// kmxvexofeat.h: the feature names of the image-query engine as users write them: one table of
// aliases shared by the request server and the query client API, so that both resolve a name
// the same way.
#ifndef KMX_COMMON_KMXVEXOFEAT_H
#define KMX_COMMON_KMXVEXOFEAT_H

#include <string>
#include <string_view>

#include "kmxapi.h"

namespace kmx {

// The engine's feature class name for a feature name as users write it: the aliases of the
// four catalogable classes, compared in lower case; any other name unchanged, its case kept.
KMX_API std::string vexoFeatureFullName(std::string_view name);

}  // namespace kmx

#endif
