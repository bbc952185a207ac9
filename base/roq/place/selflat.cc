// The flat form of a compiled select: the graph written out once, as a row
// of steps over a small value stack, and run for every host judged.  A walk
// of the graph pays for the node's kind, its cache slot and a call per level
// at every node and host; the row pays for that once per select.
//
// The row computes what the graph computes, in the same order: operands
// from left to right, "&&" and "||" stopping at the first operand that
// decides them, every arithmetic step checked as the graph checks it, so a
// host gets the same value or the same error.  Plain name reads (mem, ut,
// ...) go through the graph's own read once per host and name; any node the
// row has no step for (string comparisons, resource and defined() calls,
// the comma's exclusive or) is read from the graph as a whole.
#include <cmath>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "base/roq/place/hosteval.h"
#include "base/roq/place/selengine.h"

namespace {

const double kFlatTolerance = 1e-10;

// A select of 512 bytes makes a few hundred steps; a row this long means a
// graph the row is not meant for, which the graph then judges itself.
enum { FLAT_STEP_LIMIT = 1 << 16 };

enum {
    FS_CONST,    // push the number num
    FS_TRUTH,    // push the Boolean arg
    FS_NAME,     // push the value of name arg
    FS_NUM,      // push the graph's value of node (numeric)
    FS_BOOL,     // push the graph's value of node (Boolean)
    FS_ARITH,    // pop b, a; push a (arg) b
    FS_ARITH_K,  // pop a; push a (arg) num
    FS_NEG,      // pop a; push -a
    FS_CMP,      // pop b, a; push a (arg) b
    FS_CMP_NK,   // push name (arg) compared by (op) with num
    FS_STR,      // push host string comparison arg
    FS_RES,      // push the read of Boolean resource arg (-1: none)
    FS_DEF,      // push defined() of resource arg (-1: none) named by node; op: defined2
    FS_NOT,      // pop a; push !a
    FS_CAST,     // pop a number; push whether it is not zero
    FS_OR,       // the top is 1: jump to jump; else pop it
    FS_AND,      // the top is 0: jump to jump; else pop it
};

bool flatArithmetic(const exprNode* n) {
    return (n->op == OP_ADD || n->op == OP_SUB || n->op == OP_MUL || n->op == OP_DIV ||
            n->op == OP_NEG) &&
           !(n->flags & NF_VOLATILE);
}

bool flatComparison(const exprNode* n) {
    return n->op >= OP_EQ && n->op <= OP_GT && !(n->flags & NF_VOLATILE);
}

float flatArithmeticStep(int op, float a, float b) {
    return op == OP_ADD ? a + b : op == OP_SUB ? a - b : op == OP_MUL ? a * b : a / b;
}

class FlatBuilder {
  public:
    explicit FlatBuilder(flatProgram* p) : p_(p) {}

    bool boolean(exprNode* n) {
        if (++level_ > SEL_MAX_GRAPH_DEPTH + 8)
            return false;
        const bool ok = booleanAt(n);
        level_--;
        return ok;
    }

    bool numeric(exprNode* n) {
        if (++level_ > SEL_MAX_GRAPH_DEPTH + 8)
            return false;
        const size_t from = p_->steps.size();
        const bool ok = numericAt(n) && fold(from);
        level_--;
        return ok;
    }

  private:
    bool emit(int code, int arg = 0, float num = 0.0f, exprNode* node = nullptr, int op = 0) {
        if (p_->steps.size() >= FLAT_STEP_LIMIT)
            return false;
        flatStep s;
        s.code = code;
        s.arg = arg;
        s.op = op;
        s.num = num;
        s.node = node;
        p_->steps.push_back(s);
        switch (code) {
            case FS_CONST:
            case FS_TRUTH:
            case FS_NAME:
            case FS_NUM:
            case FS_BOOL:
            case FS_CMP_NK:
            case FS_STR:
            case FS_RES:
            case FS_DEF:
                if (++height_ > p_->depth)
                    p_->depth = height_;
                break;
            case FS_ARITH:
            case FS_CMP:
            case FS_OR:
            case FS_AND:
                height_--;
                break;
            default:
                break;
        }
        return true;
    }

