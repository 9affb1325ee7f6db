-- 10_dialect_support.sql: server-side objects that the statements of the RQL dialect translator
-- (platform/rql/dialect) call: implicit schemas, distinct types, trigger and specific names, the
-- CURRENT SERVER register. Run in every new database by the database owner (a superuser: the
-- distinct types are built on the server's internal varchar functions). Safe to run again.
--
-- Names come in as values and reach dynamic SQL only through format('%I').

CREATE SCHEMA IF NOT EXISTS sysktx;
GRANT USAGE ON SCHEMA sysktx TO PUBLIC;
-- Schemas on every session's path take objects of their owner (and superusers) only: an object
-- there could stand in for a built-in in every other user's statements (see below).
REVOKE CREATE ON SCHEMA public, sysktx FROM PUBLIC;

-- Unqualified function and operator names resolve in sysktx after the user's schemas, and
-- before the server's own pg_catalog: the server takes an operator whose argument types match
-- exactly from the first schema of the path that has one, and pg_catalog, when the path does not
-- name it, is searched first. sysktx's blank-padded comparison of text with text (below) must win
-- over the server's exact one. None of sysktx's names is also a name of pg_catalog, apart from
-- these operators. New objects still go to the user's schema or public, the first on the path.
DO $$
BEGIN
  EXECUTE format('ALTER DATABASE %I SET search_path = "$user", public, sysktx, pg_catalog',
                 current_database());
END
$$;

-- Each login's own schema comes first on its path: the lower-case form of its authorization id,
-- which is where the dialect puts "BOB.T" (unquoted names fold to lower case), so that an
-- unqualified name and the name qualified with the authorization id are the same object. rql
-- user add sets it for the users it adds; here it is set, in this database, for the logins that
-- exist now (the instance's owner and creator, the request server's roles). The schema itself is
-- made on first use (rql_ensure_current_schema) and belongs to that user alone: nobody else may
-- make it or rename a schema to its name (rql_check_schema_name). One that another role holds
-- already (renamed into place before that was refused) would run that role's functions and
-- operators in the login's statements, and those of the login's SECURITY DEFINER functions: the
-- login's path then names neither it nor "$user", and the setup says so. The schema is left as it
-- is, for its owner or an administrator to drop or give away.
DO $$
DECLARE
  r record;
  held text;
BEGIN
  FOR r IN SELECT oid, rolname, rolsuper FROM pg_roles WHERE rolcanlogin AND rolname !~ '^pg_' LOOP
    held := NULL;
    SELECT format('"%s" of "%s"', n.nspname, o.rolname) INTO held
      FROM pg_namespace n JOIN pg_roles o ON o.oid = n.nspowner
     WHERE n.nspname IN (lower(r.rolname), r.rolname) AND o.oid <> r.oid AND NOT o.rolsuper
       AND (r.rolsuper OR NOT pg_has_role(r.oid, o.oid, 'USAGE'))
     LIMIT 1;
    IF held IS NULL THEN
      EXECUTE format('ALTER ROLE %I IN DATABASE %I SET search_path = %I, "$user", public, sysktx, pg_catalog',
                     r.rolname, current_database(), lower(r.rolname));
    ELSE
      RAISE WARNING 'the schema % is on the path of "%" in "%": its path starts with public instead', held,
        r.rolname, current_database();
      EXECUTE format('ALTER ROLE %I IN DATABASE %I SET search_path = public, sysktx, pg_catalog', r.rolname,
                     current_database());
    END IF;
  END LOOP;
END
$$;

-- The current schema (CURRENT SCHEMA, the schema of unqualified names): the first schema of the
-- session's path, whether it exists yet or not; "$user" is the session's authorization id. It
-- reads the caller's path, so it sets no path of its own and qualifies every name.
CREATE OR REPLACE FUNCTION sysktx.rql_current_schema_name() RETURNS text
LANGUAGE sql STABLE PARALLEL SAFE
AS $$
  SELECT CASE WHEN f IS NULL OR f = '' THEN pg_catalog.lower(session_user::text)
              WHEN f = '$user' THEN session_user::text ELSE f END
    FROM (SELECT (pg_catalog.parse_ident(pg_catalog.btrim(pg_catalog.split_part(
                    pg_catalog.current_setting('search_path'), ',', 1)), false))[1] AS f) p
$$;

CREATE OR REPLACE FUNCTION sysktx.rql_current_schema() RETURNS varchar(128)
LANGUAGE sql STABLE PARALLEL SAFE
AS $$ SELECT CAST(pg_catalog.upper(sysktx.rql_current_schema_name()) AS varchar(128)) $$;

-- CURRENT SERVER: the database name as RQL shows it.
CREATE OR REPLACE FUNCTION sysktx.rql_current_server() RETURNS varchar(18)
LANGUAGE sql STABLE PARALLEL SAFE
AS $$ SELECT CAST(upper(current_database()) AS varchar(18)) $$;

-- Schema names. The catalogue shows a schema by its name in upper case, and the dialect compares
-- names as RQL does, without their trailing blanks: two schemas whose names differ only in case or
-- in blanks at the end are one name to every look-up of the catalogue. So a schema is made (or
-- renamed, or given away) only under a name that is its own:
-- - no blank at either end (RQL cannot write such a name);
-- - a name equal to a role's but for case is that role's schema (the role's exact name is its
--   "$user" schema, the lower-case one the schema its sessions start their path with, where they
--   and its SECURITY DEFINER functions find functions and operators before pg_catalog's): it
--   belongs to that role, and is made for another owner only by whoever may act as that role;
-- - a name equal to another schema's but for case belongs to that schema's owner in the same
--   way: its tables would be shown as that owner's, and found by the extender's look-ups of them.
-- Whoever may act as the other role (itself, a member, a superuser) may make any of these.
-- name: the schema's name; owner_id: its owner; self: the schema itself (0 before it is made).
CREATE OR REPLACE FUNCTION sysktx.rql_check_schema_name(name text, owner_id oid, self oid) RETURNS void
LANGUAGE plpgsql STABLE SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  r record;
BEGIN
  IF name <> btrim(name, ' ') THEN
    RAISE EXCEPTION USING ERRCODE = 'invalid_name',
      MESSAGE = format('the schema name "%s" begins or ends with a blank', name);
  END IF;
  FOR r IN SELECT o.oid, o.rolname FROM pg_roles o WHERE upper(rtrim(o.rolname, ' ')) = upper(name) LOOP
    IF r.oid <> owner_id AND NOT pg_has_role(session_user, r.oid, 'USAGE') THEN
      RAISE EXCEPTION USING ERRCODE = 'insufficient_privilege',
        MESSAGE = format('no privilege to create schema "%s" of the user "%s"', upper(name), r.rolname);
    END IF;
  END LOOP;
  FOR r IN SELECT n.nspname, n.nspowner FROM pg_namespace n
            WHERE n.oid <> self AND upper(rtrim(n.nspname, ' ')) = upper(name) LOOP
    IF r.nspowner <> owner_id AND NOT pg_has_role(session_user, r.nspowner, 'USAGE') THEN
      RAISE EXCEPTION USING ERRCODE = 'duplicate_schema',
        MESSAGE = format('schema "%s" cannot be made: the schema "%s" of the user "%s" has the same name in '
                         'the catalog', name, r.nspname, pg_get_userbyid(r.nspowner));
    END IF;
  END LOOP;
END
$$;
REVOKE ALL ON FUNCTION sysktx.rql_check_schema_name(text, oid, oid) FROM PUBLIC;

-- A schema named in a CREATE that does not exist yet is created, as RQL creates schemas
-- implicitly, usable by everyone. Creating objects in it is left to its owner (and whom the owner
-- grants it): a schema open to every user would let anyone add an overload that captures other
-- users' calls of its functions. A schema named after a user (the role's name but for case)
-- belongs to that user, and is made only by whoever may act as that user; any other name belongs
-- to the user whose statement needs it; the names above are refused. rql user add refuses an
-- account whose schema another user already holds.
CREATE OR REPLACE FUNCTION sysktx.rql_ensure_schema(name text) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  owner_id oid;
BEGIN
  IF EXISTS (SELECT 1 FROM pg_namespace WHERE nspname = name) THEN
    RETURN;
  END IF;
  SELECT r.oid INTO owner_id FROM pg_roles r WHERE upper(rtrim(r.rolname, ' ')) = upper(name)
   ORDER BY r.rolname = name DESC, r.rolname = upper(name) DESC LIMIT 1;
  IF owner_id IS NULL THEN
    owner_id := (SELECT r.oid FROM pg_roles r WHERE r.rolname = session_user);
  ELSIF NOT pg_has_role(session_user, owner_id, 'USAGE') THEN
    RAISE EXCEPTION USING ERRCODE = 'insufficient_privilege',
      MESSAGE = format('no privilege to create schema "%s" of the user "%s"', upper(name),
                       pg_get_userbyid(owner_id));
  END IF;
  PERFORM sysktx.rql_check_schema_name(name, owner_id, 0);
  BEGIN
    EXECUTE format('CREATE SCHEMA %I AUTHORIZATION %I', name, pg_get_userbyid(owner_id));
    EXECUTE format('GRANT USAGE ON SCHEMA %I TO PUBLIC', name);
  EXCEPTION WHEN duplicate_schema THEN
    NULL;  -- made by another session meanwhile
  END;
END
$$;

-- A schema made by CREATE SCHEMA, in any of its forms and by whoever may make one, is usable by
-- everyone, as a schema made implicitly is (rql_ensure_schema): what a user may do there is said
-- by the rights on its objects. Nothing more is given: making objects in it stays its owner's.
-- A schema made, renamed or given to another owner (ALTER SCHEMA) keeps the rules of schema names
-- above, on every road to the server: else the statement is refused, and nobody's functions stand
-- in for another user's, nor its tables for another user's in the catalogue.
CREATE OR REPLACE FUNCTION sysktx.rql_schema_usage() RETURNS event_trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  r record;
BEGIN
  FOR r IN SELECT n.oid, n.nspname, n.nspowner, d.command_tag FROM pg_event_trigger_ddl_commands() d
             JOIN pg_namespace n ON n.oid = d.objid
            WHERE d.classid = 'pg_namespace'::regclass AND d.object_type = 'schema' AND NOT d.in_extension LOOP
    PERFORM sysktx.rql_check_schema_name(r.nspname, r.nspowner, r.oid);
    IF r.command_tag = 'CREATE SCHEMA' THEN
      EXECUTE format('GRANT USAGE ON SCHEMA %I TO PUBLIC', r.nspname);
    END IF;
  END LOOP;
END
$$;
REVOKE ALL ON FUNCTION sysktx.rql_schema_usage() FROM PUBLIC;
DROP EVENT TRIGGER IF EXISTS rql_schema_usage;
CREATE EVENT TRIGGER rql_schema_usage ON ddl_command_end
  WHEN TAG IN ('CREATE SCHEMA', 'ALTER SCHEMA')
  EXECUTE FUNCTION sysktx.rql_schema_usage();

-- The current schema exists before an unqualified CREATE puts an object in it.
CREATE OR REPLACE FUNCTION sysktx.rql_ensure_current_schema() RETURNS void
LANGUAGE sql
AS $$ SELECT sysktx.rql_ensure_schema(sysktx.rql_current_schema_name()) $$;

-- SET SCHEMA x: x becomes the current schema, first on the session's path. Function and operator
-- names resolve there before the server's built-ins, so a schema that belongs to another user
-- (not one the session can act as, nor the database's owner or a superuser) is refused: its
-- owner's functions would run in this session's statements. Such a schema's tables are reached
-- by their qualified names.
-- A procedure: the statement gives no result set.
CREATE OR REPLACE PROCEDURE sysktx.rql_set_schema(name text)
LANGUAGE plpgsql
AS $$
DECLARE
  owner_id oid;
BEGIN
  SELECT n.nspowner INTO owner_id FROM pg_catalog.pg_namespace n WHERE n.nspname = name;
  IF owner_id IS NOT NULL AND NOT pg_catalog.pg_has_role(session_user, owner_id, 'USAGE')
     AND NOT (SELECT r.rolsuper FROM pg_catalog.pg_roles r WHERE r.oid = owner_id)
     AND owner_id <> (SELECT d.datdba FROM pg_catalog.pg_database d
                       WHERE d.datname = pg_catalog.current_database()) THEN
    RAISE EXCEPTION USING ERRCODE = 'insufficient_privilege',
      MESSAGE = pg_catalog.format('SET SCHEMA %s: the schema belongs to the user "%s"; name its objects '
                                  'with the schema instead', pg_catalog.upper(name),
                                  pg_catalog.pg_get_userbyid(owner_id));
  END IF;
  PERFORM pg_catalog.set_config('search_path',
                                pg_catalog.format('%I, public, sysktx, pg_catalog', name), false);
END
$$;

-- The source type of each distinct type, as RQL declared it ('VARCHAR(250)'): the type itself
-- is a base type of its own and does not carry its length.
CREATE TABLE IF NOT EXISTS sysktx.distinct_types (
  typid oid PRIMARY KEY,
  source varchar(30) NOT NULL
);
GRANT SELECT ON sysktx.distinct_types TO PUBLIC;

-- The source type of a distinct type ('VARCHAR(250)'), or NULL for any other type.
CREATE OR REPLACE FUNCTION sysktx.rql_distinct_source(typ oid) RETURNS varchar(30)
LANGUAGE sql STABLE STRICT PARALLEL SAFE SET search_path = pg_catalog, pg_temp
AS $$ SELECT d.source FROM sysktx.distinct_types d JOIN pg_type t ON t.oid = d.typid WHERE d.typid = typ $$;

-- CREATE DISTINCT TYPE s.n AS VARCHAR(len) [WITH COMPARISONS]: a base type stored as varchar
-- (the server's varchar input and output functions), so that functions overloaded on several
-- distinct types resolve by the type of their argument even when other arguments are literals.
-- Casts to and from varchar and text keep every byte (trailing blanks too). With comparisons
-- the type gets = <> < <= > >= that compare as RQL compares strings (trailing blanks do not
-- count), with btree and hash operator classes. The operators live in sysktx, on every
-- session's path. The length is not enforced by the type.
CREATE OR REPLACE FUNCTION sysktx.rql_create_distinct_type(schema text, name text, len integer,
                                                           comparisons boolean) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp SET client_min_messages = warning
AS $$
DECLARE
  t text := format('%I.%I', schema, name);
  f text;
BEGIN
  IF NOT has_schema_privilege(session_user, schema, 'CREATE') THEN
    RAISE EXCEPTION USING ERRCODE = 'insufficient_privilege',
      MESSAGE = format('no privilege to create type "%s.%s"', upper(schema), upper(name));
  END IF;
  IF len < 1 OR len > 32672 THEN
    RAISE EXCEPTION USING ERRCODE = 'invalid_parameter_value',
      MESSAGE = format('length %s of distinct type "%s.%s" is out of range', len, upper(schema), upper(name));
  END IF;
  EXECUTE format('CREATE TYPE %s', t);  -- an existing type fails here: duplicate_object
  EXECUTE format('CREATE FUNCTION %I.%I(cstring, oid, integer) RETURNS %s LANGUAGE internal IMMUTABLE STRICT '
                 'PARALLEL SAFE AS %L', schema, name || '_in', t, 'varcharin');
  EXECUTE format('CREATE FUNCTION %I.%I(%s) RETURNS cstring LANGUAGE internal IMMUTABLE STRICT '
                 'PARALLEL SAFE AS %L', schema, name || '_out', t, 'varcharout');
  EXECUTE format('CREATE FUNCTION %I.%I(internal, oid, integer) RETURNS %s LANGUAGE internal IMMUTABLE STRICT '
                 'PARALLEL SAFE AS %L', schema, name || '_recv', t, 'varcharrecv');
  EXECUTE format('CREATE FUNCTION %I.%I(%s) RETURNS bytea LANGUAGE internal IMMUTABLE STRICT '
                 'PARALLEL SAFE AS %L', schema, name || '_send', t, 'varcharsend');
  EXECUTE format('CREATE TYPE %s (INPUT = %I.%I, OUTPUT = %I.%I, RECEIVE = %I.%I, SEND = %I.%I, '
                 'LIKE = varchar, COLLATABLE = true)', t, schema, name || '_in', schema, name || '_out',
                 schema, name || '_recv', schema, name || '_send');
  INSERT INTO sysktx.distinct_types (typid, source) VALUES (CAST(t AS regtype), format('VARCHAR(%s)', len))
    ON CONFLICT (typid) DO UPDATE SET source = EXCLUDED.source;  -- an oid reused after a drop
  EXECUTE format('CREATE CAST (%s AS varchar) WITHOUT FUNCTION AS ASSIGNMENT', t);
  EXECUTE format('CREATE CAST (%s AS text) WITHOUT FUNCTION AS ASSIGNMENT', t);
  EXECUTE format('CREATE CAST (varchar AS %s) WITHOUT FUNCTION AS ASSIGNMENT', t);
  EXECUTE format('CREATE CAST (text AS %s) WITHOUT FUNCTION AS ASSIGNMENT', t);
  IF comparisons THEN
    FOREACH f IN ARRAY ARRAY['eq:bpchareq', 'ne:bpcharne', 'lt:bpcharlt', 'le:bpcharle', 'gt:bpchargt',
                             'ge:bpcharge'] LOOP
      EXECUTE format('CREATE FUNCTION %I.%I(%s, %s) RETURNS boolean LANGUAGE internal IMMUTABLE STRICT '
                     'PARALLEL SAFE AS %L', schema, name || '_' || split_part(f, ':', 1), t, t, split_part(f, ':', 2));
    END LOOP;
    EXECUTE format('CREATE FUNCTION %I.%I(%s, %s) RETURNS integer LANGUAGE internal IMMUTABLE STRICT '
                   'PARALLEL SAFE AS %L', schema, name || '_cmp', t, t, 'bpcharcmp');
    EXECUTE format('CREATE FUNCTION %I.%I(%s) RETURNS integer LANGUAGE internal IMMUTABLE STRICT '
                   'PARALLEL SAFE AS %L', schema, name || '_hash', t, 'hashbpchar');
    EXECUTE format('CREATE OPERATOR sysktx.= (LEFTARG = %s, RIGHTARG = %s, FUNCTION = %I.%I, '
                   'COMMUTATOR = OPERATOR(sysktx.=), NEGATOR = OPERATOR(sysktx.<>), RESTRICT = eqsel, '
                   'JOIN = eqjoinsel, HASHES, MERGES)', t, t, schema, name || '_eq');
    EXECUTE format('CREATE OPERATOR sysktx.<> (LEFTARG = %s, RIGHTARG = %s, FUNCTION = %I.%I, '
                   'COMMUTATOR = OPERATOR(sysktx.<>), NEGATOR = OPERATOR(sysktx.=), RESTRICT = neqsel, '
                   'JOIN = neqjoinsel)', t, t, schema, name || '_ne');
    EXECUTE format('CREATE OPERATOR sysktx.< (LEFTARG = %s, RIGHTARG = %s, FUNCTION = %I.%I, '
                   'COMMUTATOR = OPERATOR(sysktx.>), NEGATOR = OPERATOR(sysktx.>=), RESTRICT = scalarltsel, '
                   'JOIN = scalarltjoinsel)', t, t, schema, name || '_lt');
    EXECUTE format('CREATE OPERATOR sysktx.<= (LEFTARG = %s, RIGHTARG = %s, FUNCTION = %I.%I, '
                   'COMMUTATOR = OPERATOR(sysktx.>=), NEGATOR = OPERATOR(sysktx.>), RESTRICT = scalarlesel, '
                   'JOIN = scalarlejoinsel)', t, t, schema, name || '_le');
    EXECUTE format('CREATE OPERATOR sysktx.> (LEFTARG = %s, RIGHTARG = %s, FUNCTION = %I.%I, '
                   'COMMUTATOR = OPERATOR(sysktx.<), NEGATOR = OPERATOR(sysktx.<=), RESTRICT = scalargtsel, '
                   'JOIN = scalargtjoinsel)', t, t, schema, name || '_gt');
    EXECUTE format('CREATE OPERATOR sysktx.>= (LEFTARG = %s, RIGHTARG = %s, FUNCTION = %I.%I, '
                   'COMMUTATOR = OPERATOR(sysktx.<=), NEGATOR = OPERATOR(sysktx.<), RESTRICT = scalargesel, '
                   'JOIN = scalargejoinsel)', t, t, schema, name || '_ge');
    EXECUTE format('CREATE OPERATOR CLASS %I.%I DEFAULT FOR TYPE %s USING btree AS '
                   'OPERATOR 1 sysktx.<, OPERATOR 2 sysktx.<=, OPERATOR 3 sysktx.=, OPERATOR 4 sysktx.>=, '
                   'OPERATOR 5 sysktx.>, FUNCTION 1 %I.%I(%s, %s)', schema, name || '_ops', t, schema,
                   name || '_cmp', t, t);
    EXECUTE format('CREATE OPERATOR CLASS %I.%I DEFAULT FOR TYPE %s USING hash AS '
                   'OPERATOR 1 sysktx.=, FUNCTION 1 %I.%I(%s)', schema, name || '_ops', t, schema,
                   name || '_hash', t);
  END IF;
END
$$;

-- Triggers: an RQL trigger is a trigger function named like the trigger, in the trigger's
-- schema, and a trigger of the same name on its table. Trigger names are unique per schema.
-- A trigger function whose table was dropped (the server drops the trigger with its table, as
-- RQL does, but keeps the function) no longer holds the name: it is removed here.
CREATE OR REPLACE FUNCTION sysktx.rql_check_trigger_name(schema text, name text) RETURNS void
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  f oid;
BEGIN
  SELECT p.oid INTO f FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace
   WHERE n.nspname = schema AND p.proname = name AND p.pronargs = 0
     AND p.prorettype = 'trigger'::regtype
     AND NOT EXISTS (SELECT 1 FROM pg_trigger t WHERE t.tgfoid = p.oid);
  IF f IS NOT NULL THEN
    EXECUTE format('DROP FUNCTION %s', CAST(f AS regprocedure));
  END IF;
  IF EXISTS (SELECT 1 FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace
             WHERE n.nspname = schema AND p.proname = name AND p.pronargs = 0) THEN
    RAISE EXCEPTION USING ERRCODE = 'duplicate_object',
      MESSAGE = format('trigger "%s.%s" already exists', upper(schema), upper(name));
  END IF;
END
$$;

-- The extender's triggers. The request server's role, the one member of the role TAVOSYS (no
-- login; it owns the extender's schema, made by rql db create), holds no privilege on the tables
-- of users beyond reading and writing them, yet the enable procedures put the column triggers on
-- them and take them off. It may do exactly that through the two SECURITY DEFINER functions
-- below, which only TAVOSYS may call: a trigger of the schema tavosys whose function is a trigger
-- function of that schema running with its owner's rights (SECURITY DEFINER), the owner being
-- TAVOSYS or a member that is no superuser. Such a trigger runs nothing with the rights of whoever
-- changes the table; its condition is tested inside the function for the same reason.
CREATE OR REPLACE FUNCTION sysktx.rql_acts_as_extender() RETURNS boolean
LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp
AS $$ SELECT EXISTS (SELECT 1 FROM pg_roles r WHERE r.rolname = 'TAVOSYS' AND pg_has_role(r.oid, 'MEMBER')) $$;

CREATE OR REPLACE FUNCTION sysktx.rql_check_extender_trigger(fn regprocedure) RETURNS void
LANGUAGE plpgsql STABLE SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace
                   JOIN pg_roles o ON o.oid = p.proowner
                  WHERE p.oid = fn AND n.nspname = 'tavosys' AND p.prorettype = 'trigger'::regtype
                    AND p.pronargs = 0 AND p.prosecdef AND NOT o.rolsuper
                    AND EXISTS (SELECT 1 FROM pg_roles x WHERE x.rolname = 'TAVOSYS'
                                  AND pg_has_role(o.oid, x.oid, 'MEMBER'))) THEN
    RAISE EXCEPTION USING ERRCODE = 'insufficient_privilege',
      MESSAGE = format('%s is not a trigger function of the extender', fn);
  END IF;
END
$$;

-- The statement that makes a trigger from its parts (names quoted here, nothing spliced).
CREATE OR REPLACE FUNCTION sysktx.rql_trigger_statement(name text, tab regclass, fn regprocedure, timing text,
                                                        event text, cols text[], each_row boolean,
                                                        old_table boolean, new_table boolean) RETURNS text
LANGUAGE plpgsql STABLE SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  s text;
BEGIN
  IF timing NOT IN ('BEFORE', 'AFTER') OR event NOT IN ('INSERT', 'UPDATE', 'DELETE') THEN
    RAISE EXCEPTION USING ERRCODE = 'syntax_error', MESSAGE = format('trigger %s %s', timing, event);
  END IF;
  s := format('CREATE TRIGGER %I %s %s', name, timing, event);
  IF cardinality(cols) > 0 THEN
    s := s || ' OF ' || (SELECT string_agg(format('%I', c), ', ' ORDER BY k) FROM unnest(cols) WITH ORDINALITY u(c, k));
  END IF;
  s := s || format(' ON %s', tab);
  IF old_table OR new_table THEN
    s := s || ' REFERENCING' || CASE WHEN old_table THEN ' OLD TABLE AS rql_old_rows' ELSE '' END
           || CASE WHEN new_table THEN ' NEW TABLE AS rql_new_rows' ELSE '' END;
  END IF;
  RETURN s || CASE WHEN each_row THEN ' FOR EACH ROW' ELSE ' FOR EACH STATEMENT' END
           || format(' EXECUTE FUNCTION %s', fn);
END
$$;

CREATE OR REPLACE FUNCTION sysktx.rql_create_extender_trigger(name text, tab regclass, fn regprocedure, timing text,
                                                              event text, cols text[], each_row boolean,
                                                              old_table boolean, new_table boolean) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
  IF NOT sysktx.rql_acts_as_extender() THEN
    RAISE EXCEPTION USING ERRCODE = 'insufficient_privilege', MESSAGE = format('no privilege to create triggers on %s', tab);
  END IF;
  PERFORM sysktx.rql_check_extender_trigger(fn);
  EXECUTE sysktx.rql_trigger_statement(name, tab, fn, timing, event, cols, each_row, old_table, new_table);
END
$$;

CREATE OR REPLACE FUNCTION sysktx.rql_drop_extender_trigger(trig name, tab regclass, fn regprocedure) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
  IF NOT sysktx.rql_acts_as_extender() THEN
    RAISE EXCEPTION USING ERRCODE = 'insufficient_privilege', MESSAGE = format('no privilege to drop triggers on %s', tab);
  END IF;
  PERFORM sysktx.rql_check_extender_trigger(fn);
  IF NOT EXISTS (SELECT 1 FROM pg_trigger t WHERE t.tgrelid = tab AND t.tgname = trig AND t.tgfoid = fn) THEN
    RAISE EXCEPTION USING ERRCODE = 'undefined_object', MESSAGE = format('trigger "%s" does not exist', upper(trig));
  END IF;
  EXECUTE format('DROP TRIGGER %I ON %s', trig, tab);
END
$$;

DO $$
BEGIN
  REVOKE ALL ON FUNCTION sysktx.rql_create_extender_trigger(text, regclass, regprocedure, text, text, text[], boolean,
                                                            boolean, boolean) FROM PUBLIC;
  REVOKE ALL ON FUNCTION sysktx.rql_drop_extender_trigger(name, regclass, regprocedure) FROM PUBLIC;
  IF EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = 'TAVOSYS') THEN
    GRANT EXECUTE ON FUNCTION sysktx.rql_create_extender_trigger(text, regclass, regprocedure, text, text, text[],
                                                                 boolean, boolean, boolean) TO "TAVOSYS";
    GRANT EXECUTE ON FUNCTION sysktx.rql_drop_extender_trigger(name, regclass, regprocedure) TO "TAVOSYS";
  END IF;
END
$$;

-- The staging tables of an extender (TAVOSYS.<extender>BASEIMPORT and <extender>ATTRIMPORT of an
-- extender recorded in TAVOSYS.EXTENDERINFO under the schema TAVOSYS) hold only transient rows:
-- an import's request-server connection stages a row and commits, the column triggers of the
-- same statement copy it into the logged metadata tables and DeleteData deletes it. Nothing a
-- committed row needs stays in them, so they are unlogged: their content is not written to the
-- write-ahead log a second time, and their commits (the staging and DeleteData's) do not wait
-- for a log flush. After a crash the server empties them; the statement that staged a row was
-- rolled back by the crash anyway. Their binary columns are stored without compression
-- (STORAGE EXTERNAL): the copy into the metadata table is where the server tries to compress a
-- value, once; a try on the staged value too costs a pass over the whole value, which for media
-- that do not compress (most video and audio) is thrown away.
CREATE OR REPLACE FUNCTION sysktx.rql_is_staging_table(rel oid) RETURNS boolean
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  found boolean;
BEGIN
  -- Only a table named like a staging table is looked up; a database whose extender tables
  -- are of an earlier release (no EXTENDERINFO, or one without these columns: the migration's
  -- starting point) has no staging table of this kind.
  IF (SELECT relname FROM pg_class WHERE oid = rel) !~ '(baseimport|attrimport)$'
     OR to_regclass('tavosys.extenderinfo') IS NULL THEN
    RETURN false;
  END IF;
  BEGIN
    EXECUTE 'SELECT EXISTS (SELECT 1 FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace, '
            '  tavosys.extenderinfo e WHERE c.oid = $1 AND c.relkind = ''r'' AND n.nspname = ''tavosys'' '
            '  AND upper(rtrim(e.extenderschema)) = ''TAVOSYS'' AND c.relname IN '
            '  (lower(rtrim(e.extendername)) || ''baseimport'', lower(rtrim(e.extendername)) || ''attrimport''))'
      INTO found USING rel;
  EXCEPTION WHEN undefined_column OR undefined_table THEN
    RETURN false;
  END;
  RETURN found;
END
$$;
REVOKE ALL ON FUNCTION sysktx.rql_is_staging_table(oid) FROM PUBLIC;

-- Makes a staging table unlogged and its binary columns stored without compression, where they
-- are not yet, and gives it the column STAGEDBY where it has none: who staged each row, the mark
-- of the staging statement that the extender's UDFs write with every row they stage (made by the
-- server module, platform/rql/host/staged.c; 40_staged_rows.sql). A table's own columns keep
-- their order; STAGEDBY comes after them.
CREATE OR REPLACE FUNCTION sysktx.rql_make_staging_table(rel oid) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  col name;
BEGIN
  IF (SELECT relpersistence FROM pg_class WHERE oid = rel) = 'p' THEN
    EXECUTE format('ALTER TABLE %s SET UNLOGGED', rel::regclass);
  END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = rel AND attname = 'stagedby' AND NOT attisdropped) THEN
    EXECUTE format('ALTER TABLE %s ADD COLUMN stagedby varchar(64)', rel::regclass);
  END IF;
  FOR col IN SELECT attname FROM pg_attribute WHERE attrelid = rel AND attnum > 0 AND NOT attisdropped
                AND atttypid = 'bytea'::regtype AND attstorage <> 'e' ORDER BY attnum LOOP
    EXECUTE format('ALTER TABLE %s ALTER COLUMN %I SET STORAGE EXTERNAL', rel::regclass, col);
  END LOOP;
END
$$;
REVOKE ALL ON FUNCTION sysktx.rql_make_staging_table(oid) FROM PUBLIC;

-- Everything made in the extender's schema belongs to the role TAVOSYS, whoever made it (the
-- request server's role through the enable procedures, an administrator on a direct connection
-- through the migration exports): each of them, and nobody else without a superuser, can then
-- drop it, and the extender's trigger functions run with the rights of TAVOSYS, never of a
-- superuser. The extender's staging tables are made unlogged, their binary columns stored
-- without compression, here (see above). The database enable makes an extender's staging tables
-- before it records the extender (each by a statement that commits by itself, so that no unit of
-- work that may be rolled back makes an unlogged table): a table of this schema named as a
-- staging table that the dialect made unlogged is one of them, recorded or not.
CREATE OR REPLACE FUNCTION sysktx.rql_give_to_extender() RETURNS event_trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  r record;
  ext oid := (SELECT oid FROM pg_roles WHERE rolname = 'TAVOSYS');
