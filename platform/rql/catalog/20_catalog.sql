-- 20_catalog.sql: the RQL system catalog (SYSCAT views, SYSKTX.SYSDUMMY1), table creation
-- times, and RQL's blank-padded string comparison for fixed-length character values. Run in
-- every new database by its creator (a superuser). Safe to run again.
--
-- Names are shown in upper case, as RQL folds unquoted names to upper case; schema names
-- (and grantees) are blank-padded to 8 characters, as RQL's catalog keeps them. The views
-- list the objects of every schema except the server's own (pg_catalog, information_schema,
-- pg_toast). Table space USERSPACE1 stands for the server's default table space; the one
-- node group RQLDEFAULTGROUP holds node 0.

CREATE SCHEMA IF NOT EXISTS sysktx;
CREATE SCHEMA IF NOT EXISTS syscat;
GRANT USAGE ON SCHEMA sysktx, syscat TO PUBLIC;

-- A name blank-padded to at least 8 characters (longer names are kept whole).
CREATE OR REPLACE FUNCTION sysktx.rql_pad8(name text) RETURNS bpchar
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
AS $$ SELECT CAST(CASE WHEN length(name) < 8 THEN rpad(name, 8) ELSE name END AS bpchar) $$;

-- RQL's name of a table space.
CREATE OR REPLACE FUNCTION sysktx.rql_tbspace(spc oid) RETURNS varchar(18)
LANGUAGE sql STABLE STRICT PARALLEL SAFE SET search_path = pg_catalog, pg_temp
AS $$
  SELECT CAST(CASE WHEN spc = 0 OR t.spcname = 'pg_default' THEN 'USERSPACE1'
                   WHEN t.spcname = 'pg_global' THEN 'SYSCATSPACE'
                   ELSE upper(t.spcname) END AS varchar(18))
    FROM (SELECT spc AS s) x LEFT JOIN pg_tablespace t ON t.oid = x.s
$$;

-- RQL's name of a table's table space: the catalog's table space it was created in, else its
-- server table space's.
CREATE OR REPLACE FUNCTION sysktx.rql_table_tbspace(rel oid, spc oid) RETURNS varchar(18)
LANGUAGE sql STABLE PARALLEL SAFE SET search_path = pg_catalog, pg_temp
AS $$
  SELECT coalesce((SELECT x.tbspace FROM sysktx.table_tablespaces x WHERE x.relid = rel), sysktx.rql_tbspace(spc))
$$;

-- ---- table creation times ----
-- The server keeps none: an event trigger records the time each table or view is created.
CREATE TABLE IF NOT EXISTS sysktx.table_times (
  relid oid PRIMARY KEY,
  created timestamp(6) NOT NULL
);
GRANT SELECT ON sysktx.table_times TO PUBLIC;

CREATE OR REPLACE FUNCTION sysktx.rql_record_table_time() RETURNS event_trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  r record;
BEGIN
  FOR r IN SELECT objid FROM pg_event_trigger_ddl_commands()
            WHERE classid = 'pg_class'::regclass
              AND object_type IN ('table', 'view', 'materialized view', 'foreign table') LOOP
    INSERT INTO sysktx.table_times (relid, created)
    VALUES (r.objid, CAST(statement_timestamp() AS timestamp(6)))
    ON CONFLICT (relid) DO UPDATE SET created = EXCLUDED.created;
  END LOOP;
END
$$;
REVOKE ALL ON FUNCTION sysktx.rql_record_table_time() FROM PUBLIC;

DROP EVENT TRIGGER IF EXISTS rql_table_times;
CREATE EVENT TRIGGER rql_table_times ON ddl_command_end
  WHEN TAG IN ('CREATE TABLE', 'CREATE TABLE AS', 'SELECT INTO', 'CREATE VIEW', 'CREATE MATERIALIZED VIEW',
               'CREATE FOREIGN TABLE')
  EXECUTE FUNCTION sysktx.rql_record_table_time();

