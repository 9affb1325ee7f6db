-- 22_dialect_catalog.sql: more SYSCAT views, with the dialect's column names and codes:
-- SCHEMATA, VIEWS, INDEXES, DATATYPES (the distinct types), PROCEDURES, FUNCPARMS and DBAUTH.
-- Names upper case, schemas and grantees blank-padded to 8 (20_catalog.sql). Run in every new
-- database by its creator; safe to run again.

CREATE OR REPLACE VIEW syscat.schemata AS
SELECT sysktx.rql_pad8(upper(n.nspname)) AS schemaname,
       sysktx.rql_pad8(upper(pg_get_userbyid(n.nspowner))) AS owner,
       sysktx.rql_pad8(upper(pg_get_userbyid(n.nspowner))) AS definer,
       CAST(obj_description(n.oid, 'pg_namespace') AS varchar(254)) AS remarks
  FROM pg_namespace n
 WHERE n.nspname NOT IN ('information_schema', 'pg_toast')
   AND n.nspname NOT LIKE 'pg_temp%' AND n.nspname NOT LIKE 'pg_toast_temp%';

CREATE OR REPLACE VIEW syscat.views AS
SELECT sysktx.rql_pad8(upper(n.nspname)) AS viewschema,
       CAST(upper(c.relname) AS varchar(128)) AS viewname,
       sysktx.rql_pad8(upper(pg_get_userbyid(c.relowner))) AS definer,
       CAST(1 AS smallint) AS seqno,
       CAST('N' AS char(1)) AS viewcheck,
       CAST(CASE WHEN pg_relation_is_updatable(c.oid, false) & 12 = 12 THEN 'N' ELSE 'Y' END AS char(1)) AS readonly,
       CAST('Y' AS char(1)) AS valid,
       CAST(pg_get_viewdef(c.oid) AS text) AS text
  FROM pg_class c
  JOIN pg_namespace n ON n.oid = c.relnamespace
 WHERE c.relkind IN ('v', 'm')
   AND n.nspname NOT IN ('pg_catalog', 'information_schema');

-- UNIQUERULE: P primary key, U unique, D duplicates allowed. COLNAMES: '+A+B' (- for a
-- descending column).
CREATE OR REPLACE VIEW syscat.indexes AS
SELECT sysktx.rql_pad8(upper(ni.nspname)) AS indschema,
       CAST(upper(ic.relname) AS varchar(128)) AS indname,
       sysktx.rql_pad8(upper(pg_get_userbyid(ic.relowner))) AS definer,
       sysktx.rql_pad8(upper(nt.nspname)) AS tabschema,
       CAST(upper(tc.relname) AS varchar(128)) AS tabname,
       CAST((SELECT string_agg(CASE WHEN (x.opt & 1) = 1 THEN '-' ELSE '+' END ||
                               upper(coalesce(a.attname, 'EXPR')), '' ORDER BY x.k)
               FROM unnest(i.indkey::int2[], i.indoption::int2[]) WITH ORDINALITY AS x(col, opt, k)
               LEFT JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = x.col
              WHERE x.k <= i.indnkeyatts) AS varchar(640)) AS colnames,
       CAST(CASE WHEN i.indisprimary THEN 'P' WHEN i.indisunique THEN 'U' ELSE 'D' END AS char(1)) AS uniquerule,
       CAST(i.indnkeyatts AS smallint) AS colcount,
       CAST(CASE WHEN i.indisclustered THEN 'CLUS' ELSE 'REG' END AS char(4)) AS indextype,
       sysktx.rql_tbspace(ic.reltablespace) AS tbspace,
       CAST(obj_description(ic.oid, 'pg_class') AS varchar(254)) AS remarks
  FROM pg_index i
  JOIN pg_class ic ON ic.oid = i.indexrelid
  JOIN pg_namespace ni ON ni.oid = ic.relnamespace
  JOIN pg_class tc ON tc.oid = i.indrelid
  JOIN pg_namespace nt ON nt.oid = tc.relnamespace
 WHERE nt.nspname NOT IN ('pg_catalog', 'information_schema', 'pg_toast', 'sysktx')
   AND nt.nspname NOT LIKE 'pg_temp%' AND nt.nspname NOT LIKE 'pg_toast_temp%';

