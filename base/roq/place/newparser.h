// The strict requirement parser's typed engine (NQX_STRICT_RESREQ): the
// entry points the daemon calls.  selengine.h holds the engine itself.
#pragma once

struct tclNqInfo;
struct hostEvalInfo;
struct parseError;
struct evalInstance;

// Starts the typed engine (the first time) and registers the record's
// names as symbols.  0, or -1 (fatal for the caller).
int initNewParser(const tclNqInfo* info);
// Releases everything the engine holds; on the way out only.
void freeParser();
// Frees the nodes of released selects; once per pass of the select loop.
void gcParserNodes();
// The same, first making every per-slot context clear its values at its
// next use.  -1 only when the collection fails.
int gcParserNodesDetach();

// The typed engine's select evaluation: 1, 0, or -1 with the reason in
// lastSelectError().
int evalSelectTyped(const char* expr, hostEvalInfo* host, int checkType);
// A caller that judges many hosts by one select looks its compiled form up
// once: null for an empty text or one that does not compile (the caller
// then uses evalSelectTyped, which answers those).  The form stays valid
// until a select of another text is evaluated or the names change;
// evalSelectCompiled(typedSelectFor(expr), ...) answers as
// evalSelectTyped(expr, ...) does.
evalInstance* typedSelectFor(const char* expr);
int evalSelectCompiled(evalInstance* inst, hostEvalInfo* host, int checkType);
const char* lastSelectError();
// A request's select is being parsed: the hosts it judges next log a failed
// host-name look-up of "hname" once, not once per host and term.
void selectRequestBegins();

// The message of an error record, in a new 512-byte buffer the caller
// frees; null for a null record or when memory fails.
char* errInfo2str(const parseError* error, const char* source);

// Tests only: the engine as before the first initNewParser.
void resetNewParser_();
