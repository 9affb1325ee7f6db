-- 05_rqlhost.sql: the server extension rqlhost (platform/rql/host): the language rqlc, in which
-- the translated CREATE FUNCTION ... EXTERNAL NAME ... PARAMETER STYLE RQLSQL statements define
-- their functions, and the large-object locators of UDFs. Needs the extension's files in the
-- server's directories (the build copies them there). Safe to run again.
CREATE EXTENSION IF NOT EXISTS rqlhost;
