-- rqlhost--1.0.sql: the language rqlc, whose functions run UDF entry points of libraries under
-- $KMXPATH/lib in parameter style RQLSQL.
\echo Use "CREATE EXTENSION rqlhost" to load this file. \quit

CREATE FUNCTION rqlc_call_handler() RETURNS language_handler
  AS 'MODULE_PATHNAME', 'rqlc_call_handler' LANGUAGE C;

CREATE FUNCTION rqlc_validator(oid) RETURNS void
  AS 'MODULE_PATHNAME', 'rqlc_validator' LANGUAGE C STRICT;

-- Not trusted: a function of this language runs native code, so only a superuser defines one.
CREATE LANGUAGE rqlc HANDLER rqlc_call_handler VALIDATOR rqlc_validator;

COMMENT ON LANGUAGE rqlc IS 'UDF entry points in parameter style RQLSQL';

-- Stored procedures in the RQL style: the run-time's CALL sends the procedure name
-- ("LIB!entry" or "LIB.DLL!entry") and an image of the descriptor; the reply carries the return
-- value, the SQLCA and the entries the procedure wrote (sproc.c).
CREATE FUNCTION rql_call_procedure(text, bytea) RETURNS bytea
  AS 'MODULE_PATHNAME', 'rql_call_procedure' LANGUAGE C VOLATILE;
