// The direct evaluator's second stage: the tokens parsed by Tcl's
// precedence and written as a flat program on a value stack, steps joined
// where one step can do the work of several (a constant or a call as the
// right operand, a comparison after a call, a jump after a value, repeated
// operands), constants folded where Tcl's arithmetic gives a plain number.
// Then the program's tables for the run: the commands' argument vectors,
// rows of comparisons of one command, and whether results are kept.  A
// script nested deeper than the caller's stack can follow is compiled on a
// thread of its own.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include <pthread.h>
#include <signal.h>

#include "base/roq/place/tclexprpriv.h"

namespace tclfast {

namespace {

// Nesting of parentheses the compiler follows on the caller's stack, more
// than a requirement of 512 bytes can hold.  A deeper script (a long
// requirement can nest some 4,000 deep) is compiled on a thread of its own
// whose stack is sized by the nesting; on either, the compiler stops short
// of the stack's end (kStackMargin) and the script is left to Tcl.
const int kMaxNesting = 300;
const size_t kStackMargin = 256 * 1024;
const size_t kStackPerLevel = 64 * 1024;
const size_t kMaxCompileStack = size_t{512} << 20;

bool isConstant(const Ins& n) {
    return n.op == Op::Int || n.op == Op::Double;
}
// Steps whose value is always the integer 0 or 1 (a command's is).
bool givesBool(const Ins& n) {
    return isComparison(n.op) || n.op == Op::Not || n.op == Op::Bool || n.op == Op::Cmd ||
           n.op == Op::FuncCompare ||
           ((n.op == Op::RightInt || n.op == Op::RightDouble || n.op == Op::RightFunc ||
             n.op == Op::RightFuncConst) &&
            isComparison(n.bin));
}

// An operator on constant operands (y null for a prefix operator), when
// Tcl's arithmetic gives a plain number: the program holds the result.  An
// error or a big integer is left to the run.
bool foldConstants(tclFastProgram& prog, Op op, const Ins& x, const Ins* y, Ins* out);

// Reads the script into tokens, then parses them by Tcl's precedence
// (lowest first: ||, &&, |, &, == !=, < > <= >=, >>, + -, * /, unary) and
// writes the program as it goes.  Every binary level and every row of
// prefix operators is a loop, so only parentheses recurse, and they are
// counted.
class Compiler {
  public:
    Compiler(const tclMathFuncs& funcs, const tclCommands& commands, tclFastProgram& prog)
        : funcs_(funcs), commands_(commands), prog_(prog) {}

    // The text's tokens (tclexpr_parse.cc); false for a text left to Tcl.
    bool read(const char* text) {
        return readTokens(text, funcs_, commands_, prog_, &tokens_, &badLiteral_);
    }

    bool parse() {
        pos_ = 0;
        if (!orExpr() || tokens_[pos_].kind != Tok::End)
            return false;
        prog_.maxStack = maxStack_;
        prog_.alwaysError = badLiteral_;
        threadJumps();
        joinJumps();
        return true;
    }

  private:
    // A taken jump of a chain lands on the next jump of its kind, which is
    // taken in turn with the same value: go straight to the last one, so
    // that "1||1||1..." costs one step, not two per term.  Targets lie
    // ahead, so every chain ends.
    void threadJumps() {
        std::vector<Ins>& code = prog_.code;
        for (size_t k = code.size(); k-- > 0;) {
            Ins& j = code[k];
            if (j.op != Op::JumpIfTrue && j.op != Op::JumpIfFalse)
                continue;
            const size_t to = static_cast<size_t>(j.i);
            if (to < code.size() && code[to].op == j.op)
                j.i = code[to].i;
        }
    }

