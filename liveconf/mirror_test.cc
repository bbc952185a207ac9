// The mirror of a cluster file: writing it back gives the file, whatever
// the file holds; objects are found by official name; lines that cannot be
// objects stay as they are but cannot be edited.
#include "liveconf/mirror.h"

#include <gtest/gtest.h>

#include <vector>

#include "liveconf/testsupport/mirrorfixture.h"
#include "tests/support/logcapture.h"

namespace {

using Mirror = testutil::MirrorFixture;

TEST_F(Mirror, ConcatenationEqualsTheFile) {
    const char* const corpus[] = {
        // Comments and blank lines between sections, a key = value section.
        "# cluster c1\n\nBegin ClusterAdmins\nAdministrators = root   # the one\nEnd "
        "ClusterAdmins\n\n  \n# hosts\nBegin Host\nHOSTNAME model type server RESOURCES\n"
        "node01 X64 NTX64 1 (linux)\n# a comment inside\n\nnode02\tX64\tNTX64\t1\t()\nEnd Host\n",
        // CRLF line ends.
        "Begin Host\r\nHOSTNAME model type server RESOURCES\r\nnode01 X64 NTX64 1 ()\r\n"
        "End Host\r\n# done\r\n",
        // Continued lines in both section formats.
        "Begin Host\nHOSTNAME model type \\\n  server RESOURCES\nnode01 X64 NTX64 1 \\\n"
        "  (linux fs)\nEnd Host\nBegin Parameters\nEXINTERVAL = 15 \\\n  30\nA = b\nEnd "
        "Parameters\n",
        // Unmatched brackets and a line with one column too many.
        "Begin Host\nHOSTNAME model type server RESOURCES\nnode01 X64 NTX64 1 (linux\n"
        "node02 X64 NTX64 1 () extra\nnode03 X64 NTX64 1 [a\nEnd Host\n",
        // A Begin line inside an open section, a stray End, text outside sections.
        "Begin Host\nHOSTNAME model\nnode01 X64\nBegin ResourceMap\nRESOURCENAME LOCATION\n"
        "r1 [all]\nEnd ResourceMap\nEnd\nstray words\nEnd Host\n",
        // A section never ended, and a continued line at the end.
        "Begin Host\nHOSTNAME model type server RESOURCES\nnode01 X64 NTX64 1 ()\n"
        "node02 X64 \\",
        // The same host twice, a section nobody registered, a bare End line.
        "Begin Host\nHOSTNAME model\nnode01 X64\nn1 PC\nEnd\nBegin Foo\nNAME VALUE\nx 1\n"
        "End Foo\n",
    };
    for (const char* text : corpus) {
        mirror(text);
        std::string want = text;
        if (want.back() != '\n')
            want += "\n";
        EXPECT_EQ(rendered(), want) << text;
        LiC_resetLineLists_();
    }
}

TEST_F(Mirror, ObjectsAreKeyedByOfficialNameAndUnparsableLinesAreNotObjects) {
    mirror(
        "Begin Host\nHOSTNAME model type server RESOURCES\n"
        "n1 X64 NTX64 1 ()\nnode02 X64 NTX64 1 \\\n  (linux)\nnode03 X64 NTX64 1 () x\n"
        "node04 X64 NTX64 1 ()\nnode04 PC NTX64 1 ()\nEnd Host\n"
        "Begin Parameters\nEXINTERVAL = 15\nNAME = p1\nEnd Parameters\n"
        "Begin Foo\nNAME VALUE\nx 1\nEnd Foo\n");
    LiC_item* n1 = LiC_findEntryFromHashTbl(LIC_OBJECT_HOST, "node01");
    ASSERT_NE(n1, nullptr);
    EXPECT_EQ(n1, LiC_findEntryFromHashTbl(LIC_OBJECT_HOST, "n1"));
    EXPECT_EQ(n1->lineEntry->data, "node01@Host");

    // A continued line is one item holding the continuation.
    LiC_item* n2 = LiC_findEntryFromHashTbl(LIC_OBJECT_HOST, "node02");
    ASSERT_NE(n2, nullptr);
    int conts = 0;
    for (const itemInfoEntry& e : n2->elements)
        conts += e.type == LIC_ELEM_CONT;
    EXPECT_EQ(conts, 1);
    EXPECT_EQ(LiC_getStringFromItemInfoEntry(n2->elements), "node02 X64 NTX64 1 \\\n  (linux)\n");

    // One column too many: kept, not an object.
    EXPECT_EQ(LiC_checkObjectExist(LIC_OBJECT_HOST, "node03"), -1);

    // The later of two lines owns the plain key; the earlier is re-keyed.
    LiC_item* n4 = LiC_findEntryFromHashTbl(LIC_OBJECT_HOST, "node04");
    ASSERT_NE(n4, nullptr);
    EXPECT_NE(LiC_getStringFromItemInfoEntry(n4->elements).find("PC"), std::string::npos);
    int hostItems = 0;
    for (auto& [key, item] : LiC_mapping()->itemTable)
        hostItems += item->section->name == "Host";
    EXPECT_EQ(hostItems, 4);
    EXPECT_EQ(n4->section->itemCount, 4);

    // A key = value section is one item; sections of no object record get "_".
    EXPECT_EQ(LiC_mapping()->itemTable.count("p1_@Parameters"), 1u);
    EXPECT_EQ(LiC_mapping()->itemTable.count("x_@Foo"), 1u);
    EXPECT_EQ(LiC_keyExistInItem(LIC_OBJECT_HOST, "node01", "model"), 0);
    EXPECT_EQ(LiC_keyExistInItem(LIC_OBJECT_HOST, "node01", "MODEL"), -1);
}

// A check keeps no items, yet every line still goes through the table's
// rules: a name a start could not enter is logged the same way, which is
// what makes it a finding of the check.
TEST_F(Mirror, ACheckKeepsNoItemsButFindsWhatAStartCouldNotEnter) {
    const std::string longName(4300, 'x');
    const std::string text =
        "Begin Host\nHOSTNAME model type server RESOURCES\nnode01 X64 NTX64 1 ()\n"
        "node02 X64 NTX64 1 ()\nEnd Host\nBegin Foo\nNAME VALUE\n" +
        longName + " 1\nEnd Foo\n";
    for (int check : {0, 1}) {
        SCOPED_TRACE(check);
        testutil::LogCapture log;
        LiC_resetLineLists_();
        LiC_setPersistCheckMode(check);
        mirror(text);
        EXPECT_EQ(log.levelOf("> too long"), LOG_ERR);
        EXPECT_EQ(LiC_getPersistFailFlag(), 1);
        EXPECT_EQ(LiC_checkObjectExist(LIC_OBJECT_HOST, "node02"), check ? -1 : 0);
        EXPECT_EQ(LiC_mapping()->itemTable.size(), check ? 0u : 2u);
    }
}

// Every value of a column holds its column's title, one shared copy of it
// for all the lines (and for another section with the same title), and a
// value edited in place keeps its title.
TEST_F(Mirror, ColumnValuesShareTheirTitles) {
    mirror(
        "Begin Host\nHOSTNAME model type server RESOURCES\n"
        "node01 X64 NTX64 1 (linux)\nnode02 PC NTX64 1 ()\nEnd Host\n"
        "Begin Foo\nNAME model\nx 1\nEnd Foo\n");
    auto titles = [](LiC_item* item) {
        std::vector<const LiC_titleRef*> out;
        for (const itemInfoEntry& e : item->elements)
            if (e.type == LIC_ELEM_VALUE)
                out.push_back(&e.key);
        return out;
    };
    LiC_item* node02 = LiC_findEntryFromHashTbl(LIC_OBJECT_HOST, "node02");
    ASSERT_NE(node02, nullptr);
    ASSERT_EQ(LiC_mapping()->itemTable.count("x_@Foo"), 1u);
    const auto n1 = titles(LiC_findEntryFromHashTbl(LIC_OBJECT_HOST, "node01")),
               n2 = titles(node02), x = titles(LiC_mapping()->itemTable.at("x_@Foo").get());
    ASSERT_EQ(n1.size(), 5u);
    ASSERT_EQ(n2.size(), 5u);
    const char* const want[] = {"HOSTNAME", "model", "type", "server", "RESOURCES"};
    for (size_t i = 0; i < n1.size(); i++) {
        EXPECT_EQ(*n1[i], want[i]);
        EXPECT_EQ(n1[i]->c_str(), n2[i]->c_str()) << want[i];
    }
    ASSERT_EQ(x.size(), 2u);
    EXPECT_EQ(x[1]->c_str(), n1[1]->c_str());
    EXPECT_EQ(LiC_updateOneKeyInItem(node02, "model", "X64"), 0);
    EXPECT_EQ(LiC_keyExistInItem(LIC_OBJECT_HOST, "node02", "model"), 0);
    EXPECT_EQ(*titles(node02)[1], "model");
    LiC_titleRef none;
    EXPECT_TRUE(none.empty());
    none = std::string("model");
    EXPECT_EQ(none.c_str(), n1[1]->c_str());
    none = std::string();
    EXPECT_STREQ(none.c_str(), "");
}

// An element's text of any length, in the element or on the heap, reads back
// whole through copies, moves, assignments from itself and clearing; texts
// compare by length and bytes, an inner zero byte included.
TEST(MirrorElement, TextsOfEveryLengthKeepTheirBytes) {
    for (size_t len : {0u, 1u, 7u, 14u, 15u, 16u, 17u, 100u, 5000u}) {
        SCOPED_TRACE(len);
        std::string want(len, 'x');
        for (size_t i = 0; i < len; i++)
            want[i] = static_cast<char>('a' + i % 26);
        LiC_text t;
        EXPECT_TRUE(t.empty());
        t = want;
        EXPECT_EQ(t.size(), len);
        EXPECT_EQ(t.str(), want);
        EXPECT_EQ(t.c_str()[len], '\0');
        EXPECT_TRUE(t == want);
        EXPECT_TRUE(t == want.c_str());
        EXPECT_FALSE(t == (want + "!").c_str());
        LiC_text copy = t;
        EXPECT_EQ(copy.str(), want);
        const LiC_text& same = copy;
        copy = same;
        copy = copy.c_str();
        EXPECT_EQ(copy.str(), want);
        LiC_text moved = std::move(copy);
        EXPECT_EQ(moved.str(), want);
        EXPECT_TRUE(copy.empty());
        LiC_text other;
        other = std::string(3, 'z');
        other = std::move(moved);
        EXPECT_EQ(other.str(), want);
        std::string joined = "<";
        joined += other;
        EXPECT_EQ(joined, "<" + want);
        other.assign(want + "tail", 1, len);
        EXPECT_EQ(other.str(), (want + "tail").substr(1, len));
        other.clear();
        EXPECT_TRUE(other.empty());
        EXPECT_STREQ(other.c_str(), "");
    }
    LiC_text zero;
    zero = std::string("a\0b", 3);
    EXPECT_EQ(zero.size(), 3u);
    EXPECT_TRUE(zero == std::string("a\0b", 3));
    EXPECT_FALSE(zero == std::string("a"));
    EXPECT_FALSE(zero == "a");
}

// An element's bracket list belongs to it: a copy gets a list of its own,
// a move takes it along, and an element without one reads an empty list.
TEST(MirrorElement, BracketListsAreCopiedAndMovedWithTheirElement) {
    itemInfoList l;
    ASSERT_EQ(LiC_fillListWithOneItem("n1 (linux fs)\n", &l, nullptr, 1, nullptr, 'B'), 0);
    auto group = l.begin();
    while (group != l.end() && !group->subList)
        ++group;
    ASSERT_NE(group, l.end());
    const std::string whole = LiC_elementText(*group);
    EXPECT_EQ(whole, "(linux fs)");
    itemInfoEntry copy = *group;
    copy.sub().pop_back();
    EXPECT_EQ(LiC_elementText(*group), whole);
    itemInfoEntry assigned;
    assigned = *group;
    assigned.dropSub();
    EXPECT_EQ(LiC_elementText(*group), whole);
    EXPECT_TRUE(static_cast<const itemInfoEntry&>(assigned).sub().empty());
    const itemInfoList* inner = &group->sub();
    itemInfoEntry moved = std::move(*group);
    EXPECT_EQ(&moved.sub(), inner);
    EXPECT_EQ(LiC_elementText(moved), whole);
    itemInfoEntry plain;
    EXPECT_TRUE(static_cast<const itemInfoEntry&>(plain).sub().empty());
}

// Values per line of a run: the count on most lines, the larger on a tie;
// the indentation is what starts the last line.  A run rewritten with them
// wraps the same way.
TEST(ValueLayout, PerLineIndentAndWrap) {
    struct {
        const char* values;
        int perLine, indent;
        const char* rewrapped;  // the run's values wrapped again
    } cases[] = {
        {"a b c", 0, 0, "a b c"},
        {"a b \\\n    c d \\\n    e", 2, 4, "a b \\\n    c d \\\n    e"},
        {"a \\\n\tb c \\\n\td e f", 3, 8, "a b c \\\n        d e f"},
        {"a b \\\n  c d \\\n  e f g \\\n  h i j", 3, 2, "a b c \\\n  d e f \\\n  g h i \\\n  j"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.values);
        itemInfoList l;
        ASSERT_EQ(LiC_fillListWithOneItem(std::string("KEY = ") + c.values + "\n", &l, nullptr, 0,
                                          nullptr, 'H'),
                  0);
        l.pop_back();  // the line feed
        auto first = l.begin();
        while (first != l.end() && first->type != LIC_ELEM_VALUE)
            ++first;
        EXPECT_EQ(LiC_calcPopularNumber(first, l.end()), c.perLine);
        EXPECT_EQ(LiC_runIndent(first, l.end()), c.indent);
        // The same values on one line, wrapped with the measured layout.
        itemInfoList flat;
        for (auto it = first; it != l.end(); ++it)
            if (it->type == LIC_ELEM_VALUE)
                flat.push_back(*it);
        LiC_wrapRun(&flat, flat.begin(), flat.end(), c.perLine, c.indent);
        EXPECT_EQ(LiC_getStringFromItemInfoEntry(flat), c.rewrapped);
    }
}

}  // namespace
