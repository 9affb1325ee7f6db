-- 15_partitioning.sql: partitioning of an RQL database: node groups with their partition maps,
-- each table's node group and partitioning key, the node group of each table space, and the SQL
-- functions PARTITION and NODENUMBER. Run in every new database by its creator (a superuser),
-- before 20_catalog.sql, whose views SYSCAT.NODEGROUPDEF and SYSCAT.TABLESPACES read these
-- tables. Safe to run again.
--
-- All nodes of an instance share this one server: rows never move. A node group's map sends
-- each of the 4096 partitions to a node, so that PARTITION and NODENUMBER answer as a
-- partitioned database manager would; "rql nodegroup redistribute" rewrites a map.

CREATE SCHEMA IF NOT EXISTS sysktx;
GRANT USAGE ON SCHEMA sysktx TO PUBLIC;

-- ---- node groups ----
-- pmap[p + 1] is the node of partition p (0 .. 4095).
CREATE TABLE IF NOT EXISTS sysktx.nodegroups (
  ngname varchar(18) PRIMARY KEY,
  pmap smallint[] NOT NULL CHECK (cardinality(pmap) = 4096 AND array_position(pmap, NULL) IS NULL)
);
-- The nodes of each group (a node may be in a group and hold no partition, as after adding it).
CREATE TABLE IF NOT EXISTS sysktx.nodegroup_nodes (
  ngname varchar(18) NOT NULL REFERENCES sysktx.nodegroups ON DELETE CASCADE,
  nodenum smallint NOT NULL CHECK (nodenum BETWEEN 0 AND 999),
  PRIMARY KEY (ngname, nodenum)
);
-- The node group of a table space (RQL's name, upper case); others are in RQLDEFAULTGROUP.
CREATE TABLE IF NOT EXISTS sysktx.tablespace_nodegroups (
  tbspace varchar(18) PRIMARY KEY,
  ngname varchar(18) NOT NULL REFERENCES sysktx.nodegroups
);
-- Each table's partitioning key (the server's column names) and node group, fixed when the table
-- is made: by the default below, then by the table's PARTITIONING KEY clause.
CREATE TABLE IF NOT EXISTS sysktx.table_partitioning (
  relid oid PRIMARY KEY,
  keycols text[] NOT NULL CHECK (cardinality(keycols) BETWEEN 1 AND 16),
  ngname varchar(18) NOT NULL REFERENCES sysktx.nodegroups
);
-- Table spaces of the catalog only (CREATE TABLESPACE): a server table space needs a directory of
-- the server's account, which SQL cannot make, so RQL's table spaces live here with their node
-- group, and the tables created IN one are kept in the server's default table space, recorded in
-- table_tablespaces. Node groups, PARTITION and NODENUMBER follow the recorded table space.
CREATE TABLE IF NOT EXISTS sysktx.catalog_tablespaces (
  tbspace varchar(18) PRIMARY KEY,
  id integer GENERATED ALWAYS AS IDENTITY (START WITH 1000000) UNIQUE,
  datatype char(1) NOT NULL CHECK (datatype IN ('A', 'L', 'T', 'U')),
  definer text NOT NULL
);
CREATE TABLE IF NOT EXISTS sysktx.table_tablespaces (
  relid oid PRIMARY KEY,
  tbspace varchar(18) NOT NULL REFERENCES sysktx.catalog_tablespaces
);
GRANT SELECT ON sysktx.nodegroups, sysktx.nodegroup_nodes, sysktx.tablespace_nodegroups,
  sysktx.table_partitioning, sysktx.catalog_tablespaces, sysktx.table_tablespaces TO PUBLIC;

