// The direct evaluator's last stage: the program run for one host.  The
// bracketed commands run first, as Tcl's word substitution runs them, and
// the glued words are read; then the steps, on a value stack, with the
// functions called once per host and their effects repeated where Tcl would
// call them again.  A host whose function values were seen before is
// answered from the tree of earlier runs, and one whose text lies where an
// earlier host's did from its class.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/roq/place/tclexprpriv.h"

namespace tclfast {

namespace {

// Combinations of a long glued word kept at once; past that they are read
// again from the next run on.
const size_t kMaxCompoundKept = 4096;
// Bounds of the tree: hosts whose values differ too much are judged anew.
const size_t kMemoNodes = 4096;
const size_t kMemoEdges = 32;

class Runner {
  public:
    Runner(const tclFastProgram& prog, Tcl_Interp* interp) : prog_(prog), interp_(interp) {}

    // Every bracketed command runs first, left to right, as Tcl's word
    // substitution runs them; the first that fails is Tcl's error.
    Step commands() {
        prog_.cmdResults.resize(prog_.cmds.size());
        for (size_t k = 0; k < prog_.cmds.size(); k++) {
            const tclFastCommand& c = prog_.cmds[k];
            if (c.group >= 0) {
                // The row is answered where its first comparison stands:
                // the commands' effects are the same whatever the order,
                // and any failure is the script's error.
                const tclFastGroup& g = prog_.groups[static_cast<size_t>(c.group)];
                if (g.members[0] != k)
                    continue;
                const Step s = group(g);
                if (s != Step::Ok)
                    return s;
                continue;
            }
            if (c.cmd.direct != nullptr) {
                const int r = c.cmd.direct(c.cmd.data, static_cast<int>(c.argv.size()),
                                           const_cast<const char**>(c.argv.data()), &c.kept);
                if (r < 0)
                    return Step::Error;
                prog_.cmdResults[k] = r;
                continue;
            }
            Tcl_ResetResult(interp_);
            int rc = c.cmd.proc(c.cmd.data, interp_, static_cast<int>(c.argv.size()),
                                const_cast<const char**>(c.argv.data()));
            if (rc != TCL_OK)
                return Step::Error;
            const char* r = Tcl_GetStringResult(interp_);
            if ((r[0] != '0' && r[0] != '1') || r[1] != '\0')
                return Step::Declined;
            prog_.cmdResults[k] = r[0] - '0';
        }
        return Step::Ok;
    }

    // This host's constant of a glued word; null where Tcl must read it.
    const Ins* compoundValue(size_t i) const {
        const tclFastCompound& c = prog_.compounds[i];
        if (c.pieces.empty()) {
            size_t m = 0;
            for (size_t k = 0; k < c.slots.size(); k++)
                m |= static_cast<size_t>(prog_.cmdResults[static_cast<size_t>(c.slots[k])] & 1)
                     << k;
            return &c.variants[m];
        }
        c.key.clear();
        for (int slot : c.slots)
            c.key += static_cast<char>('0' + (prog_.cmdResults[static_cast<size_t>(slot)] & 1));
        const auto known = c.read.find(c.key);
        if (known != c.read.end())
            return &known->second;
        std::string text;
        size_t k = 0;
        for (const auto& [slot, piece] : c.pieces)
            text += slot >= 0 ? std::string(1, c.key[k++]) : piece;
        Ins v;
        // The program's run-time parts are the main thread's to change
        // (see tclFastProgram); the reader adds to its constants only.
        if (!readGlued(const_cast<tclFastProgram&>(prog_), text, &v))
            return nullptr;
        return &c.read.emplace(c.key, v).first->second;
    }

    // Long glued words' constants from earlier runs, when too many are
    // kept: read again from here on.  Before a run, while no value of its
    // points at them.
    void boundCompounds() const {
        size_t kept = 0;
        for (const tclFastCompound& c : prog_.compounds)
            kept += c.read.size();
        if (kept <= kMaxCompoundKept)
            return;
        for (const tclFastCompound& c : prog_.compounds)
            c.read.clear();
        prog_.bigConsts.resize(prog_.fixedBigs);
    }

