// The Tcl select evaluator.  The interpreter is a safe one: the translated
// select only needs expr, the registered math functions and commands, so
// everything that reaches files, processes or the network is hidden.
//
// Registration order decides which callback a name ends on.  A resource
// whose name already has a dedicated registration (a load index, a row of
// the built-in table, the type/model/status/hname commands) keeps that one:
// otherwise mem() would read a resource value instead of the load, and
// type would compare against a resource value instead of the host type.
// Names that Tcl's expr reads as literals or operators (or as anything but
// one function name), and names of Tcl's own commands and functions, cannot
// be registered and are skipped with a warning; the translation refuses
// them, so that no select reaches Tcl's own meaning of such a name.
#include "base/roq/place/tcleval.h"

#include <strings.h>
#include <tcl.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/roq/conf/restable.h"
#include "base/roq/place/hosteval.h"
#include "base/roq/place/officialnames.h"
#include "base/roq/place/resbits.h"
#include "base/roq/place/tclexpr.h"
#include "base/roq/place/testhooks.h"
#include "util/logger.h"
#include "util/strutil.h"

namespace {

enum { NUM_BUILTIN = 15 };

struct BuiltinRow {
    const char* name;
    int offset;  // from B; fixed indices for the aliases (offset -1)
    int fixed;
};
const BuiltinRow kBuiltins[NUM_BUILTIN] = {
    {"cpu", -1, 1},   {"login", -1, 6}, {"idle", -1, 7},  {"swap", -1, 9},   {"cpuf", 0, 0},
    {"ndisks", 1, 0}, {"rexpri", 2, 0}, {"ncpus", 3, 0},  {"maxmem", 4, 0},  {"maxswp", 5, 0},
    {"maxtmp", 6, 0}, {"server", 8, 0}, {"nprocs", 9, 0}, {"ncores", 10, 0}, {"nthreads", 11, 0},
};

struct EvalState {
    Tcl_Interp* interp = nullptr;
    tclNqInfo* copy = nullptr;
    resBitTable bits;  // host resource bits by evaluator resource
    int numRes = 0;
    int numIndx = 0;
    hostEvalInfo* host = nullptr;
    std::vector<uint32_t> referenced;
    bool nonDefault = false;
    bool dynamicRead = false;
    int builtinIndex[NUM_BUILTIN] = {};
    std::set<std::string> dedicated;  // names with their own registration
    std::set<std::string> skipped;    // names that could not be registered
    Tcl_Obj* script = nullptr;        // the last script, compiled once
    std::string scriptText;
    // What the interpreter has registered, for the direct evaluator, and
    // the last script as it compiled it (null: Tcl evaluates it).
    tclMathFuncs funcs;
    tclCommands commands;
    tclFastProgramPtr fast;
    bool fastOn = true;
    // The official names of the request's "hname" values.
    officialNameCache officialNames;
    long fastAnswers = 0;
    // Each name defined() was asked about in this request, with its
    // resource number (-1 for none): a select asks for every host.
    std::map<std::string, int, std::less<>> definedIndex;
    // A select whose calls are Boolean resources and defined() alone is
    // decided, with its effects, by the host's resource state when the
    // host has no value texts: the answers by that state, for the request
    // and the script.  byResources: -1 not yet asked for this script.
    struct ResourceAnswer {
        int answer;
        bool nonDefault;
        std::vector<uint32_t> referenced;
    };
    int byResources = -1;
    std::unordered_map<std::string, ResourceAnswer> resourceAnswers;
    std::string stateKey;
    void forgetResourceAnswers() {
        byResources = -1;
        resourceAnswers.clear();
    }
};

EvalState& es() {
    static EvalState s;
    return s;
}

int base() {
    return es().numIndx + es().numRes;
}

bool bitSet(const void* words, int i) {
    return words != nullptr && (static_cast<const uint32_t*>(words)[i / 32] >> (i % 32)) & 1u;
}

void markReferenced(int i) {
    if (i >= 0 && static_cast<size_t>(i / 32) < es().referenced.size())
        es().referenced[static_cast<size_t>(i / 32)] |= 1u << (i % 32);
}

// The host's value text of resource i, or null.
const char* pairValue(int i) {
    const hostEvalInfo* h = es().host;
    if (i < 0 || i >= es().numRes || h->resPairs == nullptr)
        return nullptr;
    const char* name = es().copy->resName[i];
    for (int k = 0; k < h->numResPairs; k++)
        if (h->resPairs[k].name != nullptr && strcmp(h->resPairs[k].name, name) == 0)
            return h->resPairs[k].value;
    return nullptr;
}

bool pairPresent(int i) {
    const hostEvalInfo* h = es().host;
    if (i < 0 || i >= es().numRes || h->resPairs == nullptr)
        return false;
    const char* name = es().copy->resName[i];
    for (int k = 0; k < h->numResPairs; k++)
        if (h->resPairs[k].name != nullptr && strcmp(h->resPairs[k].name, name) == 0)
            return h->resPairs[k].value != nullptr;
    return false;
}

bool strict() {
    return (es().host->strictValues & 1) != 0;
}

void setInt(Tcl_Value* r, long v) {
    r->type = TCL_INT;
    r->intValue = v;
}

void setDouble(Tcl_Value* r, double v) {
    r->type = TCL_DOUBLE;
    r->doubleValue = v;
}

int slotsValue(int v, int used) {
    if (v == INT_MAX || v == INT_MIN)
        return INT_MAX;
    return v - used;
}

int numericCallback(ClientData cd, Tcl_Interp*, Tcl_Value*, Tcl_Value* r) {
    const int k = static_cast<int>(reinterpret_cast<intptr_t>(cd));
    const hostEvalInfo* h = es().host;
    const int B = base();
    es().dynamicRead = true;
    if (k < es().numIndx) {
        if (k <= 2) {
            float v = h->loadIndex[k] * h->cpuFactor - 1.0f;
            setDouble(r, static_cast<double>(v));
            return TCL_OK;
        }
        float v = h->loadIndex[k];
        if (v >= 2147483638.0f && strict())
            return TCL_ERROR;
        setDouble(r, static_cast<double>(v));
        return TCL_OK;
    }
    switch (k - B) {
        case 0:
            setDouble(r, static_cast<double>(h->cpuFactor));
            es().dynamicRead = false;
            return TCL_OK;
        case 1:
            setInt(r, h->nDisks);
            es().dynamicRead = false;
            return TCL_OK;
        case 2:
            setInt(r, h->rexpri);
            es().dynamicRead = false;
            return TCL_OK;
        case 3:
            setInt(r, h->ncpus);
            return TCL_OK;
        case 4:
            setInt(r, h->maxMem);
            return TCL_OK;
        case 5:
            setInt(r, h->maxSwap);
            return TCL_OK;
        case 6:
            setInt(r, h->maxTmp);
            return TCL_OK;
        case 8:
            setInt(r, h->serverMark != -1 ? 1 : 0);
            es().dynamicRead = false;
            return TCL_OK;
        case 9:
            setInt(r, h->nprocs);
            return TCL_OK;
        case 10:
            setInt(r, h->ncores);
            return TCL_OK;
        case 11:
            setInt(r, h->nthreads);
            return TCL_OK;
        case 12:
            setInt(r, slotsValue(h->maxSlots, h->usedSlots));
            return TCL_OK;
        case 13:
            setInt(r, slotsValue(h->maxSlots, 0));
            return TCL_OK;
        default:
            break;
    }
    const int i = k - es().numIndx;
    markReferenced(i);
    const char* v = pairValue(i);
    if (v != nullptr && strcmp(v, "-") != 0)
        setDouble(r, atof(v));
    else
        setInt(r, 0);
    return TCL_OK;
}

// The effect numericCallback and numericRepeat have for datum k, as the
// direct evaluator groups them: 0 for those that only set dynamicRead, 1
// for those that only clear it, -1 for the resources, which also mark.
int numericEffect(int k) {
    if (k < es().numIndx)
        return 0;
    switch (k - base()) {
        case 0:
        case 1:
        case 2:
        case 8:
            return 1;
        case 3:
        case 4:
        case 5:
        case 6:
        case 9:
        case 10:
        case 11:
        case 12:
        case 13:
            return 0;
        default:
            return -1;
    }
}

// What a further call of numericCallback on the same host does to the
// evaluator's state: the flags and marks only, the value being known.
void numericRepeat(ClientData cd) {
    const int k = static_cast<int>(reinterpret_cast<intptr_t>(cd));
    const int effect = numericEffect(k);
    es().dynamicRead = effect != 1;
    if (effect < 0)
        markReferenced(k - es().numIndx);
}

// A Boolean resource's value (a value text gives its number): 0 and the
// value, or -1 where the procedure fails.
int booleanCore(ClientData cd, long* value) {
    const int i = static_cast<int>(reinterpret_cast<intptr_t>(cd));
    if (i < 0)
        return -1;
    const hostEvalInfo* h = es().host;
    es().nonDefault = true;
    if (h->resBitMaps == nullptr) {
        *value = 0;
        return 0;
    }
    markReferenced(i);
    if (resBitHas(es().bits, h->resBitMaps, i)) {
        *value = 1;
        return 0;
    }
    const char* v = pairValue(i);
    *value = v != nullptr && v[0] != '-' ? atoi(v) : strict() ? 0 : 1;
    return 0;
}

int booleanCallback(ClientData cd, Tcl_Interp*, Tcl_Value*, Tcl_Value* r) {
    long v = 0;
    if (booleanCore(cd, &v) < 0)
        return TCL_ERROR;
    setInt(r, v);
    return TCL_OK;
}

// The same for booleanCallback (a failing call is never repeated).
void booleanRepeat(ClientData cd) {
    es().nonDefault = true;
    if (es().host->resBitMaps != nullptr)
        markReferenced(static_cast<int>(reinterpret_cast<intptr_t>(cd)));
}

const char* statusText(const uint32_t* status) {
    if (status == nullptr)
        return "ok";
    static char buf[16];
    const uint32_t s = status[0];
    if (s & 0x10000)
        return "unavail";
    if (s & (0x20000 | 0x40000 | 0x800000)) {
        snprintf(buf, sizeof buf, "lock%s%s%s", (s & 0x20000) ? "U" : "", (s & 0x40000) ? "W" : "",
                 (s & 0x800000) ? "M" : "");
        return buf;
    }
    if (s & 0x80000)
        return "busy";
    if (s & 0x100000)
        return "-ok";
    return "ok";
}

enum { WRONG_ARGS = -2, FAILED = -1 };

// What a string command does to the state before it compares, for any
// value but "local": the host's text for the comparison (0), or 1 when
// every comparison is true, or FAILED.
int subjectCore(int t, const char** hostStr) {
    const hostEvalInfo* h = es().host;
    if (t == 1) {
        es().nonDefault = true;
        *hostStr = h->hostType;
    } else if (t == 2) {
        es().nonDefault = true;
        *hostStr = h->hostModel;
    } else if (t == 3) {
        es().nonDefault = true;
        *hostStr = statusText(h->status);
    } else if (t == 4) {
        es().nonDefault = true;
        *hostStr = h->hostName != nullptr ? h->hostName : "";
    } else {
        const char* v = pairValue(t - 5);
        if (v == nullptr || v[0] == '-')
            return strict() ? FAILED : 1;
        es().nonDefault = true;
        *hostStr = v;
    }
    return 0;
}

// The string commands' work: 0 or 1, or WRONG_ARGS or FAILED.
int stringCore(ClientData cd, int argc, const char** argv) {
    const int t = static_cast<int>(reinterpret_cast<intptr_t>(cd));
    if (argc != 3)
        return WRONG_ARGS;
    const hostEvalInfo* h = es().host;
    const char* op = argv[1];
    const char* value = argv[2];
    const char* hostStr = "";
    if ((t == 1 || t == 2) && strcmp(value, "local") == 0) {
        // The requester's own type or model; only a type compared by "eq"
        // leaves the default-type rule in force.
        hostStr = t == 1 ? h->hostType : h->hostModel;
        const char* from = t == 1 ? h->fromHostType : h->fromHostModel;
        value = from != nullptr ? from : "";
        if (t == 2 || strcmp(op, "eq") != 0)
            es().nonDefault = true;
    } else {
        const int r = subjectCore(t, &hostStr);
        if (r != 0)
            return r;
        // One look-up per name and request: a select judges every host.
        if (t == 4)
            value = es().officialNames.get(value, h->names);
    }
    if (strcmp(value, "any") == 0)
        return 1;
    const int c = strcmp(hostStr, value);
    bool result;
    if (strcmp(op, "eq") == 0)
        result = c == 0;
    else if (strcmp(op, "ne") == 0)
        result = c != 0;
    else if (strcmp(op, "ge") == 0)
        result = c >= 0;
    else if (strcmp(op, "le") == 0)
        result = c <= 0;
    else if (strcmp(op, "gt") == 0)
        result = c > 0;
    else if (strcmp(op, "lt") == 0)
        result = c < 0;
    else
        return FAILED;
    return result ? 1 : 0;
}

int stringSubject(ClientData cd, const char** hostText) {
    return subjectCore(static_cast<int>(reinterpret_cast<intptr_t>(cd)), hostText);
}

// The text an "eq" compares the host's with: the official name of an
// hname value.
const char* stringCanon(ClientData cd, const char* value) {
    if (reinterpret_cast<intptr_t>(cd) != 4)
        return value;
    const hostEvalInfo* h = es().host;
    return es().officialNames.get(value, h != nullptr ? h->names : nullptr);
}

// A command's outcome as the interpreter takes it.
int commandResult(Tcl_Interp* interp, int r) {
    if (r == WRONG_ARGS)
        Tcl_SetResult(interp, const_cast<char*>("wrong # args"), TCL_STATIC);
    if (r < 0)
        return TCL_ERROR;
    Tcl_SetResult(interp, const_cast<char*>(r == 1 ? "1" : "0"), TCL_STATIC);
    return TCL_OK;
}

int stringDirect(ClientData cd, int argc, const char** argv, long*) {
    return stringCore(cd, argc, argv);
}

int stringCallback(ClientData cd, Tcl_Interp* interp, int argc, const char* argv[]) {
    return commandResult(interp, stringCore(cd, argc, argv));
}

// kept: the resource number found for the name plus 2, once found.
int definedCore(ClientData cd, int argc, const char** argv, long* kept) {
    if (argc != 2)
        return WRONG_ARGS;
    const bool restore = reinterpret_cast<intptr_t>(cd) == 6;
    const bool was = es().nonDefault;
    es().nonDefault = true;
    int i = -1;
    if (*kept != 0) {
        i = static_cast<int>(*kept - 2);
    } else {
        const auto known = es().definedIndex.find(std::string_view(argv[1]));
        if (known != es().definedIndex.end()) {
            i = known->second;
        } else {
            for (int k = 0; k < es().numRes; k++)
                if (strcmp(es().copy->resName[k], argv[1]) == 0) {
                    i = k;
                    break;
                }
            // Kept for a request; a caller that starts none cannot grow it
            // without end.
            if (es().definedIndex.size() >= 1024)
                es().definedIndex.clear();
            try {
                es().definedIndex.emplace(argv[1], i);
            } catch (const std::bad_alloc&) {
                // Asked again next time.
            }
        }
        *kept = i + 2;
    }
    const hostEvalInfo* h = es().host;
    int result = 0;
    if (i < 0) {
        if (restore)
            es().nonDefault = was;
        return FAILED;
    }
    if (h->resBitMaps == nullptr) {
        result = 0;
    } else {
        markReferenced(i);
        if (resBitHas(es().bits, h->resBitMaps, i) || pairPresent(i))
            result = 1;
        else
            result = strict() ? 0 : 1;
    }
    if (restore)
        es().nonDefault = was;
    return result;
}

int definedCommand(ClientData cd, Tcl_Interp* interp, int argc, const char* argv[]) {
    long kept = 0;
    return commandResult(interp, definedCore(cd, argc, argv, &kept));
}

// Words expr reads as literals or operators.
bool reservedWord(const char* name) {
    static const char* const kWords[] = {"nan", "inf", "infinity", "in", "ni", "eq", "ne"};
    for (const char* w : kWords)
        if (strcasecmp(w, name) == 0)
            return true;
    return false;
}

bool commandExists(Tcl_Interp* interp, const std::string& name) {
    Tcl_CmdInfo info;
    return Tcl_GetCommandInfo(interp, name.c_str(), &info) != 0;
}

// Whether Tcl's expression parser reads "name()" as a call of exactly that
// name.  Its lexer takes "in", "ni", "eq" and "ne" followed by anything but
// a letter as operators ("in_use", "eq9"), a leading "inf" or "nan" as a
// number when an operator follows ("infeq"), and stops a name at any
// character other than a letter, digit or "_".
bool callableName(Tcl_Interp* interp, const char* name) {
    const std::string call = std::string(name) + "()";
    Tcl_Parse parse;
    if (Tcl_ParseExpr(interp, call.c_str(), static_cast<int>(call.size()), &parse) != TCL_OK) {
        Tcl_ResetResult(interp);
        return false;
    }
    const bool ok = parse.numTokens == 2 && parse.tokenPtr[0].type == TCL_TOKEN_SUB_EXPR &&
                    parse.tokenPtr[0].size == static_cast<int>(call.size()) &&
                    parse.tokenPtr[1].type == TCL_TOKEN_OPERATOR &&
                    parse.tokenPtr[1].size == static_cast<int>(strlen(name)) &&
                    strncmp(parse.tokenPtr[1].start, name, strlen(name)) == 0;
    Tcl_FreeParse(&parse);
    return ok;
}

void skip(const char* name) {
    nq_logmsg(LOG_WARNING, "%s: the name <%s> cannot be used in a select; skipped", "initTcl",
              name);
    es().skipped.insert(name);
}

// Registers a math function unless the name cannot be one.
void mathFunc(const char* name, Tcl_MathProc* proc, int datum, bool ours) {
    EvalState& s = es();
    if (!ours && s.dedicated.count(name) != 0)
        return;
    if (reservedWord(name) || !callableName(s.interp, name) ||
        (s.dedicated.count(name) == 0 &&
         commandExists(s.interp, std::string("::tcl::mathfunc::") + name))) {
        skip(name);
        return;
    }
    const ClientData data = reinterpret_cast<ClientData>(static_cast<intptr_t>(datum));
    Tcl_CreateMathFunc(s.interp, name, 0, nullptr, proc, data);
    s.funcs[name] = {proc, data, proc == numericCallback ? numericRepeat : booleanRepeat,
                     proc == numericCallback ? numericEffect(datum) : -1,
                     proc == booleanCallback ? booleanCore : nullptr};
    if (ours)
        s.dedicated.insert(name);
}

// Registers a command unless the name is taken by one of Tcl's own.
void command(const char* name, Tcl_CmdProc* proc, int datum, bool ours,
             int (*direct)(ClientData, int, const char**, long*)) {
    EvalState& s = es();
    if (!ours && s.dedicated.count(name) != 0)
        return;
    if (reservedWord(name) || (s.dedicated.count(name) == 0 && commandExists(s.interp, name))) {
        skip(name);
        return;
    }
    const ClientData data = reinterpret_cast<ClientData>(static_cast<intptr_t>(datum));
    Tcl_CreateCommand(s.interp, name, proc, data, nullptr);
    s.commands[name] = {proc, data, direct};
    if (proc == stringCallback) {
        s.commands[name].subject = stringSubject;
        s.commands[name].canon = stringCanon;
    }
    if (ours)
        s.dedicated.insert(name);
}

void dropState() {
    EvalState& s = es();
    if (s.script != nullptr) {
        Tcl_DecrRefCount(s.script);
        s.script = nullptr;
    }
    s.scriptText.clear();
    s.fast.reset();
    s.forgetResourceAnswers();
    es().officialNames.clear();
    s.funcs.clear();
    s.commands.clear();
    s.fastAnswers = 0;
    if (s.interp != nullptr) {
        Tcl_DeleteInterp(s.interp);
        s.interp = nullptr;
    }
    freeTclNqInfo(s.copy);
    s.copy = nullptr;
    s.definedIndex.clear();
    s.dedicated.clear();
    s.skipped.clear();
    s.host = nullptr;
    s.numRes = s.numIndx = 0;
}

}  // namespace

