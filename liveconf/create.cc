// Creating objects in the mirror and setting keys of items.
#include <strings.h>

#include <cstring>

#include "liveconf/linelisten.h"
#include "liveconf/livereq.h"
#include "liveconf/mirror.h"
#include "liveconf/persist.h"
#include "util/logger.h"
#include "util/strutil.h"

namespace {

const char* const kBracketDefaults[] = {"MXJ",        "r1m",       "mem",
                                        "swp",        "RESOURCES", "nd",
                                        "REXPRI",     "CHKPNT",    "DISPATCH_WINDOW",
                                        "EXIT_RATE",  "JL/U",      "MIG",
                                        "io",         "it",        "ls",
                                        "pg",         "r15s",      "r15m",
                                        "tmp",        "ut",        "USER_SHARES",
                                        "GROUP_ADMIN"};

itemInfoEntry plain(int type, const std::string& text) {
    itemInfoEntry e;
    e.type = type;
    e.text = text;
    return e;
}

bool hasInnerBlank(const std::string& v) {
    return v.find_first_of(" \t[") != std::string::npos;
}

// "(%s)" of the text, stripped, as a bracket list.
bool bracketValue(const std::string& textIn, itemInfoEntry* e) {
    std::unique_ptr<itemInfoList> list = LiC_createBracketValue(nullptr, textIn.c_str());
    if (list == nullptr)
        return false;
    e->subList = 1;
    e->text.clear();
    e->sub().clear();
    e->sub().splice(e->sub().end(), *list);
    return true;
}

// The element of a column value: a value without an inner blank, tab or
// "[" is its first word (a group stays a bracket list); else a bracket list.
bool valueElement(const std::string& title, const std::string& value, itemInfoEntry* e) {
    e->type = LIC_ELEM_VALUE;
    e->key = title;
    e->dropSub();
    e->subList = 0;
    if (value == "()") {
        return bracketValue("", e);
    }
    if (!hasInnerBlank(value)) {
        if (!value.empty() && (value[0] == '(' || value[0] == '[')) {
            e->subList = 1;
            return LiC_fillListWithOneItem(value, &e->sub(), nullptr, 1, nullptr, 'B') == 0;
        }
        e->text = value;
        return true;
    }
    return bracketValue(value, e);
}

// The items of a section, in line order.
std::vector<LiC_item*> sectionItems(LiC_section* s) {
    std::vector<LiC_item*> out;
    for (LiC_lineEntry& e : s->lines)
        if (e.type == LIC_LINE_ITEM) {
            auto it = LiC_mapping()->itemTable.find(e.data);
            if (it != LiC_mapping()->itemTable.end())
                out.push_back(it->second.get());
        }
    return out;
}

// Where a new element goes after the last element of the given type (before
// the line's end when there is none).
itemInfoList::iterator afterLast(itemInfoList& l, int type) {
    auto pos = l.end();
    for (auto it = l.begin(); it != l.end(); ++it)
        if (it->type == type)
            pos = std::next(it);
    if (pos == l.end())
        for (auto it = l.begin(); it != l.end(); ++it)
            if (it->type == LIC_ELEM_LF)
                return it;
    return pos;
}

// The V sections of the line list with exactly that name.
void collectSections(lineEntryList& lines, const std::string& name,
                     std::vector<LiC_section*>* out) {
    for (LiC_lineEntry& e : lines)
        if (e.type == LIC_LINE_SECTION && e.section && e.section->format == 'V' &&
            e.section->name == name)
            out->push_back(e.section.get());
}

LiC_section* chooseSection(LiC_lineList* list, const std::string& key, const confKey* keys,
                           const std::string& sectionName) {
    auto it = LiC_mapping()->itemTable.find(key);
    if (it != LiC_mapping()->itemTable.end())
        return it->second->section;
    std::vector<LiC_section*> candidates;
    collectSections(list->lines, sectionName, &candidates);
    if (candidates.empty())
        return nullptr;
    if (sectionName == "UserGroup")
        return candidates.front();
    LiC_section* best = nullptr;
    int bestScore = -1;
    for (LiC_section* s : candidates) {
        int score = 0;
        for (int i = 0; keys[i].key != nullptr; i++) {
            if (keys[i].value == nullptr || *keys[i].value == '\0')
                continue;
            for (const itemInfoEntry& t : s->titleList)
                if (t.type == LIC_ELEM_WORD && t.text == keys[i].key) {
                    score++;
                    break;
                }
        }
        if (score > bestScore || (score == bestScore && s->titleCount < best->titleCount)) {
            best = s;
            bestScore = score;
        }
    }
    return best;
}

// Makes a new section holding one item, at the end of the file.
int createSection(LiC_lineList* list, const std::string& sectionName, const std::string& key,
                  char format, const confKey* keys) {
    static const char fn[] = "LiC_create";
    if (LiC_mapping()->itemTable.count(key)) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fn, "h_addEnt");
        return -1;
    }
    auto item = std::make_unique<LiC_item>();
    std::string title;
    bool any = false;
    for (int i = 0; keys[i].key != nullptr; i++) {
        if (keys[i].value == nullptr || *keys[i].value == '\0')
            continue;
        if (format == 'H') {
            std::string pair = std::string(keys[i].key) + "=" + keys[i].value + "\n";
            if (LiC_fillListWithOneItem(pair, &item->elements, nullptr, 0, nullptr, 'H') != 0)
                return -1;
        } else {
            if (any) {
                item->elements.push_back(plain(LIC_ELEM_TAB, "\t"));
                title += "\t";
            }
            itemInfoEntry v;
            if (!valueElement(keys[i].key, keys[i].value, &v))
                return -1;
            item->elements.push_back(std::move(v));
            title += keys[i].key;
        }
        any = true;
    }
    if (!any) {
        nq_logmsg(LOG_ERR, "%s: not key info", "LiC_createItemInfoFromKeyList");
        return -1;
    }
    if (format == 'V')
        item->elements.push_back(plain(LIC_ELEM_LF, "\n"));

    LiC_lineEntry empty;
    empty.type = LIC_LINE_EMPTY;
    empty.data = "\n";
    list->lines.push_back(std::move(empty));
    LiC_lineEntry holder;
    holder.type = LIC_LINE_SECTION;
    holder.section = std::make_unique<LiC_section>();
    list->lines.push_back(std::move(holder));
    LiC_section* s = list->lines.back().section.get();
    s->name = sectionName;
    s->format = format;
    s->owner = list;
    s->back = &list->lines.back();
    s->itemCount = 1;
    if (format == 'V') {
        title += "\n";
        LiC_fillListWithOneItem(title, &s->titleList, s, 0, nullptr, 'T');
        for (const itemInfoEntry& t : s->titleList)
            if (t.type == LIC_ELEM_WORD)
                s->titleCount++;
    }
    LiC_lineEntry* itemLine = nullptr;
    std::unique_ptr<lineEntryList> lines = LiC_createEntireSectionLineList(
        sectionName.c_str(), key.c_str(), format == 'V' ? title.c_str() : nullptr, &itemLine);
    if (lines == nullptr)
        return -1;
    s->lines.splice(s->lines.end(), *lines);
    item->section = s;
    item->lineEntry = itemLine;
    LiC_mapping()->itemTable[key] = std::move(item);
    return 0;
}

}  // namespace

