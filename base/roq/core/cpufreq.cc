// The CPU factor of a host model, answered by the master.
#include "base/roq/conf/hosttype.h"
#include "base/roq/conf/restable.h"
#include "base/roq/core/inforeq.h"
#include "base/roq/core/startup.h"
#include "base/roq/serve/reply.h"
#include "base/roq/serve/wrongmaster.h"
#include "msg/reqcode.h"
#include "msg/xdrutil.h"

namespace {
enum { MODEL_NAME_XDR = 40 };
}  // namespace

void cpufReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan) {
    static const char fname[] = "cpufReq()";
    char model[MODEL_NAME_XDR + 1];
    xdrSizedString str{model, sizeof model};
    if (!xdr_sizedString_(xdrs, &str)) {
        replyMsg(fname, from, reqHdr, chan, ROQE_BAD_ARGS, nullptr, nullptr, 0);
        return;
    }
    if (!masterMe) {
        wrongMaster(from, nullptr, reqHdr, -1);
        return;
    }
    int no = findHostModelNo(model);
    if (no < 0) {
        replyMsg(fname, from, reqHdr, chan, ROQE_UNKNOWN_MODEL, nullptr, nullptr, 0);
        return;
    }
    float factor = allInfo.cpuFactor[no];
    replyMsg(fname, from, reqHdr, chan, ROQE_NO_ERR, &factor, xdrCoder_<&xdr_floatValue_>, 0);
}