    // The expression on this host's command results (commands() first):
    // *out its value.  Each step of the program is one case here, and the
    // longer ones are the named steps below.
    Step run(Value* out) {
        const Step read = readGluedWords();
        if (read != Step::Ok)
            return read;
        Value* const st = startSteps();
        size_t sp = 0;
        const Ins* const code = prog_.code.data();
        const size_t steps = prog_.code.size();
        for (size_t pc = 0; pc < steps; pc++) {
            const Ins& n = code[pc];
            Step s = Step::Ok;
            switch (n.op) {
                case Op::Int:
                    st[sp++] = intValue(n.i);
                    continue;
                case Op::Double:
                    st[sp++] = doubleValue(n.d);
                    continue;
                case Op::BigConst:
                    st[sp++] = bigValue(prog_.bigConsts[static_cast<size_t>(n.i)].get());
                    continue;
                case Op::Error:
                    return Step::Error;
                case Op::Compound:
                    st[sp++] = gluedWordValue(static_cast<size_t>(n.i));
                    continue;
                case Op::Cmd:
                    st[sp++] = intValue(prog_.cmdResults[static_cast<size_t>(n.i)]);
                    if (n.jump != Op::Int)
                        jump(n, st, sp, pc);
                    continue;
                case Op::Save:
                    save(static_cast<size_t>(n.i), st[sp - 1]);
                    continue;
                case Op::Saved:
                    st[sp++] = prog_.saved[static_cast<size_t>(n.i)];
                    continue;
                case Op::Func:
                    s = callStep(n, st, sp, pc);
                    break;
                case Op::RightFunc:
                    s = rightCallStep(code, steps, pc, st[sp - 1]);
                    break;
                case Op::Not:
                    st[sp - 1] = intValue(truth(st[sp - 1]) ? 0 : 1);
                    continue;
                case Op::Neg:
                    negate(st[sp - 1]);
                    continue;
                case Op::Plus:
                    continue;
                case Op::JumpIfFalse:
                case Op::JumpIfTrue:
                    chainJump(n, st, sp, pc);
                    continue;
                case Op::Bool:
                    st[sp - 1] = intValue(truth(st[sp - 1]) ? 1 : 0);
                    continue;
                case Op::RightFuncConst:
                    s = rightCallConstantRow(code, steps, pc, st[sp - 1]);
                    break;
                case Op::FuncCompare:
                    s = callCompareStep(n, st, sp, pc);
                    break;
                case Op::RightInt:
                case Op::RightDouble:
                    s = rightConstantStep(code, steps, pc, st[sp - 1]);
                    break;
                default:
                    s = operatorStep(n.op, st, sp);
                    break;
            }
            if (s != Step::Ok)
                return s;
        }
        *out = st[0];
        return Step::Ok;
    }

    // Tcl reads the substituted text whole before it evaluates any of it:
    // a glued word it cannot read fails the script, whatever the operators
    // around it would skip.
    Step readGluedWords() {
        boundCompounds();
        for (size_t i = 0; i < prog_.compounds.size(); i++) {
            const Ins* v = compoundValue(i);
            if (v == nullptr)
                return Step::Declined;
            if (v->op == Op::Error)
                return Step::Error;
        }
        return Step::Ok;
    }

    // The value stack, and the functions' values and big integers of this
    // host, fresh for its steps.
    Value* startSteps() {
        prog_.stack.resize(prog_.maxStack);
        prog_.funcValues.resize(prog_.funcs.size());
        prog_.funcKnown.assign(prog_.funcs.size(), 0);
        prog_.bigs.reset();
        lastFunc_ = SIZE_MAX;
        lastEffect_ = -1;
        return prog_.stack.data();
    }

    // Glued word i's constant for this host's results, which
    // readGluedWords() has read.
    Value gluedWordValue(size_t i) {
        const Ins& v = *compoundValue(i);
        return v.op == Op::Int      ? intValue(v.i)
               : v.op == Op::Double ? doubleValue(v.d)
                                    : bigValue(prog_.bigConsts[static_cast<size_t>(v.i)].get());
    }

    // The value on top kept in place i.  A scratch big integer is changed
    // in place by the next product or quotient: the kept one is copied
    // first.
    void save(size_t i, const Value& v) {
        if (v.kind == Kind::Big)
            const_cast<Big*>(v.b)->scratch = false;
        prog_.saved[i] = v;
    }

    // A call's value pushed, and the jump joined to it.
    Step callStep(const Ins& n, Value* st, size_t& sp, size_t& pc) {
        const Step s = function(static_cast<size_t>(n.i), &st[sp]);
        if (s != Step::Ok)
            return s;
        sp++;
        if (n.jump != Op::Int)
            jump(n, st, sp, pc);
        return Step::Ok;
    }

    // The operator of step pc with a call as its right operand, on the
    // value on top, x; on a double, with the steps after it that keep it
    // one (doubleRow()).
    Step rightCallStep(const Ins* code, size_t steps, size_t& pc, Value& x) {
        const Ins& n = code[pc];
        if (x.kind == Kind::Double) {
            Step s = Step::Ok;
            if (doubleRow(code, steps, pc, x, &s))
                return s;
        }
        Value y;
        const Step s = function(static_cast<size_t>(n.i), &y);
        if (s != Step::Ok)
            return s;
        return operate(n.bin, x, y) ? Step::Ok : Step::Error;
    }

    // x made its negative: an integer's beyond 64 bits is a big one.
    void negate(Value& x) {
        if (x.kind == Kind::Double) {
            x = doubleValue(-x.d);
        } else if (x.kind == Kind::Int && x.i != INT64_MIN) {
            x = intValue(-x.i);
        } else {
            const mp_int& a = asBig(x, 0);
            Big& r = prog_.bigs.fresh();
            need(mp_neg(&a, &r.m));
            x = normal(r);
        }
    }

    // A jump of "&&" or "||" on the value it pops: taken, the value's truth
    // as 0 or 1 is pushed again and the run goes on at the target.
    static void chainJump(const Ins& n, Value* st, size_t& sp, size_t& pc) {
        const bool t = truth(st[--sp]);
        if (t == (n.op == Op::JumpIfTrue)) {
            st[sp++] = intValue(t ? 1 : 0);
            pc = static_cast<size_t>(n.i) - 1;
        }
    }

