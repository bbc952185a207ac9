// The line listener and the building of sections and items from the lines
// a configuration reader delivers.
#include "liveconf/linelisten.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "liveconf/livereq.h"
#include "liveconf/mirror.h"
#include "liveconf/persist.h"
#include "liveconf/roqinit.h"
#include "util/logger.h"

namespace {

struct collected {
    std::string text;
    int flag;
    int cls;
};

struct listenState {
    bool pending = false;
    std::string pendingText;
    int pendingFlag = 1;
    bool sectionOpen = false;
    std::string sectionName;
    std::vector<collected> sectionLines;
    int titleExpected = 0;
    int hSection = 0;
    int persistEnabled = 1;
    int threadFlag = 0;
};

listenState& ls() {
    static listenState s;
    return s;
}

bool isSkipChar(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\b' || c == '\f' || c == '\\' || c == '\r';
}

bool isWordEnd(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void appendEntry(lineEntryList* lines, int type, const std::string& text, int flag) {
    LiC_lineEntry e;
    e.type = type;
    e.data = text;
    e.flag = flag;
    lines->push_back(std::move(e));
}

// Keeps lines the mirror cannot place as opaque lines of the file.
void keepOpaque(LiC_lineList* list, const std::vector<collected>& lines) {
    for (const collected& c : lines)
        appendEntry(&list->lines, c.cls == LIC_CLASS_EMPTY ? LIC_LINE_EMPTY : LIC_LINE_COMMENT,
                    c.text, c.flag);
}

std::string secondWord(const std::string& line) {
    size_t i = 0;
    while (i < line.size() && isSkipChar(line[i]))
        i++;
    while (i < line.size() && !isWordEnd(line[i]))
        i++;
    while (i < line.size() && isWordEnd(line[i]))
        i++;
    size_t e = i;
    while (e < line.size() && !isWordEnd(line[e]))
        e++;
    return line.substr(i, e - i);
}

// Makes the item of a V line (or of an H body) and its item line entry; a
// line that cannot be made an item stays a comment-type line.
void createItemEntry(LiC_section* s, const std::string& text, int cls, int flag) {
    static const char fn[] = "LiC_createItemEntry";
    auto item = std::make_unique<LiC_item>();
    item->section = s;
    std::string name;
    bool ok;
    if (s->format == 'V') {
        ok = LiC_fillListWithOneItem(text, &item->elements, s, 0, &name, 'V') == 0;
        if (ok && cls == LIC_CLASS_OUTOFTIME) {
            name = "#NO_NAME_OUTOFTIME";
        } else if (ok && (name.empty() || name == "-")) {
            nq_logmsg(LOG_DEBUG, "%s: LiC_Psis_getName4LimitV is not registered.", fn);
            ok = false;
        }
    } else {
        ok = LiC_fillListWithOneItem(text, &item->elements, s, 0, &name, 'H') == 0;
        if (!ok) {
            // Line by line: a line that does not tokenise is one comment element.
            item->elements.clear();
            ok = true;
            size_t start = 0;
            while (start < text.size()) {
                size_t nl = text.find('\n', start);
                size_t end = nl == std::string::npos ? text.size() : nl + 1;
                std::string line = text.substr(start, end - start);
                itemInfoList part;
                std::string partName;
                if (LiC_fillListWithOneItem(line, &part, s, 0, &partName, 'H') != 0) {
                    part.clear();
                    itemInfoEntry c;
                    c.type = LIC_ELEM_COMMENT;
                    c.text = line;
                    part.push_back(c);
                } else if (name.empty()) {
                    name = partName;
                }
                item->elements.splice(item->elements.end(), part);
                start = end;
            }
        }
    }
    if (!ok) {
        appendEntry(&s->lines, LIC_LINE_COMMENT, text, flag);
        return;
    }
    if (LiC_getPersistCheckMode()) {
        // A check writes nothing back and answers no live request, so it
        // keeps no items: each is only tried for the table, which logs a
        // name a start could not enter, and its nodes serve the next line.
        std::string key;
        int type = -1;
        if (LiC_itemTableName(s, name, &key, &type) == 0 && cls == LIC_CLASS_ITEM)
            s->itemCount++;
        return;
    }
    if (*LiC_getLivePath() == '\0') {
        // Without a live directory every live request is refused (the
        // directory is checked per request), so no item would ever be
        // edited: the line is kept as its text, as a line the table refuses
        // is.  A cluster of ten thousand hosts kept some 8 MB of items.
        std::string key;
        int type = -1;
        const bool named = LiC_itemTableName(s, name, &key, &type) == 0;
        appendEntry(&s->lines, LIC_LINE_COMMENT, text, flag);
        if (named && cls == LIC_CLASS_ITEM)
            s->itemCount++;
        return;
    }
    appendEntry(&s->lines, LIC_LINE_ITEM, "", flag);
    item->lineEntry = &s->lines.back();
    LiC_item* raw = item.release();
    if (LiC_putItemToTable(raw, name) != 0) {
        // The table refused it (and freed it): keep the text.
        s->lines.back().type = LIC_LINE_COMMENT;
        s->lines.back().data = text;
        return;
    }
    if (cls == LIC_CLASS_ITEM)
        s->itemCount++;
}

// Builds the collected lines of a closed section into the line list.
void createSectionEntry(LiC_lineList* list, const std::vector<collected>& lines) {
    static const char fn[] = "LiC_createSectionEntry";
    LiC_lineEntry holder;
    holder.type = LIC_LINE_SECTION;
    holder.section = std::make_unique<LiC_section>();
    list->lines.push_back(std::move(holder));
    LiC_lineEntry* back = &list->lines.back();
    LiC_section* s = back->section.get();
    s->format = 'H';
    s->owner = list;
    s->back = back;
    std::string hText;
    int hFlag = 1;
    bool accumulating = false;
    for (const collected& c : lines) {
        int cls = c.cls == LIC_CLASS_OUTOFTIME && s->format != 'V' ? LIC_CLASS_COMMENT : c.cls;
        if (accumulating && cls != LIC_CLASS_END) {
            hText += c.text;
            continue;
        }
        switch (cls) {
            case LIC_CLASS_BEGIN:
                s->name = secondWord(c.text);
                appendEntry(&s->lines, LIC_LINE_BEGIN, c.text, c.flag);
                break;
            case LIC_CLASS_TITLE:
                s->format = 'V';
                if (LiC_fillListWithOneItem(c.text, &s->titleList, s, 0, nullptr, 'T') != 0) {
                    nq_logmsg(LOG_ERR, "%s: %s() failed.", fn, "LiC_createSectionTitleList");
                    // The section cannot be mirrored: its lines stay as read.
                    list->lines.pop_back();
                    keepOpaque(list, lines);
                    return;
                }
                s->titleCount = 0;
                for (const itemInfoEntry& t : s->titleList)
                    if (t.type == LIC_ELEM_WORD)
                        s->titleCount++;
                appendEntry(&s->lines, LIC_LINE_TITLE, c.text, c.flag);
                break;
            case LIC_CLASS_ITEM:
            case LIC_CLASS_OUTOFTIME:
                if (s->format == 'V') {
                    createItemEntry(s, c.text, cls, c.flag);
                } else {
                    accumulating = true;
                    hText = c.text;
                    hFlag = c.flag;
                }
                break;
            case LIC_CLASS_END:
                if (accumulating) {
                    createItemEntry(s, hText, LIC_CLASS_ITEM, hFlag);
                    accumulating = false;
                }
                appendEntry(&s->lines, LIC_LINE_END, c.text, c.flag);
                break;
            default:
                appendEntry(&s->lines, cls == LIC_CLASS_EMPTY ? LIC_LINE_EMPTY : LIC_LINE_COMMENT,
                            c.text, c.flag);
                break;
        }
    }
    if (accumulating)
        createItemEntry(s, hText, LIC_CLASS_ITEM, hFlag);
}

// One complete (joined) line; its text moves into the section's lines or
// the list, so a line of the file is copied once, not twice.
void takeLine(LiC_lineList* list, std::string text, int flag) {
    listenState& st = ls();
    int cls = LiC_lineClass(text, &st.titleExpected, &st.hSection);
    if (flag == 0 && cls != LIC_CLASS_COMMENT)
        cls = LIC_CLASS_OUTOFTIME;
    if (cls == LIC_CLASS_BEGIN) {
        if (st.sectionOpen)
            keepOpaque(list, st.sectionLines);
        st.sectionLines.clear();
        st.sectionOpen = true;
        st.sectionName = secondWord(text);
    }
    if (st.sectionOpen) {
        st.sectionLines.push_back({std::move(text), flag, cls});
        if (cls == LIC_CLASS_END) {
            std::vector<collected> lines;
            lines.swap(st.sectionLines);
            st.sectionOpen = false;
            createSectionEntry(list, lines);
        }
        return;
    }
    LiC_lineEntry e;
    e.type = cls == LIC_CLASS_EMPTY ? LIC_LINE_EMPTY : LIC_LINE_COMMENT;
    e.data = std::move(text);
    e.flag = flag;
    list->lines.push_back(std::move(e));
}

}  // namespace

int LiC_lineContinues(const std::string& line) {
    if (line.find('#') != std::string::npos)
        return 0;
    size_t b = line.rfind('\\');
    if (b == std::string::npos)
        return 0;
    for (size_t i = b + 1; i + 1 < line.size(); i++)
        if (!(line[i] == ' ' || line[i] == '\t' || line[i] == '\b' || line[i] == '\f'))
            return 0;
    if (b + 1 < line.size()) {
        char last = line.back();
        if (!(last == ' ' || last == '\t' || last == '\b' || last == '\f' || last == '\r'))
            return 0;
    }
    return 1;
}

int LiC_lineClass(const std::string& text, int* titleExpected, int* hSection) {
    size_t i = 0;
    while (i < text.size() && isSkipChar(text[i]))
        i++;
    if (!text.empty() && text[0] == '#')
        return LIC_CLASS_COMMENT;
    if (i < text.size() && text[i] == '#')
        return LIC_CLASS_COMMENT;
    if (i == text.size())
        return LIC_CLASS_EMPTY;
    if (strncasecmp(text.c_str() + i, "begin", 5) == 0 && i + 5 < text.size() &&
        isWordEnd(text[i + 5])) {
        *titleExpected = 1;
        *hSection = 0;
        return LIC_CLASS_BEGIN;
    }
    if (strncasecmp(text.c_str() + i, "end", 3) == 0 &&
        (i + 3 == text.size() || isWordEnd(text[i + 3])))
        return LIC_CLASS_END;
    if (!*titleExpected)
        return LIC_CLASS_ITEM;
    *titleExpected = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        std::string piece = text.substr(start, nl == std::string::npos ? nl : nl - start);
        size_t hash = piece.find('#');
        if (hash != std::string::npos)
            piece.resize(hash);
        if (piece.find('=') != std::string::npos) {
            *hSection = 1;
            return LIC_CLASS_ITEM;
        }
        if (nl == std::string::npos)
            break;
        start = nl + 1;
    }
    return LIC_CLASS_TITLE;
}