    // Steps from `from` on that read no host and compute a finite number
    // become that number: they can neither fail nor differ between hosts.
    bool fold(size_t from) {
        std::vector<float> st;
        for (size_t k = from; k < p_->steps.size(); k++) {
            const flatStep& s = p_->steps[k];
            if (s.code == FS_CONST) {
                st.push_back(s.num);
                continue;
            }
            if (s.code == FS_NEG && !st.empty()) {
                st.back() = -st.back();
                continue;
            }
            if ((s.code != FS_ARITH && s.code != FS_ARITH_K) ||
                st.size() < (s.code == FS_ARITH ? 2u : 1u))
                return true;
            float b = s.num;
            if (s.code == FS_ARITH) {
                b = st.back();
                st.pop_back();
            }
            const float r = flatArithmeticStep(s.arg, st.back(), b);
            if (!std::isfinite(r))
                return true;
            st.back() = r;
        }
        if (st.size() != 1 || p_->steps.size() - from <= 1)
            return true;
        p_->steps.resize(from);
        height_--;
        return emit(FS_CONST, 0, st.back());
    }

    int nameSlot(exprNode* n, int sym) {
        auto it = names_.find(sym);
        if (it != names_.end())
            return it->second;
        const int k = static_cast<int>(p_->names.size());
        p_->names.push_back(n);
        p_->nameIndex.push_back(nameValueIndex(n));
        names_.emplace(sym, k);
        return k;
    }

    bool numericAt(exprNode* n) {
        if (n->op == OP_CONST)
            return emit(FS_CONST, 0, n->value.num);
        const int sym = nameRead(n);
        if (sym >= 0)
            return emit(FS_NAME, nameSlot(n, sym));
        if (!flatArithmetic(n))
            return emit(FS_NUM, 0, 0.0f, n);
        if (!numeric(n->left))
            return false;
        if (n->op == OP_NEG)
            return emit(FS_NEG);
        if (n->right->op == OP_CONST)
            return emit(FS_ARITH_K, n->op, n->right->value.num);
        return numeric(n->right) && emit(FS_ARITH, n->op);
    }

    bool booleanAt(exprNode* n) {
        if (n->op == OP_CONST)
            return emit(FS_TRUTH, n->value.boolean != 0 ? 1 : 0);
        if (flatComparison(n)) {
            const int sym = nameRead(n->left);
            if (sym >= 0 && n->right->op == OP_CONST)
                return emit(FS_CMP_NK, nameSlot(n->left, sym), n->right->value.num, nullptr, n->op);
            return numeric(n->left) && numeric(n->right) && emit(FS_CMP, n->op);
        }
        // A volatile node (one built on "local") is never kept from one
        // read to the next; the row keeps no Boolean either, reading each
        // operand where it stands, so "!", "&&" and "||" over it are rows
        // too: a chain with one such operand would otherwise send the
        // whole select to the graph.
        if (n->op == OP_NOT)
            return boolean(n->left) && emit(FS_NOT);
        if (n->op == OP_CAST)
            return numeric(n->left) && emit(FS_CAST);
        if (n->op == OP_AND || n->op == OP_OR)
            return chain(n);
        // A Boolean resource's call, read here: the graph's walk to it
        // costs more than the read.
        if (n->op == OP_CALL && n->left != nullptr && n->left->extra.fn == boolValue &&
            n->right != nullptr && n->right->op == OP_ARGS && n->right->right == nullptr &&
            n->right->left != nullptr)
            return emit(FS_RES, boolResourceIndex(n->right->left));
        // defined() of a name, whose resource is found once.
        if (n->op == OP_CALL && n->left != nullptr &&
            (n->left->extra.fn == defined || n->left->extra.fn == defined2) &&
            n->right != nullptr && n->right->op == OP_ARGS && n->right->right != nullptr &&
            n->right->right->op == OP_CONST && n->right->right->value.text != nullptr)
            return emit(FS_DEF, definedNameIndex(n->right->right->value.text), 0.0f,
                        n->right->right, n->left->extra.fn == defined2 ? 1 : 0);
        hostStringCompare c;
        if (hostStringCompareShape(n, &c)) {
            p_->strings.push_back(c);
            return emit(FS_STR, static_cast<int>(p_->strings.size()) - 1);
        }
        return emit(FS_BOOL, 0, 0.0f, n);
    }