std::unique_ptr<lineEntryList> LiC_createEntireSectionLineList(const char* sectionName,
                                                               const char* itemKey,
                                                               const char* title,
                                                               LiC_lineEntry** itemLine) {
    if (sectionName == nullptr || itemKey == nullptr)
        return nullptr;
    auto lines = std::make_unique<lineEntryList>();
    auto addLine = [&lines](int type, const std::string& text) {
        LiC_lineEntry e;
        e.type = type;
        e.data = text;
        lines->push_back(std::move(e));
        return &lines->back();
    };
    addLine(LIC_LINE_BEGIN, std::string("Begin ") + sectionName + "\n");
    if (title != nullptr && *title != '\0')
        addLine(LIC_LINE_TITLE, title);
    LiC_lineEntry* item = addLine(LIC_LINE_ITEM, itemKey);
    addLine(LIC_LINE_END, std::string("End ") + sectionName + "\n");
    if (itemLine != nullptr)
        *itemLine = item;
    return lines;
}

std::unique_ptr<itemInfoList> LiC_createBracketValue(LiC_section* section, const char* textIn) {
    const std::string whole = textIn != nullptr ? textIn : "";
    const char* strip = " \t\n\f\b\\\r";
    const size_t b = whole.find_first_not_of(strip);
    const size_t en = whole.find_last_not_of(strip);
    const std::string text = b == std::string::npos ? "" : whole.substr(b, en - b + 1);
    auto list = std::make_unique<itemInfoList>();
    if (LiC_fillListWithOneItem("(" + text + ")", list.get(), section, 1, nullptr, 'B') != 0)
        return nullptr;
    return list;
}

