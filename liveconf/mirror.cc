// The mirror's records, lookups, tokeniser, item table and rendering.
#include "liveconf/mirror.h"

#include <strings.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "liveconf/persist.h"
#include "msg/namecache.h"
#include "util/logger.h"

namespace {

struct cmpEntry {
    std::string key;  // "KEY@Section"
    LiC_attrCmpFunc fn;
};

struct mirrorModule {
    std::unique_ptr<LiC_confMapping> mapping;
    std::vector<cmpEntry> cmpFuncs;
};

mirrorModule& mod() {
    static mirrorModule m;
    return m;
}

std::string upper(std::string s) {
    for (char& c : s)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

bool isEndOfContinuation(char c) {
    return c == '\0' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == ' ';
}

// The class of the token starting at i and its length; 0 for an invalid
// token (a comment without a line end, an unmatched bracket).
int charClass(const std::string& t, size_t i, char format, size_t* len) {
    *len = 1;
    char c = t[i];
    if (c == ' ')
        return LIC_ELEM_BLANK;
    // A carriage return ending a line belongs to the line's end, not to the
    // last word: files written with CRLF keep their values addressable.
    if (c == '\r' && (i + 1 == t.size() || t[i + 1] == '\n'))
        return LIC_ELEM_BLANK;
    if (c == '\t')
        return LIC_ELEM_TAB;
    if (c == '\\' && isEndOfContinuation(i + 1 < t.size() ? t[i + 1] : '\0'))
        return LIC_ELEM_CONT;
    if (c == '#') {
        size_t end = t.find('\r', i);
        if (end == std::string::npos)
            end = t.find('\n', i);
        if (end == std::string::npos)
            return LIC_ELEM_INVALID;
        *len = end - i;
        return LIC_ELEM_COMMENT;
    }
    if (c == '(' || c == '[') {
        char close = c == '(' ? ')' : ']';
        int depth = 0;
        for (size_t j = i; j < t.size(); j++) {
            if (t[j] == c)
                depth++;
            else if (t[j] == close && --depth == 0) {
                *len = j - i + 1;
                return LIC_ELEM_BRACKET;
            }
        }
        return LIC_ELEM_INVALID;
    }
    if (c == '\n')
        return 6;
    if (c == '=')
        return format == 'V' ? LIC_ELEM_WORD : LIC_ELEM_ASSIGN;
    return LIC_ELEM_WORD;
}

// A raw token: its class and where it lies in the text.
struct rawToken {
    int cls;
    size_t pos;
    size_t len;
};

// Splits text into raw tokens: runs of one class, groups and comments alone.
bool rawTokens(const std::string& t, char format, std::vector<rawToken>* out) {
    for (size_t i = 0; i < t.size();) {
        size_t len;
        int cls = charClass(t, i, format, &len);
        if (cls == LIC_ELEM_INVALID) {
            if (LiC_debugOn())
                nq_logmsg(LOG_DEBUG, "%s: Unless isLastChar is 1, curCharType cannot be 0.",
                          "LiC_fillListWithOneItem");
            return false;
        }
        bool mergeable = cls == LIC_ELEM_BLANK || cls == LIC_ELEM_TAB || cls == LIC_ELEM_WORD;
        // Tokens of a run are adjacent: merging is lengthening the last.
        if (mergeable && !out->empty() && out->back().cls == cls)
            out->back().len += len;
        else
            out->push_back({cls, i, len});
        i += len;
    }
    return true;
}

std::string stripName(const std::string& s) {
    const char* strip = " \t\f\b(";
    size_t b = 0, e = s.size();
    while (b < e && strchr(strip, s[b]))
        b++;
    while (e > b && (strchr(" \t\f\b)", s[e - 1]) || s[e - 1] == '\r' || s[e - 1] == '\n'))
        e--;
    return s.substr(b, e - b);
}

}  // namespace

const std::string& LiC_titleRef::none() {
    static const std::string* empty = new std::string;  // never destroyed, like the titles
    return *empty;
}

LiC_titleRef& LiC_titleRef::operator=(const std::string& title) {
    // Set nodes keep their address, so a value's pointer stays good for
    // the process's life; never destroyed, as values in static lists may
    // outlive it.
    static auto* titles = new std::unordered_set<std::string>;
    text_ = title.empty() ? &none() : &*titles->insert(title).first;
    return *this;
}

void LiC_text::assign(const char* text, size_t len) {
    if (len <= kInline) {
        // Into a separate buffer first: text may be this one's own.
        char copy[kInline + 1];
        memcpy(copy, text, len);
        release();
        memcpy(raw_, copy, len);
        setInline(len);
        return;
    }
    if (len > UINT32_MAX)
        throw std::length_error("LiC_text");
    char* block = static_cast<char*>(malloc(len + 1));
    if (block == nullptr)
        throw std::bad_alloc();
    memcpy(block, text, len);
    block[len] = '\0';
    release();
    const uint32_t n = static_cast<uint32_t>(len);
    memcpy(raw_, &block, sizeof block);
    memcpy(raw_ + sizeof block, &n, sizeof n);
    raw_[kInline] = static_cast<char>(kHeap);
}

size_t LiC_text::size() const {
    if (!isHeap())
        return kInline - static_cast<unsigned char>(raw_[kInline]);
    uint32_t n;
    memcpy(&n, raw_ + sizeof(char*), sizeof n);
    return n;
}

itemInfoEntry::itemInfoEntry(const itemInfoEntry& other)
    : type(other.type), subList(other.subList), key(other.key), text(other.text) {
    if (other.sub_)
        sub_ = std::make_unique<itemInfoList>(*other.sub_);
}

itemInfoEntry& itemInfoEntry::operator=(const itemInfoEntry& other) {
    if (this != &other) {
        itemInfoEntry copy(other);
        *this = std::move(copy);
    }
    return *this;
}

itemInfoEntry::~itemInfoEntry() = default;

itemInfoList& itemInfoEntry::sub() {
    if (!sub_)
        sub_ = std::make_unique<itemInfoList>();
    return *sub_;
}

const itemInfoList& itemInfoEntry::sub() const {
    static const itemInfoList* none = new itemInfoList;  // never destroyed
    return sub_ ? *sub_ : *none;
}

LiC_confMapping* LiC_mapping() {
    return mod().mapping.get();
}

void LiC_newMapping_() {
    mod().mapping = std::make_unique<LiC_confMapping>();
    mod().mapping->itemTable.reserve(10949);
    mod().cmpFuncs.clear();
}

void LiC_dropMapping_() {
    mod().mapping.reset();
    mod().cmpFuncs.clear();
}

int LiC_debugOn() {
    return logClass2 != nullptr && logClass2[LC2_LIVECONF] == '1';
}

LiC_objectConf* LiC_getObjectConf(int objectType) {
    if (LiC_mapping() == nullptr)
        return nullptr;
    for (LiC_objectConf& o : LiC_mapping()->listOfOperationTable)
        if (o.objectType == objectType)
            return &o;
    return nullptr;
}

LiC_lineList* LiC_getLineList(int id) {
    if (LiC_mapping() == nullptr)
        return nullptr;
    for (auto& l : LiC_mapping()->listOfLineList)
        if (l->id == id)
            return l.get();
    return nullptr;
}

const char* LiC_getSectionName(int objectType) {
    LiC_objectConf* o = LiC_getObjectConf(objectType);
    return o ? o->sectionName.c_str() : nullptr;
}

int LiC_getObjectType(const char* sectionName) {
    if (LiC_mapping() == nullptr || sectionName == nullptr)
        return -1;
    for (LiC_objectConf& o : LiC_mapping()->listOfOperationTable)
        if (strcasecmp(o.sectionName.c_str(), sectionName) == 0)
            return o.objectType;
    return -1;
}

int LiC_getKeyID4Section(const char* name, const char* sectionName, std::string* out) {
    *out = name ? name : "";
    if (name != nullptr && sectionName != nullptr && strcmp(sectionName, "Host") == 0) {
        char official[1025];
        if (ns_getHostNameByName_(name, official, sizeof official) != nullptr)
            *out = official;
        else if (LiC_debugOn())
            nq_logmsg(LOG_DEBUG, "%s: can not get official name for host <%s>",
                      "LiC_getKeyID4Section", name);
    }
    return 0;
}

int LiC_makeItemKey(int objectType, const char* identity, std::string* key) {
    const char* section = LiC_getSectionName(objectType);
    if (section == nullptr || identity == nullptr)
        return -1;
    std::string name;
    LiC_getKeyID4Section(identity, section, &name);
    *key = name + "@" + section;
    return key->size() > LIC_MAX_NAME ? -1 : 0;
}

LiC_item* LiC_findEntryFromHashTbl(int objectType, const char* identity) {
    std::string key;
    if (LiC_mapping() == nullptr || LiC_makeItemKey(objectType, identity, &key) != 0)
        return nullptr;
    auto it = LiC_mapping()->itemTable.find(key);
    return it == LiC_mapping()->itemTable.end() ? nullptr : it->second.get();
}

std::string LiC_elementText(const itemInfoEntry& e) {
    return e.subList ? LiC_getStringFromItemInfoEntry(e.sub()) : e.text;
}

std::string LiC_getStringFromItemInfoEntry(const itemInfoList& list) {
    std::string s;
    for (const itemInfoEntry& e : list)
        s += LiC_elementText(e);
    return s;
}

int LiC_findEntryFromItem(LiC_item* item, const char* key, itemInfoList** where,
                          itemInfoList::iterator* first, itemInfoList::iterator* last) {
    static const char fn[] = "LiC_findEntryFromItem";
    if (item == nullptr || key == nullptr || where == nullptr || first == nullptr ||
        last == nullptr) {
        nq_logmsg(LOG_DEBUG, "%s: null pItem, key, begin or end", fn);
        return -1;
    }
    itemInfoList& l = item->elements;
    if (item->section->format == 'V') {
        for (auto it = l.begin(); it != l.end(); ++it)
            if (it->type == LIC_ELEM_VALUE && strcasecmp(it->key.c_str(), key) == 0) {
                *where = &l;
                *first = it;
                // A word followed by a group shares its column.
                auto end = it;
                for (auto n = std::next(it); n != l.end() && n->type == LIC_ELEM_VALUE &&
                                             strcasecmp(n->key.c_str(), key) == 0;
                     ++n)
                    end = n;
                *last = end;
                return 0;
            }
    } else if (item->section->format == 'H') {
        // The run of the last such key that has a value (or the one before).
        bool found = false;
        itemInfoList::iterator bestFirst, bestLast;
        for (auto it = l.begin(); it != l.end(); ++it) {
            if (it->type != LIC_ELEM_KEY || strcasecmp(it->text.c_str(), key) != 0)
                continue;
            auto f = l.end(), e = l.end();
            for (auto n = std::next(it); n != l.end() && n->type != LIC_ELEM_KEY; ++n)
                if (n->type == LIC_ELEM_VALUE) {
                    if (f == l.end())
                        f = n;
                    e = n;
                }
            if (f != l.end()) {
                if (strcasecmp(key, "FAIRSHARE") == 0)
                    for (auto n = f; n != std::next(e); ++n)
                        if (n->subList) {
                            f = n;
                            break;
                        }
                bestFirst = f;
                bestLast = e;
                found = true;
            }
        }
        if (found) {
            *where = &l;
            *first = bestFirst;
            *last = bestLast;
            return 0;
        }
    } else {
        nq_logmsg(LOG_DEBUG, "%s: section type <%d> is wrong", fn, item->section->format);
        return -1;
    }
    if (LiC_debugOn())
        nq_logmsg(LOG_DEBUG, "%s: key named <%s> not found in item", fn, key);
    return -1;
}

int LiC_keyExistInItem(int objectType, const char* identity, const char* key) {
    LiC_item* item = LiC_findEntryFromHashTbl(objectType, identity);
    if (item == nullptr) {
        nq_logmsg(LOG_DEBUG, "%s: invalid hEntPtr", "LiC_keyExistInItem");
        return -1;
    }
    for (const itemInfoEntry& e : item->elements) {
        if (item->section->format == 'H' && e.type == LIC_ELEM_KEY && e.text == key)
            return 0;
        if (item->section->format == 'V' && e.type == LIC_ELEM_VALUE && e.key == key)
            return 0;
    }
    return -1;
}

int LiC_checkObjectExist(int objectType, const char* identity) {
    return LiC_findEntryFromHashTbl(objectType, identity) ? 0 : -1;
}

int LiC_itemTableName(const LiC_section* s, const std::string& nameIn, std::string* name,
                      int* type) {
    static const char fn[] = "LiC_putItemToTable";
    LiC_getKeyID4Section(nameIn.c_str(), s->name.c_str(), name);
    *type = LiC_getObjectType(s->name.c_str());
    LiC_objectConf* oc = *type >= 0 ? LiC_getObjectConf(*type) : nullptr;
    if (oc == nullptr || s->owner == nullptr || oc->lineListId != s->owner->id)
        *name += "_";
    if (name->size() + s->name.size() + 72 > LIC_MAX_NAME) {
        nq_logmsg(LOG_ERR, "%s: name <%s@%s> too long", fn, name->c_str(), s->name.c_str());
        LiC_setPersistFailFlag(1, nullptr);
        return -1;
    }
    return 0;
}

int LiC_putItemToTable(LiC_item* item, const std::string& nameIn) {
    std::unique_ptr<LiC_item> own(item);
    LiC_confMapping* m = LiC_mapping();
    if (m == nullptr || item == nullptr || item->section == nullptr)
        return -1;
    LiC_section* s = item->section;
    std::string name;
    int type = -1;
    if (LiC_itemTableName(s, nameIn, &name, &type) != 0)
        return -1;
    std::string key = name + "@" + s->name;
    auto old = m->itemTable.find(key);
    if (old != m->itemTable.end()) {
        char addr[64];
        if (type == 2 || type == 0) {
            // The newest line owns the plain key; the older one is re-keyed.
            std::unique_ptr<LiC_item> older = std::move(old->second);
            snprintf(addr, sizeof addr, "_%p@", static_cast<void*>(older.get()));
            std::string oldKey = name + addr + s->name;
            older->lineEntry->data = oldKey;
            m->itemTable.erase(old);
            m->itemTable[oldKey] = std::move(older);
        } else {
            snprintf(addr, sizeof addr, "_%p@", static_cast<void*>(item));
            key = name + addr + s->name;
        }
    }
    item->lineEntry->data = key;
    m->itemTable[key] = std::move(own);
    return 0;
}

namespace {
void renderLines(const lineEntryList& lines, std::string* out) {
    LiC_confMapping* m = LiC_mapping();
    for (const LiC_lineEntry& e : lines) {
        if (e.type == LIC_LINE_SECTION && e.section) {
            renderLines(e.section->lines, out);
        } else if (e.type == LIC_LINE_ITEM) {
            if (m == nullptr)
                continue;
            auto it = m->itemTable.find(e.data);
            if (it != m->itemTable.end())
                *out += LiC_getStringFromItemInfoEntry(it->second->elements);
        } else {
            *out += e.data;
        }
    }
}
}  // namespace

std::string LiC_renderLineList(const LiC_lineList& list) {
    std::string out;
    renderLines(list.lines, &out);
    return out;
}

int LiC_registerAttrCmpFunc(int objectType, const char* key, LiC_attrCmpFunc fn) {
    if (key == nullptr || fn == nullptr)
        return -1;
    const char* section = objectType >= 15 ? "" : LiC_getSectionName(objectType);
    mod().cmpFuncs.push_back({std::string(key) + "@" + (section ? section : ""), fn});
    return 0;
}

LiC_attrCmpFunc LiC_findAttrCmpFunc(const char* key, const char* sectionName) {
    if (key == nullptr)
        return nullptr;
    std::string want = std::string(key) + "@" + (sectionName ? sectionName : "");
    for (const cmpEntry& c : mod().cmpFuncs)
        if (c.key.compare(0, want.size(), want) == 0)
            return c.fn;
    return nullptr;
}

int LiC_fillListWithOneItem(const std::string& textIn, itemInfoList* list, LiC_section* section,
                            int bracket, std::string* name, char format) {
    static const char fn[] = "LiC_fillListWithOneItem";
    std::string text = textIn;
    char close = 0;
    if (bracket) {
        if (text.size() < 2)
            return -1;
        close = text[0] == '(' ? ')' : ']';
        itemInfoEntry open;
        open.type = LIC_ELEM_BRACKET;
        open.text = text.substr(0, 1);
        list->push_back(std::move(open));
        text = text.substr(1, text.size() - 2);
    }
    std::vector<rawToken> toks;
    toks.reserve(16);
    if (!rawTokens(text, bracket ? 'B' : format, &toks))
        return -1;
    // The column titles as their values hold them (a bracket list has no
    // columns).
    std::vector<LiC_titleRef> titles;
    if (format == 'V' && section != nullptr && !bracket) {
        titles.reserve(static_cast<size_t>(section->titleCount > 0 ? section->titleCount : 8));
        for (const itemInfoEntry& t : section->titleList)
            if (t.type == LIC_ELEM_WORD) {
                titles.emplace_back();
                titles.back() = t.text.str();
            }
    }
    int col = -1;
    bool prevWord = false, expectKey = true, afterCont = false, nameNext = false;
    std::string foundName;
    bool haveName = false;
    for (const rawToken& rt : toks) {
        const int cls = rt.cls;
        itemInfoEntry e;
        e.type = cls;
        bool group = cls == LIC_ELEM_BRACKET;
        if (group) {
            e.subList = 1;
            if (LiC_fillListWithOneItem(text.substr(rt.pos, rt.len), &e.sub(), section, 1, nullptr,
                                        format) != 0) {
                nq_logmsg(LOG_NOTICE, "%s: %s() failed.", fn, fn);
                return -1;
            }
        } else {
            e.text.assign(text, rt.pos, rt.len);
        }
        if (bracket) {
            if (group)
                e.type = LIC_ELEM_WORD;
        } else if (format == 'T') {
            // Titles stay words; groups are sub-lists.
        } else if (format == 'V') {
            if (cls == LIC_ELEM_WORD || group) {
                if (!(group && prevWord))
                    col++;
                if (col >= static_cast<int>(titles.size())) {
                    if (LiC_debugOn())
                        nq_logmsg(LOG_DEBUG, "%s: format error: <%s>", fn, textIn.c_str());
                    return -1;
                }
                e.type = LIC_ELEM_VALUE;
                e.key = titles[static_cast<size_t>(col)];
                if (name && !haveName && upper(e.key).find("NAME") != std::string::npos) {
                    foundName = LiC_elementText(e);
                    haveName = true;
                }
            }
        } else {  // H
            if (cls == LIC_ELEM_WORD || group) {
                if (expectKey && !group) {
                    e.type = LIC_ELEM_KEY;
                    expectKey = false;
                    nameNext = !haveName && upper(e.text).find("NAME") != std::string::npos;
                } else {
                    e.type = LIC_ELEM_VALUE;
                    if (nameNext && name) {
                        foundName = LiC_elementText(e);
                        haveName = true;
                    }
                    nameNext = false;
                }
            } else if (cls == LIC_ELEM_CONT) {
                afterCont = true;
            } else if (cls == LIC_ELEM_LF) {
                if (!afterCont)
                    expectKey = true;
                afterCont = false;
            }
        }
        prevWord = cls == LIC_ELEM_WORD;
        list->push_back(std::move(e));
    }
    if (bracket) {
        itemInfoEntry c;
        c.type = LIC_ELEM_BRACKET;
        c.text = std::string(1, close);
        list->push_back(std::move(c));
    }
    if (format == 'V' && !bracket && col + 1 != static_cast<int>(titles.size())) {
        if (LiC_debugOn())
            nq_logmsg(LOG_DEBUG, "%s: format error: <%s>", fn, textIn.c_str());
        return -1;
    }
    if (name) {
        *name = stripName(foundName);
        if (name->size() > LIC_MAX_NAME) {
            if (LiC_debugOn())
                nq_logmsg(LOG_DEBUG, "%s: name<%s> max than <%d>", fn, name->c_str(), LIC_MAX_NAME);
            LiC_setPersistFailFlag(1, nullptr);
            return -1;
        }
    }
    return 0;
}
