// Updating keys, adding and removing members, deleting objects, and keeping
// every group defined before the groups that name it as a member (readers
// resolve a group's members in file order, so a member group defined later
// would be unknown when its parent is read).
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <vector>

#include "liveconf/linelisten.h"
#include "liveconf/livereq.h"
#include "liveconf/mirror.h"
#include "liveconf/persist.h"
#include "util/logger.h"

namespace {

bool isGroupKey(const char* key) {
    return strcmp(key, "GROUP_MEMBER") == 0 || strcmp(key, "GROUP_ADMIN") == 0 ||
           strcmp(key, "ADMIN") == 0;
}

bool namesObject(const char* key) {
    std::string u = key;
    for (char& c : u)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return u.find("NAME") != std::string::npos;
}

bool isBlank(const itemInfoEntry& e) {
    return e.type == LIC_ELEM_BLANK || e.type == LIC_ELEM_TAB;
}

bool isMember(const itemInfoEntry& e) {
    return e.type == LIC_ELEM_WORD || e.type == LIC_ELEM_VALUE;
}

// The members of a value run: the elements strictly between `before` and
// `end` of list `l` (a bracket list's sub-list between its brackets, or an
// H item's values after their key).
struct run {
    itemInfoList* l = nullptr;
    itemInfoList::iterator before, end;
    int memberType = LIC_ELEM_WORD;
    bool empty() const {
        for (auto it = std::next(before); it != end; ++it)
            if (isMember(*it))
                return false;
        return true;
    }
    int count() const {
        int n = 0;
        for (auto it = std::next(before); it != end; ++it)
            n += isMember(*it);
        return n;
    }
};

run bracketRun(itemInfoEntry& e) {
    run r;
    r.l = &e.sub();
    r.before = e.sub().begin();
    r.end = std::prev(e.sub().end());
    return r;
}

std::string squeezed(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == ',')
            break;
        if (!strchr(" \t\n\f\b\\", c))
            out += c;
    }
    return out;
}

// Member equality: plain against plain (the key's comparison, exact text
// otherwise), list against list on their texts up to the first comma.
bool sameMember(const itemInfoEntry& a, const itemInfoEntry& b, LiC_attrCmpFunc cmp) {
    if ((a.subList != 0) != (b.subList != 0))
        return false;
    std::string ta = LiC_elementText(a), tb = LiC_elementText(b);
    if (a.subList)
        return squeezed(ta) == squeezed(tb);
    return cmp ? cmp(ta.c_str(), tb.c_str()) != 0 : ta == tb;
}

// A host group member written next to a list (a host with its slots) is a
// single entry of its own: it never matches another.
bool glued(const run& r, itemInfoList::iterator it) {
    if (it != std::next(r.before) && std::prev(it)->subList)
        return true;
    auto n = std::next(it);
    return n != r.end && n->subList;
}

itemInfoList::iterator findMember(const run& r, const itemInfoEntry& m, LiC_attrCmpFunc cmp,
                                  bool hostGroupMember) {
    for (auto it = std::next(r.before); it != r.end; ++it) {
        if (!isMember(*it))
            continue;
        if (hostGroupMember && glued(r, it))
            continue;
        if (sameMember(*it, m, cmp))
            return it;
    }
    return r.end;
}

// The members of "(text)", as elements.
bool memberList(const std::string& textIn, itemInfoList* out) {
    const char* strip = " \t\n\f\b\\\r";
    size_t b = textIn.find_first_not_of(strip);
    size_t e = textIn.find_last_not_of(strip);
    std::string text = b == std::string::npos ? "" : textIn.substr(b, e - b + 1);
    itemInfoList l;
    if (LiC_fillListWithOneItem("(" + text + ")", &l, nullptr, 1, nullptr, 'B') != 0)
        return false;
    for (itemInfoEntry& x : l)
        if (x.type == LIC_ELEM_WORD)
            out->push_back(std::move(x));
    return true;
}

bool placeholder(const itemInfoEntry& e) {
    return !e.subList && (e.text == "-" || e.text == "!");
}

