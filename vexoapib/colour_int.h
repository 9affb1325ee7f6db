// Internal view of the colour start-up for tests: how often each table was built.
#ifndef VEXO_COLOUR_INT_H
#define VEXO_COLOUR_INT_H

#include <stdint.h>

namespace kmx {
namespace vexo {

struct ColourBuildCounts {
  int32_t reduce;             // palette reductions
  int32_t histogramLut;       // corner-ordered colour tables
  int32_t histogramMatrices;  // distance, linear similarity and rank matrices
  int32_t similarity;         // ColorSimilarityMatrix
  int32_t drawDistance;       // DrawColorDistanceMatrix
  int32_t drawSimilarity;     // DrawColorSimilarityMatrix
};

// The counts since the process started (read under the start-up lock).
ColourBuildCounts colourBuildCounts();

// Runs work under the colour start-up's lock (tables that derive from the colour tables
// are built this way, so that no start-up rebuilds them meanwhile).
void underColourStartupLock(void (*work)());

}  // namespace vexo
}  // namespace kmx

#endif