-- ---- blank-padded comparison and concatenation ----
-- RQL compares strings as if the shorter were padded with blanks, and a CHAR(n) value keeps
-- its trailing blanks when it is concatenated. The server compares a CHAR value with other
-- text after stripping the CHAR value's blanks only, and drops them when concatenating; these
-- operators, found through sysktx on every session's path, give RQL's results.
CREATE OR REPLACE FUNCTION sysktx.rql_pad_eq(bpchar, text) RETURNS boolean
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT rtrim($1::text, ' ') = rtrim($2, ' ') $$;
CREATE OR REPLACE FUNCTION sysktx.rql_pad_ne(bpchar, text) RETURNS boolean
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT rtrim($1::text, ' ') <> rtrim($2, ' ') $$;
CREATE OR REPLACE FUNCTION sysktx.rql_pad_eq(text, bpchar) RETURNS boolean
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT rtrim($1, ' ') = rtrim($2::text, ' ') $$;
CREATE OR REPLACE FUNCTION sysktx.rql_pad_ne(text, bpchar) RETURNS boolean
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT rtrim($1, ' ') <> rtrim($2::text, ' ') $$;
-- concat() writes each value with its output function, which keeps a CHAR value's blanks.
CREATE OR REPLACE FUNCTION sysktx.rql_char_cat(bpchar, text) RETURNS text
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT concat($1, $2) $$;
CREATE OR REPLACE FUNCTION sysktx.rql_char_cat(text, bpchar) RETURNS text
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT concat($1, $2) $$;
CREATE OR REPLACE FUNCTION sysktx.rql_char_cat(bpchar, bpchar) RETURNS text
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT concat($1, $2) $$;

DROP OPERATOR IF EXISTS sysktx.= (bpchar, text), sysktx.<> (bpchar, text), sysktx.= (text, bpchar),
  sysktx.<> (text, bpchar), sysktx.|| (bpchar, text), sysktx.|| (text, bpchar), sysktx.|| (bpchar, bpchar);
CREATE OPERATOR sysktx.= (LEFTARG = bpchar, RIGHTARG = text, FUNCTION = sysktx.rql_pad_eq,
                          COMMUTATOR = OPERATOR(sysktx.=), NEGATOR = OPERATOR(sysktx.<>),
                          RESTRICT = eqsel, JOIN = eqjoinsel);
CREATE OPERATOR sysktx.<> (LEFTARG = bpchar, RIGHTARG = text, FUNCTION = sysktx.rql_pad_ne,
                           COMMUTATOR = OPERATOR(sysktx.<>), NEGATOR = OPERATOR(sysktx.=),
                           RESTRICT = neqsel, JOIN = neqjoinsel);
CREATE OPERATOR sysktx.= (LEFTARG = text, RIGHTARG = bpchar, FUNCTION = sysktx.rql_pad_eq,
                          COMMUTATOR = OPERATOR(sysktx.=), NEGATOR = OPERATOR(sysktx.<>),
                          RESTRICT = eqsel, JOIN = eqjoinsel);
CREATE OPERATOR sysktx.<> (LEFTARG = text, RIGHTARG = bpchar, FUNCTION = sysktx.rql_pad_ne,
                           COMMUTATOR = OPERATOR(sysktx.<>), NEGATOR = OPERATOR(sysktx.=),
                           RESTRICT = neqsel, JOIN = neqjoinsel);
CREATE OPERATOR sysktx.|| (LEFTARG = bpchar, RIGHTARG = text, FUNCTION = sysktx.rql_char_cat);
CREATE OPERATOR sysktx.|| (LEFTARG = text, RIGHTARG = bpchar, FUNCTION = sysktx.rql_char_cat);
CREATE OPERATOR sysktx.|| (LEFTARG = bpchar, RIGHTARG = bpchar, FUNCTION = sysktx.rql_char_cat);

