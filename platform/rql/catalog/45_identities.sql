-- 45_identities.sql (owned by the media identities' uniquifier, platform/rql/host/identity.c): the
-- count and the key from which the server module makes the uniquifier of every new media identity
-- (the six hexadecimal digits beside the seconds), so that no two objects of the database share
-- an identity and nobody can tell the identity of another's import from what she sees.
--
-- - sysktx.rql_identity_seq counts the identities made in the database; the module takes its next
--   value without a privilege check. Nobody gets a right on it: a user who could take values
--   could only waste them, but one who could set it back would make identities meet again.
-- - sysktx.rql_identity_key holds the key of the permutation the module passes the count
--   through: random bytes made once, here, and never changed (a new key would give the counts
--   already used other images, which could meet identities made before). Nobody but the owner
--   (the superuser that set the database up) may read it; the module reads it straight from the
--   table, asking no privilege.
-- Safe to run again.

CREATE SEQUENCE IF NOT EXISTS sysktx.rql_identity_seq AS bigint NO CYCLE;
REVOKE ALL ON SEQUENCE sysktx.rql_identity_seq FROM PUBLIC;

CREATE TABLE IF NOT EXISTS sysktx.rql_identity_key (
  one boolean PRIMARY KEY DEFAULT true CHECK (one),
  key bytea NOT NULL CHECK (pg_catalog.octet_length(key) BETWEEN 32 AND 64)
);
REVOKE ALL ON TABLE sysktx.rql_identity_key FROM PUBLIC;
-- 48 bytes from the server's strong random source: three random UUIDs (version 4: 122 random bits
-- each) without their dashes.
INSERT INTO sysktx.rql_identity_key (key)
  SELECT pg_catalog.decode(pg_catalog.replace(pg_catalog.gen_random_uuid()::text || pg_catalog.gen_random_uuid()::text ||
                                              pg_catalog.gen_random_uuid()::text, '-', ''), 'hex')
  ON CONFLICT (one) DO NOTHING;