// Drops the placeholder members of a run with the blanks after them.
void dropPlaceholders(run& r) {
    for (auto it = std::next(r.before); it != r.end;) {
        if (!isMember(*it) || !placeholder(*it)) {
            ++it;
            continue;
        }
        it = r.l->erase(it);
        while (it != r.end && isBlank(*it))
            it = r.l->erase(it);
    }
}

// Makes the value of a key a list.  V: the value becomes one bracket list
// (its first element, the rest erased) and the run is inside it.  H: the
// run is the values after the key.  0 or -1.
int makeRun(LiC_item* item, const char* key, itemInfoList* where, itemInfoList::iterator first,
            itemInfoList::iterator last, run* out) {
    static const char fn[] = "LiC_contructMultiValueEntry";
    if (item->section->format == 'V') {
        bool list = first == last && first->subList && !first->sub().empty() &&
                    (first->sub().front().text == "(" ||
                     (strcasecmp(key, "FAIRSHARE") == 0 && first->sub().front().text == "["));
        if (!list) {
            std::string text;
            for (auto it = first; it != std::next(last); ++it)
                text += LiC_elementText(*it);
            if (text == "-" || text == "!")
                text.clear();
            itemInfoEntry e;
            e.type = LIC_ELEM_VALUE;
            e.key = first->key;
            e.subList = 1;
            if (LiC_fillListWithOneItem("(" + text + ")", &e.sub(), nullptr, 1, nullptr, 'B') !=
                0) {
                nq_logmsg(LOG_ERR, "%s: %s() failed.", "LiC_addMember", fn);
                return -1;
            }
            auto after = where->erase(first, std::next(last));
            first = where->insert(after, std::move(e));
        }
        *out = bracketRun(*first);
        out->memberType = LIC_ELEM_WORD;
        return 0;
    }
    out->l = where;
    out->before = std::prev(first);
    out->end = std::next(last);
    out->memberType = LIC_ELEM_VALUE;
    return 0;
}

// The key element before the run of an H item, or end().
itemInfoList::iterator keyOfRun(itemInfoList& l, itemInfoList::iterator first) {
    for (auto it = first; it != l.begin();) {
        --it;
        if (it->type == LIC_ELEM_KEY)
            return it;
    }
    return l.end();
}

// After a removal: no blanks before the run's end, no continuation line
// left empty.
void tidy(run& r) {
    for (auto it = std::next(r.before); it != r.end;) {
        if (it->type != LIC_ELEM_CONT) {
            ++it;
            continue;
        }
        // A continuation whose next line holds no member (before the next
        // continuation or the run's end) continues nothing.
        auto n = std::next(it);
        while (n != r.end && (isBlank(*n) || n->type == LIC_ELEM_LF))
            ++n;
        if (n == r.end || n->type == LIC_ELEM_CONT) {
            auto from = it;
            while (from != std::next(r.before) && isBlank(*std::prev(from)))
                --from;
            it = r.l->erase(from, n);
        } else {
            ++it;
        }
    }
    while (r.end != std::next(r.before) && isBlank(*std::prev(r.end)))
        r.l->erase(std::prev(r.end));
    while (r.end != std::next(r.before) && isBlank(*std::next(r.before)) &&
           r.memberType == LIC_ELEM_WORD)
        r.l->erase(std::next(r.before));
}

void appendMember(run& r, itemInfoEntry m) {
    m.type = r.memberType;
    // A wrapped run whose last line is full goes on with a new line.
    const int perLine = LiC_calcPopularNumber(std::next(r.before), r.end);
    if (perLine > 0) {
        int onLast = 0;
        for (auto it = std::next(r.before); it != r.end; ++it)
            onLast = it->type == LIC_ELEM_LF ? 0 : onLast + (isMember(*it) || it->subList);
        if (onLast >= perLine) {
            const int indent = LiC_runIndent(std::next(r.before), r.end);
            while (r.end != std::next(r.before) && isBlank(*std::prev(r.end)))
                r.l->erase(std::prev(r.end));
            LiC_insertLineBreak(r.l, r.end, indent);
            r.l->insert(r.end, std::move(m));
            return;
        }
    }
    if (!r.empty() || r.memberType == LIC_ELEM_VALUE) {
        itemInfoEntry b;
        b.type = LIC_ELEM_BLANK;
        b.text = " ";
        if (r.memberType == LIC_ELEM_WORD || !isBlank(*std::prev(r.end)))
            r.l->insert(r.end, b);
    }
    r.l->insert(r.end, std::move(m));
}

