// A direct evaluator for the select scripts the legacy translation writes
// ("expr mem()>500&&[type \"eq\" \"any\"]"), answering exactly as Tcl's expr
// would for the forms it accepts and declining everything else.  It calls
// the very procedures the interpreter has registered, in the order Tcl would
// call them: every bracketed command first, left to right, as word
// substitution does, then the expression with && and || short-circuiting.
// The expression runs as a flat program on a value stack, so a long chain
// of alternatives costs no machine stack; only parentheses nest, in the
// compiler alone, which reads a script nested deeper than a 512-byte
// requirement can hold on a thread whose stack is sized for it.
//
// A procedure that fails, a math function's NaN or errno, an integer
// division by zero, a NaN result and a floating-point operand of "|" or "&"
// are Tcl errors, and the evaluator answers them as such.  Whatever might
// not match Tcl to the bit is declined, at compile time (a form it does not
// read: exponents and other bases, the left shift, power and the other
// operators, functions with arguments, names not registered, quoting other
// than the translation's, a text Tcl cannot read as an expression) or per
// host (a command result other than 0 or 1).  A declined host is evaluated
// by Tcl itself, from scratch.  The legacy translation writes none of those
// forms but a text Tcl cannot read, and that fails on the requester's own
// host, which every request judges first: its error answers the request
// before any other host is judged.
//
// Word substitution splices each command's result into the text before
// expr reads it, so a result glued to digits ("[hname \"gt\" \"0\"].5")
// is part of one number (1.5 or 0.5).  Such a word is read once for every
// combination of its commands' results, when the script is compiled (for a
// word of up to six commands) or when a host first gives the combination,
// and each host takes the number its results give: Tcl's per-host reading
// of a new expression text is never needed.
#pragma once

#include <tcl.h>

#include <memory>
#include <string>
#include <unordered_map>

// A registered math function.  repeat, when given, does to the evaluator's
// state what a further call of the function on the same host would do,
// without computing the value again: the direct evaluator then calls the
// function once per host and repeat for every later use.  A function
// without it is called every time.  A call's and a repeat's effects only
// set parts of the state to values of their own, so that doing them again
// right after changes nothing; functions of one effect (>= 0) set the same
// parts to the same values, and one's repeat right after another's call or
// repeat is left out.
//
// A function whose value is always an integer may also give direct, the
// same procedure without the Tcl values: 0 and the value in *value, or
// negative where the procedure fails; the direct evaluator then calls it
// instead.
struct tclMathFunc {
    Tcl_MathProc* proc;
    ClientData data;
    void (*repeat)(ClientData data) = nullptr;
    int effect = -1;
    int (*direct)(ClientData data, long* value) = nullptr;
};
// A registered command.  direct, when given, is the same procedure without
// the interpreter's result: 0 or 1 for the result text "0" or "1", negative
// where the procedure fails; the direct evaluator then calls it instead.
// kept is the command's own word for its words, 0 at first and again at
// tclFastNewRequest: the procedure may keep there what it found for them
// (a look-up) for the rest of the request.
//
// A command that compares a text of the host with its last word may also
// give subject and canon, and then a row of its comparisons (eq, ne, lt, gt,
// le, ge) is answered with one look-up.  subject does to the evaluator's
// state what the procedure does for any value but "any" and "local", and
// gives the host's text (0), or 1 when every such comparison is true, or a
// negative number where the procedure fails.  canon gives the text the
// procedure compares the host's with for a value, as strcmp orders them (a
// text "any" is true); it stays the same until tclFastNewRequest.
struct tclCommand {
    Tcl_CmdProc* proc;
    ClientData data;
    int (*direct)(ClientData data, int argc, const char** argv, long* kept) = nullptr;
    int (*subject)(ClientData data, const char** hostText) = nullptr;
    const char* (*canon)(ClientData data, const char* value) = nullptr;
};
using tclMathFuncs = std::unordered_map<std::string, tclMathFunc>;
using tclCommands = std::unordered_map<std::string, tclCommand>;

struct tclFastProgram;
struct tclFastProgramFree {
    void operator()(tclFastProgram* p) const;
};
using tclFastProgramPtr = std::unique_ptr<tclFastProgram, tclFastProgramFree>;

// The compiled script, or null when Tcl must evaluate it.
tclFastProgramPtr tclFastCompile(const char* script, const tclMathFuncs& funcs,
                                 const tclCommands& commands);

enum { TCL_FAST_FALSE = 0, TCL_FAST_TRUE = 1, TCL_FAST_DECLINED = -1, TCL_FAST_ERROR = -2 };
// Runs the program: TCL_FAST_FALSE when Tcl's result would be the text "0",
// TCL_FAST_TRUE for any other result, TCL_FAST_ERROR when Tcl's evaluation
// would fail, TCL_FAST_DECLINED when Tcl must answer (the procedures may
// have run; their effects must be undone by the caller).
int tclFastRun(const tclFastProgram& program, Tcl_Interp* interp);
// Whether every function and command the program calls passes the test.
bool tclFastCallsOnly(const tclFastProgram& program, bool (*func)(const tclMathFunc&),
                      bool (*cmd)(const tclCommand&));
// A new request: the texts the commands' canon gave are asked again.
void tclFastNewRequest(const tclFastProgram& program);