    // A call or a command's value and the jump of a chain after it (with
    // the Bool between them that makes a call's value 0 or 1) are one
    // step: "a || b || ..." costs a step per operand.
    void joinJumps() {
        std::vector<Ins>& code = prog_.code;
        for (size_t k = 0; k < code.size(); k++) {
            Ins& f = code[k];
            if (f.op != Op::Func && f.op != Op::FuncCompare && f.op != Op::Cmd)
                continue;
            size_t j = k + 1;
            if (f.op == Op::Func && j < code.size() && code[j].op == Op::Bool)
                j++;
            if (j >= code.size() || (code[j].op != Op::JumpIfTrue && code[j].op != Op::JumpIfFalse))
                continue;
            f.jump = code[j].op;
            f.skip = static_cast<int>(j - k);
            f.target = code[j].i;
        }
    }

    // Appends a step, keeping the stack depth the program will need:
    // operands push one value, binary operators take two and leave one.
    size_t emit(Ins ins, int stackChange) {
        prog_.code.push_back(ins);
        depth_ += stackChange;
        if (depth_ > 0 && static_cast<size_t>(depth_) > maxStack_)
            maxStack_ = static_cast<size_t>(depth_);
        return prog_.code.size() - 1;
    }

    bool isOp(Op op) const { return tokens_[pos_].kind == Tok::Op && tokens_[pos_].op == op; }

    // a && b: a jump past b (leaving 0) when a is false, else b made 0 or 1.
    // a || b likewise with 1 when a is true.
    //
    // An operand that repeats the one before it exactly gives the same
    // value, and its calls leave the state as the first's did: "x && x" is
    // x made 0 or 1, so a row of one operand costs one.
    template <typename Next>
    bool logical(Op op, Next next) {
        size_t from = prog_.code.size();
        if (!(this->*next)())
            return false;
        size_t prevFrom = from, prevTo = prog_.code.size();
        while (isOp(op)) {
            pos_++;
            const size_t jump = emit(Ins(op == Op::And ? Op::JumpIfFalse : Op::JumpIfTrue), -1);
            from = prog_.code.size();
            if (!(this->*next)())
                return false;
            if (sameSteps(prevFrom, prevTo, from, prog_.code.size())) {
                prog_.code.resize(
                    jump);  // the operand and its jump, which leave the stack as it was
                if (!givesBool(prog_.code.back()))
                    emit(Ins(Op::Bool), 0);
                continue;
            }
            // The operand's steps end before the Bool that makes it 0 or 1,
            // when it needs one: an operand that already gives 0 or 1 ends
            // with its own last step ("!x && x" is not "!x").
            const bool madeBool = !givesBool(prog_.code.back());
            if (madeBool)
                emit(Ins(Op::Bool), 0);
            prog_.code[jump].i = static_cast<int64_t>(prog_.code.size());
            prevFrom = from;
            prevTo = prog_.code.size() - (madeBool ? 1 : 0);
        }
        return true;
    }

    // Whether two runs of steps are the same and free of jumps, and every
    // function they call may be repeated.
    bool sameSteps(size_t a, size_t aEnd, size_t b, size_t bEnd) const {
        const std::vector<Ins>& code = prog_.code;
        if (aEnd - a != bEnd - b || aEnd == a)
            return false;
        for (size_t k = 0; k < aEnd - a; k++) {
            const Ins& x = code[a + k];
            const Ins& y = code[b + k];
            if (x.op != y.op || x.i != y.i || memcmp(&x.d, &y.d, sizeof x.d) != 0 ||
                x.bin != y.bin || x.exact != y.exact || x.inner != y.inner || x.kInt != y.kInt ||
                x.k != y.k || x.op == Op::JumpIfFalse || x.op == Op::JumpIfTrue ||
                ((x.op == Op::Func || x.op == Op::RightFunc || x.op == Op::RightFuncConst ||
                  x.op == Op::FuncCompare) &&
                 prog_.funcs[static_cast<size_t>(x.i)].repeat == nullptr))
                return false;
        }
        return true;
    }

