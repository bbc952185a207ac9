// A direct evaluator for the select scripts the legacy translation writes
// ("expr mem()>500&&[type \"eq\" \"any\"]"), answering exactly as Tcl's expr
// would for the forms it accepts and declining everything else.  It calls
// the very procedures the interpreter has registered, in the order Tcl would
// call them: every bracketed command first, left to right, as word
// substitution does, then the expression with && and || short-circuiting.
//
// Whatever might not match Tcl to the bit is declined, at compile time (a
// form it does not read: octal-looking or very long literals, bitwise and
// shift operators, functions with arguments, names not registered, quoting
// other than the translation's) or per host (a procedure that fails, a NaN,
// a math errno, an integer overflow, a division by zero, a mixed comparison
// beyond 2^53).  A declined host is evaluated by Tcl itself, from scratch.
#pragma once

#include <tcl.h>

#include <memory>
#include <string>
#include <unordered_map>

struct tclMathFunc {
    Tcl_MathProc* proc;
    ClientData data;
};
struct tclCommand {
    Tcl_CmdProc* proc;
    ClientData data;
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

enum { TCL_FAST_FALSE = 0, TCL_FAST_TRUE = 1, TCL_FAST_DECLINED = -1 };
// Runs the program: TCL_FAST_FALSE when Tcl's result would be the text "0",
// TCL_FAST_TRUE for any other result, TCL_FAST_DECLINED when Tcl must answer
// (the procedures may have run; their effects must be undone by the caller).
int tclFastRun(const tclFastProgram& program, Tcl_Interp* interp);
