-- 40_staged_rows.sql (owned by the extender's staged rows, platform/rql/host/staged.c): whose the
-- rows in the extender's staging tables are, and the check of the identity a row of an enabled
-- column keeps.
--
-- An import or change UDF stages the rows of its value in TAVOSYS.<extender>BASEIMPORT and
-- <extender>ATTRIMPORT under an identity, through the request server, which commits them at once
-- while the user's statement still runs; the column's triggers (functions of TAVOSYS, run with
-- its rights) move them into the table's metadata at the end of the statement. Those rows belong
-- to the user and the statement that staged them, and the backend that ran the UDF alone knows
-- both (it noted them: sqludf_staged_note). Each staged row carries the mark of its staging
-- statement in its column STAGEDBY (sqludf_staged_mark; the column is the dialect's,
-- 10_dialect_support.sql), written by the extender's UDFs only. So:
-- - every read of a staging table in a column trigger takes only the rows the current statement of
--   its own session staged for the user it acts for, carrying that statement's mark
--   (rql_staged_here with the row's STAGEDBY, written into the trigger texts by the enable core,
--   base/benbl_triggers.cpp; the triggers of columns enabled before get it here). That decision
--   lies in the extender's own trigger functions, in DeleteData and in the changes' clearing of
--   what they left (only rows of their own mark or transaction, or whose transaction has ended:
--   rql_stager_gone), where no trigger, rule or setting of a table's owner reaches it: a user who
--   disables or drops a trigger of her column, or adds one of her own, or stages under another's
--   identity, moves, reads or removes only rows she staged herself;
-- - nobody but the extender may make a trigger of another table's function of the extender
--   (PUBLIC's EXECUTE on them is taken): fired from a user's own table, such a function would
--   change the metadata of the table it was made for;
-- - the identity check of a column keeps an import's identity in a row only once, for the
--   statement and user that staged it (rql_claim_staged), with no list a user could write.
-- Safe to run again.

-- The questions of the backend's record (C functions of the module rqlhost). Where the module
-- cannot be loaded they are missing, and no trigger of the extender reads a staged row.
DO $$
BEGIN
  CREATE OR REPLACE FUNCTION sysktx.rql_staged_here(text, text, text) RETURNS boolean
    AS 'rqlhost', 'rql_staged_here' LANGUAGE C VOLATILE;
  CREATE OR REPLACE FUNCTION sysktx.rql_claim_staged(text, text) RETURNS boolean
    AS 'rqlhost', 'rql_claim_staged' LANGUAGE C VOLATILE;
  -- Whether the transaction that staged a row of this mark has ended (the request server's sweep
  -- and the changes ask it of rows they would remove). It tells no more than pg_locks does.
  CREATE OR REPLACE FUNCTION sysktx.rql_stager_gone(text) RETURNS boolean
    AS 'rqlhost', 'rql_stager_gone' LANGUAGE C VOLATILE;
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

-- The trigger functions of the extender: each read of a staging table ("FROM
-- TAVOSYS.<extender>BASEIMPORT WHERE ...", also ATTRIMPORT) gets the predicate that limits it to
-- the rows its session's statement staged with its own mark, where it has none yet or has the one
-- of before, without the mark; a copy's move of the whole staged row ("INSERT INTO <metadata table>
-- SELECT * FROM TAVOSYS.<extender>BASEIMPORT") names the staging table's columns but STAGEDBY, in
-- their order (the metadata table has the same columns, STAGEDBY aside); and PUBLIC's EXECUTE goes.
DO $$
DECLARE
  f record;
  t record;
  def text;
  was text;
BEGIN
  FOR f IN SELECT p.oid, p.prosrc,
                  p.proacl IS NULL OR EXISTS (SELECT 1 FROM aclexplode(p.proacl) a WHERE a.grantee = 0) AS public
             FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace
            WHERE n.nspname = 'tavosys' AND p.prorettype = 'trigger'::regtype
              AND p.prolang = (SELECT l.oid FROM pg_language l WHERE l.lanname = 'plpgsql') LOOP
    IF f.public THEN
      EXECUTE format('REVOKE ALL ON FUNCTION %s FROM PUBLIC', f.oid::regprocedure);
    END IF;
    CONTINUE WHEN f.prosrc !~* 'IMPORT\s+WHERE';
    def := pg_get_functiondef(f.oid);
    was := def;
    -- The predicate of before, without the row's mark, gets it.
    def := regexp_replace(def, '(RQL_STAGED_HERE\(''\w+'',\s*CAST\(IDENTITY AS VARCHAR\(33\)\))\)', '\1, STAGEDBY)', 'gi');
    -- A read with no predicate gets it.
    IF def !~* 'rql_staged_here' THEN
      def := regexp_replace(def, '(FROM\s+TAVOSYS\.)(\w+?)(BASEIMPORT|ATTRIMPORT)(\s+WHERE\s+)',
                            '\1\2\3\4SYSKTX.RQL_STAGED_HERE(''\2'', CAST(IDENTITY AS VARCHAR(33)), STAGEDBY) AND ', 'gi');
    END IF;
    FOR t IN SELECT c.relname,
                    string_agg(quote_ident(a.attname), ',' ORDER BY a.attnum) AS cols
               FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
               JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped
                                   AND a.attname <> 'stagedby'
              WHERE n.nspname = 'tavosys' AND c.relkind = 'r' AND c.relname ~ '^\w+(baseimport|attrimport)$'
              GROUP BY c.relname LOOP
      def := regexp_replace(def, 'SELECT\s+\*\s+(FROM\s+TAVOSYS\.' || t.relname || '\s)',
                            'SELECT ' || t.cols || ' \1', 'gi');
    END LOOP;
    IF def <> was THEN
      EXECUTE def;
    END IF;
  END LOOP;
END
$$;
-- The predicate of before, without the row's mark: no trigger function reads it any more.
DROP FUNCTION IF EXISTS sysktx.rql_staged_here(text, text);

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
