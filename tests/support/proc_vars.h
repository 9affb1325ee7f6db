// proc_vars.h: a procedure's descriptor area for the tests, with the variables a client
// program passes: NUL-terminated strings (type 461), 32-bit integers (type 497), doubles
// (type 481) and long variable-length strings (type 457), each with its own data buffer and
// indicator, and helpers to read the results back.
#ifndef KMX_TESTS_SUPPORT_PROC_VARS_H
#define KMX_TESTS_SUPPORT_PROC_VARS_H

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sqlda.h"

namespace kmx::nbase::test {

class ProcArea {
 public:
  struct Var {
    int16_t type;
    int16_t length;
    std::string value;  // strings: the input text; integers: ignored
  };

  explicit ProcArea(const std::vector<Var>& vars) : raw_(sqldaSize(static_cast<int>(vars.size()), 0)) {
    da_ = reinterpret_cast<sqlda*>(raw_.data());
    sqldaInit(da_, static_cast<int>(vars.size()), 0);
    da_->sqld = static_cast<int16_t>(vars.size());
    data_.resize(vars.size());
    ind_.assign(vars.size(), 7);  // neither 0 nor -128: a value the procedure did not set
    for (size_t i = 0; i < vars.size(); ++i) {
      // One spare byte after each buffer, to see a write past the declared length; a long
      // string's buffer has its 16-bit length in front.
      const size_t prefix = vars[i].type == 457 ? 2 : 0;
      data_[i].assign(static_cast<size_t>(vars[i].length) + prefix + 1, '\x5a');
      std::memcpy(data_[i].data(), vars[i].value.data(), std::min(vars[i].value.size(), data_[i].size()));
      if (vars[i].type == 461 && vars[i].value.size() < static_cast<size_t>(vars[i].length))
        data_[i][vars[i].value.size()] = '\0';
      sqlvar& v = da_->sqlvar[i];
      v.sqltype = vars[i].type;
      v.sqllen = vars[i].length;
      v.sqldata = data_[i].data();
      v.sqlind = &ind_[i];
    }
  }
  static Var str(int16_t length, std::string value = {}) { return Var{461, length, std::move(value)}; }
  static Var integer() { return Var{497, 4, {}}; }
  static Var real() { return Var{481, 8, {}}; }
  static Var longText(int16_t length) { return Var{457, length, {}}; }

  sqlda* da() { return da_; }
  std::string text(size_t i) const { return std::string(data_[i].c_str()); }
  int32_t integerAt(size_t i) const {
    int32_t v;
    std::memcpy(&v, data_[i].data(), sizeof v);
    return v;
  }
  double realAt(size_t i) const {
    double v;
    std::memcpy(&v, data_[i].data(), sizeof v);
    return v;
  }
  void setInteger(size_t i, int32_t v) { std::memcpy(data_[i].data(), &v, sizeof v); }
  void setReal(size_t i, double v) { std::memcpy(data_[i].data(), &v, sizeof v); }
  // A long string's text: its length word's bytes, without a NUL they end with.
  std::string longTextAt(size_t i) const {
    int16_t n;
    std::memcpy(&n, data_[i].data(), sizeof n);
    std::string t(data_[i].data() + 2, static_cast<size_t>(n < 0 ? 0 : n));
    if (!t.empty() && t.back() == '\0') t.pop_back();
    return t;
  }
  int16_t ind(size_t i) const { return ind_[i]; }
  void setInd(size_t i, int16_t v) { ind_[i] = v; }
  // Whether the spare byte after variable i's declared length is untouched.
  bool spareIntact(size_t i) const { return data_[i].back() == '\x5a'; }

 private:
  std::vector<char> raw_;
  sqlda* da_;
  std::vector<std::string> data_;
  std::vector<int16_t> ind_;
};

}  // namespace kmx::nbase::test

#endif
