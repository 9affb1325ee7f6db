-- 40_staged_rows.sql (owned by the extender's staged rows, platform/rql/host/staged.c): whose the
-- rows in the extender's staging tables are, and the check of the identity a row of an enabled
-- column keeps.
--
-- An import or change UDF stages the rows of its value in TAVOSYS.<extender>BASEIMPORT and
-- <extender>ATTRIMPORT under an identity, through the request server, which commits them at once
-- while the user's statement still runs; the column's triggers (functions of TAVOSYS, run with
-- its rights) move them into the table's metadata at the end of the statement. Those rows belong
-- to the user and the statement that staged them, and the backend that ran the UDF alone knows
-- both (it noted them: sqludf_staged_note). So:
-- - the staging tables belong to the role KMXSTAGE (no login; its only member is the request
--   server's role KMXSRV, which stages, removes and sweeps them for every session), and TAVOSYS,
--   whose trigger functions read them in users' sessions, only reads them, through the row
--   policy rql_staged_here: it sees the rows the current statement of its own session staged
--   for the user it acts for, and nothing else. No trigger, rule or setting of a table's owner
--   reaches that decision: a user who disables or drops a trigger of her column, or adds one of
--   her own, moves or reads only rows she staged herself (a user who turns row_security off gets
--   an error instead of rows);
-- - the identity check of a column keeps an import's identity in a row only once, for the
--   statement and user that staged it (rql_claim_staged), with no list a user could write.
-- Safe to run again: the staging tables of databases set up before get the owner and the policy
-- when the setup runs again (the next instance start with a new tool).

-- The questions of the backend's record (C functions of the module rqlhost). Where the module
-- cannot be loaded they are missing, and the staging tables admit no row to TAVOSYS at all.
DO $$
BEGIN
  CREATE OR REPLACE FUNCTION sysktx.rql_staged_here(text, text) RETURNS boolean
    AS 'rqlhost', 'rql_staged_here' LANGUAGE C VOLATILE;
  CREATE OR REPLACE FUNCTION sysktx.rql_claim_staged(text, text) RETURNS boolean
    AS 'rqlhost', 'rql_claim_staged' LANGUAGE C VOLATILE;
  -- A claim marks an identity kept: only the extender's identity check makes one.
  REVOKE ALL ON FUNCTION sysktx.rql_claim_staged(text, text) FROM PUBLIC;
  IF EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = 'TAVOSYS') THEN
    GRANT EXECUTE ON FUNCTION sysktx.rql_claim_staged(text, text) TO "TAVOSYS";
  END IF;
EXCEPTION WHEN undefined_file OR undefined_function THEN
  RAISE WARNING 'the server module rqlhost cannot be loaded (%): staged rows are kept from every trigger',
    SQLERRM;
END
$$;

-- Gives the staging table rel to KMXSTAGE, lets TAVOSYS read it, and puts on it the row policy that
-- shows TAVOSYS only the rows its session's current statement staged.
CREATE OR REPLACE FUNCTION sysktx.rql_guard_staging_table(rel oid) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  t regclass := rel::regclass;
  stage oid := (SELECT oid FROM pg_roles WHERE rolname = 'KMXSTAGE');
  ext text := (SELECT upper(regexp_replace(relname, '(baseimport|attrimport)$', '')) FROM pg_class
                WHERE oid = rel);
BEGIN
  IF stage IS NOT NULL AND (SELECT relowner FROM pg_class WHERE oid = rel) <> stage THEN
    EXECUTE format('ALTER TABLE %s OWNER TO "KMXSTAGE"', t);
  END IF;
  IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'TAVOSYS') THEN
    EXECUTE format('GRANT SELECT ON %s TO "TAVOSYS"', t);
  END IF;
  EXECUTE format('ALTER TABLE %s ENABLE ROW LEVEL SECURITY', t);
  IF to_regprocedure('sysktx.rql_staged_here(text, text)') IS NOT NULL
     AND NOT EXISTS (SELECT 1 FROM pg_policy WHERE polrelid = rel AND polname = 'rql_staged_here') THEN
    EXECUTE format('CREATE POLICY rql_staged_here ON %s USING '
                   '(sysktx.rql_staged_here(%L, CAST(identity AS pg_catalog.text)))', t, ext);
  END IF;
END
$$;
REVOKE ALL ON FUNCTION sysktx.rql_guard_staging_table(oid) FROM PUBLIC;

-- A staging table is one of an extender recorded in TAVOSYS.EXTENDERINFO, or, while the database
-- enable makes them before it records the extender, an unlogged table of the schema named so.
CREATE OR REPLACE FUNCTION sysktx.rql_guard_staging_tables() RETURNS event_trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  r record;
BEGIN
  FOR r IN SELECT d.objid FROM pg_event_trigger_ddl_commands() d
            WHERE d.schema_name = 'tavosys' AND NOT d.in_extension AND d.classid = 'pg_class'::regclass
              AND d.object_type = 'table' LOOP
    IF sysktx.rql_is_staging_table(r.objid)
       OR EXISTS (SELECT 1 FROM pg_class c WHERE c.oid = r.objid AND c.relkind = 'r'
                    AND c.relpersistence = 'u' AND c.relname ~ '(baseimport|attrimport)$') THEN
      PERFORM sysktx.rql_guard_staging_table(r.objid);
    END IF;
  END LOOP;