// The item a member or update request names, or null (logged under fn).
LiC_item* requestItem(const confKey* keys, const liveconfigReq* req, const char* fn) {
    if (keys == nullptr || req == nullptr || LiC_mapping() == nullptr) {
        nq_logmsg(LOG_ERR, "%s: null keyList or liveReq", fn);
        return nullptr;
    }
    LiC_item* item = LiC_findEntryFromHashTbl(req->objectType, req->identity.c_str());
    if (item == nullptr)
        nq_logmsg(LOG_ERR, "%s: invalid hEntPtr", fn);
    return item;
}

struct groupEntry {
    std::string key;
    int visited = 0;
};
using groupInfo = std::vector<groupEntry>;

int indexOf(const groupInfo& info, const std::string& key) {
    for (size_t i = 0; i < info.size(); i++)
        if (info[i].key == key)
            return static_cast<int>(i);
    return -1;
}

int reOrderGroup(groupInfo& info, int pos, const std::string& section, const std::string* members,
                 int dryRun);

// The words of a member list, through nested lists (a stored value is a
// list of its own).
void plainWords(const itemInfoList& l, std::vector<std::string>* out) {
    for (const itemInfoEntry& e : l) {
        if (e.subList)
            plainWords(e.sub(), out);
        else if (e.type == LIC_ELEM_WORD || e.type == LIC_ELEM_VALUE)
            out->push_back(e.text);
    }
}

// Moves every member group defined after the group at pos in front of it.
int orderMember(const std::string& members, groupInfo& info, int pos, const std::string& section,
                int dryRun) {
    static const char fn[] = "LiC_orderMember";
    itemInfoList list;
    if (!memberList(members, &list))
        return 0;
    std::vector<std::string> words;
    plainWords(list, &words);
    const std::string groupKey = info[pos].key;
    for (std::string name : words) {
        if (strcasecmp(section.c_str(), "HostGroup") == 0 && !name.empty() && name[0] == '~')
            name.erase(0, 1);
        if (name.size() + 1 + section.size() > LIC_MAX_NAME) {
            if (!dryRun)
                nq_logmsg(LOG_ERR, "%s: name<%s@%s> too long", fn, name.c_str(), section.c_str());
            return -1;
        }
        std::string key = name + "@" + section;
        if (LiC_mapping()->itemTable.count(key) == 0)
            continue;
        int mpos = indexOf(info, key);
        if (mpos < 0) {
            if (!dryRun)
                nq_logmsg(LOG_WARNING, "%s: group<%s> not in the same section", fn, name.c_str());
            continue;
        }
        int gpos = indexOf(info, groupKey);
        if (mpos <= gpos)
            continue;
        groupEntry moved = info[mpos];
        info.erase(info.begin() + mpos);
        info.insert(info.begin() + gpos, moved);
        if (reOrderGroup(info, gpos, section, nullptr, dryRun) != 0)
            return -1;
    }
    return 0;
}

int reOrderGroup(groupInfo& info, int pos, const std::string& section, const std::string* members,
                 int dryRun) {
    static const char fn[] = "LiC_reOrderGroup";
    auto found = LiC_mapping()->itemTable.find(info[pos].key);
    if (found == LiC_mapping()->itemTable.end()) {
        if (!dryRun)
            nq_logmsg(LOG_ERR, "%s: group named <%s> not found", fn, info[pos].key.c_str());
        return -1;
    }
    if (info[pos].visited) {
        if (!dryRun)
            nq_logmsg(LOG_ERR, "%s: group<%s> is in a ring", fn, info[pos].key.c_str());
        return -1;
    }
    info[pos].visited = 1;
    if (members != nullptr)
        return orderMember(*members, info, pos, section, dryRun);
    LiC_item* item = found->second.get();
    std::vector<std::string> values;
    if (item->section->format == 'V') {
        for (const itemInfoEntry& e : item->elements)
            if (e.type == LIC_ELEM_VALUE && isGroupKey(e.key.c_str()))
                values.push_back(LiC_elementText(e));
    } else {
        bool on = false;
        for (const itemInfoEntry& e : item->elements) {
            if (e.type == LIC_ELEM_KEY)
                on = isGroupKey(e.text.c_str());
            else if (on && e.type == LIC_ELEM_VALUE)
                values.push_back(LiC_elementText(e));
        }
    }
    for (const std::string& v : values)
        if (orderMember(v, info, indexOf(info, found->first), section, dryRun) != 0)
            return -1;
    return 0;
}

