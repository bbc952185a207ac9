// The typed engine's symbols: every name a strict select may use, built
// from the load indices and the shared resource table, and the callbacks
// that read the host being judged.
//
// The resource table also lists the built-in names (the load indices,
// "type", "maxmem" and the like).  Within one registration the first
// registration of a name wins: otherwise "mem" would read a resource value
// text instead of the load index and "type" a resource value instead of the
// host type.  A later registration (a new configuration) gives a name its
// new place; a name it no longer registers is unknown from then on, so no
// select can read past the host's arrays with an old index.
#include "base/roq/place/newparser.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/roq/place/hosteval.h"
#include "base/roq/place/officialnames.h"
#include "base/roq/place/selengine.h"
#include "base/roq/place/tcleval.h"
#include "util/hashtab.h"
#include "util/logger.h"

namespace {

struct EngineInfo {
    int numIndx = 0;
    int numRes = 0;
    std::vector<std::string> indexNames;
    std::vector<std::string> resName;
    std::vector<uint32_t> stringRes;
    std::vector<uint32_t> numericRes;
    resBitTable bits;  // host resource bits by resource
};

struct SymbolState {
    bool tableReady = false;
    hTab symbols = {};
    std::vector<parserSymbol*> registry;
    int nextSeq = 0;
    EngineInfo* copy = nullptr;
    bool resRefReady = false;
    hTab resRefTab = {};
    std::vector<evalContext*> slotContexts;
    std::vector<evalBinding*> slotBindings;
    // A failed official-name look-up has been logged for this request:
    // one select judges every host, and the look-up fails for each.
    bool lookupFailureSaid = false;
    // Likewise a name defined() does not know, which fails on every host.
    bool unknownDefinedSaid = false;
    // The official names of the request's "hname" values.
    officialNameCache officialNames;
    // For each chain of "||" met in this request, by its top node: whether
    // it only compares hname with names, and then the official names.
    struct NameChain {
        int serial = 0;
        bool applies = false;
        std::vector<std::string> names;
        std::unordered_set<std::string_view> lookup;
    };
    std::unordered_map<const exprNode*, NameChain> nameChains;
    // Moves on with every request and with every registration of the names.
    uint32_t requestSerial = 1;
    uint32_t namesSerial = 1;
};

// Never destroyed: contexts and symbols stay reachable until exit.
SymbolState& ss() {
    static SymbolState* s = new SymbolState;
    return *s;
}

parserSymbol gUndef = {VT_STRING, "undef", nullptr, -1, -1, 0};

bool bitOf(const void* words, int i) {
    return words != nullptr && (static_cast<const uint32_t*>(words)[i / 32] >> (i % 32)) & 1u;
}

void freeCopy() {
    delete ss().copy;
    ss().copy = nullptr;
    if (ss().resRefReady) {
        h_freeTab_(&ss().resRefTab, H_KEEP_VALUES);
        ss().resRefReady = false;
    }
}

}  // namespace

// The engine's own copy of the names (the Tcl evaluator keeps another).
namespace nqsel {
int copyTclNqInfo(const tclNqInfo* info) {
    EngineInfo* c = new (std::nothrow) EngineInfo;
    if (c == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", "copyTclNqInfo", "calloc");
        return -1;
    }
    try {
        c->numIndx = info->numIndx;
        c->numRes = info->numRes;
        for (int i = 0; i < info->numIndx; i++)
            c->indexNames.emplace_back(info->indexNames[i] != nullptr ? info->indexNames[i] : "");
        for (int i = 0; i < info->numRes; i++)
            c->resName.emplace_back(info->resName[i] != nullptr ? info->resName[i] : "");
        const size_t words = static_cast<size_t>(info->numRes / 32 + 1);
        c->stringRes.assign(words, 0);
        c->numericRes.assign(words, 0);
        for (size_t w = 0; w < words; w++) {
            if (info->stringResBitMaps != nullptr)
                c->stringRes[w] = static_cast<uint32_t>(info->stringResBitMaps[w]);
            if (info->numericResBitMaps != nullptr)
                c->numericRes[w] = static_cast<uint32_t>(info->numericResBitMaps[w]);
        }
        if (!resBitTableFrom(info, &c->bits))
            throw std::bad_alloc();
    } catch (const std::bad_alloc&) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", "copyTclNqInfo", "malloc");
        delete c;
        return -1;
    }
    ss().copy = c;
    return 0;
}
}  // namespace nqsel

