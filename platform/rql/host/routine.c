/* routine.c: reading the source text of an rqlc function (see routine.h) and the RQL value
 * forms. No server calls: the handler turns a failure into an error. */
/* dlinfo and dladdr1, which tell which loaded object a library handle and a symbol belong to. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "routine.h"

#include <ctype.h>
#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

/* One word of a type text: a run of letters, digits and '_' (and '.' inside a qualified name),
 * or a single '(' or ')'. */
typedef struct Word {
  const char* p;
  size_t n;
} Word;

static int fail(char* err, size_t errlen, const char* fmt, ...) {
  if (err && errlen) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, errlen, fmt, ap);
    va_end(ap);
  }
  return -1;
}

static bool isNameChar(char c) { return isalnum((unsigned char)c) || c == '_' || c == '.'; }

/* Splits text into words; returns the count, or -1 when there are more than cap or a character
 * that has no place in a type. */
static int splitWords(const char* text, size_t len, Word* w, int cap) {
  int n = 0;
  size_t i = 0;
  while (i < len) {
    char c = text[i];
    if (isspace((unsigned char)c)) {
      ++i;
      continue;
    }
    if (n == cap) return -1;
    if (c == '(' || c == ')' || c == ',') {
      w[n].p = text + i;
      w[n].n = 1;
      ++n;
      ++i;
      continue;
    }
    if (!isNameChar(c)) return -1;
    size_t b = i;
    while (i < len && isNameChar(text[i])) ++i;
    w[n].p = text + b;
    w[n].n = i - b;
    ++n;
  }
  return n;
}

