// The select scripts' direct evaluator.  Tcl's rules it keeps: an integer
// result beyond 64 bits becomes a big integer, computed with the libtommath
// that Tcl itself uses; an integer and a double compare as doubles when the
// integer converts exactly or the double has a fraction, else exactly as
// integers; integer division rounds towards minus infinity and by zero is an
// error, floating-point division by zero an infinity; && and || give 0 or 1;
// a double's text is never "0", so only the integer 0 is false; a NaN is an
// error; a math function's double result is refused when NaN or when errno
// is set other than ERANGE at zero or infinity (the old-style wrapper clears
// errno before the call).  A leading zero makes an octal literal in Tcl 8.6,
// and a leading zero before an 8 or a 9 makes Tcl's error.
#include "base/roq/place/tclexpr.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <tclTomMath.h>

namespace {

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
// valid, so an error is out of memory.
void need(mp_err e) {
    if (e != MP_OKAY)
        throw std::bad_alloc();
}

Big::Big() {
    need(mp_init(&m));
}

// Divisors that wait in pdiv: one digit, what mp_div_d takes.
constexpr uint64_t kSmallDivisor = MP_MASK;

void mulBy(mp_int& m, uint64_t f);
void floorDivSmall(mp_int& m, uint32_t d);

// The value with no operand waiting.
const Big& settled(const Big& b) {
    if (b.pend != 1 || b.pdiv != 1) {
        Big& w = const_cast<Big&>(b);  // the same value, settled
        if (w.pend != 1)
            mulBy(w.m, w.pend);
        if (w.pdiv != 1)
            floorDivSmall(w.m, w.pdiv);
        w.pend = 1;
        w.pdiv = 1;
    }
    return b;
}

// As wide as the value beside it: a copy of a Value is two whole words, which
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

Value bigValue(const Big* b) {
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

enum class Tok { Num, Func, Cmd, Compound, Op, LParen, RParen, End };

struct Token {
    explicit Token(Tok k) : kind(k) {}
    Tok kind;
    Op op = Op::Int;
    int slot = -1;  // Func, Cmd, Compound
    Ins num;        // Num
};

bool nameChar(char c) {
    return isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Nesting of parentheses the compiler follows on the caller's stack, more
// than a requirement of 512 bytes can hold.  A deeper script (a long
// requirement can nest some 4,000 deep) is compiled on a thread of its own
// whose stack is sized by the nesting; on either, the compiler stops short
// of the stack's end (kStackMargin) and the script is left to Tcl.
const int kMaxNesting = 300;
const size_t kStackMargin = 256 * 1024;
const size_t kStackPerLevel = 64 * 1024;
const size_t kMaxCompileStack = size_t{512} << 20;

// Commands of one glued word whose texts are all read ahead: each doubles
// them.  A word of more is read for each combination of results the hosts
// give, once, when a host first gives it.
const size_t kMaxCompoundCommands = 6;
// Combinations of a long glued word kept at once; past that they are read
// again from the next run on.
const size_t kMaxCompoundKept = 4096;

}  // namespace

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
// Bounds of the tree: hosts whose values differ too much are judged anew.
const size_t kMemoNodes = 4096;
const size_t kMemoEdges = 32;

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
enum class TextOp : uint8_t { Eq, Ne, Lt, Gt, Le, Ge };
struct tclFastGroup {
    std::vector<size_t> members;  // commands, in order
    std::vector<TextOp> ops;      // each one's operator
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
    std::vector<Ins> variants;
    // A word of more commands than are read ahead: its pieces (a command's
    // slot, or -1 and the text), and the constants read so far, by the
    // results ('0' or '1' for each command, in order).  Main thread only.
    std::vector<std::pair<int, std::string>> pieces;
    mutable std::unordered_map<std::string, Ins> read;
    mutable std::string key;
};

struct tclFastProgram {
    std::vector<Ins> code;
    std::vector<tclFastCompound> compounds;
    size_t maxStack = 0;
    std::vector<tclMathFunc> funcs;
    std::vector<tclFastCommand> cmds;
    std::vector<tclFastGroup> groups;
    mutable std::vector<int64_t> cmdResults;  // main thread only
    mutable std::vector<Value> funcValues;    // main thread only: this host's values
    mutable std::vector<uint8_t> funcKnown;   // main thread only
    mutable std::vector<Value> stack;         // main thread only
    mutable std::vector<Value> saved;         // main thread only: Save's places
    // Read when compiled, and then beyond fixedBigs those of long glued
    // words, which a run may add to (main thread only).
    mutable std::vector<std::unique_ptr<Big>> bigConsts;
    size_t fixedBigs = 0;
    bool alwaysError = false;                // Tcl cannot read the expression
    mutable BigPool bigs;                    // main thread only
    bool memo = false;                       // results are kept in the tree
    mutable std::vector<MemoNode> memoTree;  // main thread only
    mutable std::vector<MemoEvent> trace;    // main thread only: this run's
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

void tclFastProgramFree::operator()(tclFastProgram* p) const {
    delete p;
}

namespace {

// One double-quoted word as the translation writes it: a backslash before
// \ [ ] $ " and control characters as three-digit octal escapes.  Bytes
// beyond ASCII (a host name or a value in UTF-8, or in no encoding at all)
// reach the command as they are, as Tcl passes plain text on; only an
// escape above \177 would become UTF-8, and those are left to Tcl.
bool readQuoted(const char*& p, std::string* out) {
    if (*p != '"')
        return false;
    p++;
    while (*p != '"') {
        const char c = *p;
        if (c == '\0' || c == '[' || c == ']' || c == '$')
            return false;
        if (c != '\\') {
            *out += c;
            p++;
            continue;
        }
        const char e = p[1];
        if (e == '\\' || e == '[' || e == ']' || e == '$' || e == '"') {
            *out += e;
            p += 2;
        } else if ((e == '0' || e == '1') && (e != '0' || p[2] != '0' || p[3] != '0') &&
                   p[2] >= '0' && p[2] <= '7' && p[3] >= '0' && p[3] <= '7') {
            // \001 to \177: one byte; Tcl writes higher codes as UTF-8.
            *out += static_cast<char>((e - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0'));
            p += 4;
        } else {
            return false;
        }
    }
    p++;
    return *p == ' ' || *p == ']';
}

bool isConstant(const Ins& n) {
    return n.op == Op::Int || n.op == Op::Double;
}

bool isComparison(Op op) {
    return op == Op::Eq || op == Op::Ne || op == Op::Lt || op == Op::Gt || op == Op::Le ||
           op == Op::Ge;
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
Value normal(Big& b);

class Compiler {
  public:
    Compiler(const tclMathFuncs& funcs, const tclCommands& commands, tclFastProgram& prog)
        : funcs_(funcs), commands_(commands), prog_(prog) {}

    bool tokenize(const char* p) {
        for (;;) {
            while (*p == ' ')
                p++;
            if (*p == '\0') {
                tokens_.push_back(Token(Tok::End));
                return true;
            }
            Token t(Tok::Op);
            const char c = *p;
            const char n = p[1];
            if (isdigit(static_cast<unsigned char>(c)) ||
                (c == '.' && isdigit(static_cast<unsigned char>(n))) || c == '[') {
                if (!word(p, &t))
                    return false;
            } else if (isalpha(static_cast<unsigned char>(c))) {
                if (!function(p, &t))
                    return false;
            } else if (c == '(' || c == ')') {
                t.kind = c == '(' ? Tok::LParen : Tok::RParen;
                p++;
            } else if (c == '>' && n == '>') {
                t.op = Op::Shr;
                p += 2;
            } else if ((c == '<' || c == '*') && n == c) {
                return false;  // left shift and power
            } else if (!op(p, &t)) {
                return false;  // "^", "~", "%", "=", "?:" and the rest
            }
            tokens_.push_back(t);
        }
    }

    // The constant of a glued word's text (see glued()); false where the
    // text is read otherwise.
    bool gluedConstant(const std::string& text, Ins* v) { return glued(text, v); }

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
    // Two-character operators first, as Tcl's lexer reads them.
    static bool op(const char*& p, Token* t) {
        static const struct {
            const char* text;
            Op op;
        } kOps[] = {{"&&", Op::And}, {"||", Op::Or},   {"==", Op::Eq},   {"!=", Op::Ne},
                    {"<=", Op::Le},  {">=", Op::Ge},   {"<", Op::Lt},    {">", Op::Gt},
                    {"!", Op::Not},  {"+", Op::Add},   {"-", Op::Sub},   {"*", Op::Mul},
                    {"/", Op::Div},  {"|", Op::BitOr}, {"&", Op::BitAnd}};
        for (const auto& o : kOps) {
            const size_t n = strlen(o.text);
            if (strncmp(p, o.text, n) == 0) {
                t->op = o.op;
                p += n;
                return true;
            }
        }
        return false;
    }

    // A number, a command, or a word that glues them together.
    bool word(const char*& p, Token* t) {
        struct Piece {
            int slot;  // a command's, or -1 for text
            std::string text;
        };
        const char* start = p;
        std::vector<Piece> pieces;
        auto numberChar = [](char c) { return isdigit(static_cast<unsigned char>(c)) || c == '.'; };
        for (;;) {
            if (*p == '[') {
                Token cmd(Tok::Cmd);
                if (!command(p, &cmd))
                    return false;
                pieces.push_back({cmd.slot, {}});
            } else if (numberChar(*p)) {
                const char* s = p;
                while (numberChar(*p))
                    p++;
                pieces.push_back({-1, std::string(s, p)});
            } else {
                break;
            }
        }
        if (pieces.size() == 1 && pieces[0].slot >= 0) {
            t->kind = Tok::Cmd;
            t->slot = pieces[0].slot;
            return true;
        }
        if (pieces.size() == 1) {
            p = start;
            return number(p, t);
        }
        tclFastCompound c;
        for (const Piece& piece : pieces)
            if (piece.slot >= 0)
                c.slots.push_back(piece.slot);
        if (c.slots.size() > kMaxCompoundCommands) {
            for (const Piece& piece : pieces)
                c.pieces.emplace_back(piece.slot, piece.text);
            t->kind = Tok::Compound;
            t->slot = static_cast<int>(prog_.compounds.size());
            prog_.compounds.push_back(std::move(c));
            return true;
        }
        for (size_t m = 0; m < (size_t{1} << c.slots.size()); m++) {
            std::string text;
            size_t k = 0;
            for (const Piece& piece : pieces)
                text += piece.slot >= 0 ? std::string(1, static_cast<char>('0' + (m >> k++ & 1)))
                                        : piece.text;
            Ins v;
            if (!glued(text, &v))
                return false;
            c.variants.push_back(v);
        }
        t->kind = Tok::Compound;
        t->slot = static_cast<int>(prog_.compounds.size());
        prog_.compounds.push_back(std::move(c));
        return true;
    }

    // The constant Tcl reads from a text of digits and dots, or Error
    // where it reads no single number (a second dot, a leading zero before
    // an 8 or a 9).  false for a text it would read otherwise.
    bool glued(const std::string& text, Ins* v) {
        const size_t dot = text.find('.');
        const bool oneNumber =
            text.find_first_of("0123456789") != std::string::npos &&
            (dot == std::string::npos || text.find('.', dot + 1) == std::string::npos);
        if (!oneNumber) {
            *v = Ins(Op::Error);
            return true;
        }
        Token n(Tok::Num);
        const char* q = text.c_str();
        const bool wasBad = badLiteral_;
        badLiteral_ = false;
        const bool read = number(q, &n) && *q == '\0';
        const bool bad = badLiteral_;
        badLiteral_ = wasBad;
        if (!read)
            return false;
        *v = bad ? Ins(Op::Error) : n.num;
        return true;
    }

    // Literals as Tcl 8.6 reads them: decimal integers of any length, octal
    // ones after a leading zero, and decimal fractions ("5.", ".5", "00.5").
    // A leading zero before an 8 or a 9 makes the whole expression an error
    // in Tcl.  Exponents and other bases are left to it.
    bool number(const char*& p, Token* t) {
        const char* s = p;
        while (isdigit(static_cast<unsigned char>(*p)))
            p++;
        const size_t intDigits = static_cast<size_t>(p - s);
        bool isDouble = false;
        if (*p == '.') {
            p++;
            const char* f = p;
            while (isdigit(static_cast<unsigned char>(*p)))
                p++;
            if (p == f && intDigits == 0)
                return false;
            isDouble = true;
        }
        if (nameChar(*p) || *p == '.')
            return false;
        t->kind = Tok::Num;
        if (isDouble) {
            t->num.op = Op::Double;
            // Past the largest double Tcl reads an infinity, as strtod
            // does.
            t->num.d = strtod(std::string(s, p).c_str(), nullptr);
            return true;
        }
        const bool octal = intDigits > 1 && s[0] == '0';
        if (octal && std::find_if(s, p, [](char c) { return c > '7'; }) != p) {
            badLiteral_ = true;
            t->num.op = Op::Int;
            return true;
        }
        Big& b = *prog_.bigConsts.emplace_back(std::make_unique<Big>());
        need(mp_read_radix(&b.m, std::string(s, p).c_str(), octal ? 8 : 10));
        const Value v = normal(b);
        if (v.kind == Kind::Int) {
            prog_.bigConsts.pop_back();
            t->num.op = Op::Int;
            t->num.i = v.i;
        } else {
            t->num.op = Op::BigConst;
            t->num.i = static_cast<int64_t>(prog_.bigConsts.size() - 1);
        }
        return true;
    }

    // A registered math function called without arguments: "name()".
    bool function(const char*& p, Token* t) {
        const char* s = p;
        while (nameChar(*p))
            p++;
        if (p[0] != '(' || p[1] != ')')
            return false;
        const std::string name(s, p);
        auto it = funcs_.find(name);
        if (it == funcs_.end())
            return false;
        p += 2;
        t->kind = Tok::Func;
        // One slot per name: a function that may be repeated is called once
        // per host.
        auto [at, fresh] = funcSlots_.emplace(name, static_cast<int>(prog_.funcs.size()));
        if (fresh)
            prog_.funcs.push_back(it->second);
        t->slot = at->second;
        return true;
    }

    // A registered command with double-quoted arguments, standing as one
    // operand: "[name "w1" "w2"]".
    bool command(const char*& p, Token* t) {
        p++;
        const char* s = p;
        while (*p != ' ' && *p != ']' && *p != '\0') {
            if (strchr("\"[{}$\\;#", *p) != nullptr)
                return false;
            p++;
        }
        auto it = commands_.find(std::string(s, p));
        if (p == s || it == commands_.end())
            return false;
        tclFastCommand cmd{it->second, {std::string(s, p)}, {}};
        for (;;) {
            while (*p == ' ')
                p++;
            if (*p == ']')
                break;
            std::string word;
            if (!readQuoted(p, &word))
                return false;
            cmd.words.push_back(word);
        }
        p++;
        t->kind = Tok::Cmd;
        // The same command with the same words runs once: its effects on the
        // evaluator's state (flags set, resources marked) are the same each
        // time, and Tcl would stop at its first failure either way.
        std::string key;
        for (const std::string& w : cmd.words)
            key += w + '\0';
        auto [at, fresh] = cmdSlots_.emplace(key, static_cast<int>(prog_.cmds.size()));
        if (fresh)
            prog_.cmds.push_back(std::move(cmd));
        t->slot = at->second;
        return true;
    }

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
    std::unordered_map<std::string, int> funcSlots_, cmdSlots_;
    size_t pos_ = 0;
    bool badLiteral_ = false;
    int depth_ = 0;
    size_t maxStack_ = 0;

  public:
    // The lowest frame address the compiler may reach on this thread.
    const char* stackLimit_ = nullptr;
};

// ---- integers beyond 64 bits ------------------------------------------------
// Only what Tcl's expr does with them: sums, differences, products and
// quotients rounded towards minus infinity, comparisons, the bitwise "|" and
// "&" in two's complement (libtommath's own), and conversion to double.

// The evaluator's spare operands: a 64-bit integer or a factor as a big one.
mp_int& spare(int k) {
    static Big spares[4];
    return spares[k].m;
}

void mulBy(mp_int& m, uint64_t f) {
    if (f <= MP_MASK) {
        need(mp_mul_d(&m, static_cast<mp_digit>(f), &m));
        return;
    }
    // Into a spare and exchanged: libtommath would allocate a temporary for
    // a product written over its operand.
    mp_int& t = spare(2);
    mp_int& r = spare(3);
    mp_set_ull(&t, f);
    need(mp_mul(&m, &t, &r));
    mp_exch(&m, &r);
}

// m divided by d (one digit) towards minus infinity, in place.
void floorDivSmall(mp_int& m, uint32_t d) {
    const bool neg = m.sign == MP_NEG;
    mp_digit rem = 0;
    need(mp_div_d(&m, static_cast<mp_digit>(d), &m, &rem));
    if (neg && rem != 0)
        need(mp_sub_d(&m, 1, &m));
}

// The nearest double, ties to even; beyond the range of doubles, an
// infinity, as Tcl's conversion gives.  The top 64 bits, with a sticky bit
// for any below them, round as the whole value would.
double bigToDouble(const Big& big) {
    const mp_int& m = settled(big).m;
    const int bits = mp_count_bits(&m);
    if (bits > 1024)
        return m.sign == MP_NEG ? -HUGE_VAL : HUGE_VAL;
    uint64_t top = mp_get_mag_ull(&m);
    if (bits > 64) {
        mp_int& t = spare(2);
        need(mp_div_2d(&m, bits - 64, &t, nullptr));
        top = mp_get_mag_ull(&t) | (mp_cnt_lsb(&m) < bits - 64 ? 1u : 0u);
    }
    const double d = std::ldexp(static_cast<double>(top), bits > 64 ? bits - 64 : 0);
    return m.sign == MP_NEG ? -d : d;
}

bool truth(const Value& v) {
    return v.kind == Kind::Int ? v.i != 0 : v.kind == Kind::Double ? v.d != 0.0 : true;
}

Value intValue(int64_t i) {
    Value v;
    v.kind = Kind::Int;
    v.i = i;
    return v;
}

Value doubleValue(double d) {
    Value v;
    v.kind = Kind::Double;
    v.d = d;
    return v;
}

double asDouble(const Value& v) {
    return v.kind == Kind::Int      ? static_cast<double>(v.i)
           : v.kind == Kind::Double ? v.d
                                    : bigToDouble(*v.b);
}

// Tcl's comparison of an integer with a double: as doubles when the integer
// converts exactly or the double has a fraction, else exactly, as integers;
// a double beyond the 64-bit range is greater or less than every such
// integer, and 2^63 itself is converted as the machine converts it (to the
// least integer, which Tcl compares with).
int intDoubleOrder(int64_t i, double d) {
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

int bigOrder(const Big& x, const Big& y) {
    return mp_cmp(&settled(x).m, &settled(y).m);
}

// A big integer against a double, as Tcl orders them: an infinity is beyond
// it, a double within the 64-bit range is nearer zero (the sign decides),
// and any other double is an integer, compared exactly.
int bigDoubleOrder(const Big& x, double d) {
    const double two63 = 9223372036854775808.0;
    if (std::isinf(d))
        return d > 0 ? -1 : 1;
    if (d < two63 && d > -two63)
        return x.m.sign == MP_NEG ? -1 : 1;
    mp_int t;
    if (Tcl_InitBignumFromDouble(nullptr, d, &t) != TCL_OK)
        throw std::bad_alloc();
    const int o = mp_cmp(&settled(x).m, &t);
    mp_clear(&t);
    return o;
}

// Tcl's integer results in 64 bits when they fit; else a big one.
Value normal(Big& b) {
    // Waiting operands change the value by less than 2^28 either way: at five
    // digits (beyond 112 bits) it is beyond 64 bits whatever they are.
    if (b.m.used <= 4 && settled(b).m.used <= 3 && mp_count_bits(&b.m) <= 64) {
        const uint64_t u = mp_get_mag_ull(&b.m);
        if (b.m.sign != MP_NEG && u <= static_cast<uint64_t>(INT64_MAX))
            return intValue(static_cast<int64_t>(u));
        if (b.m.sign == MP_NEG && u <= static_cast<uint64_t>(INT64_MAX) + 1)
            return intValue(static_cast<int64_t>(0 - u));
    }
    return bigValue(&b);
}

// An integer operand as a big integer (spare k when it is a plain one).
const mp_int& asBig(const Value& v, int k) {
    if (v.kind == Kind::Big)
        return settled(*v.b).m;
    mp_int& t = spare(k);
    mp_set_ll(&t, v.i);
    return t;
}

// The constant Tcl reads from a glued word's text, as the compiler reads
// it; a big one is kept in the program's constants.
bool readGlued(tclFastProgram& prog, const std::string& text, Ins* v) {
    static const tclMathFuncs noFuncs;
    static const tclCommands noCommands;
    Compiler reader(noFuncs, noCommands, prog);
    return reader.gluedConstant(text, v);
}

// The outcome of one step: go on, Tcl's answer is an error, or Tcl must
// answer.
enum class Step { Ok, Error, Declined };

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

    Step run(Value* out) {
        // Tcl reads the substituted text whole before it evaluates any of
        // it: a glued word it cannot read fails the script, whatever the
        // operators around it would skip.
        boundCompounds();
        for (size_t i = 0; i < prog_.compounds.size(); i++) {
            const Ins* v = compoundValue(i);
            if (v == nullptr)
                return Step::Declined;
            if (v->op == Op::Error)
                return Step::Error;
        }
        prog_.stack.resize(prog_.maxStack);
        Value* const st = prog_.stack.data();
        prog_.funcValues.resize(prog_.funcs.size());
        prog_.funcKnown.assign(prog_.funcs.size(), 0);
        prog_.bigs.reset();
        size_t sp = 0;
        lastFunc_ = SIZE_MAX;
        lastEffect_ = -1;
        const Ins* const code = prog_.code.data();
        const size_t steps = prog_.code.size();
        for (size_t pc = 0; pc < steps; pc++) {
            const Ins& n = code[pc];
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
                case Op::Compound: {
                    const Ins& v = *compoundValue(static_cast<size_t>(n.i));
                    st[sp++] = v.op == Op::Int ? intValue(v.i)
                               : v.op == Op::Double
                                   ? doubleValue(v.d)
                                   : bigValue(prog_.bigConsts[static_cast<size_t>(v.i)].get());
                    continue;
                }
                case Op::Cmd:
                    st[sp++] = intValue(prog_.cmdResults[static_cast<size_t>(n.i)]);
                    if (n.jump != Op::Int)
                        jump(n, st, sp, pc);
                    continue;
                case Op::Save: {
                    // A scratch big integer is changed in place by the next
                    // product or quotient: the kept one is copied first.
                    const Value& v = st[sp - 1];
                    if (v.kind == Kind::Big)
                        const_cast<Big*>(v.b)->scratch = false;
                    prog_.saved[static_cast<size_t>(n.i)] = v;
                    continue;
                }
                case Op::Saved:
                    st[sp++] = prog_.saved[static_cast<size_t>(n.i)];
                    continue;
                case Op::Func: {
                    const Step s = function(static_cast<size_t>(n.i), &st[sp]);
                    if (s != Step::Ok)
                        return s;
                    sp++;
                    if (n.jump != Op::Int)
                        jump(n, st, sp, pc);
                    continue;
                }
                case Op::RightFunc: {
                    if (st[sp - 1].kind == Kind::Double) {
                        Step s = Step::Ok;
                        if (doubleRow(code, steps, pc, st[sp - 1], &s)) {
                            if (s != Step::Ok)
                                return s;
                            continue;
                        }
                    }
                    Value y;
                    const Step s = function(static_cast<size_t>(n.i), &y);
                    if (s != Step::Ok)
                        return s;
                    if (!operate(n.bin, st[sp - 1], y))
                        return Step::Error;
                    continue;
                }
                case Op::Not:
                    st[sp - 1] = intValue(truth(st[sp - 1]) ? 0 : 1);
                    continue;
                case Op::Neg: {
                    Value& x = st[sp - 1];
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
                    continue;
                }
                case Op::Plus:
                    continue;
                case Op::JumpIfFalse:
                case Op::JumpIfTrue: {
                    const bool t = truth(st[--sp]);
                    if (t == (n.op == Op::JumpIfTrue)) {
                        st[sp++] = intValue(t ? 1 : 0);
                        pc = static_cast<size_t>(n.i) - 1;
                    }
                    continue;
                }
                case Op::Bool:
                    st[sp - 1] = intValue(truth(st[sp - 1]) ? 1 : 0);
                    continue;
                case Op::RightFuncConst: {
                    // A row of such steps, as chains of comparisons make,
                    // done one after the other on a value held here.
                    Value x = st[sp - 1];
                    for (;;) {
                        const Step s = functionConstant(code[pc], x);
                        if (s != Step::Ok)
                            return s;
                        if (pc + 1 == steps || code[pc + 1].op != Op::RightFuncConst)
                            break;
                        pc++;
                    }
                    st[sp - 1] = x;
                    continue;
                }
                case Op::FuncCompare: {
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
                    continue;
                }
                case Op::RightInt:
                case Op::RightDouble: {
                    Value& x = st[sp - 1];
                    if (isComparison(n.bin) && x.kind == Kind::Double &&
                        (n.op == Op::RightDouble || n.exact)) {
                        x = intValue(holds(n.bin, (x.d > n.d) - (x.d < n.d)) ? 1 : 0);
                        continue;
                    }
                    if (x.kind == Kind::Double) {
                        Step s = Step::Ok;
                        if (doubleRow(code, steps, pc, x, &s)) {
                            if (s != Step::Ok)
                                return s;
                            continue;
                        }
                    }
                    if (!operate(n.bin, x, n.op == Op::RightInt ? intValue(n.i) : doubleValue(n.d)))
                        return Step::Error;
                    continue;
                }
                default:
                    break;
            }
            // The right operand is read where it lies: a copy loads both
            // its words at once, which the processor cannot take from the
            // two stores that wrote them, and waits for them to retire.
            --sp;
            Value& x = st[sp - 1];
            const Value& y = st[sp];
            // Comparisons of two plain numbers of one kind, the most
            // frequent, in place.
            if (isComparison(n.op) && x.kind == y.kind && x.kind != Kind::Big) {
                const int o =
                    x.kind == Kind::Int ? (x.i > y.i) - (x.i < y.i) : (x.d > y.d) - (x.d < y.d);
                x = intValue(holds(n.op, o) ? 1 : 0);
                continue;
            }
            if (!operate(n.op, x, y))
                return Step::Error;
        }
        *out = st[0];
        return Step::Ok;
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
            if (y == nullptr || Runner(prog, nullptr).binary(op, a, value(*y), &r) != Step::Ok)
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

}  // namespace

namespace {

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

}  // namespace

namespace {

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
        job->ok = job->compiler->tokenize(job->text) && job->compiler->parse();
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

tclFastProgramPtr tclFastCompile(const char* script, const tclMathFuncs& funcs,
                                 const tclCommands& commands) {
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

void tclFastNewRequest(const tclFastProgram& program) {
    for (const tclFastGroup& g : program.groups)
        g.known = false;
    for (const tclFastCommand& c : program.cmds)
        c.kept = 0;
    program.classResults.clear();
}

int tclFastRun(const tclFastProgram& program, Tcl_Interp* interp) {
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