void freeTclNqInfo(tclNqInfo* info) {
    if (info == nullptr)
        return;
    if (info->indexNames != nullptr)
        for (int i = 0; i < info->numIndx; i++)
            free(info->indexNames[i]);
    if (info->resName != nullptr)
        for (int i = 0; i < info->numRes; i++)
            free(info->resName[i]);
    free(info->indexNames);
    free(info->resName);
    free(info->stringResBitMaps);
    free(info->numericResBitMaps);
    free(info->resBitNo);
    free(info);
}

int copyTclNqInfo(const tclNqInfo* info) {
    static const char fname[] = "copyTclNqInfo";
    auto fail = [](tclNqInfo* c, const char* what) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, what);
        freeTclNqInfo(c);
        return -1;
    };
    tclNqInfo* c = static_cast<tclNqInfo*>(calloc(1, sizeof(tclNqInfo)));
    if (c == nullptr)
        return fail(nullptr, "malloc");
    const size_t words = static_cast<size_t>(info->numRes / 32 + 1);
    c->indexNames =
        static_cast<char**>(calloc(static_cast<size_t>(info->numIndx) + 1, sizeof(char*)));
    c->resName = static_cast<char**>(calloc(static_cast<size_t>(info->numRes) + 1, sizeof(char*)));
    c->stringResBitMaps = static_cast<int32_t*>(calloc(words, sizeof(int32_t)));
    c->numericResBitMaps = static_cast<int32_t*>(calloc(words, sizeof(int32_t)));
    if (c->indexNames == nullptr || c->resName == nullptr || c->stringResBitMaps == nullptr ||
        c->numericResBitMaps == nullptr)
        return fail(c, "malloc");
    for (int i = 0; i < info->numIndx; i++) {
        if ((c->indexNames[i] = putstr_(info->indexNames[i])) == nullptr)
            return fail(c, "putstr_");
        c->numIndx = i + 1;
    }
    for (int i = 0; i < info->numRes; i++) {
        if ((c->resName[i] = putstr_(info->resName[i])) == nullptr)
            return fail(c, "putstr_");
        c->numRes = i + 1;
    }
    memcpy(c->stringResBitMaps, info->stringResBitMaps, words * sizeof(int32_t));
    memcpy(c->numericResBitMaps, info->numericResBitMaps, words * sizeof(int32_t));
    if (info->resBitNo != nullptr) {
        const size_t n = static_cast<size_t>(info->numRes > 0 ? info->numRes : 1);
        if ((c->resBitNo = static_cast<int32_t*>(malloc(n * sizeof(int32_t)))) == nullptr)
            return fail(c, "malloc");
        memcpy(c->resBitNo, info->resBitNo, static_cast<size_t>(info->numRes) * sizeof(int32_t));
        c->numResBits = info->numResBits;
    }
    if (!resBitTableFrom(c, &es().bits))
        return fail(c, "malloc");
    es().copy = c;
    es().definedIndex.clear();
    return 0;
}

