-- 12_dialect_functions.sql: the scalar functions of the RQL dialect that the server lacks or has
-- with another meaning, the character semantics of CHAR(n), the date and time forms and the
-- labelled durations. The translator (platform/rql/dialect) writes the calls: RQL's LOCATE(a, b)
-- becomes sysktx.rql_locate(a, b), "+ 3 MONTHS" becomes "+ sysktx.rql_duration(3, 'MONTHS')".
-- Every name here starts with rql_: none stands in for a function of the server.
-- Run in every new database by its owner; safe to run again.

-- A form of the dialect that has no meaning on this server, or a form written wrong where the
-- translator knows what was meant: the statement fails with the dialect's error for it and a
-- message that names the form as the user wrote it. Only these states are raised.
CREATE OR REPLACE FUNCTION sysktx.rql_refuse(state text, message text) RETURNS void
LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE
AS $$
BEGIN
  RAISE EXCEPTION USING ERRCODE = CASE WHEN state IN ('42601', '0A000', '42704', '42883', '42501', '54001')
                                       THEN state
                                       ELSE '42601' END, MESSAGE = message;
END
$$;

-- ---- character values ----------------------------------------------------------------------

-- A CHAR(n) value keeps its trailing blanks: its length is n, a substring past the stored
-- characters is blanks, CHAR() and concatenation keep them. The server drops them whenever it
-- turns a CHAR value into text; its output function does not.
CREATE OR REPLACE FUNCTION sysktx.rql_padded(bpchar) RETURNS text
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT pg_catalog.concat($1) $$;

CREATE OR REPLACE FUNCTION sysktx.rql_length(bpchar) RETURNS integer
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT pg_catalog.char_length(pg_catalog.concat($1)) $$;
CREATE OR REPLACE FUNCTION sysktx.rql_length(text) RETURNS integer
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT pg_catalog.char_length($1) $$;
CREATE OR REPLACE FUNCTION sysktx.rql_length(bytea) RETURNS integer
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT pg_catalog.octet_length($1) $$;

CREATE OR REPLACE FUNCTION sysktx.rql_substr(bpchar, integer) RETURNS text
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT pg_catalog.substr(pg_catalog.concat($1), $2) $$;
CREATE OR REPLACE FUNCTION sysktx.rql_substr(bpchar, integer, integer) RETURNS text
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT pg_catalog.substr(pg_catalog.concat($1), $2, $3) $$;
CREATE OR REPLACE FUNCTION sysktx.rql_substr(text, integer) RETURNS text
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT pg_catalog.substr($1, $2) $$;
CREATE OR REPLACE FUNCTION sysktx.rql_substr(text, integer, integer) RETURNS text
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT pg_catalog.substr($1, $2, $3) $$;
CREATE OR REPLACE FUNCTION sysktx.rql_substr(bytea, integer) RETURNS bytea
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT pg_catalog.substr($1, $2) $$;
CREATE OR REPLACE FUNCTION sysktx.rql_substr(bytea, integer, integer) RETURNS bytea
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT pg_catalog.substr($1, $2, $3) $$;

-- Concatenation with a CHAR operand keeps its blanks: the || operators of 20_catalog.sql.

-- CHAR(x [, n]) of a string: the value with its blanks, n characters long when n is given.
CREATE OR REPLACE FUNCTION sysktx.rql_char(bpchar) RETURNS text
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT pg_catalog.concat($1) $$;
CREATE OR REPLACE FUNCTION sysktx.rql_char(text) RETURNS text
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT $1 $$;
CREATE OR REPLACE FUNCTION sysktx.rql_char(text, integer) RETURNS text
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT pg_catalog.rpad($1, $2) $$;
CREATE OR REPLACE FUNCTION sysktx.rql_char(bpchar, integer) RETURNS text
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT pg_catalog.rpad(pg_catalog.concat($1), $2) $$;
-- CHAR of a number: its digits, a leading '-' when negative.
CREATE OR REPLACE FUNCTION sysktx.rql_char(smallint) RETURNS text
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT CAST($1 AS text) $$;
CREATE OR REPLACE FUNCTION sysktx.rql_char(integer) RETURNS text
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT CAST($1 AS text) $$;
CREATE OR REPLACE FUNCTION sysktx.rql_char(bigint) RETURNS text
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT CAST($1 AS text) $$;
CREATE OR REPLACE FUNCTION sysktx.rql_char(numeric) RETURNS text
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT CAST($1 AS text) $$;
CREATE OR REPLACE FUNCTION sysktx.rql_char(double precision) RETURNS text
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT CAST($1 AS text) $$;

-- INTEGER(x), SMALLINT(x), BIGINT(x): a decimal or floating value loses its fraction.
CREATE OR REPLACE FUNCTION sysktx.rql_whole(bigint) RETURNS bigint
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT $1 $$;
CREATE OR REPLACE FUNCTION sysktx.rql_whole(integer) RETURNS integer
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT $1 $$;
CREATE OR REPLACE FUNCTION sysktx.rql_whole(smallint) RETURNS smallint
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT $1 $$;
CREATE OR REPLACE FUNCTION sysktx.rql_whole(numeric) RETURNS numeric
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT pg_catalog.trunc($1) $$;
CREATE OR REPLACE FUNCTION sysktx.rql_whole(double precision) RETURNS double precision
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT pg_catalog.trunc($1) $$;
CREATE OR REPLACE FUNCTION sysktx.rql_whole(text) RETURNS numeric
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT pg_catalog.trunc(CAST(pg_catalog.btrim($1) AS numeric)) $$;

-- ---- dates, times and timestamps ---------------------------------------------------------

-- CHAR of a date, a time or a timestamp in the RQL forms: ISO and JIS "2024-01-31", USA
-- "01/31/2024", EUR "31.01.2024" (LOCAL is ISO); times ISO and EUR "13.45.30", JIS "13:45:30",
-- USA "01:45 PM"; timestamps "2024-01-31-13.45.30.000000".
CREATE OR REPLACE FUNCTION sysktx.rql_char(date, text) RETURNS text
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
AS $$
  SELECT pg_catalog.to_char($1, CASE pg_catalog.upper($2) WHEN 'USA' THEN 'MM/DD/YYYY' WHEN 'EUR' THEN 'DD.MM.YYYY'
                                 ELSE 'YYYY-MM-DD' END)