namespace {

int createResRefTab() {
    SymbolState& s = ss();
    h_initTab(&s.resRefTab, s.copy->numRes + 1);
    s.resRefReady = true;
    for (int i = 0; i < s.copy->numRes; i++) {
        const std::string& name = s.copy->resName[static_cast<size_t>(i)];
        if (name.empty())
            continue;
        int isNew = 0;
        hEnt* e = h_addEnt_(&s.resRefTab, name.c_str(), &isNew);
        if (e == nullptr) {
            nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", "createResRefTab", "putstr_");
            return -1;
        }
        if (isNew)
            e->value = reinterpret_cast<void*>(static_cast<intptr_t>(i) + 1);
    }
    return 0;
}

int resRefIndex(const char* name) {
    if (!ss().resRefReady || name == nullptr)
        return -1;
    hEnt* e = h_getEnt_(&ss().resRefTab, name);
    return e != nullptr ? static_cast<int>(reinterpret_cast<intptr_t>(e->value)) - 1 : -1;
}

int registerParserSymbols(const tclNqInfo* info) {
    SymbolState& s = ss();
    s.namesSerial++;
    freeCopy();
    if (nqsel::copyTclNqInfo(info) < 0 || createResRefTab() < 0)
        return -1;
    for (parserSymbol* p : s.registry)
        if (p != nullptr)
            p->current = 0;
    const EngineInfo& c = *s.copy;
    const int B = c.numIndx + c.numRes;
    int rc = 0;
    auto add = [&](const char* name, int kind, const char* cbName, selectCallback cb, int idx) {
        if (addSym(name, kind, cbName, cb, idx) < 0)
            rc = -1;
    };
    add("###_f_str_cmp_###", VT_BOOLEAN, "stringCompare", stringCompare, -1);
    add("###_f_xor_op_###", VT_BOOLEAN, "doXor", doXor, -1);
    add("defined", VT_BOOLEAN, "defined", defined, -1);
    add("defined2", VT_BOOLEAN, "defined2", defined2, -1);
    add("any", VT_RESERVED, "rsvValue", nullptr, -1);
    add("local", VT_RESERVED, "rsvValue", nullptr, -1);
    struct Builtin {
        const char* name;
        int index;
    };
    const Builtin builtins[] = {
        {"cpu", 1},        {"login", 6},       {"idle", 7},          {"swap", 9},
        {"cpuf", B},       {"ndisks", B + 1},  {"rexpri", B + 2},    {"ncpus", B + 3},
        {"maxmem", B + 4}, {"maxswp", B + 5},  {"maxtmp", B + 6},    {"server", B + 8},
        {"nprocs", B + 9}, {"ncores", B + 10}, {"nthreads", B + 11},
    };
    for (const Builtin& b : builtins)
        add(b.name, VT_NUMERIC, "numValue", numValue, b.index);
    add("type", VT_STRING, "stringValue", stringValue, 1);
    add("model", VT_STRING, "stringValue", stringValue, 2);
    add("status", VT_STRING, "stringValue", stringValue, 3);
    add("hname", VT_STRING, "stringValue", stringValue, 4);
    for (int i = 0; i < c.numIndx; i++)
        add(c.indexNames[static_cast<size_t>(i)].c_str(), VT_NUMERIC, "numValue", numValue, i);
    for (int i = 0; i < c.numRes; i++) {
        const char* name = c.resName[static_cast<size_t>(i)].c_str();
        if (bitOf(c.numericRes.data(), i))
            add(name, VT_NUMERIC, "numValue", numValue, c.numIndx + i);
        else if (bitOf(c.stringRes.data(), i))
            add(name, VT_STRING, "stringValue", stringValue, i + 5);
        else
            add(name, VT_BOOLEAN, "boolValue", boolValue, i);
    }
    add("slots", VT_NUMERIC, "numValue", numValue, B + 12);
    add("maxslots", VT_NUMERIC, "numValue", numValue, B + 13);
    return rc;
}

// ---- host values -------------------------------------------------------------

const hostEvalInfo* hostOf(evalContext* ctx) {
    return ctx->binding != nullptr ? ctx->binding->host : nullptr;
}

// The symbol behind a name constant, or null.
const parserSymbol* symbolOf(const exprNode* n) {
    if (n == nullptr || n->op != OP_CONST || n->type != VT_VARS)
        return nullptr;
    const int seq = n->extra.symNo;
    const std::vector<parserSymbol*>& registry = ss().registry;
    if (seq < 0 || seq >= static_cast<int>(registry.size()))
        return nullptr;
    return registry[static_cast<size_t>(seq)];
}

int valueIndexOf(const exprNode* n) {
    const parserSymbol* p = symbolOf(n);
    return p != nullptr && p->current ? p->valueIndex : -1;
}

// The host's value text of resource i, or null.
const char* resValueText(const hostEvalInfo* h, int i) {
    const EngineInfo* c = ss().copy;
    if (c == nullptr || i < 0 || i >= c->numRes || h->numResPairs <= 0 || h->resPairs == nullptr)
        return nullptr;
    if ((h->strictValues & 2) && i < h->numResPairs)
        return h->resPairs[i].name != nullptr ? h->resPairs[i].value : nullptr;
    const std::string& name = c->resName[static_cast<size_t>(i)];
    for (int k = 0; k < h->numResPairs; k++)
        if (h->resPairs[k].name != nullptr && name == h->resPairs[k].name)
            return h->resPairs[k].value;
    return nullptr;
}

const char* statusText(const uint32_t* status) {
    static const char* const kLock[8] = {"",      "lockU",  "lockW",  "lockUW",
                                         "lockM", "lockUM", "lockWM", "lockUWM"};
    if (status == nullptr)
        return "ok";
    const uint32_t s = status[0];
    if (s & 0x10000)
        return "unavail";
    const int lock = ((s & 0x20000) ? 1 : 0) | ((s & 0x40000) ? 2 : 0) | ((s & 0x800000) ? 4 : 0);
    if (lock != 0)
        return kLock[lock];
    if (s & 0x80000)
        return "busy";
    return "ok";
}

// The host's string for a string symbol's value index; null for none.
const char* hostString(evalContext* ctx, int t) {
    const hostEvalInfo* h = hostOf(ctx);
    evalBinding* b = ctx->binding;
    switch (t) {
        case 1:
            return h->hostType;
        case 2:
            b->nonDefault = 1;
            return h->hostModel;
        case 3:
            b->nonDefault = 1;
            return statusText(h->status);
        case 4:
            b->nonDefault = 1;
            return h->hostName;
        default: {
            const char* v = resValueText(h, t - 5);
            if (v == nullptr || v[0] == '-') {
                if (h->strictValues & 1)
                    return nullptr;
                b->nonDefault = 1;
                return "-";
            }
            b->nonDefault = 1;
            return v;
        }
    }
}

bool reservedIs(const exprNode* n, const char* word) {
    return n != nullptr && n->op == OP_CONST && n->type == VT_RESERVED &&
           strcmp(n->value.text, word) == 0;
}

int noValue(evalContext* ctx) {
    setCodeError(&ctx->error, EK_RUNTIME, EC_NO_VALUE);
    return -1;
}

int slotsValue(int v, int used) {
    if (v == INT_MAX || v == INT_MIN)
        return INT_MAX;
    return v - used;
}

// Resolves a host name to its official name for hname comparisons, once per
// name and request (selectRequestBegins starts a request), for the request
// the host's view is judged for; the first failed look-up of a request is
// logged.
const char* officialName(evalContext* ctx, const char* name) {
    const hostEvalInfo* h = hostOf(ctx);
    bool failed = false;
    const char* official = ss().officialNames.get(name, h != nullptr ? h->names : nullptr, &failed,
                                                  "stringCompare:ns_getHostNameByName_");
    if (failed && !ss().lookupFailureSaid) {
        nq_logmsg(LOG_INFO,
                  "stringCompare:ns_getHostNameByName_(): Failed to get official host name of <%s>",
                  name);
        ss().lookupFailureSaid = true;
    }
    return official;
}

}  // namespace

