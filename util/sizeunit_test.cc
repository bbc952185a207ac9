// The configured size unit and the conversions between size units.
#include "util/sizeunit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/errors.h"
#include "util/logger.h"
#include "util/params.h"

namespace {

TEST(SizeUnit, AcceptedAndRefusedValues) {
    // Each value is tried in a fresh process: only the first call counts.
    struct {
        const char* value;
        int rc;
        int unit;
    } cases[] = {
        {"gb", 0, 3},    {"G", 0, 3},    {"Gb", 0, 3}, {"k", 0, 1},  {"ZB", 0, 7},   {"", 0, 0},
        {nullptr, 0, 0}, {"GiB", -1, 0}, {"X", -1, 0}, {"B", -1, 0}, {"GBB", -1, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                nqerrno = 0;
                int rc = sizeUnit(c.value);
                bool ok =
                    rc == c.rc && getSizeUnit_() == c.unit && (rc == 0 || nqerrno == NQE_BAD_ENV);
                exit(ok ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << (c.value ? c.value : "null");
    }
}

TEST(SizeUnit, OnlyTheFirstCallCounts) {
    EXPECT_EQ(-1, getSizeUnit_());
    EXPECT_EQ(0, sizeUnit("M"));
    EXPECT_EQ(0, sizeUnit("G"));
    EXPECT_EQ(0, sizeUnit("bad"));
    EXPECT_EQ(2, getSizeUnit_());
}

}  // namespace

// ---- Conversions -------------------------------------------------------------

namespace {

const uint64_t kNoFit = 9223372036854775807ULL;

TEST(SizeUnit, IntegerConversionTable) {
    struct {
        uint64_t value;
        int from, to;
        uint64_t want;
    } cases[] = {
        {1536, 1, 2, 2},                 // rounded to the nearest
        {1535, 1, 2, 1},                 // 1535 + 512 < 2048
        {1048576 + 511, 0, 1, 1024},     // above 0xFFFFF: cut, not rounded
        {1048575, 0, 1, 1024},           // the last rounded value
        {600, 0, 2, 1},                  // stops after the step from below 1024
        {511, 0, 3, 0},                  // rounds to nothing
        {5ULL << 40, 0, 4, 5},           // several exact steps
        {3, 3, 1, 3145728},              // down in units, up in value
        {1ULL << 52, 1, 0, 1ULL << 62},  // still fits
        {(kNoFit >> 10), 1, 0, (kNoFit >> 10) << 10},
        {1ULL << 53, 1, 0, kNoFit},  // 2^63 no longer fits: saturates
        {1ULL << 60, 1, 0, kNoFit},  // every bit shifted out
        {5, 0, 7, 0},                // below 1024 at once
        {1, 7, 0, kNoFit},
        {1, 6, 0, 1ULL << 60},
        {0, 0, 5, 0},    // 0 stays
        {77, 2, 2, 77},  // equal units
        {UINT64_MAX, 3, 3, UINT64_MAX},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.want, convertUnitValue_(c.value, c.from, c.to))
            << c.value << " from " << c.from << " to " << c.to;
    }
}

TEST(SizeUnit, FloatingConversions) {
    EXPECT_FLOAT_EQ(1.5f, convertUnitValueFloat_(1536.0f, 1, 2));
    EXPECT_FLOAT_EQ(3145728.0f, convertUnitValueFloat_(3.0f, 3, 1));
    EXPECT_EQ(0.0f, convertUnitValueFloat_(1e-40f, 0, 7));  // underflows to 0
    EXPECT_FLOAT_EQ(2.5f, convertUnitValueFloat_(2.5f, 4, 4));
    EXPECT_DOUBLE_EQ(1572864.0, convertUnitValueDouble_(1.5, 2, 0));
    EXPECT_DOUBLE_EQ(0.75, convertUnitValueDouble_(768.0, 1, 2));
    EXPECT_DOUBLE_EQ(std::ldexp(1.0, -70), convertUnitValueDouble_(1.0, 0, 7));
}

TEST(SizeUnit, ScaleDownBy1024) {
    struct {
        int64_t value;
        int steps;
        int64_t want;
    } cases[] = {
        {1023, 1, 1},  // 1023 + 512 = 1535, divided by 1024
        {511, 1, 0},  {1048576, 1, 1024}, {1LL << 40, 2, 1 << 20}, {100, 5, 0},  // stops at 0
        {-5, 2, -5},  {5000, 0, 5000},    {5000, -3, 5000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.want, scaleDownBy1024_(c.value, c.steps)) << c.value << " " << c.steps;
}

TEST(SizeUnit, UnifiedUnitToBytes) {
    const uint64_t limit = 1ULL << 40;
    struct {
        uint64_t value;
        int steps;
        uint64_t limit;
        uint64_t want;
    } cases[] = {
        {2, 1, limit, 2048},
        {3, 2, limit, 3ULL << 20},
        {1ULL << 30, 1, limit, limit},                // reaches the limit exactly
        {1ULL << 31, 3, limit, limit},                // past it
        {UINT64_MAX / 2, 1, UINT64_MAX, UINT64_MAX},  // past 64 bits
        {5, 0, limit, 5},
        {5, -1, limit, 5},
        {0, 3, limit, 0},
        {limit, 2, limit, limit},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.want, convUnifiedUnit2Bytes(c.value, c.steps, c.limit, "caller"))
            << c.value << " " << c.steps;

    nq_openlog("sizeunit", nullptr, 1, "LOG_DEBUG");
    setLogClassMask(LC_TRACE);
    testing::internal::CaptureStderr();
    convUnifiedUnit2Bytes(1ULL << 31, 3, limit, "getLimit");
    std::string logged = testing::internal::GetCapturedStderr();
    setLogClassMask(0);
    EXPECT_NE(std::string::npos,
              logged.find("getLimit: actual value becomes too big, INFINITY will be used instead"))
        << logged;
}

TEST(SizeUnit, DisplayForms) {
    struct {
        int64_t value;
        int unit;
        float shown;
        int shownUnit;
    } cases[] = {
        {1536, 1, 1.5f, 2},    {1023, 1, 1023.0f, 1},
        {-5, 1, -5.0f, 1},     {1638, 2, 1.5f, 3},  // 1.5996 cut to one decimal
        {1024, 7, 1024.0f, 7},                      // no unit beyond zettabytes
        {0, 0, 0.0f, 0},       {3LL << 50, 0, 3.0f, 5},
    };
    for (const auto& c : cases) {
        float v = -1;
        int u = -1;
        if (c.value >= INT32_MIN && c.value <= INT32_MAX) {
            EXPECT_EQ(0, toDisplayUnit_(static_cast<int>(c.value), c.unit, &v, &u));
            EXPECT_FLOAT_EQ(c.shown, v) << c.value;
            EXPECT_EQ(c.shownUnit, u) << c.value;
        }
        EXPECT_EQ(0, toDisplayUnit64_(c.value, c.unit, &v, &u));
        EXPECT_FLOAT_EQ(c.shown, v) << c.value;
        EXPECT_EQ(c.shownUnit, u) << c.value;
    }

    float f = 0;
    int u = 0;
    toDisplayUnitFloat_(1638.0f, 2, &f, &u);  // decimals kept
    EXPECT_FLOAT_EQ(1638.0f / 1024, f);
    EXPECT_EQ(3, u);

    int iv = 0;
    scaleToDisplayInt_(1536, 1, &iv, &u);  // rounded division
    EXPECT_EQ(2, iv);
    EXPECT_EQ(2, u);
    scaleToDisplayInt_(1023, 1, &iv, &u);
    EXPECT_EQ(1023, iv);
    EXPECT_EQ(1, u);

    EXPECT_STREQ("1.5 GB", formatSizeText_(1536, 2));
    EXPECT_STREQ("512 B", formatSizeText_(512, 0));
    EXPECT_STREQ("2 ZB", formatSizeText_(2048, 6));
}

// ---- Sizes with a unit letter ------------------------------------------------

TEST(SizeUnit, ParseWithUnitLetter) {
    struct {
        const char* text;
        int target;
        int rc;
        double want;
    } cases[] = {
        {"512M", 2, 0, 512}, {"1.5GB", 2, 0, 1536}, {"2K", 0, 0, 2048}, {"0M", 1, 0, 0},
        {"3T", 4, 0, 3},     {"512", 2, -1, 0},     {"512B", 2, -1, 0}, {"KB", 2, -1, 0},
        {"2gb", 2, -1, 0},   {"M", 2, -1, 0},       {"-1M", 2, -1, 0},  {"1.2.3M", 2, -1, 0},
        {"4X", 2, -1, 0},    {"", 2, -1, 0},        {"4MBB", 2, -1, 0},
    };
    for (const auto& c : cases) {
        double v = -7;
        EXPECT_EQ(c.rc, parseUnitValue_(c.text, c.target, &v)) << c.text;
        if (c.rc == 0) {
            EXPECT_DOUBLE_EQ(c.want, v) << c.text;
        }
    }
    double v;
    EXPECT_EQ(-1, parseUnitValue_(nullptr, 2, &v));
}

TEST(SizeUnit, ParseToIntAndDouble) {
    EXPECT_EQ(1536, parseUnitValueInt_("1.5G", 2));
    EXPECT_EQ(1025, parseUnitValueInt_("1.0001K", 0));  // rounded up
    EXPECT_EQ(2048, parseUnitValueInt_("2M", -1));      // kilobytes when unset
    EXPECT_EQ(2147483646, parseUnitValueInt_("2147483646K", 1));
    EXPECT_EQ(-1, parseUnitValueInt_("2147483647K", 1));
    EXPECT_EQ(-1, parseUnitValueInt_("8T", 0));
    EXPECT_EQ(-1, parseUnitValueInt_("12", 1));
    EXPECT_DOUBLE_EQ(0.5, parseUnitValueDouble_("512K", -1));  // megabytes when unset
    EXPECT_DOUBLE_EQ(-1, parseUnitValueDouble_("512", 2));

    resetSizeUnit_();
    ASSERT_EQ(0, sizeUnit("G"));
    EXPECT_EQ(1536, parseUnitValueInt_("1.5T", -1));  // the configured unit
    EXPECT_DOUBLE_EQ(0.5, parseUnitValueDouble_("512M", -1));
}

std::string rewrite(const char* text, int tmpFlag) {
    char* out = convCustomizedUnitString4Resreq(text, tmpFlag);
    std::string s = out != nullptr ? out : "<null>";
    free(out);
    return s;
}

TEST(SizeUnit, RewriteValueWords) {
    struct {
        const char* text;
        int tmpFlag;
        const char* want;
    } cases[] = {
        {"  4G 100", 0, "  4096.00 100"},
        {"512K", 0, "0.50"},
        {"4G\tx  2M ", 1, "4096.00\tx  2.00 "},
        {"2gb -3 7.5", 0, "2gb -3 7.5"},  // unparsed words stay
        {"", 0, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.want, rewrite(c.text, c.tmpFlag)) << c.text;
}

TEST(SizeUnit, RewriteFollowsUnitForLimits) {
    resetSizeUnit_();
    ASSERT_EQ(0, sizeUnit("GB"));
    EXPECT_EQ("4.00", rewrite("4096M", 0));
    EXPECT_EQ("4096.00", rewrite("4096M", 1));  // tmp stays in megabytes
    char* row = nqParams[NQP_NQX_ENABLE_TMP_UNIT].value;
    nqParams[NQP_NQX_ENABLE_TMP_UNIT].value = strdup("y");
    EXPECT_EQ("4.00", rewrite("4096M", 1));
    free(nqParams[NQP_NQX_ENABLE_TMP_UNIT].value);
    nqParams[NQP_NQX_ENABLE_TMP_UNIT].value = row;
}

TEST(SizeUnit, RewriteLongValueWhole) {
    // Far beyond one 512-byte buffer: every word is rewritten, nothing cut.
    std::string in, want;
    for (int i = 0; i < 300; i++) {
        in += "1G ";
        want += "1024.00 ";
    }
    EXPECT_EQ(want, rewrite(in.c_str(), 0));
}

std::string rewriteResreq(const char* text) {
    char* heap = strdup(text);
    convertCusValInResreq(&heap);
    std::string s = heap;
    free(heap);
    return s;
}

TEST(SizeUnit, RewriteResourceRequirement) {
    struct {
        const char* text;
        const char* want;
    } cases[] = {
        {"select[mem>=4G && swp>1G] rusage[mem=512M]",
         "select[mem>=4096.00 && swp>1024.00] rusage[mem=512.00]"},
        {"order[maxmem] select[tmp>2G]", "order[maxmem] select[tmp>2048.00]"},
        {"select[mem(2G)]", "select[mem(2048.00)]"},
        {"select[mem != 100 && ut<0.5]", "select[mem != 100 && ut<0.5]"},
        {"select[swap!=1.5G||maxswp<=8K]", "select[swap!=1536.00||maxswp<=0.01]"},
        {"select[memory>4G]", "select[memory>4G]"},  // not a size keyword
        {"mem", "mem"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.want, rewriteResreq(c.text)) << c.text;
}

TEST(SizeUnit, RewriteResourceRequirementGrows) {
    // Each rewritten value is longer than the one written by the user.
    std::string in = "select[", want = "select[";
    for (int i = 0; i < 200; i++) {
        in += "mem>1G||";
        want += "mem>1024.00||";
    }
    EXPECT_EQ(want, rewriteResreq(in.c_str()));
    char* nullText = nullptr;
    convertCusValInResreq(&nullText);
    EXPECT_EQ(nullptr, nullText);
}

}  // namespace
