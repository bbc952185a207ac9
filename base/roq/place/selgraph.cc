// The typed select graph: node constructors with their type checks, value
// slots, optional sharing of equal nodes, constant folding, roots and the
// collector that frees the nodes of released selects.
//
// Nodes come from a pool of fixed blocks with a free list, so a parse
// after the first collection reuses memory instead of asking for it.  The
// depth of every node is kept: a graph deeper than SEL_MAX_GRAPH_DEPTH is
// refused when it is built, which bounds every later walk (evaluation,
// marking, folding) as well.  Nesting has its own, smaller bound in the
// grammar; a long chain of alternatives only meets this one.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/roq/place/newparser.h"
#include "base/roq/place/selengine.h"

namespace {

enum { POOL_BLOCK = 256 };

const char kStrCmpSym[] = "###_f_str_cmp_###";
const char kXorSym[] = "###_f_xor_op_###";

// The numeric tolerance of equality, shared by folding and evaluation.
const double kEqualTolerance = 1e-10;

int opTextIndex(int op) {
    return op;
}

unsigned mix(unsigned h, unsigned v) {
    h ^= v + 0x9e3779b9u + (h << 6) + (h >> 2);
    return h;
}

int nodeHash(int op, int type, const exprNode* l, const exprNode* r) {
    unsigned h = mix(static_cast<unsigned>(op), static_cast<unsigned>(type));
    h = mix(h, l != nullptr ? static_cast<unsigned>(l->serial) : 1u);
    h = mix(h, r != nullptr ? static_cast<unsigned>(r->serial) : 1u);
    return static_cast<int>(h % NODE_BUCKETS);
}

int constHash(int type, const nodeValue& v) {
    uint32_t word;
    memcpy(&word, &v, sizeof word);
    return static_cast<int>(mix(static_cast<unsigned>(type), word) % NODE_BUCKETS);
}

bool isTextType(int type) {
    return type == VT_STRING || type == VT_RESERVED || type == VT_VARS;
}

bool isBoolOrNum(const exprNode* n) {
    return n != nullptr && (n->type == VT_BOOLEAN || n->type == VT_NUMERIC);
}

bool isStrOrRsv(const exprNode* n) {
    return n != nullptr && (n->type == VT_STRING || n->type == VT_RESERVED);
}

bool isNum(const exprNode* n) {
    return n != nullptr && n->type == VT_NUMERIC;
}

exprNode* allocNode(parserState* s) {
    if (s->freeList == nullptr) {
        exprNode* block = new (std::nothrow) exprNode[POOL_BLOCK];
        if (block == nullptr) {
            setSysError(&s->error, ENOMEM);
            return nullptr;
        }
        s->blocks.emplace_back(block);
        for (int i = POOL_BLOCK - 1; i >= 0; i--) {
            block[i].next = s->freeList;
            s->freeList = &block[i];
        }
    }
    exprNode* n = s->freeList;
    s->freeList = n->next;
    memset(n, 0, sizeof *n);
    return n;
}

void freeNode(parserState* s, exprNode* n) {
    if (n->op == OP_CONST && isTextType(n->type))
        free(n->value.text);
    n->next = s->freeList;
    n->op = OP_NONE;
    s->freeList = n;
}

void pushNode(parserState* s, exprNode* n, int bucket) {
    const size_t b = s->hashing ? static_cast<size_t>(bucket) : 0;
    n->serial = s->nextSerial++;
    n->next = s->buckets[b];
    s->buckets[b] = n;
}

bool constEqual(const exprNode* n, int type, const nodeValue& v, const nodeExtra& x) {
    switch (type) {
        case VT_NUMERIC:
            return std::fabs(static_cast<double>(n->value.num) - static_cast<double>(v.num)) <
                   kEqualTolerance;
        case VT_BOOLEAN:
            return n->value.boolean == v.boolean;
        case VT_STRING:
        case VT_RESERVED:
        case VT_VARS:
            return strcmp(n->value.text, v.text) == 0;
        case VT_FUNCTION:
            return n->extra.fn == x.fn;
        default:
            return memcmp(&n->value, &v, sizeof v) == 0;
    }
}

bool checkOpTypes(int type, int op, const exprNode* l, const exprNode* r) {
    switch (op) {
        case OP_COMMA:
        case OP_AND:
        case OP_OR:
            return type == VT_BOOLEAN && isBoolOrNum(l) && isBoolOrNum(r);
        case OP_NEG:
            return type == VT_NUMERIC && isNum(l);
        case OP_NOT:
            return type == VT_BOOLEAN && isBoolOrNum(l);
        case OP_EQ:
        case OP_NE:
        case OP_LE:
        case OP_LT:
        case OP_GE:
        case OP_GT:
            return type == VT_BOOLEAN &&
                   ((isStrOrRsv(l) && isStrOrRsv(r)) || (isNum(l) && isNum(r)));
        case OP_ADD:
        case OP_SUB:
        case OP_MUL:
        case OP_DIV:
            return type == VT_NUMERIC && isNum(l) && isNum(r);
        default:
            return true;
    }
}

// A call without arguments: its list holds one item, a name constant.
exprNode* bareCallName(exprNode* n) {
    if (n != nullptr && n->op == OP_CALL && n->right != nullptr && n->right->op == OP_ARGS &&
        n->right->value.count == 1 && n->right->left != nullptr && n->right->left->op == OP_CONST &&
        n->right->left->type == VT_VARS)
        return n->right->left;
    return nullptr;
}

exprNode* varsConst(parserState* s, const char* text, int symNo) {
    nodeValue v{};
    v.text = const_cast<char*>(text);
    nodeExtra x{};
    x.symNo = symNo;
    return makeConstNode(s, VT_VARS, v, x);
}

exprNode* funcConst(parserState* s, const parserSymbol* sym) {
    nodeValue v{};
    v.fname = sym->cbName;
    nodeExtra x{};
    x.fn = sym->cb;
    return makeConstNode(s, VT_FUNCTION, v, x);
}

// The call of a helper symbol with (name constant, (left, right)).
exprNode* helperCall(parserState* s, const parserSymbol* sym, const char* name, exprNode* l,
                     exprNode* r) {
    exprNode* nameNode = varsConst(s, name, sym->seq);
    exprNode* fn = nameNode != nullptr ? funcConst(s, sym) : nullptr;
    exprNode* pair = fn != nullptr ? makeOpNode(s, VT_ARGS, OP_ARGS, l, r) : nullptr;
    exprNode* list = pair != nullptr ? makeOpNode(s, VT_ARGS, OP_ARGS, nameNode, pair) : nullptr;
    return list != nullptr ? makeOpNode(s, VT_BOOLEAN, OP_CALL, fn, list) : nullptr;
}

parserSymbol* lookupIn(parserState* s, const char* name) {
    return s->lookup != nullptr ? s->lookup(name) : nullptr;
}

exprNode* makeStrCompare(parserState* s, int op, exprNode* l, exprNode* r) {
    static const char* const kOpText[] = {"=", "!=", "<=", "<", ">=", ">"};
    const parserSymbol* sym = lookupIn(s, kStrCmpSym);
    if (sym == nullptr || sym->cb == nullptr || sym->kind != VT_BOOLEAN) {
        setCodeError(&s->error, EK_TYPE, EC_NO_STRCMP);
        return nullptr;
    }
    if (exprNode* v = bareCallName(l))
        l = v;
    if (exprNode* v = bareCallName(r))
        r = v;
    return helperCall(s, sym, kOpText[op - OP_EQ], l, r);
}

void markGraph(exprNode* n) {
    while (n != nullptr && !(n->flags & NF_MARK)) {
        n->flags |= NF_MARK;
        markGraph(n->left);
        n = n->right;
    }
}

template <typename F>
void forEachNode(parserState* s, F f) {
    for (exprNode* n : s->buckets)
        for (; n != nullptr; n = n->next)
            f(n);
}

}  // namespace

