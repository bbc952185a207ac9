// Evaluation contexts: a select graph is evaluated for one host at a time,
// every computed node's value cached in its slot until the next binding.
// A volatile node (one built on "local") is computed again on every read.
#include <cerrno>
#include <cmath>
#include <new>
#include <vector>

#include "base/roq/place/selengine.h"

namespace {

const double kEqualTolerance = 1e-10;

enum { INLINE_ITEMS = 16 };

void flatten(exprNode* n, exprNode** items, int& count, int cap) {
    while (n != nullptr && n->op == OP_ARGS) {
        flatten(n->left, items, count, cap);
        n = n->right;
    }
    if (n != nullptr && count < cap)
        items[count++] = n;
}

int memoryError(evalContext* ctx) {
    setSysError(&ctx->error, ENOMEM);
    return -1;
}

bool cachedValid(const evalContext* ctx, const exprNode* n) {
    switch (n->type) {
        case VT_BOOLEAN:
            return ctx->boolCache.valid(n->value.slot);
        case VT_NUMERIC:
            return ctx->numCache.valid(n->value.slot);
        default:
            return ctx->strCache.valid(n->value.slot);
    }
}

int evalChain(evalContext* ctx, exprNode* top);

// An operand of a chain: a numeric comparison is computed without keeping
// its value, which nothing but the chain reads.
int chainOperand(evalContext* ctx, exprNode* n, int* out) {
    if (n->op < OP_EQ || n->op > OP_GT || (n->flags & NF_VOLATILE))
        return getBoolValue(ctx, n, out);
    float a, b;
    if (getNumValue(ctx, n->left, &a) < 0 || getNumValue(ctx, n->right, &b) < 0)
        return -1;
    *out = compareSelectNumbers(n->op, a, b) ? 1 : 0;
    return 0;
}

int evalCall(evalContext* ctx, exprNode* call) {
    const exprNode* fn = call->left;
    if (fn == nullptr || fn->extra.fn == nullptr)
        return -1;
    exprNode* list = call->right;
    const int count = list == nullptr ? 0 : list->op == OP_ARGS ? list->value.count : 1;
    exprNode* inlineItems[INLINE_ITEMS + 1];
    std::vector<exprNode*> heap;
    exprNode** items = inlineItems;
    if (count + 1 > INLINE_ITEMS) {
        try {
            heap.resize(static_cast<size_t>(count) + 1);
        } catch (const std::bad_alloc&) {
            return memoryError(ctx);
        }
        items = heap.data();
    }
    // Position 0 the first item, 1 the call, then the rest in order.
    int n = 0;
    flatten(list, items + 1, n, count);
    if (n > 0)
        items[0] = items[1];
    items[1] = call;
    return fn->extra.fn(ctx, count + 1, items);
}

// The spines of the chains being evaluated, innermost last: a chain inside
// an operand of another pushes above it and pops back before returning.
std::vector<exprNode*>& spines() {
    static std::vector<exprNode*>* s = new std::vector<exprNode*>;
    return *s;
}

// A chain of one logical operator (a || b || c ..., which the grammar builds
// as a left spine) evaluated from its first operand up, without a call per
// level: once an operand decides the operator, it decides every operator of
// the same kind above it, which takes the value at once.  Only the chain's
// top keeps its value: the nodes below it belong to the chain alone.
int evalChain(evalContext* ctx, exprNode* top) {
    const int op = top->op;
    if (!(top->flags & NF_VOLATILE)) {
        int v = 0;
        const int r = hostNameChain(ctx, top, &v);
        if (r != 0)
            return r < 0 ? -1 : setBoolValue(ctx, top->value.slot, v);
    }
    std::vector<exprNode*>& spine = spines();
    const size_t base = spine.size();
    exprNode* n = top;
    // The top is always computed here, even when it is volatile: read as
    // an operand it would come back here.
    while (n->op == op && (n == top || (!(n->flags & NF_VOLATILE) && !cachedValid(ctx, n)))) {
        spine.push_back(n);
        n = n->left;
    }
    int v = 0;
    int rc = chainOperand(ctx, n, &v);
    for (size_t k = spine.size(); rc == 0 && k-- > base;) {
        if ((op == OP_OR && v == 1) || (op == OP_AND && v == 0))
            break;
        int r = 0;
        if ((rc = chainOperand(ctx, spine[k]->right, &r)) == 0)
            v = op == OP_AND ? (v == 1 && r == 1) : (v != 0 || r != 0);
    }
    spine.resize(base);
    return rc < 0 ? -1 : setBoolValue(ctx, top->value.slot, v);
}

}  // namespace

