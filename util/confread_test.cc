// Logical lines from raw configuration text (every line reader over the same
// table), word and group readers, and the "#include" rules.
#include "util/confread.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/testutil.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/strutil.h"

namespace {

using Lines = std::vector<std::pair<std::string, int>>;  // line and counter after it

struct LineCase {
    const char* name;
    std::string text;
    int comments;
    Lines lines;  // as a file reader gives them
};

std::vector<LineCase> lineCases() {
    return {
        {"continuation and comment",
         "A = 1 \\\n   2 # note\nB\n",
         1,
         {{"A = 1     2", 2}, {"B", 3}}},
        {"no comment handling",
         "A = 1 \\\n   2 # note\nB\n",
         0,
         {{"A = 1 \\", 1}, {"   2 # note", 2}, {"B", 3}}},
        {"hash inside quotes", "K = \"a # b\" # c\n", 1, {{"K = \"a # b\"", 1}}},
        {"backslash before a blank", "a\\\tb\\ c\n", 1, {{"a b c", 1}}},
        {"backslash before another character", "a\\b \\\"x # y\n", 1, {{"a\\b \\\"x", 1}}},
        {"last line without line feed", "one\nEND", 1, {{"one", 1}, {"END", 2}}},
        {"ending in a bare line feed", "one\n", 1, {{"one", 1}}},
        {"blank and empty lines", "\n \t \nx\n", 1, {{"", 1}, {" ", 2}, {"x", 3}}},
        {"comment-only lines", "# c1\n  # c2\nv\n", 1, {{"", 1}, {" ", 2}, {"v", 3}}},
        {"blanks only at the end", "x\n   ", 1, {{"x", 1}}},
        {"backslash at the end of the file", "x \\", 1, {{"x", 1}}},
        {"tabs and carriage returns become spaces", "a\tb\r\n", 0, {{"a b", 1}}},
    };
}

template <class Read>
Lines collect(Read read) {
    Lines out;
    int count = 0;
    while (char* line = read(&count))
        out.emplace_back(line, count);
    return out;
}

// A reader of an in-memory text does not count a last line without a line
// feed; otherwise it agrees with the file readers.
Lines uncountedLast(const std::string& text, Lines lines) {
    size_t lastFeed = text.rfind('\n');
    std::string tail = lastFeed == std::string::npos ? text : text.substr(lastFeed + 1);
    if (!lines.empty() && tail.find_first_not_of(" \t\r\v\f") != std::string::npos)
        lines.back().second--;
    return lines;
}

}  // namespace

TEST(ConfRead, LogicalLinesFromRawText) {
    testutil::TempDir dir;
    for (const auto& c : lineCases()) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file("f");
        testutil::writeFile(path, c.text);

        FILE* f = fopen(path.c_str(), "r");
        EXPECT_EQ(collect([&](int* n) { return readLineCont_(f, n, c.comments, nullptr, 0); }),
                  c.lines);
        fclose(f);

        std::string copy = c.text;
        char* cur = &copy[0];
        EXPECT_EQ(collect([&](int* n) { return readLineContStr_(&cur, n, c.comments); }),
                  uncountedLast(c.text, c.lines));

        f = fopen(path.c_str(), "r");
        EXPECT_EQ(collect([&](int* n) { return readLineContBuffered_(f, n, c.comments); }),
                  uncountedLast(c.text, c.lines));
        fclose(f);

        bufFile* bf = openBufFile_(path.c_str(), "r", 7, 0, 0);  // small blocks
        ASSERT_NE(bf, nullptr);
        int end = 0;
        EXPECT_EQ(collect([&](int* n) { return readStreamLine_(bf, n, c.comments, &end); }),
                  c.lines);
        EXPECT_EQ(end, 1);
        closeBufFile_(bf);
    }
}

