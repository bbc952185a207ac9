// What the select scripts' direct evaluator's stages share among themselves
// and nobody else uses: the program's steps and tables, the values a run
// computes with, and the few calls one stage makes into another.  The
// stages are files of their own: the text read into tokens
// (tclexpr_parse.cc), the tokens written as a program (tclexpr_compile.cc),
// the program run for a host (tclexpr_run.cc), and the numbers as Tcl keeps
// them, which reading a literal and running both need (tclexpr_value.cc).
// The public interface is tclexpr.h.
#pragma once

#include <tclTomMath.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/roq/place/tclexpr.h"

namespace tclfast {

enum class Op {
    Int,
    Double,
    BigConst,
    Error,
    Func,
    Cmd,
    Not,
    Neg,
    Plus,
    Eq,
    Ne,
    Lt,
    Gt,
    Le,
    Ge,
    Add,
    Sub,
    Mul,
    Div,
    BitOr,
    BitAnd,
    // ">>": the legacy syntax passes it on (it refuses "<<" and "**").
    Shr,
    // Tokens only: the parser writes them as jumps.
    And,
    Or,
    // Program only: the short circuits of && and ||, and the 0-or-1 that
    // ends an operator whose right side was evaluated.
    JumpIfFalse,
    JumpIfTrue,
    Bool,
    // Program only: a binary operator (bin) whose right operand is a
    // constant, the integer i or the double d, on the value on top.
    RightInt,
    RightDouble,
    // Program only: the same with the function in slot i as right operand.
    RightFunc,
    // Program only: the same with "f() + k" or "f() - k" as right operand,
    // the function in slot i, the operator inner and the constant k (an
    // integer when kInt) or d (k as a double, or the double).
    RightFuncConst,
    // Program only: the function in slot i compared (bin) with a constant,
    // the integer k (exact when d is k, exactly) when kInt, else the double
    // d: a call and a RightInt or RightDouble comparison in one step.
    FuncCompare,
    // Program only: the value on top kept in place i, and pushed from it.
    Save,
    Saved,
    // A number glued together from command results and digits (word
    // substitution splices "[hname \"gt\" \"0\"].5" into "1.5"): the
    // constant of compound i for this host's results.
    Compound,
};

// One step of the program, which runs in postfix order on a value stack:
// a long chain (a||b||c...) is a row of steps, not a nesting.
struct Ins {
    Ins() = default;
    explicit Ins(Op o) : op(o) {}
    Op op = Op::Int;
    int64_t i =
        0;  // Int; Func and Cmd: slot; BigConst: constant; jumps: the step after the right side
    double d = 0.0;
    Op bin = Op::Int;    // RightInt, RightDouble: the operator
    bool exact = false;  // RightInt, FuncCompare: d is the integer, exactly
    Op inner = Op::Int;  // RightFuncConst
    bool kInt = false;   // RightFuncConst, FuncCompare
    int64_t k = 0;       // RightFuncConst, FuncCompare
    // Func, FuncCompare and Cmd: the jump (JumpIfTrue or JumpIfFalse) that
    // follows, skip steps on, perhaps after a Bool, done here with its
    // target; Int for none.  The steps skipped stay, for jumps that land on
    // them.
    Op jump = Op::Int;
    int skip = 0;
    int64_t target = 0;
};

// An integer beyond 64 bits, as Tcl keeps it: libtommath's, through the
// library Tcl exports, so that every sum, product and quotient is Tcl's own
// arithmetic.  Tcl turns every result that fits in 64 bits back into a
// plain integer, and so does normal(): a Big is always outside the 64-bit
// range.  A product's last small factors wait in pend, and the last small
// positive divisors in pdiv (the value is m times pend, divided by pdiv
// towards minus infinity, which is what dividing by each in turn gives),
// until they no longer fit or the value is read: a long product or row of
// quotients then costs one pass over the digits per few operands.
struct Big {
    Big();
    ~Big() { mp_clear(&m); }
    Big(const Big&) = delete;
    Big& operator=(const Big&) = delete;
    mp_int m;
    bool scratch = false;  // the evaluation's own, free to change in place
    uint64_t pend = 1;
    uint32_t pdiv = 1;
};

// Tcl's allocator panics rather than fail, and every operand here is

// Tcl's allocator panics rather than fail, and every operand here is
// valid, so an error is out of memory.
inline void need(mp_err e) {
    if (e != MP_OKAY)
        throw std::bad_alloc();
}

// Divisors that wait in pdiv: one digit, what mp_div_d takes.
constexpr uint64_t kSmallDivisor = MP_MASK;

void mulBy(mp_int& m, uint64_t f);
void floorDivSmall(mp_int& m, uint32_t d);

// The value with no operand waiting.
const Big& settled(const Big& b);

// the processor passes on from a store to the next load without a stall.
enum class Kind : uint64_t { Int, Double, Big };

struct Value {
    Kind kind;
    union {
        int64_t i;
        double d;
        const Big* b;
    };
};

inline Value intValue(int64_t i) {
    Value v;
    v.kind = Kind::Int;
    v.i = i;
    return v;
}

inline Value doubleValue(double d) {
    Value v;
    v.kind = Kind::Double;
    v.d = d;
    return v;
}

inline Value bigValue(const Big* b) {
    Value v;
    v.kind = Kind::Big;
    v.b = b;
    return v;
}

// The stored big integers of one host's evaluation.  They are kept from
// host to host so that their storage is reused.
class BigPool {
  public:
    Big& fresh() {
        if (used_ == pool_.size())
            pool_.push_back(std::make_unique<Big>());
        Big& b = *pool_[used_++];
        b.scratch = true;
        mp_zero(&b.m);
        b.pend = 1;
        b.pdiv = 1;
        return b;
    }
    void reset() { used_ = 0; }

