-- 30_packages.sql: packages of the embedded-SQL run-time (platform/rql/app). Binding a package
-- from its bind file records it here; a static statement of a package that is not recorded fails
-- with SQLCODE -805. Nothing is compiled: a package is its name, its bind file and who may
-- execute it. Rows change only through the two functions below, which check their arguments.
CREATE SCHEMA IF NOT EXISTS sysktx;
GRANT USAGE ON SCHEMA sysktx TO PUBLIC;

CREATE TABLE IF NOT EXISTS sysktx.rql_packages (
  pkgschema varchar(8) NOT NULL,
  pkgname varchar(8) NOT NULL,
  bindfile text NOT NULL,
  binder text NOT NULL,
  bound timestamptz NOT NULL,
  PRIMARY KEY (pkgschema, pkgname));
CREATE TABLE IF NOT EXISTS sysktx.rql_package_auth (
  pkgschema varchar(8) NOT NULL,
  pkgname varchar(8) NOT NULL,
  grantee text NOT NULL,
  PRIMARY KEY (pkgschema, pkgname, grantee),
  FOREIGN KEY (pkgschema, pkgname) REFERENCES sysktx.rql_packages ON DELETE CASCADE);
GRANT SELECT ON sysktx.rql_packages, sysktx.rql_package_auth TO PUBLIC;

-- Binding is open to every user (functions are executable by PUBLIC), as binding a new package
-- is in a new database of the database manager.
-- Records (or renews) the binding of package schema.name from the bind file at path.
CREATE OR REPLACE FUNCTION sysktx.rql_bind_package(schema text, name text, path text) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  IF schema !~ '^[A-Z][A-Z0-9_]{0,7}$' OR name !~ '^[A-Z][A-Z0-9_]{0,7}$' THEN
    RAISE EXCEPTION 'package name "%.%" is not valid', schema, name USING ERRCODE = '42602';
  END IF;
  INSERT INTO sysktx.rql_packages VALUES (schema, name, path, upper(session_user), now())
    ON CONFLICT (pkgschema, pkgname)
    DO UPDATE SET bindfile = EXCLUDED.bindfile, bound = EXCLUDED.bound;
END $$;

-- GRANT EXECUTE ON PACKAGE schema.name TO grantee (PUBLIC or an authorization id).
CREATE OR REPLACE FUNCTION sysktx.rql_grant_package(schema text, name text, grantee text) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM sysktx.rql_packages p WHERE p.pkgschema = schema AND p.pkgname = name) THEN
    RAISE EXCEPTION 'package "%.%" was not found', schema, name USING ERRCODE = '42704';
  END IF;
  -- Only the package's binder or a superuser grants on it.
  IF NOT EXISTS (SELECT 1 FROM sysktx.rql_packages p WHERE p.pkgschema = schema AND p.pkgname = name
                   AND p.binder = upper(session_user))
     AND NOT (SELECT rolsuper FROM pg_roles WHERE rolname = session_user) THEN
    RAISE EXCEPTION 'no authority to grant on package "%.%"', schema, name USING ERRCODE = '42501';
  END IF;
  INSERT INTO sysktx.rql_package_auth VALUES (schema, name, upper(grantee)) ON CONFLICT DO NOTHING;
END $$;

-- The packages of the call interface (KMXCALL3) and of the catalog administration (KMXQADM3)
-- have no caller that binds them: they are bound with every database.
INSERT INTO sysktx.rql_packages VALUES
  ('TAVOSYS', 'KMXCALL3', 'kmxcall3.bnd', upper(session_user), now()),
  ('TAVOSYS', 'KMXQADM3', 'kmxqadm3.bnd', upper(session_user), now())
  ON CONFLICT DO NOTHING;
INSERT INTO sysktx.rql_package_auth VALUES
  ('TAVOSYS', 'KMXCALL3', 'PUBLIC'), ('TAVOSYS', 'KMXQADM3', 'PUBLIC') ON CONFLICT DO NOTHING;
