// What a state change the module reports as done is worth when the disk
// fills up or the power goes: each call that changes state, at the moment
// its record does not fit, fails and changes nothing (a small tmpfs in a
// mount namespace of a child); an ext4 file system on a loop device shut
// down without flushing, as a power loss leaves it, gives back every
// acknowledged change and none that was not; and no library action is
// started twice because a record was lost.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/skiporfail.h"
#include "wmc/event.h"
#include "wmc/eventrec.h"
#include "wmc/provmgr.h"
#include "wmc/prvlib.h"
#include "wmc/replay.h"
#include "wmc/resmgr.h"
#include "wmc/testsupport/wmcinv.h"

namespace wmcdiskloss {
namespace {

using wmctest::PrvRec;

const time_t kT0 = 1700000000;

// A request of one sub-request whose steps power off the machines in turn.
provRequest* powerOffSteps(const std::string& workinfo, const std::vector<std::string>& vms) {
    provRequest* r = wmc_create_prov_request("tester", nullptr, workinfo.c_str(), nullptr);
    provSubRequest* s = wmc_create_prov_subrequest();
    for (const std::string& vm : vms) {
        provStep* st = wmc_create_prov_step();
        wmc_add_action_to_step(st, wmc_new_prov_action_basic(PROV_REQ_POWEROFF, 4, nullptr, -1, 1,
                                                             1, vm.c_str(), "hv1", 0));
        wmc_add_step_to_subrequest(s, st, 1);
    }
    wmc_add_subrequest_to_request(r, s);
    return r;
}

// The failures a child found, one per line ("" when none).
struct Findings {
    std::string text;
    void check(bool ok, const std::string& what) {
        if (!ok)
            text += what + "\n";
    }
};

// Runs body in a child with a mount namespace of its own (its mounts vanish
// with it); what body found, or why the child did not finish.
std::string inChild(const std::function<std::string()>& body) {
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    pid_t pid = fork();
    if (pid < 0)
        return "fork failed";
    if (pid == 0) {
        close(fds[0]);
        std::string found;
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            found = "no mount namespace\n";
        else
            found = body();
        if (found.empty())
            found = "ok";
        ssize_t n = write(fds[1], found.data(), found.size());
        _exit(n == static_cast<ssize_t>(found.size()) ? 0 : 3);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return out + "child ended with status " + std::to_string(status);
    return out == "ok" ? "" : out;
}

class DiskLossTest : public wmctest::WorkDirModuleTest {
  protected:
    // hv1 with the VMs vm1..vm6, and hv2 with none.
    void seed() {
        for (const char* hv : {"hv1", "hv2"}) {
            PrvRec h = PrvRec::hypervisor(hv, hv);
            h.set(&h.mut()->resgroup, "rg1");
            h.mut()->maxmem = 1 << 20;
            h.mut()->ncpus = 1024;
            lib_->addMachine(*h.get());
        }
        for (int i = 1; i <= 6; i++) {
            std::string id = "vm" + std::to_string(i);
            PrvRec r = PrvRec::vm(id, "h" + std::to_string(i), "hv1", 1);
            r.mut()->maxmem = 1024;
            r.mut()->ncpus = 1;
            lib_->addMachine(*r.get());
        }
    }
    // As a new process starts: the module forgotten and started again over
    // the same work directory, the library (which outlives the module) as
    // it is.  0 when the start, the inventory and the replay worked.
    int startAgain() {
        wmcFrameReset_();
        if (startModuleAt(clock_) != 0 || wmc_update_inventory(1) != 0)
            return -1;
        return wmc_recover_events(0);
    }
    int submit(provRequest* r, std::string* id) {
        provResult* res = nullptr;
        int rc = wmc_provision(r, &res);
        if (res != nullptr) {
            if (id != nullptr)
                *id = wmc_or_empty(res->reqId);
            wmc_free_provresult(res);
            free(res);
        }
        return rc;
    }
    // A periodic check, the clock moved on by seconds first.
    void check(int seconds) {
        clock_ += seconds;
        pfClockSet(clock_, 0);
        wmc_update_inventory(1);
        wmc_check_provision_requests();
    }
    // The library's action done and its machine off.
    void finish(const char* action, const char* vm) {
        lib_->setAction(action, 3);
        lib_->setMachineState(vm, 2);
    }
    // Fills the file system of the work directory to the last byte.
    bool fill() {
        int fd = open((work_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd < 0)
            return false;
        std::string block(65536, 'f');
        for (size_t size = block.size(); size > 0; size /= 2)
            while (write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
            }
        bool full = errno == ENOSPC;
        close(fd);
        return full;
    }
    void unfill() { unlink((work_ + "/filler").c_str()); }
    // Pads the live log with a comment (which every reader skips) up to a
    // page boundary and starts the module again over it: the room it keeps
    // behind the log (whole pages) then ends on that boundary, and no
    // record fits into the slack of a page already allocated.
    bool alignLog() {
        const std::string path = work_ + "/vr.events";
        size_t size = live().size();
        size_t pad = (4096 - size % 4096) % 4096;
        if (pad == 1)
            pad += 4096;
        if (pad > 0) {
            int fd = open(path.c_str(), O_WRONLY | O_APPEND);
            std::string line = "#" + std::string(pad - 2, ' ') + "\n";
            bool ok =
                fd >= 0 && write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
            if (fd >= 0)
                close(fd);
            if (!ok)
                return false;
        }
        return startAgain() == 0;
    }
    bool mountTmpfs() {
        umount2(work_.c_str(), MNT_DETACH);
        return mount("tmpfs", work_.c_str(), "tmpfs", 0, "size=1m,mode=0755") == 0;
    }
    // How often the library was asked to power a machine off.
    int started(const std::string& vm) {
        const std::string calls = lib_->calls();
        const std::string want = "prv_ShutdownVM " + vm + "\n";
        int n = 0;
        for (size_t at = calls.find(want); at != std::string::npos; at = calls.find(want, at + 1))
            if (at == 0 || calls[at - 1] == '\n')
                n++;
        return n;
    }
    provInfo* request(const std::string& id) { return wmc_get_provInfo_by_id(id.c_str(), nullptr); }
    bool ineligible(const char* host) {
        wmcMcb* mcb = _wmc_getmcbbyid(host);
        return mcb != nullptr && mcb->machine != nullptr &&
               (mcb->machine->mflags & WMC_MF_INELIGIBLE) != 0;
    }
    std::string live() { return testutil::readFile(work_ + "/vr.events"); }
    time_t clock_ = kT0;
};

// ---- A full disk -----------------------------------------------------------------------------

TEST_F(DiskLossTest, EachCallFailsWholeWhenItsRecordDoesNotFit) {
    // Each row: what is done while there is room, then the call on a full
    // disk, its result and what it must have left as it was, both in the
    // running module and after a restart.
    struct Row {
        const char* call;
        std::function<std::string(Findings&)> prepare;  // the request id (or "")
        std::function<int(const std::string&)> act;
        std::function<void(Findings&, const std::string&, bool restarted)> unchanged;
    };
    auto held = [&](Findings& f, const std::string& id, bool deleted) {
        provInfo* p = request(id);
        f.check(p != nullptr, "request " + id + " not held");
        if (p != nullptr)
            f.check(((p->flags & 0x4) != 0) == deleted,
                    "request " + id + (deleted ? " not deleted" : " deleted"));
    };
    const Row rows[] = {
        {"wmc_provision", [&](Findings&) { return std::string(); },
         [&](const std::string&) { return submit(powerOffSteps("11", {"vm1"}), nullptr); },
         [&](Findings& f, const std::string&, bool) {
             f.check(request("1") == nullptr, "refused request held");
             f.check(started("vm1") == 0, "refused request's action started");
         }},
        {"wmc_delete_prov_request",
         [&](Findings& f) {
             std::string id;
             f.check(submit(powerOffSteps("12", {"vm1"}), &id) == 0, "submission refused");
             return id;
         },
         [&](const std::string& id) { return wmc_delete_prov_request(id.c_str(), 0); },
         [&](Findings& f, const std::string& id, bool) { held(f, id, false); }},
        {"wmc_set_machine_ineligible_by_hname", [&](Findings&) { return std::string(); },
         [&](const std::string&) {
             return wmc_set_machine_ineligible_by_hname(_wmc_getmcbbyid("hv2"), 0, 0);
         },
         [&](Findings& f, const std::string&, bool) {
             f.check(!ineligible("hv2"), "hv2 ineligible");
         }},
        {"wmc_unset_machine_ineligible",
         [&](Findings& f) {
             f.check(wmc_set_machine_ineligible_by_hname(_wmc_getmcbbyid("hv2"), 0, 0) == 0,
                     "host control refused");
             return std::string();
         },
         [&](const std::string&) {
             return wmc_unset_machine_ineligible(_wmc_getmcbbyid("hv2"), 0);
         },
         [&](Findings& f, const std::string&, bool) {
             f.check(ineligible("hv2"), "hv2 eligible");
         }},
        {"wmc_clean_prov_request",
         [&](Findings& f) {
             std::string id;
             f.check(submit(powerOffSteps("13", {"vm1"}), &id) == 0, "submission refused");
             f.check(wmc_delete_prov_request(id.c_str(), 0) == 0, "deletion refused");
             return id;
         },
         [&](const std::string& id) {
             clock_ += 3600;
             pfClockSet(clock_, 0);
             return wmc_clean_prov_request(request(id));
         },
         [&](Findings& f, const std::string& id, bool) { held(f, id, true); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.call);
        std::string found = inChild([&]() {
            Findings f;
            clock_ = kT0;
            lib_->reset();
            seed();
            if (!mountTmpfs() || startAgain() != 0)
                return std::string("no module on a tmpfs\n");
            std::string id = row.prepare(f);
            if (!alignLog() || !fill())
                return std::string("the disk did not fill\n");
            const std::string before = live();
            f.check(row.act(id) == -1, "the call succeeded");
            f.check(live() == before, "the log changed");
            f.check(wmctest::hasLog("Out of disk space writing VR_WORKDIR"), "no disk message");
            row.unchanged(f, id, false);
            // The same after a restart, with the disk still full, and once
            // there is room again.
            f.check(startAgain() == 0, "no restart");
            row.unchanged(f, id, true);
            unfill();
            f.check(startAgain() == 0, "no restart");
            row.unchanged(f, id, true);
            return f.text;
        });
        EXPECT_EQ(found, "");
    }
}

TEST_F(DiskLossTest, TheReserveTakesTheRecordOfAStartedActionAndNoActionStartsTwice) {
    // Three steps power off vm1, vm2 and vm3 in turn.  The disk fills up
    // while vm1 is going down: the next step's library call still goes out
    // and its record fits in the reserve; the third step waits for room;
    // restarts in between start nothing again.
    std::string found = inChild([&]() {
        Findings f;
        lib_->reset();
        seed();
        if (!mountTmpfs() || startAgain() != 0)
            return std::string("no module on a tmpfs\n");
        std::string id;
        f.check(submit(powerOffSteps("21", {"vm1", "vm2", "vm3"}), &id) == 0, "refused");
        f.check(started("vm1") == 1, "vm1 not started");
        if (!alignLog() || !fill())
            return std::string("the disk did not fill\n");
        // Full: nothing new is accepted.
        f.check(submit(powerOffSteps("22", {"vm4"}), nullptr) == -1, "accepted on a full disk");
        finish("act-1", "vm1");
        check(30);
        f.check(started("vm2") == 1, "vm2 not started once the first step was done");
        const std::string log = live();
        f.check(log.find("\"ACTION_TRIGGER\" \"1.0\" " + std::to_string(clock_) + " \"" + id +
                         "\" 1 2 1 \"act-2\" \"vm2\"\n") != std::string::npos,
                "the start of vm2 is not in the log");
        // A restart rebuilds the started action from its record and asks
        // the library about it: it is not started again.
        f.check(startAgain() == 0, "no restart");
        check(30);
        check(30);
        f.check(started("vm2") == 1, "vm2 started again after a restart");
        finish("act-2", "vm2");
        check(30);
        check(30);
        // The reserve is not whole: the third step's action waits.
        f.check(started("vm3") == 0, "vm3 started without room for its record");
        f.check(wmctest::hasLog("no library action is started"), "no reason given");
        unfill();
        check(30);
        f.check(started("vm3") == 1, "vm3 not started once there was room");
        f.check(startAgain() == 0, "no restart");
        check(30);
        check(30);
        f.check(started("vm1") == 1 && started("vm2") == 1 && started("vm3") == 1,
                "an action started twice:\n" + lib_->calls());
        return f.text;
    });
    EXPECT_EQ(found, "");
}

// ---- Records cut at a line end -----------------------------------------------------------------

TEST_F(DiskLossTest, ACallCutAtAnyLineEndIsDroppedWhole) {
    // A two-step submission is one write of three records; a power loss may
    // keep any whole-line part of it.  Each such part replays to nothing,
    // with one log line, and the request is not run.
    seed();
    ASSERT_EQ(startAgain(), 0) << wmctest::allLogs();
    std::string id;
    ASSERT_EQ(submit(powerOffSteps("31", {"vm1", "vm2"}), &id), 0) << wmctest::allLogs();
    const std::string whole = live();
    const size_t from = whole.find("#unit 3\n");
    ASSERT_NE(from, std::string::npos) << whole;
    std::vector<size_t> ends;
    for (size_t at = whole.find('\n', from); at != std::string::npos; at = whole.find('\n', at + 1))
        ends.push_back(at + 1);
    ASSERT_GE(ends.size(), 4u);
    // Cut after the mark, after the request record, after its first action.
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE("cut after line " + std::to_string(i + 1) + " of the unit");
        testutil::writeFile(work_ + "/vr.events", whole.substr(0, ends[i]));
        wmctest::logged().clear();
        lib_->clearCalls();
        ASSERT_EQ(startAgain(), 0) << wmctest::allLogs();
        EXPECT_EQ(request(id), nullptr);
        // The start cuts it off the log before the replay reads it.
        EXPECT_EQ(wmctest::countLog("incomplete unit"), 1) << wmctest::allLogs();
        check(30);
        EXPECT_EQ(started("vm1") + started("vm2"), 0);
        // The cut unit is gone from the log before anything follows it.
        EXPECT_EQ(live(), whole.substr(0, from));
    }
    // A log written before units existed replays as it always did.
    std::string old;
    for (size_t at = 0; at < whole.size();) {
        size_t eol = whole.find('\n', at);
        std::string line = whole.substr(at, eol + 1 - at);
        if (line.compare(0, 6, "#unit ") != 0)
            old += line;
        at = eol + 1;
    }
    testutil::writeFile(work_ + "/vr.events", old);
    ASSERT_EQ(startAgain(), 0) << wmctest::allLogs();
    provInfo* p = request(id);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->subProvs->count, 1);
}

// ---- A power loss
// --------------------------------------------------------------------------------

// An image file attached to a loop device, detached again at the end.
class LoopDevice {
  public:
    explicit LoopDevice(const std::string& image) {
        std::string cmd = "truncate -s 64M " + image + " && mkfs.ext4 -q -F " + image +
                          " >/dev/null 2>&1 && losetup --find --show " + image + " 2>/dev/null";
        FILE* p = popen(cmd.c_str(), "r");
        if (p == nullptr)
            return;
        char buf[256] = {};
        if (fgets(buf, sizeof buf, p) != nullptr)
            dev_ = std::string(buf).substr(0, strcspn(buf, "\n"));
        pclose(p);
    }
    ~LoopDevice() {
        if (!dev_.empty() && system(("losetup -d " + dev_ + " 2>/dev/null").c_str()) != 0) {
        }
    }
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    const std::string& dev() const { return dev_; }

  private:
    std::string dev_;
};

TEST_F(DiskLossTest, APowerLossKeepsEveryAcknowledgedChangeAndNoOther) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to attach a loop device and mount it";
    LoopDevice loop(dir_.file("disk.img"));
    if (loop.dev().empty())
        ROQ_SKIP_OR_FAIL() << "no loop device (losetup or mkfs.ext4 missing, or no free device)";
    std::string found = inChild([&]() {
        Findings f;
        if (mount(loop.dev().c_str(), work_.c_str(), "ext4", 0, nullptr) != 0)
            return std::string("skip: cannot mount ext4 on ") + loop.dev() + ": " + strerror(errno);
        lib_->reset();
        seed();
        if (startAgain() != 0)
            return std::string("no module on ext4\n");
        // Acknowledged: two requests (vm1's started at once), the first one
        // deleted, hv2 made ineligible, and a second step started by the
        // periodic check.
        std::string a, b;
        f.check(submit(powerOffSteps("41", {"vm1"}), &a) == 0, "a refused");
        f.check(submit(powerOffSteps("42", {"vm2", "vm3"}), &b) == 0, "b refused");
        f.check(wmc_delete_prov_request(a.c_str(), 0) == 0, "deletion refused");
        f.check(wmc_set_machine_ineligible_by_hname(_wmc_getmcbbyid("hv2"), 0, 0) == 0,
                "host control refused");
        finish("act-2", "vm2");
        check(30);
        f.check(started("vm3") == 1, "b's second step not started");
        // The power goes: nothing more reaches the disk, and the journal is
        // not flushed.
        int fd = open(work_.c_str(), O_RDONLY | O_DIRECTORY);
        uint32_t how = 2;  // EXT4_GOING_FLAGS_NOLOGFLUSH
        if (fd < 0 || ioctl(fd, _IOR('X', 125, uint32_t), &how) != 0)
            return f.text + "cannot shut ext4 down: " + strerror(errno) + "\n";
        close(fd);
        // Not acknowledged: a request and a deletion after the loss.
        f.check(submit(powerOffSteps("43", {"vm4"}), nullptr) == -1, "accepted after the loss");
        f.check(wmc_delete_prov_request(b.c_str(), 0) == -1, "deletion after the loss");
        wmcFrameReset_();
        if (umount(work_.c_str()) != 0 ||
            mount(loop.dev().c_str(), work_.c_str(), "ext4", 0, nullptr) != 0)
            return f.text + "cannot mount ext4 again: " + strerror(errno) + "\n";
        if (startAgain() != 0)
            return f.text + "no restart after the loss\n";
        provInfo* pa = request(a);
        provInfo* pb = request(b);
        f.check(pa != nullptr && (pa->flags & 0x4), "the deletion of a was lost");
        f.check(pb != nullptr && !(pb->flags & 0x4), "b lost or deleted");
        f.check(request(std::to_string(atoll(b.c_str()) + 1)) == nullptr,
                "a refused request came back");
        f.check(ineligible("hv2"), "the host control was lost");
        finish("act-3", "vm3");
        check(30);
        check(30);
        f.check(started("vm1") == 1 && started("vm2") == 1 && started("vm3") == 1 &&
                    started("vm4") == 0,
                "library actions after the restart:\n" + lib_->calls());
        wmcFrameReset_();
        umount(work_.c_str());
        return f.text;
    });
    if (found.compare(0, 6, "skip: ") == 0)
        ROQ_SKIP_OR_FAIL() << found.substr(6);
    EXPECT_EQ(found, "");
}

}  // namespace
}  // namespace wmcdiskloss
