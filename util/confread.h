// Configuration word and line readers.  Every configuration file of the
// system is read through them: line readers fold continuation lines, drop
// comments and count lines for messages; word readers cut a line into words
// and bracketed groups.  The "#include" line rules of the shared and cluster
// files live here too.
//
// A word or line is returned as a pointer into a buffer that the reader owns
// and reuses: it is valid until the next call of the same reader, and the
// caller copies what it keeps.  Readers that take a cursor (the address of a
// text pointer) skip leading blanks, return null when the text ends before a
// word and leave the cursor on the first character they did not take.
// Readers that can fail set nqerrno to 0 when they start.
//
// Thread-safety: none; the buffers are process-wide and all configuration
// reading happens on the main thread.
#pragma once

#include <cstdio>

// ---- Word readers on a cursor ---------------------------------------------

// The characters up to the next blank.  Null for a null cursor or text.  A
// word longer than 4095 characters is cut; the rest is the next word.
char* readNextWord_(char** cursor);
// The same into the caller's buffer (at most size - 1 characters).
char* readNextWordBuf_(char** cursor, char* buffer, int size);
// Like readNextWord_, but between '[' and the next ']' blanks neither end
// the word nor are kept: "host[1 - 3]" reads as "host[1-3]".
char* readNextBracketWord_(char** cursor);
char* readNextBracketWordBuf_(char** cursor, char* buffer, int size);
// Like readNextWord_ (at most 4607 characters), but ',' '[' and ']' end the
// token too and stay at the cursor: the caller steps over them.
char* readNextHostToken_(char** cursor);
// The blanks before the next word and the word, at most 4095 together.
char* readNextWordWithBlanks_(char** cursor);
// Skips spaces.  A first character from the set opens an enclosed token,
// closed by the first of the set's characters (tried in the set's order)
// found further on; the cursor moves past it.  Otherwise the token runs to
// the next space or set character.  nqerrno 126 and null for an empty,
// unclosed or over-long (beyond 2047 characters) enclosed token and for a
// rest of spaces only; a plain token is cut at 2047 characters.
char* getTokenByDelims_(char** cursor, const char* set);
// Skips set characters, then takes the text up to the next one (left at the
// cursor), at most 4607 characters (the rest is the next token).
char* getTokenSkipDelims_(char** cursor, const char* set);
// The same without a length limit, in a growing buffer; no memory: 23.
char* getTokenSkipDelimsAlloc_(char** cursor, const char* set);

// Groups.  A word not starting with the open character comes back as it is.
// Otherwise the words up to the close character make the group, joined by
// one space: "(a b c)", "( a b c )" and "(a b c )" all give "a b c".  The
// close character must end its word: "(a)b" is an error.  Errors: nqerrno
// 68 (open alone at the end, never closed, text after the close), 98 or 23
// (no memory), and null.
char* getBracketedWord_(char** cursor, char open, char close);
// The same keeping the spacing of the text inside the group; the first
// close character in the first word ends the group whatever follows it.
char* readConfBufLine_(char** cursor, char open, char close);
// Every character up to the close character with all blanks left out; the
// cursor moves past the close character.
char* getGroupNoBlanks_(char** cursor, char open, char close);
// Like getBracketedWord_, but the group ends at the close character that
// balances its open character.
char* getNestedGroup_(char** cursor, char open, char close);

// ---- Line readers ---------------------------------------------------------
// A logical line: a line feed ends it and adds 1 to *lineCount.  With the
// comment flag, a '#' outside double quotes starts a comment to the end of
// the physical line, a backslash before the line feed joins the next line
// (one space in its place), a backslash before another blank becomes that
// blank, and a backslash before anything else is kept with it.  Blanks
// become spaces and trailing spaces are cut (a line of blanks keeps one
// space; an empty line is "").  Null at the end of the file, or with
// nqerrno 23 when no buffer can be had.  In double-byte mode a Shift-JIS
// character is never taken for '#', '\\' or a quote.

// An editor that saves as UTF-8 "with signature" puts a byte-order mark in
// front of the first line: no part of the first word.  At the start of a
// seekable file, moves past one (1); otherwise leaves the file as it is
// (0).  The line readers below call it for the first line of a file (a
// line count of 0); a reader of its own calls it after its open.
int skipByteOrderMark_(FILE* file);
// The lines left in the file from where it stands (one more than its line
// feeds: a last line without one counts), which it goes back to: what a reader sizes its tables
// from before it reads them row by row.  0 when the stream cannot tell
// where it stands.
size_t linesLeft_(FILE* file);