-- A CHAR value cast or assigned to VARCHAR keeps its trailing blanks, as in RQL (the
-- server would strip them): the conversion becomes a plain copy of the stored bytes.
UPDATE pg_catalog.pg_cast SET castfunc = 0, castmethod = 'b'
 WHERE castsource = 'bpchar'::regtype AND casttarget = 'varchar'::regtype;

-- ---- SYSKTX.SYSDUMMY1: one row ----
CREATE OR REPLACE VIEW sysktx.sysdummy1 AS SELECT CAST('Y' AS char(1)) AS ktxreqd;
GRANT SELECT ON sysktx.sysdummy1 TO PUBLIC;

-- ---- SYSCAT.TABLES ----
CREATE OR REPLACE VIEW syscat.tables AS
SELECT sysktx.rql_pad8(upper(n.nspname)) AS tabschema,
       CAST(upper(c.relname) AS varchar(128)) AS tabname,
       sysktx.rql_pad8(upper(pg_get_userbyid(c.relowner))) AS definer,
       CAST(CASE c.relkind WHEN 'v' THEN 'V' WHEN 'm' THEN 'S' WHEN 'f' THEN 'N' ELSE 'T' END AS char(1)) AS type,
       CAST('N' AS char(1)) AS status,
       coalesce(tt.created, CAST(pg_postmaster_start_time() AS timestamp(6))) AS create_time,
       CAST(CASE WHEN c.reltuples < 0 THEN -1 ELSE c.reltuples END AS bigint) AS card,
       CAST(c.relnatts AS smallint) AS colcount,
       sysktx.rql_table_tbspace(c.oid, c.reltablespace) AS tbspace,
       CAST(CASE WHEN c.relkind IN ('r', 'p') THEN sysktx.rql_table_tbspace(c.oid, c.reltablespace) END AS varchar(18)) AS index_tbspace,
       CAST(CASE WHEN c.relkind IN ('r', 'p') THEN sysktx.rql_table_tbspace(c.oid, c.reltablespace) END AS varchar(18)) AS long_tbspace,
       CAST(obj_description(c.oid, 'pg_class') AS varchar(254)) AS remarks
  FROM pg_class c
  JOIN pg_namespace n ON n.oid = c.relnamespace
  LEFT JOIN sysktx.table_times tt ON tt.relid = c.oid
 WHERE c.relkind IN ('r', 'p', 'v', 'm', 'f')
   AND n.nspname NOT IN ('pg_catalog', 'information_schema', 'pg_toast')
   AND n.nspname NOT LIKE 'pg_temp%' AND n.nspname NOT LIKE 'pg_toast_temp%'
   -- the layer's own tables (its views, SYSKTX.SYSDUMMY1 among them, stay)
   AND NOT (n.nspname = 'sysktx' AND c.relkind IN ('r', 'p'));

-- ---- SYSCAT.COLUMNS ----
-- Built-in types are shown under the schema SYSKTX with RQL's type names; other types
-- (the distinct types) under their own schema and name.
CREATE OR REPLACE FUNCTION sysktx.rql_type_name(t oid, typmod integer) RETURNS varchar(18)
LANGUAGE sql STABLE STRICT PARALLEL SAFE SET search_path = pg_catalog, pg_temp
AS $$
  SELECT CAST(CASE ty.typname
                WHEN 'int4' THEN 'INTEGER' WHEN 'int2' THEN 'SMALLINT' WHEN 'int8' THEN 'BIGINT'
                WHEN 'float8' THEN 'DOUBLE' WHEN 'float4' THEN 'REAL' WHEN 'numeric' THEN 'DECIMAL'
                WHEN 'bpchar' THEN 'CHARACTER' WHEN 'varchar' THEN 'VARCHAR' WHEN 'text' THEN 'LONG VARCHAR'
                WHEN 'bytea' THEN 'BLOB' WHEN 'date' THEN 'DATE' WHEN 'time' THEN 'TIME'
                WHEN 'timestamp' THEN 'TIMESTAMP' WHEN 'bool' THEN 'SMALLINT'
                ELSE upper(ty.typname) END AS varchar(18))
    FROM pg_type ty WHERE ty.oid = t