-- The node numbers of the instance's node file (<instance dir>/rqlnodes.cfg, beside the
-- server's data directory): the first word of each line. Node 0 alone when it cannot be read.
CREATE OR REPLACE FUNCTION sysktx.rql_instance_nodes() RETURNS smallint[]
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  nodes smallint[];
BEGIN
  SELECT array_agg(DISTINCT CAST(w AS smallint) ORDER BY CAST(w AS smallint)) INTO nodes
    FROM (SELECT (regexp_match(line, '^\s*([0-9]{1,3})(\s|$)'))[1] AS w
            FROM regexp_split_to_table(pg_read_file(current_setting('data_directory') || '/../rqlnodes.cfg'),
                                       E'\n') AS line) x
   WHERE w IS NOT NULL;
  RETURN coalesce(nodes, ARRAY[0]::smallint[]);
EXCEPTION WHEN OTHERS THEN
  RETURN ARRAY[0]::smallint[];
END
$$;
REVOKE ALL ON FUNCTION sysktx.rql_instance_nodes() FROM PUBLIC;

-- A partition map over nodes: partition p goes to nodes[p mod n], in the order given.
CREATE OR REPLACE FUNCTION sysktx.rql_round_robin_map(nodes smallint[]) RETURNS smallint[]
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
AS $$ SELECT array_agg(nodes[1 + p % cardinality(nodes)] ORDER BY p) FROM generate_series(0, 4095) p $$;

-- Checks a node list: 1 to 1000 distinct nodes, each 0 .. 999.
CREATE OR REPLACE FUNCTION sysktx.rql_check_nodes(nodes smallint[]) RETURNS void
LANGUAGE plpgsql IMMUTABLE
AS $$
BEGIN
  IF nodes IS NULL OR cardinality(nodes) = 0 OR array_position(nodes, NULL) IS NOT NULL
     OR EXISTS (SELECT 1 FROM unnest(nodes) n WHERE n < 0 OR n > 999)
     OR (SELECT count(DISTINCT n) FROM unnest(nodes) n) <> cardinality(nodes) THEN
    RAISE EXCEPTION 'a node group needs a list of distinct node numbers from 0 to 999, not %', nodes
      USING ERRCODE = '22023';
  END IF;
END
$$;

-- Creates node group ng over nodes, with the round-robin map.
CREATE OR REPLACE FUNCTION sysktx.rql_create_nodegroup(ng text, nodes smallint[]) RETURNS void
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
  PERFORM sysktx.rql_check_nodes(nodes);
  INSERT INTO sysktx.nodegroups (ngname, pmap) VALUES (upper(ng), sysktx.rql_round_robin_map(nodes));
  INSERT INTO sysktx.nodegroup_nodes (ngname, nodenum) SELECT upper(ng), n FROM unnest(nodes) n;
END
$$;
REVOKE ALL ON FUNCTION sysktx.rql_create_nodegroup(text, smallint[]) FROM PUBLIC;

-- Redistributes node group ng over nodes (null: its present nodes), as the database manager's
-- uniform redistribution does: each node gets 4096 / n partitions (the first 4096 mod n nodes of
-- the list one more), a partition stays on its node while that node is within its share, and
-- only the others move, in partition order, each to the next node (in list order, cyclically)
-- that is below its share. Returns the number of partitions that changed node. Rows do not
-- move: on this single server only the map, and with it NODENUMBER, changes.
CREATE OR REPLACE FUNCTION sysktx.rql_redistribute_nodegroup(ng text, nodes smallint[] DEFAULT NULL)
RETURNS integer
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  old smallint[];
  target smallint[];
  share integer[];
  held integer[];
  newmap smallint[];
  moving integer[] := '{}';
  n integer;
  i integer;
  p integer;
  k integer;
  nxt integer := 1;
  moved integer := 0;