bool firstUnknownDefinedOfRequest() {
    if (ss().unknownDefinedSaid)
        return false;
    ss().unknownDefinedSaid = true;
    return true;
}

namespace {

int definedCommon(evalContext* ctx, int count, exprNode** items) {
    if (count < 3 || hostOf(ctx) == nullptr)
        return -1;
    const char* name = nullptr;
    if (getStrValue(ctx, items[2], &name) < 0)
        return -1;
    int v = 0;
    if (name != nullptr && definedResourceAt(ctx, resRefIndex(name), name, &v) < 0)
        return -1;
    return setBoolValue(ctx, items[1]->value.slot, v);
}

}  // namespace

int definedNameIndex(const char* name) {
    return name != nullptr ? resRefIndex(name) : -1;
}

int definedResourceAt(evalContext* ctx, int i, const char* name, int* out) {
    if (i < 0) {
        setTextError(&ctx->error, EK_RUNTIME, EC_NOT_RESOURCE, name);
        return -1;
    }
    const hostEvalInfo* h = hostOf(ctx);
    ctx->binding->nonDefault = 1;
    *out = h->resBitMaps != nullptr && (resBitHas(ss().copy->bits, h->resBitMaps, i) ||
                                        resValueText(h, i) != nullptr || !(h->strictValues & 1));
    return 0;
}

