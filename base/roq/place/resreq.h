// The resource-requirement parser: the parsed record resVal, the keyword
// tables the section parsers share, the entry parseResReq that cuts a text
// into its sections and hands each to its parser, the defaults that stand
// where a section is absent, and the text of the last parse error.
//
// A caller's sequence is initResVal, parseResReq, use of the record,
// freeResVal.  setDefaultResVal allocates fresh arrays without releasing
// earlier ones, so a record is released before it is parsed again.
//
// Main thread only: the split copies, the select buffers and the last-error
// text are process-wide, so the parser is not reentrant.
#pragma once

#include <cstdint>
#include <string>

#include "base/roq/conf/resnames.h"

struct sharedInfo;
struct sList;
struct affinityReq;

// Parse flags (the flag word of parseResReq).
enum : int {
    PR_SELECT = 0x1,
    PR_ORDER = 0x2,
    PR_RUSAGE = 0x4,
    PR_FILTER = 0x8,
    PR_DEFLT_TYPE = 0x10,    // the default select is the local host type
    PR_NO_DEFLT_USE = 0x20,  // no default usage on r15s, r1m, r15m
    PR_SPAN = 0x40,
    PR_XOR = 0x80,  // the select may hold comma-separated alternatives
    PR_SAME = 0x100,
    PR_STRICT = 0x2000,
    PR_COMPOUND = 0x4000,  // "||" refused in the rusage section
    PR_CU = 0x8000,
    PR_BLOCK = 0x10000,  // usage lists in parentheses allowed
    PR_AFFINITY = 0x20000,
    PR_SKIP_UNKNOWN_USAGE = 0x40000,
};

// Bits of resVal.flags: what the parse found.
enum : uint32_t {
    RV_SELECT = 0x1,
    RV_ORDER = 0x2,
    RV_USAGE = 0x4,
    RV_FILTER = 0x8,
    RV_SPAN = 0x40,
    RV_XOR = 0x80,
    RV_SAME = 0x100,
    RV_PTILE_TYPE = 0x200,
    RV_PTILE_MODEL = 0x400,
    RV_PTILE_BANG = 0x800,
    RV_CU = 0x8000,
    RV_PHASES = 0x10000,
    RV_PTILE_BANG_ONLY = 0x40000,
    RV_BLOCK = 0x100000,
};

// Error codes of the parsers.
enum : int {
    RR_SYNTAX = -1,
    RR_BAD_NAME = -2,
    RR_BAD_VALUE = -3,
    RR_BAD_FILTER = -4,
    RR_NO_MEM = -5,
    RR_NON_CONSUMABLE = -6,
    RR_DEFINED_PAREN = -7,
    RR_BAD_TERM = -10,
    RR_BANG_PLACE = -11,
};

enum {
    NQ_MAX_ORDER = 11,        // order keys kept
    RESREQ_ERR_SIZE = 81920,  // last-error buffer
    NQ_INFINIT_INT = 2147483647,
};
// The "no value" float of load and usage arrays: 2^31.
constexpr float NQ_INFINIT_LOAD = 2147483648.0f;

// One entry of a span ptile list.
struct ptileItem {
    char* name;  // owned: host type, host model or "'!'"
    int pTile;
};

// Levels of the affinity section.
enum { AFF_NONE = 0, AFF_NUMA = 2, AFF_SOCKET = 3, AFF_CORE = 4, AFF_THREAD = 5 };
// Exclusive scopes.
enum : unsigned { AFF_INTASK = 0x1, AFF_INJOB = 0x2, AFF_ALLJOBS = 0x4 };

// The affinity section of a requirement.
struct affinityReq {
    int pu;             // processing unit per task (level)
    int amount;         // units per task, 1..65536; -1 not given
    int same;           // level the units of a task share
    int excPu;          // exclusive use at this level
    unsigned excScope;  // AFF_INTASK | AFF_INJOB | AFF_ALLJOBS
    int numSubtask;     // subtasks per task, 1..1024; -1 not given
    int cpubind;        // processor binding level
    int membind;        // 0 none, 1 localonly, 2 localprefer
    int distribution;   // 0 none, 1 any, 2 balance, 3 pack
    int packLevel;      // level given to pack
    int packAmount;     // amount given to pack (only 1); -1 not given
};

// One compute-unit entry.
struct cuReq {
    char* typeStr;  // owned
    int type;
    int pref;
    int maxcus;
    int options;
    int min_task_per_cu;
};