parserState*& parserStateOf_() {
    static parserState* state = nullptr;
    return state;
}

void setSysError(parseError* e, int err) {
    e->kind = EK_SYSLIB;
    e->code = err;
    e->text.clear();
    e->a = e->b = e->c = e->d = 0;
}

void setCodeError(parseError* e, int kind, int code, int a, int b, int c, int d) {
    e->kind = kind;
    e->code = code;
    e->text.clear();
    e->a = a;
    e->b = b;
    e->c = c;
    e->d = d;
}

void setTextError(parseError* e, int kind, int code, const char* text) {
    setCodeError(e, kind, code);
    e->text = text != nullptr ? text : "";
}

const char* typeDisplayName(int type) {
    static const char* const kNames[VT_COUNT] = {"<unknown>", "<numeric>",  "<boolean>",
                                                 "<string>",  "<function>", "<reserved>",
                                                 "<args>",    "<vars>"};
    return type >= 0 && type < VT_COUNT ? kNames[type] : "";
}

const char* opDisplayName(int op) {
    static const char* const kNames[OP_COUNT] = {
        "<no operator>", "<constant>", "\",\"", "\"+\"",           "\"-\"",  "\"*\"",
        "\"/\"",         "\"-\"",      "\"!\"", "\"==\" or \"=\"", "\"!=\"", "\"<=\"",
        "\"<\"",         "\">=\"",     "\">\"", "\"&&\"",          "\"||\"", "<function call>",
        "<val>",         "<args>",     "<cast>"};
    return op >= 0 && op < OP_COUNT ? kNames[opTextIndex(op)] : "";
}

