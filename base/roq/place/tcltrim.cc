// Trimming of translated Tcl select scripts.
#include "base/roq/place/tcltrim.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_set>

#include "base/roq/place/compositereq.h"
#include "base/roq/place/tcleval.h"
#include "util/lists.h"
#include "util/logger.h"

namespace {

enum { LEFT = 1, RIGHT = 2, NONE = 0 };
enum { OP_OPEN = 23, OP_CLOSE = 24, OP_NEG = 19, OP_POS = 20 };

struct TrimOp {
    int code;
    const char* text;
    int prec;
    int assoc;
    bool unary;
};

// Tried in this order, so that two-character operators win.
const TrimOp kOps[] = {
    {12, "<<", 8, LEFT, false},      {13, ">>", 8, LEFT, false},     {6, "==", 6, LEFT, false},
    {7, "!=", 6, LEFT, false},       {2, "&&", 2, LEFT, false},      {1, "||", 1, LEFT, false},
    {10, "<=", 7, LEFT, false},      {11, ">=", 7, LEFT, false},     {21, "~", 11, RIGHT, true},
    {22, "!", 11, RIGHT, true},      {16, "*", 10, LEFT, false},     {17, "/", 10, LEFT, false},
    {18, "%", 10, LEFT, false},      {14, "+", 9, LEFT, false},      {15, "-", 9, LEFT, false},
    {8, "<", 7, LEFT, false},        {9, ">", 7, LEFT, false},       {5, "&", 5, LEFT, false},
    {4, "^", 4, LEFT, false},        {3, "|", 3, LEFT, false},       {OP_OPEN, "(", 0, NONE, false},
    {OP_CLOSE, ")", 0, NONE, false}, {OP_NEG, "-", 11, RIGHT, true}, {OP_POS, "+", 11, RIGHT, true},
};

const TrimOp* opByCode(int code) {
    for (const TrimOp& op : kOps)
        if (op.code == code)
            return &op;
    return nullptr;
}

// One entry of either stack: an operator, or an operand.
struct StackNode {
    listEntry links;  // first: the list library links its records
    const TrimOp* op = nullptr;
    int kind = TCLT_WORD;
    int flags = 0;
    std::string text;
};

void freeNode(void* entry) {
    delete static_cast<StackNode*>(entry);
}

bool isOpChar(char c) {
    return c != '\0' && strchr("-~!*/%+<>()=&|^", c) != nullptr;
}
bool isTerminator(char c) {
    return c != '\0' && strchr(" \t\n;$[\\]", c) != nullptr;
}
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n';
}

struct NameTab {
    std::unordered_set<std::string>* names = nullptr;
};
NameTab& nt() {
    static NameTab t;
    return t;
}

void syntaxError(tclTrimState* st, const char* format, ...) __attribute__((format(printf, 2, 3)));
void syntaxError(tclTrimState* st, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vsnprintf(st->errText, sizeof st->errText, format, ap);
    va_end(ap);
    st->state = TCLTRIM_SYNTAX;
}

void noMemory(tclTrimState* st, const char* fname) {
    nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
    st->state = TCLTRIM_NOMEM;
}

StackNode* top(listHead* stack) {
    return static_cast<StackNode*>(listGetFrontEntry(stack));
}

StackNode* pop(listHead* stack) {
    StackNode* n = top(stack);
    if (n != nullptr)
        listRemoveEntry(stack, n);
    return n;
}

// The operand as it is written: a function word with its "()".
std::string written(const StackNode* x) {
    return x->kind == TCLT_FUNCTION ? x->text + "()" : x->text;
}

bool keptOrReplaced(const StackNode* x) {
    return (x->flags & (TCLT_KEPT | TCLT_DEFINED2)) != 0;
}

void combine(StackNode* left, const TrimOp* op, const StackNode* right, int flags) {
    left->text = "(" + written(left) + op->text + written(right) + ")";
    left->kind = TCLT_TEXT;
    left->flags = flags;
}

void takeOver(StackNode* left, const StackNode* right) {
    left->text = right->text;
    left->kind = right->kind;
    left->flags = right->flags;
}

void drop(StackNode* x) {
    x->flags = TCLT_DROPPED;
}