    // A chain of one logical operator, as the graph evaluates it: its
    // operands from the first up, each read once (an operand met again has
    // the value that let the chain go on, and is skipped).
    bool chain(exprNode* top) {
        const int op = top->op;
        if (hostNameChainShape(top))
            return emit(FS_BOOL, 0, 0.0f, top);
        std::vector<exprNode*> spine;
        exprNode* n = top;
        for (; n->op == op; n = n->left)
            spine.push_back(n);
        std::vector<exprNode*> operands;
        operands.push_back(n);
        for (size_t k = spine.size(); k-- > 0;)
            operands.push_back(spine[k]->right);
        std::unordered_set<const exprNode*> seen;
        std::vector<size_t> exits;
        bool first = true;
        for (exprNode* o : operands) {
            if (!(o->flags & NF_VOLATILE) && !seen.insert(o).second)
                continue;
            if (!first) {
                exits.push_back(p_->steps.size());
                if (!emit(op == OP_OR ? FS_OR : FS_AND))
                    return false;
            }
            first = false;
            if (!boolean(o))
                return false;
        }
        for (size_t e : exits)
            p_->steps[e].arg = static_cast<int>(p_->steps.size());
        return true;
    }

    flatProgram* p_;
    int height_ = 0;
    int level_ = 0;
    std::unordered_map<int, int> names_;
};

int flatFails(evalContext* ctx, float r) {
    setCodeError(&ctx->error, EK_RUNTIME, std::isnan(r) ? EC_NAN : EC_OVERFLOW);
    return -1;
}

// A Boolean read from the graph (FS_BOOL) or a Boolean resource's read
// (FS_RES) into *v as 0 or 1; a resource read on a host with resource
// bits counts as setting the default-type flag.  false when the read fails.
bool flatBoolean(evalContext* ctx, const hostEvalInfo* h, const flatStep& s, int* v, int* flagged) {
    int r = 0;
    if ((s.code == FS_RES ? boolResourceAt(ctx, s.arg, &r) : getBoolValue(ctx, s.node, &r)) < 0)
        return false;
    *flagged += s.code == FS_RES && h != nullptr && h->resBitMaps != nullptr;
    *v = r != 0 ? 1 : 0;
    return true;
}

// defined() of a resource into *v: the first form counts as setting the
// default-type flag, the second (defined2) leaves the flag as it was.
// false when the read fails.
bool flatDefined(evalContext* ctx, const hostEvalInfo* h, const flatStep& s, int* v, int* flagged) {
    if (h == nullptr)
        return false;
    const int was = ctx->binding->nonDefault;
    if (definedResourceAt(ctx, s.arg, s.node->value.text, v) < 0)
        return false;
    if (s.op != 0)
        ctx->binding->nonDefault = was;
    else
        ++*flagged;
    return true;
}

// A row of FS_ARITH_K steps from pc on ("mem+1+1+..."), in one loop on the
// value *value, each step checked as alone; pc moves to the row's last
// step.  -1 (the context's error set) when a step leaves the finite
// numbers.
int flatArithmeticRow(evalContext* ctx, const flatStep* steps, size_t count, size_t& pc,
                      float* value) {
    float r = *value;
    for (;;) {
        r = flatArithmeticStep(steps[pc].arg, r, steps[pc].num);
        if (!std::isfinite(r))
            return flatFails(ctx, r);
        if (pc + 1 == count || steps[pc + 1].code != FS_ARITH_K)
            break;
        pc++;
    }
    *value = r;
    return 0;
}

// Whether the row's value is decided by the host's resource state alone
// (resourcesOnly, and a host without value texts), and so kept by state.
bool keyedByState(const flatProgram* p, const hostEvalInfo* h) {
    return p->resourcesOnly && h != nullptr && (h->resPairs == nullptr || h->numResPairs <= 0);
}

// The host's resource state as p->stateKey, and the value kept for it into
// *out (with the default-type flag it set); false when none is kept yet.
bool knownByState(evalContext* ctx, flatProgram* p, const hostEvalInfo* h, int* out) {
    p->stateKey.assign(
        1, static_cast<char>((h->resBitMaps != nullptr ? 1 : 0) | (h->strictValues & 1) << 1));
    if (h->resBitMaps != nullptr)
        p->stateKey.append(reinterpret_cast<const char*>(h->resBitMaps),
                           resBitWords(engineResBits()) * sizeof(uint32_t));
    const auto it = p->byState.find(p->stateKey);
    if (it == p->byState.end())
        return false;
    *out = it->second & 1;
    if (it->second & 2)
        ctx->binding->nonDefault = 1;
    return true;
}

// The value for the state knownByState() keyed, and whether the run set
// the default-type flag.
void keepByState(flatProgram* p, int value, bool flagged) {
    // At most a few states: the bound only guards.
    if (p->byState.size() >= 1024)
        return;
    try {
        p->byState.emplace(p->stateKey, value | (flagged ? 2 : 0));
    } catch (const std::bad_alloc&) {
        // Judged again next time.
    }
}

// A new run's number, which makes every name's value of an earlier run
// stale; the stamps start again when the numbers wrap.
uint32_t nextRun(flatProgram* p) {
    if (++p->run == 0) {
        for (uint32_t& st : p->stamps)
            st = 0;
        p->run = 1;
    }
    return p->run;
}

union flatCell {
    float num;
    int32_t b;
};

}  // namespace