END
$$;
REVOKE ALL ON FUNCTION sysktx.rql_guard_staging_tables() FROM PUBLIC;
-- Fires after rql_extender_objects (10_dialect_support.sql), which gives the table to TAVOSYS
-- first: event triggers of one event fire in the order of their names.
DROP EVENT TRIGGER IF EXISTS rql_staged_rows;
CREATE EVENT TRIGGER rql_staged_rows ON ddl_command_end
  WHEN TAG IN ('CREATE TABLE', 'CREATE TABLE AS', 'SELECT INTO')
  EXECUTE FUNCTION sysktx.rql_guard_staging_tables();

DO $$
DECLARE
  r record;
BEGIN
  FOR r IN SELECT c.oid FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
            WHERE n.nspname = 'tavosys' AND c.relkind = 'r' AND sysktx.rql_is_staging_table(c.oid) LOOP
    PERFORM sysktx.rql_guard_staging_table(r.oid);
  END LOOP;
END
$$;

-- The identity check of an enabled column: the trigger RQL_IDENTITY_<column> that the layer puts
-- on the user's table with the column's rights (platform/rql/instance/request_server.cpp). A row of
-- an enabled column holds an identity (the first 33 characters of its handle) that is its own:
-- the column's triggers keep the identity of a value stored with the kind letter of an import
-- ('I', character 33: they move the import's staged rows into the metadata tables under it) and
-- the first 32 characters of one stored by an UPDATE with the kind letter of an in-place change
-- ('F' comment, 'C' content, 'R' replacement, 'T' thumbnail), and the column's delete trigger
-- removes the metadata rows of every deleted row's identity. A user who may insert rows beside
-- another's (the upload table of query examples, a table granted to several users and limited by
-- row-level policies) could otherwise store the other's identity in a row of her own, and with
-- it be served the other's object by every check that looks for a row of that identity she sees,
-- and delete the other's metadata with her row.
--
-- So a value is kept only
-- - with the kind letter of an import: when this session's current statement staged that import
--   (its first 14 characters and 19 blanks) for the user it acts for, and no other row has kept it
--   (rql_claim_staged: one import stored in two rows by one statement, a subquery or a common
--   table expression read twice, would give both one identity, and the delete of either would take
--   the other's metadata; a statement that fails gives back what it kept);
-- - with the kind letter of an in-place change: when the UPDATE's old value has the same first 32
--   characters (the row's own identity).
-- Any other such value gets a kind letter no handle carries ('?'), which the column's own check
-- that fires after this guard (trigger A for an insert, G for an update) refuses with the column's
-- handle-not-valid error, 38610. Other values (a copy, whose triggers give it a new identity,
-- NULL) pass untouched.
--
-- The guard fires before the column's triggers: triggers of one event fire in the order of their
-- names, and its name begins with upper-case letters, before the lower-case names of the column's
-- triggers (the extender's name, then the stamp). Its arguments are the column and the extender's
-- staged base table (<extender>baseimport). Its function runs with the rights of TAVOSYS.
CREATE OR REPLACE FUNCTION sysktx.rql_check_identity() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  col text := pg_catalog.lower(TG_ARGV[0]);
  ext text := pg_catalog.regexp_replace(TG_ARGV[1], 'baseimport$', '');
  v text;
  o text;
  kind text;
  own boolean := false;
BEGIN
  EXECUTE pg_catalog.format('SELECT CAST(($1).%I AS pg_catalog.text)', col) INTO v USING NEW;
  kind := pg_catalog.substr(v, 33, 1);
  IF kind OPERATOR(pg_catalog.=) 'I' THEN
    own := COALESCE(sysktx.rql_claim_staged(ext, pg_catalog.left(v, 14)), false);
  ELSIF TG_OP OPERATOR(pg_catalog.=) 'UPDATE' AND kind IN ('F', 'C', 'R', 'T') THEN
    EXECUTE pg_catalog.format('SELECT CAST(($1).%I AS pg_catalog.text)', col) INTO o USING OLD;
    own := pg_catalog.left(o, 32) OPERATOR(pg_catalog.=) pg_catalog.left(v, 32);
  ELSE
    RETURN NEW;
  END IF;
  IF own THEN
    RETURN NEW;
  END IF;
  RETURN pg_catalog.jsonb_populate_record(NEW, pg_catalog.jsonb_build_object(col,
    pg_catalog.overlay(v, '?', 33, 1)));
END
$$;
REVOKE ALL ON FUNCTION sysktx.rql_check_identity() FROM PUBLIC;
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = 'TAVOSYS') THEN
    ALTER FUNCTION sysktx.rql_check_identity() OWNER TO "TAVOSYS";
  END IF;
END
$$;
