// Shared pieces of the module's tests: a log sink that keeps every message
// (level and formatted text), a start record over a temporary directory,
// and a handle on the provisioning library double's control calls.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "msg/namecache.h"
#include "platform/clock.h"
#include "tests/support/testutil.h"
#include "util/logger.h"
#include "wmc/wmc.h"
#include "wmc/wmcutil.h"
#include "wmc/zuprv.h"

namespace wmctest {

// Every message the module logged, formatted.
inline std::vector<std::pair<int, std::string>>& logged() {
    static std::vector<std::pair<int, std::string>> lines;
    return lines;
}

inline void sink(int level, const char* format, va_list args) {
    char buf[20000];
    vsnprintf(buf, sizeof buf, format, args);
    logged().emplace_back(level, buf);
}

inline bool hasLog(const std::string& text, int level = -1) {
    for (const auto& l : logged())
        if (l.second.find(text) != std::string::npos && (level < 0 || l.first == level))
            return true;
    return false;
}

inline int countLog(const std::string& text) {
    int n = 0;
    for (const auto& l : logged())
        if (l.second.find(text) != std::string::npos)
            n++;
    return n;
}

inline std::string allLogs() {
    std::string all;
    for (const auto& l : logged())
        all += std::to_string(l.first) + " " + l.second + "\n";
    return all;
}

// The double's control calls, reached through the same handle the adapter
// loaded (dlopen of the same path gives the same instance).
struct Double {
    void* handle = nullptr;
    explicit Double(const std::string& dir) {
        handle = dlopen((dir + "/libprv.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        // The library may stay mapped between tests: start from an empty world.
        if (handle != nullptr)
            reset();
    }
    ~Double() {
        if (handle != nullptr) {
            reset();
            dlclose(handle);
        }
    }
    template <typename Fn>
    Fn fn(const char* name) {
        return reinterpret_cast<Fn>(dlsym(handle, name));
    }
    void reset() { fn<void (*)()>("prvd_reset")(); }
    std::string calls() { return fn<const char* (*)()>("prvd_calls")(); }
    void clearCalls() { fn<void (*)()>("prvd_clear_calls")(); }
    void accept(const char* connect) { fn<void (*)(const char*)>("prvd_accept_connect")(connect); }
    void force(const char* entry, int rc) {
        fn<void (*)(const char*, int)>("prvd_force_result")(entry, rc);
    }
    int freed(const char* kind) { return fn<int (*)(const char*)>("prvd_freed")(kind); }
    int outstanding() { return fn<int (*)()>("prvd_outstanding")(); }
    void addMachine(const prvMachine& m) {
        fn<void (*)(const prvMachine*)>("prvd_add_machine")(&m);
    }
    void setAction(const char* id, int state, int errCode = 0, const char* msg = nullptr,
                   const char* machineId = nullptr) {
        fn<void (*)(const char*, int, int, const char*, const char*)>("prvd_set_action")(
            id, state, errCode, msg, machineId);
    }
    // Operations also go to the file at path ("entry args -> action id").
    void callLog(const std::string& path) {
        fn<void (*)(const char*)>("prvd_call_log")(path.c_str());
    }
    // The next call of entry holds its caller for good, before or right
    // after the call, once it has written "b" or "a" to fd.
    void stopAt(const char* entry, int fd, bool after) {
        fn<void (*)(const char*, int, int)>("prvd_stop_at")(entry, fd, after ? 1 : 0);
    }
    void dropAction(const char* id) { fn<void (*)(const char*)>("prvd_drop_action")(id); }
    void setMachineState(const char* machid, int mstate) {
        fn<void (*)(const char*, int)>("prvd_set_machine_state")(machid, mstate);
    }
    void removeMachine(const char* machid) {
        fn<void (*)(const char*)>("prvd_remove_machine")(machid);
    }
    void addTemplate(const prvTemplate& t) {
        fn<void (*)(const prvTemplate*)>("prvd_add_template")(&t);
    }
    void addAction(const char* id, int state) {
        fn<void (*)(const char*, int, int, const char*, const char*)>("prvd_add_action")(
            id, state, 0, nullptr, nullptr);
    }
};

// Module state back to nothing around every test.
class ModuleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        wmcFrameReset_();
        logged().clear();
        ns_setNoResolve_(1);
        savedMask_ = getLogMask_();
        confDir_ = dir_.path() + "/conf";
        mkdir(confDir_.c_str(), 0755);
    }
    void TearDown() override {
        wmcFrameReset_();
        ns_setNoResolve_(0);
        setLogMask_(savedMask_);
        pfClockReal();
        logged().clear();
    }
    // A start record over the temporary directory: configuration directory
    // conf/, cluster "clus", the double's directory, a capturing sink.
    wmc_hostParams params(int mode) {
        wmc_hostParams p{};
        p.lib_path = const_cast<char*>(WMC_TESTPRV_DIR);
        p.zu_confdir = const_cast<char*>(confDir_.c_str());
        p.cluster_name = const_cast<char*>("clus");
        p.log_handler = sink;
        p.debug = 1;
        p.mode = mode;
        p.version = const_cast<char*>("1.0");
        p.uid = -1;
        return p;
    }
    void writeConf(const std::string& body) {
        testutil::writeFile(dir_.path() + "/conf/vr_conf.clus.xml",
                            "<?xml version=\"1.0\"?>\n<vr_conf>\n" + body + "</vr_conf>\n");
    }
    static std::string param(const std::string& name, const std::string& value) {
        return "<Parameter name=\"" + name + "\"><Value>" + value + "</Value></Parameter>\n";
    }
    testutil::TempDir dir_;
    std::string confDir_;
    int savedMask_ = 0;
};

}  // namespace wmctest