int LiC_confMappingInit(const char* liveDir, int threadFlag, const char* roleName) {
    static const char fn[] = "LiC_confMappingInit";
    if (roleName != nullptr && strcmp(roleName, "roq") == 0)
        LiC_setRole(1);
    else if (roleName != nullptr && strcmp(roleName, "morv") == 0)
        LiC_setRole(2);
    // A re-read replaces the mirror whole.
    LiC_freeControlSums();
    LiC_newMapping_();
    listenState& st = ls();
    int keepEnabled = st.persistEnabled;
    st = listenState();
    st.persistEnabled = keepEnabled;
    st.threadFlag = threadFlag;
    if (liveDir == nullptr || *liveDir == '\0') {
        LiC_setLivePath(nullptr);
        LiC_setPersistFailFlag(LIC_PS_NO_CONFDIR, nullptr);
        nq_logmsg(LOG_DEBUG, "%s: %s", fn, LiC_getErrMsg());
        return -1;
    }
    LiC_setLivePath(liveDir);
    if (LiC_getRole() == 2)
        return LiC_checkWorkingDir(liveDir) == 0 ? 0 : -1;
    return -1;
}

void LiC_confMappingFree() {
    if (!ls().persistEnabled)
        return;
    LiC_dropMapping_();
    LiC_freeControlSums();
    LiC_setLivePath(nullptr);
    // Leaving the mirror ends every state, disabling ones included.
    LiC_setPersistFailFlag(LIC_PS_OK, nullptr);
    LiC_filePath(nullptr);
}

