// Named-option parsing.
#include "util/optparse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs the parser over the words until it ends or fails; returns the names
// (with their arguments after "=") and the last error text.
std::vector<std::string> parseAll(std::vector<std::string> words, const char* spec,
                                  std::string* error) {
    resetOptParser_();
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(words.size());
    std::vector<std::string> out;
    char errbuf[NQ_OPT_ERRBUF_SIZE] = "";
    for (int guard = 0; guard < 20; guard++) {
        char* name = getOptName_(argc, argv.data(), spec, errbuf);
        if (name == nullptr)
            break;
        out.push_back(std::string(name) + (nqOptArg ? "=" + std::string(nqOptArg) : ""));
        if (std::string(name) == ":")
            break;
    }
    *error = errbuf;
    return out;
}

TEST(GetOptName, Table) {
    struct {
        std::vector<std::string> words;
        const char* spec;
        std::vector<std::string> names;
        const char* error;
        int endIndex;
    } cases[] = {
        {{"p", "-d", "/tmp", "-V", "x"}, "h|d:V|", {"d=/tmp", "V"}, "", 4},
        {{"p", "-q"}, "h|d:V|", {":"}, "p: illegal option -- q\n", 2},
        {{"p", "-d"}, "h|d:V|", {":"}, "p: option requires an argument -- d\n", 2},
        {{"p", "-dvalue"}, "h|d:V|", {"d=value"}, "", 2},
        {{"p", "-hx"}, "h|d:V|", {":"}, "p: option cannot have an argument -- hx\n", 2},
        {{"p", "--", "-h"}, "h|d:V|", {}, "", 2},
        {{"p", "-h"}, "x|h", {":"}, "", 1},
        {{"p", "-verbose", "-v"}, "verbose|v|", {"verbose", "v"}, "", 3},
        {{"p", "-abcdefghijklmnopqrstu"}, "abcdefghijklmnopqrst:", {"abcdefghijklmno=u"}, "", 2},
    };
    for (auto& c : cases) {
        std::string error;
        std::vector<std::string> got = parseAll(c.words, c.spec, &error);
        EXPECT_EQ(c.names, got) << c.words[1];
        EXPECT_EQ(c.error, error) << c.words[1];
        EXPECT_EQ(c.endIndex, nqOptInd) << c.words[1];
    }
}

TEST(GetOptName, MessagesGoToStderrWithoutBuffer) {
    resetOptParser_();
    char a0[] = "prog";
    char a1[] = "-z";
    char* argv[] = {a0, a1, nullptr};
    testing::internal::CaptureStderr();
    EXPECT_STREQ(":", getOptName_(2, argv, "h|", nullptr));
    EXPECT_EQ("prog: illegal option -- z\n", testing::internal::GetCapturedStderr());
}

}  // namespace
