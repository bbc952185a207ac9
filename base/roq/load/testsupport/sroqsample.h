// The sample record that the start-up record's tests of load collection
// and of the core encode, decode and apply.
#pragma once

#include <cstring>

#include "base/roq/load/sroqconf.h"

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

}  // namespace sroqtest