std::string LiC_set2DefaultValue(const char* sectionName, const char* key) {
    if (key == nullptr)
        return "-";
    if (sectionName != nullptr && strcasecmp(sectionName, "Host") == 0)
        return strcasecmp(key, "model") == 0 || strcasecmp(key, "type") == 0 ? "!"
               : strcasecmp(key, "server") == 0                              ? "1"
                                                                             : "()";
    if (strcasecmp(key, "model") == 0 || strcasecmp(key, "type") == 0)
        return "!";
    if (strcasecmp(key, "server") == 0)
        return "1";
    for (const char* k : kBracketDefaults)
        if (strcasecmp(k, key) == 0)
            return "()";
    return "-";
}

LiC_item* LiC_CreateEmptyItemInSection(LiC_section* s, const std::string& key) {
    static const char fn[] = "LiC_CreateEmptyItemInSection";
    if (s == nullptr || s->format != 'V' || LiC_mapping() == nullptr)
        return nullptr;
    auto item = std::make_unique<LiC_item>();
    item->section = s;
    bool first = true;
    for (const itemInfoEntry& t : s->titleList) {
        if (t.type != LIC_ELEM_WORD)
            continue;
        if (!first)
            item->elements.push_back(plain(LIC_ELEM_TAB, "\t"));
        first = false;
        itemInfoEntry v;
        if (!valueElement(t.text, LiC_set2DefaultValue(s->name.c_str(), t.text.c_str()), &v))
            return nullptr;
        item->elements.push_back(std::move(v));
    }
    item->elements.push_back(plain(LIC_ELEM_LF, "\n"));
    auto& table = LiC_mapping()->itemTable;
    auto old = table.find(key);
    LiC_item* raw = item.get();
    if (old != table.end()) {
        // The object's line is rewritten in place.
        item->lineEntry = old->second->lineEntry;
        old->second = std::move(item);
        return raw;
    }
    auto pos = s->lines.end();
    for (auto it = s->lines.begin(); it != s->lines.end(); ++it)
        if (it->type == LIC_LINE_COMMENT || it->type == LIC_LINE_TITLE || it->type == LIC_LINE_ITEM)
            pos = std::next(it);
    if (pos == s->lines.end() && !s->lines.empty())
        pos = std::prev(s->lines.end());
    LiC_lineEntry e;
    e.type = LIC_LINE_ITEM;
    e.data = key;
    auto placed = s->lines.insert(pos, std::move(e));
    item->lineEntry = &*placed;
    if (!table.emplace(key, std::move(item)).second) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fn, "h_addEnt");
        s->lines.erase(placed);
        return nullptr;
    }
    s->itemCount++;
    return raw;
}

int LiC_addNewKeyToSection(LiC_item* item, const char* key, const char* value) {
    static const char fn[] = "LiC_addNewKeyToSection";
    if (item == nullptr || item->section == nullptr || key == nullptr || value == nullptr) {
        nq_logmsg(LOG_ERR, "%s: null pItem, key or value", fn);
        return -1;
    }
    if (*value == '\0')
        return 0;
    LiC_section* s = item->section;
    if (s->format == 'H') {
        itemInfoList pair;
        std::string text = std::string(key) + "=" + value + "\n";
        if (LiC_fillListWithOneItem(text, &pair, s, 0, nullptr, 'H') != 0)
            return -1;
        item->elements.splice(item->elements.end(), pair);
        return 0;
    }
    if (s->format != 'V') {
        nq_logmsg(LOG_ERR, "%s: wrong section type <%c>", fn, s->format);
        return -1;
    }
    // A new column: the title, then a value in every item of the section.
    auto tpos = afterLast(s->titleList, LIC_ELEM_WORD);
    s->titleList.insert(tpos, plain(LIC_ELEM_TAB, "\t"));
    s->titleList.insert(tpos, plain(LIC_ELEM_WORD, key));
    s->titleCount++;
    const std::string titleText = LiC_getStringFromItemInfoEntry(s->titleList);
    for (LiC_lineEntry& e : s->lines)
        if (e.type == LIC_LINE_TITLE)
            e.data = titleText;
    for (LiC_item* other : sectionItems(s)) {
        itemInfoEntry v;
        std::string text =
            other == item ? std::string(value) : LiC_set2DefaultValue(s->name.c_str(), key);
        if (!valueElement(key, text, &v)) {
            nq_logmsg(LOG_ERR, "%s: not valid value", fn);
            return -1;
        }
        auto pos = afterLast(other->elements, LIC_ELEM_VALUE);
        other->elements.insert(pos, plain(LIC_ELEM_TAB, "\t"));
        other->elements.insert(pos, std::move(v));
    }
    return 0;
}

