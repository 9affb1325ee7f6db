// cmdtable.h: the front end's command table, the normalisation of a command line, the
// dispatch to the parsers, the shared checks and the sending of a request.
#ifndef KMX_COMMAND_CMDTABLE_H
#define KMX_COMMAND_CMDTABLE_H

#include <cstddef>
#include <string>

#include "kmxcomm5.h"

namespace kmx::clp {

// Number of commands that have a keyword (ids 0 to 48).
constexpr int kCommandCount = 49;

extern const char* const cmdList[kCommandCount];
extern const char* const cmdSyntax[kCommandCount];
extern const char msgSyntaxGetReferencedFilesIn[];
extern const char msgSyntaxGetReferencedFilesFor[];
extern const char msgSyntaxGetReferencedFilesUser[];
extern const char msgSyntaxGetInaccessibleFilesIn[];
extern const char msgSyntaxGetInaccessibleFilesFor[];
extern const char msgSyntaxGetInaccessibleFilesUser[];
extern const char msgSyntaxGetStatusTable[];
extern const char msgSyntaxGetStatusColumn[];
// The help screen, null-terminated; ">>pause<<" stands for a pause.
extern const char* const msgSyntaxAll[];

// Error-check switch and stop condition of the input loop.
extern bool ERRCHECK;
extern bool STOP;
// Set when a request could not reach the back end or get its answer (the back end could not
// be started or went away): the front end then ends non-zero.
extern bool backEndFailed;
// Set when a job that may end part way (MIGRATE DATABASE, REDISTRIBUTE NODEGROUP: the next run
// finishes it) failed or was refused: the front end then ends non-zero.
extern bool jobFailed;

// Runs one command line: 0 done, 1 end the input loop, 2 a check failed, other values as
// the parser returns them.
short process(char* text);
// Normalises the blanks of text in place: 0, 2 when nothing but blanks is left, 1 when
// working memory is exhausted.
int GetRidBlanks(char* text);
// 0: the first length characters of text are keyword (any case) and the text ends there;
// 1: a blank follows them; -1 otherwise.
int kmxcmp(const char* text, const char* keyword, size_t length);
void correctSyntax(const char* command, const char* syntax);
void displayCmdSyntax(const char* const* list);
void waitEnter();
// Sends a request and prints its answer: 0, 1 (not sent or not answered) or 3 (ENABLE TABLE
// of a list refused by the back end).
int ProcessCommand(KMX_CMD_STRUCT* req);

int CheckTableName(const char* name);
int CheckColumn(const char* name);
int CheckExtender(const char* word);
int DecodeExtenderName(const char* list);
int DisplayExtenderError(const char* name);
int CheckUserPwd(const char* user, const char* pw, KMX_CMD_STRUCT* req);
int numeric(const char* text);
int alphanumeric(const char* text);
void AllUpper(const char* from, char* to);
bool isWhiteSpace(char c);
bool isAlphabetDotUnderscore(char c);
bool NoRemainingJunk(const char* text);
// Skips white space and copies the following run of letters, digits, full stops and
// underscores into word (size bytes). Returns the position after it, or null when there is
// no text or nothing after the white space (word empty). A run that does not fit sets
// *tooLong, leaves word empty and returns null.
const char* GetPossiblyQualifiedWord(const char* text, char* word, size_t size, bool* tooLong = nullptr);
std::string GetLast20Bytes(const std::string& text);

// Prints catalogue message n; a message of severity E counts as a local refusal for
// ERRCHECK.
void frontMsg(unsigned long n, std::initializer_list<const char*> inserts = {});
// The line as echoed: the word after USING of a CONNECT TO or MIGRATE command is hidden.
std::string echoText(const std::string& line);

}  // namespace kmx::clp

#endif