const tclNqInfo* tclEvalCopy() {
    return es().copy;
}

void tclSelectRequestBegins() {
    es().officialNames.clear();
    es().definedIndex.clear();
    es().forgetResourceAnswers();
    if (es().fast != nullptr)
        tclFastNewRequest(*es().fast);
}

bool tclNameSkipped(const char* name) {
    return name != nullptr && es().skipped.count(name) != 0;
}

int initTcl(const tclNqInfo* info) {
    if (info == nullptr)
        return -1;
    dropState();
    if (copyTclNqInfo(info) < 0)
        return -1;
    EvalState& s = es();
    s.numRes = s.copy->numRes;
    s.numIndx = s.copy->numIndx;
    const int B = base();
    for (int i = 0; i < NUM_BUILTIN; i++)
        s.builtinIndex[i] = kBuiltins[i].offset < 0 ? kBuiltins[i].fixed : B + kBuiltins[i].offset;

    static std::once_flag once;
    std::call_once(once, [] { Tcl_FindExecutable(nullptr); });
    s.interp = Tcl_CreateInterp();
    if (s.interp == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", "initTcl", "Tcl_CreateInterp");
        return -1;
    }
    if (Tcl_MakeSafe(s.interp) != TCL_OK) {
        nq_logmsg(LOG_ERR, "%s: %s() failed: %s", "initTcl", "Tcl_MakeSafe",
                  Tcl_GetStringResult(s.interp));
        dropState();
        return -1;
    }
    const tclNqInfo* c = s.copy;
    for (int i = 0; i < c->numIndx; i++)
        mathFunc(c->indexNames[i], numericCallback, i, true);
    for (int i = 0; i < NUM_BUILTIN; i++)
        s.dedicated.insert(kBuiltins[i].name);
    for (const char* name : {"type", "model", "status", "hname"})
        s.dedicated.insert(name);
    for (int i = 0; i < c->numRes; i++)
        if (bitSet(c->numericResBitMaps, i))
            mathFunc(c->resName[i], numericCallback, s.numIndx + i, false);
    for (int i = 0; i < NUM_BUILTIN; i++)
        mathFunc(kBuiltins[i].name, numericCallback, s.builtinIndex[i], true);
    for (int i = 0; i < c->numRes; i++)
        if (!bitSet(c->numericResBitMaps, i) && !bitSet(c->stringResBitMaps, i))
            mathFunc(c->resName[i], booleanCallback, i, false);
    command("type", stringCallback, 1, true, stringDirect);
    command("model", stringCallback, 2, true, stringDirect);
    command("status", stringCallback, 3, true, stringDirect);
    command("hname", stringCallback, 4, true, stringDirect);
    for (int j = 0; j < c->numRes; j++)
        if (bitSet(c->stringResBitMaps, j))
            command(c->resName[j], stringCallback, j + 5, false, stringDirect);
    command("defined", definedCommand, 5, true, definedCore);
    command("defined2", definedCommand, 6, true, definedCore);
    mathFunc("slots", numericCallback, B + 12, true);
    mathFunc("maxslots", numericCallback, B + 13, true);
    return 0;
}

