// Rendering of a compiled select graph as trimmed strict select text.  Each
// writer appends its part and returns the SELR_* code; the wrapper part()
// takes back the text of any part that was not written, so a dropped
// condition leaves nothing behind.  A part answered with SELR_DEFINED2
// holds only its defined2() text, which the levels above lift out in place
// of the whole condition.
#include "base/roq/place/selrender.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/roq/place/compositereq.h"
#include "base/roq/place/selengine.h"
#include "util/logger.h"

namespace {

bool written(int code) {
    return (code & (SELR_WRITTEN | SELR_DEFINED2)) != 0;
}

const char* opText(int op) {
    switch (op) {
        case OP_ADD:
            return "+";
        case OP_SUB:
        case OP_NEG:
            return "-";
        case OP_MUL:
            return "*";
        case OP_DIV:
            return "/";
        case OP_NOT:
            return "!";
        case OP_EQ:
            return "==";
        case OP_NE:
            return "!=";
        case OP_LE:
            return "<=";
        case OP_LT:
            return "<";
        case OP_GE:
            return ">=";
        case OP_GT:
            return ">";
        case OP_AND:
            return "&&";
        case OP_OR:
            return "||";
        default:
            return nullptr;
    }
}

bool isMemoryLike(const char* name) {
    return strcmp(name, "mem") == 0 || strcmp(name, "swp") == 0 || strcmp(name, "swap") == 0;
}

bool inTrimSet(const char* name) {
    return name != nullptr && isTrimCriterion(name) == 1;
}

// A number as the grammar reads it back to the same value: one decimal
// where that is exact, else as many decimals as it takes.
bool formatNumber(float v, std::string* out) {
    if (!std::isfinite(v))
        return false;
    char buf[128];
    snprintf(buf, sizeof buf, "%5.1f", static_cast<double>(v));
    for (int digits = 2; static_cast<float>(atof(buf)) != v && digits <= 60; digits++)
        snprintf(buf, sizeof buf, "%.*f", digits, static_cast<double>(v));
    *out += buf;
    return true;
}

const exprNode* argList(const exprNode* call) {
    const exprNode* a = call->right;
    return a != nullptr && a->op == OP_ARGS ? a : nullptr;
}

const char* constText(const exprNode* n) {
    if (n == nullptr || n->op != OP_CONST ||
        (n->type != VT_STRING && n->type != VT_VARS && n->type != VT_RESERVED))
        return nullptr;
    return n->value.text;
}

class Writer {
  public:
    Writer(std::string& out, bool strict) : out_(out), strict_(strict) {}

    int disj(const exprNode* n) {
        if (n == nullptr)
            return SELR_NOTHING;
        switch (n->op) {
            case OP_CAST:
                return part([&] { return disj(n->left); });
            case OP_OR:
                return orOp(n);
            case OP_AND:
                return andOp(n);
            default:
                return comparison(n);
        }
    }

  private:
    std::string& out_;
    const bool strict_;

    // Runs a writer at the cursor; what it did not write leaves no text.
    template <typename F>
    int part(F f) {
        const size_t at = out_.size();
        const int code = f();
        if (!written(code))
            out_.resize(at);
        return code;
    }

    // The text from `from` on replaces everything from `at` on.
    void lift(size_t at, size_t from) { out_.erase(at, from - at); }

    // The inner part of an operator whose text began at `at`: a part not
    // written takes the operator's text back, a defined2() answer is lifted
    // out in its place, and anything else is closed with `close`.
    template <typename F>
    int operand(size_t at, const char* close, F f) {
        const size_t mark = out_.size();
        const int c = part(f);
        if (!written(c)) {
            out_.resize(at);
            return c;
        }
        if (c & SELR_DEFINED2) {
            lift(at, mark);
            return SELR_DEFINED2;
        }
        out_ += close;
        return c;
    }