TEST(ConfRead, RawLineKeepsBlanksAndDropsComments) {
    testutil::TempDir dir;
    testutil::writeFile(dir.file("f"), "A\t= \"x\"  # c\n  B \\\n\tC  \n");
    FILE* f = fopen(dir.file("f").c_str(), "r");
    char* raw = nullptr;
    int n = 0;
    EXPECT_STREQ(readLineCont_(f, &n, 1, &raw, 1), "A = \"x\"");
    EXPECT_STREQ(raw, "A\t= \"x\"  ");
    EXPECT_STREQ(readLineCont_(f, &n, 1, &raw, 1), "  B   C");
    EXPECT_STREQ(raw, "  B  \tC  ");
    EXPECT_EQ(n, 3);
    EXPECT_EQ(readLineCont_(f, &n, 1, &raw, 1), nullptr);
    EXPECT_EQ(nqerrno, 0);
    fclose(f);
}

TEST(ConfRead, NonBlankAndJoinedLines) {
    testutil::TempDir dir;
    testutil::writeFile(dir.file("f"), "\n   \n# c\nfirst\n\nsecond \\\n\n  third\\\r\nfourth\n");
    FILE* f = fopen(dir.file("f").c_str(), "r");
    EXPECT_STREQ(readFirstNonBlankLine_(f, 1), "first");
    int n = 4;
    char* line = readNonBlankLine_(f, &n, 0);
    EXPECT_STREQ(line, "second \\");
    EXPECT_EQ(n, 6);
    // The blank line after the backslash is skipped; "\<CR>" continues too.
    EXPECT_STREQ(joinContLines_(line, f, &n), "second    third fourth");
    EXPECT_EQ(n, 9);
    EXPECT_EQ(readNonBlankLine_(f, &n, 0), nullptr);
    // A continuation at the end of the file gives the text so far.
    EXPECT_STREQ(joinContLines_("tail \\", f, &n), "tail \\");
    fclose(f);

    char text[] = "\n \n x\n\xffy\n";
    char* cur = text;
    n = 0;
    EXPECT_STREQ(readNonBlankLineStr_(&cur, &n, 1), " x");
    EXPECT_EQ(n, 3);
    EXPECT_EQ(readNonBlankLineStr_(&cur, &n, 1), nullptr);  // 0xFF ends the text
}

// A byte-order mark in front of the first line is no part of it, for the
// stream's line readers and for a reader of the descriptor alike; one
// anywhere else, or a part of one, is text.
TEST(ConfRead, AByteOrderMarkBeforeTheFirstLineIsReadPast) {
    const std::string kMark = "\xEF\xBB\xBF";
    struct {
        const char* what;
        std::string text;
        std::vector<std::string> lines;  // as readConfLine_ gives them
    } cases[] = {
        {"a mark before a section", kMark + "Begin Host\nEnd Host\n", {"Begin Host", "End Host"}},
        {"a mark before a blank first line", kMark + "\nx\n", {"", "x"}},
        {"a mark alone", kMark, {}},
        {"no mark", "Begin Host\n", {"Begin Host"}},
        {"a mark on the second line", "a\n" + kMark + "b\n", {"a", kMark + "b"}},
        {"two bytes of a mark", "\xEF\xBBx\n", {"\xEF\xBBx"}},
        {"a mark before a comment", kMark + "# c\nk\n", {"", "k"}},
    };
    testutil::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testutil::writeFile(dir.file("f"), c.text);
        FILE* f = fopen(dir.file("f").c_str(), "r");
        ASSERT_NE(f, nullptr);
        int n = 0;
        std::vector<std::string> got;
        while (char* line = readConfLine_(f, &n, 1))
            got.push_back(line);
        EXPECT_EQ(got, c.lines);
        fclose(f);

        // Skipped by hand, then read through the descriptor.
        f = fopen(dir.file("f").c_str(), "r");
        ASSERT_NE(f, nullptr);
        const bool marked = c.text.compare(0, 3, kMark) == 0;
        EXPECT_EQ(skipByteOrderMark_(f), marked ? 1 : 0);
        EXPECT_EQ(skipByteOrderMark_(f), 0) << "only at the start";
        std::string rest;
        for (int ch; (ch = bufferedGetc_(f)) != -1;)
            rest.push_back(static_cast<char>(ch));
        EXPECT_EQ(rest, c.text.substr(marked ? 3 : 0));
        fclose(f);
    }
}