$$;

CREATE OR REPLACE FUNCTION sysktx.rql_type_length(t oid, typmod integer) RETURNS integer
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
AS $$
  SELECT CASE t
           WHEN 23 THEN 4 WHEN 21 THEN 2 WHEN 20 THEN 8 WHEN 701 THEN 8 WHEN 700 THEN 4 WHEN 16 THEN 2
           WHEN 1700 THEN CASE WHEN typmod >= 4 THEN ((typmod - 4) >> 16) & 65535 ELSE 31 END
           WHEN 1042 THEN CASE WHEN typmod >= 4 THEN typmod - 4 ELSE 1 END
           WHEN 1043 THEN CASE WHEN typmod >= 4 THEN typmod - 4 ELSE 32672 END
           WHEN 25 THEN 32700 WHEN 17 THEN 1073741823
           WHEN 1082 THEN 4 WHEN 1083 THEN 3 WHEN 1114 THEN 10
           ELSE CASE WHEN typmod >= 4 THEN typmod - 4 ELSE 0 END END
$$;

CREATE OR REPLACE VIEW syscat.columns AS
SELECT sysktx.rql_pad8(upper(n.nspname)) AS tabschema,
       CAST(upper(c.relname) AS varchar(128)) AS tabname,
       CAST(upper(a.attname) AS varchar(128)) AS colname,
       CAST(a.attnum - 1 AS smallint) AS colno,
       sysktx.rql_pad8(CASE WHEN tn.nspname = 'pg_catalog' THEN 'SYSKTX' ELSE upper(tn.nspname) END) AS typeschema,
       sysktx.rql_type_name(a.atttypid, a.atttypmod) AS typename,
       sysktx.rql_type_length(a.atttypid, a.atttypmod) AS length,
       CAST(CASE WHEN a.atttypid = 1700 AND a.atttypmod >= 4 THEN (a.atttypmod - 4) & 65535
                 WHEN a.atttypid = 1114 THEN 6 ELSE 0 END AS smallint) AS scale,
       CAST(pg_get_expr(d.adbin, d.adrelid) AS varchar(254)) AS "default",
       CAST(CASE WHEN a.attnotnull THEN 'N' ELSE 'Y' END AS char(1)) AS nulls,
       CAST(col_description(c.oid, a.attnum) AS varchar(254)) AS remarks
  FROM pg_attribute a
  JOIN pg_class c ON c.oid = a.attrelid
  JOIN pg_namespace n ON n.oid = c.relnamespace
  JOIN pg_type ty ON ty.oid = a.atttypid
  JOIN pg_namespace tn ON tn.oid = ty.typnamespace
  LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum
 WHERE a.attnum > 0 AND NOT a.attisdropped
   AND c.relkind IN ('r', 'p', 'v', 'm', 'f')
   AND n.nspname NOT IN ('pg_catalog', 'information_schema', 'pg_toast')
   AND n.nspname NOT LIKE 'pg_temp%' AND n.nspname NOT LIKE 'pg_toast_temp%';

-- ---- SYSCAT.TABLESPACES, SYSCAT.NODEGROUPDEF ----
CREATE OR REPLACE VIEW syscat.tablespaces AS
SELECT sysktx.rql_tbspace(t.oid) AS tbspace,
       sysktx.rql_pad8(upper(pg_get_userbyid(t.spcowner))) AS definer,
       CAST(t.oid AS integer) AS tbspaceid,
       CAST('S' AS char(1)) AS tbspacetype,
       CAST(CASE WHEN t.spcname = 'pg_global' THEN 'A' ELSE 'A' END AS char(1)) AS datatype,
       sysktx.rql_tablespace_nodegroup(sysktx.rql_tbspace(t.oid)) AS ngname
  FROM pg_tablespace t
