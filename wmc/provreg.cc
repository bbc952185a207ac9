// Request registration and machine reservation.  For now only the
// per-opcode machine check that picking and cleaning need.
#include "util/logger.h"
#include "wmc/provmgr.h"
#include "wmc/resmgr.h"
#include "wmc/wmcutil.h"

int wmc_validate_machine_by_action(const char* machid, const provAction* action) {
    if (machid == nullptr || action == nullptr)
        return -1;
    const char* templ = action->templ;
    int vcpus = action->vcpus;
    int memory = action->memory;
    auto none = [&]() {
        templ = nullptr;
        vcpus = -1;
        memory = -1;
    };
    int checks = 0;
    switch (action->opcode) {
        case PROV_REQ_NEWVM:
            checks = 0x735;
            vcpus = -1;
            memory = -1;
            break;
        case PROV_REQ_IDLEVM:
            checks = 0x313;
            break;
        case PROV_REQ_POWEROFF:
            checks = (action->flags & 0x1) ? 0x733 : 0x7b3;
            break;
        case PROV_REQ_SWITCHPM:
        case PROV_REQ_SWITCHHV:
            checks = (action->flags & 0x1) ? 0x617 : 0x697;
            templ = nullptr;
            break;
        case PROV_REQ_SAVEVM:
            checks = 0x603;
            none();
            break;
        case PROV_REQ_RESTOREVM:
            checks = 0x621;
            none();
            break;
        case PROV_REQ_POWEROFF_FORCEFULLY:
            checks = 0x600 | 0x20 | ((action->flags & 0x10) ? 0x3 : 0x13) |
                     ((action->flags & 0x1) ? 0 : 0x80);
            break;
        case PROV_REQ_POWERON:
            checks = (action->mtype & WMC_MT_VM) ? 0x615 : 0x605;
            break;
        case PROV_REQ_USEPM:
            checks = 0xa03;
            break;
        case PROV_REQ_INSTALL_VM:
        case PROV_REQ_MOVEVM:
        case PROV_REQ_LIVEMIGRATEVM:
            checks = 0x203;
            break;
        case PROV_REQ_UNINSTALL_VM:
            checks = 0x615;
            none();
            break;
        case PROV_REQ_CHECKPOINTVM:
            checks = 0x203;
            none();
            break;
        case PROV_REQ_RESTARTVM: {
            checks = 0x605;
            wmcMcb* mcb = _wmc_getmcbbyid(machid);
            const char* hv =
                mcb != nullptr && mcb->machine != nullptr ? mcb->machine->hyperid : nullptr;
            wmcMachine* h = hv != nullptr ? wmc_getmachinebyhname(hv) : nullptr;
            if (h != nullptr && h->state != WMC_MS_ON)
                checks = 0x601;
            none();
            break;
        }
        case PROV_REQ_DELETE_CHECKPOINT:
            checks = 0x201;
            none();
            break;
        default:
            return -1;
    }
    return wmc_isMachineValid(machid, action->mtype, checks, templ, vcpus, memory) ? 0 : -1;
}
