// The configuration mirror: configuration files held in memory line by
// line so exactly that writing a file back reproduces it, while every
// configuration object (a host line, a section of key = value lines) can be
// found by name and edited in place.
//
// A registered file is a line list of line entries.  The lines from a
// Begin line to its End line form a section; each object line of a
// column (V) section, or the whole body of a key = value (H) section, is
// an item: a list of typed elements whose concatenated texts are the
// item's text as read.  The item table finds an item by "name@section".
//
// Lines the mirror cannot place (outside sections and neither comments nor
// empty, a stray End line, the lines of a section still open when a second
// Begin line or the end of the input arrives) are kept as opaque lines, so
// a live write never drops them from the file.
//
// One mirror per process; main thread only.
#pragma once

#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "util/nodepool.h"

struct LiC_section;
struct LiC_lineList;

// Line entry types.
enum {
    LIC_LINE_COMMENT = 0,
    LIC_LINE_EMPTY = 1,
    LIC_LINE_SECTION = 2,
    LIC_LINE_BEGIN = 3,
    LIC_LINE_TITLE = 4,
    LIC_LINE_ITEM = 5,
    LIC_LINE_END = 6,
    LIC_LINE_OUTOFTIME = 7  // only while a section is collected
};

// Element types of an item, a title list or a bracket list.
enum {
    LIC_ELEM_INVALID = 0,
    LIC_ELEM_BLANK = 1,
    LIC_ELEM_TAB = 2,
    LIC_ELEM_CONT = 3,
    LIC_ELEM_COMMENT = 4,
    LIC_ELEM_BRACKET = 5,
    LIC_ELEM_LF = 6,
    LIC_ELEM_ASSIGN = 8,
    LIC_ELEM_WORD = 9,
    LIC_ELEM_KEY = 10,
    LIC_ELEM_VALUE = 11
};

// A column title as the values of its column hold it.  Every value of a
// column (one per host line of a large cluster file) carries the same
// title, so each distinct title is kept once for the process and a value
// holds only a pointer to it; titles are never freed (a process meets
// few).  Reads as the title's text.
class LiC_titleRef {
  public:
    LiC_titleRef() = default;
    LiC_titleRef& operator=(const std::string& title);

    const std::string& str() const { return *text_; }
    operator const std::string&() const { return *text_; }
    const char* c_str() const { return text_->c_str(); }
    bool empty() const { return text_->empty(); }

  private:
    static const std::string& none();
    const std::string* text_ = &none();
};
inline bool operator==(const LiC_titleRef& a, const std::string& b) {
    return a.str() == b;
}
inline bool operator==(const LiC_titleRef& a, const char* b) {
    return a.str() == b;
}
inline bool operator!=(const LiC_titleRef& a, const std::string& b) {
    return a.str() != b;
}

// An element's text.  Nearly every element of a cluster file is a word, a
// blank or a line feed of a few bytes, one node per element and a dozen
// per host line: a text of up to 15 bytes lives in the element itself, a
// longer one in a heap block of its own, in 16 bytes where a string takes
// 32.  Reads as a C string; converts to a string by copy.
class LiC_text {
  public:
    LiC_text() noexcept { setInline(0); }
    LiC_text(const LiC_text& other) : LiC_text() { assign(other.c_str(), other.size()); }
    LiC_text(LiC_text&& other) noexcept {
        memcpy(raw_, other.raw_, sizeof raw_);
        other.setInline(0);
    }
    LiC_text& operator=(const LiC_text& other) {
        if (this != &other)
            assign(other.c_str(), other.size());
        return *this;
    }
    LiC_text& operator=(LiC_text&& other) noexcept {
        if (this != &other) {
            release();
            memcpy(raw_, other.raw_, sizeof raw_);
            other.setInline(0);
        }
        return *this;
    }
    ~LiC_text() { release(); }

    LiC_text& operator=(const std::string& text) {
        assign(text.data(), text.size());
        return *this;
    }
    LiC_text& operator=(const char* text) {
        assign(text, strlen(text));
        return *this;
    }
    void assign(const std::string& text, size_t pos, size_t len) {
        const std::string part = text.substr(pos, len);
        assign(part.data(), part.size());
    }
    void assign(const char* text, size_t len);
    void clear() {
        release();
        setInline(0);
    }