parserState* makeParser() {
    parserState* s = new (std::nothrow) parserState;
    if (s == nullptr)
        return nullptr;
    try {
        s->buckets.assign(NODE_BUCKETS, nullptr);
    } catch (const std::bad_alloc&) {
        delete s;
        return nullptr;
    }
    return s;
}

void freeParserState(parserState* s) {
    if (s == nullptr)
        return;
    s->error = parseError();
    while (s->roots != nullptr) {
        selectRoot* r = s->roots;
        s->roots = r->next;
        delete r;
    }
    forEachNode(s, [](exprNode* n) {
        if (n->op == OP_CONST && isTextType(n->type))
            free(n->value.text);
    });
    delete s->lexer;
    delete s;
}

int setNodeHashing(parserState* s, int on) {
    if (s == nullptr)
        return -1;
    const int was = s->hashing;
    s->hashing = on;
    return was;
}

parseError* parserError(parserState* s) {
    return s != nullptr ? &s->error : nullptr;
}

const char* nodeCallbackName(const exprNode* n) {
    return n != nullptr && n->op == OP_CONST && n->type == VT_FUNCTION ? n->value.fname : nullptr;
}

const char* unknownCallName(const exprNode* n) {
    if (n == nullptr || n->op != OP_CALL || n->type != VT_STRING || n->left == nullptr ||
        n->left->extra.fn != nullptr)
        return nullptr;
    const exprNode* list = n->right;
    const exprNode* head = list != nullptr && list->op == OP_ARGS ? list->left : list;
    return head != nullptr && head->op == OP_CONST && head->type == VT_VARS ? head->value.text
                                                                            : nullptr;
}

exprNode* findNode(parserState* s, int bucket, int type, int op, const exprNode* l,
                   const exprNode* r) {
    for (exprNode* n = s->buckets[s->hashing ? static_cast<size_t>(bucket) : 0]; n != nullptr;
         n = n->next)
        if (n->type == type && n->op == op && n->left == l && n->right == r)
            return n;
    return nullptr;
}

exprNode* makeConstNode(parserState* s, int type, nodeValue value, nodeExtra extra) {
    const bool local =
        type == VT_RESERVED && value.text != nullptr && strcmp(value.text, "local") == 0;
    const int bucket = s->hashing ? constHash(type, value) : 0;
    if (s->hashing && !local && !(isTextType(type) && value.text == nullptr))
        for (exprNode* n = s->buckets[static_cast<size_t>(bucket)]; n != nullptr; n = n->next)
            if (n->op == OP_CONST && n->type == type && constEqual(n, type, value, extra))
                return n;
    exprNode* n = allocNode(s);
    if (n == nullptr)
        return nullptr;
    n->op = OP_CONST;
    n->type = type;
    n->value = value;
    n->extra = extra;
    n->depth = 1;
    if (isTextType(type)) {
        n->value.text = strdup(value.text != nullptr ? value.text : "");
        if (n->value.text == nullptr) {
            setSysError(&s->error, errno);
            n->type = VT_UNKNOWN;
            freeNode(s, n);
            return nullptr;
        }
        if (local)
            n->flags |= NF_VOLATILE;
    }
    pushNode(s, n, bucket);
    return n;
}

int nextSlot(parserState* s, int type) {
    int* counter;
    int limit;
    switch (type) {
        case VT_NUMERIC:
            counter = &s->nextNum;
            limit = SLOT_LIMIT_NUM;
            break;
        case VT_BOOLEAN:
            counter = &s->nextBool;
            limit = SLOT_LIMIT_BOOL;
            break;
        case VT_STRING:
            counter = &s->nextStr;
            limit = SLOT_LIMIT_STR;
            break;
        default:
            return 0;
    }
    if (*counter >= limit)
        return -1;
    return (*counter)++;
}