// Removes one item from its section (and the section when it empties).
void deleteItem(const std::string& key) {
    auto& table = LiC_mapping()->itemTable;
    auto it = table.find(key);
    if (it == table.end())
        return;
    LiC_item* item = it->second.get();
    LiC_section* s = item->section;
    s->itemCount--;
    for (auto l = s->lines.begin(); l != s->lines.end(); ++l)
        if (&*l == item->lineEntry) {
            s->lines.erase(l);
            break;
        }
    table.erase(it);
    bool left = false;
    for (const LiC_lineEntry& l : s->lines)
        left = left || l.type == LIC_LINE_ITEM;
    if (!left && s->owner != nullptr) {
        for (auto l = s->owner->lines.begin(); l != s->owner->lines.end(); ++l)
            if (&*l == s->back) {
                s->owner->lines.erase(l);
                break;
            }
    }
}

}  // namespace

int LiC_orderGroup(const char* groupName, const char* newMembers, int objectType, int dryRun) {
    static const char fn[] = "LiC_orderGroup";
    LiC_objectConf* oc = LiC_getObjectConf(objectType);
    if (oc == nullptr || oc->sectionName.empty()) {
        nq_logmsg(LOG_ERR, "%s: object type <%d> of liveReq is wrong", fn, objectType);
        return -1;
    }
    LiC_item* item = groupName ? LiC_findEntryFromHashTbl(objectType, groupName) : nullptr;
    if (item == nullptr) {
        nq_logmsg(LOG_ERR, "%s: invalid hEntPtr", fn);
        return -1;
    }
    LiC_section* s = item->section;
    groupInfo info;
    for (const LiC_lineEntry& l : s->lines)
        if (l.type == LIC_LINE_ITEM)
            info.push_back({l.data, 0});
    if (static_cast<int>(info.size()) != s->itemCount) {
        nq_logmsg(LOG_ERR,
                  static_cast<int>(info.size()) > s->itemCount
                      ? "%s: actual item num more than item num<%d> saved in section"
                      : "%s: actual item num less than item num<%d> saved in section",
                  fn, s->itemCount);
        return -1;
    }
    const std::string groupKey = item->lineEntry->data;
    int pos = indexOf(info, groupKey);
    std::string members;
    if (newMembers != nullptr) {
        members = newMembers;
        for (char& c : members)
            if (c == '~')
                c = ' ';
    }
    if (reOrderGroup(info, pos, s->name, newMembers ? &members : nullptr, dryRun) != 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fn, "LiC_reOrderGroup");
        return -1;
    }
    if (indexOf(info, groupKey) != pos && s->owner != nullptr && s->owner->timeBased) {
        if (objectType == LIC_OBJECT_HOSTGROUP) {
            LiC_setPersistFailFlag(LIC_PS_HOST_GROUP_ORDER, nullptr);
            nq_logmsg(LOG_ERR,
                      "%s: hostgroup need to be reordered to handle the request but nqb.hosts "
                      "file with time-based configuration does not support reorder.",
                      fn);
        } else {
            LiC_setPersistFailFlag(LIC_PS_USER_GROUP_ORDER, nullptr);
            nq_logmsg(LOG_ERR,
                      "%s: usergroup need to be reordered to handle the request but nqb.users "
                      "file with time-based configuration does not support reorder.",
                      fn);
        }
        return -1;
    }
    if (dryRun)
        return 0;
    size_t i = 0;
    for (LiC_lineEntry& l : s->lines) {
        if (l.type != LIC_LINE_ITEM)
            continue;
        l.data = info[i++].key;
        auto it = LiC_mapping()->itemTable.find(l.data);
        if (it != LiC_mapping()->itemTable.end())
            it->second->lineEntry = &l;
    }
    return 0;
}

