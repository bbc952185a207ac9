// Tests only: setting rows of the daemon's own parameter table, as the
// parameter files would, without reading them.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "base/roq/conf/roqparams.h"
#include "base/roq/conf/startvars.h"
#include "tests/support/testutil.h"
#include "util/logger.h"

namespace testutil {

// Replaces a row of roqParams with a copy of value (null unsets it), freeing
// the old value.
inline void setRoqParam(int row, const char* value) {
    free(roqParams[row].value);
    roqParams[row].value = value ? strdup(value) : nullptr;
}

// A log in a temporary directory, the parameter rows and the settings
// cleared around each case.
class ParamRowsTest : public ::testing::Test {
  protected:
    EnvVar host{"VIRTUAL_HOSTNAME", "h1"};
    TempDir dir;

    void SetUp() override {
        nq_openlog("roq", dir.path().c_str(), 0, "LOG_DEBUG3");
        useNqxParamPrefix();
    }
    void TearDown() override {
        for (configParam* p = roqParams; p->name; p++) {
            free(p->value);
            p->value = nullptr;
        }
        resetStartupSettings_();
    }
    static void set(int row, const char* value) { setRoqParam(row, value); }
    std::string log() { return readFile(dir.file("roq.log.h1.txt")); }
    bool logged(const std::string& text) { return log().find(text) != std::string::npos; }
};

}  // namespace testutil