    const char* c_str() const { return isHeap() ? heapPtr() : raw_; }
    size_t size() const;
    bool empty() const { return size() == 0; }
    std::string str() const { return std::string(c_str(), size()); }
    operator std::string() const { return str(); }

  private:
    // Inline: the text and its terminator from the first byte, and the
    // last byte 15 less the length (so a text of 15 ends in that byte's
    // zero).  On the heap: the block's address first, the length after
    // it, and the last byte kHeap.
    static constexpr unsigned char kHeap = 0xff;
    static constexpr size_t kInline = 15;
    bool isHeap() const { return static_cast<unsigned char>(raw_[kInline]) == kHeap; }
    char* heapPtr() const {
        char* p;
        memcpy(&p, raw_, sizeof p);
        return p;
    }
    void setInline(size_t len) {
        raw_[len] = '\0';
        raw_[kInline] = static_cast<char>(kInline - len);
    }
    void release() {
        if (isHeap())
            free(heapPtr());
    }
    char raw_[16];
};
inline bool operator==(const LiC_text& a, const char* b) {
    return strcmp(a.c_str(), b) == 0 && strlen(b) == a.size();
}
inline bool operator==(const LiC_text& a, const std::string& b) {
    return a.size() == b.size() && memcmp(a.c_str(), b.data(), b.size()) == 0;
}
inline bool operator!=(const LiC_text& a, const char* b) {
    return !(a == b);
}
inline std::string& operator+=(std::string& s, const LiC_text& t) {
    return s.append(t.c_str(), t.size());
}

struct itemInfoEntry;
// The lists hold one node per element or line; a large cluster file makes
// hundreds of thousands of them, so they come from a node pool.
using itemInfoList = std::list<itemInfoEntry, nodeAllocator<itemInfoEntry>>;

struct itemInfoEntry {
    int type = 0;
    int subList = 0;   // 1: sub() holds a bracket list, its brackets first and last
    LiC_titleRef key;  // V values: the column's title
    LiC_text text;

    itemInfoEntry() = default;
    itemInfoEntry(const itemInfoEntry& other);
    itemInfoEntry& operator=(const itemInfoEntry& other);
    itemInfoEntry(itemInfoEntry&&) noexcept = default;
    itemInfoEntry& operator=(itemInfoEntry&&) noexcept = default;
    ~itemInfoEntry();

    // The bracket list, made on first use: few elements hold one (one value
    // in a host line of five), so the others carry a pointer, not a list.
    itemInfoList& sub();
    const itemInfoList& sub() const;
    // Drops the bracket list (sub() is empty after it).
    void dropSub() { sub_.reset(); }

  private:
    std::unique_ptr<itemInfoList> sub_;
};

struct LiC_lineEntry {
    int type = 0;
    std::string data;  // the line's text (line feeds kept), or an item line's key
    int flag = 1;      // 0 for a line delivered out of time
    std::unique_ptr<LiC_section> section;  // type 2
};
using lineEntryList = std::list<LiC_lineEntry, nodeAllocator<LiC_lineEntry>>;

struct LiC_section {
    std::string name;
    char format = 'H';  // 'V' or 'H'
    itemInfoList titleList;
    lineEntryList lines;
    int itemCount = 0;
    int titleCount = 0;
    LiC_lineList* owner = nullptr;
    LiC_lineEntry* back = nullptr;
};

// One per host line of a large cluster file, like the table node that
// finds it: both come from pools.
struct LiC_item : pooledRecord<LiC_item> {
    LiC_section* section = nullptr;
    LiC_lineEntry* lineEntry = nullptr;
    itemInfoList elements;
};

struct LiC_lineList {
    int id = 0;
    std::string name;
    lineEntryList lines;
    int timeBased = 0;
};

struct LiC_objectConf {
    int objectType = 0;
    std::string sectionName;
    int lineListId = 0;
    std::string fileName;
};

// Names and items are cut at this length.
enum { LIC_MAX_NAME = 4352 };

struct LiC_confMapping {
    std::unordered_map<std::string, std::unique_ptr<LiC_item>, std::hash<std::string>,
                       std::equal_to<std::string>,
                       nodeAllocator<std::pair<const std::string, std::unique_ptr<LiC_item>>>>
        itemTable;
    std::list<std::unique_ptr<LiC_lineList>> listOfLineList;
    std::list<LiC_objectConf> listOfOperationTable;
};

