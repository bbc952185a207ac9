// The section grammar: keyword lines, value lines, horizontal sections,
// End lines, skipping, Begin-line finders with the "#include" rules, and
// unclosed-section detection.
#include "base/roq/conf/confsection.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/roq/conf/keytable.h"
#include "tests/support/testutil.h"
#include "util/confread.h"
#include "util/getconf.h"
#include "util/logger.h"

namespace {

class LogCapture {
  public:
    LogCapture() {
        nq_openlog("confsection_test", nullptr, 1, "LOG_DEBUG");
        testing::internal::CaptureStderr();
    }
    std::string text() { return testing::internal::GetCapturedStderr(); }
};

// A key table over the given keywords, freed with the test.
struct Keys {
    std::vector<confKey> rows;
    explicit Keys(std::vector<const char*> names) {
        for (const char* n : names)
            rows.push_back(confKey{n, nullptr, -1});
        rows.push_back(confKey{nullptr, nullptr, -1});
    }
    ~Keys() { freeKeyListValues(rows.data()); }
    confKey* table() { return rows.data(); }
    std::string positions() const {
        std::string s;
        for (const confKey& k : rows)
            if (k.key)
                s += (s.empty() ? "" : ",") + std::to_string(k.position);
        return s;
    }
    // Values as "v|v|v", "<null>" for a null one.
    std::string values() const {
        std::string s;
        for (size_t i = 0; rows[i].key; i++)
            s += (i ? "|" : "") + std::string(rows[i].value ? rows[i].value : "<null>");
        return s;
    }
};

// An open file over the given text, closed with the test.
struct TextFile {
    testutil::TempDir dir;
    std::string path;
    FILE* fp = nullptr;
    int line = 0;
    explicit TextFile(const std::string& text) : path(dir.file("conf")) {
        testutil::writeFile(path, text);
        fp = fopen(path.c_str(), "r");
    }
    ~TextFile() {
        if (fp)
            fclose(fp);
    }
    char* next() { return readNonBlankLine_(fp, &line, 1); }
};

TEST(KeywordLine, MatchesEachKeyAtMostOnce) {
    struct Case {
        const char* line;
        int allRequired;
        int result;
        const char* positions;  // of TYPENAME, MODEL, CPUFACTOR when matched
    };
    const Case cases[] = {
        {"TYPENAME MODEL CPUFACTOR", 1, 1, "0,1,2"},
        {"cpufactor typename", 0, 1, "1,-1,0"},
        {"cpufactor typename", 1, 0, nullptr},
        {"TYPENAME typename", 0, 0, nullptr},
        {"TYPENAME FOO", 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Keys keys({"TYPENAME", "MODEL", "CPUFACTOR"});
        keys.rows[1].position = 7;  // stale positions are reset
        std::string line(c.line);
        EXPECT_EQ(matchKeywordLine(keys.table(), &line[0], c.allRequired), c.result);
        if (c.positions) {
            EXPECT_EQ(keys.positions(), c.positions);
        }
    }
}

TEST(ValueLine, SplitsWordsGroupsAndDashes) {
    struct Case {
        const char* keywords;
        const char* line;
        int result;
        const char* values;  // of A, B, C, D
    };
    const Case cases[] = {
        {"A B C D", "a - (x y) b", 0, "a||x y|b"},
        {"A B C D", "a - ( x   y ) b", 0, "a||x y|b"},
        {"A B C D", "a - (x y)", -1, "<null>|<null>|<null>|<null>"},
        {"A B C D", "a - (x y) b c", -1, "<null>|<null>|<null>|<null>"},
        {"D B", "d b", 0, "<null>|b|<null>|d"},
        {"A B", "a (x y", -1, "<null>|<null>|<null>|<null>"},
        {"A", "a (x y", -1, "<null>|<null>|<null>|<null>"},  // an unclosed group is no end
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.keywords) + " / " + c.line);
        Keys keys({"A", "B", "C", "D"});
        std::string kw(c.keywords), line(c.line);
        ASSERT_EQ(matchKeywordLine(keys.table(), &kw[0], 0), 1);
        keys.rows[2].value = strdup("stale");  // earlier values are freed first
        EXPECT_EQ(fillColumnValues(keys.table(), &line[0]), c.result);
        EXPECT_EQ(keys.values(), c.values);
    }
}