    template <typename Next>
    bool binary(std::initializer_list<Op> ops, Next next) {
        size_t prevFrom = prog_.code.size();
        if (!(this->*next)())
            return false;
        size_t prevTo = prog_.code.size();
        int64_t prevSaved = -1;  // where the operand's value is kept, once it is
        for (;;) {
            bool found = false;
            for (Op op : ops)
                if (isOp(op)) {
                    pos_++;
                    const size_t right = prog_.code.size();
                    if (!(this->*next)())
                        return false;
                    found = true;
                    const bool same = sameSteps(prevFrom, prevTo, right, prog_.code.size());
                    if (same && (op == Op::BitOr || op == Op::BitAnd)) {
                        sameBitwiseOperand(op, right);
                        break;
                    }
                    if (same && prevTo - prevFrom >= 2) {
                        prevSaved = sameOperand(prevTo, right, prevSaved);
                        emit(Ins(op), -1);
                        break;
                    }
                    prevFrom = right;
                    prevTo = prog_.code.size();
                    prevSaved = -1;
                    if (constantOperand(op, right) || functionOperand(op, right) ||
                        functionConstantOperand(op, right))
                        prevTo = prevFrom;  // no longer the operand's steps
                    else
                        emit(Ins(op), -1);
                    break;
                }
            if (!found)
                return true;
        }
    }

    // "x | x" is x for an integer and Tcl's error for a double, as "x | 0"
    // is, and "x & x" as "x & -1": a bitwise operand that repeats the one
    // before it (whose calls leave the state as the first's did, as in
    // logical()) is that constant, and a row of them one step, the value
    // being an integer after the first.
    void sameBitwiseOperand(Op op, size_t right) {
        std::vector<Ins>& code = prog_.code;
        code.resize(right);
        depth_--;
        Ins k(Op::RightInt);
        k.bin = op;
        k.i = op == Op::BitOr ? 0 : -1;
        k.d = static_cast<double>(k.i);
        k.exact = true;
        const Ins& last = code.back();
        if (last.op != k.op || last.bin != k.bin || last.i != k.i)
            emit(k, 0);
    }

    // A right operand that repeats the one before it (which ends at step
    // prevTo, the operator between them) has its value: the first's is kept
    // and pushed again.  The copy's calls would leave the state as the
    // first's did (see logical()).  No jump lands within or right after the
    // first, which has none (sameSteps), and every later one is the copy's.
    // A row of copies takes the value from the same place (kept, the
    // place; else -1).
    int64_t sameOperand(size_t prevTo, size_t right, int64_t kept) {
        std::vector<Ins>& code = prog_.code;
        code.resize(right);
        depth_--;
        if (kept < 0) {
            Ins save(Op::Save);
            save.i = kept = static_cast<int64_t>(prog_.saved.size());
            prog_.saved.emplace_back();
            code.insert(code.begin() + static_cast<std::ptrdiff_t>(prevTo), save);
        }
        Ins again(Op::Saved);
        again.i = kept;
        emit(again, 1);
        return kept;
    }

    // A right operand that is one function call: the call and the operator
    // become one step.
    bool functionOperand(Op op, size_t right) {
        std::vector<Ins>& code = prog_.code;
        if (code.size() != right + 1 || code[right].op != Op::Func)
            return false;
        code[right].op = Op::RightFunc;
        code[right].bin = op;
        depth_--;
        return true;
    }

    // A right operand that is a function call plus or minus a constant (a
    // call and a RightInt or RightDouble step): the three become one step.
    // No jump lands on the second step, which the call's value alone
    // reaches.
    bool functionConstantOperand(Op op, size_t right) {
        std::vector<Ins>& code = prog_.code;
        if (code.size() != right + 2 || code[right].op != Op::Func)
            return false;
        const Ins c = code[right + 1];
        if ((c.op != Op::RightInt && c.op != Op::RightDouble) ||
            (c.bin != Op::Add && c.bin != Op::Sub))
            return false;
        Ins& f = code[right];
        f.op = Op::RightFuncConst;
        f.bin = op;
        f.inner = c.bin;
        f.kInt = c.op == Op::RightInt;
        f.k = f.kInt ? c.i : 0;
        f.d = c.d;  // a RightInt's d is its integer as a double, as Tcl converts it
        code.pop_back();
        depth_--;
        return true;
    }