void evalUnary(const TrimOp* op, StackNode* x) {
    if (x->flags & (TCLT_DROPPED | TCLT_DEFINED2))
        return;
    x->text = op->text + written(x);
    x->kind = TCLT_TEXT;
}

// The result replaces the left operand.
void evalBinary(const TrimOp* op, StackNode* l, StackNode* r) {
    const bool lDropped = l->flags & TCLT_DROPPED, rDropped = r->flags & TCLT_DROPPED;
    if (lDropped && rDropped)
        return;
    const std::string t = op->text;
    if (getResReqHint() != 0) {
        if ((l->flags & TCLT_KEPT) && (r->flags & TCLT_KEPT)) {
            combine(l, op, r, TCLT_KEPT);
        } else if (t != "&&") {
            drop(l);
        } else if (lDropped) {
            takeOver(l, r);
        }
        return;
    }
    const bool lMem = l->flags & TCLT_MEMORY, rMem = r->flags & TCLT_MEMORY;
    const bool lDef = l->flags & TCLT_DEFINED2, rDef = r->flags & TCLT_DEFINED2;
    if (t == "||") {
        if (keptOrReplaced(l) && keptOrReplaced(r))
            combine(l, op, r, TCLT_KEPT);
        else
            drop(l);
    } else if (t == "&&") {
        if (keptOrReplaced(l) && keptOrReplaced(r)) {
            combine(l, op, r, TCLT_KEPT);
        } else if (keptOrReplaced(l) || keptOrReplaced(r)) {
            const StackNode* side = keptOrReplaced(l) ? l : r;
            l->text = written(side);
            l->kind = TCLT_TEXT;
            l->flags = TCLT_KEPT;
        } else {
            drop(l);
        }
    } else if (t == "==" || t == "!=" || t == "<" || t == "<=" || t == ">" || t == ">=") {
        const bool greater = t == ">" || t == ">=";
        const bool writesMemRight = t == "<" || t == "<=";
        if (lDropped)
            return;
        if (lMem && !greater) {
            drop(l);
            return;
        }
        if (lDef)
            return;  // the defined2 test stands for the whole
        if (rDropped || (rMem && !writesMemRight)) {
            drop(l);
            return;
        }
        if (rDef) {
            takeOver(l, r);
            return;
        }
        combine(l, op, r, TCLT_KEPT);
    } else if (t == "+" || t == "-" || t == "*" || t == "/") {
        if (lDropped || lDef)
            return;
        if (rDropped) {
            drop(l);
            return;
        }
        if (rDef) {
            takeOver(l, r);
            return;
        }
        combine(l, op, r, l->flags | r->flags);
    }
    // "|", "^", "&", "<<", ">>", "%": the left operand stays as it was.
}

// Applies op to the top operand(s) of the stack.
bool apply(tclTrimState* st, const TrimOp* op) {
    listHead* exprs = st->exprStack;
    if (op->unary) {
        StackNode* x = top(exprs);
        if (x == nullptr) {
            syntaxError(st, "missing operand for '%s'", op->text);
            return false;
        }
        evalUnary(op, x);
        return true;
    }
    if (exprs->numEnts < 2) {
        syntaxError(st, "missing operand for '%s'", op->text);
        return false;
    }
    StackNode* right = pop(exprs);
    evalBinary(op, top(exprs), right);
    delete right;
    return true;
}

// Applies and frees the operator on top of the op stack.
bool applyTop(tclTrimState* st) {
    StackNode* n = pop(st->opStack);
    bool ok = apply(st, n->op);
    delete n;
    return ok;
}

bool pushOp(tclTrimState* st, const TrimOp* op) {
    auto* n = new (std::nothrow) StackNode;
    if (n == nullptr) {
        noMemory(st, "trimTclResReq");
        return false;
    }
    n->op = op;
    listInsertEntryAtFront(st->opStack, n);
    return true;
}

