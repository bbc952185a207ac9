// Fixtures of the inventory's tests: library records built from plain
// values, a scripted name service ("NAME" and "NAME-alias" resolve to
// "NAME.example.com") and an initialised inventory around every test.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "msg/namecache.h"
#include "wmc/event.h"
#include "wmc/eventrec.h"
#include "wmc/provmgr.h"
#include "wmc/prvlib.h"
#include "wmc/resmgr.h"
#include "wmc/testsupport/wmcfixture.h"

namespace wmctest {

// A library machine record whose strings live in the object.
class PrvRec {
  public:
    const prvMachine* get() const { return &rec_; }
    prvMachine* mut() { return &rec_; }

    static PrvRec hypervisor(const std::string& id, const std::string& host,
                             const std::string& type = "kvm") {
        PrvRec r;
        r.rec_.mtype = 1;
        r.rec_.mstate = 1;
        r.set(&r.rec_.machid, id);
        r.set(&r.rec_.hostname, host);
        r.kindText(type);
        return r;
    }
    static PrvRec vm(const std::string& id, const std::string& host, const std::string& hv,
                     int mstate = 1) {
        PrvRec r;
        r.rec_.mtype = 3;
        r.rec_.mstate = mstate;
        r.set(&r.rec_.machid, id);
        r.set(&r.rec_.mname, id + "-name");
        r.set(&r.rec_.hostname, host);
        r.kindText(hv);
        return r;
    }
    static PrvRec pm(const std::string& id, const std::string& host, int pmKind, int mstate = 1) {
        PrvRec r;
        r.rec_.mtype = 2;
        r.rec_.mstate = mstate;
        r.set(&r.rec_.machid, id);
        r.set(&r.rec_.hostname, host);
        r.kind_ = std::make_shared<int32_t>(pmKind);
        r.rec_.kindData = r.kind_.get();
        return r;
    }
    void set(char** field, const std::string& value) {
        texts_.push_back(std::make_shared<std::string>(value));
        *field = &(*texts_.back())[0];
    }

    // A library template record.
    class Template {
      public:
        Template(const std::string& id, const std::string& name, int ttype, int attr,
                 const std::string& group, std::vector<std::string> hosts = {})
            : id_(id), name_(name), group_(group), hosts_(std::move(hosts)) {
            rec_.templateId = &id_[0];
            rec_.templateName = &name_[0];
            rec_.ttype = ttype;
            rec_.tword2 = attr;
            if (ttype == 2) {
                for (auto& h : hosts_)
                    ptrs_.push_back(&h[0]);
                ptrs_.push_back(nullptr);
                rec_.u.hosts = ptrs_.data();
            } else {
                rec_.u.resgroup = &group_[0];
            }
        }
        Template(const Template&) = delete;
        Template& operator=(const Template&) = delete;
        const prvTemplate* get() const { return &rec_; }

      private:
        std::string id_, name_, group_;
        std::vector<std::string> hosts_;
        std::vector<char*> ptrs_;
        prvTemplate rec_{};
    };

  private:
    void kindText(const std::string& text) {
        texts_.push_back(std::make_shared<std::string>(text));
        rec_.kindData = &(*texts_.back())[0];
    }
    prvMachine rec_{};
    std::vector<std::shared_ptr<std::string>> texts_;
    std::shared_ptr<int32_t> kind_;
};

inline int scriptedNames(const char* name, int family, nsAnswer* out) {
    if (family != AF_INET && family != AF_UNSPEC)
        return EAI_NONAME;
    std::string n = name;
    if (n.size() > 6 && n.compare(n.size() - 6, 6, "-alias") == 0)
        n = n.substr(0, n.size() - 6);
    if (n.find('.') != std::string::npos)
        n = n.substr(0, n.find('.'));
    out->canonName = n + ".example.com";
    struct sockaddr_storage ss = {};
    auto* sin = reinterpret_cast<struct sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    out->addrs.push_back(ss);
    return 0;
}

// An initialised inventory (synchronous mode, default prefix) and manager.
class InventoryFixture : public ModuleTest {
  protected:
    void SetUp() override {
        ModuleTest::SetUp();
        _gparams.log_handler = sink;
        _gparams.debug = 1;
        _gparams.disable_asynch = 1;
        _gparams.host_maxLifeTime = -1;
        ASSERT_EQ(_wmc_resmgr_init(), 0);
        ASSERT_EQ(wmc_resmgr_conf(), 0);
        ASSERT_EQ(wmc_provmgr_init(), 0);
    }
    void TearDown() override {
        _wmc_resmgr_fini();
        wmc_provmgr_fini();
        if (resolver_) {
            ns_setResolver_(nullptr);
            ns_resetCache_();
        }
        ModuleTest::TearDown();
    }
    void useResolver() {
        ns_setNoResolve_(0);
        ns_setResolver_(scriptedNames);
        resolver_ = true;
    }
    // A new block for the record, added with its backlog; null when refused.
    wmcMcb* addMachine(const PrvRec& rec) {
        wmcMcb* mcb = wmc_new_mcb(rec.get(), 0);
        if (mcb == nullptr)
            return nullptr;
        if (_wmc_resmgr_addmach(mcb, 1) != 0) {
            wmc_free_mcb(mcb);
            return nullptr;
        }
        return mcb;
    }
    bool resolver_ = false;
};

// The event log alone, written into the directory vr/ with the log going
// to the capturing sink.
class EventDirTest : public ModuleTest {
  protected:
    void SetUp() override {
        ModuleTest::SetUp();
        _gparams.log_handler = sink;
        _gparams.debug = 1;
        wmcEventReset_();
        work_ = dir_.path() + "/vr";
        mkdir(work_.c_str(), 0755);
    }
    void TearDown() override {
        wmcEventReset_();
        wmcEventRecReset_();
        ModuleTest::TearDown();
    }
    std::string work_;
};

// The whole module over the library double, its work directory work/.
class WorkDirModuleTest : public ModuleTest {
  protected:
    void SetUp() override {
        ModuleTest::SetUp();
        lib_ = std::make_unique<Double>(WMC_TESTPRV_DIR);
        work_ = dir_.path() + "/work";
        mkdir(work_.c_str(), 0755);
    }
    void TearDown() override {
        wmcFrameReset_();
        lib_.reset();
        ModuleTest::TearDown();
    }
    // Starts the module over the work directory (no inventory yet) with
    // the clock at t0 and the Parameters rows extra besides the fixed ones;
    // wmc_init's result.
    int startModuleAt(time_t t0, const std::string& extra = "") {
        writeConf("<ParametersConf>\n" + param("VR_CONNECT_STRING", "Admin::/opt") +
                  param("VR_WORKDIR", work_) + param("VR_DISABLE_ASYNCHRONOUS_QUERY", "y") +
                  param("VR_VM_RESOURCE_GROUPS", "rg1") + extra + "</ParametersConf>\n");
        wmc_hostParams p = params(0);
        pfClockSet(t0, 0);
        return wmc_init(&p);
    }
    std::unique_ptr<Double> lib_;
    std::string work_;
};

}  // namespace wmctest
