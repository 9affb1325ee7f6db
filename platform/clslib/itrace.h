// itrace.h: ITrace, the class library's developer trace: lines to standard error
// while enabled. Off by default; switched on by enable() or the variable KMX_ITRACE.
#ifndef KMX_ITRACE_H
#define KMX_ITRACE_H

#include "istring.h"
#include "kmxapi.h"

class KMX_API ITrace {
 public:
  static void enable() noexcept;
  static void disable() noexcept;
  static bool isEnabled() noexcept;
  static void write(const IString& text) noexcept;
};

#endif
