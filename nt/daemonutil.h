// Small services of the daemon's own program: command lines split into
// arguments, option parsing, name matching, the texts of the debug
// request, a port probe, processor identification and a few helpers.
#pragma once

#include <cstdio>

// ---- Command lines and options ----------------------------------------------

// Splits the line (rewritten in place) into a heap argument vector ending
// with null; first, when given, is element 0.  Blanks and tabs separate
// arguments; '...' and "..." quote (the quotes dropped, the other quote
// kept); a backslash outside single quotes takes the next character as it
// is.  The strings point into the line; the caller frees only the vector.
// Null when memory runs out.
char** buildArgv(const char* first, char* line);

// Option parsing as the C library's getopt, with its own state: letters
// followed by ':' take a required argument, by "::" an optional one (the
// rest of the same argument only).  The option, '?' for an unknown one or
// a missing argument (a line on stderr while ntOptErr is set), -1 at the
// end of the options ("--" is stepped over, "-" is not).
extern int ntOptInd;    // next argument, 1 at start
extern int ntOptErr;    // print errors, 1 at start
extern int ntOptOpt;    // the option character just read
extern char* ntOptArg;  // its argument, or null
int ntGetopt(int argc, char* const* argv, const char* letters);
// Steps back one argument: resumes inside the last option's argument when
// there was one, and returns that argument.
char* ntOptPushBack();
// Back to the first argument (a program parses a second command line).
void ntOptReset();

// ---- Texts of the debug request -------------------------------------------------

// Each replaces *slot (freed) by a heap copy of the text; out-of-range
// input leaves it alone.  Levels 0 to 3: "LOG_DEBUG" to "LOG_DEBUG3".
void debugLevelToStr(int level, char** slot);
// Numbers 1 to 5 as decimal text.
void logLevelNumToStr(int number, char** slot);
// The names of the set class bits, each followed by one blank; a negative
// mask leaves the slot alone.
void logClassToStr(int mask, char** slot);

// ---- Probes and small helpers ----------------------------------------------------

// 0 when a connection to the port on the loopback is refused (the port is
// free); 1 when it is served or cannot be probed; -1 when the address
// lookup fails.
int portInUse_(unsigned short port);
// Closes *stream and clears it.  0 with nqerrno 100 for a null stream; a
// failed close sets nqerrno 69 and returns its result.
int fcloseClear_(FILE** stream);

// 1 when the name matches the pattern up to the pattern's end or '[': a
// '*' matches the rest at once; the name must end there or go on with '/'
// or '['.
int namePrefixMatch_(const char* pattern, const char* name);
// 1 when the whole name matches the pattern, '*' matching any run of
// characters; case matters.
int wildcardMatch_(const char* pattern, const char* name);
// wildcardMatch_ of both texts cut at their first '['; 0 when either is
// null or empty after the cut.
int wildcardMatchNoBracket_(const char* pattern, const char* name);

// Reads one blank-separated word of at most size - 1 bytes from standard
// input, with echo off while a terminal is read (echo is restored after).
// 0, or -1 at end of input or on a read error; never ends the program.
int readHiddenInput_(char* buf, int size);
// Empties each of the DYN_DBG_* environment variables that is set.
void dynDebugReset_();
// The pieces of text between separator characters, joined; a heap text,
// or null when there is no piece or memory runs out.
char* squeezeName_(const char* text, const char* separators);
// 1 when `need` fits into `avail` taken in whole chunks; 0 for need < 0,
// avail < 1 or chunk < 1.
int fitChunk_(int need, int avail, int chunk);
// A record whose third 32-bit field is a chunk size.
struct fitRecord {
    int field0, field1, chunk, field3;
};
// 1 when fitChunk_ passes for any record's chunk; 0 otherwise and for bad
// arguments.
int fitChunkRecords_(int need, int avail, int count, const fitRecord* records);

// "roq", or "roq-" and NQX_CLUSTER_ID when that is set, into buf.  0, or
// -1 when it does not fit.
int daemonPipeBaseName_(char* buf, int size);

// ---- Processor identification ---------------------------------------------------

struct cpuRegs {
    unsigned eax, ebx, ecx, edx;
};
// The processor-identification instruction for the leaf (sub-leaf 0) or a
// given sub-leaf.  0; the registers are 0 where there is no such
// instruction.
int cpuidLeaf(unsigned leaf, cpuRegs* regs);
int cpuidSubLeaf(unsigned leaf, unsigned subLeaf, cpuRegs* regs);

// ---- Base64 (RFC 4648, standard alphabet, '=' padding) ---------------------------

// Whole buffers, a short last group padded.  The characters or bytes
// written (no NUL is added); -1 for bad input.
int base64Encode(const unsigned char* in, int count, char* out);
int base64Decode(const char* in, int count, unsigned char* out);