// A numeric comparison, as the select language has it: equal within a
// tolerance.
bool compareSelectNumbers(int op, float a, float b) {
    const float diff = std::fabs(a - b);
    switch (op) {
        case OP_EQ:
            return static_cast<double>(diff) < kEqualTolerance;
        case OP_NE:
            return !(static_cast<double>(diff) < kEqualTolerance);
        case OP_LE:
            return a <= b;
        case OP_LT:
            return a < b;
        case OP_GE:
            return a >= b;
        default:
            return a > b;
    }
}

evalContext* newEvalContext() {
    return new (std::nothrow) evalContext;
}

void clearEvalCaches(evalContext* ctx) {
    ctx->boolCache.clear();
    ctx->numCache.clear();
    ctx->strCache.clear();
    ctx->nameCache.clear();
}

void bindEvalContext(evalContext* ctx, evalBinding* binding) {
    clearEvalCaches(ctx);
    ctx->binding = binding;
    // A context is bound once per host judged: the record is cleared only
    // when the last evaluation left something in it.
    parseError& e = ctx->error;
    if (e.kind != 0 || e.code != 0 || !e.text.empty() || e.a != 0 || e.b != 0 || e.c != 0 ||
        e.d != 0)
        e = parseError();
}

void freeEvalContext(evalContext* ctx) {
    delete ctx;
}

int setNumValue(evalContext* ctx, int slot, float v) {
    float* p = ctx->numCache.put(slot);
    if (p == nullptr)
        return memoryError(ctx);
    *p = v;
    return 0;
}

int setBoolValue(evalContext* ctx, int slot, int v) {
    int32_t* p = ctx->boolCache.put(slot);
    if (p == nullptr)
        return memoryError(ctx);
    *p = v != 0 ? 1 : 0;
    return 0;
}

int setStrValue(evalContext* ctx, int slot, const char* text) {
    strValue* p = ctx->strCache.put(slot);
    if (p == nullptr)
        return memoryError(ctx);
    p->none = text == nullptr;
    try {
        p->text.assign(text != nullptr ? text : "");
    } catch (const std::bad_alloc&) {
        return memoryError(ctx);
    }
    return 0;
}

// The symbol of a plain numeric name read (a call of the numeric value
// callback with the name as its only argument), or -1.  Such a read depends
// on the host and the name alone, and sets no flag a first read did not.
int nameRead(const exprNode* n) {
    if (n->op != OP_CALL || n->type != VT_NUMERIC || (n->flags & NF_VOLATILE) ||
        n->left == nullptr || n->left->extra.fn != numValue || n->right == nullptr ||
        n->right->op != OP_ARGS || n->right->right != nullptr)
        return -1;
    const exprNode* name = n->right->left;
    return name != nullptr && name->op == OP_CONST && name->type == VT_VARS ? name->extra.symNo
                                                                            : -1;
}

namespace {

bool isArithmetic(const exprNode* n) {
    return (n->op == OP_ADD || n->op == OP_SUB || n->op == OP_MUL || n->op == OP_DIV ||
            n->op == OP_NEG) &&
           !(n->flags & NF_VOLATILE);
}

// The value of a sum, difference, product, quotient or negation, as
// evalNode() computes it, without keeping it in the node's slot: only the
// node's parent reads it (a node the graph shares gives the same value
// again).  A row ("a+b-c*d...", which the grammar builds as a left spine)
// is computed from its first operand up in a loop.
int arithmeticValue(evalContext* ctx, exprNode* top, float* out) {
    std::vector<exprNode*>& spine = spines();
    const size_t base = spine.size();
    exprNode* n = top;
    while (isArithmetic(n)) {
        spine.push_back(n);
        n = n->left;
    }
    float v = 0.0f;
    int rc = getNumValue(ctx, n, &v);
    for (size_t k = spine.size(); rc == 0 && k-- > base;) {
        const exprNode* op = spine[k];
        const int o = op->op;
        if (o == OP_NEG) {
            v = -v;
            continue;
        }
        exprNode* right = op->right;
        float b;
        if (right->op == OP_CONST)
            b = right->value.num;
        else if ((rc = getNumValue(ctx, right, &b)) < 0)
            break;
        const float r = o == OP_ADD ? v + b : o == OP_SUB ? v - b : o == OP_MUL ? v * b : v / b;
        if (!std::isfinite(r)) {
            setCodeError(&ctx->error, EK_RUNTIME, std::isnan(r) ? EC_NAN : EC_OVERFLOW);
            rc = -1;
            break;
        }
        v = r;
    }
    spine.resize(base);
    *out = v;
    return rc;
}

}  // namespace