BEGIN
  SELECT pmap INTO old FROM sysktx.nodegroups WHERE ngname = upper(ng) FOR UPDATE;
  IF NOT FOUND THEN
    RAISE EXCEPTION 'node group "%" does not exist', upper(ng) USING ERRCODE = '42704';
  END IF;
  target := coalesce(nodes, (SELECT array_agg(nodenum ORDER BY nodenum) FROM sysktx.nodegroup_nodes
                              WHERE ngname = upper(ng)));
  PERFORM sysktx.rql_check_nodes(target);
  n := cardinality(target);
  share := array_fill(4096 / n, ARRAY[n]);
  FOR i IN 1 .. 4096 % n LOOP
    share[i] := share[i] + 1;
  END LOOP;
  held := array_fill(0, ARRAY[n]);
  newmap := old;
  FOR p IN 1 .. 4096 LOOP
    i := array_position(target, old[p]);
    IF i IS NOT NULL AND held[i] < share[i] THEN
      held[i] := held[i] + 1;
    ELSE
      moving := moving || p;
    END IF;
  END LOOP;
  FOREACH p IN ARRAY moving LOOP
    FOR k IN 0 .. n - 1 LOOP
      i := 1 + (nxt - 1 + k) % n;
      EXIT WHEN held[i] < share[i];
    END LOOP;
    newmap[p] := target[i];
    held[i] := held[i] + 1;
    nxt := 1 + i % n;
    moved := moved + 1;
  END LOOP;
  UPDATE sysktx.nodegroups SET pmap = newmap WHERE ngname = upper(ng);
  DELETE FROM sysktx.nodegroup_nodes WHERE ngname = upper(ng);
  INSERT INTO sysktx.nodegroup_nodes (ngname, nodenum) SELECT upper(ng), t FROM unnest(target) t;
  RETURN moved;
END
$$;
REVOKE ALL ON FUNCTION sysktx.rql_redistribute_nodegroup(text, smallint[]) FROM PUBLIC;

-- The default node group spans the instance's nodes as they are when the database is made.
DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM sysktx.nodegroups WHERE ngname = 'RQLDEFAULTGROUP') THEN
    PERFORM sysktx.rql_create_nodegroup('RQLDEFAULTGROUP', sysktx.rql_instance_nodes());
  END IF;
END
$$;