void selectRequestBegins() {
    ss().requestSerial++;
    ss().lookupFailureSaid = false;
    ss().unknownDefinedSaid = false;
    ss().officialNames.clear();
    ss().nameChains.clear();
}

namespace {

// The name an operand of a chain compares hname with by the operator text
// (op), or null when it is anything else.
const char* hostNameCompared(const exprNode* n, const char* op) {
    if (n->op != OP_CALL || (n->flags & NF_VOLATILE) || n->left == nullptr ||
        n->left->extra.fn != stringCompare || n->right == nullptr || n->right->op != OP_ARGS)
        return nullptr;
    const exprNode* opc = n->right->left;
    const exprNode* pair = n->right->right;
    if (opc == nullptr || opc->op != OP_CONST || opc->value.text == nullptr ||
        strcmp(opc->value.text, op) != 0 || pair == nullptr || pair->op != OP_ARGS ||
        pair->left == nullptr || pair->right == nullptr)
        return nullptr;
    const exprNode* sides[2] = {pair->left, pair->right};
    for (int k = 0; k < 2; k++) {
        const exprNode* mine = sides[k];
        const exprNode* other = sides[1 - k];
        if (mine->op == OP_CONST && mine->type == VT_VARS && valueIndexOf(mine) == 4 &&
            other->op == OP_CONST && (other->type == VT_STRING || other->type == VT_VARS) &&
            valueIndexOf(other) < 0 && other->value.text != nullptr)
            return other->value.text;
    }
    return nullptr;
}

// The comparison every operand of a chain of top's operator must make.
const char* chainComparison(const exprNode* top) {
    return top->op == OP_OR ? "=" : top->op == OP_AND ? "!=" : nullptr;
}

// The names a chain compares hname with, in the order it reads them; false
// when an operand is anything else.
bool chainNames(const exprNode* top, std::vector<const char*>* given) {
    const char* op = chainComparison(top);
    if (op == nullptr || (top->flags & NF_VOLATILE))
        return false;
    const exprNode* n = top;
    for (; n->op == top->op && !(n->flags & NF_VOLATILE); n = n->left) {
        const char* name = hostNameCompared(n->right, op);
        if (name == nullptr)
            return false;
        if (given != nullptr)
            given->push_back(name);
    }
    const char* first = hostNameCompared(n, op);
    if (first == nullptr)
        return false;
    if (given != nullptr) {
        given->push_back(first);
        std::reverse(given->begin(), given->end());
    }
    return true;
}

}  // namespace

bool hostNameChainShape(const exprNode* top) {
    return chainNames(top, nullptr);
}

