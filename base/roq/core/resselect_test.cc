// Selects over the resources the cluster's files give its hosts: the shared
// file and the cluster file are read by the daemon's own readers, and every
// answer of placement and load requests (both select engines, the direct
// evaluator and Tcl alike) and of the requester's own view is checked
// against the hosts as the files describe them.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/roq/conf/admins.h"
#include "base/roq/conf/clusterfile.h"
#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/loadindex.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/core/testsupport/placebody.h"
#include "base/roq/core/testsupport/udpfixture.h"
#include "base/roq/place/hosteval.h"
#include "base/roq/place/newparser.h"
#include "base/roq/place/placereq.h"
#include "base/roq/place/resreq.h"
#include "base/roq/place/tcleval.h"
#include "base/roq/place/testhooks.h"
#include "msg/rec_place.h"
#include "msg/reqcode.h"

namespace {

// One host of the cluster file: its Boolean resources (Host section) and
// its values of the shared resources nlic (Numeric) and os (String) from
// the ResourceMap section.
struct FileHost {
    const char* name;
    const char* model;
    const char* type;
    std::set<std::string> booleans;
    std::optional<int> nlic;
    std::optional<std::string> os;
};

const std::vector<FileHost>& fileHosts() {
    static const std::vector<FileHost> hosts = {
        {"h1", "X64", "NTX64", {"linux"}, std::nullopt, std::string("lx")},
        {"hosta", "X64", "NTX64", {"linux", "fs"}, 4, std::string("lx")},
        {"hostb", "PC", "LINUX", {"gpu"}, 8, std::string("win")},
        {"hostc", "X64", "NTX64", {"linux", "gpu", "bigmem"}, 12, std::nullopt},
        {"hostd", "PC", "LINUX", {}, std::nullopt, std::nullopt},
    };
    return hosts;
}

std::string hostSection() {
    std::string s = "Begin Host\nHOSTNAME model type server RESOURCES\n";
    for (const FileHost& h : fileHosts()) {
        std::string res;
        for (const std::string& b : h.booleans)
            res += (res.empty() ? "" : " ") + b;
        s += std::string(h.name) + " " + h.model + " " + h.type + " 1 (" + res + ")\n";
    }
    return s + "End Host\n";
}

std::string resourceMap() {
    std::string nlic, os;
    for (const FileHost& h : fileHosts()) {
        if (h.nlic)
            nlic += " " + std::to_string(*h.nlic) + "@[" + h.name + "]";
        if (h.os)
            os += " " + *h.os + "@[" + h.name + "]";
    }
    return "Begin ResourceMap\nRESOURCENAME LOCATION\nnlic (" + nlic.substr(1) + ")\nos (" +
           os.substr(1) + ")\nEnd ResourceMap\n";
}

// How a view judges a host: a candidate's view is strict (a missing value
// is false), the requester's own view is permissive (a Boolean value the
// host lacks counts as true; a string value it lacks makes Tcl's
// comparison true and is "-" to the typed engine).
struct Judge {
    const FileHost& h;
    bool permissive;
    bool typed = false;
    bool has(const char* b) const { return h.booleans.count(b) != 0 || permissive; }
    int nlic() const { return h.nlic.value_or(0); }
    bool definedNlic() const { return h.nlic.has_value() || permissive; }
    // A comparison of os with a value: false without one in a strict view.
    bool os(const std::function<bool(const std::string&)>& cmp) const {
        return h.os ? cmp(*h.os) : permissive && (!typed || cmp("-"));
    }
};

struct SelectCase {
    const char* select;
    std::function<bool(const Judge&)> want;
};

const std::vector<SelectCase>& selectCases() {
    static const std::vector<SelectCase> cases = {
        {"linux", [](const Judge& j) { return j.has("linux"); }},
        {"!linux", [](const Judge& j) { return !j.has("linux"); }},
        {"fs", [](const Judge& j) { return j.has("fs"); }},
        {"linux && mem>0", [](const Judge& j) { return j.has("linux"); }},
        {"linux && gpu", [](const Judge& j) { return j.has("linux") && j.has("gpu"); }},
        {"fs || bigmem", [](const Judge& j) { return j.has("fs") || j.has("bigmem"); }},
        {"gpu && !linux", [](const Judge& j) { return j.has("gpu") && !j.has("linux"); }},
        {"nlic>5", [](const Judge& j) { return j.nlic() > 5; }},
        {"nlic>=4 && linux", [](const Judge& j) { return j.nlic() >= 4 && j.has("linux"); }},
        {"defined(nlic) && !gpu", [](const Judge& j) { return j.definedNlic() && !j.has("gpu"); }},
        {"os==lx",
         [](const Judge& j) { return j.os([](const std::string& v) { return v == "lx"; }); }},
        {"os!=lx && gpu",
         [](const Judge& j) {
             return j.os([](const std::string& v) { return v != "lx"; }) && j.has("gpu");
         }},
        {"linux && !bigmem && nlic<10",
         [](const Judge& j) { return j.has("linux") && !j.has("bigmem") && j.nlic() < 10; }},
    };
    return cases;
}

class FileResources : public testutil::UdpDaemonFixture {
  protected:
    void SetUp() override {
        UdpDaemonFixture::SetUp();
        // The fixture's own hosts go: the cluster is the one the files give.
        ASSERT_NO_FATAL_FAILURE(
            rereadSharedOfC1("gpu Boolean - - (GPU)\nbigmem Boolean - - (Big memory)\n"
                             "nlic Numeric - N (Licences)\nos String - - (Operating system)\n"));
        me_ = known_ = nullptr;
        write("nqx.cluster.c1",
              "Begin ClusterAdmins\nAdministrators = root\nEnd ClusterAdmins\n\n" + hostSection() +
                  "\n" + resourceMap());
        setMyClusterName();
        ASSERT_STREQ(myClusterName, "c1");
        ASSERT_EQ(readCluster(0), 0);
        ASSERT_NE(myHostPtr, nullptr);
        ASSERT_STREQ(myHostPtr->hostName, "h1");
        initMiscLiStruct();
        tclNqInfo* info = getTclNqInfo();
        ASSERT_NE(info, nullptr);
        ASSERT_EQ(initTcl(info), 0);
        ASSERT_EQ(initNewParser(info), 0);
        freeTclNqInfo(info);
        initParse(&allInfo);
        for (const FileHost& f : fileHosts()) {
            hostNode* h = findServerNodeInCluster(myClusterPtr, f.name);
            ASSERT_NE(h, nullptr) << f.name;
            hosts_[f.name] = h;
            for (int i = 0; i < allInfo.numIndx; i++)
                h->loadIndex[i] = h->rawLoadIndex[i] = 0;
            h->loadIndex[MEM] = h->rawLoadIndex[MEM] = 1000;
            h->statInfo.maxCpus = 1;
            h->statInfo.maxMem = h->statInfo.maxSwap = h->statInfo.maxTmp = 100000;
            for (int w = 0; w < allInfo.numIndx / 32 + 2; w++)
                h->status[w] = 0;
            h->inactivityCount = 0;
        }
    }
    void TearDown() override {
        roqSettingsForTest_().newParser = 0;
        tclFastPath_(true);
        resetNewParser_();
        resetPlacement_();
        resetTcl_();
        resetResReq_();
        resetAdmins_();
        resetClusterFile_();
        UdpDaemonFixture::TearDown();
    }