// Multi-phase usage (block mode).
struct usagePhase {
    int resIndex;    // 10, mem, is the only one allowed
    int count;       // entries in the three arrays
    float* values;   // owned
    int* durations;  // owned, seconds
    float* decays;   // owned
};

// The parsed requirement; arrays owned by the record (freeResVal).
struct resVal {
    char* selectStr;  // legacy: a Tcl script "expr ..."; empty after a select error
    int numOrder;
    int order[NQ_MAX_ORDER];  // index + 1, or -(index + 1) for a name written with "-"
    int orderBang;
    int orderBangConsumable;
    uint32_t usageLowMask;  // bit i: resource i (< 32) carries a usage value
    float* usageValue;      // one per resource; 2^31 none
    int numFilter;
    int* filter;          // one slot per load index
    uint32_t* usageBits;  // numRes/32+1 words
    int duration;         // seconds; 2147483647 none
    float decay;          // 2^31 none
    float threshold;      // 2^31 none
    int numHosts;
    int maxNumHosts;
    int numClusters;
    int maxNumClusters;
    int pTile;
    uint32_t flags;   // RV_*
    int selectCap;    // bytes of selectStr
    char** xorExprs;  // null-terminated; translated alternatives
    int numSame;
    char** same;
    int numTerms;  // 0 when the usage section is one term
    int* termDuration;
    float* termDecay;
    float* termThreshold;
    uint8_t* termOf;  // one per resource: the term that named it
    int numPtileItems;
    ptileItem* ptileItems;
    int auxInt;
    int64_t auxCount;
    void* auxArray;
    sList* siblingUsage;  // resVal* of each further usage alternative after "||"
    int orderGiven;
    int minslots;
    int maxslots;
    int numCu;
    cuReq* cu;
    int numPhases;
    usagePhase* phases;
    int numRes;  // resources when the record was prepared
    int auxInt2;
    affinityReq* affinity;
};

// Builds the keyword tables from the shared resource table and empties the
// last-error text.  Called once the resource table stands.
void initParse(const sharedInfo* info);
// resNameToIndex, the resource index of a name or alias: the configuration
// layer's (base/roq/conf/resnames.h), which initParse fills.
// A word's value in the section-keyword table, -1 when unknown.
int keywordValue(const char* word);
// A word's value in the affinity-word table ("numa" 1 ... "pack" 19), -1
// when unknown.
int affinityWordValue(const char* word);

// Prepares a caller's record (pointers none, counts 0, an empty sibling
// list); the scalar section fields are left to setDefaultResVal.
void initResVal(resVal* rv);
// Every section to its default.  0, or -5 when memory runs out.
int setDefaultResVal(resVal* rv, const sharedInfo* info, int options);
// Parses text (present) into a prepared record.  0, or a negative code with
// the last-error text set as each section says.
int parseResReq(const char* text, resVal* rv, const sharedInfo* info, int options);
// Releases every owned member and resets the counts; not the record itself.
void freeResVal(resVal* rv);
// Releases each record on the list, then the list.
void freeSiblingUsage(sList* list);

// The last-error text (at most 81919 characters).
void setResReqError(const char* format, ...) __attribute__((format(printf, 1, 2)));
const char* getResReqError();

// Steps *cursor over leading blanks (overwriting them with zeros) and cuts
// trailing blanks.  0, or -1 when nothing is left (the cursor then stays).
int trimBlanks(char** cursor);

// The text without blanks at either end.
std::string trimmedText_(const std::string& text);
// Releases a record's ptile list.
void freePtileItems(resVal* rv);

// Writing a translated select into selectStr: never past selectCap - 1
// characters, always terminated.
struct selectOut {
    resVal* rv;
    size_t len = 0;
    explicit selectOut(resVal* r) : rv(r) { rv->selectStr[0] = '\0'; }
    size_t cap() const { return static_cast<size_t>(rv->selectCap); }
    // Within 40 characters of the end: the translators stop adding.
    bool full() const { return len + 40 >= cap(); }
    bool add(const std::string& s);
    bool endsWith(const char* s) const;
    void cut(size_t n);
};

// Tests only: drop the keyword tables, the split copies and the error text.
void resetResReq_();

// ---- Section parsers (one file each) -------------------------------------

// Section texts.
enum {
    SECT_SELECT,
    SECT_ORDER,
    SECT_RUSAGE,
    SECT_FILTER,
    SECT_SPAN,
    SECT_SAME,
    SECT_CU,
    SECT_AFFINITY,
    NUM_SECTIONS
};

