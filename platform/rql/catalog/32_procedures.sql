-- 32_procedures.sql: the catalogue of stored procedures called by library name
-- ("LIB!entry" or "LIB.DLL!entry"). Only a procedure created in the database is called: a
-- PostgreSQL procedure of the language rqlc with the source text 'external=LIB!entry;style=SQLDA'
-- and one argument, INOUT bytea (the request image in, the reply image out). The run-time's CALL
-- (platform/rql/app) finds it here by its library and entry and calls it with CALL, so the
-- server's own EXECUTE privilege decides who may run it; nothing else of a library is reachable.
-- Creating one needs USAGE on rqlc (the extender role TAVOSYS and superusers): for example
--   CREATE PROCEDURE rqlproc."ChangeAll"(INOUT image bytea) LANGUAGE rqlc
--     AS 'external=RQLTESTPROC!ChangeAll;style=SQLDA';
-- Safe to run again.
CREATE SCHEMA IF NOT EXISTS sysktx;
CREATE SCHEMA IF NOT EXISTS rqlproc;
GRANT USAGE ON SCHEMA rqlproc TO PUBLIC;
COMMENT ON SCHEMA rqlproc IS 'stored procedures called by library name';

-- The key of a procedure name: the library in lower case without ".DLL", '!', the entry as it
-- stands (entries are C names, whose case counts). NULL for a name without '!'.
CREATE OR REPLACE FUNCTION sysktx.rql_procedure_key(name text) RETURNS text
LANGUAGE sql IMMUTABLE STRICT SET search_path = pg_catalog, pg_temp AS $$
  SELECT CASE WHEN strpos(btrim(name), '!') > 0 THEN
    lower(regexp_replace(btrim(split_part(btrim(name), '!', 1)), '\.dll$', '', 'i')) || '!' ||
    btrim(substr(btrim(name), strpos(btrim(name), '!') + 1)) END
$$;

-- The registered procedure of a name: among the procedures whose external name has the same key,
-- one the caller may execute first. NULL when none is registered.
CREATE OR REPLACE FUNCTION sysktx.rql_procedure_oid(name text) RETURNS oid
LANGUAGE sql STABLE STRICT SET search_path = pg_catalog, pg_temp AS $$
  SELECT p.oid FROM pg_proc p JOIN pg_language l ON l.oid = p.prolang
   WHERE l.lanname = 'rqlc' AND p.prokind = 'p'
     AND sysktx.rql_procedure_key(substring(p.prosrc FROM '(?:^|[;\n])\s*[eE][xX][tT][eE][rR][nN][aA][lL]\s*=\s*([^;\n]*)'))
         = sysktx.rql_procedure_key(name)
   ORDER BY has_function_privilege(p.oid, 'EXECUTE') DESC, p.oid
   LIMIT 1
$$;

-- The same procedure as the qualified, quoted name a CALL statement takes.
CREATE OR REPLACE FUNCTION sysktx.rql_procedure(name text) RETURNS text
LANGUAGE sql STABLE STRICT SET search_path = pg_catalog, pg_temp AS $$
  SELECT '"' || replace(n.nspname, '"', '""') || '"."' || replace(p.proname, '"', '""') || '"'
    FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace
   WHERE p.oid = sysktx.rql_procedure_oid(name)
$$;