BEGIN
  FOR r IN SELECT d.classid, d.objid, d.object_type, d.object_identity FROM pg_event_trigger_ddl_commands() d
            WHERE d.schema_name = 'tavosys' AND NOT d.in_extension LOOP
    IF ext IS NULL THEN
      NULL;
    ELSIF r.classid = 'pg_class'::regclass AND r.object_type IN ('table', 'view')
       AND (SELECT relowner FROM pg_class WHERE oid = r.objid) <> ext THEN
      EXECUTE format('ALTER %s %s OWNER TO "TAVOSYS"', upper(r.object_type), r.object_identity);
    ELSIF r.classid = 'pg_proc'::regclass AND (SELECT proowner FROM pg_proc WHERE oid = r.objid) <> ext THEN
      EXECUTE format('ALTER ROUTINE %s OWNER TO "TAVOSYS"', r.object_identity);
    END IF;
    IF r.classid = 'pg_class'::regclass AND r.object_type = 'table'
       AND (sysktx.rql_is_staging_table(r.objid)
            OR EXISTS (SELECT 1 FROM pg_class c WHERE c.oid = r.objid AND c.relkind = 'r'
                         AND c.relpersistence = 'u' AND c.relname ~ '(baseimport|attrimport)$')) THEN
      PERFORM sysktx.rql_make_staging_table(r.objid);
    END IF;
  END LOOP;