namespace {

bool booleanResource(const tclMathFunc& f) {
    return f.proc == booleanCallback;
}

bool definedCall(const tclCommand& c) {
    return c.proc == definedCommand;
}

// The direct evaluator's answer for the host, or the answer of a host of
// the same resource state before it, with its effects.  A Boolean
// resource's value and defined() read only the host's resource maps, its
// value texts and whether missing values are strict, and only mark
// resources and set the default-type flag.
int fastAnswer(const hostEvalInfo* host) {
    EvalState& s = es();
    if (s.byResources < 0)
        s.byResources = tclFastCallsOnly(*s.fast, booleanResource, definedCall) ? 1 : 0;
    const bool keyed = s.byResources == 1 && (host->resPairs == nullptr || host->numResPairs <= 0);
    if (keyed) {
        s.stateKey.assign(1, static_cast<char>((host->resBitMaps != nullptr ? 1 : 0) |
                                               (host->strictValues & 1) << 1));
        if (host->resBitMaps != nullptr)
            s.stateKey.append(reinterpret_cast<const char*>(host->resBitMaps),
                              resBitWords(s.bits) * sizeof(uint32_t));
        const auto it = s.resourceAnswers.find(s.stateKey);
        if (it != s.resourceAnswers.end()) {
            s.nonDefault = it->second.nonDefault;
            s.referenced = it->second.referenced;
            return it->second.answer;
        }
    }
    const int answer = tclFastRun(*s.fast, s.interp);
    // At most a few states a request: the bound only guards.
    if (keyed && answer != TCL_FAST_DECLINED && s.resourceAnswers.size() < 1024) {
        try {
            s.resourceAnswers.emplace(
                s.stateKey, EvalState::ResourceAnswer{answer, s.nonDefault, s.referenced});
        } catch (const std::bad_alloc&) {
            // Judged again next time.
        }
    }
    return answer;
}

}  // namespace