exprNode* castToBoolean(parserState* s, exprNode* n) {
    if (n == nullptr)
        return nullptr;
    if (n->type == VT_BOOLEAN)
        return n;
    if (n->type == VT_NUMERIC)
        return makeOpNode(s, VT_BOOLEAN, OP_CAST, n, nullptr);
    if (const char* name = unknownCallName(n))
        setTextError(&s->error, EK_SYNTAX, EC_UNKNOWN_NAME, name);
    else
        setCodeError(&s->error, EK_TYPE, EC_CAST, n->type, VT_BOOLEAN);
    return nullptr;
}

exprNode* makeXorCall(parserState* s, exprNode* l, exprNode* r) {
    const parserSymbol* sym = lookupIn(s, kXorSym);
    if (sym == nullptr || sym->cb == nullptr) {
        setCodeError(&s->error, EK_TYPE, EC_NO_XOR);
        return nullptr;
    }
    if (sym->kind != VT_BOOLEAN) {
        setCodeError(&s->error, EK_TYPE, EC_XOR_KIND);
        return nullptr;
    }
    return helperCall(s, sym, "xor", l, r);
}

exprNode* makeOpNode(parserState* s, int type, int op, exprNode* l, exprNode* r) {
    if (!checkOpTypes(type, op, l, r)) {
        if (const char* name = unknownCallName(r))
            setTextError(&s->error, EK_SYNTAX, EC_UNKNOWN_NAME, name);
        else if (const char* lname = unknownCallName(l))
            setTextError(&s->error, EK_SYNTAX, EC_UNKNOWN_NAME, lname);
        else
            setCodeError(&s->error, EK_TYPE, EC_OPERAND_TYPE, op, type, l != nullptr ? l->type : 0,
                         r != nullptr ? r->type : 0);
        return nullptr;
    }
    if (op == OP_COMMA || op == OP_NOT || op == OP_AND || op == OP_OR) {
        if (l != nullptr && (l = castToBoolean(s, l)) == nullptr)
            return nullptr;
        if (r != nullptr && (r = castToBoolean(s, r)) == nullptr)
            return nullptr;
    }
    const int bucket = s->hashing ? nodeHash(op, type, l, r) : 0;
    if (s->hashing)
        if (exprNode* n = findNode(s, bucket, type, op, l, r))
            return n;
    if (op >= OP_EQ && op <= OP_GT && isStrOrRsv(l)) {
        // An unknown name would otherwise be compared as its own text.
        const char* unknown = unknownCallName(r);
        if (unknown == nullptr)
            unknown = unknownCallName(l);
        if (unknown != nullptr) {
            setTextError(&s->error, EK_SYNTAX, EC_UNKNOWN_NAME, unknown);
            return nullptr;
        }
        return makeStrCompare(s, op, l, r);
    }
    if (op == OP_COMMA)
        return makeXorCall(s, l, r);
    const int depth = 1 + std::max(l != nullptr ? l->depth : 0, r != nullptr ? r->depth : 0);
    if (depth > SEL_MAX_GRAPH_DEPTH) {
        setCodeError(&s->error, EK_SYNTAX, EC_BAD_TOKEN);
        return nullptr;
    }
    int value = 0;
    if (op == OP_ARGS) {
        value = (l != nullptr && l->op == OP_ARGS) ? l->value.count : 1;
        if (r != nullptr)
            value += r->op == OP_ARGS ? r->value.count : 1;
    } else if ((value = nextSlot(s, type)) < 0) {
        setCodeError(&s->error, EK_TYPE, EC_NO_SLOT);
        return nullptr;
    }
    exprNode* n = allocNode(s);
    if (n == nullptr)
        return nullptr;
    n->op = op;
    n->type = type;
    n->left = l;
    n->right = r;
    n->depth = depth;
    if (op == OP_ARGS)
        n->value.count = value;
    else
        n->value.slot = value;
    if ((l != nullptr && (l->flags & NF_VOLATILE)) || (r != nullptr && (r->flags & NF_VOLATILE)))
        n->flags |= NF_VOLATILE;
    pushNode(s, n, bucket);
    return n;
}