    // The hosts a request answers with (placement: ROQE_NOT_ENOUGH_HOSTS
    // is none).
    std::set<std::string> answer(int code, const std::string& select) {
        testutil::DecisionAsk r;
        r.names = {"h1"};
        r.numHosts = 10;
        r.resReq = "select[" + select + "]";
        testutil::UdpClient c("127.0.0.1");
        auto rep = ask(c, code, 34, testutil::decisionBody(r));
        std::set<std::string> out;
        if (!rep) {
            ADD_FAILURE() << "no reply";
            return out;
        }
        if (rep->hdr.opCode == ROQE_NOT_ENOUGH_HOSTS)
            return out;
        EXPECT_EQ(rep->hdr.opCode, ROQE_NO_ERR);
        testutil::xdrDecode(rep->body, [&](XDR* x) {
            ZEBHeader h = rep->hdr;
            if (code == ROQ_PLACEMENT) {
                placeReply p = {};
                if (!xdr_placeReply(x, &p, &h))
                    return false;
                for (int i = 0; i < p.count; i++)
                    out.insert(p.entries[i].hostName);
                return true;
            }
            loadReply l = {};
            if (!xdr_loadReply(x, &l, &h))
                return false;
            for (int k = 0; k < l.nHosts; k++)
                out.insert(l.loadMatrix[k].hostName);
            x->x_op = XDR_FREE;
            xdr_loadReply(x, &l, &h);
            return true;
        });
        return out;
    }

    // The select judged in each host's own view, as a requester judges it.
    int ownView(const std::string& select, hostNode* h) {
        resVal rv;
        initResVal(&rv);
        const std::string text = "select[" + select + "]";
        int r = -2;
        if (parseResReq(text.c_str(), &rv, &allInfo, 0x8047 | (newParser ? PR_STRICT : 0)) == 0) {
            hostEvalInfo v;
            fillHostEvalInfo(&v, h, h, 1);
            r = evalSelect(rv.selectStr, &v, 0);
        }
        freeResVal(&rv);
        return r;
    }

    std::map<std::string, hostNode*> hosts_;
    testutil::EnvVar local_{"VIRTUAL_HOSTNAME", "h1"};
};

TEST_F(FileResources, EverySelectAnswersTheHostsTheFilesGive) {
    const struct {
        const char* engine;
        int strict;
        bool direct;
    } engines[] = {{"Tcl with its direct evaluator", 0, true},
                   {"Tcl alone", 0, false},
                   {"typed engine", 1, true}};
    for (const auto& e : engines) {
        roqSettingsForTest_().newParser = e.strict;
        tclFastPath_(e.direct);
        for (const SelectCase& c : selectCases()) {
            SCOPED_TRACE(std::string(e.engine) + ": select[" + c.select + "]");
            std::set<std::string> want;
            for (const FileHost& f : fileHosts())
                if (c.want(Judge{f, false}))
                    want.insert(f.name);
            EXPECT_EQ(answer(ROQ_PLACEMENT, c.select), want) << "placement";
            EXPECT_EQ(answer(ROQ_LOAD_REQ, c.select), want) << "load request";
            for (const FileHost& f : fileHosts())
                EXPECT_EQ(ownView(c.select, hosts_[f.name]),
                          c.want(Judge{f, true, e.strict != 0}) ? 1 : 0)
                    << "own view of " << f.name;
        }
    }
}

}  // namespace
