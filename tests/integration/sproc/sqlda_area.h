// sqlda_area.h: descriptor areas for the run-time's integration tests: every entry's buffer has
// its declared capacity followed by guard bytes that must stay untouched, and values are built
// and read as the byte forms of the SQL types.
#ifndef KMX_TESTS_SQLDA_AREA_H
#define KMX_TESTS_SQLDA_AREA_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sqlda.h"

namespace kmx::rql::test {

constexpr int kGuard = 16;  // bytes after each entry's declared length that must stay untouched
constexpr char kGuardByte = '~';

// A descriptor of n entries (doubled on request), each with a buffer of its declared capacity
// followed by guard bytes.
struct Area {
  Area(int n, bool doubled)
      : mem(sqldaSize(n, doubled)), bufs(static_cast<size_t>(n)), inds(static_cast<size_t>(n)) {
    da = reinterpret_cast<sqlda*>(mem.data());
    sqldaInit(da, n, doubled);
    da->sqld = static_cast<int16_t>(n);
  }
  // Sets entry i: type, declared length (large objects: longlen in the twin), value bytes.
  void set(int i, int type, int sqllen, const std::string& value, int16_t ind = 0, int32_t longlen = 0) {
    sqlvar& v = da->sqlvar[i];
    v.sqltype = static_cast<int16_t>(type);
    v.sqllen = static_cast<int16_t>(sqllen);
    if (sqldaIsDoubled(da)) sqldaTwin(da, i)->sqllonglen = longlen;
    size_t cap;
    switch (SQL_TYP_BASE(type)) {
      case SQL_TYP_LONG:
        cap = 2 + static_cast<size_t>(sqllen);
        break;
      case SQL_TYP_BLOB:
        cap = 4 + static_cast<size_t>(longlen);
        break;
      case SQL_TYP_INTEGER:
        cap = 4;
        break;
      case SQL_TYP_SMALL:
        cap = 2;
        break;
      case SQL_TYP_FLOAT:
        cap = 8;
        break;
      default:
        cap = static_cast<size_t>(sqllen);
    }
    auto& b = bufs[static_cast<size_t>(i)];
    b.assign(cap + kGuard, kGuardByte);
    std::memcpy(b.data(), value.data(), std::min(value.size(), cap));
    caps.resize(bufs.size());
    caps[static_cast<size_t>(i)] = cap;
    v.sqldata = b.data();
    inds[static_cast<size_t>(i)] = ind;
    v.sqlind = &inds[static_cast<size_t>(i)];
  }
  bool guardsIntact() const {
    for (size_t i = 0; i < bufs.size(); ++i)
      for (size_t k = caps[i]; k < bufs[i].size(); ++k)
        if (bufs[i][k] != kGuardByte) return false;
    return true;
  }
  const char* data(int i) const { return bufs[static_cast<size_t>(i)].data(); }
  int16_t ind(int i) const { return inds[static_cast<size_t>(i)]; }

  std::vector<unsigned char> mem;
  std::vector<std::vector<char>> bufs;
  std::vector<size_t> caps;
  std::vector<int16_t> inds;
  sqlda* da;
};

inline std::string cstr(const char* s, size_t n) { return std::string(s, strnlen(s, n)); }
inline std::string i32(int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
inline std::string i16(int16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); }
inline std::string f64(double v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
inline int32_t asI32(const char* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace kmx::rql::test

#endif