    // A row of RightFuncConst steps from pc on, as chains of comparisons
    // make, done one after the other on a value held here, which the value
    // on top (top) then takes; pc moves to the row's last step.
    Step rightCallConstantRow(const Ins* code, size_t steps, size_t& pc, Value& top) {
        Value x = top;
        for (;;) {
            const Step s = functionConstant(code[pc], x);
            if (s != Step::Ok)
                return s;
            if (pc + 1 == steps || code[pc + 1].op != Op::RightFuncConst)
                break;
            pc++;
        }
        top = x;
        return Step::Ok;
    }

    // A call compared with a constant, pushed as 0 or 1, and the jump
    // joined to it.
    Step callCompareStep(const Ins& n, Value* st, size_t& sp, size_t& pc) {
        Value& x = st[sp];
        const Step s = function(static_cast<size_t>(n.i), &x);
        if (s != Step::Ok)
            return s;
        sp++;
        if (x.kind == Kind::Double && (!n.kInt || n.exact))
            x = intValue(holds(n.bin, (x.d > n.d) - (x.d < n.d)) ? 1 : 0);
        else if (!operate(n.bin, x, n.kInt ? intValue(n.k) : doubleValue(n.d)))
            return Step::Error;
        if (n.jump != Op::Int)
            jump(n, st, sp, pc);
        return Step::Ok;
    }

    // The operator of step pc with a constant as its right operand, on the
    // value on top, x; on a double, with the steps after it that keep it
    // one (doubleRow()).
    Step rightConstantStep(const Ins* code, size_t steps, size_t& pc, Value& x) {
        const Ins& n = code[pc];
        if (isComparison(n.bin) && x.kind == Kind::Double && (n.op == Op::RightDouble || n.exact)) {
            x = intValue(holds(n.bin, (x.d > n.d) - (x.d < n.d)) ? 1 : 0);
            return Step::Ok;
        }
        if (x.kind == Kind::Double) {
            Step s = Step::Ok;
            if (doubleRow(code, steps, pc, x, &s))
                return s;
        }
        return operate(n.bin, x, n.op == Op::RightInt ? intValue(n.i) : doubleValue(n.d))
                   ? Step::Ok
                   : Step::Error;
    }

    // A binary operator on the two values on top, which leaves one.  The
    // right operand is read where it lies: a copy loads both its words at
    // once, which the processor cannot take from the two stores that wrote
    // them, and waits for them to retire.
    Step operatorStep(Op op, Value* st, size_t& sp) {
        --sp;
        Value& x = st[sp - 1];
        const Value& y = st[sp];
        // Comparisons of two plain numbers of one kind, the most frequent,
        // in place.
        if (isComparison(op) && x.kind == y.kind && x.kind != Kind::Big) {
            const int o =
                x.kind == Kind::Int ? (x.i > y.i) - (x.i < y.i) : (x.d > y.d) - (x.d < y.d);
            x = intValue(holds(op, o) ? 1 : 0);
            return Step::Ok;
        }
        return operate(op, x, y) ? Step::Ok : Step::Error;
    }

    // The jump joined to step n, on the value on top: taken, it leaves the
    // value's truth as 0 or 1 and goes to the target; else the value is
    // popped and the steps joined are passed.
    static void jump(const Ins& n, Value* st, size_t& sp, size_t& pc) {
        const bool t = truth(st[sp - 1]);
        if (t == (n.jump == Op::JumpIfTrue)) {
            st[sp - 1] = intValue(t ? 1 : 0);
            pc = static_cast<size_t>(n.target) - 1;
        } else {
            --sp;
            pc += static_cast<size_t>(n.skip);
        }
    }

    // Steps with a right operand of their own on a double, done one after
    // the other as long as the value stays a double, which then stays in a
    // register: as plain() and binary() do them.  pc moves to the last step
    // done, x takes the value; false when no step was done.  *s is the
    // error of a step that fails.
    bool doubleRow(const Ins* code, size_t steps, size_t& pc, Value& x, Step* s) {
        double v = x.d;
        size_t k = pc;
        for (; k < steps; k++) {
            const Ins& n = code[k];
            double b;
            if (n.op == Op::RightInt && (n.exact || !isComparison(n.bin))) {
                b = static_cast<double>(n.i);
            } else if (n.op == Op::RightDouble) {
                b = n.d;
            } else if (n.op == Op::RightFunc) {
                Value y;
                *s = function(static_cast<size_t>(n.i), &y);
                if (*s == Step::Ok && isComparison(n.bin)) {
                    const int o = y.kind == Kind::Double ? (v < y.d   ? -1
                                                            : v > y.d ? 1
                                                                      : 0)
                                                         : -intDoubleOrder(y.i, v);
                    x = intValue(holds(n.bin, o) ? 1 : 0);
                    pc = k;
                    return true;
                }
                if (*s != Step::Ok) {
                    pc = k;
                    return true;
                }
                b = y.kind == Kind::Double ? y.d : static_cast<double>(y.i);
            } else {
                break;
            }
            if (isComparison(n.bin)) {
                x = intValue(holds(n.bin, v < b ? -1 : v > b ? 1 : 0) ? 1 : 0);
                pc = k;
                return true;
            }
            const Op o = n.bin;
            if (o != Op::Add && o != Op::Sub && o != Op::Mul && o != Op::Div) {
                *s = Step::Error;  // a double under "|" or "&"
                pc = k;
                return true;
            }
            const double r = o == Op::Add   ? v + b
                             : o == Op::Sub ? v - b
                             : o == Op::Mul ? v * b
                                            : v / b;
            if (std::isnan(r)) {
                *s = Step::Error;
                pc = k;
                return true;
            }
            v = r;
        }
        if (k == pc)
            return false;
        x = doubleValue(v);
        pc = k - 1;
        return true;
    }

