// The command-line option parser of the library's programs: named options
// ("-dvalue", "-d value", "-V"), not single letters.
//
// Thread-safety: process-wide state, main thread only.
#pragma once

// Index of the next argument to look at (1 at start) and the argument of
// the last option returned (null when it has none).
extern int nqOptInd;
extern char* nqOptArg;

// The error buffer handed to getOptName_ must hold this many bytes.
enum { NQ_OPT_ERRBUF_SIZE = 256 };

// The next option named by SPEC: names each ended by "|" (no argument) or
// ":" (takes one), as in "h|d:V|".  Returns the name (static 16-byte
// buffer), null at the end of the options (an argument not starting with
// "-", or "--", which is stepped over), or ":" after writing an error
// message to ERRBUF (NQ_OPT_ERRBUF_SIZE bytes) or, when null, to stderr.
char* getOptName_(int argc, char** argv, const char* spec, char* errbuf);
// Tests only: back to the first argument.
void resetOptParser_();
