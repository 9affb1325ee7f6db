// imsgtext.cpp: IMessageText over the compiled-in texts (no outside libraries).
#include "imsgtext.h"

IMessageText::IMessageText(unsigned long, const char*, const char* defaultText, const char*, const char*,
                           const char*, const char*, const char*, const char*, const char*, const char*,
                           const char*)
    : text_(defaultText ? defaultText : "") {}