$$;
CREATE OR REPLACE FUNCTION sysktx.rql_char(date) RETURNS text
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT pg_catalog.to_char($1, 'YYYY-MM-DD') $$;
CREATE OR REPLACE FUNCTION sysktx.rql_char(time, text) RETURNS text
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
AS $$
  SELECT pg_catalog.to_char(CAST('2000-01-01' AS date) + $1,
                            CASE pg_catalog.upper($2) WHEN 'USA' THEN 'HH12:MI AM' WHEN 'JIS' THEN 'HH24:MI:SS'
                            ELSE 'HH24.MI.SS' END)
$$;
CREATE OR REPLACE FUNCTION sysktx.rql_char(time) RETURNS text
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
AS $$ SELECT pg_catalog.to_char(CAST('2000-01-01' AS date) + $1, 'HH24.MI.SS') $$;
CREATE OR REPLACE FUNCTION sysktx.rql_char(timestamp) RETURNS text
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT pg_catalog.to_char($1, 'YYYY-MM-DD-HH24.MI.SS.US') $$;

-- Text as a date: ISO/JIS "2024-01-31", USA "01/31/2024", EUR "31.01.2024", "2024031" (year and
-- day of the year). Anything else is an error that names the value (22007).
CREATE OR REPLACE FUNCTION sysktx.rql_date(text) RETURNS date
LANGUAGE plpgsql IMMUTABLE STRICT PARALLEL SAFE
AS $$
DECLARE
  s text := pg_catalog.btrim($1);
BEGIN
  IF s ~ '^\d{4}-\d{1,2}-\d{1,2}$' THEN
    RETURN pg_catalog.to_date(s, 'YYYY-MM-DD');
  ELSIF s ~ '^\d{1,2}/\d{1,2}/\d{4}$' THEN
    RETURN pg_catalog.to_date(s, 'MM/DD/YYYY');
  ELSIF s ~ '^\d{1,2}\.\d{1,2}\.\d{4}$' THEN
    RETURN pg_catalog.to_date(s, 'DD.MM.YYYY');
  ELSIF s ~ '^\d{7}$' THEN
    RETURN pg_catalog.to_date(s, 'YYYYDDD');
  ELSIF s ~ '^\d{4}-\d{1,2}-\d{1,2}[- ]' THEN
    RETURN CAST(sysktx.rql_timestamp(s) AS date);
  END IF;
  RAISE EXCEPTION USING ERRCODE = 'invalid_datetime_format',
    MESSAGE = pg_catalog.format('"%s" is not a valid date', $1);
END
$$;
CREATE OR REPLACE FUNCTION sysktx.rql_date(date) RETURNS date
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT $1 $$;
CREATE OR REPLACE FUNCTION sysktx.rql_date(timestamp) RETURNS date
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT CAST($1 AS date) $$;
-- DATE(n): the n-th day, 0001-01-01 being the first.
CREATE OR REPLACE FUNCTION sysktx.rql_date(bigint) RETURNS date
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT CAST('0001-01-01' AS date) + CAST($1 - 1 AS integer) $$;

-- Text as a time: "13.45.30", "13:45:30" (a fraction is dropped), "13.45", "01:45 PM", "1 PM".
CREATE OR REPLACE FUNCTION sysktx.rql_time(text) RETURNS time(0)
LANGUAGE plpgsql IMMUTABLE STRICT PARALLEL SAFE
AS $$
DECLARE
  s text := pg_catalog.upper(pg_catalog.btrim($1));
  m text[];
  h integer;
BEGIN
  m := pg_catalog.regexp_match(s, '^(\d{1,2})[.:](\d{2})(?:[.:](\d{2})(?:\.\d{1,6})?)?$');
  IF m IS NOT NULL THEN
    RETURN pg_catalog.make_time(CAST(m[1] AS integer), CAST(m[2] AS integer), CAST(coalesce(m[3], '0') AS integer));
  END IF;
  m := pg_catalog.regexp_match(s, '^(\d{1,2})(?::(\d{2}))? ?(AM|PM)$');
  IF m IS NOT NULL THEN
    h := CAST(m[1] AS integer);
    IF h < 1 OR h > 12 THEN
      RAISE EXCEPTION USING ERRCODE = 'invalid_datetime_format', MESSAGE = pg_catalog.format('"%s" is not a valid time', $1);
    END IF;
    h := h % 12 + CASE WHEN m[3] = 'PM' THEN 12 ELSE 0 END;
    RETURN pg_catalog.make_time(h, CAST(coalesce(m[2], '0') AS integer), 0);
  END IF;
  IF s ~ '^\d{4}-\d{1,2}-\d{1,2}[- ]' THEN
    RETURN CAST(sysktx.rql_timestamp(s) AS time(0));
  END IF;
  RAISE EXCEPTION USING ERRCODE = 'invalid_datetime_format', MESSAGE = pg_catalog.format('"%s" is not a valid time', $1);
END
$$;
CREATE OR REPLACE FUNCTION sysktx.rql_time(time) RETURNS time(0)
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT CAST($1 AS time(0)) $$;
CREATE OR REPLACE FUNCTION sysktx.rql_time(timestamp) RETURNS time(0)
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT CAST($1 AS time(0)) $$;

-- Text as a timestamp: RQL's "2024-01-31-13.45.30.123456" (fraction optional, 1 to 6 digits),
-- the ISO forms "2024-01-31 13:45:30.123456" and "2024-01-31T13:45:30", or a date alone.
CREATE OR REPLACE FUNCTION sysktx.rql_timestamp(text) RETURNS timestamp(6)
LANGUAGE plpgsql IMMUTABLE STRICT PARALLEL SAFE
AS $$
DECLARE
  s text := pg_catalog.btrim($1);
  m text[];
BEGIN
  m := pg_catalog.regexp_match(s, '^(\d{4})-(\d{1,2})-(\d{1,2})[- T](\d{1,2})[.:](\d{2})[.:](\d{2})(?:[.,](\d{1,6}))?$');
  IF m IS NOT NULL THEN
    RETURN pg_catalog.make_timestamp(CAST(m[1] AS integer), CAST(m[2] AS integer), CAST(m[3] AS integer),
                                     CAST(m[4] AS integer), CAST(m[5] AS integer),
                                     CAST(m[6] AS integer) + CAST(pg_catalog.rpad(coalesce(m[7], '0'), 6, '0') AS integer) / 1e6);
  END IF;
  IF s ~ '^\d{4}-\d{1,2}-\d{1,2}$' THEN
    RETURN CAST(pg_catalog.to_date(s, 'YYYY-MM-DD') AS timestamp(6));
  END IF;
  RAISE EXCEPTION USING ERRCODE = 'invalid_datetime_format',
    MESSAGE = pg_catalog.format('"%s" is not a valid timestamp', $1);