    // A right operand that is one constant (at step right): with a constant
    // left operand the two and the operator become their value; else the
    // constant and the operator become one step.  The last
    // step of an operand is its value, so a constant there is the whole
    // operand; a jump may land on the left constant's step, which then
    // starts the replacement, never on the right one.
    bool constantOperand(Op op, size_t right) {
        std::vector<Ins>& code = prog_.code;
        if (code.size() != right + 1 || !isConstant(code[right]))
            return false;
        Ins folded;
        if (isConstant(code[right - 1]) &&
            foldConstants(prog_, op, code[right - 1], &code[right], &folded)) {
            code.resize(right);
            code.back() = folded;
            depth_--;
            return true;
        }
        const Ins c = code[right];
        Ins& k = code[right];
        k = Ins(c.op == Op::Int ? Op::RightInt : Op::RightDouble);
        k.bin = op;
        k.i = c.i;
        k.d = c.d;
        if (c.op == Op::Int) {
            // Tcl compares an integer with a double as doubles when the
            // integer converts exactly.
            const double two63 = 9223372036854775808.0;
            k.d = static_cast<double>(c.i);
            k.exact = k.d < two63 && k.d >= -two63 && static_cast<int64_t>(k.d) == c.i;
        }
        depth_--;
        // A left operand that ends in a call is that call alone (any
        // operator on it would be a step after it), and no jump lands
        // between the two: "f() > k" is one step where the call stood.
        if (isComparison(op) && code[right - 1].op == Op::Func) {
            const Ins cmp = code[right];
            Ins& f = code[right - 1];
            f.op = Op::FuncCompare;
            f.bin = op;
            f.kInt = cmp.op == Op::RightInt;
            f.k = cmp.i;
            f.d = cmp.d;
            f.exact = cmp.exact;
            code.pop_back();
        }
        return true;
    }

    bool orExpr() { return logical(Op::Or, &Compiler::andExpr); }
    bool andExpr() { return logical(Op::And, &Compiler::bitOrExpr); }
    bool bitOrExpr() { return binary({Op::BitOr}, &Compiler::bitAndExpr); }
    bool bitAndExpr() { return binary({Op::BitAnd}, &Compiler::eqExpr); }
    bool eqExpr() { return binary({Op::Eq, Op::Ne}, &Compiler::relExpr); }
    bool relExpr() { return binary({Op::Lt, Op::Gt, Op::Le, Op::Ge}, &Compiler::shiftExpr); }
    bool shiftExpr() { return binary({Op::Shr}, &Compiler::addExpr); }
    bool addExpr() { return binary({Op::Add, Op::Sub}, &Compiler::mulExpr); }
    bool mulExpr() { return binary({Op::Mul, Op::Div}, &Compiler::unary); }