END
$$;
REVOKE ALL ON FUNCTION sysktx.rql_give_to_extender() FROM PUBLIC;
DROP EVENT TRIGGER IF EXISTS rql_extender_objects;
CREATE EVENT TRIGGER rql_extender_objects ON ddl_command_end
  WHEN TAG IN ('CREATE TABLE', 'CREATE TABLE AS', 'SELECT INTO', 'CREATE VIEW', 'CREATE FUNCTION',
               'CREATE PROCEDURE')
  EXECUTE FUNCTION sysktx.rql_give_to_extender();

-- Staging tables of databases enabled before they were made unlogged become so when the setup
-- runs again (the next instance start with a new tool). A table still holding staged rows is
-- rewritten with them; values staged before keep their storage.
DO $$
DECLARE
  r record;
BEGIN
  FOR r IN SELECT c.oid FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
            WHERE n.nspname = 'tavosys' AND c.relkind = 'r' AND sysktx.rql_is_staging_table(c.oid) LOOP
    PERFORM sysktx.rql_make_staging_table(r.oid);
  END LOOP;
END
$$;

-- CREATE TRIGGER: made with the caller's rights (the server asks for the TRIGGER privilege on the
-- table), or as the extender's trigger (above) when the caller acts as TAVOSYS without it.
CREATE OR REPLACE FUNCTION sysktx.rql_create_trigger(name text, tab regclass, fn regprocedure, timing text,
                                                     event text, cols text[], each_row boolean,
                                                     old_table boolean, new_table boolean) RETURNS void
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
  IF NOT has_table_privilege(tab, 'TRIGGER') AND sysktx.rql_acts_as_extender() THEN
    PERFORM sysktx.rql_create_extender_trigger(name, tab, fn, timing, event, cols, each_row, old_table, new_table);
  ELSE
    EXECUTE sysktx.rql_trigger_statement(name, tab, fn, timing, event, cols, each_row, old_table, new_table);
  END IF;