int buildFlatProgram(exprNode* root, flatProgram* out) {
    *out = flatProgram();
    if (root == nullptr)
        return -1;
    try {
        FlatBuilder b(out);
        if (!b.boolean(root)) {
            *out = flatProgram();
            return -1;
        }
        // A jump that lands on a jump of the same kind goes on to its end:
        // "a || b || c" decided by a leaves at once.
        for (flatStep& s : out->steps) {
            if (s.code != FS_OR && s.code != FS_AND)
                continue;
            while (static_cast<size_t>(s.arg) < out->steps.size() &&
                   out->steps[static_cast<size_t>(s.arg)].code == s.code)
                s.arg = out->steps[static_cast<size_t>(s.arg)].arg;
        }
        out->resourcesOnly = false;
        for (const flatStep& s : out->steps) {
            if (s.code != FS_RES && s.code != FS_DEF && s.code != FS_OR && s.code != FS_AND &&
                s.code != FS_NOT && s.code != FS_TRUTH) {
                out->resourcesOnly = false;
                break;
            }
            out->resourcesOnly = out->resourcesOnly || s.code == FS_RES || s.code == FS_DEF;
        }
        out->values.assign(out->names.size(), 0.0f);
        out->stamps.assign(out->names.size(), 0);
        out->stack.assign(static_cast<size_t>(out->depth) + 1, 0.0f);
    } catch (const std::bad_alloc&) {
        *out = flatProgram();
        return -1;
    }
    out->namesSerial = selectNamesSerial();
    out->ready = true;
    return 0;
}