int LiC_registerLineList(int id, const char* name) {
    LiC_confMapping* m = LiC_mapping();
    if (m == nullptr)
        return -1;
    if (LiC_lineList* old = LiC_getLineList(id)) {
        // The items of the old lines leave the table with them.
        for (auto it = m->itemTable.begin(); it != m->itemTable.end();)
            it = it->second->section->owner == old ? m->itemTable.erase(it) : std::next(it);
        old->lines.clear();
        old->name = name ? name : "";
        old->timeBased = 0;
        return 0;
    }
    auto list = std::make_unique<LiC_lineList>();
    list->id = id;
    list->name = name ? name : "";
    m->listOfLineList.push_back(std::move(list));
    return 0;
}

int LiC_registerObjectConf(const LiC_objectConf* record) {
    if (LiC_mapping() == nullptr || record == nullptr)
        return -1;
    LiC_mapping()->listOfOperationTable.push_back(*record);
    return 0;
}

int LiC_lineListenerFunc(int id, const char* line, int flag) {
    static const char fn[] = "LiC_lineListenerFunc";
    LiC_lineList* list = LiC_getLineList(id);
    if (list == nullptr)
        return line == nullptr ? -1 : 0;
    if (LiC_debugOn())
        nq_logmsg(LOG_DEBUG3, "%s: Flag:<%d> Line:<%s>", fn, flag, line ? line : "");
    if (line == nullptr)
        return -1;
    if (flag == 0)
        list->timeBased = 1;
    listenState& st = ls();
    if (st.pending) {
        st.pendingText += line;
        st.pendingText += "\n";
    } else {
        st.pendingText = std::string(line) + "\n";
        st.pendingFlag = flag;
    }
    if (LiC_lineContinues(line)) {
        st.pending = true;
        return 0;
    }
    st.pending = false;
    std::string text;
    text.swap(st.pendingText);
    takeLine(list, std::move(text), st.pendingFlag);
    return 0;
}