    // A RightFuncConst step on x.
    Step functionConstant(const Ins& n, Value& x) {
        Value y;
        const Step s = function(static_cast<size_t>(n.i), &y);
        if (s != Step::Ok)
            return s;
        if (y.kind == Kind::Double && isComparison(n.bin)) {
            // A double plus or minus a finite constant is never NaN; an
            // integer of at most 53 bits converts to a double exactly, and
            // Tcl then compares as doubles.
            const double b = n.inner == Op::Add ? y.d + n.d : y.d - n.d;
            const int64_t two53 = int64_t{1} << 53;
            double a;
            if (x.kind == Kind::Double)
                a = x.d;
            else if (x.kind == Kind::Int && x.i <= two53 && x.i >= -two53)
                a = static_cast<double>(x.i);
            else
                return operate(n.bin, x, doubleValue(b)) ? Step::Ok : Step::Error;
            x = intValue(holds(n.bin, a < b ? -1 : a > b ? 1 : 0) ? 1 : 0);
            return Step::Ok;
        }
        if (!operate(n.inner, y, n.kInt ? intValue(n.k) : doubleValue(n.d)) ||
            !operate(n.bin, x, y))
            return Step::Error;
        return Step::Ok;
    }

    // x op y in x's place; false for Tcl's error.
    bool operate(Op op, Value& x, const Value& y) {
        if (x.kind != Kind::Big && y.kind != Kind::Big && plain(op, x, y, &x))
            return true;
        return binary(op, x, y, &x) == Step::Ok;
    }

    // The result of a host whose values the tree knows, making the calls
    // and repeats the program would make; Step::Declined when the tree has
    // no branch for a value (the calls made so far are made again by the
    // run, with the same end state).
    Step recall(int* result) {
        const std::vector<MemoNode>& tree = prog_.memoTree;
        if (tree.empty() || !tree[0].set)
            return Step::Declined;
        size_t at = 0;
        for (;;) {
            const MemoNode& n = tree[at];
            for (uint32_t r : n.repeats)
                prog_.funcs[r].repeat(prog_.funcs[r].data);
            if (n.call < 0) {
                *result = n.result;
                return Step::Ok;
            }
            Value v;
            const Step s = call(prog_.funcs[static_cast<size_t>(n.call)], &v);
            if (s == Step::Declined)
                return s;
            const Kind kind = s == Step::Ok ? v.kind : Kind::Big;
            const uint64_t bits = s == Step::Ok ? bitsOf(v) : 0;
            size_t next = 0;
            for (const MemoNode::Edge& e : n.edges)
                if (e.kind == kind && e.bits == bits)
                    next = e.to;
            if (next == 0)
                return Step::Declined;
            at = next;
        }
    }

    // Keeps the run just made in the tree, as far as its bounds allow.
    void remember(int result) {
        std::vector<MemoNode>& tree = prog_.memoTree;
        if (tree.empty())
            tree.emplace_back();
        size_t at = 0;
        size_t k = 0;
        const std::vector<MemoEvent>& t = prog_.trace;
        for (;;) {
            const size_t from = k;
            while (k < t.size() && t[k].repeat)
                k++;
            MemoNode& n = tree[at];
            const int32_t call = k < t.size() ? static_cast<int32_t>(t[k].slot) : -1;
            if (!n.set) {
                for (size_t r = from; r < k; r++)
                    n.repeats.push_back(t[r].slot);
                n.call = call;
                n.result = result;
                n.set = true;
            } else if (n.call != call || n.repeats.size() != k - from) {
                return;  // not the same program: never the case
            }
            if (call < 0)
                return;
            const MemoEvent& e = t[k++];
            size_t next = 0;
            for (const MemoNode::Edge& edge : n.edges)
                if (edge.kind == e.kind && edge.bits == e.bits)
                    next = edge.to;
            if (next == 0) {
                if (tree.size() >= kMemoNodes || n.edges.size() >= kMemoEdges)
                    return;
                next = tree.size();
                n.edges.push_back({e.kind, e.bits, static_cast<uint32_t>(next)});
                tree.emplace_back();  // n is not used past this point
            }
            at = next;
        }
    }

