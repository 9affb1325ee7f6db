// benbl_triggers.cpp: the column triggers A to P of an enabled column and the base UDF
// definitions of an extender.
#include <cctype>
#include <cstring>
#include <ctime>

#include "benbl_int.h"
#include "kmxmsg.h"

namespace kmx::benbl {

namespace {

// The trigger texts. '\n' is a line break of the text. C and I keep the first 14 characters of a
// value stored with the kind letter of an import, and K the first 32 of one stored with that of an
// in-place change: which values may keep them (the import of the storing user's own statement, the
// row's own object) the layer's check of the column decides before these fire, given with the
// column's rights (columnRights, below; platform/rql/instance/README.md).
// A
const char* const InsertTrigger_1 =
    "CREATE TRIGGER %s.%sA \n   NO CASCADE BEFORE INSERT ON %s.%s \n   REFERENCING NEW AS new \nFOR EACH ROW "
    "MODE RQLSQL \nWHEN (SUBSTR(CAST(new.%s AS VARCHAR(250)),%d,%d) <> '%s' OR \n      SUBSTR(CAST(new.%s AS "
    "VARCHAR(250)),%d,%d) <> '%s' OR \n      SUBSTR(CAST(new.%s AS VARCHAR(250)),%d,%d) <> '%s' OR \n      "
    "SUBSTR(CAST(new.%s AS VARCHAR(250)),%d,1) <> ':' OR \n      SUBSTR(CAST(new.%s AS VARCHAR(250)),%d,1) "
    "<> ':' OR \n      SUBSTR(CAST(new.%s AS VARCHAR(250)),%d,1) <> ':' OR \n      SUBSTR(CAST(new.%s AS "
    "VARCHAR(250)),%d,1) <> ':' OR \n       (SUBSTR(CAST(new.%s AS VARCHAR(250)),%d,%d) <> '%c' AND \n       "
    "SUBSTR(CAST(new.%s AS VARCHAR(250)),%d,%d) <> '%c'))  \n  SIGNAL SQLSTATE '%s' ('%s')";

// B
const char* const InsertTrigger_2 =
    "CREATE TRIGGER %s.%sB \n  NO CASCADE BEFORE INSERT ON %s.%s REFERENCING NEW AS new \nFOR EACH ROW MODE "
    "RQLSQL \nWHEN (SUBSTR(CAST(new.%s AS VARCHAR(250)),%d,%d)='%c') \nBEGIN ATOMIC \n  SET new.%s =       "
    "TAVOSYS.GENERATEHANDLE(new.%s, CAST('%s' AS VARCHAR(250)));\n  SET new.%s = SUBSTR(CAST(new.%s AS "
    "VARCHAR(250)), 1, %d-1)|| tavosys.partitionhash(SYSKTX.PARTITION(new.%s), SYSKTX.NODENUMBER(new.%s)); "
    "END\n";

// C
const char* const InsertTrigger_3 =
    "CREATE TRIGGER %s.%sC \n  NO CASCADE BEFORE INSERT ON %s.%s \n  REFERENCING NEW AS new \nFOR EACH ROW "
    "MODE RQLSQL \nWHEN (SUBSTR(CAST(new.%s AS VARCHAR(250)),%d,%d)='%c') \nBEGIN ATOMIC \n  SET new.%s = "
    "SUBSTR(CAST(new.%s AS VARCHAR(250)), 1, 14) || '%s' || '%c' ||SUBSTR(CAST(new.%s AS VARCHAR(250)), %d, "
    "%d)|| '%s' ||SUBSTR(CAST(new.%s AS VARCHAR(250)), %d, %d);\n   SET new.%s = SUBSTR(CAST(new.%s AS "
    "VARCHAR(250)), 1, %d-1)|| tavosys.partitionhash(SYSKTX.PARTITION(new.%s), SYSKTX.NODENUMBER(new.%s)); "
    "END\n\n";

// D
const char* const InsertTrigger_4 =
    "CREATE TRIGGER %s.%sD \n  AFTER INSERT ON %s.%s \n  REFERENCING NEW AS new \nFOR EACH ROW MODE RQLSQL "
    "\n WHEN ((new.%s IS NOT NULL) AND \n  (SUBSTR(CAST(new.%s AS VARCHAR(250)),%d,%d)='%s') AND \n  "
    "(SUBSTR(CAST(new.%s AS VARCHAR(250)),%d,%d)='%s') AND \n  (SUBSTR(CAST(new.%s AS "
    "VARCHAR(250)),%d,%d)='%s')) \nBEGIN ATOMIC \n  INSERT INTO %s.%s (BID, VALIDFLAG, PK, IDENTITY, %s) \n  "
    "  SELECT 'ZEP','Y',    INTEGER(SUBSTR(CAST(new.%s AS VARCHAR(250)), %d, %d)),     SUBSTR(CAST(new.%s AS "
    "VARCHAR(250)),%d,%d),     %s     FROM %s.%sBASEIMPORT     WHERE IDENTITY=      SUBSTR(CAST(new.%s AS "
    "VARCHAR(250)),1,14)||'                   ';  INSERT INTO %s.%s (BID, VALIDFLAG, PK, IDENTITY, %s) \n    "
    "SELECT 'ZEP','Y',\n     INTEGER(SUBSTR(CAST(new.%s AS VARCHAR(250)), %d, %d)),    SUBSTR(CAST(new.%s AS "
    "VARCHAR(250)),%d,%d),     %s     FROM %s.%sATTRIMPORT     WHERE IDENTITY=      SUBSTR(CAST(new.%s AS "
    "VARCHAR(250)),1,14)||'                   ';  VALUES(TAVOSYS.DELETEDATA(new.%s)); \nEND\n\n";

// E
const char* const InsertTrigger_5 =
    "CREATE TRIGGER %s.%sE \n  AFTER INSERT ON %s.%s REFERENCING NEW AS new \nFOR EACH ROW MODE RQLSQL "
    "\nWHEN (SUBSTR(CAST(new.%s AS VARCHAR(250)),%d,%d) = '%s') \nBEGIN ATOMIC \n  "
    "VALUES(TAVOSYS.COPYDATA(new.%s));\n  INSERT INTO %s.%s (%s) SELECT %s FROM %s.%sBASEIMPORT \n       "
    "WHERE "
    "IDENTITY=SUBSTR(CAST(new.%s AS VARCHAR(250)),%d,%d);\n  INSERT INTO %s.%s (%s) SELECT %s FROM "
    "%s.%sATTRIMPORT \n       WHERE IDENTITY=SUBSTR(CAST(new.%s AS VARCHAR(250)),%d,%d);\n  "
    "VALUES(TAVOSYS.DELETEDATA(new.%s)); \nEND\n\n";

// F
const char* const DeleteTrigger_1 =
    "CREATE TRIGGER %s.%sF AFTER DELETE ON %s.%s \nREFERENCING OLD_TABLE AS old \nFOR EACH STATEMENT MODE "
    "RQLSQL \nBEGIN ATOMIC \n  DELETE FROM %s.%s WHERE IDENTITY IN \n   (SELECT SUBSTR(CAST(old.%s AS "
    "VARCHAR(250)), %d, %d) FROM old); \n  DELETE FROM %s.%s WHERE IDENTITY IN \n   (SELECT "
    "SUBSTR(CAST(old.%s AS VARCHAR(250)), %d, %d) FROM old); \nEND\n\n";

// G
const char* const UpdateTrigger_1 =
    "CREATE TRIGGER %s.%sG  \n  NO CASCADE BEFORE UPDATE OF %s ON %s.%s \n  REFERENCING NEW AS new \nFOR "
    "EACH ROW MODE RQLSQL \nWHEN ( (new.%s is not NULL) AND \n     ( SUBSTR(CAST(new.%s AS "
    "VARCHAR(250)),%d,%d) <> '%s' OR \n       SUBSTR(CAST(new.%s AS VARCHAR(250)),%d,%d) <> '%s' OR \n       "
    "SUBSTR(CAST(new.%s AS VARCHAR(250)),%d,%d) <> '%s' OR \n     ( SUBSTR(CAST(new.%s AS "
    "VARCHAR(250)),%d,%d) <> '%c' AND \n       SUBSTR(CAST(new.%s AS VARCHAR(250)),%d,%d) <> '%c' AND \n     "
    "  SUBSTR(CAST(new.%s AS VARCHAR(250)),%d,%d) <> '%c' AND \n       SUBSTR(CAST(new.%s AS "
    "VARCHAR(250)),%d,%d) <> '%c' AND \n       SUBSTR(CAST(new.%s AS VARCHAR(250)),%d,%d) <> '%c' AND \n     "
    "  SUBSTR(CAST(new.%s AS VARCHAR(250)),%d,%d) <> '%c')))  \n  SIGNAL SQLSTATE '%s' ('%s')\n\n";

// H
const char* const UpdateTrigger_2 =
    "CREATE TRIGGER %s.%sH \n  NO CASCADE BEFORE UPDATE OF %s ON %s.%s \n  REFERENCING NEW AS new OLD AS old "
    "\nFOR EACH ROW MODE RQLSQL \nWHEN (new.%s IS NOT NULL AND \n      SUBSTR(CAST(new.%s AS "
    "VARCHAR(250)),%d,%d) = '%c' AND \n      (old.%s IS NULL OR \n       (old.%s IS NOT NULL AND \n       "
    "CAST(new.%s AS VARCHAR(250)) <>        CAST(old.%s AS VARCHAR(250))))) \nBEGIN ATOMIC \n   SET new.%s = "
    "      TAVOSYS.GENERATEHANDLE(new.%s, CAST('%s' AS VARCHAR(250))); \n   SET new.%s = SUBSTR(CAST(new.%s "
    "AS VARCHAR(250)),1, %d-1)|| tavosys.partitionhash(SYSKTX.PARTITION(new.%s), SYSKTX.NODENUMBER(new.%s)); "
    "\nEND\n\n";

// I
const char* const UpdateTrigger_3 =
    "CREATE TRIGGER %s.%sI \n  NO CASCADE BEFORE UPDATE OF %s ON %s.%s \n  REFERENCING NEW AS new \nFOR EACH "
    "ROW MODE RQLSQL \nWHEN  (SUBSTR(CAST(new.%s AS VARCHAR(250)),%d,%d) = '%c') \nBEGIN ATOMIC \n  SET "
    "new.%s = SUBSTR(CAST(new.%s AS VARCHAR(250)), 1, 14) || '%s' || '%c' ||SUBSTR(CAST(new.%s AS "
    "VARCHAR(250)), %d, %d)|| '%s' ||SUBSTR(CAST(new.%s AS VARCHAR(250)), %d, %d);   SET new.%s = "
    "SUBSTR(CAST(new.%s AS VARCHAR(250)), 1,  %d-1)|| tavosys.partitionhash(SYSKTX.PARTITION(new.%s), "
    "SYSKTX.NODENUMBER(new.%s)); \nEND\n\n";

// J
const char* const UpdateTrigger_4 =
    "CREATE TRIGGER %s.%sJ\n  AFTER UPDATE OF %s ON %s.%s \n  REFERENCING NEW AS new OLD AS old \nFOR EACH "
    "ROW MODE RQLSQL  \nWHEN (SUBSTR(CAST(new.%s AS VARCHAR(250)),%d,%d) = '%s' AND  \n      (old.%s IS NULL "
    "OR \n       (old.%s IS NOT NULL AND      CAST(new.%s AS VARCHAR(250)) <> CAST(old.%s AS "
    "VARCHAR(250))))) \nBEGIN ATOMIC \n  INSERT INTO %s.%s (BID,VALIDFLAG,PK,IDENTITY,%s) \n    SELECT "
    "'ZEP','Y',\n    INTEGER(SUBSTR(CAST(new.%s AS VARCHAR(250)),%d, %d )),\n    SUBSTR(CAST(new.%s AS "
    "VARCHAR(250)),%d,%d),\n     %s     FROM %s.%sBASEIMPORT \n    WHERE IDENTITY=      SUBSTR(CAST(new.%s "
    "AS VARCHAR(250)),1,14)||'                   ';\n  INSERT INTO %s.%s (BID, VALIDFLAG, PK, IDENTITY,%s) "
    "\n    SELECT 'ZEP','Y',\n     INTEGER(SUBSTR(CAST(new.%s AS VARCHAR(250)), %d, %d)),\n    "
    "SUBSTR(CAST(new.%s AS VARCHAR(250)),%d,%d),\n     %s     FROM %s.%sATTRIMPORT \n    WHERE IDENTITY=     "
    " SUBSTR(CAST(new.%s AS VARCHAR(250)),1,14)||'                   ';\n  DELETE FROM %s.%s WHERE \n     "
    "IDENTITY=SUBSTR(CAST(old.%s AS VARCHAR(250)), %d, %d) AND \n    PARTITION(PK)=         "
    "INTEGER(SUBSTR(CAST(old.%s AS VARCHAR(250)), %d, %d));\n  DELETE FROM %s.%s WHERE \n     "
    "IDENTITY=SUBSTR(CAST(old.%s AS VARCHAR(250)), %d, %d) AND \n      PARTITION(PK)=          "
    "INTEGER(SUBSTR(CAST(old.%s AS VARCHAR(250)), %d, %d));\n  VALUES(TAVOSYS.DELETEDATA(new.%s)); \nEND\n\n";

// K
const char* const UpdateTrigger_5 =
    "CREATE TRIGGER %s.%sK \n  NO CASCADE BEFORE UPDATE OF %s ON %s.%s \n  REFERENCING NEW AS new OLD AS old "
    "\nFOR EACH ROW MODE RQLSQL \nWHEN (SUBSTR(CAST(new.%s AS VARCHAR(250)),%d,%d) <>  '%c') \nBEGIN ATOMIC "
    "\n  SET new.%s =    CONCAT(CONCAT(SUBSTR(CAST(new.%s AS VARCHAR(250)),1,32),'%c'), \n    "
    "SUBSTR(CAST(new.%s AS VARCHAR(250)), 34, 217) ); \nEND\n\n";

// L
const char* const UpdateTrigger_6 =
    "CREATE TRIGGER %s.%sL\n  AFTER UPDATE OF %s ON %s.%s \n  REFERENCING NEW AS new OLD AS old \nFOR EACH "
    "ROW MODE RQLSQL  \nWHEN (new.%s IS NOT NULL AND \n      SUBSTR(CAST(new.%s AS "
    "VARCHAR(250)),%d,%d)='%s'AND \n      SUBSTR(CAST(new.%s AS VARCHAR(250)),%d,%d) <>\n      "
    "SUBSTR(CAST(old.%s AS VARCHAR(250)),%d,%d))\nBEGIN ATOMIC \n  UPDATE %s.%s SET (%s) = (SELECT %s FROM "
    "%s.%sBASEIMPORT \n    WHERE IDENTITY=CONCAT(SUBSTR(CAST(new.%s AS VARCHAR(250)),%d,%d),'%c')) \n  WHERE "
    "IDENTITY=SUBSTR(CAST(old.%s AS VARCHAR(250)),%d,%d) AND \n   PARTITION(PK)=INTEGER(SUBSTR(CAST(new.%s "
    "AS VARCHAR(250)),%d,%d));\n  UPDATE %s.%s SET (%s) = (SELECT %s FROM %s.%sATTRIMPORT \n    WHERE "
    "IDENTITY=     CONCAT(SUBSTR(CAST(new.%s AS VARCHAR(250)),%d,%d), '%c')) \n  WHERE "
    "IDENTITY=SUBSTR(CAST(old.%s AS VARCHAR(250)),%d,%d) AND \n   PARTITION(PK)=INTEGER(SUBSTR(CAST(new.%s "
    "AS VARCHAR(250)),%d,%d));\n  VALUES(TAVOSYS.DELETEDATA(new.%s)); \nEND\n\n";

// M
const char* const UpdateTrigger_7 =
    "CREATE TRIGGER %s.%sM \n  AFTER UPDATE OF %s ON %s.%s \n  REFERENCING NEW AS new OLD AS old \nFOR EACH "
    "ROW MODE RQLSQL  \nWHEN (SUBSTR(CAST(new.%s AS VARCHAR(250)),%d,%d) = '%s' AND \n      (old.%s IS NULL "
    "OR \n       (old.%s IS NOT NULL AND \n        SUBSTR(CAST(new.%s AS VARCHAR(250)),1,%d) <>         "
    "SUBSTR(CAST(old.%s AS VARCHAR(250)),1,%d)))) \nBEGIN ATOMIC \n  VALUES(TAVOSYS.COPYDATA(new.%s));\n  "
    "INSERT INTO %s.%s (%s) SELECT %s FROM %s.%sBASEIMPORT \n       WHERE IDENTITY=SUBSTR(CAST(new.%s AS "
    "VARCHAR(250)),%d,%d);\n  INSERT INTO %s.%s (%s) SELECT %s FROM %s.%sATTRIMPORT \n       WHERE "
    "IDENTITY=SUBSTR(CAST(new.%s AS VARCHAR(250)),%d,%d);\n  DELETE FROM %s.%s WHERE \n     "
    "IDENTITY=SUBSTR(CAST(old.%s AS VARCHAR(250)), %d, %d) AND \n  PARTITION(PK)=INTEGER(SUBSTR(CAST(old.%s "
    "AS VARCHAR(250)),%d,%d)); \n  DELETE FROM %s.%s WHERE \n     IDENTITY=SUBSTR(CAST(old.%s AS "
    "VARCHAR(250)), %d, %d) AND \n  PARTITION(PK)=INTEGER(SUBSTR(CAST(old.%s AS VARCHAR(250)),%d,%d)); \n  "
    "VALUES(TAVOSYS.DELETEDATA(new.%s)); \nEND\n\n";

// N
const char* const UpdateTrigger_8 =
    "CREATE TRIGGER %s.%sN \n  AFTER UPDATE OF %s ON %s.%s \n  REFERENCING NEW AS new OLD AS old \nFOR EACH "
    "ROW MODE RQLSQL  \nWHEN (SUBSTR(CAST(new.%s AS VARCHAR(250)),%d,%d)='%s' AND \n   SUBSTR(CAST(new.%s AS "
    "VARCHAR(250)),%d,%d) <>   SUBSTR(CAST(old.%s AS VARCHAR(250)),%d,%d)) \n BEGIN ATOMIC \n  UPDATE %s.%s "
    "SET REMARKS = \n   (SELECT REMARKS FROM %s.%sBASEIMPORT \n      WHERE IDENTITY=       "
    "CONCAT(SUBSTR(CAST(old.%s AS VARCHAR(250)),%d,%d),'%c'))\n  WHERE IDENTITY=SUBSTR(CAST(old.%s AS "
    "VARCHAR(250)),%d,%d) AND \n   PARTITION(PK)=INTEGER(SUBSTR(CAST(new.%s AS VARCHAR(250)),%d,%d));\n  "
    "VALUES(TAVOSYS.DELETEDATA(new.%s)); \nEND\n\n";

// O
const char* const UpdateTrigger_9 =
    "CREATE TRIGGER %s.%sO \n  AFTER UPDATE OF %s ON %s.%s \n  REFERENCING NEW AS new OLD AS old \nFOR EACH "
    "ROW MODE RQLSQL  \nWHEN (SUBSTR(CAST(new.%s AS VARCHAR(250)),%d,%d)='%s' AND \n      SUBSTR(CAST(new.%s "
    "AS VARCHAR(250)),%d,%d) <>      SUBSTR(CAST(old.%s AS VARCHAR(250)),%d,%d)) \n BEGIN ATOMIC \n  UPDATE "
    "%s.%s SET THUMBNAIL =  \n    (SELECT THUMBNAIL FROM %s.%sATTRIMPORT  \n       WHERE IDENTITY=           "
    "CONCAT(SUBSTR(CAST(old.%s AS VARCHAR(250)),%d,%d),'%c'))\n  WHERE IDENTITY=SUBSTR(CAST(old.%s AS "
    "VARCHAR(250)),%d,%d) AND \n   PARTITION(PK)=INTEGER(SUBSTR(CAST(new.%s AS VARCHAR(250)),%d,%d));\n  "
    "VALUES(TAVOSYS.DELETEDATA(new.%s)); \nEND\n\n";

// P
const char* const UpdateTrigger_10 =
    "CREATE TRIGGER %s.%sP \n  AFTER UPDATE OF %s ON %s.%s \n  REFERENCING NEW AS new OLD AS old  \nFOR EACH "
    "ROW MODE RQLSQL  \nWHEN ((new.%s IS NULL) AND \n      (old.%s IS NOT NULL) ) \nBEGIN ATOMIC \n  DELETE "
    "FROM %s.%s WHERE \n     IDENTITY=SUBSTR(CAST(old.%s AS VARCHAR(250)),%d,%d) AND \n   "
    "PARTITION(PK)=INTEGER(SUBSTR(CAST(old.%s AS VARCHAR(250)),%d,%d));\n  DELETE FROM %s.%s WHERE \n     "
    "IDENTITY=SUBSTR(CAST(old.%s AS VARCHAR(250)),%d,%d) AND \n   PARTITION(PK)=INTEGER(SUBSTR(CAST(old.%s "
    "AS VARCHAR(250)),%d,%d));\nEND\n\n";

// The values that fill the trigger texts.
// BA and AA: every column of the base and attribute staging tables but STAGEDBY, which the
// metadata tables share: a copy's whole staged row.
struct Fill {
  std::string S, S8, E, E8, T, Q, N, C, C18, D18, H, H85, BT, AT, BC, AC, BR, AR, BA, AA, M;
};

// Picks the template for one trigger letter and fills it with the Fill values and fixed positions.
// Positions are 1-based SQL SUBSTR positions in the column value cast to VARCHAR(250). A letter
// outside A to P yields an empty string, which the caller would then run as an empty statement.
std::string triggerText(char letter, const Fill& f) {
  const std::string &S = f.S, &S8 = f.S8, &E = f.E, &E8 = f.E8, &T = f.T, &Q = f.Q, &N = f.N, &C = f.C;
  const std::string &C18 = f.C18, &D18 = f.D18, &H = f.H, &H85 = f.H85, &BT = f.BT, &AT = f.AT;
  const std::string &BC = f.BC, &AC = f.AC, &BR = f.BR, &AR = f.AR, &BA = f.BA, &AA = f.AA, &M = f.M;
  (void)E8;
  // Each case's arguments follow its template's %s, %d and %c conversions one for one and in
  // order. Adding or dropping one shifts every later value into the wrong place, and a number
  // landing on a %s is undefined behaviour.
  switch (letter) {
    case 'A':
      // Trigger A rejects an insert with SQLSTATE 38610 and message M unless the value matches the
      // header built in createTriggers. The checks are: D18 at 35 for 18, S8 at 67 for 8 and E8 at
      // 76 for 8; colons at 34, 53, 66 and 75; and position 33 either 'I' or blank. Example: H
      // puts the database name at 0-based index 34, which SUBSTR reads as position 35.
      return fmt(InsertTrigger_1, S.c_str(), T.c_str(), Q.c_str(), N.c_str(), C.c_str(), 35, 18, D18.c_str(),
                 C.c_str(), 67, 8, S8.c_str(), C.c_str(), 76, 8, E8.c_str(), C.c_str(), 34, C.c_str(), 53,
                 C.c_str(), 66, C.c_str(), 75, C.c_str(), 33, 1, 'I', C.c_str(), 33, 1, ' ', "38610",
                 M.c_str());
    case 'B':
      // Trigger B fires when position 33 is blank. It replaces the value with GENERATEHANDLE over
      // header H, then keeps the first 178 characters and appends the partition hash of the row's
      // partition and node.
      return fmt(InsertTrigger_2, S.c_str(), T.c_str(), Q.c_str(), N.c_str(), C.c_str(), 33, 1, ' ',
                 C.c_str(), C.c_str(), H.c_str(), C.c_str(), C.c_str(), 179, C.c_str(), C.c_str());
    case 'C':
      // Trigger C fires when position 33 is 'I' and rebuilds the value as: characters 1-14, C18, a
      // blank, 51 characters from 34, H85, then 127 characters from 123. This is 14+18+1 = 33
      // characters, then 34-84, then 38 new characters for 85-122. Columns 15-33 and 85-122 are
      // overwritten and the rest kept, and the partition hash then replaces everything from 179.
      return fmt(InsertTrigger_3, S.c_str(), T.c_str(), Q.c_str(), N.c_str(), C.c_str(), 33, 1, 'I',
                 C.c_str(), C.c_str(), C18.c_str(), ' ', C.c_str(), 34, 51, H85.c_str(), C.c_str(), 123, 127,
                 C.c_str(), C.c_str(), 179, C.c_str(), C.c_str());
    case 'D':
      // Trigger D fires after an insert whose value reads 'via Import' at 124, has 10 blanks at
      // 134 and 33 blanks at 145. It copies the staged base and attribute rows whose IDENTITY is
      // the value's first 14 characters plus 19 blanks (33 in all) into BT and AT. PK comes from
      // 189 for 10, IDENTITY from 1 for 33, and the remaining columns come from the BC and AC
      // lists.
      return fmt(InsertTrigger_4, S.c_str(), T.c_str(), Q.c_str(), N.c_str(), C.c_str(), C.c_str(), 124, 10,
                 "via Import", C.c_str(), 134, 10, "          ", C.c_str(), 145, 33,
                 std::string(33, ' ').c_str(), S.c_str(), BT.c_str(), BC.c_str(), C.c_str(), 189, 10,
                 C.c_str(), 1, 33, BC.c_str(), S.c_str(), E.c_str(), C.c_str(), S.c_str(), AT.c_str(),
                 AC.c_str(), C.c_str(), 189, 10, C.c_str(), 1, 33, AC.c_str(), S.c_str(), E.c_str(),
                 C.c_str(), C.c_str());
    case 'E':
      // Trigger E fires after an insert marked 'via Select' at 124. It calls COPYDATA, then
      // inserts whole staged rows (BA and AA lists) whose IDENTITY equals the value's first 33
      // characters, then calls DELETEDATA.
      return fmt(InsertTrigger_5, S.c_str(), T.c_str(), Q.c_str(), N.c_str(), C.c_str(), 124, 10,
                 "via Select", C.c_str(), S.c_str(), BT.c_str(), BA.c_str(), BA.c_str(), S.c_str(), E.c_str(),
                 C.c_str(), 1, 33, S.c_str(), AT.c_str(), AA.c_str(), AA.c_str(), S.c_str(), E.c_str(),
                 C.c_str(), 1, 33, C.c_str());
    case 'F':
      // Trigger F runs once per DELETE statement and removes the BT and AT rows whose IDENTITY is
      // the first 33 characters of any deleted value.
      return fmt(DeleteTrigger_1, S.c_str(), T.c_str(), Q.c_str(), N.c_str(), S.c_str(), BT.c_str(),
                 C.c_str(), 1, 33, S.c_str(), AT.c_str(), C.c_str(), 1, 33);
    case 'G':
      return fmt(UpdateTrigger_1, S.c_str(), T.c_str(), C.c_str(), Q.c_str(), N.c_str(), C.c_str(), C.c_str(),
                 35, 18, D18.c_str(), C.c_str(), 67, 8, S8.c_str(), C.c_str(), 76, 8, E8.c_str(), C.c_str(),
                 33, 1, 'F', C.c_str(), 33, 1, 'C', C.c_str(), 33, 1, 'R', C.c_str(), 33, 1, 'T', C.c_str(),
                 33, 1, 'I', C.c_str(), 33, 1, ' ', "38610", M.c_str());
    case 'H':
      // Trigger H regenerates the handle as B does. It fires only when the new value is not NULL,
      // position 33 is blank, and the value differs from the old one or the old one was NULL.
      return fmt(UpdateTrigger_2, S.c_str(), T.c_str(), C.c_str(), Q.c_str(), N.c_str(), C.c_str(), C.c_str(),
                 33, 1, ' ', C.c_str(), C.c_str(), C.c_str(), C.c_str(), C.c_str(), C.c_str(), H.c_str(),
                 C.c_str(), C.c_str(), 179, C.c_str(), C.c_str());
    case 'I':
      return fmt(UpdateTrigger_3, S.c_str(), T.c_str(), C.c_str(), Q.c_str(), N.c_str(), C.c_str(), 33, 1,
                 'I', C.c_str(), C.c_str(), C18.c_str(), ' ', C.c_str(), 34, 51, H85.c_str(), C.c_str(), 123,
                 127, C.c_str(), C.c_str(), 179, C.c_str(), C.c_str());
    case 'J':
      // Trigger J fires when an update marked 'via Import' changes the value. It inserts the
      // staged rows as D does, then deletes the BT and AT rows of the old identity whose PK
      // partition equals the 4 characters at 179 of the old value. Because of that partition test,
      // rows of the same identity in another partition stay.
      return fmt(UpdateTrigger_4, S.c_str(), T.c_str(), C.c_str(), Q.c_str(), N.c_str(), C.c_str(), 124, 10,
                 "via Import", C.c_str(), C.c_str(), C.c_str(), C.c_str(), S.c_str(), BT.c_str(), BC.c_str(),
                 C.c_str(), 189, 10, C.c_str(), 1, 33, BC.c_str(), S.c_str(), E.c_str(), C.c_str(), S.c_str(),
                 AT.c_str(), AC.c_str(), C.c_str(), 189, 10, C.c_str(), 1, 33, AC.c_str(), S.c_str(),
                 E.c_str(), C.c_str(), S.c_str(), BT.c_str(), C.c_str(), 1, 33, C.c_str(), 179, 4, S.c_str(),
                 AT.c_str(), C.c_str(), 1, 33, C.c_str(), 179, 4, C.c_str());
    case 'K':
      // Trigger K blanks position 33 when it is not already blank. It keeps characters 1-32,
      // inserts a blank, then appends 217 characters from 34 (250 in all).
      return fmt(UpdateTrigger_5, S.c_str(), T.c_str(), C.c_str(), Q.c_str(), N.c_str(), C.c_str(), 33, 1,
                 ' ', C.c_str(), C.c_str(), ' ', C.c_str());
    case 'L':
      // Trigger L fires when a 'Replace   ' update changes characters 54-65. It overwrites the old
      // identity's BT and AT rows in the new value's partition with the staged row whose IDENTITY
      // is the new value's first 32 characters plus 'R', using the BR and AR lists.
      return fmt(UpdateTrigger_6, S.c_str(), T.c_str(), C.c_str(), Q.c_str(), N.c_str(), C.c_str(), C.c_str(),
                 124, 10, "Replace   ", C.c_str(), 54, 12, C.c_str(), 54, 12, S.c_str(), BT.c_str(),
                 BR.c_str(), BR.c_str(), S.c_str(), E.c_str(), C.c_str(), 1, 32, 'R', C.c_str(), 1, 33,
                 C.c_str(), 179, 4, S.c_str(), AT.c_str(), AR.c_str(), AR.c_str(), S.c_str(), E.c_str(),
                 C.c_str(), 1, 32, 'R', C.c_str(), 1, 33, C.c_str(), 179, 4, C.c_str());
    case 'M':
      // Trigger M handles 'via Select' updates whose first 198 characters changed. It copies in
      // the whole staged rows as E does, then removes the old identity's rows in the old value's
      // partition.
      return fmt(UpdateTrigger_7, S.c_str(), T.c_str(), C.c_str(), Q.c_str(), N.c_str(), C.c_str(), 124, 10,
                 "via Select", C.c_str(), C.c_str(), C.c_str(), 198, C.c_str(), 198, C.c_str(), S.c_str(),
                 BT.c_str(), BA.c_str(), BA.c_str(), S.c_str(), E.c_str(), C.c_str(), 1, 33, S.c_str(),
                 AT.c_str(), AA.c_str(), AA.c_str(), S.c_str(), E.c_str(), C.c_str(), 1, 33, S.c_str(),
                 BT.c_str(), C.c_str(), 1, 33, C.c_str(), 179, 4, S.c_str(), AT.c_str(), C.c_str(), 1, 33,
                 C.c_str(), 179, 4, C.c_str());
    case 'N':
      // Trigger N, for 'Comment   ' updates that change 54-65, sets only REMARKS in BT from the
      // staged base row keyed by the old value's first 32 characters plus 'F'.
      return fmt(UpdateTrigger_8, S.c_str(), T.c_str(), C.c_str(), Q.c_str(), N.c_str(), C.c_str(), 124, 10,
                 "Comment   ", C.c_str(), 54, 12, C.c_str(), 54, 12, S.c_str(), BT.c_str(), S.c_str(),
                 E.c_str(), C.c_str(), 1, 32, 'F', C.c_str(), 1, 33, C.c_str(), 179, 4, C.c_str());
    case 'O':
      // Trigger O, for 'Thumbnail ' updates, sets only THUMBNAIL in AT from the staged attribute
      // row keyed by the old value's first 32 characters plus 'T'.
      return fmt(UpdateTrigger_9, S.c_str(), T.c_str(), C.c_str(), Q.c_str(), N.c_str(), C.c_str(), 124, 10,
                 "Thumbnail ", C.c_str(), 54, 12, C.c_str(), 54, 12, S.c_str(), AT.c_str(), S.c_str(),
                 E.c_str(), C.c_str(), 1, 32, 'T', C.c_str(), 1, 33, C.c_str(), 179, 4, C.c_str());
    case 'P':
      // Trigger P fires when a non-NULL value is set to NULL. It deletes the old identity's BT and
      // AT rows in the partition read from the old value at 179 for 4.
      return fmt(UpdateTrigger_10, S.c_str(), T.c_str(), C.c_str(), Q.c_str(), N.c_str(), C.c_str(),
                 C.c_str(), S.c_str(), BT.c_str(), C.c_str(), 1, 33, C.c_str(), 179, 4, S.c_str(), AT.c_str(),
                 C.c_str(), 1, 33, C.c_str(), 179, 4);
    default:
      return std::string();
  }
}

// The trigger text with every read of a staging table ("FROM <S>.<E>BASEIMPORT WHERE ...", also
// ATTRIMPORT) limited to the rows the current statement of the trigger's own session staged for
// the user it acts for, carrying that statement's mark (SYSKTX.RQL_STAGED_HERE with the row's
// STAGEDBY: the record the staging backend keeps and the mark it gave the row): the triggers run
// with the extender's rights, and the identity a row of the user's table holds is the table
// owner's to write, so another user's staged rows are never read, moved or removed for it, even
// one staged under the same identity. platform/rql/catalog/40_staged_rows.sql puts the same
// predicate into the triggers of columns enabled before.
std::string stagedOnly(std::string text, const Fill& f) {
  // Both staging table names are qualified with S and E exactly as Fill holds them. Any other
  // spelling of the table in a template is not matched.
  for (const char* part : {"BASEIMPORT", "ATTRIMPORT"}) {
    const std::string table = f.S + "." + f.E + part;
    // The search resumes one character past each hit. The inserted predicate names E only inside
    // quotes and never the qualified table, so it is not matched again.
    for (size_t at = text.find(table); at != std::string::npos; at = text.find(table, at + 1)) {
      size_t w = at + table.size();
      while (w < text.size() && std::isspace(static_cast<unsigned char>(text[w]))) ++w;
      // Whitespace, including the templates' line breaks, may sit between the table and WHERE. An
      // occurrence not followed by WHERE is left unchanged.
      if (text.compare(w, 5, "WHERE") != 0) continue;
      w += 5;
      // The predicate goes directly after WHERE and is joined to the template's own condition by
      // AND. For example, "WHERE IDENTITY=..." becomes "WHERE SYSKTX.RQL_STAGED_HERE('E',
      // CAST(IDENTITY AS VARCHAR(33)), STAGEDBY) AND IDENTITY=...".
      text.insert(w, " SYSKTX.RQL_STAGED_HERE('" + f.E + "', CAST(IDENTITY AS VARCHAR(33)), STAGEDBY) AND");
    }
  }
  return text;
}

// A column list of a staging table: its columns but the excluded ones, joined by commas.
int32_t columnList(Runner& r, const std::string& S, const std::string& table, const char* excluded,
                   std::string& out) {
  // Lists the table's columns from the catalog, leaving out those named in excluded, which must
  // already be a quoted, comma-separated SQL list.
  std::vector<std::vector<std::string>> rows;
  const int32_t rc =
      r.query(fmt("SELECT COLNAME FROM SYSCAT.COLUMNS WHERE TABSCHEMA='%s' AND TABNAME='%s' AND "
                  "COLNAME NOT IN(%s)",
                  S.c_str(), table.c_str(), excluded),
              1, rows);
  // out is cleared first, so on every path it never holds a previous list.
  out.clear();
  // A -204 answer from the query gives an empty list and success, not an error. A trigger filled
  // with that list then carries an empty column list.
  if (rc == -204) return 0;
  if (rc < 0) return rc;
  // Names are right-trimmed and joined with commas, with no leading comma. Example: rows "A  " and
  // "B" give "A,B".
  for (const auto& row : rows) out += (out.empty() ? "" : ",") + trimRight(row[0]);
  return 0;
}

// STAGEDBY (who staged a row) stays in the staging tables.
const char* const kImportExcluded = "'IDENTITY','PK','BID','VALIDFLAG','STAGEDBY'";
// Leaves out the identifying and import-bookkeeping columns so that trigger L's UPDATE sets only
// the payload columns.
const char* const kReplaceExcluded = "'IDENTITY','PK','VALIDFLAG','IMPORTER','IMPORTTIME','BID','STAGEDBY'";
// Only STAGEDBY is left out, so triggers E and M copy every other column of the staged row,
// including IDENTITY and PK.
const char* const kCopyExcluded = "'STAGEDBY'";
// The sixteen trigger letters registered when trigger O is created.
const char* const t1Surfix = "ABCDEFGHIJKLMNOP";
// The fifteen letters without O, registered for every other extender.
const char* const t2Surfix = "ABCDEFGHIJKLMNP";
// The ? is bound once per trigger name by execEach. The other values are fixed for the whole
// enable.
const char* const TriggerListInsert = "INSERT INTO %s.%sTRIGGERS (%s) VALUES ('%s', '%s', '%s', '%s', ?)";

}  // namespace

// Creates trigger A under a fresh time stamp, then B to P (O only for RQLIMAGE and RQLVIDEO), each
// limited by stagedOnly. It then records the trigger names in the extender's TRIGGERS table and
// grants the column's rights. It returns at the first negative code, and triggers already created
// are not dropped here.
int32_t createTriggers(Runner& r, const std::string& dbname, const std::string& extschema,
                       const std::string& extname, const std::string& tcreator, const std::string& tname,
                       const std::string& column, const std::string& baseTable,
                       const std::string& attrTable) {
  Fill f;
  // Schema and extender name are cut to at most 8 by norm. S8 and E8 are then padded to 8 for
  // triggers A and G to compare against positions 67 and 76.
  f.S = norm(extschema.c_str(), 8, false);
  f.S8 = pad(f.S, 8);
  f.E = norm(extname.c_str(), 8, false);
  f.E8 = pad(f.E, 8);
  f.Q = tcreator;
  f.N = tname;
  f.C = column;
  f.C18 = pad(norm(column.c_str(), 18, false), 18);
  f.D18 = pad(dbname, 18);
  f.BT = baseTable;
  f.AT = attrTable;
  // The first ten characters of the message are dropped, and a message of ten characters or fewer
  // is used whole. The result is the text triggers A and G signal.
  const std::string m = message(70, KMX0070E_msg);
  f.M = m.size() > 10 ? m.substr(10) : m;
  // H is the 198-character header passed to GENERATEHANDLE by B and H. Each put writes at a
  // 0-based index, which is one less than the SUBSTR position the triggers read; for example, the
  // colon at index 33 is checked by A at 34. put replaces only v.size() characters, so a short
  // value leaves blanks after it.
  std::string H(198, ' ');
  auto put = [&H](size_t at, const std::string& v) { H.replace(at, v.size(), v); };
  put(14, f.C18);
  put(33, ":");
  put(34, dbname.substr(0, 18));
  put(52, ":");
  put(65, ":");
  put(66, f.S);
  put(74, ":");
  put(75, f.E);
  put(83, ":");
  // Takes the part of the base table name after the extender name, up to 10 characters, padded to
  // 10. For example, E "RQLIMAGE" and base table "RQLIMAGEBT01" give "BT01" plus six blanks. A
  // base table no longer than E gives ten blanks.
  put(84, pad(baseTable.size() > f.E.size() ? baseTable.substr(f.E.size(), 10) : std::string(), 10));
  put(94, ":");
  put(95, tcreator.substr(0, 8));
  put(103, ":");
  put(104, tname.substr(0, 18));
  put(122, ":");
  put(143, ":");
  put(177, ":");
  put(178, "0");
  put(182, ":");
  put(183, "0");
  put(187, ":");
  put(188, "0");
  f.H = H;
  f.H85 = H.substr(84, 38);
  // These staging names use norm with true, unlike f.E, and are only used to read the column lists
  // from the catalog.
  const std::string eCut = norm(extname.c_str(), 8, true);
  const std::string baseStaging = eCut + "BASEIMPORT", attrStaging = eCut + "ATTRIMPORT";

  // Trigger A with a stamp of its own. A stamp is passed over when its trigger A exists (-601),
  // also when another session's enable that started in the same second made it: this CREATE
  // waits for that session's unit of work and, once it has committed, is answered -601 as well
  // (the call-level interface's reading of the server's duplicate key on a CREATE). A failed
  // CREATE undoes itself; the next second is tried.
  int32_t rc = 0;
  // The stamp starts at the current time and rises by one per attempt, so up to 100 consecutive
  // seconds are tried.
  long t = static_cast<long>(std::time(nullptr));
  std::string stamp;
  int attempt = 0;
  for (; attempt < 100; ++attempt, ++t) {
    // %8X gives at least eight uppercase hex digits, padded with blanks if shorter. Every trigger
    // name and every registered name repeats this stamp.
    stamp = fmt("%8X", static_cast<unsigned>(t));
    f.T = f.E + stamp;
    rc = r.exec(triggerText('A', f));
    // Any non-negative code counts as success. Only -601 moves on to the next stamp; any other
    // failure ends the enable.
    if (rc >= 0) break;
    if (rc != -601) return rc;
  }
  // attempt reaches 100 only when every stamp was answered -601. A success on the last try breaks
  // out with attempt at 99.
  if (attempt == 100) {
    r.fail(KMX_ENBL_NO_TRIGGER_NAME,
           message(18, KMX0018E_msg, column.c_str(), trimRight(tcreator).c_str(), tname.c_str()));
    return KMX_ENBL_NO_TRIGGER_NAME;
  }
  // f.E is compared exactly, so only those two 8-character names get trigger O.
  const bool withO = f.E == "RQLIMAGE" || f.E == "RQLVIDEO";
  // The letters run in order because of shared state in f. M reuses the BA and AA lists filled at
  // E, and J recomputes the BC and AC lists first read at D. Moving E after M would leave M with
  // empty lists.
  for (char letter = 'B'; letter <= 'P'; ++letter) {
    if (letter == 'O' && !withO) continue;
    // Both import lists are read again at J, so J sees the catalog as it is at that moment.
    if (letter == 'D' || letter == 'J') {
      if ((rc = columnList(r, f.S, attrStaging, kImportExcluded, f.AC)) < 0) return rc;
      if ((rc = columnList(r, f.S, baseStaging, kImportExcluded, f.BC)) < 0) return rc;
    }
    if (letter == 'L') {
      if ((rc = columnList(r, f.S, attrStaging, kReplaceExcluded, f.AR)) < 0) return rc;
      if ((rc = columnList(r, f.S, baseStaging, kReplaceExcluded, f.BR)) < 0) return rc;
    }
    if (letter == 'E') {
      if ((rc = columnList(r, f.S, attrStaging, kCopyExcluded, f.AA)) < 0) return rc;
      if ((rc = columnList(r, f.S, baseStaging, kCopyExcluded, f.BA)) < 0) return rc;
    }
    // Trigger A has no staging reads and is run without stagedOnly; every later trigger passes
    // through it.
    rc = r.exec(stagedOnly(triggerText(letter, f), f));
    if (rc < 0) return rc;
  }
  std::vector<std::string> names;
  // Each registered name is schema.E, stamp, letter, matching the names the templates create from
  // S, T and their own letter suffix.
  for (const char* l = withO ? t1Surfix : t2Surfix; *l; ++l)
    names.push_back(fmt("%s.%s%s%c", f.S.c_str(), f.E.c_str(), stamp.c_str(), *l));
  // The row values are filled in once, and execEach runs the insert once for each of the 15 or 16
  // names.
  rc = r.execEach(fmt(TriggerListInsert, f.S.c_str(), f.E.c_str(),
                      "EXTENDERSCHEMA, TQUALIFIER, TNAME, USERCOLUMN, TRIGGERNAME", f.S.c_str(),
                      tcreator.c_str(), tname.c_str(), f.C18.c_str()),
                  28, names);
  // When registration fails, all triggers already exist, but columnRights is not called.
  if (rc < 0) return rc;
  // A column with the extender's triggers is an enabled column: the request server may now
  // read it and set it.
  return columnRights(r, tcreator, tname, column, true);
}

}  // namespace kmx::benbl

