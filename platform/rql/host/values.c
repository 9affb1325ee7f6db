/* values.c: moving values in and out of a UDF's areas: arguments copied in before each call
 * (strings, dates and times in the system's text forms, large objects through locators), result
 * areas set up, and results turned back into Datums. */
#include "postgres.h"

#include "mb/pg_wchar.h"
#include "utils/builtins.h"
#include "utils/date.h"
#include "utils/datetime.h"

#include "rqlhost_int.h"

/* ---- values in and out -------------------------------------------------------------------- */

static void argTooLong(CallSite* cs, int i, int64 len, int64 max) {
  /* ereport at ERROR does not return. Positions in the message count from 1, while i counts from
     0. */
  ereport(ERROR,
          (errcode(ERRCODE_STRING_DATA_RIGHT_TRUNCATION),
           errmsg("argument %d of function %s is %lld bytes long; its type %s takes at most %lld", i + 1,
                  cs->funcName, (long long)len, rqlFormName(cs->args[i].type.form), (long long)max)));
}

/* LONG VARBINARY with a declared width is limited by that width, so VARCHAR(100) FOR BIT DATA
   holds 100. Every other long form, and a width of 0, uses SQLUDF_LONG_VARCHAR_MAX. */
static int64 lvCapacity(const ValueSlot* v) {
  return v->type.form == RQL_FORM_LONG_VARBINARY && v->type.length ? v->type.length : SQLUDF_LONG_VARCHAR_MAX;
}

static void dateTimeOutOfRange(CallSite* cs, const char* what, int pos) {
  ereport(ERROR,
          (errcode(ERRCODE_DATETIME_VALUE_OUT_OF_RANGE),
           errmsg("%s %d of function %s is a date or time that RQL cannot show", what, pos, cs->funcName)));
}

