// query_object.cpp: the client query object: features by name with their example values and
// weights, the user query string written from them, and the process's table of objects.
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>

#include "kmxbadm.h"
#include "kmxvexofeat.h"
#include "qqry_int.h"

namespace kmx::qqry {
namespace {

// Unset or sample values: a term that the server's parser rejects.
constexpr char kNoValue[] = "?#<?}";

// The process-wide registry of query objects; it owns each object, so removing an entry destroys
// the object.
struct ObjectTable {
  std::map<ZvQueryHandle, std::unique_ptr<VexoQueryClientObject>> objects;
  // The handle most recently issued; the search for a free handle starts just after it.
  ZvQueryHandle last = 0;
};
// Built on first use as a function-local static.
ObjectTable& table() {
  static ObjectTable t;
  return t;
}

// Keeps the high byte of a 16-bit channel, e.g. 0xFF00 gives 255 and 0x00FF gives 0.
unsigned reduce(uint16_t c) { return static_cast<unsigned>(c >> 8); }

}  // namespace

// Negative, infinite or NaN weights and a failed conversion all become "?"; otherwise the shortest
// fixed-point text, e.g. 0.5 gives "0.5" and 2 gives "2".
std::string weightText(double w) {
  if (!std::isfinite(w) || w < 0) return "?";
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, w, std::chars_format::fixed);
  if (r.ec != std::errc()) return "?";
  return std::string(buf, r.ptr);
}

int32_t VexoQueryClientObject::compatibilityMode() {
  int32_t status = -1, sqlcode = 0;
  char msg[KMXBADM_MSG_SIZE] = {};
  // A failed server-type call yields 1, the same as any status other than 0 or 2.
  if (_bestGetRQLOMXServerType(&status, &sqlcode, msg) != 0) return 1;
  return (status == 2 || status == 0) ? 0 : 1;
}

std::string VexoQueryClientObject::queryString() const {
  std::string q;
  // Each feature's term in the container's iteration order, joined by " and "; an object without
  // features yields an empty string.
  for (const auto& [name, feature] : _features) {
    if (!q.empty()) q += " and ";
    q += feature->queryString();
  }
  return q;
}

VexoQueryClientObject::Features::iterator VexoQueryClientObject::findFeature(const std::string& name) {
  // An exact key match wins; only then is every key compared by its vexoFeatureFullName, so two
  // names with the same full name find the same feature. Returns end() when neither matches.
  const auto exact = _features.find(name);
  if (exact != _features.end()) return exact;
  const std::string full = kmx::vexoFeatureFullName(name);
  for (auto it = _features.begin(); it != _features.end(); ++it)
    if (kmx::vexoFeatureFullName(it->first) == full) return it;
  return _features.end();
}

void VexoQueryFeature::deleteHandle() {
  deleteTempHandle(_handle);
  _handle.clear();
}

// Any earlier uploaded handle is released before the new source is taken, whatever the new type.
// Image handles, client files and buffers all end as zviSource_ImageHandle after a successful
// upload; on a failed upload _type keeps the source's type and the handle stays empty, so
// queryString writes the no-value term.
int VexoQueryFeature::setSource(const ZvImageSource* source) {
  _type = source->type;
  deleteHandle();
  switch (source->type) {
    case zviSource_ImageHandle:
    case zviSource_ClientFile:
    case zviSource_Buffer: {
      char handle[kHandleSize];
      const int rc = VexoQueryUploadImage(source, handle);
      if (rc != 0) return rc;
      _handle = handle;
      _type = zviSource_ImageHandle;
      return 0;
    }
    case zviSource_ServerFile:
      // The server file name is read from the clientFile member and cut at 250 characters.
      _filename.assign(source->clientFile.fileName, strnlen(source->clientFile.fileName, 250));
      return 0;
    case zviSource_AverageColor:
      _averageColor = {static_cast<uint16_t>(reduce(source->averageColor.red)),
                       static_cast<uint16_t>(reduce(source->averageColor.green)),
                       static_cast<uint16_t>(reduce(source->averageColor.blue))};
      return 0;
    case zviSource_HistogramColor:
      for (int i = 0; i < zviHistogramCount; ++i) {
        const ZvHistogramColor& h = source->histogramColor[i];
        _histogramColor[i] = {
            {static_cast<uint16_t>(reduce(h.color.red)), static_cast<uint16_t>(reduce(h.color.green)),
             static_cast<uint16_t>(reduce(h.color.blue))},
            h.percentage};
      }
      return 0;
    default:
      // An unknown source type stays in _type and returns kMsgNotTaken.
      return kMsgNotTaken;
  }
}

// Writes "name value" and appends " weight w" only when the weight is not exactly 1.0, e.g. a red
// average color with weight 2 gives "name color=<255,0,0> weight 2".
std::string VexoQueryFeature::queryString() const {
  std::string t = _name + " ";
  const auto rgb = [](const ZvColor& c) {
    return std::to_string(c.red) + "," + std::to_string(c.green) + "," + std::to_string(c.blue);
  };
  switch (_type) {
    case zviSource_ImageHandle:
      t += _handle.empty() ? kNoValue : "handle=<'" + _handle + "'>";
      break;
    case zviSource_ServerFile:
      t += "file=<server," + _filename + ">";
      break;
    case zviSource_AverageColor:
      t += "color=<" + rgb(_averageColor) + ">";
      break;
    case zviSource_HistogramColor: {
      t += "histogram=<";
      // The list ends at the first entry with zero percentage, so a histogram whose first entry is
      // zero writes "histogram=<>".
      for (int i = 0; i < zviHistogramCount && _histogramColor[i].percentage != 0; ++i) {
        if (i > 0) t += ",";
        t += "(" + std::to_string(_histogramColor[i].percentage) + "," + rgb(_histogramColor[i].color) + ")";
      }
      t += ">";
      break;
    }
    default:
      t += kNoValue;
      break;
  }
  if (_weight != 1.0) t += " weight " + weightText(_weight);
  return t;
}

ZvQueryHandle addObject(std::unique_ptr<VexoQueryClientObject> object) {
  ObjectTable& t = table();
  ZvQueryHandle h = t.last;
  // Handles run 1..INT32_MAX and wrap back to 1, skipping any still in use, so 0 is never issued;
  // with last at 0 the first handle is 1.
  do {
    h = h >= INT32_MAX ? 1 : h + 1;
  } while (t.objects.count(h) != 0);
  t.objects.emplace(h, std::move(object));
  t.last = h;
  return h;
}

VexoQueryClientObject* findObject(ZvQueryHandle handle) {
  auto& objects = table().objects;
  const auto it = objects.find(handle);
  // An unknown handle records kMsgNoQuery and returns null.
  if (it == objects.end()) {
    sciClntSetError(kMsgNoQuery, nullptr);
    return nullptr;
  }
  return it->second.get();
}

// Erasing an unknown handle does nothing.
void removeObject(ZvQueryHandle handle) { table().objects.erase(handle); }

}  // namespace kmx::qqry