-- Puts table space ts (RQL's name) into node group ng.
CREATE OR REPLACE FUNCTION sysktx.rql_set_tablespace_nodegroup(ts text, ng text) RETURNS void
LANGUAGE sql SET search_path = pg_catalog, pg_temp
AS $$
  INSERT INTO sysktx.tablespace_nodegroups (tbspace, ngname) VALUES (upper(ts), upper(ng))
  ON CONFLICT (tbspace) DO UPDATE SET ngname = EXCLUDED.ngname
$$;
REVOKE ALL ON FUNCTION sysktx.rql_set_tablespace_nodegroup(text, text) FROM PUBLIC;

-- The node group of a table space (by RQL's name).
CREATE OR REPLACE FUNCTION sysktx.rql_tablespace_nodegroup(ts text) RETURNS varchar(18)
LANGUAGE sql STABLE PARALLEL SAFE SET search_path = pg_catalog, pg_temp
AS $$
  SELECT coalesce((SELECT ngname FROM sysktx.tablespace_nodegroups WHERE tbspace = upper(ts)),
                  CAST('RQLDEFAULTGROUP' AS varchar(18)))
$$;

-- The default partitioning key of a table: the first column of its primary key, else its first
-- column. Null for a table without columns.
CREATE OR REPLACE FUNCTION sysktx.rql_default_partitioning_key(rel oid) RETURNS text[]
LANGUAGE sql STABLE STRICT SET search_path = pg_catalog, pg_temp
AS $$
  SELECT ARRAY[coalesce(
    (SELECT a.attname::text FROM pg_constraint c JOIN pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = c.conkey[1]
      WHERE c.conrelid = rel AND c.contype = 'p'),
    (SELECT a.attname::text FROM pg_attribute a
      WHERE a.attrelid = rel AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum LIMIT 1))]
$$;

-- Where the rows of table rel go: its partitioning key and node group as recorded, or the
-- defaults, with the group's map. Read by NODENUMBER.
CREATE OR REPLACE FUNCTION sysktx.rql_table_placement(rel oid,
                                                      OUT keycols text[], OUT ngname varchar(18), OUT pmap smallint[])
LANGUAGE sql STABLE STRICT SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
  WITH t AS (
    SELECT coalesce(tp.keycols, sysktx.rql_default_partitioning_key(c.oid)) AS keycols,
           coalesce(tp.ngname, sysktx.rql_tablespace_nodegroup(coalesce(
             (SELECT x.tbspace FROM sysktx.table_tablespaces x WHERE x.relid = c.oid),
             CASE WHEN c.reltablespace = 0 THEN 'USERSPACE1'
                  ELSE (SELECT upper(spcname) FROM pg_tablespace WHERE oid = c.reltablespace) END))) AS ngname
      FROM pg_class c LEFT JOIN sysktx.table_partitioning tp ON tp.relid = c.oid
     WHERE c.oid = rel)
  SELECT t.keycols, t.ngname, g.pmap FROM t LEFT JOIN sysktx.nodegroups g ON g.ngname = t.ngname
$$;

-- Records the partitioning key of table s.t (the server's names of its columns, in order): what
-- the dialect translator runs for CREATE TABLE ... PARTITIONING KEY (...).
CREATE OR REPLACE FUNCTION sysktx.rql_set_partitioning_key(s text, t text, cols text[]) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  rel oid;
  col text;
BEGIN
  SELECT c.oid INTO rel FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
   WHERE n.nspname = s AND c.relname = t AND c.relkind IN ('r', 'p');
  IF rel IS NULL THEN
    RAISE EXCEPTION 'table "%.%" does not exist', upper(s), upper(t) USING ERRCODE = '42704';
  END IF;
  IF NOT pg_has_role(session_user, (SELECT relowner FROM pg_class WHERE oid = rel), 'USAGE') THEN
    RAISE EXCEPTION 'only the owner of table "%.%" sets its partitioning key', upper(s), upper(t)
      USING ERRCODE = '42501';
  END IF;
  IF cols IS NULL OR cardinality(cols) NOT BETWEEN 1 AND 16 THEN
    RAISE EXCEPTION 'a partitioning key has 1 to 16 columns' USING ERRCODE = '42601';
  END IF;
  FOREACH col IN ARRAY cols LOOP
    IF NOT EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = rel AND attname = col AND attnum > 0
                                                AND NOT attisdropped) THEN
      RAISE EXCEPTION 'column "%" of the partitioning key is not a column of table "%.%"', upper(col), upper(s), upper(t)
        USING ERRCODE = '42703';
    END IF;
  END LOOP;
  INSERT INTO sysktx.table_partitioning (relid, keycols, ngname)
  VALUES (rel, cols, (SELECT p.ngname FROM sysktx.rql_table_placement(rel) p))
  ON CONFLICT (relid) DO UPDATE SET keycols = EXCLUDED.keycols;
END
$$;

-- Announces the partitioning key of the table that the next CREATE TABLE of this transaction
-- makes (s null: the current schema); the dialect translator runs it before a CREATE TABLE
-- with a PARTITIONING KEY clause, so that the CREATE stays the statement's last.
CREATE OR REPLACE FUNCTION sysktx.rql_expect_partitioning_key(s text, t text, cols text[]) RETURNS void
LANGUAGE sql
AS $$
  SELECT set_config('rql.partitioning_key',
                    coalesce(s, current_schema()) || '.' || t || ':' || array_to_string(cols, ','), true)
$$;

-- A new table gets the announced partitioning key, or the default one, and the node group of its
-- table space when it is made; a table that is dropped loses its entry (so a reused oid starts
-- afresh).
CREATE OR REPLACE FUNCTION sysktx.rql_record_table_partitioning() RETURNS event_trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  r record;
  pending text := current_setting('rql.partitioning_key', true);
  space text := current_setting('rql.tablespace', true);
  was text := current_setting('rql.default_tablespace_was', true);
BEGIN
  -- The table space a CREATE TABLE named (rql_expect_tablespace): a server one was made the
  -- default for the statement, which ends here.
  IF was LIKE 'was:%' THEN
    PERFORM set_config('default_tablespace', substr(was, 5), true);
    PERFORM set_config('rql.default_tablespace_was', '', true);
  END IF;
  FOR r IN SELECT d.objid, n.nspname, c.relname FROM pg_event_trigger_ddl_commands() d
             JOIN pg_class c ON c.oid = d.objid JOIN pg_namespace n ON n.oid = c.relnamespace
            WHERE d.classid = 'pg_class'::regclass AND d.object_type = 'table' LOOP
    -- An entry under this oid is a dropped table's that no drop event removed (a temporary
    -- table ends with its session without one).
    DELETE FROM sysktx.table_partitioning WHERE relid = r.objid;
    DELETE FROM sysktx.table_tablespaces WHERE relid = r.objid;
    IF space <> '' AND split_part(space, ':', 1) = r.nspname || '.' || r.relname THEN
      PERFORM set_config('rql.tablespace', '', true);
      INSERT INTO sysktx.table_tablespaces (relid, tbspace) VALUES (r.objid, split_part(space, ':', 2));
    END IF;
    IF pending <> '' AND split_part(pending, ':', 1) = r.nspname || '.' || r.relname THEN
      PERFORM set_config('rql.partitioning_key', '', true);
      PERFORM sysktx.rql_set_partitioning_key(r.nspname, r.relname,
                                              string_to_array(split_part(pending, ':', 2), ','));
    ELSE
      INSERT INTO sysktx.table_partitioning (relid, keycols, ngname)
      SELECT r.objid, p.keycols, p.ngname FROM sysktx.rql_table_placement(r.objid) p
       WHERE p.keycols[1] IS NOT NULL AND p.pmap IS NOT NULL;
    END IF;
  END LOOP;
END
$$;
REVOKE ALL ON FUNCTION sysktx.rql_record_table_partitioning() FROM PUBLIC;

CREATE OR REPLACE FUNCTION sysktx.rql_forget_table_partitioning() RETURNS event_trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
  DELETE FROM sysktx.table_partitioning
   WHERE relid IN (SELECT objid FROM pg_event_trigger_dropped_objects()
                    WHERE classid = 'pg_class'::regclass AND object_type = 'table');
  DELETE FROM sysktx.table_tablespaces
   WHERE relid IN (SELECT objid FROM pg_event_trigger_dropped_objects()
                    WHERE classid = 'pg_class'::regclass AND object_type = 'table');
END
$$;
REVOKE ALL ON FUNCTION sysktx.rql_forget_table_partitioning() FROM PUBLIC;

-- CREATE TABLESPACE ts [IN NODEGROUP ng]: a table space of the catalog (above) in node group ng
-- (RQLDEFAULTGROUP when none is named). SYSADM or SYSCTRL: a superuser or a CREATEDB role.
CREATE OR REPLACE FUNCTION sysktx.rql_may_manage_tablespaces() RETURNS boolean
LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp
AS $$ SELECT rolsuper OR rolcreatedb FROM pg_roles WHERE rolname = session_user $$;

CREATE OR REPLACE FUNCTION sysktx.rql_create_tablespace(ts text, ng text, kind text) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
  IF NOT sysktx.rql_may_manage_tablespaces() THEN
    RAISE EXCEPTION USING ERRCODE = 'insufficient_privilege',
      MESSAGE = format('CREATE TABLESPACE %s needs SYSADM or SYSCTRL authority', upper(ts));
  END IF;
  IF EXISTS (SELECT 1 FROM sysktx.catalog_tablespaces WHERE tbspace = upper(ts))
     OR EXISTS (SELECT 1 FROM pg_tablespace WHERE upper(spcname) = upper(ts))
     OR upper(ts) IN ('USERSPACE1', 'SYSCATSPACE') THEN
    RAISE EXCEPTION USING ERRCODE = 'duplicate_object', MESSAGE = format('table space "%s" already exists', upper(ts));
  END IF;
  IF NOT EXISTS (SELECT 1 FROM sysktx.nodegroups WHERE ngname = upper(ng)) THEN
    RAISE EXCEPTION USING ERRCODE = 'undefined_object', MESSAGE = format('node group "%s" does not exist', upper(ng));
  END IF;
  INSERT INTO sysktx.catalog_tablespaces (tbspace, datatype, definer) VALUES (upper(ts), kind, upper(session_user));
  PERFORM sysktx.rql_set_tablespace_nodegroup(ts, ng);
END
$$;

-- DROP TABLESPACE ts: a table space of the catalog that no table is in. A server table space is
-- dropped with the server's own tools (the statement cannot run in a transaction).
CREATE OR REPLACE FUNCTION sysktx.rql_drop_tablespace(ts text) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  tab text;
BEGIN
  IF NOT sysktx.rql_may_manage_tablespaces() THEN
    RAISE EXCEPTION USING ERRCODE = 'insufficient_privilege',
      MESSAGE = format('DROP TABLESPACE %s needs SYSADM or SYSCTRL authority', upper(ts));
  END IF;
  IF NOT EXISTS (SELECT 1 FROM sysktx.catalog_tablespaces WHERE tbspace = upper(ts)) THEN
    IF EXISTS (SELECT 1 FROM pg_tablespace WHERE upper(spcname) = upper(ts)) OR upper(ts) IN ('USERSPACE1', 'SYSCATSPACE') THEN
      RAISE EXCEPTION USING ERRCODE = 'feature_not_supported',
        MESSAGE = format('DROP TABLESPACE %s: a table space of the server is not dropped through SQL', upper(ts));
    END IF;
    RAISE EXCEPTION USING ERRCODE = 'undefined_object', MESSAGE = format('table space "%s" does not exist', upper(ts));
  END IF;
  SELECT CAST(x.relid AS regclass)::text INTO tab FROM sysktx.table_tablespaces x WHERE x.tbspace = upper(ts) LIMIT 1;
  IF tab IS NOT NULL THEN
    RAISE EXCEPTION USING ERRCODE = 'dependent_objects_still_exist',
      MESSAGE = format('table space "%s" holds the table %s', upper(ts), upper(tab));
  END IF;
  DELETE FROM sysktx.tablespace_nodegroups WHERE tbspace = upper(ts);
  DELETE FROM sysktx.catalog_tablespaces WHERE tbspace = upper(ts);
END
$$;

-- Announces the table space of the table that the next CREATE TABLE of this transaction makes (s
-- null: the current schema), which the dialect translator writes without one: a table space of
-- the catalog is recorded for the table when it is made (the rows stay in the default table
-- space); a server table space becomes the default table space for that statement (the server
-- checks the CREATE privilege on it).
CREATE OR REPLACE FUNCTION sysktx.rql_expect_tablespace(s text, t text, ts text) RETURNS void
LANGUAGE plpgsql
AS $$
DECLARE
  kind char(1) := (SELECT k.datatype FROM sysktx.catalog_tablespaces k WHERE k.tbspace = pg_catalog.upper(ts));
BEGIN
  IF kind IN ('T', 'U') THEN
    RAISE EXCEPTION USING ERRCODE = 'wrong_object_type',
      MESSAGE = pg_catalog.format('table space "%s" is a temporary table space', pg_catalog.upper(ts));
  ELSIF kind IS NOT NULL THEN
    -- the current schema of the caller (this function sets no path of its own)
    PERFORM pg_catalog.set_config('rql.tablespace', coalesce(s, pg_catalog.current_schema()) || '.' || t || ':' ||
                                  pg_catalog.upper(ts), true);
  ELSIF EXISTS (SELECT 1 FROM pg_catalog.pg_tablespace p WHERE p.spcname = pg_catalog.lower(ts)) THEN
    PERFORM pg_catalog.set_config('rql.default_tablespace_was',
                                  'was:' || pg_catalog.current_setting('default_tablespace'), true);
    PERFORM pg_catalog.set_config('default_tablespace', pg_catalog.lower(ts), true);
  ELSE
    RAISE EXCEPTION USING ERRCODE = 'undefined_object',
      MESSAGE = pg_catalog.format('table space "%s" does not exist', pg_catalog.upper(ts));
  END IF;
END
$$;

DROP EVENT TRIGGER IF EXISTS rql_table_partitioning;
CREATE EVENT TRIGGER rql_table_partitioning ON ddl_command_end
  WHEN TAG IN ('CREATE TABLE', 'CREATE TABLE AS', 'SELECT INTO')
  EXECUTE FUNCTION sysktx.rql_record_table_partitioning();
DROP EVENT TRIGGER IF EXISTS rql_table_unpartitioning;
CREATE EVENT TRIGGER rql_table_unpartitioning ON sql_drop
  EXECUTE FUNCTION sysktx.rql_forget_table_partitioning();

-- ---- PARTITION and NODENUMBER (C, in the server module rqlhost) ----
-- PARTITION(value): the partition (0 .. 4095) of a key value, the same hash as sqluihsh's.
-- NODENUMBER(row): the node of a table row; the dialect translator passes the row for
-- NODENUMBER(t.col).
DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_language WHERE lanname = 'rqlc') THEN
    RAISE WARNING 'the server module rqlhost cannot be loaded: PARTITION and NODENUMBER are missing';
    RETURN;
  END IF;
  -- Where the argument is a row of a table of the query, the planner passes only the table and
  -- its key columns (rql_row_support), so that the row's large values are not read.
  CREATE OR REPLACE FUNCTION sysktx.rql_row_support(internal) RETURNS internal
    AS 'rqlhost', 'rql_row_support' LANGUAGE C STRICT;
  CREATE OR REPLACE FUNCTION sysktx.rql_key_partition(oid, VARIADIC "any") RETURNS integer
    AS 'rqlhost', 'rql_key_partition' LANGUAGE C IMMUTABLE PARALLEL SAFE;
  CREATE OR REPLACE FUNCTION sysktx.rql_key_nodenumber(oid, VARIADIC "any") RETURNS integer
    AS 'rqlhost', 'rql_key_nodenumber' LANGUAGE C STABLE PARALLEL RESTRICTED;
  CREATE OR REPLACE FUNCTION sysktx.partition(anyelement) RETURNS integer
    AS 'rqlhost', 'rql_partition' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE
    SUPPORT sysktx.rql_row_support;
  -- A literal of unknown type ('ABC') is a character key.
  CREATE OR REPLACE FUNCTION sysktx.partition(text) RETURNS integer
    AS 'rqlhost', 'rql_partition' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
  CREATE OR REPLACE FUNCTION sysktx.nodenumber(anyelement) RETURNS integer
    AS 'rqlhost', 'rql_nodenumber' LANGUAGE C STABLE STRICT PARALLEL RESTRICTED
    SUPPORT sysktx.rql_row_support;
  GRANT EXECUTE ON FUNCTION sysktx.partition(anyelement), sysktx.partition(text), sysktx.nodenumber(anyelement),
    sysktx.rql_key_partition(oid, "any"), sysktx.rql_key_nodenumber(oid, "any") TO PUBLIC;
EXCEPTION WHEN undefined_function THEN
  -- A module of a build older than these functions.
  RAISE WARNING 'the server module rqlhost has no PARTITION and NODENUMBER: %', SQLERRM;
END
$$;