/* A date, time or timestamp value as RQL text (yyyy-mm-dd, hh.mm.ss, yyyy-mm-dd-hh.mm.ss.ffffff). */
static void dateTimeToText(CallSite* cs, int i, ValueSlot* v, Datum d) {
  struct pg_tm tm;
  fsec_t fsec = 0;
  /* tm is zeroed so fields the branch leaves unset print as 0. A TIME has year 0, which passes the
     year check. */
  memset(&tm, 0, sizeof tm);
  /* Infinite timestamps and dates have no calendar fields, so they are refused before conversion. */
  if (v->pgType == TIMESTAMPOID) {
    Timestamp ts = DatumGetTimestamp(d);
    if (TIMESTAMP_NOT_FINITE(ts) || timestamp2tm(ts, NULL, &tm, &fsec, NULL, NULL) != 0)
      dateTimeOutOfRange(cs, "argument", i + 1);
  } else if (v->pgType == DATEOID) {
    DateADT date = DatumGetDateADT(d);
    if (DATE_NOT_FINITE(date)) dateTimeOutOfRange(cs, "argument", i + 1);
    /* DateADT counts days from the PostgreSQL epoch; adding POSTGRES_EPOCH_JDATE gives the Julian
       day that j2date expects. */
    j2date(date + POSTGRES_EPOCH_JDATE, &tm.tm_year, &tm.tm_mon, &tm.tm_mday);
  } else {
    time2tm(DatumGetTimeADT(d), &tm, &fsec);
  }
  /* Every text form has a four-digit year, so years below 0 or above 9999 are refused. */
  if (tm.tm_year < 0 || tm.tm_year > 9999) dateTimeOutOfRange(cs, "argument", i + 1);
  char out[64];
  /* The text follows the declared form, not the PostgreSQL type: a timestamp argument declared
     DATE prints only its date part. fsec is in microseconds, so 250 ms prints as 250000. */
  if (v->type.form == RQL_FORM_TIMESTAMP)
    snprintf(out, sizeof out, "%04d-%02d-%02d-%02d.%02d.%02d.%06d", tm.tm_year, tm.tm_mon, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec, (int)fsec);
  else if (v->type.form == RQL_FORM_DATE)
    snprintf(out, sizeof out, "%04d-%02d-%02d", tm.tm_year, tm.tm_mon, tm.tm_mday);
  else
    snprintf(out, sizeof out, "%02d.%02d.%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  /* strlcpy cuts the text to bufSize and ends the area with a NUL. */
  strlcpy(v->buf, out, v->bufSize);
}

/* RQL date or time text returned by the UDF, as the PostgreSQL value. */
static Datum textToDateTime(CallSite* cs, int j, ValueSlot* v) {
  struct pg_tm tm;
  memset(&tm, 0, sizeof tm);
  int fraction = 0;
  char rest;
  bool ok;
  const char* p = v->buf;
  /* Each format must match in full. The trailing %c is filled only by extra characters, which
     raises the count by one and refuses the text: "12.30.05x" scans 4 items for TIME. */
  if (v->type.form == RQL_FORM_TIMESTAMP)
    ok = sscanf(p, "%4d-%2d-%2d-%2d.%2d.%2d.%6d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                &tm.tm_min, &tm.tm_sec, &fraction, &rest) == 7;
  else if (v->type.form == RQL_FORM_DATE)
    ok = sscanf(p, "%4d-%2d-%2d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &rest) == 3;
  else
    ok = sscanf(p, "%2d.%2d.%2d%c", &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &rest) == 3;
  /* The day limit comes from day_tab for the month and leap year, so month 2 with day 30 is
     refused. */
  if (v->type.form != RQL_FORM_TIME)
    ok = ok && tm.tm_year >= 1 && tm.tm_mon >= 1 && tm.tm_mon <= 12 && tm.tm_mday >= 1 &&
         tm.tm_mday <= day_tab[isleap(tm.tm_year)][tm.tm_mon - 1];
  /* The clock fields of a DATE stay 0 from the memset and pass this check. */
  ok = ok && tm.tm_hour >= 0 && tm.tm_hour < 24 && tm.tm_min >= 0 && tm.tm_min < 60 && tm.tm_sec >= 0 &&
       tm.tm_sec < 60 && fraction >= 0;
  Datum result = (Datum)0;
  if (ok && v->type.form == RQL_FORM_TIMESTAMP) {
    Timestamp ts;
    /* tm2timestamp fails for values outside the timestamp range, which ends in the same format
       error. */
    ok = tm2timestamp(&tm, fraction, NULL, &ts) == 0;
    result = TimestampGetDatum(ts);
  } else if (ok && v->type.form == RQL_FORM_DATE) {
    result = DateADTGetDatum(date2j(tm.tm_year, tm.tm_mon, tm.tm_mday) - POSTGRES_EPOCH_JDATE);
  } else if (ok) {
    TimeADT t;
    /* TIME text has no fraction, so 0 is passed. */
    tm2time(&tm, 0, &t);
    result = TimeADTGetDatum(t);
  }
  /* The message shows at most type.length characters of the area, the width declared for the
     result. */
  if (!ok)
    ereport(ERROR, (errcode(ERRCODE_INVALID_DATETIME_FORMAT),
                    errmsg("function %s returned \"%.*s\" in result %d, which is not a %s", cs->funcName,
                           (int)v->type.length, p, j + 1, rqlFormName(v->type.form))));
  return result;
}

/* Copies the value d of argument i into its area v. */
static void copyArgument(CallSite* cs, int i, ValueSlot* v, Datum d) {
  /* Numbers are stored in the area's native layout; string forms are checked against their width,
     and argTooLong raises an ERROR before anything is copied. */
  switch (v->type.form) {
    case RQL_FORM_INTEGER:
      *(int32*)v->buf = DatumGetInt32(d);
      break;
    case RQL_FORM_SMALLINT:
      *(int16*)v->buf = DatumGetInt16(d);
      break;
    case RQL_FORM_BIGINT:
      *(int64*)v->buf = DatumGetInt64(d);
      break;
    case RQL_FORM_DOUBLE:
      *(double*)v->buf = DatumGetFloat8(d);
      break;
    case RQL_FORM_REAL:
      *(float*)v->buf = DatumGetFloat4(d);
      break;
    case RQL_FORM_VARCHAR: {
      text* t = DatumGetTextPP(d);
      int64 len = VARSIZE_ANY_EXHDR(t);
      /* At most type.length bytes are copied, followed by a NUL. */
      if (len > v->type.length) argTooLong(cs, i, len, v->type.length);
      memcpy(v->buf, VARDATA_ANY(t), len);
      v->buf[len] = '\0';
      break;
    }
    case RQL_FORM_DATE:
    case RQL_FORM_TIME:
    case RQL_FORM_TIMESTAMP:
      /* A date or time whose PostgreSQL type is a string passes its own text, handled as CHAR; any
         other type is converted to RQL text. */
      if (!rqlIsStringType(v->pgType)) {
        dateTimeToText(cs, i, v, d);
        break;
      }
      /* FALLTHROUGH */
    case RQL_FORM_CHAR: {
      text* t = DatumGetTextPP(d);
      int64 len = VARSIZE_ANY_EXHDR(t);
      const char* p = VARDATA_ANY(t);
      /* Trailing blanks beyond the width are padding, as for CHAR(n) itself. */
      while (len > v->type.length && p[len - 1] == ' ') --len;
      if (len > v->type.length) argTooLong(cs, i, len, v->type.length);
      memcpy(v->buf, p, len);
      /* The rest of the width is filled with blanks and a NUL placed at the width, so the UDF sees
         exactly type.length characters. */
      memset(v->buf + len, ' ', v->type.length - len);
      v->buf[v->type.length] = '\0';
      break;
    }
    case RQL_FORM_LONG_VARCHAR:
    case RQL_FORM_LONG_VARBINARY: {
      /* The packed form may keep a short header; VARSIZE_ANY_EXHDR and VARDATA_ANY read either
         form. */
      struct varlena* t = PG_DETOAST_DATUM_PACKED(d);
      int64 len = VARSIZE_ANY_EXHDR(t);
      if (len > lvCapacity(v)) argTooLong(cs, i, len, lvCapacity(v));
      sqludf_lvarchar* lv = (sqludf_lvarchar*)v->buf;
      lv->length = (uint16_t)len;
      memcpy(lv->data, VARDATA_ANY(t), len);
      break;
    }
    case RQL_FORM_BLOB: {
      struct varlena* t = PG_DETOAST_DATUM_PACKED(d);
      int64 len = VARSIZE_ANY_EXHDR(t);
      if (len > v->type.length) argTooLong(cs, i, len, v->type.length);
      /* Each call allocates a BLOB area at the value's size: a 4-byte length, then the bytes.
         MCXT_ALLOC_HUGE allows sizes past palloc's ordinary limit, and cs->ptrs[i] records the new
         area. */
      v->buf = (char*)palloc_extended(sizeof(uint32) + len, MCXT_ALLOC_HUGE);
      *(uint32*)v->buf = (uint32)len;
      memcpy(v->buf + sizeof(uint32), VARDATA_ANY(t), len);
      cs->ptrs[i] = v->buf;
      break;
    }
    case RQL_FORM_LOCATOR:
      *(int32*)v->buf = rqlLocatorFromArgument(cs, (struct varlena*)DatumGetPointer(d));
      break;
    case RQL_FORM_DISTINCT:
      /* An argument still of DISTINCT form cannot be copied, so it raises an ERROR. */
      elog(ERROR, "argument %d of function %s has no resolved form", i + 1, cs->funcName);
  }
}

/* Fills the argument areas and null indicators from fcinfo before a call. */
void rqlCopyArguments(CallSite* cs, FunctionCallInfo fcinfo) {
  for (int i = 0; i < cs->decl.nargs; ++i) {
    ValueSlot* v = &cs->args[i];
    /* A null gets indicator -1. A BLOB gets a fresh zeroed 4-byte length, and any other area has
       its first 8 bytes, or fewer if the area is smaller, set to zero. */
    if (fcinfo->args[i].isnull) {
      cs->argInd[i] = -1;
      if (v->type.form == RQL_FORM_BLOB) {
        v->buf = (char*)palloc0(sizeof(uint32));
        cs->ptrs[i] = v->buf;
      } else {
        memset(v->buf, 0, v->bufSize < 8 ? v->bufSize : 8);
      }
      continue;
    }
    cs->argInd[i] = 0;
    copyArgument(cs, i, v, fcinfo->args[i].value);
  }
}

/* Sets the result areas up for a call: LONG VARCHAR results carry their capacity in the length
 * field, as UDFs read it. */
void rqlPrepareResults(CallSite* cs) {
  if (!cs->resultsNeedSetUp) return;
  /* LONG forms get their capacity, for example 100 for VARCHAR(100) FOR BIT DATA. A BLOB gets
     length 0. Text forms start empty, with a NUL at their width. */
  for (int j = 0; j < cs->decl.nresults; ++j) {
    ValueSlot* v = &cs->results[j];
    switch (v->type.form) {
      case RQL_FORM_LONG_VARCHAR:
      case RQL_FORM_LONG_VARBINARY:
        ((sqludf_lvarchar*)v->buf)->length = (uint16_t)lvCapacity(v);
        break;
      case RQL_FORM_BLOB:
        *(uint32*)v->buf = 0;
        break;
      case RQL_FORM_VARCHAR:
      case RQL_FORM_CHAR:
      case RQL_FORM_DATE:
      case RQL_FORM_TIME:
      case RQL_FORM_TIMESTAMP:
        v->buf[0] = '\0';
        v->buf[v->type.length] = '\0';
        break;
      default:
        break;
    }
  }
}

/* Raises an ERROR when a UDF's result exceeds what its declared type allows. */
static void badResult(CallSite* cs, int j, const char* what, long long value, long long max) {
  ereport(ERROR, (errcode(ERRCODE_EXTERNAL_ROUTINE_INVOCATION_EXCEPTION),
                  errmsg("function %s returned %s %lld in result %d, more than its type allows (%lld)",
                         cs->funcName, what, value, j + 1, max)));
}

static Datum textResult(const char* p, int64 len) {
  /* With noError false, pg_verifymbstr raises an ERROR for bytes that are invalid in the database
     encoding, so such UDF output is not turned into text. */
  pg_verifymbstr(p, (int)len, false);
  return PointerGetDatum(cstring_to_text_with_len(p, (int)len));
}

/* The value of result j in CurrentMemoryContext. */
Datum rqlResultDatum(CallSite* cs, int j, bool* isnull) {
  ValueSlot* v = &cs->results[j];
  *isnull = cs->resInd[j] < 0;
  if (*isnull) return (Datum)0;
  switch (v->type.form) {
    case RQL_FORM_INTEGER:
      return Int32GetDatum(*(int32*)v->buf);
    case RQL_FORM_SMALLINT:
      return Int16GetDatum(*(int16*)v->buf);
    case RQL_FORM_BIGINT:
      return Int64GetDatum(*(int64*)v->buf);
    case RQL_FORM_DOUBLE:
      return Float8GetDatum(*(double*)v->buf);
    case RQL_FORM_REAL:
      return Float4GetDatum(*(float*)v->buf);
    case RQL_FORM_VARCHAR:
      /* VARCHAR ends at the first NUL or at the declared width, whichever comes first. */
      return textResult(v->buf, (int64)strnlen(v->buf, v->type.length));
    case RQL_FORM_DATE:
    case RQL_FORM_TIME:
    case RQL_FORM_TIMESTAMP:
      if (!rqlIsStringType(v->pgType)) return textToDateTime(cs, j, v);
      /* FALLTHROUGH */
    case RQL_FORM_CHAR: {
      /* CHAR is padded with blanks from its first NUL to the width, so "ab" in CHAR(5) returns "ab
         ". */
      int64 len = (int64)strnlen(v->buf, v->type.length);
      memset(v->buf + len, ' ', v->type.length - len);
      return textResult(v->buf, v->type.length);
    }
    case RQL_FORM_LONG_VARCHAR:
    case RQL_FORM_LONG_VARBINARY: {
      sqludf_lvarchar* lv = (sqludf_lvarchar*)v->buf;
      /* The length was written by the UDF, so it is checked against the capacity before any bytes
         are read. */
      if (lv->length > lvCapacity(v)) badResult(cs, j, "a length of", lv->length, lvCapacity(v));
      if (v->type.form == RQL_FORM_LONG_VARCHAR) return textResult(lv->data, lv->length);
      bytea* b = (bytea*)palloc(VARHDRSZ + lv->length);
      memcpy(VARDATA(b), lv->data, lv->length);
      SET_VARSIZE(b, VARHDRSZ + lv->length);
      return PointerGetDatum(b);
    }
    case RQL_FORM_BLOB: {
      uint32 len = *(uint32*)v->buf;
      /* The BLOB length is checked against the declared width before the bytea is allocated and
         filled. */
      if ((int64)len > v->type.length) badResult(cs, j, "a length of", len, v->type.length);
      bytea* b = (bytea*)palloc_extended(VARHDRSZ + len, MCXT_ALLOC_HUGE);
      memcpy(VARDATA(b), v->buf + sizeof(uint32), len);
      SET_VARSIZE(b, VARHDRSZ + len);
      return PointerGetDatum(b);
    }
    case RQL_FORM_LOCATOR:
      return rqlLocatorTakeResult(cs, *(int32*)v->buf);
    case RQL_FORM_DISTINCT:
      break;
  }
  /* DISTINCT arrives here. elog at ERROR does not return; the last line only gives the function a
     return value. */
  elog(ERROR, "result %d of function %s has no resolved form", j + 1, cs->funcName);
  return (Datum)0;
}