UNION ALL
SELECT k.tbspace, sysktx.rql_pad8(k.definer), k.id, CAST('S' AS char(1)), k.datatype,
       sysktx.rql_tablespace_nodegroup(k.tbspace)
  FROM sysktx.catalog_tablespaces k;

-- Node groups and their nodes: platform/rql/catalog/15_partitioning.sql.
CREATE OR REPLACE VIEW syscat.nodegroupdef AS
SELECT n.ngname, n.nodenum, CAST('Y' AS char(1)) AS in_use FROM sysktx.nodegroup_nodes n;

-- ---- SYSCAT.TABAUTH ----
-- One row per grantee and table; the owner holds CONTROL (and with it every privilege).
-- GRANTEETYPE is 'G' for PUBLIC and for roles that cannot log in, 'U' for users.
CREATE OR REPLACE VIEW syscat.tabauth AS
WITH acl AS (
  SELECT c.oid AS relid, c.relowner, (aclexplode(coalesce(c.relacl, acldefault('r', c.relowner)))).*
    FROM pg_class c
    JOIN pg_namespace n ON n.oid = c.relnamespace
   WHERE c.relkind IN ('r', 'p', 'v', 'm', 'f')
     AND n.nspname NOT IN ('pg_catalog', 'information_schema', 'pg_toast')
), g AS (
  SELECT relid, relowner, grantee, min(grantor) AS grantor,
         bool_or(privilege_type = 'SELECT') AS sel, bool_or(privilege_type = 'INSERT') AS ins,
         bool_or(privilege_type = 'UPDATE') AS upd, bool_or(privilege_type = 'DELETE') AS del,
         bool_or(privilege_type = 'REFERENCES') AS ref
    FROM acl GROUP BY relid, relowner, grantee
)
SELECT sysktx.rql_pad8(upper(pg_get_userbyid(g.grantor))) AS grantor,
       sysktx.rql_pad8(CASE WHEN g.grantee = 0 THEN 'PUBLIC' ELSE upper(pg_get_userbyid(g.grantee)) END) AS grantee,
       CAST(CASE WHEN g.grantee = 0 OR NOT coalesce(r.rolcanlogin, false) THEN 'G' ELSE 'U' END AS char(1)) AS granteetype,
       sysktx.rql_pad8(upper(n.nspname)) AS tabschema,
       CAST(upper(c.relname) AS varchar(128)) AS tabname,
       CAST(CASE WHEN g.grantee = g.relowner THEN 'Y' ELSE 'N' END AS char(1)) AS controlauth,
       CAST(CASE WHEN g.grantee = g.relowner THEN 'Y' ELSE 'N' END AS char(1)) AS alterauth,
       CAST(CASE WHEN g.del OR g.grantee = g.relowner THEN 'Y' ELSE 'N' END AS char(1)) AS deleteauth,
       CAST(CASE WHEN g.grantee = g.relowner THEN 'Y' ELSE 'N' END AS char(1)) AS indexauth,
       CAST(CASE WHEN g.ins OR g.grantee = g.relowner THEN 'Y' ELSE 'N' END AS char(1)) AS insertauth,
       CAST(CASE WHEN g.sel OR g.grantee = g.relowner THEN 'Y' ELSE 'N' END AS char(1)) AS selectauth,
       CAST(CASE WHEN g.ref OR g.grantee = g.relowner THEN 'Y' ELSE 'N' END AS char(1)) AS refauth,
       CAST(CASE WHEN g.upd OR g.grantee = g.relowner THEN 'Y' ELSE 'N' END AS char(1)) AS updateauth
  FROM g
  JOIN pg_class c ON c.oid = g.relid
  JOIN pg_namespace n ON n.oid = c.relnamespace
  LEFT JOIN pg_roles r ON r.oid = g.grantee;