END
$$;
CREATE OR REPLACE FUNCTION sysktx.rql_timestamp(timestamp) RETURNS timestamp(6)
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT CAST($1 AS timestamp(6)) $$;
CREATE OR REPLACE FUNCTION sysktx.rql_timestamp(date) RETURNS timestamp(6)
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT CAST($1 AS timestamp(6)) $$;
CREATE OR REPLACE FUNCTION sysktx.rql_timestamp(date, time) RETURNS timestamp(6)
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT CAST($1 + $2 AS timestamp(6)) $$;
CREATE OR REPLACE FUNCTION sysktx.rql_timestamp(text, text) RETURNS timestamp(6)
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT CAST(sysktx.rql_date($1) + sysktx.rql_time($2) AS timestamp(6)) $$;
CREATE OR REPLACE FUNCTION sysktx.rql_timestamp_iso(timestamp) RETURNS timestamp(6)
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT CAST($1 AS timestamp(6)) $$;
CREATE OR REPLACE FUNCTION sysktx.rql_timestamp_iso(date) RETURNS timestamp(6)
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT CAST($1 AS timestamp(6)) $$;
CREATE OR REPLACE FUNCTION sysktx.rql_timestamp_iso(time) RETURNS timestamp(6)
LANGUAGE sql STABLE STRICT PARALLEL SAFE AS $$ SELECT CAST(CAST(statement_timestamp() AS date) + $1 AS timestamp(6)) $$;
CREATE OR REPLACE FUNCTION sysktx.rql_timestamp_iso(text) RETURNS timestamp(6)
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT sysktx.rql_timestamp($1) $$;

-- A string literal in RQL's timestamp form ('2024-01-31-13.45.30.000000', the form the layer
-- prints) is written by the translator as a value of this type: it becomes a timestamp where a
-- timestamp is wanted (a column, a comparison with a timestamp) and stays the same string where
-- a string is wanted. Stored and shown as text.
DO $$
BEGIN
  IF to_regtype('sysktx.rql_timestamp_string') IS NULL THEN
    CREATE TYPE sysktx.rql_timestamp_string;
    CREATE FUNCTION sysktx.rql_timestamp_string_in(cstring) RETURNS sysktx.rql_timestamp_string
      LANGUAGE internal IMMUTABLE STRICT PARALLEL SAFE AS 'textin';
    CREATE FUNCTION sysktx.rql_timestamp_string_out(sysktx.rql_timestamp_string) RETURNS cstring
      LANGUAGE internal IMMUTABLE STRICT PARALLEL SAFE AS 'textout';
    CREATE FUNCTION sysktx.rql_timestamp_string_recv(internal) RETURNS sysktx.rql_timestamp_string
      LANGUAGE internal IMMUTABLE STRICT PARALLEL SAFE AS 'textrecv';
    CREATE FUNCTION sysktx.rql_timestamp_string_send(sysktx.rql_timestamp_string) RETURNS bytea
      LANGUAGE internal IMMUTABLE STRICT PARALLEL SAFE AS 'textsend';
    CREATE TYPE sysktx.rql_timestamp_string (INPUT = sysktx.rql_timestamp_string_in,
      OUTPUT = sysktx.rql_timestamp_string_out, RECEIVE = sysktx.rql_timestamp_string_recv,
      SEND = sysktx.rql_timestamp_string_send, LIKE = text, CATEGORY = 'S');
    CREATE CAST (sysktx.rql_timestamp_string AS text) WITHOUT FUNCTION AS IMPLICIT;
    CREATE FUNCTION sysktx.rql_timestamp_of_string(sysktx.rql_timestamp_string) RETURNS timestamp
      LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $f$ SELECT sysktx.rql_timestamp(CAST($1 AS text)) $f$;
    CREATE CAST (sysktx.rql_timestamp_string AS varchar) WITHOUT FUNCTION AS ASSIGNMENT;
    CREATE CAST (sysktx.rql_timestamp_string AS bpchar) WITHOUT FUNCTION AS ASSIGNMENT;
    CREATE CAST (sysktx.rql_timestamp_string AS timestamp) WITH FUNCTION sysktx.rql_timestamp_of_string AS IMPLICIT;
  END IF;
END
$$;

-- Likewise a string literal in the time form '13.45.30'.
DO $$
BEGIN
  IF to_regtype('sysktx.rql_time_string') IS NULL THEN
    CREATE TYPE sysktx.rql_time_string;
    CREATE FUNCTION sysktx.rql_time_string_in(cstring) RETURNS sysktx.rql_time_string
      LANGUAGE internal IMMUTABLE STRICT PARALLEL SAFE AS 'textin';
    CREATE FUNCTION sysktx.rql_time_string_out(sysktx.rql_time_string) RETURNS cstring
      LANGUAGE internal IMMUTABLE STRICT PARALLEL SAFE AS 'textout';
    CREATE TYPE sysktx.rql_time_string (INPUT = sysktx.rql_time_string_in, OUTPUT = sysktx.rql_time_string_out,
      LIKE = text, CATEGORY = 'S');
    CREATE CAST (sysktx.rql_time_string AS text) WITHOUT FUNCTION AS IMPLICIT;
    CREATE CAST (sysktx.rql_time_string AS varchar) WITHOUT FUNCTION AS ASSIGNMENT;
    CREATE CAST (sysktx.rql_time_string AS bpchar) WITHOUT FUNCTION AS ASSIGNMENT;
    CREATE FUNCTION sysktx.rql_time_of_string(sysktx.rql_time_string) RETURNS time
      LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $f$ SELECT sysktx.rql_time(CAST($1 AS text)) $f$;
    CREATE CAST (sysktx.rql_time_string AS time) WITH FUNCTION sysktx.rql_time_of_string AS IMPLICIT;
  END IF;
END
$$;