  private:
    // The value of the function in slot, called once per host; every later
    // use does its effects again with its repeat, unless the state already
    // holds them: right after the function's own call or repeat, or another
    // of the same effects.
    Step function(size_t slot, Value* out) {
        const tclMathFunc& f = prog_.funcs[slot];
        const bool sameEffect = slot == lastFunc_ || (f.effect >= 0 && f.effect == lastEffect_);
        lastFunc_ = slot;
        lastEffect_ = f.effect;
        if (prog_.funcKnown[slot]) {
            if (!sameEffect) {
                f.repeat(f.data);
                if (prog_.recording)
                    prog_.trace.push_back({true, static_cast<uint32_t>(slot), Kind::Int, 0});
            }
            *out = prog_.funcValues[slot];
            return Step::Ok;
        }
        const Step s = call(f, out);
        if (prog_.recording && s != Step::Declined)
            prog_.trace.push_back({false, static_cast<uint32_t>(slot),
                                   s == Step::Ok ? out->kind : Kind::Big,
                                   s == Step::Ok ? bitsOf(*out) : 0});
        if (s != Step::Ok)
            return s;
        if (f.repeat != nullptr) {
            prog_.funcValues[slot] = *out;
            prog_.funcKnown[slot] = 1;
        }
        return Step::Ok;
    }

    static uint64_t bitsOf(const Value& v) {
        uint64_t b = 0;
        if (v.kind == Kind::Double)
            memcpy(&b, &v.d, sizeof b);
        else
            b = static_cast<uint64_t>(v.i);
        return b;
    }

    // A row of comparisons of one command: its effects once, then the
    // host's text looked up among the "eq" and "ne" values' texts and
    // ordered against the others', as the procedure does (a value whose
    // text is "any" is true).
    Step group(const tclFastGroup& g) {
        const tclCommand& cmd = prog_.cmds[g.members[0]].cmd;
        const char* text = nullptr;
        const int r = cmd.subject(cmd.data, &text);
        if (r < 0)
            return Step::Error;
        if (r == 0 && text == nullptr)
            return Step::Declined;
        if (r == 1) {
            if (knownClass(UINT64_MAX))
                return Step::Ok;
            for (size_t m : g.members)
                prog_.cmdResults[m] = 1;
            return Step::Ok;
        }
        if (!g.known) {
            g.byText.clear();
            g.texts.assign(g.members.size(), std::string());
            g.anyText.assign(g.members.size(), 0);
            for (size_t k = 0; k < g.members.size(); k++) {
                g.texts[k] = cmd.canon(cmd.data, prog_.cmds[g.members[k]].argv[2]);
                g.anyText[k] = g.texts[k] == "any";
            }
            for (size_t k = 0; k < g.members.size(); k++)
                if (g.ops[k] == TextOp::Eq || g.ops[k] == TextOp::Ne)
                    g.byText[g.texts[k]].push_back(k);
            g.ordered.clear();
            for (size_t k = 0; k < g.members.size(); k++)
                if (g.ops[k] != TextOp::Eq && g.ops[k] != TextOp::Ne && !g.anyText[k])
                    g.ordered.push_back(g.texts[k]);
            const auto before = [](const std::string& a, const std::string& b) {
                return strcmp(a.c_str(), b.c_str()) < 0;
            };
            std::sort(g.ordered.begin(), g.ordered.end(), before);
            g.ordered.erase(std::unique(g.ordered.begin(), g.ordered.end(),
                                        [](const std::string& a, const std::string& b) {
                                            return strcmp(a.c_str(), b.c_str()) == 0;
                                        }),
                            g.ordered.end());
            g.rankOf.assign(g.members.size(), 0);
            for (size_t k = 0; k < g.members.size(); k++)
                g.rankOf[k] = static_cast<uint32_t>(
                    std::lower_bound(g.ordered.begin(), g.ordered.end(), g.texts[k], before) -
                    g.ordered.begin());
            g.known = true;
        }
        // The host's text lies after the ordered texts below lower and
        // before those from upper on; it equals those between.
        size_t lower = 0, upper = 0;
        if (!g.ordered.empty()) {
            const auto first = g.ordered.begin();
            lower = static_cast<size_t>(std::lower_bound(first, g.ordered.end(), text,
                                                         [](const std::string& a, const char* t) {
                                                             return strcmp(a.c_str(), t) < 0;
                                                         }) -
                                        first);
            upper = static_cast<size_t>(
                std::upper_bound(
                    first + static_cast<std::ptrdiff_t>(lower), g.ordered.end(), text,
                    [](const char* t, const std::string& a) { return strcmp(t, a.c_str()) < 0; }) -
                first);
        }
        // The texts equal to the host's, by the first member compared
        // with them ("eq" and "ne" only).
        const auto it = g.byText.empty() ? g.byText.end() : g.byText.find(text);
        const uint64_t same = it != g.byText.end() ? it->second[0] + 1 : 0;
        if (knownClass(static_cast<uint64_t>(lower) << 42 | static_cast<uint64_t>(upper) << 21 |
                       same))
            return Step::Ok;
        for (size_t k = 0; k < g.members.size(); k++) {
            const TextOp op = g.ops[k];
            bool result = op == TextOp::Ne;
            if (g.anyText[k]) {
                result = true;
            } else if (op != TextOp::Eq && op != TextOp::Ne) {
                const size_t r = g.rankOf[k];
                const int c = r < lower ? 1 : r >= upper ? -1 : 0;
                result = op == TextOp::Lt   ? c < 0
                         : op == TextOp::Gt ? c > 0
                         : op == TextOp::Le ? c <= 0
                                            : c >= 0;
            }
            prog_.cmdResults[g.members[k]] = result ? 1 : 0;
        }
        if (it != g.byText.end())
            for (size_t k : it->second)
                if (!g.anyText[k])
                    prog_.cmdResults[g.members[k]] = g.ops[k] == TextOp::Eq ? 1 : 0;
        return Step::Ok;
    }