void foldConstants(parserState* s, exprNode* n) {
    if (n == nullptr || n->op == OP_CONST)
        return;
    foldConstants(s, n->left);
    foldConstants(s, n->right);
    if (n->op == OP_CALL || n->op == OP_ARGS)
        return;
    if ((n->left != nullptr && n->left->op != OP_CONST) ||
        (n->right != nullptr && n->right->op != OP_CONST) || n->left == nullptr)
        return;
    const nodeValue a = n->left->value;
    const nodeValue b = n->right != nullptr ? n->right->value : nodeValue{};
    nodeValue v{};
    int type = VT_BOOLEAN;
    switch (n->op) {
        case OP_ADD:
        case OP_SUB:
        case OP_MUL:
        case OP_DIV: {
            float r = n->op == OP_ADD   ? a.num + b.num
                      : n->op == OP_SUB ? a.num - b.num
                      : n->op == OP_MUL ? a.num * b.num
                                        : a.num / b.num;
            if (std::isinf(r) || std::isnan(r))
                return;
            v.num = r;
            type = VT_NUMERIC;
            break;
        }
        case OP_NEG:
            v.num = -a.num;
            type = VT_NUMERIC;
            break;
        case OP_NOT:
            v.boolean = a.boolean == 0;
            break;
        case OP_EQ:
        case OP_NE: {
            const bool eq = std::fabs(static_cast<double>(a.num - b.num)) < kEqualTolerance;
            v.boolean = n->op == OP_EQ ? eq : !eq;
            break;
        }
        case OP_LE:
            v.boolean = a.num <= b.num;
            break;
        case OP_LT:
            v.boolean = a.num < b.num;
            break;
        case OP_GE:
            v.boolean = a.num >= b.num;
            break;
        case OP_GT:
            v.boolean = a.num > b.num;
            break;
        case OP_AND:
            v.boolean = a.boolean != 0 && b.boolean != 0;
            break;
        case OP_OR:
            v.boolean = a.boolean != 0 || b.boolean != 0;
            break;
        case OP_CAST:
            v.boolean = std::fabs(static_cast<double>(a.num)) >= kEqualTolerance;
            break;
        default:
            return;
    }
    n->op = OP_CONST;
    n->type = type;
    n->value = v;
    n->left = n->right = nullptr;
    n->depth = 1;
}

selectRoot* newSelectRoot(parserState* s, exprNode* node) {
    selectRoot* r = new (std::nothrow) selectRoot{node, s, s->roots};
    if (r == nullptr) {
        setSysError(&s->error, ENOMEM);
        return nullptr;
    }
    s->roots = r;
    s->live++;
    return r;
}

int releaseSelectRoot(selectRoot* root) {
    if (root == nullptr || root->state == nullptr)
        return -1;
    parserState* s = root->state;
    for (selectRoot** p = &s->roots; *p != nullptr; p = &(*p)->next)
        if (*p == root) {
            *p = root->next;
            delete root;
            s->released++;
            s->live--;
            return 0;
        }
    return -1;
}

int collectParserNodes(parserState* s) {
    if (s == nullptr)
        return -1;
    if (s->roots != nullptr)
        forEachNode(s, [](exprNode* n) { n->flags &= ~static_cast<uint32_t>(NF_MARK); });
    for (selectRoot* r = s->roots; r != nullptr; r = r->next)
        markGraph(r->node);
    const bool all = s->roots == nullptr;
    for (exprNode*& head : s->buckets) {
        exprNode** p = &head;
        while (*p != nullptr) {
            exprNode* n = *p;
            if (all || !(n->flags & NF_MARK)) {
                *p = n->next;
                freeNode(s, n);
            } else {
                p = &n->next;
            }
        }
    }
    s->released = 0;
    return 0;
}

int renumberParserNodes(parserState* s) {
    if (collectParserNodes(s) < 0)
        return -1;
    s->nextNum = s->nextBool = s->nextStr = 1;
    if (s->roots != nullptr)
        forEachNode(s, [s](exprNode* n) {
            if (n->op != OP_CONST && n->op != OP_ARGS)
                n->value.slot = nextSlot(s, n->type);
        });
    return 0;
}

int countParserNodes(const parserState* s) {
    int count = 0;
    for (const exprNode* n : s->buckets)
        for (; n != nullptr; n = n->next)
            count++;
    return count;
}

void gcParserNodes() {
    parserState* s = parserStateOf_();
    if (s == nullptr)
        return;
    if (s->hashing ? s->released >= GC_RELEASED_ROOTS : s->nextBool >= GC_BOOL_SLOTS)
        renumberParserNodes(s);
}

int gcParserNodesDetach() {
    parserState* s = parserStateOf_();
    if (s == nullptr)
        return 0;
    for (int i = 0; i < CONTEXT_SLOTS; i++)
        if (evalContext* c = slotContext(i); c != nullptr && c->binding != nullptr)
            c->binding->host = nullptr;
    if (s->hashing ? s->released >= GC_RELEASED_ROOTS : s->nextBool >= GC_BOOL_SLOTS)
        return renumberParserNodes(s);
    return 0;
}