-- Date and time parts.
CREATE OR REPLACE FUNCTION sysktx.rql_year(timestamp) RETURNS integer
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT CAST(EXTRACT(YEAR FROM $1) AS integer) $$;
CREATE OR REPLACE FUNCTION sysktx.rql_month(timestamp) RETURNS integer
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT CAST(EXTRACT(MONTH FROM $1) AS integer) $$;
CREATE OR REPLACE FUNCTION sysktx.rql_day(timestamp) RETURNS integer
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT CAST(EXTRACT(DAY FROM $1) AS integer) $$;
CREATE OR REPLACE FUNCTION sysktx.rql_hour(timestamp) RETURNS integer
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT CAST(EXTRACT(HOUR FROM $1) AS integer) $$;
CREATE OR REPLACE FUNCTION sysktx.rql_hour(time) RETURNS integer
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT CAST(EXTRACT(HOUR FROM $1) AS integer) $$;
CREATE OR REPLACE FUNCTION sysktx.rql_minute(timestamp) RETURNS integer
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT CAST(EXTRACT(MINUTE FROM $1) AS integer) $$;
CREATE OR REPLACE FUNCTION sysktx.rql_minute(time) RETURNS integer
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT CAST(EXTRACT(MINUTE FROM $1) AS integer) $$;
CREATE OR REPLACE FUNCTION sysktx.rql_second(timestamp) RETURNS integer
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT CAST(pg_catalog.floor(EXTRACT(SECOND FROM $1)) AS integer) $$;
CREATE OR REPLACE FUNCTION sysktx.rql_second(time) RETURNS integer
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT CAST(pg_catalog.floor(EXTRACT(SECOND FROM $1)) AS integer) $$;
CREATE OR REPLACE FUNCTION sysktx.rql_microsecond(timestamp) RETURNS integer
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT CAST(EXTRACT(MICROSECONDS FROM $1) AS integer) % 1000000 $$;
CREATE OR REPLACE FUNCTION sysktx.rql_dayofweek(timestamp) RETURNS integer
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT CAST(EXTRACT(DOW FROM $1) AS integer) + 1 $$;
CREATE OR REPLACE FUNCTION sysktx.rql_dayofyear(timestamp) RETURNS integer
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT CAST(EXTRACT(DOY FROM $1) AS integer) $$;
-- WEEK: weeks begin on Sunday; the week of January 1 is week 1.
CREATE OR REPLACE FUNCTION sysktx.rql_week(timestamp) RETURNS integer
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
AS $$
  SELECT (CAST(EXTRACT(DOY FROM $1) AS integer) - 1 +
          CAST(EXTRACT(DOW FROM pg_catalog.date_trunc('year', $1)) AS integer)) / 7 + 1
$$;
-- DAYS: 0001-01-01 is day 1.
CREATE OR REPLACE FUNCTION sysktx.rql_days(timestamp) RETURNS integer
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT CAST($1 AS date) - CAST('0001-01-01' AS date) + 1 $$;
CREATE OR REPLACE FUNCTION sysktx.rql_julian_day(timestamp) RETURNS integer
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT CAST(pg_catalog.to_char($1, 'J') AS integer) $$;
CREATE OR REPLACE FUNCTION sysktx.rql_midnight_seconds(timestamp) RETURNS integer
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
AS $$ SELECT CAST(pg_catalog.floor(EXTRACT(EPOCH FROM CAST($1 AS time))) AS integer) $$;
CREATE OR REPLACE FUNCTION sysktx.rql_midnight_seconds(time) RETURNS integer
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT CAST(pg_catalog.floor(EXTRACT(EPOCH FROM $1)) AS integer) $$;
-- The parts of a date or timestamp written as text in one of the forms above.
DO $$
DECLARE
  f text;
BEGIN
  FOREACH f IN ARRAY ARRAY['year', 'month', 'day', 'hour', 'minute', 'second', 'microsecond', 'dayofweek',
                           'dayofyear', 'week', 'days', 'julian_day', 'midnight_seconds'] LOOP
    EXECUTE format('CREATE OR REPLACE FUNCTION sysktx.%I(text) RETURNS integer LANGUAGE sql IMMUTABLE STRICT '
                   'PARALLEL SAFE AS %L', 'rql_' || f,
                   format('SELECT sysktx.%I(sysktx.rql_timestamp(CASE WHEN $1 ~ ''^\d{4}-\d{1,2}-\d{1,2}'' '
                          'THEN $1 ELSE CAST(sysktx.rql_date($1) AS text) END))', 'rql_' || f));
  END LOOP;
END
$$;

-- CURRENT TIMEZONE: the session's offset from UTC as a number hhmmss.
CREATE OR REPLACE FUNCTION sysktx.rql_current_timezone() RETURNS numeric(6, 0)
LANGUAGE sql STABLE PARALLEL SAFE
AS $$
  SELECT CAST(pg_catalog.sign(z) * ((abs(z) / 3600) * 10000 + (abs(z) % 3600 / 60) * 100 + abs(z) % 60) AS numeric(6, 0))
    FROM (SELECT CAST(EXTRACT(TIMEZONE FROM statement_timestamp()) AS integer) AS z) s
$$;

-- Labelled durations: "+ 3 MONTHS" is "+ sysktx.rql_duration(3, 'MONTHS')", a value of its own
-- type (stored as an interval) that dates, times and timestamps add and subtract, each keeping
-- its own type: DATE('2024-01-31') + 1 MONTH is the date 2024-02-29.
DO $$
BEGIN
  IF to_regtype('sysktx.rql_labelled_duration') IS NULL THEN
    CREATE TYPE sysktx.rql_labelled_duration;
    CREATE FUNCTION sysktx.rql_labelled_duration_in(cstring, oid, integer) RETURNS sysktx.rql_labelled_duration
      LANGUAGE internal IMMUTABLE STRICT PARALLEL SAFE AS 'interval_in';
    CREATE FUNCTION sysktx.rql_labelled_duration_out(sysktx.rql_labelled_duration) RETURNS cstring
      LANGUAGE internal IMMUTABLE STRICT PARALLEL SAFE AS 'interval_out';
    CREATE TYPE sysktx.rql_labelled_duration (INPUT = sysktx.rql_labelled_duration_in,
      OUTPUT = sysktx.rql_labelled_duration_out, LIKE = interval);
    CREATE CAST (sysktx.rql_labelled_duration AS interval) WITHOUT FUNCTION;
    CREATE CAST (interval AS sysktx.rql_labelled_duration) WITHOUT FUNCTION;
  END IF;
END
$$;
CREATE OR REPLACE FUNCTION sysktx.rql_duration(numeric, text) RETURNS sysktx.rql_labelled_duration
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
AS $$
  SELECT CAST($1 * CASE pg_catalog.rtrim(pg_catalog.upper($2), 'S')
                   WHEN 'YEAR' THEN CAST('1 year' AS interval) WHEN 'MONTH' THEN CAST('1 month' AS interval)
                   WHEN 'DAY' THEN CAST('1 day' AS interval) WHEN 'HOUR' THEN CAST('1 hour' AS interval)
                   WHEN 'MINUTE' THEN CAST('1 minute' AS interval) WHEN 'SECOND' THEN CAST('1 second' AS interval)
                   WHEN 'MICROSECOND' THEN CAST('1 microsecond' AS interval) END AS sysktx.rql_labelled_duration)
