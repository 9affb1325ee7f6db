/* outcome.c: judging what a UDF returned (its SQLSTATE, its message, an exception or a server
 * error caught in a locator call) and raising a failure: the only place that reports UDF
 * outcomes as server errors. */
#include "postgres.h"

#include "mb/pg_wchar.h"

#include "rqlhost_int.h"

/* ---- judging what the UDF returned ------------------------------------------------------- */

/* The UDF's message, cut at 70 bytes on a character boundary, with bytes that are not text in
 * the database's encoding replaced by '?'. */
static void takeMessage(const CallSite* cs, char* out) {
  int n = (int)strnlen(cs->msg, SQLUDF_MSGTEXT_LEN);
  n = pg_mbcliplen(cs->msg, n, SQLUDF_MSGTEXT_LEN);
  memcpy(out, cs->msg, n);
  out[n] = '\0';
  if (!pg_verifymbstr(out, n, true))
    for (int i = 0; i < n; ++i)
      if ((unsigned char)out[i] >= 0x80) out[i] = '?';
  for (int i = 0; i < n; ++i)
    if ((unsigned char)out[i] < 0x20) out[i] = ' ';
}

static bool validState(const char* s) {
  for (int i = 0; i < 5; ++i)
    if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'A' && s[i] <= 'Z'))) return false;
  return true;
}

OutcomeKind rqlJudge(CallSite* cs, int rc, bool table, Outcome* o) {
  o->kind = OUT_OK;
  if (rc != 0) return o->kind = OUT_THREW;
  if (cs->pendingError) {
    o->error = cs->pendingError;
    cs->pendingError = NULL;
    return o->kind = OUT_SERVER;
  }
  const char* s = cs->sqlstate;
  if (s[0] == '0' && s[1] == '0' && validState(s)) return OUT_OK;
  memcpy(o->state, s, 5);
  o->state[5] = '\0';
  takeMessage(cs, o->msg);
  if (!validState(s)) return o->kind = OUT_BAD_STATE;
  if (s[0] == '0' && s[1] == '1') {
    if (o->msg[0])
      ereport(WARNING, (errcode(MAKE_SQLSTATE(s[0], s[1], s[2], s[3], s[4])), errmsg("%s", o->msg),
                        errdetail("Warning of function %s (specific name %s).", cs->funcName, cs->specName)));
    else
      ereport(WARNING, (errcode(MAKE_SQLSTATE(s[0], s[1], s[2], s[3], s[4])),
                        errmsg("function %s returned warning SQLSTATE %s", cs->funcName, o->state)));
    return OUT_OK;
  }
  if (table && s[0] == '0' && s[1] == '2') return o->kind = OUT_END;
  return o->kind = OUT_ERROR;
}

/* Raises the error of a failed outcome. */
void rqlRaiseOutcome(CallSite* cs, Outcome* o) pg_attribute_noreturn();
void rqlRaiseOutcome(CallSite* cs, Outcome* o) {
  switch (o->kind) {
    case OUT_THREW:
      ereport(ERROR, (errcode(ERRCODE_EXTERNAL_ROUTINE_EXCEPTION),
                      errmsg("function %s (entry \"%s\" of library \"%s\") threw an exception", cs->funcName,
                             cs->decl.entry, cs->decl.library)));
      break;
    case OUT_SERVER:
      ReThrowError(o->error);
      break;
    case OUT_BAD_STATE: {
      char shown[5 * 4 + 1];
      int n = 0;
      for (int i = 0; i < 5 && o->state[i]; ++i) {
        unsigned char c = (unsigned char)o->state[i];
        n += snprintf(shown + n, sizeof shown - n, (c >= 0x20 && c < 0x7f) ? "%c" : "\\x%02X", c);
      }
      shown[n] = '\0';
      ereport(ERROR, (errcode(ERRCODE_E_R_I_E_INVALID_SQLSTATE_RETURNED),
                      errmsg("function %s returned the invalid SQLSTATE \"%s\"", cs->funcName, shown),
                      o->msg[0] ? errdetail("Its message: %s", o->msg) : 0));
      break;
    }
    case OUT_ERROR: {
      const char* s = o->state;
      if (o->msg[0])
        ereport(ERROR, (errcode(MAKE_SQLSTATE(s[0], s[1], s[2], s[3], s[4])), errmsg("%s", o->msg),
                        errdetail("Error of function %s (specific name %s).", cs->funcName, cs->specName)));
      ereport(ERROR, (errcode(MAKE_SQLSTATE(s[0], s[1], s[2], s[3], s[4])),
                      errmsg("function %s failed with SQLSTATE %s", cs->funcName, s)));
      break;
    }
    default:
      break;
  }
  elog(ERROR, "function %s failed", cs->funcName);
}