int LiC_checkGroupOrder(const char* groupName, const char* newMembers, const char* type) {
    int objectType = type == nullptr ? 0 : *type == 'U' ? 1 : *type == 'H' ? 3 : 0;
    return LiC_orderGroup(groupName, newMembers, objectType, 1);
}

int LiC_Update(confKey* keys, const liveconfigReq* req, char* msg) {
    static const char fn[] = "LiC_Update";
    (void)msg;
    if (keys == nullptr || req == nullptr || LiC_mapping() == nullptr) {
        nq_logmsg(LOG_ERR, "%s: null keylist or liveReq", fn);
        return -1;
    }
    LiC_item* item = LiC_findEntryFromHashTbl(req->objectType, req->identity.c_str());
    if (item == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fn, "LiC_findItem");
        return -1;
    }
    int rows = 0;
    for (int i = 0; keys[i].key != nullptr; i++) {
        if (keys[i].value == nullptr)
            continue;
        rows++;
        if (namesObject(keys[i].key))
            continue;
        if (isGroupKey(keys[i].key) &&
            LiC_orderGroup(req->identity.c_str(), keys[i].value, req->objectType, 0) != 0) {
            nq_logmsg(LOG_ERR, "%s: %s() failed.", fn, "LiC_orderGroup");
            return -1;
        }
        LiC_updateOneKeyInItem(item, keys[i].key, keys[i].value);
    }
    if (rows == 0) {
        nq_logmsg(LOG_ERR, "%s: nothing in keylist", fn);
        return -1;
    }
    return 0;
}

int LiC_addMember(confKey* keys, const liveconfigReq* req, char* msg) {
    static const char fn[] = "LiC_addMember";
    (void)msg;
    LiC_item* item = requestItem(keys, req, fn);
    if (item == nullptr)
        return -1;
    for (int i = 0; keys[i].key != nullptr; i++) {
        const char* key = keys[i].key;
        if (keys[i].value == nullptr || namesObject(key))
            continue;
        if (isGroupKey(key) &&
            LiC_orderGroup(req->identity.c_str(), keys[i].value, req->objectType, 0) != 0) {
            nq_logmsg(LOG_ERR, "%s: %s() failed.", fn, "LiC_orderGroup");
            return -1;
        }
        itemInfoList* where;
        itemInfoList::iterator first, last;
        if (LiC_findEntryFromItem(item, key, &where, &first, &last) != 0) {
            if (LiC_addNewKeyToSection(item, key, keys[i].value) != 0) {
                nq_logmsg(LOG_ERR, "%s: %s() failed.", fn, "LiC_addNewKeyToSection");
                return -1;
            }
            continue;
        }
        if (item->section->format == 'H' && keyOfRun(*where, first) == where->end()) {
            nq_logmsg(LOG_ERR, "%s: can't find the key:<%s>", fn, key);
            return -1;
        }
        run r;
        if (makeRun(item, key, where, first, last, &r) != 0)
            return -1;
        dropPlaceholders(r);
        itemInfoList members;
        if (!memberList(keys[i].value, &members))
            return -1;
        LiC_attrCmpFunc cmp = LiC_findAttrCmpFunc(key, item->section->name.c_str());
        bool hostGroupMember = strcmp(key, "GROUP_MEMBER") == 0 &&
                               strcmp(item->section->name.c_str(), "HostGroup") == 0;
        for (itemInfoEntry& m : members) {
            auto same = findMember(r, m, cmp, hostGroupMember);
            if (same != r.end) {
                int type = same->type;
                *same = std::move(m);
                same->type = type;
            } else {
                appendMember(r, std::move(m));
            }
        }
    }
    return 0;
}