// The lines left from where a reader stands, counted without moving it.
TEST(ConfRead, LinesLeftFromWhereTheReaderStands) {
    struct {
        const char* text;
        int skip;  // lines read first
        size_t left;
        const char* next;  // the line read after the count, or null
    } cases[] = {
        {"", 0, 1, nullptr},      {"a\nb\nc\n", 0, 4, "a"},
        {"a\nb\nc", 0, 3, "a"},  // a last line without a line feed counts
        {"a\nb\nc\n", 1, 3, "b"}, {"a\nb\nc\n", 3, 1, nullptr},
    };
    testutil::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " after " + std::to_string(c.skip));
        testutil::writeFile(dir.file("f"), c.text);
        FILE* f = fopen(dir.file("f").c_str(), "r");
        ASSERT_NE(f, nullptr);
        int n = 0;
        for (int i = 0; i < c.skip; i++)
            ASSERT_NE(readConfLine_(f, &n, 1), nullptr);
        EXPECT_EQ(linesLeft_(f), c.left);
        const char* next = readConfLine_(f, &n, 1);
        EXPECT_EQ(next != nullptr ? std::string(next) : "(end)", c.next ? c.next : "(end)");
        fclose(f);
    }
    EXPECT_EQ(linesLeft_(nullptr), 0u);
}

TEST(ConfRead, DoubleByteTrailIsNeverABackslash) {
    // 0x95 0x5C is one Shift-JIS character whose trail byte is '\'.
    std::string text = "name = \x95\x5c\nnext\n";
    setMbMode_(1);
    char* cur = &text[0];
    int n = 0;
    EXPECT_STREQ(readLineContStr_(&cur, &n, 1), "name = \x95\x5c");
    EXPECT_STREQ(readLineContStr_(&cur, &n, 1), "next");
    setMbMode_(0);
    cur = &text[0];
    EXPECT_STREQ(readLineContStr_(&cur, &n, 1), "name = \x95 next");
}

TEST(ConfRead, WordReaders) {
    char text[] = "  alpha beta";
    char* cur = text;
    EXPECT_STREQ(readNextWord_(&cur), "alpha");
    EXPECT_STREQ(cur, " beta");
    EXPECT_STREQ(readNextWord_(&cur), "beta");
    EXPECT_EQ(readNextWord_(&cur), nullptr);
    char blanks[] = " \t\n ";
    cur = blanks;
    EXPECT_EQ(readNextWord_(&cur), nullptr);
    EXPECT_EQ(readNextWord_(nullptr), nullptr);
    char* none = nullptr;
    EXPECT_EQ(readNextWord_(&none), nullptr);

    std::string big(5000, 'w');
    cur = &big[0];
    EXPECT_EQ(strlen(readNextWord_(&cur)), 4095u);
    EXPECT_EQ(strlen(readNextWord_(&cur)), 905u);
    EXPECT_EQ(readNextWord_(&cur), nullptr);

    char small[4];
    char two[] = "abcdef gh";
    cur = two;
    EXPECT_STREQ(readNextWordBuf_(&cur, small, sizeof small), "abc");
    EXPECT_STREQ(readNextWordBuf_(&cur, small, sizeof small), "def");
    EXPECT_EQ(readNextWordBuf_(&cur, nullptr, 4), nullptr);
    EXPECT_EQ(readNextWordBuf_(&cur, small, 0), nullptr);

    char hosts[] = "hostA[1 - 3] hostB";
    cur = hosts;
    EXPECT_STREQ(readNextBracketWord_(&cur), "hostA[1-3]");
    EXPECT_STREQ(readNextBracketWord_(&cur), "hostB");
    char hb[8];
    char hosts2[] = "h[1 - 300]";
    cur = hosts2;
    EXPECT_STREQ(readNextBracketWordBuf_(&cur, hb, sizeof hb), "h[1-300");

    char tokens[] = " hostA,hostB[1-2]";
    cur = tokens;
    EXPECT_STREQ(readNextHostToken_(&cur), "hostA");
    EXPECT_EQ(*cur, ',');
    cur++;
    EXPECT_STREQ(readNextHostToken_(&cur), "hostB");
    EXPECT_EQ(*cur, '[');

    char spaced[] = "a   b\tc";
    cur = spaced;
    EXPECT_STREQ(readNextWordWithBlanks_(&cur), "a");
    EXPECT_STREQ(readNextWordWithBlanks_(&cur), "   b");
    EXPECT_STREQ(readNextWordWithBlanks_(&cur), "\tc");
    EXPECT_EQ(readNextWordWithBlanks_(&cur), nullptr);
}