$$;
CREATE OR REPLACE FUNCTION sysktx.rql_date_plus(date, sysktx.rql_labelled_duration) RETURNS date
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT CAST($1 + CAST($2 AS interval) AS date) $$;
CREATE OR REPLACE FUNCTION sysktx.rql_date_minus(date, sysktx.rql_labelled_duration) RETURNS date
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT CAST($1 - CAST($2 AS interval) AS date) $$;
CREATE OR REPLACE FUNCTION sysktx.rql_time_plus(time, sysktx.rql_labelled_duration) RETURNS time(0)
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT CAST($1 + CAST($2 AS interval) AS time(0)) $$;
CREATE OR REPLACE FUNCTION sysktx.rql_time_minus(time, sysktx.rql_labelled_duration) RETURNS time(0)
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT CAST($1 - CAST($2 AS interval) AS time(0)) $$;
CREATE OR REPLACE FUNCTION sysktx.rql_timestamp_plus(timestamp, sysktx.rql_labelled_duration) RETURNS timestamp(6)
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT CAST($1 + CAST($2 AS interval) AS timestamp(6)) $$;
CREATE OR REPLACE FUNCTION sysktx.rql_timestamp_minus(timestamp, sysktx.rql_labelled_duration) RETURNS timestamp(6)
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT CAST($1 - CAST($2 AS interval) AS timestamp(6)) $$;
DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_operator o WHERE o.oprright = 'sysktx.rql_labelled_duration'::regtype) THEN
    CREATE OPERATOR sysktx.+ (LEFTARG = date, RIGHTARG = sysktx.rql_labelled_duration, FUNCTION = sysktx.rql_date_plus);
    CREATE OPERATOR sysktx.- (LEFTARG = date, RIGHTARG = sysktx.rql_labelled_duration, FUNCTION = sysktx.rql_date_minus);
    CREATE OPERATOR sysktx.+ (LEFTARG = time, RIGHTARG = sysktx.rql_labelled_duration, FUNCTION = sysktx.rql_time_plus);
    CREATE OPERATOR sysktx.- (LEFTARG = time, RIGHTARG = sysktx.rql_labelled_duration, FUNCTION = sysktx.rql_time_minus);
    CREATE OPERATOR sysktx.+ (LEFTARG = timestamp, RIGHTARG = sysktx.rql_labelled_duration,
                              FUNCTION = sysktx.rql_timestamp_plus);
    CREATE OPERATOR sysktx.- (LEFTARG = timestamp, RIGHTARG = sysktx.rql_labelled_duration,
                              FUNCTION = sysktx.rql_timestamp_minus);
  END IF;
END
$$;

-- A hexadecimal literal X'4142' is written by the translator as a value of this type: binary
-- (bytea) where binary is wanted, the characters of those bytes where a string is wanted.
DO $$
BEGIN
  IF to_regtype('sysktx.rql_hex_string') IS NULL THEN
    CREATE TYPE sysktx.rql_hex_string;
    CREATE FUNCTION sysktx.rql_hex_string_in(cstring) RETURNS sysktx.rql_hex_string
      LANGUAGE internal IMMUTABLE STRICT PARALLEL SAFE AS 'byteain';
    CREATE FUNCTION sysktx.rql_hex_string_out(sysktx.rql_hex_string) RETURNS cstring
      LANGUAGE internal IMMUTABLE STRICT PARALLEL SAFE AS 'byteaout';
    CREATE TYPE sysktx.rql_hex_string (INPUT = sysktx.rql_hex_string_in, OUTPUT = sysktx.rql_hex_string_out,
      LIKE = bytea, CATEGORY = 'S');
    CREATE CAST (sysktx.rql_hex_string AS bytea) WITHOUT FUNCTION AS IMPLICIT;
    CREATE FUNCTION sysktx.rql_text_of_hex(sysktx.rql_hex_string) RETURNS text
      LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
      AS $f$ SELECT pg_catalog.convert_from(CAST($1 AS bytea), pg_catalog.getdatabaseencoding()) $f$;
    CREATE CAST (sysktx.rql_hex_string AS text) WITH FUNCTION sysktx.rql_text_of_hex AS IMPLICIT;
    CREATE FUNCTION sysktx.rql_varchar_of_hex(sysktx.rql_hex_string) RETURNS varchar
      LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $f$ SELECT CAST(sysktx.rql_text_of_hex($1) AS varchar) $f$;
    CREATE FUNCTION sysktx.rql_bpchar_of_hex(sysktx.rql_hex_string) RETURNS bpchar
      LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $f$ SELECT CAST(sysktx.rql_text_of_hex($1) AS bpchar) $f$;
    CREATE CAST (sysktx.rql_hex_string AS varchar) WITH FUNCTION sysktx.rql_varchar_of_hex AS ASSIGNMENT;
    CREATE CAST (sysktx.rql_hex_string AS bpchar) WITH FUNCTION sysktx.rql_bpchar_of_hex AS ASSIGNMENT;
  END IF;
END
$$;

-- ---- other scalar functions ------------------------------------------------------------

-- LOCATE(search, string [, start]) and POSSTR(string, search): the position, 0 when absent.
CREATE OR REPLACE FUNCTION sysktx.rql_locate(text, text) RETURNS integer
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT pg_catalog.strpos($2, $1) $$;
CREATE OR REPLACE FUNCTION sysktx.rql_locate(text, text, integer) RETURNS integer
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
AS $$
  SELECT CASE WHEN p = 0 THEN 0 ELSE p + GREATEST($3, 1) - 1 END
    FROM (SELECT pg_catalog.strpos(pg_catalog.substr($2, GREATEST($3, 1)), $1) AS p) s