    // Whether an operand's code ends the operator: not written or lifted.
    static bool settled(int code) { return !written(code) || (code & SELR_DEFINED2) != 0; }

    int orOp(const exprNode* n) {
        const size_t at = out_.size();
        out_ += "(";
        const int l = part([&] { return disj(n->left); });
        if (!written(l)) {
            out_.resize(at);
            return l == SELR_NOTHING ? SELR_NOTHING : SELR_DROPPED;
        }
        out_ += "||";
        if (!written(part([&] { return disj(n->right); }))) {
            out_.resize(at);
            return SELR_DROPPED;
        }
        out_ += ")";
        return SELR_WRITTEN;
    }

    int andOp(const exprNode* n) {
        const size_t at = out_.size();
        out_ += "(";
        const int l = part([&] { return disj(n->left); });
        if (l == SELR_DROPPED) {
            // The left side no longer restricts: the right one stands alone.
            out_.resize(at);
            return part([&] { return disj(n->right); });
        }
        if (!written(l)) {
            out_.resize(at);
            return l;
        }
        const size_t mark = out_.size();
        out_ += "&&";
        if (!written(part([&] { return disj(n->right); })))
            out_.resize(mark);
        out_ += ")";
        return SELR_WRITTEN;
    }

    int comparison(const exprNode* n) {
        if (n->op < OP_EQ || n->op > OP_GT)
            return sum(n);
        const bool lowerBound = n->op == OP_GE || n->op == OP_GT;
        const size_t at = out_.size();
        const int l = part([&] { return sum(n->left); });
        if (!written(l))
            return lowerBound ? SELR_DROPPED : l;
        if (l & SELR_DEFINED2)
            return SELR_DEFINED2;
        if ((l & SELR_MEMORY) && !lowerBound) {
            out_.resize(at);
            return SELR_DROPPED;
        }
        out_ += opText(n->op);
        const int r = operand(at, "", [&] { return sum(n->right); });
        if (settled(r))
            return r;
        if ((r & SELR_MEMORY) && n->op != OP_LE && n->op != OP_LT) {
            out_.resize(at);
            return SELR_DROPPED;
        }
        return SELR_WRITTEN;
    }

    int sum(const exprNode* n) {
        if (n->op != OP_ADD && n->op != OP_SUB && n->op != OP_MUL && n->op != OP_DIV)
            return unary(n);
        const size_t at = out_.size();
        out_ += "(";
        int codes = 0;
        for (const exprNode* side : {n->left, n->right}) {
            if (side == n->right)
                out_ += opText(n->op);
            const int c =
                operand(at, "", [&] { return side != nullptr ? sum(side) : SELR_NOTHING; });
            if (settled(c))
                return c;
            codes |= c;
        }
        out_ += ")";
        return codes;
    }

    int unary(const exprNode* n) {
        if (n->op != OP_NEG && n->op != OP_NOT)
            return primary(n);
        const size_t at = out_.size();
        out_ += opText(n->op);
        out_ += "(";
        return operand(at, ")", [&] { return disj(n->left); });
    }

    int primary(const exprNode* n) {
        switch (n->op) {
            case OP_CONST:
                return constant(n);
            case OP_CALL:
                return call(n);
            case OP_OR:
            case OP_AND:
            case OP_CAST:
            case OP_NEG:
            case OP_NOT:
                break;
            default:
                if (opText(n->op) == nullptr)
                    return SELR_NOTHING;
        }
        const size_t at = out_.size();
        out_ += "(";
        return operand(at, ")", [&] { return disj(n); });
    }

    int constant(const exprNode* n) {
        switch (n->type) {
            case VT_NUMERIC:
                return formatNumber(n->value.num, &out_) ? SELR_WRITTEN : SELR_NOTHING;
            case VT_BOOLEAN:
                out_ += std::to_string(n->value.boolean);
                return SELR_WRITTEN;
            default:
                if (const char* t = constText(n)) {
                    out_ += t;
                    return SELR_WRITTEN;
                }
                return SELR_NOTHING;
        }
    }