END
$$;

-- DROP TRIGGER [s.]n: the trigger on its table (the owner of the table drops it, or the extender
-- its own trigger), then its function.
CREATE OR REPLACE FUNCTION sysktx.rql_drop_trigger(schema text, name text) RETURNS void
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  f oid;
  r record;
BEGIN
  SELECT p.oid INTO f FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace
   WHERE n.nspname = schema AND p.proname = name AND p.pronargs = 0
     AND p.prorettype = 'trigger'::regtype;
  IF f IS NULL THEN
    RAISE EXCEPTION USING ERRCODE = 'undefined_object',
      MESSAGE = format('trigger "%s.%s" does not exist', upper(schema), upper(name));
  END IF;
  FOR r IN SELECT t.tgname, t.tgrelid, c.relowner FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid
            WHERE t.tgfoid = f LOOP
    IF NOT pg_has_role(r.relowner, 'USAGE') AND sysktx.rql_acts_as_extender() THEN
      PERFORM sysktx.rql_drop_extender_trigger(r.tgname, r.tgrelid::regclass, f::regprocedure);
    ELSE
      EXECUTE format('DROP TRIGGER %I ON %s', r.tgname, r.tgrelid::regclass);
    END IF;
  END LOOP;
  EXECUTE format('DROP FUNCTION %s', f::regprocedure);
