// The affinity section's lexer and recursive-descent parser.  parseAffinity
// (resreq.h) is the entry; the pieces below are the grammar's rules, each
// returning 0, or -1 with the rule's code in affinityErrno.
//
// Main thread only: the lexer's text and positions are process-wide.
#pragma once

#include <string>

struct affinityReq;

// Tokens of affinityNextToken: the affinity words carry their table value.
enum {
    AT_BAD = -1,
    AT_END = 0,
    AT_NUMA = 1,
    AT_SOCKET = 2,
    AT_CORE = 3,
    AT_THREAD = 4,
    AT_MCM = 5,
    AT_CPU = 6,
    AT_SAME = 7,
    AT_EXCLUSIVE = 8,
    AT_INTASK = 9,
    AT_INJOB = 10,
    AT_ALLJOBS = 11,
    AT_CPUBIND = 12,
    AT_MEMBIND = 13,
    AT_LOCALONLY = 14,
    AT_LOCALPREFER = 15,
    AT_DISTRIBUTE = 16,
    AT_ANY = 17,
    AT_BALANCE = 18,
    AT_PACK = 19,
    AT_LBRACKET = 20,
    AT_RBRACKET = 21,
    AT_LPAREN = 22,
    AT_RPAREN = 23,
    AT_COMMA = 24,
    AT_STAR = 25,
    AT_COLON = 26,
    AT_EQUAL = 27,
    AT_BAR = 28,
    AT_NUMBER = 30,
};

// The code of the last rule that failed (-100 .. -127).
extern int affinityErrno;

// Copies the text and points the lexer at its start: 0, or -1 (logged).
int _initAffinityString(const char* text);
// The next token; *value gets a number token's value.
int affinityNextToken(int* value);
// Puts the current token back.
void affinityUnget();
// Returns to the start of the previous token.
void affinityRewind();
void affinityFreeText();

void initAffinityReq(affinityReq* req);
// "numa", "socket", "core", "thread", or "none" for any other level.
const char* affinityLevelName(int level);
// put [ "*" count ].
int parsePuTypeCount(affinityReq* req);
int parsePuType(affinityReq* req);
int parseSameExclusive(affinityReq* req);
int parseExclusive(affinityReq* req);
int parseBinding(affinityReq* req);
int parseDistribute(affinityReq* req);
// put [ "*" count ] [ ":" binding [ ":" distribute ] | ":" distribute ].
int parseAffinityBody(affinityReq* req);
// The body followed by the end of the text.
int parseAffinityTail(affinityReq* req);

// The text of affinityErrno.
std::string affinityErrText(const affinityReq* req);
// "Error in affinity section: Error near <...> : <text>".
std::string affinityErrMessage(const char* text, const affinityReq* req);