int getNumValue(evalContext* ctx, exprNode* n, float* out) {
    if (n->op == OP_CONST) {
        *out = n->value.num;
        return 0;
    }
    if (isArithmetic(n))
        return arithmeticValue(ctx, n, out);
    const int sym = nameRead(n);
    if (sym >= 0) {
        if (const float* known = ctx->nameCache.get(sym)) {
            *out = *known;
            return 0;
        }
    }
    if (((n->flags & NF_VOLATILE) || !ctx->numCache.valid(n->value.slot)) && evalNode(ctx, n) < 0)
        return -1;
    const float* v = ctx->numCache.get(n->value.slot);
    *out = v != nullptr ? *v : 0.0f;
    if (sym >= 0) {
        if (float* keep = ctx->nameCache.put(sym))
            *keep = *out;
    }
    return 0;
}

int getBoolValue(evalContext* ctx, exprNode* n, int* out) {
    if (n->op == OP_CONST) {
        *out = n->value.boolean;
        return 0;
    }
    if (((n->flags & NF_VOLATILE) || !ctx->boolCache.valid(n->value.slot)) && evalNode(ctx, n) < 0)
        return -1;
    const int32_t* v = ctx->boolCache.get(n->value.slot);
    *out = v != nullptr ? *v : 0;
    return 0;
}

int getStrValue(evalContext* ctx, exprNode* n, const char** out) {
    if (n->op == OP_CONST) {
        *out = n->value.text;
        return 0;
    }
    if (((n->flags & NF_VOLATILE) || !ctx->strCache.valid(n->value.slot)) && evalNode(ctx, n) < 0)
        return -1;
    const strValue* v = ctx->strCache.get(n->value.slot);
    *out = v != nullptr && !v->none ? v->text.c_str() : nullptr;
    return 0;
}

int evalNode(evalContext* ctx, exprNode* n) {
    if (n->op == OP_CONST)
        return 0;
    if (n->op != OP_ARGS && !(n->flags & NF_VOLATILE) && cachedValid(ctx, n))
        return 0;
    const int slot = n->value.slot;
    switch (n->op) {
        case OP_ADD:
        case OP_SUB:
        case OP_MUL:
        case OP_DIV: {
            float a, b;
            if (getNumValue(ctx, n->left, &a) < 0 || getNumValue(ctx, n->right, &b) < 0)
                return -1;
            const float r = n->op == OP_ADD   ? a + b
                            : n->op == OP_SUB ? a - b
                            : n->op == OP_MUL ? a * b
                                              : a / b;
            if (std::isnan(r)) {
                setCodeError(&ctx->error, EK_RUNTIME, EC_NAN);
                return -1;
            }
            if (std::isinf(r)) {
                setCodeError(&ctx->error, EK_RUNTIME, EC_OVERFLOW);
                return -1;
            }
            return setNumValue(ctx, slot, r);
        }
        case OP_NEG: {
            float a;
            if (getNumValue(ctx, n->left, &a) < 0)
                return -1;
            return setNumValue(ctx, slot, -a);
        }
        case OP_NOT: {
            int a;
            if (getBoolValue(ctx, n->left, &a) < 0)
                return -1;
            return setBoolValue(ctx, slot, a == 0);
        }
        case OP_EQ:
        case OP_NE:
        case OP_LE:
        case OP_LT:
        case OP_GE:
        case OP_GT: {
            float a, b;
            if (getNumValue(ctx, n->left, &a) < 0 || getNumValue(ctx, n->right, &b) < 0)
                return -1;
            const bool r = compareSelectNumbers(n->op, a, b);
            return setBoolValue(ctx, slot, r);
        }
        case OP_AND:
        case OP_OR: {
            if (ctx->shortCircuit)
                return evalChain(ctx, n);
            int l, r;
            if (getBoolValue(ctx, n->left, &l) < 0)
                return -1;
            if (ctx->shortCircuit) {
                if (n->op == OP_OR && l == 1)
                    return setBoolValue(ctx, slot, 1);
                if (n->op == OP_AND && l == 0)
                    return setBoolValue(ctx, slot, 0);
            }
            if (getBoolValue(ctx, n->right, &r) < 0)
                return -1;
            return setBoolValue(ctx, slot,
                                n->op == OP_AND ? (l == 1 && r == 1) : (l != 0 || r != 0));
        }
        case OP_CALL:
            return evalCall(ctx, n);
        case OP_CAST: {
            float a;
            if (getNumValue(ctx, n->left, &a) < 0)
                return -1;
            return setBoolValue(ctx, slot, std::fabs(static_cast<double>(a)) >= kEqualTolerance);
        }
        default:
            return 0;
    }
}