END
$$;

-- The extender's trigger functions (those of the schema TAVOSYS, SECURITY DEFINER of the role
-- TAVOSYS, which the dialect makes with this path) run with the extender's fixed path of trusted
-- schemas, whatever the path of the session that made them: those made before had their maker's,
-- the request server's, whose first schema another user could make. Their path is set here.
DO $$
DECLARE
  f record;
BEGIN
  FOR f IN SELECT CAST(p.oid AS regprocedure) AS fn FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace
            WHERE n.nspname = 'tavosys' AND p.prorettype = 'trigger'::regtype
              AND p.prolang = (SELECT l.oid FROM pg_language l WHERE l.lanname = 'plpgsql')
              AND NOT coalesce('search_path=tavosys, sysktx, pg_catalog, pg_temp' = ANY (p.proconfig), false) LOOP
    EXECUTE format('ALTER FUNCTION %s SET search_path = tavosys, sysktx, pg_catalog, pg_temp', f.fn);
  END LOOP;
END
$$;

-- A trigger function the dialect made (an RQL trigger: SECURITY DEFINER, its RQL text as its
-- comment) runs its action with its creator's rights, so only its creator may make a trigger of
-- it: another user's trigger of it on a table of her own would run that action for rows the
-- creator never saw. The dialect takes PUBLIC's EXECUTE as it makes one (firing a trigger asks no
-- privilege on its function); those made before lose it here.
DO $$
DECLARE
  f record;
