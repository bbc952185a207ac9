// What a remote cluster's master sends about its hosts, as this master
// applies it to its record of that cluster: the host list (short host
// entries and, from version 14, the hosts' extra facts) and then a load
// list (host number, load vector, status words) in one stream.  The
// cluster's description and the shared-resource reply are plain records,
// fuzzed with the other records; what the description leaves behind (the
// remote count of load indices and their names) comes from the second
// byte and those after it.  The first byte picks the peer's version.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/hostrec.h"
#include "base/roq/conf/restable.h"
#include "base/roq/core/intercluster.h"
#include "fuzz/fuzzsupport.h"
#include "msg/reqcode.h"

namespace {

clusterNode* remote;

// The remote load indices as a description sets them: none (the local
// table is assumed), or up to 24, each named like a local index or not at
// all known here, with a count of site indices that may not add up.
void describe(fuzz::Input* in) {
    if (remote->indexNames != nullptr) {
        for (char** p = remote->indexNames; *p != nullptr; p++)
            free(*p);
        free(remote->indexNames);
        remote->indexNames = nullptr;
    }
    remote->remoteNumIndx = 0;
    remote->remoteNumUsrIndx = 0;
    const uint8_t b = in->byte();
    if (!(b & 1))
        return;
    const int n = (b >> 1) % 24 + 1;
    remote->remoteNumIndx = n;
    remote->remoteNumUsrIndx = static_cast<int8_t>(in->byte());
    remote->indexNames = static_cast<char**>(calloc(static_cast<size_t>(n) + 1, sizeof(char*)));
    for (int i = 0; i < n; i++) {
        const int k = in->byte() % (allInfo.numIndx + 1);
        remote->indexNames[i] = strdup(k < allInfo.numIndx ? allInfo.resTable[k].name : "zz");
    }
}

void decodeList(XDR* x, ZEBHeader* h, int code) {
    h->opCode = code;
    int count = 0;
    if (!xdr_int(x, &count) || count < 0)
        return;
    (void)decodeHostList(x, remote, h, count);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::confStart();
    if (fuzz::readSharedOfC1() != 0)
        abort();
    remote = addCluster("c2", "hostb", "nqx.shared", 20);
    if (remote == nullptr)
        abort();
    remote->masterChannel = -1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    static const int versions[] = {34, 18, 14, 13, 8};
    ZEBHeader h = fuzz::peerHeader(versions[in.byte() % 5]);
    // A fresh record of the cluster: no hosts yet, no request outstanding
    // (none is sent: the asks are marked as already made).
    freeHostNodes(remote->hostList, 1);
    freeHostNodes(remote->clientList, 1);
    remote->hostList = remote->hostListTail = nullptr;
    remote->clientList = remote->clientListTail = nullptr;
    remote->status &= ~CLUST_STAT_HINFO_RCVD;
    remote->status |= CLUST_STAT_HINFO_REQ | CLUST_STAT_LOAD_REQ;
    describe(&in);
    std::vector<char> copy = in.bytes();
    XDR x;
    xdrmem_create(&x, copy.empty() ? nullptr : copy.data(), static_cast<u_int>(copy.size()),
                  XDR_DECODE);
    decodeList(&x, &h, ROQ_HINFO_REPLY);
    decodeList(&x, &h, ROQ_LINFO_REPLY);
    xdr_destroy(&x);
    return 0;
}