int hostNameChain(evalContext* ctx, const exprNode* top, int* value) {
    if (chainComparison(top) == nullptr)
        return 0;
    SymbolState::NameChain& chain = ss().nameChains[top];
    if (chain.serial != top->serial) {
        // First met in this request: every operand must compare hname.
        chain = SymbolState::NameChain();
        chain.serial = top->serial;
        std::vector<const char*> given;
        if (!chainNames(top, &given))
            return 0;
        // Looked up in the order the chain reads them.
        chain.names.reserve(given.size());
        for (const char* name : given)
            chain.names.emplace_back(officialName(ctx, name));
        for (const std::string& name : chain.names)
            chain.lookup.insert(name);
        chain.applies = true;
    }
    if (!chain.applies)
        return 0;
    const hostEvalInfo* h = hostOf(ctx);
    if (h == nullptr)
        return -1;
    const char* mine = hostString(ctx, 4);
    if (mine == nullptr) {
        *value = 0;
        return 1;
    }
    const bool listed = chain.lookup.count(mine) != 0;
    *value = top->op == OP_OR ? listed : !listed;
    return 1;
}

uint32_t selectNamesSerial() {
    return ss().namesSerial;
}

bool hostStringCompareShape(const exprNode* n, hostStringCompare* out) {
    if (n->op != OP_CALL || n->left == nullptr || n->left->extra.fn != stringCompare ||
        n->right == nullptr || n->right->op != OP_ARGS)
        return false;
    const exprNode* opc = n->right->left;
    const exprNode* pair = n->right->right;
    if (opc == nullptr || opc->op != OP_CONST || opc->value.text == nullptr || pair == nullptr ||
        pair->op != OP_ARGS || pair->left == nullptr || pair->right == nullptr)
        return false;
    static const char* const kOps[] = {"=", "!=", ">=", ">", "<=", "<"};
    int op = -1;
    for (int k = 0; k < 6; k++)
        if (strcmp(opc->value.text, kOps[k]) == 0)
            op = k;
    const exprNode* l = pair->left;
    const exprNode* r = pair->right;
    if (op < 0 || l->op != OP_CONST || r->op != OP_CONST)
        return false;
    const int b = l->type == VT_VARS ? valueIndexOf(l) : -1;
    const int d = r->type == VT_VARS ? valueIndexOf(r) : -1;
    if ((b >= 0) == (d >= 0))
        return false;
    const exprNode* other = b >= 0 ? r : l;
    const int index = b >= 0 ? b : d;
    // "local" (the only volatile operand) stands for the requester's type
    // or model; beside any other name it stays with the graph.
    const bool local = reservedIs(other, "local");
    if ((n->flags & NF_VOLATILE) && !local)
        return false;
    if (local ? index != 1 && index != 2
              : (other->type != VT_STRING && other->type != VT_VARS) ||
                    other->value.text == nullptr || index < 1)
        return false;
    out->local = local;
    out->index = index;
    out->hostLeft = b >= 0;
    out->op = op;
    out->text = other->value.text;
    out->official.clear();
    out->serial = 0;
    return true;
}

int hostStringCompareValue(evalContext* ctx, hostStringCompare* c) {
    if (hostOf(ctx) == nullptr)
        return -1;
    const char* mine = hostString(ctx, c->index);
    const char* other = c->text;
    if (c->local) {
        // The requester's own: type == local alone keeps the default-type
        // rule.
        const hostEvalInfo* h = hostOf(ctx);
        other = c->index == 1 ? h->fromHostType : h->fromHostModel;
        if (c->index != 1 || c->op != 0)
            ctx->binding->nonDefault = 1;
        if (mine == nullptr || other == nullptr)
            return 0;
    } else {
        // Every other comparison of this shape reads the host: its type
        // is referred to.
        ctx->binding->nonDefault = 1;
    }
    if (c->index == 4) {
        SymbolState& s = ss();
        if (c->serial != s.requestSerial) {
            c->official = officialName(ctx, c->text);
            c->serial = s.requestSerial;
        }
        other = c->official.c_str();
    }
    if (mine == nullptr)
        return 0;
    const int k = c->hostLeft ? strcmp(mine, other) : strcmp(other, mine);
    switch (c->op) {
        case 0:
            return k == 0;
        case 1:
            return k != 0;
        case 2:
            return k >= 0;
        case 3:
            return k > 0;
        case 4:
            return k <= 0;
        default:
            return k < 0;
    }
}

int engineResourceCount() {
    return ss().copy != nullptr ? ss().copy->numRes : 0;
}

const resBitTable& engineResBits() {
    static const resBitTable none;
    return ss().copy != nullptr ? ss().copy->bits : none;
}

