// query_memo_int.h: query features computed from large data, kept for the next query with
// the same entry (engine-internal).
//
// A query entry whose data form is large (an example image carried by its pels) costs its
// reading and feature computation at every evaluation. The reader keeps such an entry's
// computed feature and parameters when the query object lets them go, keyed by the
// entry's whole text (class, parameter form, data form) and the catalog's global
// information for the class; a later entry with the same key takes them instead of reading
// and computing again. A kept entry serves one query at a time. Only classes whose
// distance leaves the query feature as it was are kept.
#ifndef KMX_VEXOAPIB_QUERY_MEMO_INT_H
#define KMX_VEXOAPIB_QUERY_MEMO_INT_H

#include <cstddef>
#include <string>

#include "kmxvexo.h"

namespace kmx::vexo {

// Data forms shorter than this are read and computed every time.
constexpr size_t kMemoMinimumDataForm = 16 * 1024;

// Whether entries of the class may be kept.
bool memoKeepsClass(const char* className);

// Whether an entry with a data form of this size may be kept: a form of kMemoMinimumDataForm
// bytes or more, or any form of a kept text (evaluateKeptText), whose later searches then
// neither read nor compute their example again (a histogram's product vector included).
bool memoKeepsDataForm(size_t dataFormSize);

// The memo key of an entry. Inside evaluateKeptText the data form is named by the kept text's
// number and the form's place in it (dataFormAt), not by its bytes: the caller keeps that
// text unchanged, so the place stands for the bytes and the key costs nothing per byte.
std::string memoKey(const std::string& className, const ZvDatumClass& parameterForm, const ZvDatumClass& info,
                    const char* dataForm, size_t dataFormSize, size_t dataFormAt);

// Takes the kept objects of key; false when none is idle.
bool memoTake(const std::string& key, ZvFeatureClass*& feature, ZvParameterClass*& parameters);

// Records that owner's query holds the objects of feature under key (taken or newly computed),
// to be given back by memoGiveBack.
void memoLend(const void* owner, std::string key, ZvFeatureClass* feature);

// Gives the lent objects of owner back to the memo (a feature with the parameters beside
// it: the two arrays are reordered together); their array slots are set to none, so that
// the caller deletes only the rest.
void memoGiveBack(const void* owner, ZvFeatureClass** features, ZvParameterClass** parameters, int32_t count);

// How many entries were taken from the memo since the process started (tests).
size_t memoTakes();

// The bytes of the keys of the idle entries (tests).
size_t memoKeyBytes();

}  // namespace kmx::vexo

#endif  // KMX_VEXOAPIB_QUERY_MEMO_INT_H