// With raw set, *rawLine gets the characters as read (comments and dropped
// backslashes excepted), blanks unchanged, not trimmed.
char* readLineCont_(FILE* file, int* lineCount, int commentFlag, char** rawLine, int raw);
char* readConfLine_(FILE* file, int* lineCount, int commentFlag);
// Reads lines until one holds a character other than a space.
char* readNonBlankLine_(FILE* file, int* lineCount, int commentFlag);
// The first non-blank line, counted in a counter of its own.
char* readFirstNonBlankLine_(FILE* file, int commentFlag);
// Over an in-memory text: its end and a byte 0xFF end the file; a last line
// without a line feed is not counted.
char* readLineContStr_(char** cursor, int* lineCount, int commentFlag);
char* readNonBlankLineStr_(char** cursor, int* lineCount, int commentFlag);
// readLineContStr_'s rules over a file read in blocks of 32768 bytes
// through one static block buffer: one file at a time, read to its end.
char* readLineContBuffered_(FILE* file, int* lineCount, int commentFlag);
// One byte of that block buffer, or -1 at the end.
int bufferedGetc_(FILE* file);
// Copies the line and, while it ends in a backslash (before the end or a
// carriage return), puts one space for the backslash and appends the next
// non-blank line of the file (read without comment handling).
char* joinContLines_(const char* line, FILE* file, int* lineCount);

// The next meaningful line of a section part of a shared or cluster file:
// blank lines and "#" lines are skipped, continuation lines joined, leading
// blanks skipped and the line cut at its first '#'.  An "#include" line
// (any case) is logged as refused and sets *includeRefused to 1; the
// message depends on *inInclude.  Null at the end of the file.
char* getNextLineFilterInclude(FILE* file, int* lineCount, void* unused, const char* fileName,
                               int* inInclude, int* includeRefused);
// Reads the double-quoted path of an "#include" line (the cursor stands
// after the word) into path (at least 4096 bytes).  1, or 0 after a logged
// refusal.  On success the cursor moves past the closing quote.
int getIncludeFileName(char** cursor, char* path, const char* fileName, int lineNum);
// 0 for an absolute path ('/' first) that exists; -1 after a logged refusal.
int checkFilePathAndPermission(const char* fileName, const char* path, int lineNum);

// ---- Buffered input files -------------------------------------------------

struct bufFile {
    char* path;       // own copy of the path
    FILE* stream;     // the open file
    int bufferSize;   // bytes per read; 32768 when 0 is asked
    char* buffer;     // the read buffer
    int position;     // next unread byte in the buffer
    int length;       // bytes in the buffer
    int startOffset;  // where reading began in the file
    int byteLimit;    // most bytes that may be consumed; 0 or less: none
    int consumed;     // bytes handed out so far
    char* line;       // the line of readStreamLine_
    int lineSize;     // its size
};

// Null for a null path or mode, a negative buffer size, or any failure
// (nothing is left open).  Free with closeBufFile_.
bufFile* openBufFile_(const char* path, const char* mode, int bufferSize, int startOffset,
                      int byteLimit);
void closeBufFile_(bufFile* file);
// The next byte, -1 at the end or on a read error, -2 when the byte limit
// would be passed (nothing consumed).
int bufFileGetc_(bufFile* file);
// Skips spaces, tabs and line feeds, then copies up to a space, tab or line
// feed or size - 1 characters.  Null at the end (*endFlag = 1) or the limit.
char* bufFileReadWord_(bufFile* file, char* buffer, int size, int* lineCount, int* endFlag);
// Up to count bytes; *endFlag = 1 when the file ended before any byte.
// -1 for a missing argument or count 0.
int bufFileRead_(bufFile* file, char* buffer, int count, int* lineCount, int* endFlag);
// readLineCont_'s rules over the file, into its own line buffer.  The byte
// limit ends a line like the end of the file but leaves *endFlag alone;
// *endFlag = 1 when null comes at the end of the file.
char* readStreamLine_(bufFile* file, int* lineCount, int commentFlag, int* endFlag);

// ---- Small text helpers ---------------------------------------------------

// Copies the text after its first double quote up to the closing one into
// buffer (at least strlen(text) bytes), a doubled quote standing for one.
// The count of characters up to and including the closing quote, or -1.
int unquoteValue_(const char* text, char* buffer);
// Writes ' "value"' with every double quote doubled.  0 or -1.
int writeQuotedValue_(FILE* stream, const char* value);
int charInSet_(int c, const char* set);
int anyCharInSet_(const char* text, const char* set);  // double-byte aware
// A copy without the spaces between '[' and the next ']', in the helper's
// own buffer (valid until the next call; never to be freed).
char* stripBlanksInBrackets_(const char* text);
void stripNewlines_(char* text);
char* strLastStr_(const char* text, const char* pattern);
// The byte at the cursor (advancing it), or -1 at the end of the text.
int strGetc_(char** cursor);
// 0 when the path starts with '/', else 1 (also for an empty path).
int isRelativePath_(const char* path);
// 1 when a backslash is followed by the end of the text or a carriage
// return (double-byte aware).
int endsWithContinuation_(const char* text);
