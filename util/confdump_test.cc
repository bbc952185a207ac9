// The configuration dump: which rows are gathered (set, empty, unset,
// repeated), the display table keeping the first of a repeated name, the
// removal switch, sorting and the printed form.
#include "util/confdump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "util/errors.h"

namespace {

// Sets rows of nqParams for one test and clears them again.
struct NqRows {
    std::vector<int> rows;
    void set(int row, const char* value) {
        free(nqParams[row].value);
        nqParams[row].value = strdup(value);
        rows.push_back(row);
    }
    ~NqRows() {
        for (int r : rows) {
            free(nqParams[r].value);
            nqParams[r].value = nullptr;
        }
    }
};

TEST(ConfDump, CollectsSetAndEmptyRowsCallerTableFirst) {
    pfClockSet(1700000000, 0);
    NqRows nq;
    nq.set(NQP_NQX_LOGDIR, "/var/log/roq");
    nq.set(NQP_NQX_TMPDIR, "");
    char logdir[] = "/other/log";
    char empty[] = "";
    char port[] = "7869";
    configParam mine[] = {{"ROQ_EMPTY", empty},
                          {"ROQ_UNSET", nullptr},
                          {"NQX_LOGDIR", logdir},
                          {"ROQ_PORT", port},
                          {nullptr, nullptr}};
    confParamsDump dump{};
    ASSERT_EQ(0, collect_conf_params(&dump, mine, nullptr, nullptr));
    std::vector<std::pair<std::string, std::string>> got;
    for (int i = 0; i < dump.count; i++) {
        got.emplace_back(dump.entries[i].name, dump.entries[i].value);
        EXPECT_EQ(0, dump.entries[i].flags);
        EXPECT_EQ(nullptr, dump.entries[i].third);
    }
    std::vector<std::pair<std::string, std::string>> want = {
        {"ROQ_EMPTY", ""},  {"NQX_LOGDIR", "/other/log"},   {"ROQ_PORT", "7869"},
        {"NQX_TMPDIR", ""}, {"NQX_LOGDIR", "/var/log/roq"},
    };
    EXPECT_EQ(want, got);
    EXPECT_EQ(logdir, dump.entries[1].value);  // points into the table, not a copy
    time_t t = 1700000000;
    char text[64];
    EXPECT_STREQ(ctime_r(&t, text), dump.timeStamp);

    hTab table;
    ASSERT_EQ(0, hashConfParams_(&dump, &table));
    EXPECT_EQ(4, table.count);
    hEnt* ent = h_getEnt_(&table, "NQX_LOGDIR");
    ASSERT_NE(nullptr, ent);
    EXPECT_STREQ("/other/log", static_cast<confParamsEnt*>(ent->value)->value);
    EXPECT_NE(nullptr, h_getEnt_(&table, "ROQ_EMPTY"));
    EXPECT_EQ(nullptr, h_getEnt_(&table, "ROQ_UNSET"));
    h_freeTab_(&table, H_KEEP_VALUES);
    free(dump.entries);
    free(dump.timeStamp);
    pfClockReal();
}

TEST(ConfDump, NullArgumentsAreRefused) {
    configParam none[] = {{nullptr, nullptr}};
    confParamsDump dump{};
    hTab table;
    const char* names[] = {nullptr};
    nqerrno = 0;
    EXPECT_EQ(-1, collect_conf_params(nullptr, none, nullptr, nullptr));
    EXPECT_EQ(NQE_BAD_ARGS, nqerrno);
    EXPECT_EQ(-1, collect_conf_params(&dump, nullptr, nullptr, nullptr));
    EXPECT_EQ(-1, hashConfParams_(nullptr, &table));
    EXPECT_EQ(-1, hashConfParams_(&dump, nullptr));
    EXPECT_EQ(-1, removeConfParams_(nullptr, &table, 0));
    EXPECT_EQ(-1, removeConfParams_(names, nullptr, 0));
    EXPECT_EQ(-1, printConfParams_(nullptr, nullptr));
    nqerrno = 0;
    EXPECT_EQ(nullptr, sortConfParams_(nullptr, nullptr));
    EXPECT_EQ(NQE_BAD_ARGS, nqerrno);
}

// A decoded-style dump owning its texts.
confParamsDump ownedDump(const std::vector<std::pair<std::string, std::string>>& rows) {
    confParamsDump d{};
    d.count = static_cast<int>(rows.size());
    d.entries = static_cast<confParamsEnt*>(calloc(rows.size() + 1, sizeof(confParamsEnt)));
    d.timeStamp = strdup("now\n");
    for (size_t i = 0; i < rows.size(); i++) {
        d.entries[i].name = strdup(rows[i].first.c_str());
        d.entries[i].value = strdup(rows[i].second.c_str());
    }
    return d;
}

TEST(ConfDump, RemovalRespectsTheDisabledOrchestrationSwitch) {
    struct Case {
        const char* enableZeb;
        int flag;
        bool removed;
    } cases[] = {{"N", 1, false}, {"n", 1, false}, {"N", 0, true},
                 {"y", 1, true},  {"No", 1, true}, {nullptr, 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.enableZeb ? c.enableZeb : "(unset)") + " " +
                     std::to_string(c.flag));
        std::vector<std::pair<std::string, std::string>> rows = {{"ZEB_CONFDIR", "/z"},
                                                                 {"NQX_CONFDIR", "/n"}};
        if (c.enableZeb != nullptr)
            rows.emplace_back("NQX_ENABLE_ZEB", c.enableZeb);
        confParamsDump d = ownedDump(rows);
        hTab table;
        ASSERT_EQ(0, hashConfParams_(&d, &table));
        const char* names[] = {"ZEB_CONFDIR", "NOT_THERE", nullptr};
        EXPECT_EQ(0, removeConfParams_(names, &table, c.flag));
        EXPECT_EQ(c.removed, h_getEnt_(&table, "ZEB_CONFDIR") == nullptr);
        EXPECT_NE(nullptr, h_getEnt_(&table, "NQX_CONFDIR"));
        h_freeTab_(&table, H_KEEP_VALUES);
        freeConfParams_(&d);
        EXPECT_EQ(0, d.count);
    }
}