using namespace kmx::benbl;

// Unnamed parameters are accepted for the caller's signature and ignored.
extern "C" KMX_API int16_t _bestCreateTriggers(USESessionHandle hdbc, USEStatementHandle hstmt, SQLHENV,
                                               SQLHDBC _hdbc, int16_t migrate, const char* dbname,
                                               const char* extschema, const char* extname, const char*,
                                               const char* tcreator, const char* tname, const char* column,
                                               char, const char* baseTable, const char* attrTable,
                                               int32_t* sqlcode, char* errorMsgText) {
  // A null pointer becomes an empty string.
  auto s = [](const char* p) { return std::string(p ? p : ""); };
  // When migrate is set, the work runs through a call-level connection on _hdbc. Every string is
  // first normalized by norm with a limit of 1000.
  if (migrate) {
    CliRunner r(_hdbc, sqlcode, errorMsgText);
    // A nonzero value from allocated() is returned at once, before any statement runs.
    if (r.allocated() != 0) return static_cast<int16_t>(r.allocated());
    auto up = [](const char* p) { return norm(p, 1000, false); };
    return static_cast<int16_t>(createTriggers(r, up(dbname), up(extschema), up(extname), up(tcreator),
                                               up(tname), up(column), up(baseTable), up(attrTable)));
  }
  // Otherwise the session and statement handles of the caller are used, with the strings passed as
  // given.
  UdfRunner r(hdbc, sqlcode, errorMsgText, hstmt);
  return static_cast<int16_t>(createTriggers(r, s(dbname), s(extschema), s(extname), s(tcreator), s(tname),
                                             s(column), s(baseTable), s(attrTable)));
}