TEST(ValueLine, RawSplitKeepsBlanksInsideGroups) {
    Keys keys({"A", "B"});
    std::string kw("A B"), line("a (x   y)");
    ASSERT_EQ(matchKeywordLine(keys.table(), &kw[0], 1), 1);
    EXPECT_EQ(fillColumnValuesRaw(keys.table(), &line[0]), 0);
    EXPECT_EQ(keys.values(), "a|x   y");
}

TEST(KeyTable, SetKeyValueAndKeyIndex) {
    Keys keys({"Name", "Value"});
    EXPECT_EQ(setKeyValue(keys.table(), "NAME", "first"), 0);
    EXPECT_EQ(setKeyValue(keys.table(), "name", "second"), 0);  // replaces, no leak
    EXPECT_EQ(setKeyValue(keys.table(), "value", "-"), 0);
    EXPECT_EQ(setKeyValue(keys.table(), "other", "x"), -1);
    EXPECT_EQ(keys.values(), "second|");
    EXPECT_EQ(keyIndex(keys.table(), "VALUE"), 1);
    EXPECT_EQ(keyIndex(keys.table(), "nope"), -1);
}

struct Horizontal {
    const char* what;
    const char* body;  // the section's lines
    int required;
    int result;
    const char* values;  // of KEY1, KEY2, KEY3
    std::vector<const char*> messages;
    bool warned;  // NQX_CONF_WARNING set
};

TEST(HorizontalSection, ReadsKeysUpToTheEndLine) {
    const Horizontal cases[] = {
        {"blanks around = and any key case",
         "KEY1 = v1\nkey2=v 2\nKey3 =v3\nEnd Params\n",
         1,
         0,
         "v1|v 2|v3",
         {},
         false},
        {"group up to the last )",
         "KEY1 = (a b) c)\nKEY2 = (x y) z\nKEY3 = (open\nEnd Params\n",
         0,
         0,
         "a b) c|x y|open",
         {},
         false},
        {"dash is empty", "KEY1 = -\nEnd Params\n", 0, 0, "|<null>|<null>", {}, false},
        {"null value keeps the earlier one",
         "KEY1 = one\nKEY1 =\nEnd Params\n",
         0,
         0,
         "one|<null>|<null>",
         {"readHvalues: %F(2): null value after keyword KEY1, section Params ignoring the line"},
         true},
        {"missing =",
         "KEY1 value\nEnd Params\n",
         0,
         0,
         "<null>|<null>|<null>",
         {"readHvalues: %F(1): missing '=' after keyword KEY1, section Params ignoring the line"},
         true},
        {"bad keyword",
         "OTHER = 1\nKEY2 = 2\nEnd Params\n",
         0,
         0,
         "<null>|2|<null>",
         {"readHvalues: %F(1): bad keyword OTHER in section Params, ignoring the line"},
         true},
        {"required keys missing",
         "KEY2 = 2\nEnd Params\n",
         1,
         -1,
         "<null>|<null>|<null>",
         {"readHvalues: %F(2): required keyword KEY1 is missing in section Params, ignoring the "
          "section",
          "readHvalues: %F(2): required keyword KEY3 is missing in section Params, ignoring the "
          "section"},
         false},
        {"premature end of file",
         "KEY1 = 1\nKEY2 = 2\n",
         0,
         -1,
         "<null>|<null>|<null>",
         {"readHvalues: %F(2): Premature EOF in section Params"},
         false},
        {"End without name still ends",
         "KEY1 = 1\nEnd\n",
         0,
         0,
         "1|<null>|<null>",
         {"%F(2): section Params ended without section name."},
         true},
    };
    for (const Horizontal& c : cases) {
        SCOPED_TRACE(c.what);
        testutil::EnvVar warning("NQX_CONF_WARNING", nullptr);
        Keys keys({"KEY1", "KEY2", "KEY3"});
        TextFile file(c.body);
        LogCapture log;
        char* first = file.next();
        int rc = readHvalues(keys.table(), first, file.fp, file.path.c_str(), &file.line,
                             c.required, "Params");
        std::string out = log.text();
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(keys.values(), c.values);
        for (std::string m : c.messages) {
            m.replace(m.find("%F"), 2, file.path);
            EXPECT_EQ(testutil::countOf(out, m), 1u) << m << "\n" << out;
        }
        const char* env = getenv("NQX_CONF_WARNING");
        EXPECT_EQ(env != nullptr && std::string(env) == "y", c.warned);
    }
}