// The mapping of this process; null before LiC_confMappingInit and after
// LiC_confMappingFree.
LiC_confMapping* LiC_mapping();
// A fresh empty mapping in place of the current one (which is freed), and
// the mapping's release; the initialisation and release of the mirror call
// them.
void LiC_newMapping_();
void LiC_dropMapping_();
// 1 when the live reconfiguration debug class is on.
int LiC_debugOn();

// Lookups.
LiC_objectConf* LiC_getObjectConf(int objectType);
LiC_lineList* LiC_getLineList(int id);
const char* LiC_getSectionName(int objectType);
// Object type by section name (any case); -1 when none.
int LiC_getObjectType(const char* sectionName);
// "name@section" for the object's section, the official host name first for
// section "Host".  0, or -1 for an unknown object type or an over-long key.
int LiC_makeItemKey(int objectType, const char* identity, std::string* key);
// The name, or for section "Host" its official name when it resolves.
int LiC_getKeyID4Section(const char* name, const char* sectionName, std::string* out);
LiC_item* LiC_findEntryFromHashTbl(int objectType, const char* identity);
// The elements of the key's value in the item: in a V item the value under
// the title (any case); in an H item the run of values after the key.  The
// run is [*first, *last] in *where (the item's list or a sub-list).  0 or -1.
int LiC_findEntryFromItem(LiC_item* item, const char* key, itemInfoList** where,
                          itemInfoList::iterator* first, itemInfoList::iterator* last);
// 0 when the request's item has the key in exact case, else -1.
int LiC_keyExistInItem(int objectType, const char* identity, const char* key);
// 0 when the identity names an item of the object type, else -1.
int LiC_checkObjectExist(int objectType, const char* identity);
// The concatenated texts of the elements, through sub-lists.
std::string LiC_getStringFromItemInfoEntry(const itemInfoList& list);
std::string LiC_elementText(const itemInfoEntry& e);

// The layout of a run of values [first, end): the values per line to keep
// when wrapping (the count seen on most lines, the larger on a tie; 0 when
// the run has no line feed) ...
int LiC_calcPopularNumber(itemInfoList::const_iterator first, itemInfoList::const_iterator end);
// ... and the width its last line starts with (a tab counts 8), 0 when the
// run is on one line.
int LiC_runIndent(itemInfoList::const_iterator first, itemInfoList::const_iterator end);
// Wraps the run [first, end) of list: after every n-th value of a line
// that has more, the blanks go and " \", a line feed and indent blanks
// come; with n 0 only missing blanks between adjacent values are added.
void LiC_wrapRun(itemInfoList* list, itemInfoList::iterator first, itemInfoList::iterator end,
                 int n, int indent);
// Inserts before pos the break of a wrapped line: " ", "\", line feed,
// indent blanks.
void LiC_insertLineBreak(itemInfoList* list, itemInfoList::iterator pos, int indent);

// Enters a built item under its name (rules on duplicates and on sections
// of other files); sets the item line entry's key.  0, or -1 when the key
// is too long (the item is freed).
int LiC_putItemToTable(LiC_item* item, const std::string& name);
// The name an item of section s is entered under, and the section's object
// type (-1 for none); -1 (logged, and the persistence fail flag set) when
// the key would be too long.
int LiC_itemTableName(const LiC_section* s, const std::string& nameIn, std::string* name,
                      int* type);

// The text of a line list as a file: every line entry, sections through
// their lines, items through their elements.
std::string LiC_renderLineList(const LiC_lineList& list);

// Value comparison registered per key and section.
using LiC_attrCmpFunc = int (*)(const char*, const char*);
int LiC_registerAttrCmpFunc(int objectType, const char* key, LiC_attrCmpFunc fn);
// The function registered for the key in the section (prefix match), else
// null: callers then compare exactly.
LiC_attrCmpFunc LiC_findAttrCmpFunc(const char* key, const char* sectionName);

// Tokenises text into list.  section gives the format ('V', 'H' or 'T' for
// a title line) and, for V, the titles; bracket: the text is one bracket
// group.  name (may be null) receives the item's name.  0 or -1.
int LiC_fillListWithOneItem(const std::string& text, itemInfoList* list, LiC_section* section,
                            int bracket, std::string* name, char format);