int LiC_rmOneKeyInItem(LiC_item* item, LiC_attrCmpFunc cmp, const char* key, const char* value) {
    static const char fn[] = "LiC_rmOneKeyInItem";
    itemInfoList* where;
    itemInfoList::iterator first, last;
    if (LiC_findEntryFromItem(item, key, &where, &first, &last) != 0) {
        if (LiC_debugOn())
            nq_logmsg(LOG_DEBUG, "%s: can't find the key:<%s>", fn, key);
        return 0;
    }
    const bool h = item->section->format == 'H';
    itemInfoList::iterator keyElem, lineEnd;
    if (h) {
        lineEnd = std::next(last);
        while (lineEnd != where->end() && (isBlank(*lineEnd) || lineEnd->type == LIC_ELEM_COMMENT))
            ++lineEnd;
        if (lineEnd == where->end() || lineEnd->type != LIC_ELEM_LF) {
            nq_logmsg(LOG_ERR, "%s: the value of the key <%s> doesn't contain the line feed", fn,
                      key);
            return -1;
        }
        keyElem = keyOfRun(*where, first);
        if (keyElem == where->end()) {
            nq_logmsg(LOG_ERR, "%s: can't find the key:<%s>", fn, key);
            return -1;
        }
    }
    // A placeholder has no member to remove.
    if (!h && first == last && placeholder(*first))
        return 0;
    run r;
    if (makeRun(item, key, where, first, last, &r) != 0)
        return -1;
    // An H FAIRSHARE run is its list of shares.
    if (h && strcasecmp(key, "FAIRSHARE") == 0 && r.count() == 1) {
        auto only = std::next(r.before);
        while (!isMember(*only))
            ++only;
        if (only->subList && only->sub().size() >= 2)
            r = bracketRun(*only);
    }
    itemInfoList members;
    if (!memberList(value, &members))
        return -1;
    const bool hostGroupMember =
        strcmp(key, "GROUP_MEMBER") == 0 && strcmp(item->section->name.c_str(), "HostGroup") == 0;
    for (const itemInfoEntry& m : members) {
        for (;;) {
            auto same = findMember(r, m, cmp, hostGroupMember);
            if (same == r.end)
                break;
            if (r.count() == 1) {
                if (!h) {
                    // The whole value: the bracket list holding the run.
                    for (auto it = where->begin(); it != where->end(); ++it)
                        if (it->subList && &it->sub() == r.l) {
                            it->subList = 0;
                            it->dropSub();
                            it->text = "-";
                            return 0;
                        }
                    return -1;
                }
                if (strcasecmp(key, "FAIRSHARE") == 0) {
                    r.l->erase(std::next(r.before), r.end);
                    return 0;
                }
                // The key's whole line, from its start to the line feed.
                auto start = keyElem;
                while (start != where->begin() && std::prev(start)->type != LIC_ELEM_LF)
                    --start;
                where->erase(start, std::next(lineEnd));
                return 0;
            }
            auto it = r.l->erase(same);
            if ((strcmp(key, "GROUP_ADMIN") == 0 || strcmp(key, "ADMIN") == 0) && it != r.end &&
                it->subList)
                it = r.l->erase(it);
            while (it != r.end && isBlank(*it))
                it = r.l->erase(it);
            tidy(r);
        }
    }
    return 0;
}

int LiC_RmMember(confKey* keys, const liveconfigReq* req, char* msg) {
    static const char fn[] = "LiC_RmMember";
    (void)msg;
    LiC_item* item = requestItem(keys, req, fn);
    if (item == nullptr)
        return -1;
    for (int i = 0; keys[i].key != nullptr; i++) {
        if (keys[i].value == nullptr || namesObject(keys[i].key))
            continue;
        LiC_attrCmpFunc cmp = LiC_findAttrCmpFunc(keys[i].key, item->section->name.c_str());
        if (LiC_rmOneKeyInItem(item, cmp, keys[i].key, keys[i].value) != 0)
            return -1;
    }
    return 0;
}