static bool wordIs(const Word* w, const char* upper) {
  size_t n = strlen(upper);
  if (w->n != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (toupper((unsigned char)w->p[i]) != upper[i]) return false;
  return true;
}

/* Matches the words of pattern (blank-separated, upper case) at w[*i]; advances *i on a match. */
static bool matchWords(const Word* w, int n, int* i, const char* pattern) {
  int k = *i;
  const char* p = pattern;
  while (*p) {
    const char* e = strchr(p, ' ');
    size_t len = e ? (size_t)(e - p) : strlen(p);
    char one[32];
    if (len >= sizeof one || k >= n) return false;
    memcpy(one, p, len);
    one[len] = '\0';
    if (!wordIs(&w[k], one)) return false;
    ++k;
    p += len;
    while (*p == ' ') ++p;
  }
  *i = k;
  return true;
}

/* Reads "( number [K|M|G] )" at w[*i] into *value. Returns false when there is none or when it
 * is not a positive number that fits. */
static bool readLength(const Word* w, int n, int* i, bool unitAllowed, int64_t* value) {
  int k = *i;
  if (k >= n || !wordIs(&w[k], "(")) return false;
  ++k;
  if (k >= n) return false;
  /* "2G" may come as one word, "2 G" as two. */
  const Word* num = &w[k];
  size_t digits = 0;
  while (digits < num->n && isdigit((unsigned char)num->p[digits])) ++digits;
  if (digits == 0 || digits > 12) return false;
  int64_t v = 0;
  for (size_t d = 0; d < digits; ++d) v = v * 10 + (num->p[d] - '0');
  char unit = 0;
  if (digits < num->n) {
    if (num->n - digits != 1) return false;
    unit = (char)toupper((unsigned char)num->p[digits]);
  }
  ++k;
  if (!unit && k < n && w[k].n == 1 && strchr("KMGkmg", w[k].p[0])) {
    unit = (char)toupper((unsigned char)w[k].p[0]);
    ++k;
  }
  if (unit) {
    if (!unitAllowed) return false;
    if (unit == 'K')
      v *= 1024;
    else if (unit == 'M')
      v *= 1024 * 1024;
    else if (unit == 'G')
      v *= 1024 * 1024 * 1024;
    else
      return false;
  }
  if (k >= n || !wordIs(&w[k], ")") || v <= 0) return false;
  *i = k + 1;
  *value = v;
  return true;
}

int rqlParseType(const char* text, size_t len, RqlType* out) {
  Word w[16];
  int n = splitWords(text, len, w, 16);
  if (n <= 0) return -1;
  int i = 0;
  RqlType t = {RQL_FORM_DISTINCT, 0};
  if (matchWords(w, n, &i, "INTEGER") || matchWords(w, n, &i, "INT")) {
    t.form = RQL_FORM_INTEGER;
  } else if (matchWords(w, n, &i, "SMALLINT")) {
    t.form = RQL_FORM_SMALLINT;
  } else if (matchWords(w, n, &i, "BIGINT")) {
    t.form = RQL_FORM_BIGINT;
  } else if (matchWords(w, n, &i, "DOUBLE PRECISION") || matchWords(w, n, &i, "DOUBLE")) {
    t.form = RQL_FORM_DOUBLE;
  } else if (matchWords(w, n, &i, "FLOAT")) {
    int64_t precision = 53;
    if (i < n && wordIs(&w[i], "(") && !readLength(w, n, &i, false, &precision)) return -1;
    t.form = precision <= 24 ? RQL_FORM_REAL : RQL_FORM_DOUBLE;
  } else if (matchWords(w, n, &i, "REAL")) {
    t.form = RQL_FORM_REAL;
  } else if (matchWords(w, n, &i, "TIMESTAMP")) {
    t.form = RQL_FORM_TIMESTAMP;
    t.length = 26;
  } else if (matchWords(w, n, &i, "DATE")) {
    t.form = RQL_FORM_DATE;
    t.length = 10;
  } else if (matchWords(w, n, &i, "TIME")) {
    t.form = RQL_FORM_TIME;
    t.length = 8;
  } else if (matchWords(w, n, &i, "LONG VARCHAR FOR BIT DATA")) {
    t.form = RQL_FORM_LONG_VARBINARY;
  } else if (matchWords(w, n, &i, "LONG VARCHAR")) {
    t.form = RQL_FORM_LONG_VARCHAR;
  } else if (matchWords(w, n, &i, "VARCHAR") || matchWords(w, n, &i, "CHARACTER VARYING") ||
             matchWords(w, n, &i, "CHAR VARYING")) {
    t.form = RQL_FORM_VARCHAR;
    if (!readLength(w, n, &i, false, &t.length)) return -1;
    /* Binary strings travel with a length, as LONG VARCHAR FOR BIT DATA does. */
    if (matchWords(w, n, &i, "FOR BIT DATA")) t.form = RQL_FORM_LONG_VARBINARY;
  } else if (matchWords(w, n, &i, "CHARACTER") || matchWords(w, n, &i, "CHAR")) {
    t.form = RQL_FORM_CHAR;
    t.length = 1;
    if (i < n && wordIs(&w[i], "(") && !readLength(w, n, &i, false, &t.length)) return -1;
    if (t.length > 254) return -1;
  } else if (matchWords(w, n, &i, "BLOB") || matchWords(w, n, &i, "BINARY LARGE OBJECT")) {
    t.form = RQL_FORM_BLOB;
    t.length = 1024 * 1024;
    if (i < n && wordIs(&w[i], "(") && !readLength(w, n, &i, true, &t.length)) return -1;
    if (matchWords(w, n, &i, "AS LOCATOR")) t.form = RQL_FORM_LOCATOR;
  } else {
    /* A distinct type: one name, maybe qualified. Its own words only. */
    if (n != 1 || w[0].p[0] == '.' || isdigit((unsigned char)w[0].p[0])) return -1;
    i = 1;
  }
  if (i != n) return -1;
  if ((t.form == RQL_FORM_VARCHAR || t.form == RQL_FORM_LONG_VARBINARY) && t.length > 32672) return -1;
  *out = t;
  return 0;
}

int64_t rqlFormBufferSize(const RqlType* t) {
  switch (t->form) {
    case RQL_FORM_INTEGER:
      return 4;
    case RQL_FORM_SMALLINT:
      return 2;
    case RQL_FORM_BIGINT:
      return 8;
    case RQL_FORM_DOUBLE:
      return 8;
    case RQL_FORM_REAL:
      return 4;
    case RQL_FORM_VARCHAR:
    case RQL_FORM_CHAR:
    case RQL_FORM_DATE:
    case RQL_FORM_TIME:
    case RQL_FORM_TIMESTAMP:
      return t->length + 1;
    case RQL_FORM_LONG_VARCHAR:
    case RQL_FORM_LONG_VARBINARY:
      return 2 + 32700;
    case RQL_FORM_BLOB:
      return 4 + t->length;
    case RQL_FORM_LOCATOR:
      return 4;
    case RQL_FORM_DISTINCT:
      return 0;
  }
  return 0;
}

const char* rqlFormName(RqlForm f) {
  switch (f) {
    case RQL_FORM_INTEGER:
      return "INTEGER";
    case RQL_FORM_SMALLINT:
      return "SMALLINT";
    case RQL_FORM_BIGINT:
      return "BIGINT";
    case RQL_FORM_DOUBLE:
      return "DOUBLE";
    case RQL_FORM_REAL:
      return "REAL";
    case RQL_FORM_VARCHAR:
      return "VARCHAR";
    case RQL_FORM_CHAR:
      return "CHAR";
    case RQL_FORM_DATE:
      return "DATE";
    case RQL_FORM_TIME:
      return "TIME";
    case RQL_FORM_TIMESTAMP:
      return "TIMESTAMP";
    case RQL_FORM_LONG_VARCHAR:
      return "LONG VARCHAR";
    case RQL_FORM_LONG_VARBINARY:
      return "LONG VARCHAR FOR BIT DATA";
    case RQL_FORM_BLOB:
      return "BLOB";
    case RQL_FORM_LOCATOR:
      return "BLOB AS LOCATOR";
    case RQL_FORM_DISTINCT:
      return "distinct type";
  }
  return "?";
}

/* Reads a '|'-separated list of types into out[0, cap); with named, each item is "NAME TYPE" (a
 * column of RETURNS TABLE). Returns the count or -1 (err set). */
static int parseTypeList(const char* v, size_t len, bool named, RqlType* out, int cap, const char* what,
                         char* err, size_t errlen) {
  int count = 0;
  size_t b = 0;
  bool any = false;
  for (size_t i = 0; i < len; ++i)
    if (!isspace((unsigned char)v[i])) any = true;
  if (!any) return 0;
  while (b <= len) {
    size_t e = b;
    while (e < len && v[e] != '|') ++e;
    if (count == cap) return fail(err, errlen, "more than %d %ss", cap, what);
    size_t tb = b;
    if (named) {
      while (tb < e && isspace((unsigned char)v[tb])) ++tb;
      while (tb < e && !isspace((unsigned char)v[tb])) ++tb;
    }
    if (rqlParseType(v + tb, e - tb, &out[count]) != 0)
      return fail(err, errlen, "%s %d \"%.*s\" is not a type of parameter style RQLSQL", what, count + 1,
                  (int)(e - b > 60 ? 60 : e - b), v + b);
    ++count;
    b = e + 1;
  }
  return count;
}

/* "LIB!entry" or "LIB.DLL!entry": a plain library name and a C identifier. The library name may
 * not carry a directory: every library loads from $KMXPATH/lib only. */
static int parseExternal(const char* v, size_t len, RoutineDecl* out, char* err, size_t errlen) {
  const char* bang = memchr(v, '!', len);
  if (!bang) return fail(err, errlen, "external name \"%.*s\" is not of the form library!entry", (int)len, v);
  size_t libLen = (size_t)(bang - v);
  if (libLen > 4 && strncasecmp(bang - 4, ".DLL", 4) == 0) libLen -= 4;
  if (libLen == 0 || libLen > RQL_LIBRARY_MAX)
    return fail(err, errlen, "library name in external name \"%.*s\" is empty or too long", (int)len, v);
  for (size_t i = 0; i < libLen; ++i) {
    char c = v[i];
    if (!(isalnum((unsigned char)c) || c == '_' || c == '-'))
      return fail(err, errlen,
                  "library name \"%.*s\" may hold only letters, digits, '_' and '-' (libraries load "
                  "from the lib directory of KMXPATH only)",
                  (int)libLen, v);
    out->library[i] = (char)tolower((unsigned char)c);
  }
  out->library[libLen] = '\0';
  const char* entry = bang + 1;
  size_t entryLen = len - (size_t)(entry - v);
  if (entryLen == 0 || entryLen > RQL_ENTRY_MAX || isdigit((unsigned char)entry[0]))
    return fail(err, errlen, "entry name in external name \"%.*s\" is empty, too long or not a name",
                (int)len, v);
  for (size_t i = 0; i < entryLen; ++i)
    if (!(isalnum((unsigned char)entry[i]) || entry[i] == '_'))
      return fail(err, errlen, "entry name \"%.*s\" is not a C name", (int)entryLen, entry);
  memcpy(out->entry, entry, entryLen);
  out->entry[entryLen] = '\0';
  return 0;
}

static int parseYesNo(const char* key, const char* v, size_t len, bool* out, char* err, size_t errlen) {
  if (len == 3 && strncasecmp(v, "yes", 3) == 0)
    *out = true;
  else if (len == 2 && strncasecmp(v, "no", 2) == 0)
    *out = false;
  else
    return fail(err, errlen, "%s=%.*s is neither yes nor no", key, (int)len, v);
  return 0;
}

/* A name for the UDF's name arguments: upper case, letters, digits and _ $ # @ and '.'. */
static int copyName(const char* what, const char* v, size_t len, char* out, size_t cap, char* err,
                    size_t errlen) {
  if (len == 0 || len >= cap) return fail(err, errlen, "%s name is empty or too long", what);
  for (size_t i = 0; i < len; ++i) {
    char c = v[i];
    if (!(isalnum((unsigned char)c) || c == '_' || c == '$' || c == '#' || c == '@' || c == '.'))
      return fail(err, errlen, "%s name \"%.*s\" is not a name", what, (int)len, v);
    out[i] = (char)toupper((unsigned char)c);
  }
  out[len] = '\0';
  return 0;
}

static void trim(const char** b, const char** e) {
  while (*b < *e && isspace((unsigned char)**b)) ++*b;
  while (*e > *b && isspace((unsigned char)(*e)[-1])) --*e;
}

int rqlParseRoutine(const char* src, RoutineDecl* out, char* err, size_t errlen) {
  memset(out, 0, sizeof *out);
  bool haveExternal = false, haveReturns = false;
  const char* field = src;
  while (field && *field) {
    const char* end = field;
    while (*end && *end != ';' && *end != '\n') ++end;
    const char* next = *end ? end + 1 : NULL;
    const char* b = field;
    const char* e = end;
    trim(&b, &e);
    field = next;
    if (b == e) continue;
    const char* eq = memchr(b, '=', (size_t)(e - b));
    if (!eq) return fail(err, errlen, "field \"%.*s\" is not of the form key=value", (int)(e - b), b);
    const char* kb = b;
    const char* ke = eq;
    const char* vb = eq + 1;
    const char* ve = e;
    trim(&kb, &ke);
    trim(&vb, &ve);
    size_t klen = (size_t)(ke - kb);
    size_t vlen = (size_t)(ve - vb);
#define KEY_IS(k) (klen == sizeof(k) - 1 && strncasecmp(kb, k, klen) == 0)
    if (KEY_IS("external")) {
      if (parseExternal(vb, vlen, out, err, errlen) != 0) return -1;
      haveExternal = true;
    } else if (KEY_IS("specific")) {
      /* A schema before the name is dropped: UDFs compare the bare specific name. */
      const char* dot = NULL;
      for (const char* p = vb; p < ve; ++p)
        if (*p == '.') dot = p;
      if (dot) vb = dot + 1;
      if (copyName("specific", vb, (size_t)(ve - vb), out->specific, sizeof out->specific, err, errlen) != 0)
        return -1;
    } else if (KEY_IS("function")) {
      if (copyName("function", vb, vlen, out->function, sizeof out->function, err, errlen) != 0) return -1;
    } else if (KEY_IS("params")) {
      int n = parseTypeList(vb, vlen, false, out->args, RQL_MAX_ARGS, "argument", err, errlen);
      if (n < 0) return -1;
      out->nargs = n;
    } else if (KEY_IS("returns") || KEY_IS("table")) {
      out->table = KEY_IS("table");
      int n = parseTypeList(vb, vlen, out->table, out->results, out->table ? RQL_MAX_RESULTS : 1,
                            out->table ? "result column" : "result", err, errlen);
      if (n < 0) return -1;
      if (n == 0) return fail(err, errlen, "%.*s names no type", (int)klen, kb);
      out->nresults = n;
      haveReturns = true;
    } else if (KEY_IS("style")) {
      if (vlen == 5 && strncasecmp(vb, "SQLDA", 5) == 0)
        out->procedure = true;
      else if (!(vlen == 6 && strncasecmp(vb, "RQLSQL", 6) == 0))
        return fail(err, errlen, "parameter style \"%.*s\" is neither RQLSQL nor SQLDA", (int)vlen, vb);
    } else if (KEY_IS("scratchpad")) {
      int64_t n = 0;
      for (size_t i = 0; i < vlen; ++i) {
        if (!isdigit((unsigned char)vb[i]) || n > RQL_SCRATCHPAD_MAX)
          return fail(err, errlen, "scratchpad=%.*s is not a length up to %d", (int)vlen, vb,
                      RQL_SCRATCHPAD_MAX);
        n = n * 10 + (vb[i] - '0');
      }
      if (vlen == 0 || n > RQL_SCRATCHPAD_MAX)
        return fail(err, errlen, "scratchpad=%.*s is not a length up to %d", (int)vlen, vb,
                    RQL_SCRATCHPAD_MAX);
      out->scratchpadLen = (int)n;
    } else if (KEY_IS("finalcall")) {
      if (parseYesNo("finalcall", vb, vlen, &out->finalCall, err, errlen) != 0) return -1;
    } else if (KEY_IS("dbinfo")) {
      if (parseYesNo("dbinfo", vb, vlen, &out->dbinfo, err, errlen) != 0) return -1;
    }
    /* Other keys (nullcall, variant, fenced, sql, externalaction, parallel, cardinality) are kept
     * for the catalog; the server's own function attributes carry what matters of them. */
#undef KEY_IS
  }
  if (!haveExternal) return fail(err, errlen, "the external name (external=library!entry) is missing");
  if (out->procedure) {
    if (haveReturns || out->nargs)
      return fail(err, errlen,
                  "a procedure of style SQLDA takes its values from its descriptor, not params or returns");
    return 0;
  }
  if (!haveReturns) return fail(err, errlen, "the result type (returns=TYPE or table=...) is missing");
  return 0;
}

/* True when the file of the loaded object lm, links followed, lies directly in directory dir
 * (itself with links followed). */
static bool loadedFrom(const struct link_map* lm, const char* dir) {
  char realDir[PATH_MAX], realFile[PATH_MAX];
  if (!lm || !lm->l_name || !realpath(dir, realDir) || !realpath(lm->l_name, realFile)) return false;
  const char* slash = strrchr(realFile, '/');
  return slash && (size_t)(slash - realFile) == strlen(realDir) &&
         strncmp(realFile, realDir, (size_t)(slash - realFile)) == 0;
}

RqlLoadResult rqlLoadEntry(const RoutineDecl* decl, char* path, size_t pathCap, void (**entry)(void),
                           const char** detail) {
  if (pathCap) path[0] = '\0';
  const char* kmxpath = getenv("KMXPATH");
  if (!kmxpath || !*kmxpath) return RQL_LOAD_NO_KMXPATH;
  char dir[PATH_MAX];
  snprintf(dir, sizeof dir, "%s/lib", kmxpath);
  snprintf(path, pathCap, "%s/lib%s.so", dir, decl->library);
  void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = dlerror();
    if (detail) *detail = why;
    return RQL_LOAD_NO_LIBRARY;
  }
  /* A link to a library elsewhere (or to one already loaded from elsewhere) is not one of the
   * directory's libraries. The handle stays open: it may be one the process holds anyway. */
  struct link_map* lm = NULL;
  if (dlinfo(h, RTLD_DI_LINKMAP, &lm) != 0 || !loadedFrom(lm, dir)) {
    if (detail) *detail = "the library is not a file of $KMXPATH/lib";
    return RQL_LOAD_NO_LIBRARY;
  }
  dlerror();
  void* sym = dlsym(h, decl->entry);
  if (!sym) return RQL_LOAD_NO_ENTRY;
  /* dlsym also searches the libraries this one depends on (the C library among them): only a
   * symbol defined by the library itself is its entry. */
  Dl_info info;
  struct link_map* owner = NULL;
  if (!dladdr1(sym, &info, (void**)&owner, RTLD_DL_LINKMAP) || owner != lm) return RQL_LOAD_NO_ENTRY;
  *entry = (void (*)(void))sym;
  return RQL_LOAD_OK;
}