TEST(ConfRead, TokensBetweenSeparators) {
    struct {
        const char* text;
        const char* set;
        const char* token;  // null: no token
        int err;
        const char* rest;
    } cases[] = {
        {"  mem>10 && x", "'\"", "mem>10", 0, " && x"},
        {"'a b' rest", "'\"", "a b", 0, " rest"},
        {"'' rest", "'", nullptr, NQE_BAD_STRING, nullptr},
        {"'never", "'", nullptr, NQE_BAD_STRING, nullptr},
        {"   ", "'", nullptr, NQE_BAD_STRING, nullptr},
        {"", "'", nullptr, 0, nullptr},
        {"ab]cd", "[]", "ab", 0, "]cd"},
        // Separators are tried in the set's order: ']' closes before ')'.
        {"[a)b]c", "[])", "a)b", 0, "c"},
    };
    for (auto& c : cases) {
        std::string s = c.text;
        char* cur = &s[0];
        nqerrno = 77;
        char* t = getTokenByDelims_(&cur, c.set);
        SCOPED_TRACE(c.text);
        if (c.token) {
            ASSERT_NE(t, nullptr);
            EXPECT_STREQ(t, c.token);
            EXPECT_STREQ(cur, c.rest);
        } else {
            EXPECT_EQ(t, nullptr);
        }
        EXPECT_EQ(nqerrno, c.err);
    }
    // Client texts longer than the buffer: a plain token is cut, the rest
    // stays; an enclosed one is refused.
    std::string plain(3000, 'x');
    char* cur = &plain[0];
    EXPECT_EQ(strlen(getTokenByDelims_(&cur, "'")), 2047u);
    EXPECT_EQ(strlen(cur), 953u);
    std::string enclosed = "'" + std::string(3000, 'x') + "'";
    cur = &enclosed[0];
    EXPECT_EQ(getTokenByDelims_(&cur, "'"), nullptr);
    EXPECT_EQ(nqerrno, NQE_BAD_STRING);

    char list[] = "::a:bb::c";
    cur = list;
    std::vector<std::string> got;
    while (char* t = getTokenSkipDelims_(&cur, ":"))
        got.push_back(t);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "bb", "c"}));
    std::string huge(6000, 'y');
    cur = &huge[0];
    EXPECT_EQ(strlen(getTokenSkipDelims_(&cur, ":")), 4607u);
    EXPECT_EQ(strlen(getTokenSkipDelims_(&cur, ":")), 1393u);
    cur = &huge[0];
    EXPECT_EQ(strlen(getTokenSkipDelimsAlloc_(&cur, ":")), 6000u);
    EXPECT_EQ(getTokenSkipDelimsAlloc_(&cur, ":"), nullptr);
}

