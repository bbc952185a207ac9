// The strict requirement parser's typed engine (NQX_STRICT_RESREQ).
#pragma once

struct tclNqInfo;

// Starts the typed engine on a copy of the record.  0, or -1 (fatal for the
// caller).
int initNewParser(const tclNqInfo* info);