evalContext*& slotContext(int slot) {
    static evalContext* none = nullptr;
    SymbolState& s = ss();
    if (slot < 0 || static_cast<size_t>(slot) >= s.slotContexts.size()) {
        none = nullptr;
        return none;
    }
    return s.slotContexts[static_cast<size_t>(slot)];
}

int addSym(const char* name, int kind, const char* cbName, selectCallback cb, int valueIndex) {
    SymbolState& s = ss();
    if (name == nullptr || *name == '\0')
        return 0;
    int isNew = 0;
    hEnt* e = h_addEnt_(&s.symbols, name, &isNew);
    if (e == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", "addSym", "malloc");
        return -1;
    }
    if (!isNew) {
        parserSymbol* p = static_cast<parserSymbol*>(e->value);
        if (!p->current) {
            p->valueIndex = valueIndex;
            p->current = 1;
        }
        return 0;
    }
    if (s.nextSeq >= SYM_REGISTRY_SIZE) {
        // The registry is full: the name stays unknown.
        h_delEnt_(&s.symbols, e);
        nq_logmsg(LOG_WARNING, "%s: too many select names; <%s> is not registered", "addSym", name);
        return 0;
    }
    parserSymbol* p = new (std::nothrow) parserSymbol{kind, cbName, cb, s.nextSeq, valueIndex, 1};
    if (p == nullptr) {
        h_delEnt_(&s.symbols, e);
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", "addSym", "malloc");
        return -1;
    }
    e->value = p;
    s.registry[static_cast<size_t>(s.nextSeq++)] = p;
    return 0;
}

parserSymbol* lookupParserSymbol(const char* name) {
    SymbolState& s = ss();
    if (!s.tableReady || name == nullptr)
        return &gUndef;
    hEnt* e = h_getEnt_(&s.symbols, name);
    if (e == nullptr)
        return &gUndef;
    parserSymbol* p = static_cast<parserSymbol*>(e->value);
    return p->current ? p : &gUndef;
}

int selectNameIsResource(const char* name) {
    return resRefIndex(name) >= 0 ? 0 : -1;
}

int markSelectResources(uint32_t* bitmap, const exprNode* node) {
    if (bitmap == nullptr || node == nullptr)
        return -1;
    const EngineInfo* c = ss().copy;
    while (node != nullptr) {
        if (const parserSymbol* p = symbolOf(node); p != nullptr && p->current && c != nullptr) {
            const int idx = p->valueIndex;
            if (p->kind == VT_NUMERIC && idx - c->numIndx >= 0 && idx - c->numIndx < c->numRes) {
                const int i = idx - c->numIndx;
                bitmap[i / 32] |= 1u << (i % 32);
            } else if (p->kind == VT_BOOLEAN && idx >= 0 && idx < c->numRes) {
                bitmap[idx / 32] |= 1u << (idx % 32);
            }
            return 0;
        }
        if (node->left != nullptr)
            markSelectResources(bitmap, node->left);
        node = node->right;
    }
    return 0;
}

int numValueAt(evalContext* ctx, int k, float* out) {
    const hostEvalInfo* h = hostOf(ctx);
    const EngineInfo* c = ss().copy;
    if (h == nullptr || c == nullptr)
        return -1;
    const int B = c->numIndx + c->numRes;
    if (k < 0 || k > B + 13)
        return noValue(ctx);
    float v;
    if (k < c->numIndx) {
        v = h->loadIndex[k];
        if (k <= 2)
            v = v * h->cpuFactor - 1.0f;
    } else if (k == B) {
        v = h->cpuFactor;
    } else if (k == B + 1) {
        v = static_cast<float>(h->nDisks);
    } else if (k == B + 2) {
        v = static_cast<float>(h->rexpri);
    } else if (k == B + 3) {
        v = static_cast<float>(h->ncpus);
    } else if (k == B + 4) {
        v = static_cast<float>(h->maxMem);
    } else if (k == B + 5) {
        v = static_cast<float>(h->maxSwap);
    } else if (k == B + 6) {
        v = static_cast<float>(h->maxTmp);
    } else if (k == B + 8) {
        v = h->serverMark != -1 ? 1.0f : 0.0f;
    } else if (k == B + 9) {
        v = static_cast<float>(h->nprocs);
    } else if (k == B + 10) {
        v = static_cast<float>(h->ncores);
    } else if (k == B + 11) {
        v = static_cast<float>(h->nthreads);
    } else if (k == B + 12) {
        v = static_cast<float>(slotsValue(h->maxSlots, h->usedSlots));
    } else if (k == B + 13) {
        v = static_cast<float>(slotsValue(h->maxSlots, 0));
    } else {
        const char* t = resValueText(h, k - c->numIndx);
        v = t != nullptr && strcmp(t, "-") != 0 ? static_cast<float>(atof(t)) : 0.0f;
    }
    if (k != B && k != B + 1 && k != B + 2 && k != B + 8)
        ctx->binding->dynamicRead = 1;
    if (k > 2 && k < c->numIndx && v >= 2147483638.0f && (h->strictValues & 1))
        return noValue(ctx);
    *out = v;
    return 0;
}