    int call(const exprNode* n) {
        const char* fname = nodeCallbackName(n->left);
        if (fname == nullptr)
            return SELR_DROPPED;
        const exprNode* args = argList(n);
        if (args == nullptr)
            return SELR_NOTHING;
        const char* name = constText(args->left);
        if (strcmp(fname, "numValue") == 0)
            return numValueName(name);
        if (strcmp(fname, "defined") == 0 || strcmp(fname, "defined2") == 0) {
            const char* arg = constText(args->right);
            if (arg == nullptr)
                return SELR_NOTHING;
            if (strict_ && !inTrimSet(arg))
                return SELR_DROPPED;
            out_ += fname;
            out_ += "(";
            out_ += arg;
            out_ += ")";
            return SELR_WRITTEN;
        }
        if (name == nullptr)
            return SELR_NOTHING;
        if (strcmp(fname, "boolValue") == 0) {
            out_ += "(";
            out_ += name;
            out_ += ")";
            return SELR_WRITTEN;
        }
        const exprNode* pair = args->right;
        if (pair == nullptr || pair->op != OP_ARGS)
            return SELR_NOTHING;
        if (strcmp(fname, "stringCompare") == 0)
            return stringCompare(name, pair->left, pair->right);
        if (strcmp(fname, "doXor") == 0) {
            const size_t at = out_.size();
            if (!written(part([&] { return disj(pair->left); }))) {
                out_.resize(at);
                return SELR_DROPPED;
            }
            out_ += ",";
            if (!written(part([&] { return disj(pair->right); }))) {
                out_.resize(at);
                return SELR_DROPPED;
            }
            return SELR_WRITTEN;
        }
        return SELR_NOTHING;
    }

    int numValueName(const char* name) {
        if (name == nullptr)
            return SELR_NOTHING;
        if (strict_ || inTrimSet(name)) {
            if (!inTrimSet(name))
                return SELR_DROPPED;
            out_ += name;
            return SELR_WRITTEN;
        }
        if (isMemoryLike(name)) {
            out_ += name;
            return SELR_WRITTEN | SELR_MEMORY;
        }
        if (selectNameIsResource(name) == 0) {
            out_ += "defined2(";
            out_ += name;
            out_ += ")";
            return SELR_DEFINED2;
        }
        return SELR_NOTHING;
    }

    int stringCompare(const char* opTextOf, const exprNode* l, const exprNode* r) {
        const char* left = constText(l);
        if (left == nullptr || l->type == VT_RESERVED || !inTrimSet(left))
            return SELR_DROPPED;
        const size_t at = out_.size();
        out_ += left;
        out_ += opTextOf;
        if (r != nullptr && r->op == OP_CONST && r->type == VT_STRING && r->value.text != nullptr) {
            out_ += "\"";
            out_ += r->value.text;
            out_ += "\"";
            return SELR_WRITTEN;
        }
        const int c = r != nullptr ? part([&] { return primary(r); }) : SELR_NOTHING;
        if (!written(c)) {
            out_.resize(at);
            return c;
        }
        return SELR_WRITTEN;
    }
};

}  // namespace

int renderSelectGraph(const exprNode* node, std::string* out) {
    if (node == nullptr || out == nullptr) {
        nq_logmsg(LOG_DEBUG, "%s: no graph or no output", "renderSelectGraph");
        return -1;
    }
    const size_t at = out->size();
    Writer w(*out, getResReqHint() != 0);
    if (!written(w.disj(node)))
        out->resize(at);
    return 0;
}

int renderEvalInstance(const evalInstance* inst, std::string* out) {
    if (inst == nullptr || inst->root == nullptr || out == nullptr) {
        nq_logmsg(LOG_DEBUG, "%s: no instance or no output", "renderEvalInstance");
        return -1;
    }
    return renderSelectGraph(inst->root->node, out);
}
