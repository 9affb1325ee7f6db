/* logcap.c: the server module rqllog, loaded by every instance at start
 * (shared_preload_libraries): the text of the statement that the server writes into its log
 * with an error ("STATEMENT:  ...") is cut to its first RQLLOG_STATEMENT_MAX bytes, on a
 * character boundary, followed by "...". A statement may be of any size; the whole text of
 * every failing one would make the log grow by as much. What the client gets is unchanged. */
#include "postgres.h"

#include <string.h>

#include "fmgr.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "tcop/tcopprot.h"
#include "utils/elog.h"

PG_MODULE_MAGIC;

#define RQLLOG_STATEMENT_MAX 1024

PGDLLEXPORT void _PG_init(void);

static emit_log_hook_type previousHook = NULL;
/* The cut text: the process's own, so that it outlives every memory context. */
static char cutStatement[RQLLOG_STATEMENT_MAX + 4];

static void capStatement(ErrorData* edata) {
  /* Only for errors: the statement ends with them (the server then forgets debug_query_string),
   * so nothing else sees the cut text. */
  if (edata->output_to_server && edata->elevel >= ERROR && debug_query_string != NULL &&
      debug_query_string != cutStatement) {
    size_t len = strlen(debug_query_string);
    if (len > RQLLOG_STATEMENT_MAX) {
      int keep = pg_mbcliplen(debug_query_string, (int)len, RQLLOG_STATEMENT_MAX);
      memcpy(cutStatement, debug_query_string, (size_t)keep);
      memcpy(cutStatement + keep, "...", 4);
      debug_query_string = cutStatement;
    }
  }
  if (previousHook) previousHook(edata);
}

void _PG_init(void) {
  /* Loaded by a function call instead of at start, it changes nothing. */
  if (!process_shared_preload_libraries_in_progress) return;
  previousHook = emit_log_hook;
  emit_log_hook = capStatement;
}