$$;
CREATE OR REPLACE FUNCTION sysktx.rql_posstr(text, text) RETURNS integer
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT pg_catalog.strpos($1, $2) $$;
-- HEX: two upper-case hexadecimal digits a byte (of the string's encoding, or of the number's
-- four or eight bytes, high byte first).
CREATE OR REPLACE FUNCTION sysktx.rql_hex(bytea) RETURNS text
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT pg_catalog.upper(pg_catalog.encode($1, 'hex')) $$;
CREATE OR REPLACE FUNCTION sysktx.rql_hex(text) RETURNS text
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
AS $$ SELECT pg_catalog.upper(pg_catalog.encode(pg_catalog.convert_to($1, pg_catalog.getdatabaseencoding()), 'hex')) $$;
CREATE OR REPLACE FUNCTION sysktx.rql_hex(bpchar) RETURNS text
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT sysktx.rql_hex(pg_catalog.concat($1)) $$;
CREATE OR REPLACE FUNCTION sysktx.rql_hex(integer) RETURNS text
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT pg_catalog.upper(pg_catalog.encode(pg_catalog.int4send($1), 'hex')) $$;
CREATE OR REPLACE FUNCTION sysktx.rql_hex(bigint) RETURNS text
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT pg_catalog.upper(pg_catalog.encode(pg_catalog.int8send($1), 'hex')) $$;
CREATE OR REPLACE FUNCTION sysktx.rql_space(integer) RETURNS text
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT pg_catalog.repeat(' ', $1) $$;
-- STRIP(s [, B|L|T [, c]]): the translator writes the side as 'B', 'L' or 'T'.
CREATE OR REPLACE FUNCTION sysktx.rql_strip(text, text DEFAULT 'B', text DEFAULT ' ') RETURNS text
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
AS $$
  SELECT CASE pg_catalog.upper(pg_catalog.left($2, 1)) WHEN 'L' THEN pg_catalog.ltrim($1, $3)
              WHEN 'T' THEN pg_catalog.rtrim($1, $3) ELSE pg_catalog.btrim($1, $3) END
$$;
-- TRANSLATE(s): upper case. TRANSLATE(s, to, from [, pad]): each character of from becomes the
-- character at its place in to, or pad (a blank) when to is shorter.
CREATE OR REPLACE FUNCTION sysktx.rql_translate(text) RETURNS text
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT pg_catalog.upper($1) $$;
CREATE OR REPLACE FUNCTION sysktx.rql_translate(text, text, text, text DEFAULT ' ') RETURNS text
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
AS $$
  SELECT pg_catalog.translate($1, $3,
           pg_catalog.rpad($2, GREATEST(pg_catalog.char_length($3), pg_catalog.char_length($2)),
                           pg_catalog.left($4 || ' ', 1)))
$$;
-- INSERT(s, start, length, new): length characters of s from start replaced by new.
CREATE OR REPLACE FUNCTION sysktx.rql_insert(text, integer, integer, text) RETURNS text
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT pg_catalog.overlay($1, $4, $2, $3) $$;
-- DIGITS: the absolute value's digits, zero-filled to the precision of the type.
CREATE OR REPLACE FUNCTION sysktx.rql_digits(smallint) RETURNS text
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT pg_catalog.lpad(CAST(abs(CAST($1 AS integer)) AS text), 5, '0') $$;
CREATE OR REPLACE FUNCTION sysktx.rql_digits(integer) RETURNS text
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT pg_catalog.lpad(CAST(abs(CAST($1 AS bigint)) AS text), 10, '0') $$;
CREATE OR REPLACE FUNCTION sysktx.rql_digits(bigint) RETURNS text
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT pg_catalog.lpad(CAST(abs(CAST($1 AS numeric)) AS text), 19, '0') $$;
CREATE OR REPLACE FUNCTION sysktx.rql_digits(numeric) RETURNS text
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
AS $$ SELECT pg_catalog.translate(CAST(abs($1) AS text), '.', '') $$;
-- ROUND and TRUNCATE of a floating value to n places (the server has them for decimals only).
CREATE OR REPLACE FUNCTION sysktx.rql_round(double precision, integer) RETURNS double precision
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT CAST(pg_catalog.round(CAST($1 AS numeric), $2) AS double precision) $$;
CREATE OR REPLACE FUNCTION sysktx.rql_round(numeric, integer) RETURNS numeric
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT pg_catalog.round($1, $2) $$;
CREATE OR REPLACE FUNCTION sysktx.rql_truncate(double precision, integer) RETURNS double precision
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT CAST(pg_catalog.trunc(CAST($1 AS numeric), $2) AS double precision) $$;
CREATE OR REPLACE FUNCTION sysktx.rql_truncate(numeric, integer) RETURNS numeric
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT pg_catalog.trunc($1, $2) $$;
CREATE OR REPLACE FUNCTION sysktx.rql_rand() RETURNS double precision
LANGUAGE sql VOLATILE PARALLEL RESTRICTED AS $$ SELECT pg_catalog.random() $$;
CREATE OR REPLACE FUNCTION sysktx.rql_rand(integer) RETURNS double precision
LANGUAGE plpgsql VOLATILE PARALLEL RESTRICTED
AS $$ BEGIN PERFORM pg_catalog.setseed(($1 % 2147483647) / 2147483647.0); RETURN pg_catalog.random(); END $$;
-- GENERATE_UNIQUE: 13 bytes, a microsecond clock and a counter, unique in the database and
-- increasing.
CREATE SEQUENCE IF NOT EXISTS sysktx.rql_unique_seq CYCLE MAXVALUE 1099511627775;
GRANT USAGE ON SEQUENCE sysktx.rql_unique_seq TO PUBLIC;
CREATE OR REPLACE FUNCTION sysktx.rql_generate_unique() RETURNS bytea
LANGUAGE sql VOLATILE PARALLEL UNSAFE
AS $$
  SELECT pg_catalog.int8send(CAST(EXTRACT(EPOCH FROM pg_catalog.clock_timestamp()) * 1000000 AS bigint)) ||
         pg_catalog.substr(pg_catalog.int8send(pg_catalog.nextval('sysktx.rql_unique_seq')), 4, 5)
$$;
-- MAX and MIN with two or more arguments: NULL when one is NULL.
CREATE OR REPLACE FUNCTION sysktx.rql_max(VARIADIC anycompatiblearray) RETURNS anycompatible
LANGUAGE sql IMMUTABLE PARALLEL SAFE
AS $$ SELECT CASE WHEN pg_catalog.array_position($1, NULL) IS NULL THEN (SELECT max(v) FROM pg_catalog.unnest($1) v) END $$;
CREATE OR REPLACE FUNCTION sysktx.rql_min(VARIADIC anycompatiblearray) RETURNS anycompatible
LANGUAGE sql IMMUTABLE PARALLEL SAFE
AS $$ SELECT CASE WHEN pg_catalog.array_position($1, NULL) IS NULL THEN (SELECT min(v) FROM pg_catalog.unnest($1) v) END $$;

-- ---- data definition ---------------------------------------------------------------------