TEST(ConfRead, BracketedGroups) {
    struct {
        const char* text;
        char open, close;
        const char* group;  // null: error
        int err;
        const char* rest;
    } cases[] = {
        {"(a b c) next", '(', ')', "a b c", 0, " next"},
        {"( a b c )", '(', ')', "a b c", 0, ""},
        {"(a b c )", '(', ')', "a b c", 0, ""},
        {"(a   b\tc)", '(', ')', "a b c", 0, ""},
        {"plain rest", '(', ')', "plain", 0, " rest"},
        {"() x", '(', ')', "", 0, " x"},
        {"(a)b", '(', ')', nullptr, NQE_CONF_SYNTAX, nullptr},
        {"(a b)c", '(', ')', nullptr, NQE_CONF_SYNTAX, nullptr},
        {"(a b", '(', ')', nullptr, NQE_CONF_SYNTAX, nullptr},
        {"(", '(', ')', nullptr, NQE_CONF_SYNTAX, nullptr},
        {"\"two words\" after", '"', '"', "two words", 0, " after"},
        {"\"one\"", '"', '"', "one", 0, ""},
        {"[h1 h2] x", '[', ']', "h1 h2", 0, " x"},
        {"(a (b) c)", '(', ')', "a (b", 0, " c)"},  // no nesting
    };
    for (auto& c : cases) {
        std::string s = c.text;
        char* cur = &s[0];
        nqerrno = 77;
        char* g = getBracketedWord_(&cur, c.open, c.close);
        SCOPED_TRACE(c.text);
        if (c.group) {
            ASSERT_NE(g, nullptr);
            EXPECT_STREQ(g, c.group);
            EXPECT_STREQ(cur, c.rest);
        } else {
            EXPECT_EQ(g, nullptr);
        }
        EXPECT_EQ(nqerrno, c.err);
    }
    std::string empty = "   ";
    char* cur = &empty[0];
    EXPECT_EQ(getBracketedWord_(&cur, '(', ')'), nullptr);
    EXPECT_EQ(nqerrno, 0);
}

TEST(ConfRead, OtherGroupReaders) {
    struct {
        char* (*read)(char**, char, char);
        const char* text;
        const char* group;  // null: error 68
    } cases[] = {
        {readConfBufLine_, "(a  b   c) x", "a  b   c"},
        {readConfBufLine_, "( a  b )", "a  b"},
        {readConfBufLine_, "(a)b", "a"},
        {readConfBufLine_, "(a  b", nullptr},
        {getNestedGroup_, "((a b) (c)) x", "(a b) (c)"},
        {getNestedGroup_, "(a (b c) d)", "a (b c) d"},
        {getNestedGroup_, "(a (b c) d", nullptr},
        {getNestedGroup_, "(a b)c", nullptr},
        {getGroupNoBlanks_, " ( a , b ) x", "a,b"},
        {getGroupNoBlanks_, "word x", "word"},
        {getGroupNoBlanks_, "(a b", nullptr},
    };
    for (auto& c : cases) {
        std::string s = c.text;
        char* cur = &s[0];
        char* g = c.read(&cur, '(', ')');
        SCOPED_TRACE(c.text);
        if (c.group) {
            ASSERT_NE(g, nullptr);
            EXPECT_STREQ(g, c.group);
        } else {
            EXPECT_EQ(g, nullptr);
            EXPECT_EQ(nqerrno, NQE_CONF_SYNTAX);
        }
    }
}

namespace {
// Runs fn with the log going to standard error and returns what it wrote.
template <class Fn>
std::string logged(Fn fn) {
    nq_openlog("conftest", nullptr, 1, "LOG_DEBUG");
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}
}  // namespace