  private:
    std::vector<std::unique_ptr<Big>> pool_;
    size_t used_ = 0;
};

// A token of the expression text, as the reader (tclexpr_parse.cc) hands
// them to the compiler.
enum class Tok { Num, Func, Cmd, Compound, Op, LParen, RParen, End };

struct Token {
    explicit Token(Tok k) : kind(k) {}
    Tok kind;
    Op op = Op::Int;
    int slot = -1;  // Func, Cmd, Compound
    Ins num;        // Num
};

// ---- numbers (tclexpr_value.cc) ----------------------------------------------
// Only what Tcl's expr does with integers beyond 64 bits: sums,
// differences, products and quotients rounded towards minus infinity,
// comparisons, the bitwise "|" and "&" in two's complement (libtommath's
// own), and conversion to double.

// The evaluator's spare operands: a 64-bit integer or a factor as a big one.
mp_int& spare(int k);
// The nearest double, ties to even; beyond the range of doubles, an
// infinity, as Tcl's conversion gives.
double bigToDouble(const Big& big);
int bigOrder(const Big& x, const Big& y);
// A big integer against a double, as Tcl orders them.
int bigDoubleOrder(const Big& x, double d);
// Tcl's integer results in 64 bits when they fit; else a big one.
Value normal(Big& b);
// An integer operand as a big integer (spare k when it is a plain one).
const mp_int& asBig(const Value& v, int k);

inline bool truth(const Value& v) {
    return v.kind == Kind::Int ? v.i != 0 : v.kind == Kind::Double ? v.d != 0.0 : true;
}

inline double asDouble(const Value& v) {
    return v.kind == Kind::Int      ? static_cast<double>(v.i)
           : v.kind == Kind::Double ? v.d
                                    : bigToDouble(*v.b);
}

// Tcl's comparison of an integer with a double: as doubles when the integer
// converts exactly or the double has a fraction, else exactly, as integers;
// a double beyond the 64-bit range is greater or less than every such
// integer, and 2^63 itself is converted as the machine converts it (to the
// least integer, which Tcl compares with).
inline int intDoubleOrder(int64_t i, double d) {
    const double two63 = 9223372036854775808.0;
    const double di = static_cast<double>(i);
    if ((di < two63 && static_cast<int64_t>(di) == i) || std::trunc(d) != d)
        return di < d ? -1 : di > d ? 1 : 0;
    if (d < -two63)
        return 1;
    if (d > two63)
        return -1;
    const int64_t l = d == two63 ? INT64_MIN : static_cast<int64_t>(d);
    return i < l ? -1 : i > l ? 1 : 0;
}

inline bool isComparison(Op op) {
    return op == Op::Eq || op == Op::Ne || op == Op::Lt || op == Op::Gt || op == Op::Le ||
           op == Op::Ge;
}

// ---- the program ----------------------------------------------------------------

// What the program did on hosts already judged, for products and quotients
// that are costly to compute again: its result is decided by the values the
// functions give, so a tree of the calls made, branching on each call's
// value, answers a host whose values were seen before.  Each node holds the
// repeats done before its call, then the call; a leaf the result.  Walking
// the tree makes the same calls and repeats in the same order as the
// program, so the state they change ends the same.
struct MemoNode {
    std::vector<uint32_t> repeats;
    int32_t call = -1;  // the function called next; -1 at a leaf
    int result = 0;     // at a leaf: TCL_FAST_TRUE, TCL_FAST_FALSE or TCL_FAST_ERROR
    bool set = false;
    struct Edge {
        Kind kind;
        uint64_t bits;  // the value's bits; an error has none
        uint32_t to;
    };
    std::vector<Edge> edges;
};
// One event of a run: a function called (with its outcome) or repeated.
struct MemoEvent {
    bool repeat;
    uint32_t slot;
    Kind kind;
    uint64_t bits;
};

// The operator of one comparison of a row (tclFastGroup), as the commands
// name them.
enum class TextOp : uint8_t { Eq, Ne, Lt, Gt, Le, Ge };

}  // namespace tclfast