-- CREATE DISTINCT TYPE s.n AS <a type other than VARCHAR> is a domain over the server's type
-- (the translator makes it, its cast function s.n(x) and this record). Its RQL source type
-- ('DECIMAL(9,2)') is recorded for the catalog; only the domain's owner records it.
CREATE OR REPLACE FUNCTION sysktx.rql_record_distinct_type(typ regtype, source text) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_type t WHERE t.oid = typ AND t.typtype = 'd'
                   AND pg_has_role(session_user, t.typowner, 'USAGE'))
     OR source !~ '^[A-Z][A-Z ]*(\([0-9]+( ?[KMG])?(,[0-9]+)?\))?( FOR BIT DATA)?$' THEN
    RAISE EXCEPTION USING ERRCODE = 'insufficient_privilege', MESSAGE = format('type %s is not yours to record', typ);
  END IF;
  INSERT INTO sysktx.distinct_types (typid, source) VALUES (typ, source)
    ON CONFLICT (typid) DO UPDATE SET source = EXCLUDED.source;
END
$$;

-- A column type written without a schema must be a type of the dialect or a distinct type the
-- user made: a name that only the server knows (MONEY, when no distinct type MONEY exists)
-- fails with 42704 rather than silently taking the server's type.
CREATE OR REPLACE FUNCTION sysktx.rql_check_user_types(names text[]) RETURNS void
LANGUAGE plpgsql STABLE
AS $$
DECLARE
  n text;
  t regtype;
BEGIN
  FOREACH n IN ARRAY names LOOP
    t := pg_catalog.to_regtype(pg_catalog.quote_ident(n));
    IF t IS NULL OR (SELECT s.nspname FROM pg_catalog.pg_type y JOIN pg_catalog.pg_namespace s
                       ON s.oid = y.typnamespace WHERE y.oid = t) IN ('pg_catalog', 'information_schema') THEN
      RAISE EXCEPTION USING ERRCODE = 'undefined_object',
        MESSAGE = pg_catalog.format('type "%s" is not defined', pg_catalog.upper(n));
    END IF;
  END LOOP;
END
$$;

-- DROP DISTINCT TYPE s.n / DROP TYPE s.n: refused (42893) while a column, a function or another
-- type uses it; the type's own functions and operators go with it.
CREATE OR REPLACE FUNCTION sysktx.rql_drop_distinct_type(schema text, name text) RETURNS void
LANGUAGE plpgsql
AS $$
DECLARE
  t oid;
  kind "char";
  user_ text;
BEGIN
  SELECT y.oid, y.typtype INTO t, kind FROM pg_catalog.pg_type y JOIN pg_catalog.pg_namespace s ON s.oid = y.typnamespace
   WHERE s.nspname = schema AND y.typname = name;
  IF t IS NULL THEN
    RAISE EXCEPTION USING ERRCODE = 'undefined_object',
      MESSAGE = pg_catalog.format('distinct type "%s.%s" does not exist', pg_catalog.upper(schema), pg_catalog.upper(name));
  END IF;
  SELECT pg_catalog.format('column %s.%s', a.attrelid::regclass, a.attname) INTO user_
    FROM pg_catalog.pg_attribute a JOIN pg_catalog.pg_class c ON c.oid = a.attrelid
   WHERE a.atttypid = t AND NOT a.attisdropped AND c.relkind IN ('r', 'p', 'v', 'm', 'f') LIMIT 1;
  IF user_ IS NULL THEN
    SELECT pg_catalog.format('function %s', p.oid::regprocedure) INTO user_ FROM pg_catalog.pg_proc p
     WHERE (t = ANY (p.proargtypes) OR p.prorettype = t)
       AND NOT (p.pronamespace = (SELECT oid FROM pg_catalog.pg_namespace WHERE nspname = schema)
                AND (p.proname = name OR p.proname LIKE name || '\_%'))
     LIMIT 1;
  END IF;
  IF user_ IS NOT NULL THEN
    RAISE EXCEPTION USING ERRCODE = 'dependent_objects_still_exist',
      MESSAGE = pg_catalog.format('distinct type "%s.%s" is used by %s', pg_catalog.upper(schema), pg_catalog.upper(name), user_);
  END IF;
  IF kind = 'd' THEN
    EXECUTE pg_catalog.format('DROP FUNCTION IF EXISTS %I.%I(%s)', schema, name,
                              pg_catalog.format_type((SELECT typbasetype FROM pg_catalog.pg_type WHERE oid = t),
                                                     (SELECT typtypmod FROM pg_catalog.pg_type WHERE oid = t)));
    EXECUTE pg_catalog.format('DROP DOMAIN %I.%I', schema, name);
  ELSE
    EXECUTE pg_catalog.format('DROP TYPE %I.%I CASCADE', schema, name);
  END IF;
END
$$;