    // With a program decided by its row's answers: the host's class, and
    // whether the result of that class is known already.  Every member's
    // answer follows from the place of the host's text among the ordered
    // texts (lower and upper, at most the members' count each) and from
    // which "eq"/"ne" text it equals, if any.
    bool knownClass(uint64_t key) {
        if (!prog_.byClass)
            return false;
        prog_.hostClass = key;
        prog_.classSet = true;
        const auto c = prog_.classResults.find(key);
        if (c == prog_.classResults.end())
            return false;
        prog_.classKnown = true;
        prog_.classAnswer = c->second;
        return true;
    }

    // A math function as Tcl's wrapper of old-style functions calls it:
    // errno cleared first; a failure is Tcl's error, and so is a NaN or an
    // errno other than a range error at zero or infinity.
    Step call(const tclMathFunc& f, Value* out) {
        if (f.direct != nullptr) {
            long v = 0;
            if (f.direct(f.data, &v) < 0)
                return Step::Error;
            *out = intValue(v);
            return Step::Ok;
        }
        Tcl_Value args[1] = {};
        Tcl_Value r = {};
        errno = 0;
        if (f.proc(f.data, interp_, args, &r) != TCL_OK)
            return Step::Error;
        if (r.type == TCL_INT) {
            *out = intValue(r.intValue);
            return Step::Ok;
        }
        if (r.type == TCL_WIDE_INT) {
            *out = intValue(r.wideValue);
            return Step::Ok;
        }
        if (r.type != TCL_DOUBLE)
            return Step::Declined;
        const double d = r.doubleValue;
        if (std::isnan(d))
            return Step::Error;
        if (errno != 0 && !(errno == ERANGE && (d == 0.0 || std::isinf(d))))
            return Step::Error;
        *out = doubleValue(d);
        return Step::Ok;
    }

    // Tcl's order of two numbers.
    int order(const Value& x, const Value& y) {
        if (x.kind == Kind::Int && y.kind == Kind::Int)
            return x.i < y.i ? -1 : x.i > y.i ? 1 : 0;
        if (x.kind == Kind::Double && y.kind == Kind::Double)
            return x.d < y.d ? -1 : x.d > y.d ? 1 : 0;
        if (x.kind == Kind::Int && y.kind == Kind::Double)
            return intDoubleOrder(x.i, y.d);
        if (x.kind == Kind::Double && y.kind == Kind::Int)
            return -intDoubleOrder(y.i, x.d);
        if (x.kind == Kind::Big && y.kind == Kind::Double)
            return bigDoubleOrder(*x.b, y.d);
        if (x.kind == Kind::Double && y.kind == Kind::Big)
            return -bigDoubleOrder(*y.b, x.d);
        // A big integer lies beyond every 64-bit one.
        if (x.kind == Kind::Int)
            return y.b->m.sign == MP_NEG ? 1 : -1;
        if (y.kind == Kind::Int)
            return x.b->m.sign == MP_NEG ? -1 : 1;
        return bigOrder(*x.b, *y.b);
    }

    // Comparisons and arithmetic of plain numbers, as binary() gives them,
    // without its calls: false when binary() must answer (a result beyond
    // 64 bits, an error, a bitwise operator).
    static bool plain(Op op, const Value& x, const Value& y, Value* out) {
        const bool ints = x.kind == Kind::Int && y.kind == Kind::Int;
        if (isComparison(op)) {
            int o;
            if (ints)
                o = x.i < y.i ? -1 : x.i > y.i ? 1 : 0;
            else if (x.kind == Kind::Double && y.kind == Kind::Double)
                o = x.d < y.d ? -1 : x.d > y.d ? 1 : 0;
            else if (x.kind == Kind::Int)
                o = intDoubleOrder(x.i, y.d);
            else
                o = -intDoubleOrder(y.i, x.d);
            *out = intValue(holds(op, o) ? 1 : 0);
            return true;
        }
        if (!ints) {
            if (op != Op::Add && op != Op::Sub && op != Op::Mul && op != Op::Div)
                return false;
            const double a = x.kind == Kind::Int ? static_cast<double>(x.i) : x.d;
            const double b = y.kind == Kind::Int ? static_cast<double>(y.i) : y.d;
            const double r = op == Op::Add   ? a + b
                             : op == Op::Sub ? a - b
                             : op == Op::Mul ? a * b
                                             : a / b;
            if (std::isnan(r))
                return false;
            *out = doubleValue(r);
            return true;
        }
        int64_t r = 0;
        switch (op) {
            case Op::Add:
                if (__builtin_add_overflow(x.i, y.i, &r))
                    return false;
                break;
            case Op::Sub:
                if (__builtin_sub_overflow(x.i, y.i, &r))
                    return false;
                break;
            case Op::Mul:
                if (__builtin_mul_overflow(x.i, y.i, &r))
                    return false;
                break;
            case Op::Div:
                if (y.i == 0 || (x.i == INT64_MIN && y.i == -1))
                    return false;
                r = x.i / y.i;
                if (x.i % y.i != 0 && ((x.i < 0) != (y.i < 0)))
                    r--;
                break;
            default:
                return false;
        }
        *out = intValue(r);
        return true;
    }

