// iexception.h: IException, the class library's exception with a text and an error id.
#ifndef KMX_IEXCEPTION_H
#define KMX_IEXCEPTION_H

#include <stdexcept>

#include "istring.h"
#include "kmxapi.h"

class KMX_API IException : public std::runtime_error {
 public:
  explicit IException(const IString& text, unsigned long errorId = 0)
      : std::runtime_error(text.str()), errorId_(errorId) {}
  unsigned long errorId() const noexcept { return errorId_; }
  IString text() const { return IString(what()); }

 private:
  unsigned long errorId_;
};

#endif
