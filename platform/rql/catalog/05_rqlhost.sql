-- 05_rqlhost.sql: the server extension rqlhost (platform/rql/host): the language rqlc, in which
-- the translated CREATE FUNCTION ... EXTERNAL NAME ... PARAMETER STYLE RQLSQL statements define
-- their functions, and the large-object locators of UDFs. The build copies the extension's files
-- into the server's directories (as root); where they are missing the database is made without
-- it, with a warning, and such functions cannot be defined in it. Safe to run again.
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_available_extensions WHERE name = 'rqlhost') THEN
    CREATE EXTENSION IF NOT EXISTS rqlhost;
  ELSE
    RAISE WARNING 'the server extension rqlhost is not installed: functions of the language rqlc cannot be defined';
  END IF;
END
$$;