BEGIN
  FOR f IN SELECT CAST(p.oid AS regprocedure) AS fn FROM pg_proc p
            WHERE p.prorettype = 'trigger'::regtype AND p.prosecdef
              AND p.prolang = (SELECT l.oid FROM pg_language l WHERE l.lanname = 'plpgsql')
              AND obj_description(p.oid, 'pg_proc') ~* '^\s*create\s+trigger\s'
              AND (p.proacl IS NULL OR EXISTS (SELECT 1 FROM aclexplode(p.proacl) a WHERE a.grantee = 0)) LOOP
    EXECUTE format('REVOKE ALL ON FUNCTION %s FROM PUBLIC', f.fn);
  END LOOP;
END
$$;

-- External routines (language rqlc) keep their RQL options in their source text as
-- "key=value" fields joined by ';'; the specific name is the field "specific".
CREATE OR REPLACE FUNCTION sysktx.rql_routine_option(src text, key text) RETURNS text
LANGUAGE sql IMMUTABLE PARALLEL SAFE
AS $$ SELECT substring(src FROM '(?:^|;)' || key || '=([^;]*)') $$;

CREATE OR REPLACE FUNCTION sysktx.rql_specific_functions(schema text, specific text) RETURNS SETOF regprocedure
LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp
AS $$
  SELECT CAST(p.oid AS regprocedure) FROM pg_proc p
    JOIN pg_namespace n ON n.oid = p.pronamespace
    JOIN pg_language l ON l.oid = p.prolang
   WHERE n.nspname = schema AND l.lanname = 'rqlc'
     AND sysktx.rql_routine_option(p.prosrc, 'specific') = specific