int runFlatProgram(evalContext* ctx, flatProgram* p, int* out) {
    const hostEvalInfo* h = ctx->binding != nullptr ? ctx->binding->host : nullptr;
    const bool keyed = keyedByState(p, h);
    if (keyed && knownByState(ctx, p, h, out))
        return 0;
    int flagged = 0;  // reads that set the default-type flag
    const uint32_t run = nextRun(p);
    static_assert(sizeof(flatCell) == sizeof(float), "a stack cell is one word");
    // The top of the stack is kept in acc; the cells below it in the stack.
    flatCell* below = reinterpret_cast<flatCell*>(p->stack.data());
    flatCell acc;
    acc.b = 0;
    const flatStep* steps = p->steps.data();
    const size_t count = p->steps.size();
    auto name = [&](int k, float* v) {
        const size_t i = static_cast<size_t>(k);
        if (p->stamps[i] != run) {
            const int k = p->nameIndex[i];
            if ((k >= 0 ? numValueAt(ctx, k, &p->values[i])
                        : getNumValue(ctx, p->names[i], &p->values[i])) < 0)
                return false;
            p->stamps[i] = run;
        }
        *v = p->values[i];
        return true;
    };
    // A value read onto the stack: the top goes below, the value is the top.
    auto pushNumber = [&](float v) {
        *below++ = acc;
        acc.num = v;
    };
    auto pushBoolean = [&](int32_t v) {
        *below++ = acc;
        acc.b = v;
    };
    for (size_t pc = 0; pc < count; pc++) {
        const flatStep& s = steps[pc];
        switch (s.code) {
            case FS_CONST:
                pushNumber(s.num);
                break;
            case FS_TRUTH:
                pushBoolean(s.arg);
                break;
            case FS_NAME: {
                float v;
                if (!name(s.arg, &v))
                    return -1;
                pushNumber(v);
                break;
            }
            case FS_NUM: {
                float v;
                if (getNumValue(ctx, s.node, &v) < 0)
                    return -1;
                pushNumber(v);
                break;
            }
            case FS_BOOL:
            case FS_RES: {
                int v = 0;
                if (!flatBoolean(ctx, h, s, &v, &flagged))
                    return -1;
                pushBoolean(v);
                break;
            }
            case FS_ARITH: {
                const float a = (--below)->num;
                const float r = flatArithmeticStep(s.arg, a, acc.num);
                if (!std::isfinite(r))
                    return flatFails(ctx, r);
                acc.num = r;
                break;
            }
            case FS_ARITH_K:
                if (flatArithmeticRow(ctx, steps, count, pc, &acc.num) < 0)
                    return -1;
                break;
            case FS_NEG:
                acc.num = -acc.num;
                break;
            case FS_CMP: {
                const float a = (--below)->num;
                acc.b = compareSelectNumbers(s.arg, a, acc.num) ? 1 : 0;
                break;
            }
            case FS_CMP_NK: {
                float a;
                if (!name(s.arg, &a))
                    return -1;
                pushBoolean(compareSelectNumbers(s.op, a, s.num) ? 1 : 0);
                break;
            }
            case FS_STR: {
                const int v = hostStringCompareValue(ctx, &p->strings[static_cast<size_t>(s.arg)]);
                if (v < 0)
                    return -1;
                pushBoolean(v);
                break;
            }
            case FS_DEF: {
                int v = 0;
                if (!flatDefined(ctx, h, s, &v, &flagged))
                    return -1;
                pushBoolean(v);
                break;
            }
            case FS_NOT:
                acc.b = acc.b == 0 ? 1 : 0;
                break;
            case FS_CAST:
                acc.b = std::fabs(static_cast<double>(acc.num)) >= kFlatTolerance ? 1 : 0;
                break;
            case FS_OR:
                if (acc.b != 0)
                    pc = static_cast<size_t>(s.arg) - 1;
                else
                    acc = *--below;
                break;
            case FS_AND:
                if (acc.b == 0)
                    pc = static_cast<size_t>(s.arg) - 1;
                else
                    acc = *--below;
                break;
            default:
                return -1;
        }
    }
    *out = acc.b;
    if (keyed)
        keepByState(p, acc.b, flagged > 0);
    return 0;
}
