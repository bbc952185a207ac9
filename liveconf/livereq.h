// Live requests: the request record, the names of actions and object
// types, which combinations are supported, the list of requests in
// progress with their history records, and the dispatcher that applies one
// request to the mirror and writes the changed file.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "liveconf/mirror.h"
#include "util/confkey.h"

enum {
    LIC_ACTION_ADDMEMBER = 0,
    LIC_ACTION_RMMEMBER = 1,
    LIC_ACTION_UPDATE = 2,
    LIC_ACTION_CREATE = 3,
    LIC_ACTION_DELETE = 4,
    LIC_ACTION_DELETE2 = 5,
    LIC_ACTION_DISABLE = 6
};

enum {
    LIC_OBJECT_USER = 0,
    LIC_OBJECT_USERGROUP = 1,
    LIC_OBJECT_HOST = 2,
    LIC_OBJECT_HOSTGROUP = 3,
    LIC_OBJECT_RESOURCEMAP = 12,
    LIC_OBJECT_COUNT = 15
};

// The library form of a live request.
struct liveconfigReq {
    int action = 0;
    int objectType = 0;
    std::string identity;
    std::string keyValues;  // "key=value" pairs
    std::string comments;
    int seqNo = 0;
};
// A new copy of the request; null for null, or when memory runs out
// ("calloc" logged).
std::unique_ptr<liveconfigReq> copyLiveConfReq(const liveconfigReq* req);
// Releases such a copy; null is allowed.
void freeLiveConfReq(std::unique_ptr<liveconfigReq> req);

struct LiC_histRecord {
    int objectType = 0;
    std::string identity;
    int action = 0;           // addmember and rmmember are recorded as update
    std::string changedKeys;  // "key=value" pairs joined by "; "
    std::string fileName;
};

struct LiC_reqEntry {
    int64_t reqTime = 0;
    liveconfigReq req;  // without the sequence number
    std::string requester;
    int status = 0;  // 1 internal failure, 2 succeeded, 4 failed
    std::vector<LiC_histRecord> hist;
};

const char* LiC_actionName(int action, int objectType);
const char* LiC_objectTypeName(int objectType);
// The supported-actions matrix, 15 rows of 7.
extern const int LiC_supportedActions[LIC_OBJECT_COUNT][7];
// The matrix as text, for diagnostics.
std::string LiC_supportedActionsText();
// 1 when the request's action is supported for its object type; else 0
// with the reason appended to msg (4096 bytes).
int LiC_checkObjectActions(const liveconfigReq* req, char* msg);

void dump_liveconfigReq(const liveconfigReq* req);

// Key lists: copies with count + 1 rows, ended by a null key (the values
// alone go with freeKeyListValues of the configuration readers).
confKey* copyKeyList(const confKey* keys, int count);
void freeKeyList(confKey* keys);

// The request list.
int LiC_initReqList(const char* name);
LiC_reqEntry* LiC_recordReq(const liveconfigReq* req);
void LiC_removeLastReq();
void LiC_setReqTime(int64_t t);
int64_t LiC_getReqTime();
int LiC_logHistory(LiC_reqEntry* entry, const liveconfigReq* req, const confKey* keys,
                   int64_t reqTime, const char* requester);

// Applies the request (mode 1) or only records (3), marks it succeeded (4)
// or failed (5).  0 or -1.
int LiC_confMappingReq(confKey* keys, int keyCount, const liveconfigReq* req, int format, int mode);

// The edit operations.
int LiC_create(confKey* keys, const liveconfigReq* req, int format, char* msg);
int LiC_addMember(confKey* keys, const liveconfigReq* req, char* msg);
int LiC_RmMember(confKey* keys, const liveconfigReq* req, char* msg);
int LiC_Update(confKey* keys, const liveconfigReq* req, char* msg);
int LiC_Delete(confKey* keys, const liveconfigReq* req, char* msg);

// Group order: the member groups a group names (the new members, or its
// own group keys when null) move in front of it within its section; a
// group reached twice is a ring.  State 11 or 12 when a file with lines out
// of time would need a reorder.  Dry run: checks only.  0 or -1.
int LiC_orderGroup(const char* groupName, const char* newMembers, int objectType, int dryRun);
// The references to an object: every value naming it (as itself, with
// "@" or "!" after it, or "~" before it; a member is cut at "," and "+").
struct refInfoEntry {
    int objectType = 0;
    std::string itemName;
    std::string keyName;  // upper case
    std::string value;    // FAIRSHARE and USER_SHARES: the whole value
    std::string fileName;
};
std::unique_ptr<std::list<refInfoEntry>> LiC_getReferenceInfo(const char* name);
// The dry run by a letter: "U" user group, "H" host group.
int LiC_checkGroupOrder(const char* groupName, const char* newMembers, const char* type);

// Key-level edits of the mirror.
struct LiC_item;
struct LiC_section;
LiC_item* LiC_CreateEmptyItemInSection(LiC_section* section, const std::string& key);
// The lines of a new section: "Begin <name>", the title line when a title
// text is given (V format; the text as it is), the item's line (its data the
// item key; *itemLine points at it when given), "End <name>".  Null for a
// null name or key.
std::unique_ptr<lineEntryList> LiC_createEntireSectionLineList(const char* sectionName,
                                                               const char* itemKey,
                                                               const char* title,
                                                               LiC_lineEntry** itemLine);
// The elements of "(<text>)", the text first stripped of blanks, tabs, line
// feeds, form feeds, backspaces, carriage returns and backslashes at both
// ends, tokenised as a bracket list of the section (may be null).  Null
// when the text does not tokenise.
std::unique_ptr<itemInfoList> LiC_createBracketValue(LiC_section* section, const char* text);
int LiC_updateOneKeyInItem(LiC_item* item, const char* key, const char* value);
int LiC_addNewKeyToSection(LiC_item* item, const char* key, const char* value);
// Removes the members of value from the key's run (cmp compares plain
// members; null: exact text).  A key not in the item is no error.  0 or -1.
int LiC_rmOneKeyInItem(LiC_item* item, int (*cmp)(const char*, const char*), const char* key,
                       const char* value);
// The default of a column for a new item.
std::string LiC_set2DefaultValue(const char* sectionName, const char* key);

// Tests only: the request list and request time back to their start.
void LiC_resetReqs_();