struct tclFastCommand {
    tclCommand cmd;
    std::vector<std::string> words;
    std::vector<const char*> argv;
    int group = -1;         // the row of "eq" comparisons it is answered with
    mutable long kept = 0;  // main thread only: the direct procedure's
};

// The comparisons of one command with different values: the host's text
// is asked for once, and looked up among the values' texts of the "eq" and
// "ne" comparisons, which are asked for at the first host of a request.
struct tclFastGroup {
    std::vector<size_t> members;       // commands, in order
    std::vector<tclfast::TextOp> ops;  // each one's operator
    // Main thread only: the texts, those that are "any", and for each text
    // the members ("eq" and "ne") it decides.
    mutable bool known = false;
    mutable std::vector<std::string> texts;
    mutable std::vector<uint8_t> anyText;
    mutable std::unordered_map<std::string_view, std::vector<size_t>> byText;
    // The texts of the ordering comparisons (lt, gt, le, ge), each once in
    // strcmp's order, and each such member's place among them: the host's
    // text is placed among them by two searches, and every such
    // comparison's answer read from the places.
    mutable std::vector<std::string> ordered;
    mutable std::vector<uint32_t> rankOf;
};

// A word of digits, dots and commands: Tcl substitutes each command's
// result into the text and reads the whole as one number.  The results are
// 0 or 1 (others are declined), so every text the word can become is read
// once, when the script is compiled: variants[m] is the constant (Int,
// Double or BigConst) for the results m (bit k: command slots[k]), or
// Error where Tcl cannot read the text.
struct tclFastCompound {
    std::vector<int> slots;
    std::vector<tclfast::Ins> variants;
    // A word of more commands than are read ahead: its pieces (a command's
    // slot, or -1 and the text), and the constants read so far, by the
    // results ('0' or '1' for each command, in order).  Main thread only.
    std::vector<std::pair<int, std::string>> pieces;
    mutable std::unordered_map<std::string, tclfast::Ins> read;
    mutable std::string key;
};

struct tclFastProgram {
    std::vector<tclfast::Ins> code;
    std::vector<tclFastCompound> compounds;
    size_t maxStack = 0;
    std::vector<tclMathFunc> funcs;
    std::vector<tclFastCommand> cmds;
    std::vector<tclFastGroup> groups;
    mutable std::vector<int64_t> cmdResults;         // main thread only
    mutable std::vector<tclfast::Value> funcValues;  // main thread only: this host's values
    mutable std::vector<uint8_t> funcKnown;          // main thread only
    mutable std::vector<tclfast::Value> stack;       // main thread only
    mutable std::vector<tclfast::Value> saved;       // main thread only: Save's places
    // Read when compiled, and then beyond fixedBigs those of long glued
    // words, which a run may add to (main thread only).
    mutable std::vector<std::unique_ptr<tclfast::Big>> bigConsts;
    size_t fixedBigs = 0;
    bool alwaysError = false;                         // Tcl cannot read the expression
    mutable tclfast::BigPool bigs;                    // main thread only
    bool memo = false;                                // results are kept in the tree
    mutable std::vector<tclfast::MemoNode> memoTree;  // main thread only
    mutable std::vector<tclfast::MemoEvent> trace;    // main thread only: this run's
    mutable long memoHits = 0, memoMisses = 0;
    mutable bool recording = false;  // this run's events go to trace
    // A program whose every command is a comparison of one row and which
    // calls no function: its result is decided by where the host's text
    // lies among the row's texts (its class), and is kept per class for
    // the request.  Main thread only, but byClass.
    bool byClass = false;
    mutable std::unordered_map<uint64_t, int> classResults;
    mutable uint64_t hostClass = 0;
    mutable bool classSet = false;    // hostClass is this host's
    mutable bool classKnown = false;  // and classAnswer its result
    mutable int classAnswer = 0;
};

namespace tclfast {

// The outcome of one step: go on, Tcl's answer is an error, or Tcl must
// answer.
enum class Step { Ok, Error, Declined };

// ---- calls from one stage into another ------------------------------------------

// Reads the expression text into tokens (tclexpr_parse.cc), entering in
// prog the functions, commands and glued words it names; false for a text
// left to Tcl.  *badLiteral: a literal Tcl refuses, which makes the whole
// expression Tcl's error.
bool readTokens(const char* text, const tclMathFuncs& funcs, const tclCommands& commands,
                tclFastProgram& prog, std::vector<Token>* tokens, bool* badLiteral);
// The constant Tcl reads from a glued word's text, as the tokens' reader
// reads it; a big one is kept in the program's constants.
bool readGlued(tclFastProgram& prog, const std::string& text, Ins* v);
// x op y on constants, as a run computes it (tclexpr_run.cc): the compiler
// folds with it.
Step operateOnConstants(const tclFastProgram& prog, Op op, const Value& x, const Value& y,
                        Value* out);

}  // namespace tclfast