int LiC_Delete(confKey* keys, const liveconfigReq* req, char* msg) {
    static const char fn[] = "LiC_Delete";
    (void)keys;
    (void)msg;
    if (req == nullptr || LiC_mapping() == nullptr) {
        nq_logmsg(LOG_ERR, "%s: null keyList or liveReq", fn);
        return -1;
    }
    LiC_objectConf* oc = LiC_getObjectConf(req->objectType);
    if (oc == nullptr || oc->sectionName.empty()) {
        nq_logmsg(LOG_ERR, "%s: object type <%d> of liveReq", fn, req->objectType);
        return -1;
    }
    std::string key;
    if (LiC_makeItemKey(req->objectType, req->identity.c_str(), &key) == 0)
        deleteItem(key);
    // The numbered copies of the object (name001, name002, ...).
    for (int n = 1;; n++) {
        char copy[16];
        snprintf(copy, sizeof copy, "%03d", n);
        if (LiC_makeItemKey(req->objectType, (req->identity + copy).c_str(), &key) != 0 ||
            LiC_mapping()->itemTable.count(key) == 0)
            break;
        deleteItem(key);
    }
    return 0;
}

std::unique_ptr<std::list<refInfoEntry>> LiC_getReferenceInfo(const char* nameIn) {
    static const char fn[] = "LiC_getReferenceInfo";
    if (nameIn == nullptr) {
        nq_logmsg(LOG_ERR, "%s: null groupName", fn);
        return nullptr;
    }
    if (LiC_mapping() == nullptr)
        return nullptr;
    std::string name = nameIn;
    const char* strip = " \n\f\b\\";
    size_t b = name.find_first_not_of(strip);
    size_t e = name.find_last_not_of(strip);
    name = b == std::string::npos ? "" : name.substr(b, e - b + 1);
    if (!name.empty() && name[0] == '~')
        name.erase(0, 1);
    if (!name.empty() && name.back() == '@')
        name.pop_back();
    const std::string forms[] = {name, name + "@", name + "!", "~" + name};
    auto matches = [&forms](std::string member) {
        member = member.substr(0, member.find_first_of(",+"));
        for (const std::string& f : forms)
            if (member == f)
                return true;
        return false;
    };
    auto refs = std::make_unique<std::list<refInfoEntry>>();
    for (const auto& [key, item] : LiC_mapping()->itemTable) {
        LiC_section* s = item->section;
        if (s->format != 'V' && s->format != 'H') {
            nq_logmsg(LOG_ERR, "%s: section type<%c> is wrong", fn, s->format);
            return nullptr;
        }
        int type = LiC_getObjectType(s->name.c_str());
        LiC_objectConf* oc = type >= 0 ? LiC_getObjectConf(type) : nullptr;
        std::string currentKey;
        std::string runText;
        // Values with their key, in order.
        std::vector<std::pair<std::string, const itemInfoEntry*>> values;
        for (const itemInfoEntry& el : item->elements) {
            if (s->format == 'H' && el.type == LIC_ELEM_KEY)
                currentKey = el.text;
            else if (el.type == LIC_ELEM_VALUE)
                values.push_back({s->format == 'V' ? el.key : currentKey, &el});
        }
        for (const auto& [valueKey, el] : values) {
            // The object's own name column names it; it refers to nothing.
            if (namesObject(valueKey.c_str()))
                continue;
            std::vector<std::string> words;
            if (el->subList)
                plainWords(el->sub(), &words);
            else
                words.push_back(el->text);
            std::string upperKey = valueKey;
            for (char& c : upperKey)
                c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
            for (const std::string& w : words) {
                if (!matches(w))
                    continue;
                refInfoEntry r;
                r.objectType = type;
                r.itemName = key.substr(0, key.rfind('@'));
                r.keyName = upperKey;
                if (upperKey == "FAIRSHARE" || upperKey == "USER_SHARES") {
                    std::string whole;
                    for (const auto& [k2, e2] : values)
                        if (k2 == valueKey)
                            whole += LiC_elementText(*e2);
                    r.value = whole;
                } else {
                    r.value = w;
                }
                r.fileName = oc ? oc->fileName : "";
                bool known = false;
                for (const refInfoEntry& x : *refs)
                    known = known || (x.objectType == r.objectType && x.itemName == r.itemName &&
                                      x.keyName == r.keyName && x.value == r.value &&
                                      x.fileName == r.fileName);
                if (!known)
                    refs->push_back(r);
            }
        }
    }
    return refs;
}