int LiC_lineListenerEnd(int id) {
    LiC_lineList* list = LiC_getLineList(id);
    listenState& st = ls();
    if (list == nullptr)
        return 0;
    if (st.pending) {
        st.pending = false;
        std::string text;
        text.swap(st.pendingText);
        takeLine(list, std::move(text), st.pendingFlag);
    }
    if (st.sectionOpen) {
        keepOpaque(list, st.sectionLines);
        st.sectionLines.clear();
        st.sectionOpen = false;
    }
    return 0;
}

void LiC_disablePersist() {
    ls().persistEnabled = 0;
    nq_logmsg(LOG_DEBUG, "%s: persistence is disabled.", "LiC_disablePersist");
}

int LiC_persistEnabled() {
    return ls().persistEnabled;
}

namespace {
void physicalLines(const lineEntryList& lines, std::vector<licLine>* out) {
    LiC_confMapping* m = LiC_mapping();
    for (const LiC_lineEntry& e : lines) {
        if (e.type == LIC_LINE_SECTION && e.section) {
            physicalLines(e.section->lines, out);
            continue;
        }
        std::string text = e.data;
        if (e.type == LIC_LINE_ITEM) {
            auto it = m->itemTable.find(e.data);
            text = it == m->itemTable.end() ? ""
                                            : LiC_getStringFromItemInfoEntry(it->second->elements);
        }
        size_t start = 0;
        while (start < text.size()) {
            size_t nl = text.find('\n', start);
            size_t end = nl == std::string::npos ? text.size() : nl;
            out->push_back({text.substr(start, end - start), e.flag});
            start = end + 1;
        }
    }
}
}  // namespace

std::vector<licLine> LiC_lineListLines_(int id) {
    std::vector<licLine> out;
    if (LiC_lineList* list = LiC_getLineList(id))
        physicalLines(list->lines, &out);
    return out;
}

void LiC_resetLineLists_() {
    ls() = listenState();
    LiC_dropMapping_();
    LiC_resetPersist_();
    LiC_resetReqs_();
    LiC_setLiveClusterPath(nullptr);
}

void LiC_feedFile(int id, FILE* fp) {
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&buf, &cap, fp)) >= 0) {
        if (n > 0 && buf[n - 1] == '\n')
            buf[n - 1] = '\0';
        LiC_lineListenerFunc(id, buf, 1);
    }
    LiC_lineListenerEnd(id);
    free(buf);
}