-- The distinct types (METATYPE T): those over VARCHAR (base types recorded in
-- sysktx.distinct_types) and the domains the dialect makes for the others.
CREATE OR REPLACE VIEW syscat.datatypes AS
SELECT sysktx.rql_pad8(upper(n.nspname)) AS typeschema,
       CAST(upper(t.typname) AS varchar(18)) AS typename,
       sysktx.rql_pad8(upper(pg_get_userbyid(t.typowner))) AS definer,
       sysktx.rql_pad8('SYSKTX') AS sourceschema,
       CAST(coalesce(regexp_replace(d.source, '\(.*$', ''),
                     sysktx.rql_type_name(t.typbasetype, t.typtypmod)) AS varchar(18)) AS sourcename,
       CAST('T' AS char(1)) AS metatype,
       CAST(t.oid AS integer) AS typeid,
       CAST(coalesce(t.typbasetype, 0) AS integer) AS sourcetypeid,
       CAST(CASE WHEN t.typtype = 'd' THEN sysktx.rql_type_length(t.typbasetype, t.typtypmod)
                 ELSE coalesce(CAST(substring(d.source FROM '\((\d+)') AS integer), 0) END AS integer) AS length,
       CAST(CASE WHEN t.typbasetype = 1700 AND t.typtypmod >= 4 THEN (t.typtypmod - 4) & 65535 ELSE 0 END
            AS smallint) AS scale,
       CAST(obj_description(t.oid, 'pg_type') AS varchar(254)) AS remarks
  FROM pg_type t
  JOIN pg_namespace n ON n.oid = t.typnamespace
  LEFT JOIN sysktx.distinct_types d ON d.typid = t.oid
 WHERE (d.typid IS NOT NULL OR t.typtype = 'd')
   AND n.nspname NOT IN ('pg_catalog', 'information_schema', 'sysktx');

CREATE OR REPLACE VIEW syscat.procedures AS
SELECT sysktx.rql_pad8(upper(n.nspname)) AS procschema,
       CAST(upper(p.proname) AS varchar(128)) AS procname,
       CAST('SQL' || to_char(CAST(p.oid AS bigint), 'FM0000000000') AS varchar(128)) AS specificname,
       sysktx.rql_pad8(upper(pg_get_userbyid(p.proowner))) AS definer,
       CAST(p.oid AS integer) AS procedureid,
       CAST(p.pronargs AS smallint) AS parm_count,
       CAST(upper(l.lanname) AS varchar(8)) AS language,
       CAST(obj_description(p.oid, 'pg_proc') AS varchar(254)) AS remarks
  FROM pg_proc p
  JOIN pg_namespace n ON n.oid = p.pronamespace
  JOIN pg_language l ON l.oid = p.prolang
 WHERE p.prokind = 'p' AND n.nspname NOT IN ('pg_catalog', 'information_schema', 'sysktx', 'syscat');

-- The parameters (ROWTYPE P, ORDINAL from 1) and the result (ROWTYPE C, ORDINAL 0) of the
-- functions SYSCAT.FUNCTIONS lists.
CREATE OR REPLACE VIEW syscat.funcparms AS
SELECT f.funcschema, f.funcname, f.specificname,
       CAST(CASE WHEN x.k = 0 THEN 'C' ELSE 'P' END AS char(1)) AS rowtype,
       CAST(x.k AS smallint) AS ordinal,
       CAST(upper(coalesce(p.proargnames[x.k], '')) AS varchar(128)) AS parmname,
       CASE WHEN ty.typnamespace = 'pg_catalog'::regnamespace THEN sysktx.rql_pad8('SYSKTX')
            ELSE sysktx.rql_pad8(upper(tn.nspname)) END AS typeschema,
       CASE WHEN ty.typnamespace = 'pg_catalog'::regnamespace THEN sysktx.rql_type_name(ty.oid, -1)
            ELSE CAST(upper(ty.typname) AS varchar(18)) END AS typename
  FROM syscat.functions f
  JOIN pg_proc p ON p.oid = f.funcid
  CROSS JOIN LATERAL (SELECT 0 AS k, p.prorettype AS typ
                      UNION ALL
                      SELECT a.k, a.typ FROM unnest(p.proargtypes::oid[]) WITH ORDINALITY AS a(typ, k)) x
  JOIN pg_type ty ON ty.oid = x.typ
  JOIN pg_namespace tn ON tn.oid = ty.typnamespace;

-- Database authorities per user and group, as sqlgadau reports them: DBADM for the database's
-- owner and superusers, CONNECT for who may connect, IMPLICIT_SCHEMA for who may create schemas,
-- CREATETAB and BINDADD for everyone (tables go to the user's own schema; GRANT and REVOKE of
-- them change nothing).
CREATE OR REPLACE VIEW syscat.dbauth AS
SELECT sysktx.rql_pad8('SYSTEM') AS grantor,
       sysktx.rql_pad8(upper(r.rolname)) AS grantee,
       CAST(CASE WHEN r.rolcanlogin THEN 'U' ELSE 'G' END AS char(1)) AS granteetype,
       CAST(CASE WHEN r.rolsuper OR r.oid = d.datdba THEN 'Y' ELSE 'N' END AS char(1)) AS dbadmauth,
       CAST('Y' AS char(1)) AS createtabauth,
       CAST('Y' AS char(1)) AS bindaddauth,
       CAST(CASE WHEN has_database_privilege(r.oid, d.datname, 'CONNECT') THEN 'Y' ELSE 'N' END AS char(1)) AS connectauth,
       CAST(CASE WHEN r.rolsuper THEN 'Y' ELSE 'N' END AS char(1)) AS nofenceauth,
       CAST(CASE WHEN has_database_privilege(r.oid, d.datname, 'CREATE') THEN 'Y' ELSE 'N' END AS char(1)) AS implschemaauth
  FROM pg_roles r
  JOIN pg_database d ON d.datname = current_database()
 WHERE r.rolname !~ '^pg_';

GRANT SELECT ON ALL TABLES IN SCHEMA syscat TO PUBLIC;