    // Whether comparison op holds for numbers in order o.
    // A table: rows in the order of Op's comparisons, columns less, equal,
    // greater.
    static bool holds(Op op, int o) {
        static const bool kHolds[6][3] = {{false, true, false}, {true, false, true},
                                          {true, false, false}, {false, false, true},
                                          {true, true, false},  {false, true, true}};
        return kHolds[static_cast<int>(op) - static_cast<int>(Op::Eq)][(o > 0) - (o < 0) + 1];
    }

  public:
    Step binary(Op op, const Value& x, const Value& y, Value* out) {
        switch (op) {
            case Op::Eq:
            case Op::Ne:
            case Op::Lt:
            case Op::Gt:
            case Op::Le:
            case Op::Ge:
                *out = intValue(holds(op, order(x, y)) ? 1 : 0);
                return Step::Ok;
            case Op::BitOr:
            case Op::BitAnd:
                // Tcl refuses a floating-point operand of a bitwise operator.
                if (x.kind == Kind::Double || y.kind == Kind::Double)
                    return Step::Error;
                if (x.kind == Kind::Int && y.kind == Kind::Int) {
                    *out = intValue(op == Op::BitOr ? (x.i | y.i) : (x.i & y.i));
                    return Step::Ok;
                }
                *out = bitwise(op, x, y);
                return Step::Ok;
            case Op::Shr:
                return shiftRight(x, y, out);
            default:
                return arithmetic(op, x, y, out);
        }
    }

  private:
    // x >> y as Tcl shifts: integers only, a negative count refused, the
    // result rounded towards minus infinity (so a count past the value's
    // bits leaves 0 or -1).
    Step shiftRight(const Value& x, const Value& y, Value* out) {
        if (x.kind == Kind::Double || y.kind == Kind::Double)
            return Step::Error;
        const bool countNegative = y.kind == Kind::Int ? y.i < 0 : asBig(y, 1).sign == MP_NEG;
        if (countNegative)
            return Step::Error;
        const bool negative = x.kind == Kind::Int ? x.i < 0 : asBig(x, 0).sign == MP_NEG;
        if (y.kind == Kind::Big || (x.kind == Kind::Int && y.i >= 64) || y.i > INT32_MAX) {
            *out = intValue(negative ? -1 : 0);
            return Step::Ok;
        }
        if (x.kind == Kind::Int) {
            *out = intValue(x.i >> y.i);
            return Step::Ok;
        }
        const mp_int& a = asBig(x, 0);
        Big& q = prog_.bigs.fresh();
        mp_int& rest = spare(1);
        need(mp_div_2d(&a, static_cast<int>(y.i), &q.m, &rest));
        if (negative && !mp_iszero(&rest))
            need(mp_sub_d(&q.m, 1, &q.m));
        *out = normal(q);
        return Step::Ok;
    }

    // Infinite two's complement, as Tcl defines "|" and "&" on big integers.
    Value bitwise(Op op, const Value& x, const Value& y) {
        const mp_int& a = asBig(x, 0);
        const mp_int& b = asBig(y, 1);
        Big& r = prog_.bigs.fresh();
        need(op == Op::BitOr ? mp_or(&a, &b, &r.m) : mp_and(&a, &b, &r.m));
        return normal(r);
    }