TEST(ConfDump, SortsByNameAndPrints) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (int i = 249; i >= 0; i--) {
        char name[32];
        snprintf(name, sizeof name, "KEY_%03d", (i * 7) % 250);
        rows.emplace_back(name, std::to_string(i));
    }
    rows.emplace_back("KEY_000", "duplicate");  // the first one stays
    confParamsDump d = ownedDump(rows);
    hTab table;
    ASSERT_EQ(0, hashConfParams_(&d, &table));
    int n = 0;
    confParamsEnt** sorted = sortConfParams_(&table, &n);
    ASSERT_NE(nullptr, sorted);
    ASSERT_EQ(250, n);
    for (int i = 1; i < n; i++)
        EXPECT_LT(strcmp(sorted[i - 1]->name, sorted[i]->name), 0);
    EXPECT_STREQ("KEY_000", sorted[0]->name);
    EXPECT_STRNE("duplicate", sorted[0]->value);

    testing::internal::CaptureStdout();
    printConfParamArray_(sorted, 2);
    const char* names[] = {"KEY_249", "MISSING", "KEY_001", nullptr};
    printConfParams_(&table, names);
    std::string out = testing::internal::GetCapturedStdout();
    std::string want =
        std::string("\tKEY_000 = ") + sorted[0]->value + "\n\tKEY_001 = " + sorted[1]->value +
        "\n\tKEY_249 = " + static_cast<confParamsEnt*>(h_getEnt_(&table, "KEY_249")->value)->value +
        "\n\tKEY_001 = " + sorted[1]->value + "\n";
    EXPECT_EQ(want, out);

    testing::internal::CaptureStdout();
    printConfParams_(&table, nullptr);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(250, std::count(out.begin(), out.end(), '\n'));
    free(sorted);
    h_freeTab_(&table, H_KEEP_VALUES);
    freeConfParams_(&d);
}

}  // namespace