-- ---- a table of the extender's, found by identity ----
-- The catalogue shows names in upper case and compares them without trailing blanks, so two
-- relations whose schema or table names differ only so are one name to a look-up by TABSCHEMA and
-- TABNAME. The extender's look-ups that decide what it does to a user's table (whether it was
-- made again since it was enabled, who may enable it) find the table by identity instead: the
-- relation that a statement naming it reaches (a name of ASCII letters, digits, '_' and '$'
-- written unquoted, which the server folds to lower case; any other, such as one with '#', quoted
-- as it is), NULL when there is none or when the catalogue shows another relation under the same
-- names.
CREATE OR REPLACE FUNCTION sysktx.rql_server_name(name text) RETURNS text
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE SET search_path = pg_catalog, pg_temp
AS $$
  SELECT CASE WHEN rtrim(name, ' ') ~ '^[A-Za-z0-9_$]+$' THEN lower(rtrim(name, ' ')) ELSE rtrim(name, ' ') END
$$;

CREATE OR REPLACE FUNCTION sysktx.rql_table_oid(tabschema text, tabname text) RETURNS oid
LANGUAGE sql STABLE STRICT PARALLEL SAFE SET search_path = pg_catalog, pg_temp
AS $$
  SELECT c.oid FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
   WHERE n.nspname = sysktx.rql_server_name(tabschema) AND c.relname = sysktx.rql_server_name(tabname)
     AND NOT EXISTS (SELECT 1 FROM pg_class c2 JOIN pg_namespace n2 ON n2.oid = c2.relnamespace
                      WHERE c2.oid <> c.oid AND c2.relkind IN ('r', 'p', 'v', 'm', 'f')
                        AND upper(rtrim(n2.nspname, ' ')) = upper(rtrim(tabschema, ' '))
                        AND upper(rtrim(c2.relname, ' ')) = upper(rtrim(tabname, ' ')))
$$;

-- SYSCAT.TABLES.CREATE_TIME of that table (NULL: see above).
CREATE OR REPLACE FUNCTION sysktx.rql_table_created(tabschema text, tabname text) RETURNS timestamp(6)
LANGUAGE sql STABLE STRICT PARALLEL SAFE SET search_path = pg_catalog, pg_temp
AS $$
  SELECT coalesce(tt.created, CAST(pg_postmaster_start_time() AS timestamp(6)))
    FROM pg_class c LEFT JOIN sysktx.table_times tt ON tt.relid = c.oid
   WHERE c.oid = sysktx.rql_table_oid(tabschema, tabname)
$$;

-- The rows of SYSCAT.TABAUTH of that table (none: see above). The arguments are named by number:
-- the view's columns of the same names would stand for them.
CREATE OR REPLACE FUNCTION sysktx.rql_table_auth(tabschema text, tabname text) RETURNS SETOF syscat.tabauth
LANGUAGE sql STABLE STRICT SET search_path = pg_catalog, pg_temp
AS $$
  SELECT a.* FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace, syscat.tabauth a
   WHERE c.oid = sysktx.rql_table_oid($1, $2)
     AND a.tabschema = sysktx.rql_pad8(upper(n.nspname)) AND a.tabname = upper(c.relname)
$$;

