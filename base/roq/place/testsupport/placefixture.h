// Tests only: cluster "c1" whose shared file defines resources of every kind
// the requirement language treats differently (Boolean, static and site
// numeric, string, a site load index, and names Tcl cannot take), with the
// parser's keyword tables built from it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/roq/conf/testsupport/hostfixture.h"
#include "base/roq/core/callrecord.h"
#include "base/roq/place/resreq.h"

namespace testutil {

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
        ASSERT_NO_FATAL_FAILURE(
            readSharedOfC1("lic Numeric - N (Licences)\nscratch String - - (Scratch area)\n"
                           "dyn1 Numeric 60 Y (Site index)\nInf Boolean - - (Odd name)\n"
                           "list String - - (Odd name)\n"));
        exchIntvl = 15.0f;
        initParse(&allInfo);
    }
    void TearDown() override {
        resetResReq_();
        resetRecordedCalls_();
        HostFixture::TearDown();
    }
    static int res(const char* name) { return resNameToIndex(name); }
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