int numValue(evalContext* ctx, int count, exprNode** items) {
    if (count < 2)
        return -1;
    float v;
    if (numValueAt(ctx, valueIndexOf(items[0]), &v) < 0)
        return -1;
    return setNumValue(ctx, items[1]->value.slot, v);
}

int nameValueIndex(const exprNode* n) {
    return nameRead(n) >= 0 ? valueIndexOf(n->right->left) : -1;
}

int boolResourceIndex(const exprNode* name) {
    const int i = valueIndexOf(name);
    return i >= 0 && i < engineResourceCount() ? i : -1;
}

int boolResourceAt(evalContext* ctx, int i, int* out) {
    const hostEvalInfo* h = hostOf(ctx);
    if (h == nullptr)
        return -1;
    if (i < 0)
        return noValue(ctx);
    if (h->resBitMaps == nullptr) {
        *out = 0;
        return 0;
    }
    ctx->binding->nonDefault = 1;
    if (resBitHas(ss().copy->bits, h->resBitMaps, i)) {
        *out = 1;
        return 0;
    }
    const char* v = resValueText(h, i);
    *out = v != nullptr && v[0] != '-' ? atoi(v) : !(h->strictValues & 1);
    return 0;
}

int boolValue(evalContext* ctx, int count, exprNode** items) {
    if (count < 2 || hostOf(ctx) == nullptr)
        return -1;
    int v = 0;
    if (boolResourceAt(ctx, boolResourceIndex(items[0]), &v) < 0)
        return -1;
    return setBoolValue(ctx, items[1]->value.slot, v);
}

int stringValue(evalContext* ctx, int count, exprNode** items) {
    if (count < 2 || hostOf(ctx) == nullptr)
        return -1;
    const int t = valueIndexOf(items[0]);
    if (t < 1 || t - 5 >= engineResourceCount())
        return noValue(ctx);
    return setStrValue(ctx, items[1]->value.slot, hostString(ctx, t));
}