    // A row of prefix operators ("!!-x") is read in a loop and written after
    // its operand, innermost first; only parentheses recurse.
    bool unary() {
        size_t first = pos_;
        while (tokens_[pos_].kind == Tok::Op &&
               (tokens_[pos_].op == Op::Not || tokens_[pos_].op == Op::Sub ||
                tokens_[pos_].op == Op::Add))
            pos_++;
        const size_t operand = pos_;
        const size_t at = prog_.code.size();
        if (!primary())
            return false;
        const bool constant = prog_.code.size() == at + 1 && isConstant(prog_.code[at]);
        const size_t row = prog_.code.size();
        // Two "!" in a row make 0 or 1 of the value (Bool) and a "!" on
        // that is one "!": a row of them is one step.  Steps already
        // written are changed, never taken back, so jump targets stay.
        bool lastLogical = false;
        for (size_t k = operand; k-- > first;) {
            const Op o = tokens_[k].op;
            if (o == Op::Not && lastLogical) {
                Ins& prev = prog_.code.back();
                prev.op = prev.op == Op::Not ? Op::Bool : Op::Not;
                continue;
            }
            emit(Ins(o == Op::Not ? Op::Not : o == Op::Sub ? Op::Neg : Op::Plus), 0);
            lastLogical = o == Op::Not;
        }
        if (!constant)
            shortenPrefixRow(row);
        // A constant operand takes as many of its prefix operators as give
        // plain numbers.
        if (constant) {
            std::vector<Ins>& code = prog_.code;
            size_t k = at + 1;
            while (k < code.size() &&
                   foldConstants(prog_, code[k].op, code[at], nullptr, &code[at]))
                k++;
            code.erase(code.begin() + static_cast<std::ptrdiff_t>(at + 1),
                       code.begin() + static_cast<std::ptrdiff_t>(k));
        }
        return true;
    }

    // A row of prefix steps (from row to the end) made as short as it can
    // be: "-" and "+" leave a number's truth as it is, so before the first
    // "!" they only give the sign, and after it the value is 0 or 1 and
    // the whole row one of four pairs (false gives a, true gives b).  The
    // row's first step keeps its place: a jump out of the operand lands
    // there.
    void shortenPrefixRow(size_t row) {
        std::vector<Ins>& code = prog_.code;
        bool negative = false, logical = false;
        int64_t a = 0, b = 0;
        for (size_t k = row; k < code.size(); k++) {
            const Op o = code[k].op;
            if (o == Op::Neg) {
                negative = !negative;
                a = -a;
                b = -b;
            } else if (o == Op::Not || o == Op::Bool) {
                const bool flip = o == Op::Not;
                if (!logical) {
                    logical = true;
                    a = flip ? 1 : 0;
                    b = flip ? 0 : 1;
                } else {
                    a = (a != 0) != flip ? 1 : 0;
                    b = (b != 0) != flip ? 1 : 0;
                }
            } else if (o != Op::Plus) {
                return;
            }
        }
        std::vector<Op> steps;
        if (!logical) {
            if (negative)
                steps.push_back(Op::Neg);
        } else {
            // a and b are 0 and 1 or -1, one of each.
            steps.push_back(a != 0 ? Op::Not : Op::Bool);
            if (a + b < 0)
                steps.push_back(Op::Neg);
        }
        if (steps.empty())
            steps.push_back(Op::Plus);
        if (steps.size() >= code.size() - row)
            return;
        code.resize(row);
        for (Op o : steps)
            emit(Ins(o), 0);
    }

    bool primary() {
        const Token& t = tokens_[pos_];
        switch (t.kind) {
            case Tok::Num:
                pos_++;
                emit(t.num, 1);
                return true;
            case Tok::Compound: {
                pos_++;
                Ins n{Op::Compound};
                n.i = t.slot;
                emit(n, 1);
                return true;
            }
            case Tok::Func:
            case Tok::Cmd: {
                pos_++;
                Ins n{t.kind == Tok::Func ? Op::Func : Op::Cmd};
                n.i = t.slot;
                emit(n, 1);
                return true;
            }
            case Tok::LParen: {
                if (static_cast<const char*>(__builtin_frame_address(0)) < stackLimit_)
                    return false;
                pos_++;
                if (!orExpr() || tokens_[pos_].kind != Tok::RParen)
                    return false;
                pos_++;
                return true;
            }
            default:
                return false;
        }
    }

    const tclMathFuncs& funcs_;
    const tclCommands& commands_;
    tclFastProgram& prog_;
    std::vector<Token> tokens_;
    size_t pos_ = 0;
    bool badLiteral_ = false;
    int depth_ = 0;
    size_t maxStack_ = 0;

