// The test double of a simulator plug-in: a loadable module exporting the
// plug-in's entry points and a control API (simtest_*) that tests reach
// with dlsym on the same handle.  Built twice: whole, and without
// sim_roqfin (SIMTEST_NO_FIN) to be refused.
#include <map>
#include <string>

#include "base/roq/load/roqsim.h"

namespace {

int initResult = 0;
std::map<std::string, simHostAttr> hosts;
std::map<std::string, std::string> typeNames, modelNames;
std::string asked;
simInitParams seen = {};
std::string seenConfDir, seenCluster, seenFront;
simHostAttr reply;

void logThrough(void (*logFunc)(int, const char*, va_list), const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    logFunc(6, format, ap);
    va_end(ap);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) const char* sim_roqgetversion(void) {
    return "simtest 1.0";
}

__attribute__((visibility("default"))) int sim_roqinit(simInitParams* params) {
    seen = *params;
    seenConfDir = params->confDir ? params->confDir : "(null)";
    seenCluster = params->clusterName ? params->clusterName : "(null)";
    seenFront = params->frontNodes ? params->frontNodes : "(null)";
    if (params->logFunc != nullptr)
        logThrough(params->logFunc, "simtest: initialised %s", "in test");
    return initResult;
}

#ifndef SIMTEST_NO_FIN
__attribute__((visibility("default"))) int sim_roqfin(void) {
    return 0;
}
#endif

__attribute__((visibility("default"))) int sim_roqgethostattr(const char* host, simHostAttr** attr,
                                                              int mode) {
    asked += std::string(host) + ":" + std::to_string(mode) + " ";
    auto it = hosts.find(host);
    if (it == hosts.end())
        return -1;
    reply = it->second;
    reply.hostType = typeNames[host].empty() ? nullptr : typeNames[host].c_str();
    reply.hostModel = modelNames[host].empty() ? nullptr : modelNames[host].c_str();
    *attr = &reply;
    return 0;
}

// ---- Control API -------------------------------------------------------

__attribute__((visibility("default"))) void simtest_reset(int result) {
    initResult = result;
    hosts.clear();
    typeNames.clear();
    modelNames.clear();
    asked.clear();
}

__attribute__((visibility("default"))) void simtest_addHost(const char* name,
                                                            const simHostAttr* attr,
                                                            const char* type, const char* model) {
    hosts[name] = *attr;
    typeNames[name] = type ? type : "";
    modelNames[name] = model ? model : "";
}

// The hosts asked since the last call, "name:mode " each.
__attribute__((visibility("default"))) const char* simtest_asked(void) {
    static std::string last;
    last = asked;
    asked.clear();
    return last.c_str();
}

// "confdir|cluster|mask|port|timeout|poll|front|unit|reserved" of the last
// sim_roqinit.
__attribute__((visibility("default"))) const char* simtest_params(void) {
    static std::string text;
    text = seenConfDir + "|" + seenCluster + "|" + std::to_string(seen.logClassMask) + "|" +
           std::to_string(seen.port) + "|" + std::to_string(seen.timeout) + "|" +
           std::to_string(seen.pollInterval) + "|" + seenFront + "|" +
           std::to_string(seen.unitForLimits) + "|" + std::to_string(seen.reserved);
    return text.c_str();
}
}
