// The strict requirement parser's typed engine (NQX_STRICT_RESREQ).
#pragma once

struct tclNqInfo;

// Starts the typed engine on a copy of the record.  0, or -1 (fatal for the
// caller).
int initNewParser(const tclNqInfo* info);

struct hostEvalInfo;
// The typed engine's select evaluation: 1, 0, or -1.
int evalSelectTyped(const char* expr, hostEvalInfo* host, int checkType);
