// Tests only: cluster "c1" whose shared file defines resources of every kind
// the requirement language treats differently (Boolean, static and site
// numeric, string, a site load index, and names Tcl cannot take or reads as
// operators and functions of its own), with the parser's keyword tables
// built from it.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/roq/conf/restable.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/conf/testhooks.h"
#include "base/roq/conf/testsupport/hostfixture.h"
#include "base/roq/place/hosteval.h"
#include "base/roq/place/resreq.h"
#include "base/roq/place/tcleval.h"

namespace testutil {

// The official host name of the aliases ("alias-a", "aliasa"), which a test
// may move to another host; with aliasResolver installed as the resolver.
inline const char*& aliasCanon() {
    static const char* canon = "hosta";
    return canon;
}
inline int aliasResolver(const char* name, int family, nsAnswer* out) {
    if (strcmp(name, "alias-a") == 0 || strcmp(name, "aliasa") == 0) {
        out->canonName = aliasCanon();
        out->addrs.push_back(v4("10.0.0.1"));
        return 0;
    }
    return mapResolver(name, family, out);
}

class PlaceFixture : public HostFixture {
  protected:
    void SetUp() override {
        SharedFileFixture::SetUp();
        forwardMap() = {{"hosta", {"10.0.0.1"}},
                        {"hostb", {"10.0.0.2"}},
                        {"hostc", {"10.0.0.3"}},
                        {"hostd", {"10.0.0.4"}},
                        {"hoste", {"10.0.0.5"}}};
        reverseMap().clear();
        ns_setResolver_(mapResolver);
        aliasCanon() = "hosta";
        ASSERT_NO_FATAL_FAILURE(
            readSharedOfC1("lic Numeric - N (Licences)\nscratch String - - (Scratch area)\n"
                           "dyn1 Numeric 60 Y (Site index)\nInf Boolean - - (Odd name)\n"
                           "in_use Boolean - - (Odd name)\neq9 Numeric - N (Odd name)\n"
                           "ne_x Boolean - - (Odd name)\nrand Boolean - - (Odd name)\n"
                           "infeq Numeric - N (Odd name)\nni_s String - - (Odd name)\n"
                           "list String - - (Odd name)\n"));
        roqSettingsForTest_().clusterParams.exchIntvl = 15.0f;
        // The scripted resolvers answer at once: the names a select asks
        // off the loop are answered on the spot (the tear-down resets it).
        setPeerLookupsInline_(true);
        initParse(&allInfo);
    }
    void TearDown() override {
        resetResReq_();
        HostFixture::TearDown();
    }
    static int res(const char* name) { return resNameToIndex(name); }
};

// The Tcl evaluator over the shared tables as they stand.  Fails the test
// (ASSERT_NO_FATAL_FAILURE) when it does not start.
inline void startTclEvaluator() {
    tclNqInfo* info = getTclNqInfo();
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(initTcl(info), 0);
    freeTclNqInfo(info);
}

// The fixture's cluster with the Tcl evaluator started.
class TclPlaceFixture : public PlaceFixture {
  protected:
    void SetUp() override {
        PlaceFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(startTclEvaluator());
    }
    void TearDown() override {
        resetTcl_();
        PlaceFixture::TearDown();
    }
};

// A host view and the arrays it points at.
struct HostView {
    std::vector<float> load;
    std::vector<uint32_t> status;
    std::vector<uint32_t> bits;
    std::vector<uint32_t> excl;
    std::vector<std::string> texts;
    std::vector<resourcePair> pairs;
    std::string name, type, model, fromType, fromModel;
    hostEvalInfo h = {};

    HostView(const char* hostName = "hosta", const char* hostType = "NTX64",
             const char* hostModel = "X64")
        : name(hostName), type(hostType), model(hostModel), fromType("NTX64"), fromModel("X64") {
        load.assign(static_cast<size_t>(allInfo.numIndx), 0.0f);
        status.assign(static_cast<size_t>(allInfo.numIndx / 32 + 2), 0);
        bits.assign(static_cast<size_t>(allInfo.nRes / 32 + 1), 0);
        excl.assign(bits.size(), 0);
        texts.reserve(64);
        h.ncpus = 4;
        h.maxMem = 8000;
        h.maxSwap = 2000;
        h.maxTmp = 1000;
        h.nDisks = 2;
        h.serverMark = 0;
        h.rexpri = 7;
        h.cpuFactor = 1.0f;
        h.exclCheckOff = 1;
        h.strictValues = 1;
        h.nprocs = 1;
        h.ncores = 4;
        h.nthreads = 8;
        h.contextSlot = -1;
    }
    void pair(const char* res, const char* value) {
        texts.push_back(res);
        const char* n = texts.back().c_str();
        texts.push_back(value);
        pairs.push_back({const_cast<char*>(n), const_cast<char*>(texts.back().c_str())});
    }
    // i is the resource's number in the resource table, as the evaluators
    // number it; a host record keeps the bit at the resource's place in
    // the short resource list (none for a resource not in it).
    static int hostBit(int i) {
        return i >= 0 && i < allInfo.nRes ? findShortInfoResNo(allInfo.resTable[i].name) : -1;
    }
    static void setBit(std::vector<uint32_t>& words, int j) {
        if (j >= 0 && static_cast<size_t>(j / 32) < words.size())
            words[static_cast<size_t>(j / 32)] |= 1u << (j % 32);
    }
    void bit(int i) { setBit(bits, hostBit(i)); }
    void exclBit(int i) { setBit(excl, hostBit(i)); }
    hostEvalInfo* view() {
        h.hostName = name.data();
        h.hostType = type.data();
        h.hostModel = model.data();
        h.fromHostType = fromType.data();
        h.fromHostModel = fromModel.data();
        h.loadIndex = load.data();
        h.status = status.data();
        h.resBitMaps = bits.data();
        h.exclResBitMaps = excl.data();
        h.resPairs = pairs.empty() ? nullptr : pairs.data();
        h.numResPairs = static_cast<int>(pairs.size());
        return &h;
    }
};

// A parsed requirement that frees itself.
struct Parsed {
    resVal rv = {};
    int rc = 0;
    std::string err;
    Parsed(const std::string& text, int flags) {
        initResVal(&rv);
        rc = parseResReq(text.c_str(), &rv, &allInfo, flags);
        err = getResReqError();
    }
    ~Parsed() { freeResVal(&rv); }
    Parsed(const Parsed&) = delete;
    Parsed& operator=(const Parsed&) = delete;
    std::string select() const { return rv.selectStr ? rv.selectStr : "(null)"; }
};

}  // namespace testutil