// The shunting-yard step for one operator.
void operatorStep(tclTrimState* st, const TrimOp* op) {
    if (op->code == OP_OPEN) {
        pushOp(st, op);
        return;
    }
    if (op->code == OP_CLOSE) {
        if (top(st->opStack) == nullptr) {
            syntaxError(st, "No '(' found on the op stack");
            return;
        }
        while (top(st->opStack) != nullptr && top(st->opStack)->op->code != OP_OPEN)
            if (!applyTop(st))
                return;
        if (top(st->opStack) == nullptr) {
            syntaxError(st, "unmatched '(' for ')'");
            return;
        }
        delete pop(st->opStack);
        return;
    }
    for (StackNode* t = top(st->opStack); t != nullptr && t->op->code != OP_OPEN;
         t = top(st->opStack)) {
        const bool yields = op->assoc == RIGHT ? t->op->prec > op->prec : t->op->prec >= op->prec;
        if (!yields || !applyTop(st))
            break;
    }
    if (st->state == TCLTRIM_RUNNING)
        pushOp(st, op);
}

void skipBlanks(tclTrimState* st) {
    while (isBlank(st->text[st->position]))
        st->position++;
}

// The operator at the position, or null (position unchanged).
const TrimOp* readOperator(tclTrimState* st) {
    skipBlanks(st);
    const char* p = st->text + st->position;
    if (*p == '\0') {
        st->state = TCLTRIM_END;
        return nullptr;
    }
    if (!isOpChar(*p))
        return nullptr;
    for (const TrimOp& op : kOps) {
        const size_t n = strlen(op.text);
        if (strncmp(p, op.text, n) == 0) {
            st->position += static_cast<int>(n);
            return &op;
        }
    }
    syntaxError(st, "unknown operator '%c' at position %d", *p, st->position);
    return nullptr;
}

// A bracketed command "[name word ...]": its flags, or -1 after an error.
int readCommand(tclTrimState* st) {
    const char* t = st->text;
    int p = st->position + 1;
    std::string name;
    std::string argument;
    int words = 0;
    for (;;) {
        while (isBlank(t[p]))
            p++;
        if (t[p] == ']') {
            p++;
            break;
        }
        std::string word;
        bool plain = false;
        if (t[p] == '"') {
            const int start = p++;
            while (t[p] != '\0' && t[p] != '"') {
                if (t[p] == '\\' && t[p + 1] != '\0')
                    p++;
                word += t[p++];
            }
            if (t[p] != '"') {
                syntaxError(st, "unmatched double quote at position %d", start);
                return -1;
            }
            p++;
        } else if (t[p] == '{') {
            const int start = p++;
            while (t[p] != '\0' && t[p] != '}')
                word += t[p++];
            if (t[p] != '}') {
                syntaxError(st, "unmatched open brace { at position %d", start);
                return -1;
            }
            p++;
        } else {
            const int start = p;
            while (t[p] != '\0' && !isTerminator(t[p]))
                word += t[p++];
            if (t[p] == '\0' || p == start) {
                syntaxError(st, "unmatched command terminator at position %d", start);
                return -1;
            }
            plain = true;
        }
        if (words == 0 && plain)
            name = word;
        else if (words == 1)
            argument = word;
        words++;
    }
    st->position = p;
    if (name.empty()) {
        syntaxError(st, "cannot get complete token at position %d", p);
        return -1;
    }
    const std::string& decides = name == "defined" ? argument : name;
    return isTrimCriterion(decides.c_str()) == 1 ? TCLT_KEPT : TCLT_DROPPED;
}

// Reads one operand; null at the end (state 1) or after an error.
StackNode* getExprNode(tclTrimState* st) {
    skipBlanks(st);
    const char* t = st->text;
    const int start = st->position;
    const char c = t[start];
    if (c == '\0') {
        st->state = TCLTRIM_END;
        return nullptr;
    }
    if (isTerminator(c) && c != '[') {
        syntaxError(st, "Unexpected word terminator <%c> at <%d>", c, start);
        return nullptr;
    }
    auto* x = new (std::nothrow) StackNode;
    if (x == nullptr) {
        noMemory(st, "getExprNode");
        return nullptr;
    }
    if (c == '[') {
        const int flags = readCommand(st);
        if (flags < 0) {
            delete x;
            return nullptr;
        }
        x->kind = TCLT_COMMAND;
        x->flags = flags;
        x->text.assign(t + start, static_cast<size_t>(st->position - start));
        return x;
    }
    int p = start;
    while (t[p] != '\0' && !isTerminator(t[p]) && !isOpChar(t[p]))
        p++;
    if (p == start) {
        syntaxError(st, "cannot get complete token at position %d", start);
        delete x;
        return nullptr;
    }
    x->text.assign(t + start, static_cast<size_t>(p - start));
    st->position = p;
    if (strncmp(t + p, "()", 2) != 0) {
        x->kind = TCLT_WORD;
        x->flags = TCLT_KEPT;
        return x;
    }
    st->position += 2;
    x->kind = TCLT_FUNCTION;
    const std::string& name = x->text;
    if (isTrimCriterion(name.c_str()) == 1) {
        x->flags = TCLT_KEPT;
    } else if (getResReqHint() != 0) {
        x->flags = TCLT_DROPPED;
    } else if (name == "mem" || name == "swp" || name == "swap") {
        x->flags = TCLT_MEMORY;
    } else if (isTclResName(name.c_str()) != 0) {
        x->flags = TCLT_DROPPED;
    } else {
        x->text = "[defined2 \"" + name + "\"]";
        x->kind = TCLT_COMMAND;
        x->flags = TCLT_DEFINED2;
    }
    return x;
}

}  // namespace

