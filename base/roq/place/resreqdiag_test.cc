// Debug dumps of parsed requirements: the affinity record, simple and
// composite requirements, and single tree nodes, read back from the log.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/roq/place/compositereq.h"
#include "base/roq/place/placereq.h"
#include "base/roq/place/resreq.h"
#include "base/roq/place/testsupport/placefixture.h"
#include "msg/records_shared.h"
#include "tests/support/logcapture.h"
#include "util/logger.h"
#include "util/tree.h"

namespace {

using testutil::Parsed;

class ResReqDiag : public testutil::PlaceFixture {
  protected:
    testutil::LogCapture log_;

    // The messages logged so far that start with prefix.
    std::vector<std::string> linesOf(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const std::string& m : log_.messages())
            if (m.compare(0, prefix.size(), prefix) == 0)
                out.push_back(m);
        return out;
    }
};

std::string addr(const void* p) {
    char buf[32];
    snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
    return buf;
}

resVal* parsedRecord(const char* text, int flags) {
    resVal* rv = static_cast<resVal*>(calloc(1, sizeof(resVal)));
    initResVal(rv);
    EXPECT_EQ(parseResReq(text, rv, &allInfo, flags), 0) << text;
    return rv;
}

TEST_F(ResReqDiag, AffinityRecordLines) {
    const struct {
        const char* text;
        const char* line;
    } cases[] = {
        {"core(1)",
         "dumpAffinityResReq: distribution <none> cpubind <none> membind <none> numsubtask <1> "
         "subtask pu <core> same <none> exclusive pu <none> exclusive scope <none> amount <1>"},
        {"core(1,exclusive=(socket,intask|injob|alljobs))",
         "dumpAffinityResReq: distribution <none> cpubind <none> membind <none> numsubtask <1> "
         "subtask pu <core> same <none> exclusive pu <socket> exclusive scope "
         "<intask | injob | alljobs> amount <1>"},
        {"core(2,exclusive=(core,alljobs|intask))",
         "dumpAffinityResReq: distribution <none> cpubind <none> membind <none> numsubtask <1> "
         "subtask pu <core> same <none> exclusive pu <core> exclusive scope "
         "<intask | alljobs> amount <2>"},
        {"thread(2,same=core)*3:cpubind=socket:membind=localonly:distribute=pack(numa=1)",
         "dumpAffinityResReq: distribution <pack=(numa=1)> cpubind <socket> membind <localonly> "
         "numsubtask <3> subtask pu <thread> same <core> exclusive pu <none> exclusive scope "
         "<none> amount <2>"},
        {"core:distribute=pack",
         "dumpAffinityResReq: distribution <pack> cpubind <none> membind <none> numsubtask <-1> "
         "subtask pu <core> same <none> exclusive pu <none> exclusive scope <none> amount <-1>"},
        {"mcm:membind=localprefer:distribute=balance",
         "dumpAffinityResReq: distribution <balance> cpubind <none> membind <localprefer> "
         "numsubtask <-1> subtask pu <numa> same <none> exclusive pu <none> exclusive scope "
         "<none> amount <-1>"},
        {"cpu:cpubind=thread:distribute=any",
         "dumpAffinityResReq: distribution <any> cpubind <thread> membind <none> numsubtask <-1> "
         "subtask pu <thread> same <none> exclusive pu <none> exclusive scope <none> "
         "amount <-1>"},
    };
    for (const auto& c : cases) {
        Parsed p(std::string("affinity[") + c.text + "]", PR_AFFINITY);
        ASSERT_EQ(p.rc, 0) << c.text << ": " << p.err;
        // The affinity part of a record dump reaches the same line.
        printResVal(LOG_DEBUG, &p.rv, &allInfo, 0x40);
        EXPECT_TRUE(log_.has(c.line)) << c.text;
        EXPECT_EQ(log_.levelOf(c.line), LOG_DEBUG2) << c.text;
    }
    // Without the 0x40 part, or without an affinity record, no affinity line.
    const size_t before = linesOf("dumpAffinityResReq:").size();
    Parsed p("affinity[core]", PR_AFFINITY);
    printResVal(LOG_DEBUG, &p.rv, &allInfo, 0x1);
    Parsed none("select[type==any]", PR_SELECT);
    printResVal(LOG_DEBUG, &none.rv, &allInfo, 0x40);
    dumpAffinityResReq(nullptr);
    EXPECT_EQ(linesOf("dumpAffinityResReq:").size(), before);
}