$$;

CREATE OR REPLACE FUNCTION sysktx.rql_specific_function(schema text, specific text) RETURNS regprocedure
LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp
AS $$ SELECT f FROM sysktx.rql_specific_functions(schema, specific) f LIMIT 1 $$;

-- Run right after a CREATE FUNCTION with a specific name, in its transaction: the name may be
-- carried by that function only.
CREATE OR REPLACE FUNCTION sysktx.rql_check_specific_name(schema text, specific text) RETURNS void
LANGUAGE plpgsql STABLE SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
  IF (SELECT count(*) FROM sysktx.rql_specific_functions(schema, specific)) > 1 THEN
    -- RQ456: the call-level interface reports it as RQL's SQLCODE -456 with SQLSTATE 42710.
    RAISE EXCEPTION USING ERRCODE = 'RQ456',
      MESSAGE = format('specific name "%s.%s" already exists', upper(schema), specific);
  END IF;
END
$$;

CREATE OR REPLACE FUNCTION sysktx.rql_drop_specific_function(schema text, specific text) RETURNS void
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  f regprocedure := sysktx.rql_specific_function(schema, specific);
  trig text;
BEGIN
  IF f IS NULL THEN
    RAISE EXCEPTION USING ERRCODE = 'undefined_object',
      MESSAGE = format('specific function "%s.%s" does not exist', upper(schema), specific);
  END IF;
  -- A trigger whose action calls the function (sysktx.trigger_calls, 12_dialect_functions.sql).
  IF to_regclass('sysktx.trigger_calls') IS NOT NULL THEN
    EXECUTE 'SELECT min(t.tgname) FROM sysktx.trigger_calls c JOIN pg_trigger t ON t.tgfoid = c.trigger_fn '
            'WHERE c.callee_fn = $2 OR (c.callee_fn IS NULL AND c.callee = $1)'
       INTO trig USING schema || '.' || (SELECT p.proname FROM pg_proc p WHERE p.oid = f), CAST(f AS oid);
    IF trig IS NOT NULL THEN
      RAISE EXCEPTION USING ERRCODE = 'dependent_objects_still_exist',
        MESSAGE = format('specific function "%s.%s" is called by the trigger "%s"', upper(schema), specific,
                         upper(trig));
    END IF;
  END IF;
  EXECUTE format('DROP FUNCTION %s', f);  -- still referenced: dependent_objects_still_exist
END
$$;


