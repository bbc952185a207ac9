// Strict select texts compiled and evaluated by the typed engine against one
// host, with a collection after each input so that released graphs and
// renumbered slots are exercised too.  The first byte picks the host's
// strict-values bits and whether the graph sharing is on.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/roq/place/hosteval.h"
#include "base/roq/place/newparser.h"
#include "base/roq/place/selengine.h"
#include "base/roq/place/tcleval.h"
#include "fuzz/fuzzsupport.h"

namespace {

bool startEngine() {
    tclNqInfo* info = fuzz::selectEvalInfo();
    const bool ok = initNewParser(info) == 0;
    freeTclNqInfo(info);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = startEngine();
    if (!ready)
        return 0;
    fuzz::Input in(data, size);
    const uint8_t mode = in.byte();
    const std::string text = in.text();

    std::vector<float> load(11, 1.0f);
    load[3] = 2147483648.0f;
    uint32_t status[2] = {mode & 0x10 ? 0x10000u : 0u, 0};
    uint32_t bits[1] = {4};
    uint32_t excl[1] = {mode & 0x20 ? 4u : 0u};
    char name[] = "hosta", type[] = "LINUX", model[] = "X64";
    char r0[] = "lic", v0[] = "3", r1[] = "scratch", v1[] = "-";
    resourcePair pairs[2] = {{r0, v0}, {r1, v1}};
    hostEvalInfo h = {};
    h.hostName = name;
    h.hostType = h.fromHostType = type;
    h.hostModel = h.fromHostModel = model;
    h.loadIndex = load.data();
    h.status = status;
    h.resBitMaps = bits;
    h.exclResBitMaps = excl;
    h.resPairs = pairs;
    h.numResPairs = 2;
    h.cpuFactor = 1.0f;
    h.strictValues = mode & 3;
    h.contextSlot = mode & 0x40 ? 3 : -1;
    setNodeHashing(parserStateOf_(), (mode & 0x80) ? 1 : 0);
    (void)evalSelectTyped(text.c_str(), &h, mode & 4);
    parserStateOf_()->nextBool = GC_BOOL_SLOTS;
    gcParserNodesDetach();
    return 0;
}
