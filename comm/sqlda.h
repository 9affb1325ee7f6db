// sqlda.h: the SQL descriptor area records (sqlda, sqlvar) that stored procedures receive
// their input and output variables in, as far as the request server's connection wrapper
// uses them.
//
// TO BE REPLACED: the RQL layer's embedded-SQL runtime publishes these records; once it
// does, this header includes that one and these minimal definitions go.
#ifndef KMX_COMM_SQLDA_H
#define KMX_COMM_SQLDA_H

#include <cstdint>

struct sqlname {
  int16_t length;
  char data[30];
};

// One variable: its type, declared length, data and null indicator.
struct sqlvar {
  int16_t sqltype;
  int16_t sqllen;
  char* sqldata;
  int16_t* sqlind;
  struct sqlname sqlname;
};

// A descriptor area. A doubled area (sqldaid[6] == '2') has a second set of sqln entries
// after the first; for variable i, entry sqln + i holds the large-object length in its
// first four bytes and a data-length pointer after the eighth byte.
struct sqlda {
  char sqldaid[8];
  int32_t sqldabc;
  int16_t sqln;
  int16_t sqld;
  struct sqlvar sqlvar[1];
};

#endif