int LiC_updateOneKeyInItem(LiC_item* item, const char* key, const char* valueIn) {
    static const char fn[] = "LiC_updateOneKeyInItem";
    if (item == nullptr || key == nullptr || valueIn == nullptr)
        return 0;
    LiC_section* s = item->section;
    std::string value = valueIn;
    if (value.empty()) {
        if (s->format == 'V') {
            value = "-";
        } else if (strcasecmp(key, "FAIRSHARE") != 0 && strcasecmp(s->name.c_str(), "Limit") != 0) {
            // The key's lines leave the item, continuation lines included.
            auto& l = item->elements;
            for (auto it = l.begin(); it != l.end();) {
                if (it->type != LIC_ELEM_KEY || strcasecmp(it->text.c_str(), key) != 0) {
                    ++it;
                    continue;
                }
                auto start = it;
                while (start != l.begin() && std::prev(start)->type != LIC_ELEM_LF)
                    --start;
                auto end = std::next(it);
                while (end != l.end() && end->type != LIC_ELEM_KEY)
                    ++end;
                while (end != l.begin() && end != l.end() && std::prev(end)->type != LIC_ELEM_LF)
                    --end;
                it = l.erase(start, end);
            }
            return 0;
        } else if (strcasecmp(s->name.c_str(), "Limit") == 0) {
            value = "-";
        }
    }
    if (strcasecmp(key, "FAIRSHARE") == 0)
        value = "[" + value + "]";
    itemInfoList* where;
    itemInfoList::iterator first, last;
    if (LiC_findEntryFromItem(item, key, &where, &first, &last) != 0) {
        if (LiC_addNewKeyToSection(item, key, value.c_str()) != 0) {
            nq_logmsg(LOG_ERR, "%s: %s() failed.", fn, "LiC_addNewKeyToSection");
            return -1;
        }
        return 0;
    }
    std::string title = first->key;
    // An H run keeps its layout: measured before the old values go.
    const int perLine = LiC_calcPopularNumber(first, std::next(last));
    const int indent = LiC_runIndent(first, std::next(last));
    auto after = where->erase(first, std::next(last));
    if (s->format == 'V') {
        itemInfoEntry v;
        if (!valueElement(title, value, &v))
            return -1;
        where->insert(after, std::move(v));
        return 0;
    }
    // H: the new values in place of the old ones, blanks between them.
    itemInfoList vals;
    std::string line = std::string("x=") + value + "\n";
    if (LiC_fillListWithOneItem(line, &vals, s, 0, nullptr, 'H') != 0)
        return -1;
    vals.pop_front();  // the stand-in key
    vals.pop_front();  // "="
    vals.pop_back();   // the line feed
    if (vals.empty())
        return 0;
    auto newFirst = vals.begin();
    where->splice(after, vals);
    LiC_wrapRun(where, newFirst, after, perLine, indent);
    return 0;
}

int LiC_create(confKey* keys, const liveconfigReq* req, int formatIn, char* msg) {
    static const char fn[] = "LiC_create";
    (void)msg;
    if (keys == nullptr || req == nullptr || LiC_mapping() == nullptr) {
        nq_logmsg(LOG_ERR, "%s: null keyList or liveReq", fn);
        return -1;
    }
    LiC_objectConf* oc = LiC_getObjectConf(req->objectType);
    if (oc == nullptr || oc->sectionName.empty()) {
        nq_logmsg(LOG_ERR, "%s: object type <%d> of liveReq is wrong", fn, req->objectType);
        return -1;
    }
    std::string key;
    if (LiC_makeItemKey(req->objectType, req->identity.c_str(), &key) != 0)
        return -1;
    char format = static_cast<char>(formatIn);
    if (format != 'V' && format != 'H')
        format = req->objectType <= 3 || req->objectType == LIC_OBJECT_RESOURCEMAP ? 'V' : 'H';
    LiC_lineList* list = LiC_getLineList(oc->lineListId);
    if (list == nullptr) {
        nq_logmsg(LOG_ERR, "%s: fileidentity <%d> is wrong", fn, oc->lineListId);
        return -1;
    }
    if (format == 'V') {
        if (LiC_section* s = chooseSection(list, key, keys, oc->sectionName)) {
            LiC_item* item = LiC_CreateEmptyItemInSection(s, key);
            if (item == nullptr)
                return -1;
            for (int i = 0; keys[i].key != nullptr; i++)
                if (LiC_updateOneKeyInItem(item, keys[i].key, keys[i].value) != 0) {
                    nq_logmsg(LOG_ERR, "%s: %s() failed.", fn, "LiC_updateOneKeyInItem");
                    return -1;
                }
            return 0;
        }
    }
    return createSection(list, oc->sectionName, key, format, keys);
}