void freeTclTrimState(tclTrimState* st) {
    if (st == nullptr)
        return;
    free(st->result);
    free(st->text);
    if (st->opStack != nullptr)
        listDestroy(st->opStack, freeNode);
    if (st->exprStack != nullptr)
        listDestroy(st->exprStack, freeNode);
    st->result = nullptr;
    st->text = nullptr;
    st->opStack = nullptr;
    st->exprStack = nullptr;
}

int trimTclResReq(tclTrimState* st, const char* script) {
    if (st == nullptr || script == nullptr)
        return -1;
    memset(st, 0, sizeof *st);
    st->text = strdup(script);
    st->opStack = listCreate("<tcl trimming op stack>");
    st->exprStack = listCreate("<tcl trimming expr stack>");
    if (st->text == nullptr || st->opStack == nullptr || st->exprStack == nullptr) {
        noMemory(st, "trimTclResReq");
        return -1;
    }
    if (strncmp(st->text, "expr", 4) != 0) {
        syntaxError(st, "expect TCL 'expr' command");
        return -1;
    }
    st->position = 4;
    bool afterOperand = false;
    while (st->state == TCLTRIM_RUNNING) {
        const TrimOp* op = readOperator(st);
        if (op != nullptr) {
            if (!afterOperand && op->code == 15)
                op = opByCode(OP_NEG);
            else if (!afterOperand && op->code == 14)
                op = opByCode(OP_POS);
            operatorStep(st, op);
            afterOperand = op->code == OP_CLOSE;
            continue;
        }
        if (st->state != TCLTRIM_RUNNING)
            break;
        StackNode* x = getExprNode(st);
        if (x != nullptr) {
            listInsertEntryAtFront(st->exprStack, x);
            afterOperand = true;
        }
    }
    if (st->state != TCLTRIM_END)
        return -1;
    while (top(st->opStack) != nullptr) {
        if (top(st->opStack)->op->code == OP_OPEN) {
            syntaxError(st, "unmatched '(' at the end");
            return -1;
        }
        if (!applyTop(st))
            return -1;
    }
    if (st->exprStack->numEnts != 1) {
        syntaxError(st, "%d operands left in the expression stack", st->exprStack->numEnts);
        return -1;
    }
    const StackNode* last = top(st->exprStack);
    const std::string out =
        (last->flags & TCLT_DROPPED) ? std::string("expr 1") : "expr " + written(last);
    st->result = strdup(out.c_str());
    if (st->result == nullptr) {
        noMemory(st, "trimTclResReq");
        return -1;
    }
    return 0;
}

int buildTclResNameTab() {
    const tclNqInfo* info = tclEvalCopy();
    if (info == nullptr)
        return -1;
    auto* names = new (std::nothrow) std::unordered_set<std::string>;
    if (names == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", "buildTclResNameTab", "malloc");
        return -1;
    }
    for (int i = 0; i < info->numRes; i++)
        if (info->resName[i] != nullptr)
            names->insert(info->resName[i]);
    delete nt().names;
    nt().names = names;
    return 0;
}

int isTclResName(const char* name) {
    if (name == nullptr || nt().names == nullptr)
        return -1;
    return nt().names->count(name) != 0 ? 0 : -1;
}

void resetTclTrim_() {
    delete nt().names;
    nt().names = nullptr;
}
