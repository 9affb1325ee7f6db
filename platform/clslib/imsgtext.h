// imsgtext.h: IMessageText, the class library's lookup of a numbered message in an
// outside message library.
//
// The system keeps all its message texts compiled in, so no outside library is ever
// present here: the lookup yields the default text it was given. The library file
// name and the inserts are accepted for the interface's sake.
#ifndef KMX_IMSGTEXT_H
#define KMX_IMSGTEXT_H

#include "istring.h"
#include "kmxapi.h"

class KMX_API IMessageText {
 public:
  IMessageText(unsigned long messageId, const char* libraryName, const char* defaultText,
               const char* insert1 = nullptr, const char* insert2 = nullptr, const char* insert3 = nullptr,
               const char* insert4 = nullptr, const char* insert5 = nullptr, const char* insert6 = nullptr,
               const char* insert7 = nullptr, const char* insert8 = nullptr, const char* insert9 = nullptr);

  const IString& text() const noexcept { return text_; }
  const char* c_str() const noexcept { return text_.c_str(); }
  // True when an outside library supplied the text (never, here).
  bool fromLibrary() const noexcept { return false; }

 private:
  IString text_;
};

#endif