TEST(SectionEnd, NamesAreCheckedAndWarnedAbout) {
    struct Case {
        const char* line;
        int result;
        const char* message;  // after "<file>(3): "
    };
    const Case cases[] = {
        {"End Host", 1, nullptr},
        {"end HOST", 1, nullptr},
        {"End", 1,
         "section Host ended without section name. Section should end with 'End Host'. Missing "
         "section name ignored, creating Host"},
        {"End Other", 1,
         "section Host ended with wrong section name, Other. Section should end with 'End Host'. "
         "Incorrect section name ignored, creating Host."},
        {"Endx Host", 0, nullptr},
        {"Begin Host", 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        testutil::EnvVar warning("NQX_CONF_WARNING", nullptr);
        std::string line(c.line);
        int lineNum = 3;
        LogCapture log;
        EXPECT_EQ(atSectionEnd(&line[0], "f.conf", &lineNum, "Host"), c.result);
        std::string out = log.text();
        if (c.message) {
            EXPECT_NE(out.find(std::string("f.conf(3): ") + c.message), std::string::npos) << out;
            EXPECT_STREQ(getenv("NQX_CONF_WARNING"), "y");
        } else {
            EXPECT_EQ(out, "");
            EXPECT_EQ(getenv("NQX_CONF_WARNING"), nullptr);
        }
    }
}

TEST(SkipSection, ReadsThroughTheEndLine) {
    struct Case {
        const char* body;
        const char* after;    // the next line read afterwards, or null
        const char* message;  // with %F for the file name
    };
    const Case cases[] = {
        {"a b\nc # x\nEnd Foo\nnext\n", "next", nullptr},
        {"a\nEND\nnext\n", "next", "%F(2): Section ended without section name, ignored"},
        {"a\nEnd Bar\nnext\n", "next",
         "%F(2): Section Foo ended with wrong section name: Bar, ignored"},
        {"a\nb\n", nullptr, "doSkipSection: %F(2): Premature EOF in section Foo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        TextFile file(c.body);
        LogCapture log;
        doSkipSection(file.fp, &file.line, file.path.c_str(), "Foo");
        std::string out = log.text();
        char* after = file.next();
        if (c.after) {
            EXPECT_STREQ(after, c.after);
        } else {
            EXPECT_EQ(after, nullptr);
        }
        if (c.message) {
            std::string m(c.message);
            m.replace(m.find("%F"), 2, file.path);
            EXPECT_NE(out.find(m), std::string::npos) << out;
        }
    }
}

std::string nextWord(char* text) {
    char* cursor = text;
    char* w = readNextWord_(&cursor);
    return w ? w : "";
}

TEST(BeginLines, IncludeLinesAreAllowedOnlyBeforeTheFirstSection) {
    TextFile file(
        "# comment\n"
        "#include \"/etc/one\"\n"
        "#INCLUDE \"/etc/two\"\n"
        "Begin \\\n  Host\n"
        "a b\n"
        "End Host\n"
        "#include \"/etc/three\"\n"
        "begin Resource\n");
    int seen = 0, inInclude = 0, refused = 0;
    LogCapture log;
    auto next = [&] {
        return getBeginLineFilterInclude(file.fp, &file.line, &seen, file.path.c_str(), &inInclude,
                                         &refused);
    };
    char* line = next();
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "#include \"/etc/one\"");  // the whole line
    line = next();
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(nextWord(line), "#INCLUDE");
    line = next();
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(nextWord(line), "Host");  // continuation joined
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(refused, 0);
    line = next();
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(nextWord(line), "Resource");
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(next(), nullptr);
    std::string out = log.text();
    EXPECT_EQ(testutil::countOf(
                  out, "getBeginLineFilterInclude(): " + file.path +
                           " around line 8: All configuration #include lines must come before "
                           "any sections in the configuration file. #include line ignored."),
              1u)
        << out;
}

TEST(BeginLines, IncludeInsideAnIncludedFileIsRefused) {
    TextFile file("#include \"/etc/one\"\nBegin A\n");
    int seen = 0, inInclude = 1, refused = 0;
    LogCapture log;
    char* line = getBeginLineFilterInclude(file.fp, &file.line, &seen, file.path.c_str(),
                                           &inInclude, &refused);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(nextWord(line), "A");
    EXPECT_EQ(refused, 1);
    EXPECT_NE(log.text().find(file.path + " around line 1: Cannot use #include syntax in a file "
                                          "that is already included in configuration."),
              std::string::npos);
}

TEST(BeginLines, FindersSkipOtherLines) {
    const char* text = "junk here\n\n# comment\nBegin Host # trailing\nEnd Host\n";
    {
        TextFile file(text);
        LogCapture log;
        char* line = nextBeginLine(file.fp, &file.line);
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(nextWord(line), "Host");
        EXPECT_EQ(file.line, 4);
        EXPECT_EQ(nextBeginLine(file.fp, &file.line), nullptr);
        EXPECT_EQ(log.text(), "");  // silently
    }
    {
        TextFile file(text);
        LogCapture log;
        char* line = getBeginLineWarning(file.fp, &file.line, file.path.c_str());
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(nextWord(line), "Host");
        std::string out = log.text();
        EXPECT_EQ(testutil::countOf(out, "section begin expected, ignore line."), 1u) << out;
        EXPECT_NE(out.find("getBeginLineWarning: line 1 at file " + file.path), std::string::npos);
    }
}

TEST(UnclosedSection, ReportsTheFirstBadSection) {
    struct Case {
        const char* text;
        int result;
        const char* name;
    };
    const Case cases[] = {
        {"Begin A\nx\nEnd A\nBegin B\ny\n", 0, "B"},
        {"Begin A\nBegin B\nEnd B\nEnd A\n", 0, "A"},
        {"Begin A\nEnd a\nBegin B\nEnd B\n", 1, nullptr},
        {"Begin A\nEnd B\n", 0, "A"},
        {"x\nEnd C\n", 0, "C"},
        {"", 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TextFile file(c.text);
        char* name = nullptr;
        EXPECT_EQ(findUnclosedSection(file.fp, &file.line, &name), c.result);
        if (c.name) {
            ASSERT_NE(name, nullptr);
            EXPECT_STREQ(name, c.name);
        } else {
            EXPECT_EQ(name, nullptr);
        }
        free(name);
    }
}

TEST(NameList, ExactMatchWithinCount) {
    char a[] = "alpha", b[] = "beta";
    char* names[] = {a, b};
    EXPECT_EQ(nameInList(names, "beta", 2), 1);
    EXPECT_EQ(nameInList(names, "beta", 1), 0);
    EXPECT_EQ(nameInList(names, "Alpha", 2), 0);
    EXPECT_EQ(nameInList(nullptr, "alpha", 2), 0);
}

TEST(ImageSections, BeginLinesAndSkipOverAPreprocessedFile) {
    testutil::TempDir dir;
    std::string path = dir.file("conf");
    testutil::writeFile(path,
                        "junk line\n"
                        "Begin A\n"
                        "x # note\n"
                        "End A\n"
                        "#if WIN\n"
                        "Begin W\n"
                        "#else\n"
                        "Begin L\n"
                        "#endif\n"
                        "y\n");
    confImage* image = nq_getconf(path.c_str());
    ASSERT_NE(image, nullptr);
    LogCapture log;
    int line = 0;
    char* begin = nextBeginLine_conf(image, &line);
    ASSERT_NE(begin, nullptr);
    EXPECT_EQ(nextWord(begin), "A");
    EXPECT_EQ(line, 2);
    doSkipSection_conf(image, &line, path.c_str(), "A");
    EXPECT_EQ(line, 4);
    begin = nextBeginLine_conf(image, &line);
    ASSERT_NE(begin, nullptr);
    EXPECT_EQ(nextWord(begin), "L");
    doSkipSection_conf(image, &line, path.c_str(), "L");
    std::string out = log.text();
    EXPECT_NE(out.find("Line 1 file " + path +
                       " <junk line> is incorrect, expect 'Begin' keyword, ignored."),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("doSkipSection_conf: " + path + "(10): Premature EOF in section L"),
              std::string::npos)
        << out;
    freeConf_conf(image);
}

}  // namespace