int evalResReq2_ext(const char* script, hostEvalInfo* host, int checkType, int mode) {
    EvalState& s = es();
    if (s.interp == nullptr || script == nullptr || host == nullptr)
        return -1;
    s.host = host;
    s.nonDefault = false;
    s.dynamicRead = false;
    host->typeReferenced = 0;
    s.referenced.assign(static_cast<size_t>(s.numRes / 32 + 1), 0);
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG3, "evalResReq2_ext: resReq=%s, host = %s", script,
                  host->hostName != nullptr ? host->hostName : "");
    if (host->hostType == nullptr || host->hostModel == nullptr)
        return 0;
    const bool excl = !host->exclCheckOff && resBitAny(s.bits, host->exclResBitMaps);
    if (s.script == nullptr || s.scriptText != script) {
        if (s.script != nullptr)
            Tcl_DecrRefCount(s.script);
        s.scriptText = script;
        s.script = Tcl_NewStringObj(script, -1);
        Tcl_IncrRefCount(s.script);
        s.fast = tclFastCompile(script, s.funcs, s.commands);
        s.forgetResourceAnswers();
    }
    // The direct evaluator answers as the interpreter would, at a fraction
    // of the cost; what it declines, Tcl evaluates afresh.
    int answer = TCL_FAST_DECLINED;
    if (s.fast != nullptr && s.fastOn) {
        answer = fastAnswer(host);
        if (answer == TCL_FAST_DECLINED) {
            s.nonDefault = false;
            s.dynamicRead = false;
            std::fill(s.referenced.begin(), s.referenced.end(), 0);
        } else {
            s.fastAnswers++;
        }
    }
    if (answer == TCL_FAST_ERROR)
        return -1;
    bool isFalse = answer == TCL_FAST_FALSE;
    if (answer == TCL_FAST_DECLINED) {
        if (Tcl_EvalObjEx(s.interp, s.script, 0) != TCL_OK)
            return -1;
        // The result's text straight from its object: Tcl_GetStringResult
        // would copy it into the interpreter's string result for every host.
        const char* result = Tcl_GetString(Tcl_GetObjResult(s.interp));
        if (result == nullptr || *result == '\0')
            return -1;
        isFalse = strcmp(result, "0") == 0;
    }
    host->typeReferenced = s.nonDefault ? 1 : 0;
    auto unreferencedExcl = [&]() {
        return resBitUnreferenced(s.bits, host->exclResBitMaps, s.referenced.data(),
                                  s.referenced.size());
    };
    if (mode == 0 && excl && host->resBitMaps != nullptr && unreferencedExcl())
        return 0;
    if (!s.nonDefault && checkType &&
        strcmp(host->hostType, host->fromHostType != nullptr ? host->fromHostType : "") != 0)
        return 0;
    if (isFalse)
        return 0;
    if (mode == 1 && excl && host->resBitMaps != nullptr && unreferencedExcl())
        return -10;
    return 1;
}