-- LOCK TABLE t IN <mode> MODE (the server's mode names; the translator gives RQL's SHARE as
-- SHARE and RQL's EXCLUSIVE as ACCESS EXCLUSIVE): the lock is held to the end of the transaction
-- (with autocommit, the statement's own). The caller needs the table privileges the server asks
-- (every mode above ROW EXCLUSIVE: UPDATE, DELETE or TRUNCATE). A wait longer than the session's
-- lock_timeout fails as the server's does (55P03, SQLCODE -911), its message naming the table,
-- the mode, the timeout and the sessions that hold a lock of the table which that mode conflicts
-- with, as far as the caller may see them (process id, login, program, lock, state).
CREATE OR REPLACE FUNCTION sysktx.rql_lock_table(tab regclass, mode text) RETURNS void
LANGUAGE plpgsql
AS $$
DECLARE
  conflicts text[];
  holders text;
  shown text;
BEGIN
  conflicts := CASE mode
    WHEN 'ACCESS SHARE' THEN ARRAY['AccessExclusiveLock']
    WHEN 'ROW SHARE' THEN ARRAY['ExclusiveLock', 'AccessExclusiveLock']
    WHEN 'ROW EXCLUSIVE' THEN ARRAY['ShareLock', 'ShareRowExclusiveLock', 'ExclusiveLock', 'AccessExclusiveLock']
    WHEN 'SHARE UPDATE EXCLUSIVE' THEN ARRAY['ShareUpdateExclusiveLock', 'ShareLock', 'ShareRowExclusiveLock',
                                             'ExclusiveLock', 'AccessExclusiveLock']
    WHEN 'SHARE' THEN ARRAY['RowExclusiveLock', 'ShareUpdateExclusiveLock', 'ShareRowExclusiveLock',
                            'ExclusiveLock', 'AccessExclusiveLock']
    WHEN 'SHARE ROW EXCLUSIVE' THEN ARRAY['RowExclusiveLock', 'ShareUpdateExclusiveLock', 'ShareLock',
                                          'ShareRowExclusiveLock', 'ExclusiveLock', 'AccessExclusiveLock']
    WHEN 'ACCESS EXCLUSIVE' THEN ARRAY['AccessShareLock', 'RowShareLock', 'RowExclusiveLock',
                                       'ShareUpdateExclusiveLock', 'ShareLock', 'ShareRowExclusiveLock',
                                       'ExclusiveLock', 'AccessExclusiveLock']
  END;
  IF conflicts IS NULL THEN
    RAISE EXCEPTION USING ERRCODE = 'syntax_error', MESSAGE = pg_catalog.format('lock mode %s', mode);
  END IF;
  BEGIN
    EXECUTE pg_catalog.format('LOCK TABLE %s IN %s MODE', tab, mode);
  EXCEPTION WHEN lock_not_available THEN
    SELECT pg_catalog.string_agg(pg_catalog.format('session %s of %s%s, %s%s', l.pid,
             COALESCE(CAST(a.usename AS text), '?'),
             CASE WHEN COALESCE(a.application_name, '') <> '' THEN ' (' || a.application_name || ')' ELSE '' END,
             l.mode, CASE WHEN a.state IS NOT NULL THEN ', ' || a.state ELSE '' END), '; ' ORDER BY l.pid, l.mode)
      INTO holders
      FROM pg_catalog.pg_locks l LEFT JOIN pg_catalog.pg_stat_activity a ON a.pid = l.pid
     WHERE l.locktype = 'relation' AND l.relation = tab AND l.granted AND l.pid <> pg_catalog.pg_backend_pid()
       AND l.database = (SELECT oid FROM pg_catalog.pg_database WHERE datname = pg_catalog.current_database())
       AND l.mode = ANY (conflicts);
    -- The name as RQL writes it: an unquoted (lower-case) name of the server in upper case.
    SELECT CASE WHEN n.nspname = pg_catalog.lower(n.nspname) THEN pg_catalog.upper(n.nspname)
                ELSE pg_catalog.quote_ident(n.nspname) END || '.' ||
           CASE WHEN c.relname = pg_catalog.lower(c.relname) THEN pg_catalog.upper(c.relname)
                ELSE pg_catalog.quote_ident(c.relname) END
      INTO shown
      FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE c.oid = tab;
    RAISE EXCEPTION USING ERRCODE = 'lock_not_available',
      MESSAGE = pg_catalog.format('the table %s was not locked in %s mode within the lock timeout (%s): %s',
                                  shown, mode, pg_catalog.current_setting('lock_timeout'),
                                  COALESCE('it is locked by ' || holders,
                                           'no session holds a lock of it that the mode waits for any more'));
  END;
END
$$;

-- The functions a trigger's action calls by their qualified names ('tavosys.f'), recorded when
-- the trigger is made: the server does not see into the action's text, and DROP SPECIFIC
-- FUNCTION of a function that a trigger still calls is refused (42893 as RQL has it, the
-- server's 2BP01). A call whose argument types the translator could give names its function
-- (callee_fn); any other counts for every function of its name (callee_fn NULL). A row whose
-- trigger function is gone, or fires no trigger, counts for nothing.
CREATE TABLE IF NOT EXISTS sysktx.trigger_calls (
  trigger_fn oid NOT NULL,
  callee text NOT NULL,
  callee_fn oid
);
ALTER TABLE sysktx.trigger_calls ADD COLUMN IF NOT EXISTS callee_fn oid;
ALTER TABLE sysktx.trigger_calls DROP CONSTRAINT IF EXISTS trigger_calls_pkey;
CREATE INDEX IF NOT EXISTS trigger_calls_fn ON sysktx.trigger_calls (trigger_fn);
GRANT SELECT ON sysktx.trigger_calls TO PUBLIC;

-- The one function named callee ('schema.name') that takes exactly the given argument types (a
-- NULL type, a constant's, matches any), or NULL when there is none or more than one.
CREATE OR REPLACE FUNCTION sysktx.rql_call_target(callee text, types regtype[]) RETURNS oid
LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp
AS $$
  SELECT CASE WHEN count(*) = 1 THEN min(p.oid) END
    FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace
   WHERE n.nspname || '.' || p.proname = callee AND p.pronargs = coalesce(cardinality(types), 0)
     AND NOT EXISTS (SELECT 1 FROM generate_subscripts(types, 1) i
                      WHERE types[i] IS NOT NULL AND CAST(types[i] AS oid) <> p.proargtypes[i - 1])
$$;

DROP FUNCTION IF EXISTS sysktx.rql_record_trigger_calls(regprocedure, text[]);
CREATE OR REPLACE FUNCTION sysktx.rql_record_trigger_calls(fn regprocedure, callees text[], targets oid[])
RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_proc p WHERE p.oid = fn AND p.prorettype = 'trigger'::regtype
                   AND pg_has_role(session_user, p.proowner, 'USAGE')) THEN
    RAISE EXCEPTION USING ERRCODE = 'insufficient_privilege', MESSAGE = format('%s is not a trigger of yours', fn);
  END IF;
  DELETE FROM sysktx.trigger_calls WHERE trigger_fn = fn;
  INSERT INTO sysktx.trigger_calls (trigger_fn, callee, callee_fn)
    SELECT DISTINCT fn, c, f FROM unnest(callees, targets) u(c, f);
END
$$;

-- CREATE NODEGROUP: a second node group of a name is 42710, as for any object that exists.
CREATE OR REPLACE FUNCTION sysktx.rql_create_nodegroup_statement(ng text, nodes smallint[]) RETURNS void
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
  IF EXISTS (SELECT 1 FROM sysktx.nodegroups g WHERE g.ngname = upper(ng)) THEN
    RAISE EXCEPTION USING ERRCODE = 'duplicate_object', MESSAGE = format('node group "%s" already exists', upper(ng));
  END IF;
  PERFORM sysktx.rql_create_nodegroup(ng, nodes);
END
$$;
REVOKE ALL ON FUNCTION sysktx.rql_create_nodegroup_statement(text, smallint[]) FROM PUBLIC;

-- The role of an authorization id named in GRANT and REVOKE: the login role of that name as
-- rql user add makes it (upper case), else a role made by plain SQL under the lower-case name,
-- else the name as given (the grant then fails: no such role).
CREATE OR REPLACE FUNCTION sysktx.rql_role(name text) RETURNS text
LANGUAGE sql STABLE PARALLEL SAFE SET search_path = pg_catalog, pg_temp
AS $$
  SELECT coalesce((SELECT r.rolname FROM pg_roles r WHERE r.rolname IN (name, lower(name))
                    ORDER BY r.rolname = name DESC LIMIT 1), name)
$$;