int stringCompare(evalContext* ctx, int count, exprNode** items) {
    const hostEvalInfo* h = hostOf(ctx);
    if (count < 4 || h == nullptr)
        return -1;
    const char *op, *lt, *rt;
    if (getStrValue(ctx, items[0], &op) < 0 || getStrValue(ctx, items[2], &lt) < 0 ||
        getStrValue(ctx, items[3], &rt) < 0)
        return -1;
    const int slot = items[1]->value.slot;
    if (op == nullptr || lt == nullptr || rt == nullptr)
        return setBoolValue(ctx, slot, 0);
    enum { EQ, NE, GE, GT, LE, LT } o = EQ;
    if (strcmp(op, "!=") == 0)
        o = NE;
    else if (strcmp(op, ">=") == 0)
        o = GE;
    else if (strcmp(op, ">") == 0)
        o = GT;
    else if (strcmp(op, "<=") == 0)
        o = LE;
    else if (strcmp(op, "<") == 0)
        o = LT;
    const int b = valueIndexOf(items[2]);
    const int d = valueIndexOf(items[3]);
    evalBinding* bind = ctx->binding;
    if (reservedIs(items[2], "any") || reservedIs(items[3], "any")) {
        bind->nonDefault = 1;
        return setBoolValue(ctx, slot, 1);
    }
    // One side read from the host; the other may be "local" or a host name.
    auto side = [&](int idx, const char*& mine, const char*& other, const exprNode* otherNode) {
        mine = hostString(ctx, idx);
        if (idx == 1) {
            if (reservedIs(otherNode, "local")) {
                other = h->fromHostType;
                if (o != EQ)
                    bind->nonDefault = 1;
            } else {
                bind->nonDefault = 1;
            }
        } else if (idx == 2) {
            if (reservedIs(otherNode, "local"))
                other = h->fromHostModel;
            bind->nonDefault = 1;
        } else if (idx == 4) {
            if (other != nullptr)
                other = officialName(ctx, other);
            bind->nonDefault = 1;
        } else {
            bind->nonDefault = 1;
        }
    };
    if (b >= 0)
        side(b, lt, rt, items[3]);
    if (d >= 0)
        side(d, rt, lt, items[2]);
    if (lt == nullptr || rt == nullptr)
        return setBoolValue(ctx, slot, 0);
    const int c = strcmp(lt, rt);
    bool r;
    switch (o) {
        case NE:
            r = c != 0;
            break;
        case GE:
            r = c >= 0;
            break;
        case GT:
            r = c > 0;
            break;
        case LE:
            r = c <= 0;
            break;
        case LT:
            r = c < 0;
            break;
        default:
            r = c == 0;
            break;
    }
    return setBoolValue(ctx, slot, r);
}

int doXor(evalContext* ctx, int count, exprNode** items) {
    if (count < 4)
        return -1;
    int l, r;
    if (getBoolValue(ctx, items[2], &l) < 0 || getBoolValue(ctx, items[3], &r) < 0)
        return -1;
    return setBoolValue(ctx, items[1]->value.slot, l != 0 || r != 0);
}

int defined(evalContext* ctx, int count, exprNode** items) {
    return definedCommon(ctx, count, items);
}

int defined2(evalContext* ctx, int count, exprNode** items) {
    const int was = ctx->binding != nullptr ? ctx->binding->nonDefault : 0;
    const int rc = definedCommon(ctx, count, items);
    if (ctx->binding != nullptr)
        ctx->binding->nonDefault = was;
    return rc;
}

void dropCachedSelect_();

int initNewParser(const tclNqInfo* info) {
    if (info == nullptr)
        return -1;
    SymbolState& s = ss();
    if (parserStateOf_() == nullptr) {
        if (!s.tableReady) {
            h_initTab(&s.symbols, 0);
            s.tableReady = true;
        }
        s.registry.assign(SYM_REGISTRY_SIZE, nullptr);
        s.slotContexts.assign(CONTEXT_SLOTS, nullptr);
        s.slotBindings.assign(CONTEXT_SLOTS, nullptr);
        parserState* p = makeParser();
        if (p == nullptr) {
            nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", "initNewParser", "makeParser");
            return -1;
        }
        p->lookup = lookupParserSymbol;
        parserStateOf_() = p;
    }
    // A select compiled against the old names must not be reused.
    dropCachedSelect_();
    return registerParserSymbols(info) < 0 ? -1 : 0;
}

void freeParser() {
    SymbolState& s = ss();
    dropCachedSelect_();
    for (size_t i = 0; i < s.slotContexts.size(); i++) {
        freeEvalContext(s.slotContexts[i]);
        s.slotContexts[i] = nullptr;
    }
    for (evalBinding*& b : s.slotBindings) {
        delete b;
        b = nullptr;
    }
    freeParserState(parserStateOf_());
    parserStateOf_() = nullptr;
    if (s.tableReady) {
        hTabIter it;
        for (hEnt* e = h_iterFirst_(&s.symbols, &it); e != nullptr; e = h_iterNext_(&it))
            delete static_cast<parserSymbol*>(e->value);
        h_freeTab_(&s.symbols, H_KEEP_VALUES);
        s.tableReady = false;
    }
    s.registry.clear();
    s.nextSeq = 0;
    s.lookupFailureSaid = false;
    s.unknownDefinedSaid = false;
    ss().officialNames.clear();
    ss().nameChains.clear();
    freeCopy();
}

evalBinding*& slotBinding_(int slot) {
    return ss().slotBindings[static_cast<size_t>(slot)];
}