    // Integers are exact, as in Tcl: a result beyond 64 bits is a big
    // integer.  An integer division by zero and a NaN are Tcl's errors; a
    // floating-point division by zero is an infinity.
    Step arithmetic(Op op, const Value& x, const Value& y, Value* out) {
        if (x.kind == Kind::Double || y.kind == Kind::Double) {
            const double a = asDouble(x), b = asDouble(y);
            const double r = op == Op::Add   ? a + b
                             : op == Op::Sub ? a - b
                             : op == Op::Mul ? a * b
                                             : a / b;
            if (std::isnan(r))
                return Step::Error;
            *out = doubleValue(r);
            return Step::Ok;
        }
        if (x.kind == Kind::Int && y.kind == Kind::Int) {
            int64_t r = 0;
            bool over = false;
            switch (op) {
                case Op::Add:
                    over = __builtin_add_overflow(x.i, y.i, &r);
                    break;
                case Op::Sub:
                    over = __builtin_sub_overflow(x.i, y.i, &r);
                    break;
                case Op::Mul:
                    over = __builtin_mul_overflow(x.i, y.i, &r);
                    break;
                default:  // Div
                    if (y.i == 0)
                        return Step::Error;
                    if (x.i == INT64_MIN && y.i == -1) {
                        over = true;
                        break;
                    }
                    r = x.i / y.i;
                    if (x.i % y.i != 0 && ((x.i < 0) != (y.i < 0)))
                        r--;
                    break;
            }
            if (!over) {
                *out = intValue(r);
                return Step::Ok;
            }
        }
        if (op == Op::Div && y.kind == Kind::Int && y.i == 0)
            return Step::Error;
        if (op == Op::Mul &&
            ((x.kind == Kind::Int && x.i == 0) || (y.kind == Kind::Int && y.i == 0))) {
            *out = intValue(0);
            return Step::Ok;
        }
        // A big integer times or divided by a 64-bit one, in place: a long
        // product costs one pass over the digits per few factors.
        if (x.kind == Kind::Big && y.kind == Kind::Int &&
            (op == Op::Mul ||
             (op == Op::Div && y.i > 0 && static_cast<uint64_t>(y.i) <= kSmallDivisor))) {
            Big& r = ownCopy(*x.b);
            const uint64_t m =
                y.i < 0 ? 0 - static_cast<uint64_t>(y.i) : static_cast<uint64_t>(y.i);
            uint64_t p = 0;
            if (op == Op::Div) {
                if (static_cast<uint64_t>(r.pdiv) * m > kSmallDivisor)
                    settled(r);
                r.pdiv = static_cast<uint32_t>(r.pdiv * m);
            } else {
                // A sign changed under a waiting divisor would round the
                // other way.
                if (r.pdiv != 1 || __builtin_mul_overflow(r.pend, m, &p)) {
                    settled(r);
                    p = m;
                }
                r.pend = p;
                if (y.i < 0)
                    need(mp_neg(&r.m, &r.m));
            }
            *out = normal(r);
            return Step::Ok;
        }
        if (op == Op::Mul && x.kind == Kind::Int && y.kind == Kind::Big)
            return arithmetic(op, y, x, out);
        const mp_int& a = asBig(x, 0);
        const mp_int& b = asBig(y, 1);
        Big& r = prog_.bigs.fresh();
        switch (op) {
            case Op::Add:
                need(mp_add(&a, &b, &r.m));
                break;
            case Op::Sub:
                need(mp_sub(&a, &b, &r.m));
                break;
            case Op::Mul:
                need(mp_mul(&a, &b, &r.m));
                break;
            default: {  // Div: towards minus infinity
                mp_int& rem = spare(2);
                need(mp_div(&a, &b, &r.m, &rem));
                if (rem.used != 0 && rem.sign != b.sign)
                    need(mp_sub_d(&r.m, 1, &r.m));
                break;
            }
        }
        *out = normal(r);
        return Step::Ok;
    }

    // The value itself when it is the evaluation's own, else a copy.
    Big& ownCopy(const Big& b) {
        if (b.scratch)
            return const_cast<Big&>(b);
        Big& r = prog_.bigs.fresh();
        need(mp_copy(&b.m, &r.m));
        r.pend = b.pend;
        r.pdiv = b.pdiv;
        return r;
    }

    const tclFastProgram& prog_;
    Tcl_Interp* interp_;
    size_t lastFunc_ = SIZE_MAX;  // the function whose effects were done last
    int lastEffect_ = -1;         // and their kind
};

}  // namespace

Step operateOnConstants(const tclFastProgram& prog, Op op, const Value& x, const Value& y,
                        Value* out) {
    return Runner(prog, nullptr).binary(op, x, y, out);
}

}  // namespace tclfast

void tclFastNewRequest(const tclFastProgram& program) {
    for (const tclFastGroup& g : program.groups)
        g.known = false;
    for (const tclFastCommand& c : program.cmds)
        c.kept = 0;
    program.classResults.clear();
}

int tclFastRun(const tclFastProgram& program, Tcl_Interp* interp) {
    using namespace tclfast;
    if (program.alwaysError)
        return TCL_FAST_ERROR;
    Runner r(program, interp);
    Value v = intValue(0);
    // Hosts whose values are seldom seen before are judged without the
    // tree.
    const bool memo =
        program.memo && (program.memoMisses < 64 || program.memoHits >= program.memoMisses / 8);
    program.recording = memo;
    if (memo) {
        int known = 0;
        if (r.recall(&known) == Step::Ok) {
            program.memoHits++;
            return known;
        }
        program.memoMisses++;
        program.trace.clear();
    }
    program.classSet = false;
    program.classKnown = false;
    Step s = r.commands();
    if (s == Step::Ok && program.classKnown)
        return program.classAnswer;
    if (s == Step::Ok)
        s = r.run(&v);
    if (s == Step::Declined)
        return TCL_FAST_DECLINED;
    const int result = s == Step::Error                  ? TCL_FAST_ERROR
                       : v.kind == Kind::Int && v.i == 0 ? TCL_FAST_FALSE
                                                         : TCL_FAST_TRUE;
    if (memo)
        r.remember(result);
    // At most every place among 512 bytes' texts: the bound only guards.
    if (program.classSet && program.classResults.size() < 4096)
        program.classResults.emplace(program.hostClass, result);
    return result;
}
