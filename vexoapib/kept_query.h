// kept_query.h: evaluation of a query text that its caller keeps unchanged between searches.
//
// A query by example carries its example image as hex in the text; the memo keeps the
// feature computed from it, but finding it there by the text's bytes costs time in
// proportion to the example. A caller that builds a text once and evaluates it many times
// (the request server's query objects) names it by a number of its own instead: the memo
// then finds the kept features by that number and the place of the data form in the text,
// so a later search costs the same whatever the example's size. The answer is the one
// Evaluate gives for the same text.
#ifndef KMX_VEXOAPIB_KEPT_QUERY_H
#define KMX_VEXOAPIB_KEPT_QUERY_H

#include <cstdint>

#include "kmxapi.h"
#include "kmxvexo.h"

namespace kmx::vexo {

// A number for a text the caller will keep unchanged: never 0, never given twice.
KMX_API uint64_t newKeptTextId();

// The text of id is gone: the features kept for it are let go (now when idle, else when the
// query holding them gives them back).
KMX_API void forgetKeptText(uint64_t id);

// server.Evaluate(text), the text being the one kept under id (0: an ordinary evaluation).
KMX_API ZvKeyDatabaseClass* evaluateKeptText(ZvQueryServerClass& server, const char* text, uint64_t id);

}  // namespace kmx::vexo

#endif  // KMX_VEXOAPIB_KEPT_QUERY_H