  public:
    // The lowest frame address the compiler may reach on this thread.
    const char* stackLimit_ = nullptr;
};

bool foldConstants(tclFastProgram& prog, Op op, const Ins& x, const Ins* y, Ins* out) {
    auto value = [](const Ins& n) { return n.op == Op::Int ? intValue(n.i) : doubleValue(n.d); };
    const Value a = value(x);
    Value r;
    switch (op) {
        case Op::Not:
            r = intValue(truth(a) ? 0 : 1);
            break;
        case Op::Bool:
            r = intValue(truth(a) ? 1 : 0);
            break;
        case Op::Plus:
            r = a;
            break;
        case Op::Neg:
            if (a.kind == Kind::Int && a.i == INT64_MIN)
                return false;
            r = a.kind == Kind::Int ? intValue(-a.i) : doubleValue(-a.d);
            break;
        default:
            if (y == nullptr || operateOnConstants(prog, op, a, value(*y), &r) != Step::Ok)
                return false;
            break;
    }
    if (r.kind == Kind::Big)
        return false;
    *out = Ins(r.kind == Kind::Int ? Op::Int : Op::Double);
    out->i = r.kind == Kind::Int ? r.i : 0;
    out->d = r.kind == Kind::Double ? r.d : 0.0;
    return true;
}

// Rows of comparisons of one command with plain values ("any" and "local"
// have meanings of their own), two or more.
void groupComparisons(tclFastProgram& prog) {
    static const char* const kOps[] = {"eq", "ne", "lt", "gt", "le", "ge"};
    std::vector<std::vector<size_t>> rows;
    for (size_t k = 0; k < prog.cmds.size(); k++) {
        const tclFastCommand& c = prog.cmds[k];
        if (c.cmd.subject == nullptr || c.cmd.canon == nullptr || c.words.size() != 3 ||
            std::find(std::begin(kOps), std::end(kOps), c.words[1]) == std::end(kOps) ||
            c.words[2] == "any" || c.words[2] == "local")
            continue;
        auto same = [&](const std::vector<size_t>& row) {
            const tclCommand& o = prog.cmds[row[0]].cmd;
            return o.proc == c.cmd.proc && o.data == c.cmd.data;
        };
        auto it = std::find_if(rows.begin(), rows.end(), same);
        if (it == rows.end())
            rows.push_back({k});
        else
            it->push_back(k);
    }
    for (std::vector<size_t>& row : rows) {
        if (row.size() < 2)
            continue;
        tclFastGroup g;
        for (size_t k : row) {
            prog.cmds[k].group = static_cast<int>(prog.groups.size());
            const auto op = std::find(std::begin(kOps), std::end(kOps), prog.cmds[k].words[1]);
            g.ops.push_back(static_cast<TextOp>(op - std::begin(kOps)));
        }
        g.members = std::move(row);
        prog.groups.push_back(std::move(g));
    }
}

// The deepest nesting of parentheses in the text (those inside quoted words
// too: it only sizes a stack).
size_t parenthesisDepth(const char* p) {
    size_t depth = 0, deepest = 0;
    for (; *p != '\0'; p++) {
        if (*p == '(')
            deepest = std::max(deepest, ++depth);
        else if (*p == ')' && depth > 0)
            depth--;
    }
    return deepest;
}

struct CompileJob {
    Compiler* compiler;
    const char* text;
    bool shallow;  // nested no deeper than kMaxNesting
    bool ok = false;
};

// The lowest frame address this thread's compiles may reach: kStackMargin
// above its stack's end; null when the stack is not known.  Looked up once
// per thread (for the main thread it reads the process's maps).
const char* stackLimitHere() {
    thread_local const char* limit = nullptr;
    thread_local bool known = false;
    if (!known) {
        known = true;
        pthread_attr_t attr;
        void* low = nullptr;
        size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            if (pthread_attr_getstack(&attr, &low, &size) == 0 && size > 2 * kStackMargin)
                limit = static_cast<const char*>(low) + kStackMargin;
            pthread_attr_destroy(&attr);
        }
    }
    return limit;
}

// Compiles on the calling thread.  Without a known stack only a nesting the
// caller's stack is meant to hold is followed.
void compileHere(CompileJob* job) {
    job->compiler->stackLimit_ = stackLimitHere();
    if (job->compiler->stackLimit_ == nullptr && !job->shallow)
        return;
    try {
        job->ok = job->compiler->read(job->text) && job->compiler->parse();
    } catch (const std::bad_alloc&) {
        job->ok = false;
    }
}

void* compileThread(void* arg) {
    compileHere(static_cast<CompileJob*>(arg));
    return nullptr;
}

// Compiles the expression text, on a thread of its own when it nests
// deeper than the caller's stack is meant to hold.
bool compileNested(Compiler& c, const char* text) {
    const size_t depth = parenthesisDepth(text);
    CompileJob job{&c, text, depth <= static_cast<size_t>(kMaxNesting)};
    if (job.shallow) {
        compileHere(&job);
        return job.ok;
    }
    const size_t stack = std::min(kMaxCompileStack, (depth + 16) * kStackPerLevel);
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return false;
    // The daemon's signals stay with its own threads: the compiling one
    // starts with every signal blocked.
    sigset_t all, was;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &was);
    pthread_t thread;
    const bool started = pthread_attr_setstacksize(&attr, stack) == 0 &&
                         pthread_create(&thread, &attr, compileThread, &job) == 0;
    pthread_sigmask(SIG_SETMASK, &was, nullptr);
    pthread_attr_destroy(&attr);
    if (!started)
        return false;
    pthread_join(thread, nullptr);
    return job.ok;
}

}  // namespace

}  // namespace tclfast

