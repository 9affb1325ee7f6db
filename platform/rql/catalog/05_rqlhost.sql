-- 05_rqlhost.sql: the server module rqlhost (platform/rql/host): the language rqlc, in which the
-- translated CREATE FUNCTION ... EXTERNAL NAME ... PARAMETER STYLE RQLSQL statements define their
-- functions, and the stored-procedure CALL. The module is named without a directory: the server
-- finds it along its dynamic_library_path, which "rql instance create" points at the module of
-- the tree the instance was made from, so nothing of it lives in the server's installation.
-- Where the module cannot be loaded the database is made without it, with a warning, and such
-- functions cannot be defined in it. Safe to run again.
DO $$
BEGIN
  CREATE OR REPLACE FUNCTION pg_catalog.rqlc_call_handler() RETURNS language_handler
    AS 'rqlhost', 'rqlc_call_handler' LANGUAGE C;
  CREATE OR REPLACE FUNCTION pg_catalog.rqlc_validator(oid) RETURNS void
    AS 'rqlhost', 'rqlc_validator' LANGUAGE C STRICT;
  -- A function of this language runs native code, but only of the libraries in $KMXPATH/lib (the
  -- handler loads nothing else). Trusted, so that USAGE decides who defines one: nobody but the
  -- extender's role TAVOSYS (no login; the request server's updatable role is its member, made by
  -- rql db create before this script runs) and superusers. PUBLIC's USAGE, which a trusted
  -- language gets by default, is taken away.
  CREATE OR REPLACE TRUSTED LANGUAGE rqlc HANDLER pg_catalog.rqlc_call_handler VALIDATOR pg_catalog.rqlc_validator;
  REVOKE USAGE ON LANGUAGE rqlc FROM PUBLIC;
  IF EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = 'TAVOSYS') THEN
    GRANT USAGE ON LANGUAGE rqlc TO "TAVOSYS";
  END IF;
  COMMENT ON LANGUAGE rqlc IS 'UDF entry points in parameter style RQLSQL';
  -- Stored procedures in the RQL style run as procedures of the language rqlc registered in the
  -- database (32_procedures.sql). This function calls a registered one by its name ("LIB!entry"
  -- or "LIB.DLL!entry") with an image of the descriptor, answering with the return value, the
  -- SQLCA and the entries the procedure wrote (sproc.c). An entry point of the module only:
  -- users call the procedures themselves, under their EXECUTE privilege.
  CREATE OR REPLACE FUNCTION pg_catalog.rql_call_procedure(text, bytea) RETURNS bytea
    AS 'rqlhost', 'rql_call_procedure' LANGUAGE C VOLATILE;
  REVOKE EXECUTE ON FUNCTION pg_catalog.rql_call_procedure(text, bytea) FROM PUBLIC;
EXCEPTION WHEN undefined_file OR undefined_function THEN
  RAISE WARNING 'the server module rqlhost cannot be loaded (%): functions of the language rqlc cannot be defined',
    SQLERRM;
END
$$;
