// The sample record that the start-up record's tests of load collection
// and of the core encode, decode and apply.
#pragma once

#include <rpc/xdr.h>

#include <cstring>
#include <vector>

#include "base/roq/load/sroqconf.h"
#include "msg/header.h"
#include "msg/xdrutil.h"

namespace sroqtest {

// The sample record: one administrator, one site resource, a run window
// of one interval on Monday, one instance and one instance name.
struct Sample {
    int adminIds[1] = {0};
    char root[5] = "root";
    char* adminNames[1] = {root};
    resourceDef res[1] = {};
    char empty[1] = "";
    char window[5] = "8-17";
    float intervals[2] = {8.0f, 17.0f};
    float busy[11] = {2.5f, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    char lic[4] = "lic";
    char four[2] = "4";
    char net[4] = "net";
    char* instNames[1] = {lic};
    char* instValues[1] = {four};
    char* instList[1] = {net};
    minSRoqConfData rec = {};
    Sample() {
        strcpy(res[0].name, "lic");
        res[0].valueType = 1;
        res[0].orderType = 1;
        rec.eroqNeeded = 1;
        rec.nAdmins = 1;
        rec.adminIds = adminIds;
        rec.adminNames = adminNames;
        rec.exchIntvl = 15.0f;
        rec.sampleIntvl = 5.0f;
        rec.hostInactivityLimit = 5;
        rec.masterInactivityLimit = 2;
        rec.retryLimit = 2;
        rec.adjustDuration = 2;
        rec.numRes = 12;
        rec.numIndx = 11;
        rec.numUsrIndx = 0;
        rec.resources = res;
        rec.checkSum = 0xbeef;
        rec.eroqArgs = empty;
        rec.windows = window;
        rec.windCheckTime = 1000;
        rec.hostFlags = 3;
        rec.nInstances = 1;
        rec.dayCounts[1] = 1;
        rec.intervals = intervals;
        rec.busyThreshold = busy;
        rec.instNames = instNames;
        rec.instValues = instValues;
        rec.nInstList = 1;
        rec.instList = instList;
        rec.eroqRestarts = 3;
        rec.eroqDebug = 1;
        rec.eroqBlockTime = 30;
    }
};

// The record at a peer version: its bytes, and back.
inline ZEBHeader version(int v) {
    ZEBHeader h;
    initZEBHeader_(&h);
    h.version = static_cast<uint8_t>(v);
    return h;
}

inline std::vector<char> encode(minSRoqConfData* rec, int v) {
    std::vector<char> buf(4096);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    ZEBHeader h = version(v);
    const bool ok = xdr_minSRoqConfData(&x, rec, &h) != 0;
    buf.resize(ok ? xdr_getpos(&x) : 0);
    xdr_destroy(&x);
    return buf;
}

// Decodes bytes; the record is freed before returning unless kept.
inline bool decode(const std::vector<char>& bytes, int v, minSRoqConfData* out = nullptr) {
    std::vector<char> copy = bytes;
    XDR x;
    xdrmem_create(&x, copy.data(), static_cast<u_int>(copy.size()), XDR_DECODE);
    ZEBHeader h = version(v);
    minSRoqConfData rec;
    const bool ok = xdr_minSRoqConfData(&x, &rec, &h) != 0;
    xdr_destroy(&x);
    if (ok && out != nullptr)
        *out = rec;
    else if (ok)
        runXdrFree_(xdrCoder_<xdr_minSRoqConfData>, &rec, &h);
    return ok;
}

}  // namespace sroqtest