-- ---- SYSCAT.TRIGGERS ----
-- An RQL trigger is a trigger function in the trigger's schema, named like the trigger, whose
-- comment holds the trigger's RQL text; TEXT gives that text (or the server's own
-- definition for a trigger made otherwise), so that it can be run again. The layer's own
-- triggers (their functions in sysktx: the refusal of TRUNCATE of a table with an enabled
-- column) are no RQL triggers and are not listed.
CREATE OR REPLACE VIEW syscat.triggers AS
SELECT sysktx.rql_pad8(upper(fn.nspname)) AS trigschema,
       CAST(upper(t.tgname) AS varchar(128)) AS trigname,
       sysktx.rql_pad8(upper(pg_get_userbyid(p.proowner))) AS definer,
       sysktx.rql_pad8(upper(n.nspname)) AS tabschema,
       CAST(upper(c.relname) AS varchar(128)) AS tabname,
       CAST(CASE WHEN t.tgtype & 2 <> 0 THEN 'B' WHEN t.tgtype & 64 <> 0 THEN 'I' ELSE 'A' END AS char(1)) AS trigtime,
       CAST(CASE WHEN t.tgtype & 4 <> 0 THEN 'I' WHEN t.tgtype & 8 <> 0 THEN 'D' ELSE 'U' END AS char(1)) AS trigevent,
       CAST(CASE WHEN t.tgtype & 1 <> 0 THEN 'R' ELSE 'S' END AS char(1)) AS granularity,
       CAST(CASE WHEN t.tgenabled = 'D' THEN 'N' ELSE 'Y' END AS char(1)) AS valid,
       coalesce(tt.created, CAST(pg_postmaster_start_time() AS timestamp(6))) AS create_time,
       CAST(coalesce(obj_description(p.oid, 'pg_proc'), pg_get_triggerdef(t.oid)) AS text) AS text,
       CAST(NULL AS varchar(254)) AS remarks
  FROM pg_trigger t
  JOIN pg_class c ON c.oid = t.tgrelid
  JOIN pg_namespace n ON n.oid = c.relnamespace
  JOIN pg_proc p ON p.oid = t.tgfoid
  JOIN pg_namespace fn ON fn.oid = p.pronamespace
  LEFT JOIN sysktx.table_times tt ON tt.relid = c.oid
 WHERE NOT t.tgisinternal AND fn.nspname <> 'sysktx';

-- ---- SYSCAT.FUNCTIONS ----
-- User-defined functions. External routines (language rqlc) carry their RQL options in
-- their source text ("key=value" fields), among them the specific name and library!entry.
CREATE OR REPLACE FUNCTION sysktx.rql_src_option(src text, key text) RETURNS text
LANGUAGE sql IMMUTABLE PARALLEL SAFE
AS $$ SELECT substring(src FROM '(?:^|;)' || key || '=([^;]*)') $$;

CREATE OR REPLACE VIEW syscat.functions AS
SELECT sysktx.rql_pad8(upper(n.nspname)) AS funcschema,
       CAST(upper(p.proname) AS varchar(128)) AS funcname,
       CAST(coalesce(CASE WHEN l.lanname = 'rqlc' THEN sysktx.rql_src_option(p.prosrc, 'specific') END,
                     'SQL' || to_char(CAST(p.oid AS bigint), 'FM0000000000')) AS varchar(128)) AS specificname,
       sysktx.rql_pad8(upper(pg_get_userbyid(p.proowner))) AS definer,
       CAST(p.oid AS integer) AS funcid,
       CAST(CASE WHEN p.proretset THEN 'T' ELSE 'S' END AS char(1)) AS type,
       CAST(CASE WHEN l.lanname = 'rqlc' THEN 'E' ELSE 'Q' END AS char(1)) AS origin,
       CAST(p.pronargs AS smallint) AS parm_count,
       CAST(CASE WHEN p.provolatile = 'i' THEN 'N' ELSE 'Y' END AS char(1)) AS variant,
       CAST(CASE WHEN p.proisstrict THEN 'N' ELSE 'Y' END AS char(1)) AS null_call,
       CAST(CASE WHEN l.lanname = 'rqlc' THEN 'C' ELSE upper(l.lanname) END AS varchar(8)) AS language,
       CAST(CASE WHEN l.lanname = 'rqlc' THEN sysktx.rql_src_option(p.prosrc, 'external') END AS varchar(254)) AS implementation,
       CAST(obj_description(p.oid, 'pg_proc') AS varchar(254)) AS remarks
  FROM pg_proc p
  JOIN pg_namespace n ON n.oid = p.pronamespace
  JOIN pg_language l ON l.oid = p.prolang
 WHERE n.nspname NOT IN ('pg_catalog', 'information_schema', 'sysktx', 'syscat')
   AND p.prokind = 'f'
   AND p.prorettype <> 'trigger'::regtype;

GRANT SELECT ON ALL TABLES IN SCHEMA syscat TO PUBLIC;