int evalSelectTcl(const char* script, hostEvalInfo* host, int checkType) {
    int r = evalResReq2_ext(script, host, checkType, 0);
    if (r < 0)
        return r;
    if (host->hostName != nullptr && strchr(host->hostName, '@') == nullptr && es().dynamicRead &&
        host->status != nullptr && (host->status[0] & 0x10000))
        return 0;
    return r;
}

void resetTcl_() {
    dropState();
    es().fastOn = true;
}

void tclFastPath_(bool on) {
    es().fastOn = on;
}

long tclFastAnswers_() {
    return es().fastAnswers;
}

tclNqInfo* getTclNqInfo() {
    static const char fname[] = "getTclNqInfo";
    auto fail = [&](tclNqInfo* info) -> tclNqInfo* {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        freeTclNqInfo(info);
        return nullptr;
    };
    tclNqInfo* info = static_cast<tclNqInfo*>(calloc(1, sizeof(tclNqInfo)));
    if (info == nullptr)
        return fail(nullptr);
    const int nIndx = allInfo.numIndx;
    const int nRes = allInfo.nRes;
    const size_t words = static_cast<size_t>(nRes / 32 + 1);
    info->indexNames = static_cast<char**>(calloc(static_cast<size_t>(nIndx) + 1, sizeof(char*)));
    info->resName = static_cast<char**>(calloc(static_cast<size_t>(nRes) + 1, sizeof(char*)));
    info->stringResBitMaps = static_cast<int32_t*>(calloc(words, sizeof(int32_t)));
    info->numericResBitMaps = static_cast<int32_t*>(calloc(words, sizeof(int32_t)));
    if (info->indexNames == nullptr || info->resName == nullptr ||
        info->stringResBitMaps == nullptr || info->numericResBitMaps == nullptr)
        return fail(info);
    for (int i = 0; i < nIndx; i++) {
        const char* name = i < nRes ? allInfo.resTable[i].name : "";
        if ((info->indexNames[i] = strdup(name)) == nullptr)
            return fail(info);
        info->numIndx = i + 1;
    }
    for (int i = 0; i < nRes; i++) {
        const resourceDef& def = allInfo.resTable[i];
        if ((info->resName[i] = strdup(def.name)) == nullptr)
            return fail(info);
        info->numRes = i + 1;
        int32_t bit = static_cast<int32_t>(1u << (i % 32));
        if (def.valueType == RES_STRING)
            info->stringResBitMaps[i / 32] |= bit;
        else if (def.valueType == RES_NUMERIC)
            info->numericResBitMaps[i / 32] |= bit;
    }
    if (fillResBitNo(info) < 0)
        return fail(info);
    return info;
}