TEST(ConfRead, IncludePathChecks) {
    testutil::TempDir dir;
    std::string target = dir.file("inc.conf");
    testutil::writeFile(target, "x\n");
    char path[4096];
    struct {
        std::string text;
        int result;
        const char* message;  // part of the message logged
    } cases[] = {
        {" \"" + target + "\"   # the shared part", 1, nullptr},
        {"   ", 0, "There is nothing after #include"},
        {" " + target, 0, "File path must be enclosed by double quotes"},
        {" \"" + target, 0, "File path must be enclosed by double quotes"},
        {" \"", 0, "File path must be enclosed by double quotes"},
        {" \"/a\\", 0, "cannot contain a line feed character"},
        {" \"" + std::string(4096, 'p') + "\"", 0, "cannot be longer that 4096 characters"},
    };
    int lineNum = 10;  // a new line number each time: the log drops repeats
    for (auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        std::string s = c.text;
        char* cur = &s[0];
        int rc = -1;
        std::string out =
            logged([&] { rc = getIncludeFileName(&cur, path, "nqx.shared", lineNum++); });
        EXPECT_EQ(rc, c.result);
        if (c.message) {
            EXPECT_NE(out.find(c.message), std::string::npos) << out;
            EXPECT_NE(out.find("getIncludeFileName(): nqx.shared"), std::string::npos) << out;
        } else {
            EXPECT_EQ(std::string(path), target);
            EXPECT_EQ(out, "");
        }
    }

    testutil::writeFile(dir.file("plainfile"), "");
    struct {
        std::string path;
        int result;
        const char* message;
    } checks[] = {
        {target, 0, nullptr},
        {"", -1, "You must specify a valid absolute file path"},
        {"inc.conf", -1, "is not valid or does not exist"},
        {"c:\\conf\\inc.conf", -1, "is not valid or does not exist"},
        {dir.file("missing"), -1, "is not valid or does not exist"},
        {dir.file("plainfile") + "/x", -1, "is not valid or does not exist"},
    };
    for (auto& c : checks) {
        SCOPED_TRACE(c.path);
        int rc = 0;
        std::string out = logged(
            [&] { rc = checkFilePathAndPermission("nqx.shared", c.path.c_str(), lineNum++); });
        EXPECT_EQ(rc, c.result);
        if (c.message) {
            EXPECT_NE(out.find(c.message), std::string::npos) << out;
            EXPECT_NE(out.find("checkFilePathAndPermission(): nqx.shared around line"),
                      std::string::npos)
                << out;
        }
    }
}

TEST(ConfRead, SectionLinesRefuseInclude) {
    testutil::TempDir dir;
    testutil::writeFile(dir.file("c"),
                        "# a comment\n"
                        "\n"
                        "   HOSTNAME  model # trailing\n"
                        "#INCLUDE \"/etc/x\"\n"
                        "#includes are comments\n"
                        "h1 \\\n"
                        "  m1\n"
                        "End Host\n");
    for (int inInclude : {0, 1}) {
        FILE* f = fopen(dir.file("c").c_str(), "r");
        int n = 0, refused = 0, in = inInclude;
        std::vector<std::string> got;
        std::string out = logged([&] {
            while (char* l =
                       getNextLineFilterInclude(f, &n, nullptr, "nqx.cluster.roq1", &in, &refused))
                got.push_back(l);
        });
        fclose(f);
        EXPECT_EQ(got, (std::vector<std::string>{"HOSTNAME  model ", "h1    m1", "End Host"}));
        EXPECT_EQ(refused, 1);
        EXPECT_EQ(n, 8);
        const char* expected = inInclude ? "Cannot use #include syntax in a file that is already"
                                         : "All configuration #include lines must come before";
        EXPECT_NE(
            out.find(std::string("getNextLineFilterInclude(): nqx.cluster.roq1 around line 4: ") +
                     expected),
            std::string::npos)
            << out;
    }
}

TEST(ConfRead, SmallTextHelpers) {
    char buf[64];
    EXPECT_EQ(unquoteValue_("key = \"say \"\"hi\"\"\" tail", buf), 18);
    EXPECT_STREQ(buf, "say \"hi\"");
    EXPECT_EQ(unquoteValue_("no quotes", buf), -1);
    EXPECT_EQ(unquoteValue_("\"open", buf), -1);

    testutil::TempDir dir;
    FILE* f = fopen(dir.file("q").c_str(), "w");
    EXPECT_EQ(writeQuotedValue_(f, "say \"hi\""), 0);
    EXPECT_EQ(writeQuotedValue_(f, nullptr), -1);
    fclose(f);
    std::string written = testutil::readFile(dir.file("q"));
    EXPECT_EQ(written, " \"say \"\"hi\"\"\"");
    EXPECT_EQ(unquoteValue_(written.c_str(), buf), static_cast<int>(written.size()));
    EXPECT_STREQ(buf, "say \"hi\"");

    EXPECT_EQ(charInSet_('b', "abc"), 1);
    EXPECT_EQ(charInSet_('\0', "abc"), 0);
    EXPECT_EQ(anyCharInSet_("xyz", "az"), 1);
    EXPECT_EQ(anyCharInSet_("xyz", "ab"), 0);
    EXPECT_STREQ(stripBlanksInBrackets_("h[1 - 3] x"), "h[1-3] x");
    EXPECT_STREQ(stripBlanksInBrackets_("no brackets"), "no brackets");
    char nl[] = "a\nb\n";
    stripNewlines_(nl);
    EXPECT_STREQ(nl, "ab");
    const char* hay = "abcabc";
    EXPECT_EQ(strLastStr_(hay, "bc"), hay + 4);
    EXPECT_EQ(strLastStr_(hay, "x"), nullptr);
    char g[] = "ab";
    char* cur = g;
    EXPECT_EQ(strGetc_(&cur), 'a');
    EXPECT_EQ(strGetc_(&cur), 'b');
    EXPECT_EQ(strGetc_(&cur), -1);

    struct {
        const char* path;
        int relative;
    } paths[] = {{"/etc/x", 0}, {"etc/x", 1}, {"", 1}, {"\\\\share\\x", 1}, {"c:/x", 1}};
    for (auto& p : paths)
        EXPECT_EQ(isRelativePath_(p.path), p.relative) << p.path;
    EXPECT_EQ(endsWithContinuation_("a \\"), 1);
    EXPECT_EQ(endsWithContinuation_("a \\\r"), 1);
    EXPECT_EQ(endsWithContinuation_("a \\ b"), 0);
}