void tclFastProgramFree::operator()(tclFastProgram* p) const {
    delete p;
}

tclFastProgramPtr tclFastCompile(const char* script, const tclMathFuncs& funcs,
                                 const tclCommands& commands) {
    using namespace tclfast;
    if (script == nullptr || strncmp(script, "expr ", 5) != 0)
        return nullptr;
    tclFastProgramPtr prog(new tclFastProgram);
    Compiler c(funcs, commands, *prog);
    if (!compileNested(c, script + 5))
        return nullptr;
    prog->fixedBigs = prog->bigConsts.size();
    // The argument vectors point into the words, which stay where they are
    // from here on.
    for (tclFastCommand& cmd : prog->cmds)
        for (const std::string& w : cmd.words)
            cmd.argv.push_back(w.c_str());
    groupComparisons(*prog);
    // Rows of products and quotients, which may leave 64 bits, are worth
    // remembering; a program with commands is not (their results would be
    // part of what decides).
    const auto costly = std::count_if(prog->code.begin(), prog->code.end(), [](const Ins& n) {
        const Op op = n.op == Op::RightInt || n.op == Op::RightDouble || n.op == Op::RightFunc ||
                              n.op == Op::RightFuncConst || n.op == Op::FuncCompare
                          ? n.bin
                          : n.op;
        return op == Op::Mul || op == Op::Div || n.op == Op::BigConst;
    });
    prog->memo = prog->cmds.empty() && costly >= 4;
    prog->byClass = prog->funcs.empty() && prog->groups.size() == 1 &&
                    std::all_of(prog->cmds.begin(), prog->cmds.end(),
                                [](const tclFastCommand& c) { return c.group == 0; });
    return prog;
}

bool tclFastCallsOnly(const tclFastProgram& program, bool (*func)(const tclMathFunc&),
                      bool (*cmd)(const tclCommand&)) {
    return std::all_of(program.funcs.begin(), program.funcs.end(), func) &&
           std::all_of(program.cmds.begin(), program.cmds.end(),
                       [cmd](const tclFastCommand& c) { return cmd(c.cmd); });
}
