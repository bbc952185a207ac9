// Tests only: a fresh configuration for the shared file readers -- empty
// resource, type, model and cluster tables, the built-in load indices, the
// log in a temporary directory, NQX_CONFDIR pointing at a temporary
// directory, and a scripted resolver that knows the cluster's host names.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/confsection.h"
#include "base/roq/conf/hosttype.h"
#include "base/roq/conf/loadindex.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/roqparams.h"
#include "base/roq/conf/sharedfile.h"
#include "msg/namecache.h"
#include "tests/support/logcapture.h"
#include "tests/support/testutil.h"
#include "util/params.h"

namespace testutil {

// roqhost, alpha1 and alpha2 resolve to 127.0.0.1 to .3; nothing else does.
inline int scriptedResolver(const char* name, int family, nsAnswer* out) {
    static const char* const kNames[] = {"roqhost", "alpha1", "alpha2"};
    if (family != AF_INET && family != AF_UNSPEC)
        return EAI_NONAME;
    for (int i = 0; i < 3; i++) {
        if (strcmp(name, kNames[i]) != 0)
            continue;
        out->canonName = name;
        struct sockaddr_storage ss = {};
        auto* sin = reinterpret_cast<struct sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = htonl(0x7f000001u + i);
        out->addrs.push_back(ss);
        return 0;
    }
    return EAI_NONAME;
}

class SharedFileFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        confCheckResult = 0;
        ns_setResolver_(scriptedResolver);
        initLiStruct();
        initResTable();
        setNq(NQP_NQX_CONFDIR, dir_.path().c_str());
    }
    void TearDown() override {
        for (int row : {NQP_NQX_CONFDIR, NQP_ZEB_CONFDIR, NQP_NQX_WINDOWS_HOST_TYPES,
                        NQP_ZEB_PREDEFINED_RESOURCES})
            setNq(row, nullptr);
        for (int row : {RQP_ZEB_CONF_RETRY_MAX, RQP_ZEB_CONF_RETRY_INT})
            setRoq(row, nullptr);
        resetSharedFile_();
        resetClusterRecs_();
        resetHostTypes_();
        resetResTable_();
        resetLiTable_();
        ns_setResolver_(nullptr);
        confCheckResult = 0;
    }
    static void setNq(int row, const char* value) { setParam(row, value); }
    static void setRoq(int row, const char* value) {
        free(roqParams[row].value);
        roqParams[row].value = value ? strdup(value) : nullptr;
    }
    // Writes a file in the temporary directory; its path.
    std::string write(const std::string& name, const std::string& text) {
        writeFile(dir_.file(name), text);
        return dir_.file(name);
    }
    // Writes text (the lines after a Begin line) as the file "section" and
    // runs read(fp, path, &lineNum) over it, the line count at 1; its result.
    template <typename Read>
    auto overSection(const std::string& text, Read read) {
        std::string path = write("section", text);
        FILE* fp = fopen(path.c_str(), "r");
        EXPECT_NE(fp, nullptr);
        int lineNum = 1;
        auto result = read(fp, path.c_str(), &lineNum);
        fclose(fp);
        return result;
    }
    // Runs a shared-file section reader over text, under the file name
    // "section".
    bool section(bool (*reader)(FILE*, int*, const char*, int), const std::string& text) {
        return overSection(text, [reader](FILE* fp, const char*, int* lineNum) {
            return reader(fp, lineNum, "section", 0);
        });
    }

    LogCapture log_;
    TempDir dir_;
};

}  // namespace testutil