-- Blank-padded equality of varying strings, as RQL compares them: a name recorded blank-padded
-- ('PIC' and 15 blanks) equals the same name written without the blanks. Only varchar with
-- varchar (literals and parameters included); with text on one side, and for the ordering
-- operators, the server resolves to text with text (below). The server does not use an index
-- on a varchar column for this operator.
CREATE OR REPLACE FUNCTION sysktx.rql_varchar_eq(varchar, varchar) RETURNS boolean
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT rtrim($1, ' ') = rtrim($2, ' ') $$;
CREATE OR REPLACE FUNCTION sysktx.rql_varchar_ne(varchar, varchar) RETURNS boolean
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT rtrim($1, ' ') <> rtrim($2, ' ') $$;
DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_operator o JOIN pg_namespace n ON n.oid = o.oprnamespace
                  WHERE n.nspname = 'sysktx' AND o.oprname = '=' AND o.oprleft = 'varchar'::regtype
                    AND o.oprright = 'varchar'::regtype) THEN
    CREATE OPERATOR sysktx.= (LEFTARG = varchar, RIGHTARG = varchar, FUNCTION = sysktx.rql_varchar_eq,
      COMMUTATOR = OPERATOR(sysktx.=), NEGATOR = OPERATOR(sysktx.<>), RESTRICT = eqsel, JOIN = eqjoinsel);
    CREATE OPERATOR sysktx.<> (LEFTARG = varchar, RIGHTARG = varchar, FUNCTION = sysktx.rql_varchar_ne,
      COMMUTATOR = OPERATOR(sysktx.<>), NEGATOR = OPERATOR(sysktx.=), RESTRICT = neqsel, JOIN = neqjoinsel);
  END IF;
END
$$;

-- Blank-padded comparison of text with text: two literals ('PUBLIC' = 'PUBLIC  ', which the
-- server types as text), parameters, concatenations and SUBSTR results, and with them varchar
-- and char values (the server resolves a comparison of text with varchar or char to text with
-- text). The server's fixed-length character functions compare without the trailing blanks of
-- either side, as RQL compares; text is stored as they expect it. The operators stand in for
-- pg_catalog's of the same types because sysktx comes first on the path. Their btree and hash
-- operator classes (not the type's default: indexes, ORDER BY, GROUP BY and DISTINCT keep the
-- server's exact order and equality) let the planner hash, merge and sort for them; LIKE is
-- another operator and stays exact.
CREATE OR REPLACE FUNCTION sysktx.rql_text_eq(text, text) RETURNS boolean
LANGUAGE internal IMMUTABLE STRICT PARALLEL SAFE AS 'bpchareq';
CREATE OR REPLACE FUNCTION sysktx.rql_text_ne(text, text) RETURNS boolean
LANGUAGE internal IMMUTABLE STRICT PARALLEL SAFE AS 'bpcharne';
CREATE OR REPLACE FUNCTION sysktx.rql_text_lt(text, text) RETURNS boolean
LANGUAGE internal IMMUTABLE STRICT PARALLEL SAFE AS 'bpcharlt';
CREATE OR REPLACE FUNCTION sysktx.rql_text_le(text, text) RETURNS boolean
LANGUAGE internal IMMUTABLE STRICT PARALLEL SAFE AS 'bpcharle';
CREATE OR REPLACE FUNCTION sysktx.rql_text_gt(text, text) RETURNS boolean
LANGUAGE internal IMMUTABLE STRICT PARALLEL SAFE AS 'bpchargt';
CREATE OR REPLACE FUNCTION sysktx.rql_text_ge(text, text) RETURNS boolean
LANGUAGE internal IMMUTABLE STRICT PARALLEL SAFE AS 'bpcharge';
CREATE OR REPLACE FUNCTION sysktx.rql_text_cmp(text, text) RETURNS integer
LANGUAGE internal IMMUTABLE STRICT PARALLEL SAFE AS 'bpcharcmp';
CREATE OR REPLACE FUNCTION sysktx.rql_text_hash(text) RETURNS integer
LANGUAGE internal IMMUTABLE STRICT PARALLEL SAFE AS 'hashbpchar';
DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_operator o JOIN pg_namespace n ON n.oid = o.oprnamespace
                  WHERE n.nspname = 'sysktx' AND o.oprname = '=' AND o.oprleft = 'text'::regtype
                    AND o.oprright = 'text'::regtype) THEN
    CREATE OPERATOR sysktx.= (LEFTARG = text, RIGHTARG = text, FUNCTION = sysktx.rql_text_eq,
      COMMUTATOR = OPERATOR(sysktx.=), NEGATOR = OPERATOR(sysktx.<>), RESTRICT = eqsel, JOIN = eqjoinsel,
      HASHES, MERGES);
    CREATE OPERATOR sysktx.<> (LEFTARG = text, RIGHTARG = text, FUNCTION = sysktx.rql_text_ne,
      COMMUTATOR = OPERATOR(sysktx.<>), NEGATOR = OPERATOR(sysktx.=), RESTRICT = neqsel, JOIN = neqjoinsel);
    CREATE OPERATOR sysktx.< (LEFTARG = text, RIGHTARG = text, FUNCTION = sysktx.rql_text_lt,
      COMMUTATOR = OPERATOR(sysktx.>), NEGATOR = OPERATOR(sysktx.>=), RESTRICT = scalarltsel,
      JOIN = scalarltjoinsel);
    CREATE OPERATOR sysktx.<= (LEFTARG = text, RIGHTARG = text, FUNCTION = sysktx.rql_text_le,
      COMMUTATOR = OPERATOR(sysktx.>=), NEGATOR = OPERATOR(sysktx.>), RESTRICT = scalarlesel,
      JOIN = scalarlejoinsel);
    CREATE OPERATOR sysktx.> (LEFTARG = text, RIGHTARG = text, FUNCTION = sysktx.rql_text_gt,
      COMMUTATOR = OPERATOR(sysktx.<), NEGATOR = OPERATOR(sysktx.<=), RESTRICT = scalargtsel,
      JOIN = scalargtjoinsel);
    CREATE OPERATOR sysktx.>= (LEFTARG = text, RIGHTARG = text, FUNCTION = sysktx.rql_text_ge,
      COMMUTATOR = OPERATOR(sysktx.<=), NEGATOR = OPERATOR(sysktx.<), RESTRICT = scalargesel,
      JOIN = scalargejoinsel);
    CREATE OPERATOR CLASS sysktx.rql_text_padded_ops FOR TYPE text USING btree AS
      OPERATOR 1 sysktx.<, OPERATOR 2 sysktx.<=, OPERATOR 3 sysktx.=, OPERATOR 4 sysktx.>=,
      OPERATOR 5 sysktx.>, FUNCTION 1 sysktx.rql_text_cmp(text, text);
    CREATE OPERATOR CLASS sysktx.rql_text_padded_ops FOR TYPE text USING hash AS
      OPERATOR 1 sysktx.=, FUNCTION 1 sysktx.rql_text_hash(text);
  END IF;
END
$$;
