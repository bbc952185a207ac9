// Select scripts evaluated twice on one host, by the interpreter alone and
// with the direct evaluator in front of it: the result and the host's
// type-reference mark must be the same, or the target stops.  The first
// byte picks the host's values and the evaluation mode; the rest, after
// "expr ", is the script.  Scripts are kept to what an expression can do:
// every bracket must start one of the select commands, and braces,
// semicolons, "$" and control characters are refused, so that no input
// loops, sleeps or defines anything; "**" and "<<", which the translation
// refuses, are refused too (Tcl's big-integer power and shift run for
// minutes), and so is "rand", whose Tcl function answers differently each
// time (the resource of that name is never registered).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/roq/place/hosteval.h"
#include "base/roq/place/tcleval.h"
#include "base/roq/place/testhooks.h"
#include "fuzz/fuzzsupport.h"

namespace {

// hname is left out: it asks the resolver.
const char* const kCommands[] = {"type",     "model",   "status", "defined",
                                 "defined2", "scratch", "os",     "ni_s"};

bool startEvaluator() {
    tclNqInfo* info = fuzz::selectEvalInfo();
    const bool ok = initTcl(info) == 0;
    freeTclNqInfo(info);
    return ok;
}

bool harmless(const std::string& s) {
    if (s.find("**") != std::string::npos || s.find("<<") != std::string::npos ||
        s.find("rand") != std::string::npos)
        return false;
    for (size_t i = 0; i < s.size(); i++) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7f || c == '{' || c == '}' || c == ';' || c == '$')
            return false;
        if (c != '[')
            continue;
        bool known = false;
        for (const char* cmd : kCommands) {
            const size_t n = strlen(cmd);
            if (s.compare(i + 1, n, cmd) == 0 && (s[i + 1 + n] == ' ' || s[i + 1 + n] == ']'))
                known = true;
        }
        if (!known)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = startEvaluator();
    if (!ready)
        return 0;
    fuzz::Input in(data, size);
    const uint8_t mode = in.byte();
    const std::string body = in.text();
    if (body.size() > 512 || !harmless(body))
        return 0;
    const std::string script = "expr " + body;

    std::vector<float> load(11, 1.0f);
    load[3] = mode & 8 ? 2147483648.0f : 0.5f;
    load[10] = 777.0f;
    uint32_t status[2] = {mode & 0x10 ? 0x10000u : 0u, 0};
    uint32_t bits[1] = {4};
    uint32_t excl[1] = {mode & 0x20 ? 4u : 0u};
    char name[] = "hosta", type[] = "LINUX", model[] = "X64", from[] = "NTX64";
    char r0[] = "lic", r1[] = "scratch", r2[] = "os", r3[] = "ni_s", v3[] = "b";
    char v0[16], v1[] = "\220a\001b", v2[] = "-";  // a byte beyond ASCII, a control one
    const char* const licValues[] = {"3", "nan", "1e-320", "1e400"};
    snprintf(v0, sizeof v0, "%s", licValues[(mode >> 6) & 3]);
    resourcePair pairs[4] = {{r0, v0}, {r1, v1}, {r2, v2}, {r3, v3}};
    hostEvalInfo h = {};
    h.hostName = name;
    h.hostType = type;
    h.fromHostType = mode & 4 ? from : type;
    h.hostModel = h.fromHostModel = model;
    h.loadIndex = load.data();
    h.status = status;
    h.resBitMaps = bits;
    h.exclResBitMaps = excl;
    h.exclCheckOff = mode & 0x20 ? 0 : 1;
    h.resPairs = pairs;
    h.numResPairs = 4;
    h.cpuFactor = 1.5f;
    h.maxMem = 8000;
    h.ncpus = 4;
    h.strictValues = mode & 1;
    const int evalMode = (mode >> 1) & 1;
    int r[2], marked[2];
    for (int fast = 0; fast < 2; fast++) {
        tclFastPath_(fast == 1);
        r[fast] = evalMode == 0 ? evalSelectTcl(script.c_str(), &h, mode & 4)
                                : evalResReq2_ext(script.c_str(), &h, mode & 4, 1);
        marked[fast] = h.typeReferenced;
    }
    if (r[0] != r[1] || marked[0] != marked[1]) {
        fprintf(stderr, "direct %d/%d, Tcl %d/%d: %s\n", r[1], marked[1], r[0], marked[0],
                script.c_str());
        abort();
    }
    return 0;
}
