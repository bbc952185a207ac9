// The preprocessing configuration reader.  nq_getconf reads a file that may
// hold #define, #if, #elif, #else and #endif lines into an in-memory image:
// a tree of text blocks and conditional blocks, with the list of condition
// names the file uses.  The caller sets the values of the conditions that
// hold and then reads the file back line by line: only the lines of the
// selected branches come out, each with its line number in the file.
//
// Thread-safety: none.  The line buffers belong to the image; all reading
// happens on one thread.
#pragma once

struct confNode;
struct confContext;  // the tree and the reading position

struct confImage {
    confContext* context;
    int condCount;     // number of condition names
    char** condNames;  // names used by #if and #elif (after macro replacement),
                       // in the order of first use, without repeats
    int* condValues;   // one per name, 0 after reading; set non-zero for a
                       // condition that holds
};

// The walk stack of conditional nodes: room for 5 at first, doubled when full.
struct nodeStack {
    confNode** nodes;
    int size;  // room
    int top;   // number of nodes held
};

// Reads and preprocesses the file.  Null with nqerrno set (80 or 23) on an
// open or memory failure; null with nqerrno 0 on a directive error, after
// its message.  Free the image with freeConf_conf.
confImage* nq_getconf(const char* path);
// The next line of the selected branches, null at the end.  Without join,
// the next non-empty line as read; with join, comments are cut, blanks
// become spaces and backslash-continued lines are joined (the line number
// is then that of the last line read).  The text is valid until the next
// call on the same image.
char* readNextLine_conf(confImage* image, int* lineNum, int join);
char* readLine_conf(confImage* image, int join);
// Adds the name (value 0) unless present; false when memory runs out.
bool addCondition_conf(confImage* image, const char* name);
// True when the name is listed with a non-zero value.
bool isConditionTrue_conf(confImage* image, const char* name);
// Frees the tree, the path, the stack, the names, the values and the image.
void freeConf_conf(confImage* image);
// The path the image was read from (the image's own copy).
const char* confImagePath_conf(confImage* image);

// Node stack: 0, or -1 after its message when it cannot grow.
int pushStack(nodeStack* stack, confNode* node);
confNode* popStack(nodeStack* stack);  // the top node, or null when empty
void freeStack(nodeStack* stack);      // frees the room; the stack is then empty