// Legacy splitter: 0, -1 on a malformed section, -5 without memory; no text.
int splitResReqSections(const char* text, char* sections[NUM_SECTIONS]);
// Strict splitter: 0, -1 or -5, a last-error text on every failure.
int parseSection_new(const char* text, char* sections[NUM_SECTIONS]);
int splitSectionsStrict(const char* text, char* sections[NUM_SECTIONS]);
// The strict scanner: section index 0..7, 8 plain text, -1 end, -2 no "]".
int nextSection(const char* text, const char** start, int* length);
// First occurrence of name that starts a section in the strict syntax.
const char* findSectionName(const char* text, const char* name);

// Legacy select (no texts of their own).
int parseSelect(char* text, resVal* rv, const sharedInfo* info, int xorAllowed, int options);
int classifySelect(const char* text);
int selectToTclExpr(const char* text, resVal* rv, const sharedInfo* info);
int oldSelectToTclExpr(const char* text, resVal* rv, const sharedInfo* info);
int checkStringValue(const char* value, const sharedInfo* info, int resIndex);
// Comma alternatives of a select, shared by both syntaxes.  The count of
// non-empty comma-separated pieces; each piece is parsed by parse into a
// record of its own (alternatives not allowed), its translation goes into
// xorExprs and the piece as written is appended to *combined as "(piece)",
// joined by joiner.  0, or the failing piece's code with xorExprs dropped.
using selectPieceParser = int (*)(char* text, resVal* rv, const sharedInfo* info, int xorAllowed,
                                  int options);
int countSelectPieces_(const char* text);
int parseSelectPieces_(char* text, resVal* rv, const sharedInfo* info, int options, int pieces,
                       selectPieceParser parse, const char* joiner, const char* fname,
                       std::string* combined);
// Strict select (the typed engine's syntax): checked and normalised text in
// selectStr, a last-error text on every refusal.
int parseSelect_New(char* text, resVal* rv, const sharedInfo* info, int xorAllowed, int options);
int translateSelectStrict(const char* text, resVal* rv, const sharedInfo* info);

// Order, filter, same.
int parseOrder(char* text, resVal* rv, const sharedInfo* info);
int parseFilter(char* text, resVal* rv, const sharedInfo* info);
int parseSame(char* text, resVal* rv, const sharedInfo* info);

// Usage.
int parseUsage(char* text, resVal* rv, const sharedInfo* info, int options);
int parseUsageTerm(char* text, resVal* rv, const sharedInfo* info, int perTerm, int term);
int parseDurationList(char** cursor, int* count, int** values);
int parseFloatList(char** cursor, int* count, float** values);
int hasOpenParen(const char* text);
void setUsageCheckMode(int mode);
int takeUsageCheckError();
void resetUsage(resVal* rv, int reset, int options);
int sameUsage(const resVal* a, const resVal* b);

// Span section: 0, -1 (ptile list), -2 (keyword), -3 (number).
int parseSpan(char* text, resVal* rv, const sharedInfo* info);
// The ptile list after "ptile" or "block": 0 or -1.
int parsePtile(char* text, resVal* rv, const sharedInfo* info);
int isHostType(const char* name, const sharedInfo* info);
int isHostModel(const char* name, const sharedInfo* info);
int comparePtileItems(const ptileItem* a, const ptileItem* b);
int isPtileItemName(const ptileItem* items, int count, const char* name);
// 1 when a ptile list by type or model is backed by the same section.
int checkPtileSame(resVal* rv);
// 1 when the same section names exactly one of "type" (kind 0x200) and
// "model" (0x400); 1 with kind 0 when there is no "'!'".
int checkBangSame(resVal* rv, int* kind);
// Tests only: the ptile scratch tables' capacities.
enum { PTILE_MAX_ITEMS = 26, PTILE_ITEM_LEN = 39, PTILE_MAX_ENTRIES = 1027 };

// Compute-unit section: 0, -1, or -5 without memory.
int parseCu(const char* whole, char* text, resVal* rv);
int parseCuTerm(char* term, resVal* rv, int entry);
int copyCuEntries(int* countOut, cuReq** arrayOut, int count, const cuReq* source);

// Affinity section: 0 (an empty text makes no record), -1 with a
// last-error text, -5 without memory.
int parseAffinity(char* text, resVal* rv);
void initAffinityReq(affinityReq* req);
int copyAffinityReq(affinityReq** target, const affinityReq* source);
void freeAffinityReq(affinityReq* req);