-- The procedures of the extenders' libraries: the enable procedures of image, audio and video,
-- the image library's test and debug procedures, the base procedures, the image query and
-- catalog procedures and the database migration. They act with the
-- caller's rights, so every user may call them, as before.
DO $$
DECLARE
  r record;
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_language WHERE lanname = 'rqlc') THEN
    RAISE WARNING 'the language rqlc is missing: no stored procedure is registered';
    RETURN;
  END IF;
  FOR r IN SELECT lib, entry FROM (VALUES
      ('KMXIENBL', 'dbiEnableDatabaseSP'), ('KMXIENBL', 'dbiEnableTableSP'), ('KMXIENBL', 'dbiEnableColumnSP'),
      ('KMXIENBL', 'dbiDisableDatabaseSP'), ('KMXIENBL', 'dbiDisableTableSP'), ('KMXIENBL', 'dbiDisableColumnSP'),
      ('KMXIENBL', 'dbiTestSP'), ('KMXIENBL', 'dbiDebugSP'),
      ('KMXAENBL', 'dbaEnableDatabaseSP'), ('KMXAENBL', 'dbaEnableTableSP'), ('KMXAENBL', 'dbaEnableColumnSP'),
      ('KMXAENBL', 'dbaDisableDatabaseSP'), ('KMXAENBL', 'dbaDisableTableSP'), ('KMXAENBL', 'dbaDisableColumnSP'),
      ('KMXVENBL', 'dbvEnableDatabaseSP'), ('KMXVENBL', 'dbvEnableTableSP'), ('KMXVENBL', 'dbvEnableColumnSP'),
      ('KMXVENBL', 'dbvDisableDatabaseSP'), ('KMXVENBL', 'dbvDisableTableSP'), ('KMXVENBL', 'dbvDisableColumnSP'),
      ('KMXBRPC', 'CHECKTABAUTH'), ('KMXBRPC', 'STARTSERVER'), ('KMXBRPC', 'STOPSERVER'),
      ('KMXBRPC', 'DISABLESERVER'), ('KMXBRPC', 'GETSERVERSTATUS'), ('KMXBRPC', 'GETENV'),
      ('KMXBRPC', 'DISCONNECTSERVER'),
      -- the image query procedures
      ('KMXQAPI', 'zVQUERYCREATE'), ('KMXQAPI', 'zVQUERYDELETE'), ('KMXQAPI', 'zVQUERYADDFEATURE'),
      ('KMXQAPI', 'zVQUERYREMOVEFEATURE'), ('KMXQAPI', 'zVQUERYGETFEATURECOUNT'),
      ('KMXQAPI', 'zVQUERYGETFEATUREWEIGHT'), ('KMXQAPI', 'zVQUERYSETFEATUREWEIGHT'),
      ('KMXQAPI', 'zVQUERYSETFEATUREDATA'), ('KMXQAPI', 'zVQUERYLISTFEATURES'), ('KMXQAPI', 'zVQUERYNAMECREATE'),
      ('KMXQAPI', 'zVQUERYNAMECREATE501'), ('KMXQAPI', 'zVQUERYNAMEDELETE'), ('KMXQAPI', 'zVQUERYSEARCH'),
      ('KMXQAPI', 'zVQUERYNAMESEARCH'), ('KMXQAPI', 'zVQUERYSTRINGSEARCH'), ('KMXQAPI', 'zVSTARTDEBUG'),
      -- the image catalog procedures
      ('KMXQRPC', 'zVCREATECATALOG'), ('KMXQRPC', 'zVSETAUTOCATALOG'), ('KMXQRPC', 'zVOPENCATALOG'),
      ('KMXQRPC', 'zVCLOSECATALOG'), ('KMXQRPC', 'zVDELETECATALOG'), ('KMXQRPC', 'zVADDFEATURE'),
      ('KMXQRPC', 'zVREMOVEFEATURE'), ('KMXQRPC', 'zVLISTFEATURES'), ('KMXQRPC', 'zVGETCATALOGINFO'),
      ('KMXQRPC', 'zVCATALOGIMAGE'), ('KMXQRPC', 'zVUNCATALOGIMAGE'), ('KMXQRPC', 'zVCATALOGCOLUMN'),
      ('KMXQRPC', 'zVREANALYZECATALOG'), ('KMXQRPC', 'zVDEBUG'),
      ('KMXQRPC', 'zVCREATESAMPLER'), ('KMXQRPC', 'zVDELETESAMPLER'), ('KMXQRPC', 'zVLISTSAMPLER'),
      ('KMXQRPC', 'zVGETSAMPLERINFO'), ('KMXQRPC', 'zVADDSAMPLE'), ('KMXQRPC', 'zVREMOVESAMPLE'),
      ('KMXQRPC', 'zVLISTSAMPLEIDS'), ('KMXQRPC', 'zVGETSAMPLE'),
      -- the redistribution of the image query catalogs (it checks SYSADM itself)
      ('KMXRDIST', '_dbRedistributeSP'),
      -- the database migration
      ('KMXMGRS', '_dbMigrateDatabaseSP')) AS v(lib, entry)
  LOOP
    EXECUTE format('CREATE OR REPLACE PROCEDURE rqlproc.%I(INOUT image bytea) LANGUAGE rqlc AS %L',
                   r.entry, 'external=' || r.lib || '!' || r.entry || ';style=SQLDA');
  END LOOP;
END
$$;