TEST_F(ResReqDiag, RequirementDumps) {
    // No requirement at all.
    printNewResVal(LOG_DEBUG, nullptr, &allInfo, 0x1);
    EXPECT_EQ(linesOf("Empty ResReq."), std::vector<std::string>{"Empty ResReq."});

    // A simple requirement: its record dumped with the parts asked for.
    nqResVal* simple = newNqResVal();
    simple->kind = NQRV_SIMPLE;
    simple->content = parsedRecord("select[type==any] same[model]", PR_SELECT | PR_SAME);
    printNewResVal(LOG_DEBUG, simple, &allInfo, 0x1 | 0x4);
    EXPECT_EQ(linesOf("printNewResVal:"),
              std::vector<std::string>{"printNewResVal: Simple ResReq:"});
    EXPECT_TRUE(log_.has("printResVal: same[model:]"));
    EXPECT_EQ(linesOf("printResVal: minslots").size(), 1u);
    freeNqResVal(&simple);

    // A tree "+" over a resource part and an "||" holding a simple part.
    rtreeNode* root = rtree_newnode(RTREE_PLUS, nullptr);
    resVal* aRv = parsedRecord("affinity[core]", PR_AFFINITY);
    resVal* bRv = parsedRecord("affinity[socket]", PR_AFFINITY);
    rtreeNode* a = rtree_newnode(RTREE_RSRC, aRv);
    rtreeNode* orNode = rtree_newnode(RTREE_OR, nullptr);
    rtreeNode* b = rtree_newnode(RTREE_SIMPLE, bRv);
    ASSERT_EQ(treeAddChildLast(&root->links, &a->links), 0);
    ASSERT_EQ(treeAddChildLast(&root->links, &orNode->links), 0);
    ASSERT_EQ(treeAddChildLast(&orNode->links, &b->links), 0);
    nqResVal* tree = newNqResVal();
    tree->content = root;
    printNewResVal(LOG_DEBUG, tree, &allInfo, 0x40);
    EXPECT_TRUE(log_.has("printNewResVal: Advanced ResReq (tree node in pre-order):"));
    // Pre-order, each node followed by its content (or the empty mark).
    std::vector<std::string> walk;
    for (const std::string& m : log_.messages())
        if (m.rfind("printRTreeNode_resval:", 0) == 0 || m.rfind("dumpAffinityResReq:", 0) == 0)
            walk.push_back(m.substr(0, m.find(" cpubind")));
    const std::vector<std::string> want = {
        "printRTreeNode_resval: Node type: (+) Children#: 2 Content addr: 0x0",
        "printRTreeNode_resval: empty tndata",
        "printRTreeNode_resval: Node type: (rsrc) Children#: 0 Content addr: " + addr(aRv),
        "dumpAffinityResReq: distribution <none>",
        "printRTreeNode_resval: Node type: (||) Children#: 1 Content addr: 0x0",
        "printRTreeNode_resval: empty tndata",
        "printRTreeNode_resval: Node type: (simple) Children#: 0 Content addr: " + addr(bRv),
        "dumpAffinityResReq: distribution <none>",
    };
    EXPECT_EQ(walk, want);

    // One node on its own, at LOG_DEBUG; no node, no line.
    rtree_printnode(orNode, "alt");
    rtree_printnode(nullptr, "gone");
    const std::string line = "rtree_printnode: alt type || nchilds 1 content 0x0";
    EXPECT_EQ(linesOf("rtree_printnode:"), std::vector<std::string>{line});
    EXPECT_EQ(log_.levelOf(line), LOG_DEBUG);
    freeNqResVal(&tree);
}

}  // namespace