TEST(ConfRead, BufferedFileWordsBytesAndLimits) {
    testutil::TempDir dir;
    testutil::writeFile(dir.file("b"), "skip\nalpha  beta\n\ngamma-long-word\nrest");
    EXPECT_EQ(openBufFile_(nullptr, "r", 0, 0, 0), nullptr);
    EXPECT_EQ(openBufFile_(dir.file("b").c_str(), "r", -1, 0, 0), nullptr);
    EXPECT_EQ(openBufFile_(dir.file("none").c_str(), "r", 0, 0, 0), nullptr);

    bufFile* f = openBufFile_(dir.file("b").c_str(), "r", 0, 5, 0);  // after "skip\n"
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->bufferSize, 32768);
    char w[8];
    int n = 0, end = 0;
    EXPECT_STREQ(bufFileReadWord_(f, w, sizeof w, &n, &end), "alpha");
    EXPECT_STREQ(bufFileReadWord_(f, w, sizeof w, &n, &end), "beta");
    EXPECT_EQ(n, 1);
    EXPECT_STREQ(bufFileReadWord_(f, w, sizeof w, &n, &end), "gamma-l");
    EXPECT_EQ(n, 2);
    EXPECT_STREQ(bufFileReadWord_(f, w, sizeof w, &n, &end), "ong-wor");
    char bytes[16];
    int got = bufFileRead_(f, bytes, sizeof bytes, &n, &end);
    EXPECT_EQ(std::string(bytes, static_cast<size_t>(got)), "d\nrest");
    EXPECT_EQ(n, 3);
    EXPECT_EQ(end, 0);
    EXPECT_EQ(bufFileRead_(f, bytes, sizeof bytes, &n, &end), 0);
    EXPECT_EQ(end, 1);
    end = 0;
    EXPECT_EQ(bufFileReadWord_(f, w, sizeof w, &n, &end), nullptr);
    EXPECT_EQ(end, 1);
    EXPECT_EQ(bufFileReadWord_(f, w, 1, &n, &end), nullptr);
    EXPECT_EQ(bufFileRead_(f, bytes, 0, &n, &end), -1);
    closeBufFile_(f);

    // A byte limit ends a line like the end of the file, without the flag.
    testutil::writeFile(dir.file("l"), "one two\nthree\n");
    f = openBufFile_(dir.file("l").c_str(), "r", 4, 0, 10);
    n = end = 0;
    EXPECT_STREQ(readStreamLine_(f, &n, 1, &end), "one two");
    EXPECT_STREQ(readStreamLine_(f, &n, 1, &end), "th");
    EXPECT_EQ(readStreamLine_(f, &n, 1, &end), nullptr);
    EXPECT_EQ(end, 0);
    EXPECT_EQ(bufFileGetc_(f), -2);
    closeBufFile_(f);
}
