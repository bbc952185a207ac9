// The file-backed key store (see registry.h for the file's layout).
//
// The file is small and read whole on every call, so a reader always sees
// what the last writer renamed into place.  Lines that do not parse are
// kept as they are and written back unchanged, so a rewrite never loses
// what a person put into the file.
#include "platform/registry.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>

#include "platform/system.h"

namespace {

struct Entry {
    pfRegValue value;
    std::string raw;  // a line that does not parse; value unused when set
};

struct Section {
    std::string name;
    std::vector<Entry> entries;
};

struct Store {
    std::vector<std::string> head;  // lines before the first section
    std::vector<Section> sections;
};

std::mutex gLock;  // serialises the path override and the writers
std::string gPathOverride;

const char* hiveName(int hive) {
    switch (hive) {
        case PF_HKEY_LOCAL_MACHINE:
            return "HKEY_LOCAL_MACHINE";
        case PF_HKEY_CURRENT_USER:
            return "HKEY_CURRENT_USER";
        default:
            return nullptr;
    }
}

// "HIVE\path" with the path's outer backslashes dropped; empty when the
// hive or path is unusable.
std::string sectionName(int hive, const char* keyPath) {
    const char* h = hiveName(hive);
    if (h == nullptr || keyPath == nullptr || strpbrk(keyPath, "[]\n\r"))
        return "";
    std::string path(keyPath);
    size_t b = path.find_first_not_of('\\');
    if (b == std::string::npos)
        return h;
    size_t e = path.find_last_not_of('\\');
    return std::string(h) + "\\" + path.substr(b, e - b + 1);
}

const char* typeName(int type) {
    switch (type) {
        case PF_REG_SZ:
            return "REG_SZ";
        case PF_REG_DWORD:
            return "REG_DWORD";
        case PF_REG_MULTI_SZ:
            return "REG_MULTI_SZ";
        default:
            return nullptr;
    }
}

int typeFromName(const std::string& name) {
    if (name == "REG_SZ")
        return PF_REG_SZ;
    if (name == "REG_DWORD")
        return PF_REG_DWORD;
    if (name == "REG_MULTI_SZ")
        return PF_REG_MULTI_SZ;
    return 0;
}

// A DWORD text (decimal or 0x hexadecimal, at most 32 bits).
bool parseDword(const std::string& text, uint32_t* out) {
    if (text.empty())
        return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || text[0] == '-' || v > 0xFFFFFFFFull)
        return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// REG_MULTI_SZ items in the file: "\0" between items, "\\" for a backslash.
std::string encodeMulti(const std::string& data) {
    std::string out;
    std::string body = data;
    while (!body.empty() && body.back() == '\0')
        body.pop_back();
    for (char c : body) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\0')
            out += "\\0";
        else
            out += c;
    }
    return out;
}

bool decodeMulti(const std::string& text, std::string* data) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (i + 1 >= text.size())
            return false;
        char n = text[++i];
        if (n == '\\')
            out += '\\';
        else if (n == '0')
            out += '\0';
        else
            return false;
    }
    if (!out.empty())
        out += '\0';
    *data = out;
    return true;
}

bool parseValueLine(const std::string& line, pfRegValue* v) {
    size_t eq = line.find('=');
    if (eq == 0 || eq == std::string::npos)
        return false;
    size_t colon = line.find(':', eq + 1);
    if (colon == std::string::npos)
        return false;
    int type = typeFromName(line.substr(eq + 1, colon - eq - 1));
    if (type == 0)
        return false;
    std::string text = line.substr(colon + 1);
    v->name = line.substr(0, eq);
    v->type = type;
    if (type == PF_REG_DWORD) {
        uint32_t n;
        if (!parseDword(text, &n))
            return false;
        v->data = std::to_string(n);
        return true;
    }
    if (type == PF_REG_MULTI_SZ)
        return decodeMulti(text, &v->data);
    v->data = text;
    return true;
}

// Reads the store; a missing file is an empty store.  0, or -1 with errno.
int loadStore(const std::string& path, Store* store) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? 0 : -1;
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int err = errno;
            close(fd);
            errno = err;
            return -1;
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    // An editor's byte-order mark is no part of the first line.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        text.erase(0, 3);
    std::istringstream in(text);
    std::string line;
    Section* cur = nullptr;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            store->sections.push_back(Section{line.substr(1, line.size() - 2), {}});
            cur = &store->sections.back();
            continue;
        }
        if (cur == nullptr) {
            store->head.push_back(line);
            continue;
        }
        Entry e;
        if (line.empty() || line[0] == '#' || line[0] == ';' || !parseValueLine(line, &e.value))
            e.raw = line.empty() ? std::string(" ") : line;
        cur->entries.push_back(e);
    }
    return 0;
}

std::string render(const Store& store) {
    std::ostringstream out;
    for (const std::string& l : store.head)
        out << l << "\n";
    for (const Section& s : store.sections) {
        out << "[" << s.name << "]\n";
        for (const Entry& e : s.entries) {
            if (!e.raw.empty()) {
                out << (e.raw == " " ? "" : e.raw) << "\n";
                continue;
            }
            const pfRegValue& v = e.value;
            out << v.name << "=" << typeName(v.type) << ":"
                << (v.type == PF_REG_MULTI_SZ ? encodeMulti(v.data) : v.data) << "\n";
        }
    }
    return out.str();
}

// Writes the store through a temporary file, fsync and rename.
int saveStore(const std::string& path, const Store& store) {
    std::string tmp = path + ".tmpXXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0)
        return -1;
    std::string text = render(store);
    if (pfWriteAll(fd, text.data(), text.size()) != 0 || fchmod(fd, 0644) != 0 || fsync(fd) != 0) {
        int err = errno;
        close(fd);
        unlink(tmp.c_str());
        errno = err;
        return -1;
    }
    if (close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        unlink(tmp.c_str());
        errno = err;
        return -1;
    }
    return 0;
}

Section* findSection(Store* store, const std::string& name) {
    for (Section& s : store->sections)
        if (strcasecmp(s.name.c_str(), name.c_str()) == 0)
            return &s;
    return nullptr;
}

Entry* findValue(Section* s, const char* name) {
    for (Entry& e : s->entries)
        if (e.raw.empty() && strcasecmp(e.value.name.c_str(), name) == 0)
            return &e;
    return nullptr;
}

// Reads the registry file into *store and finds the section name (any
// case) there; null when the file cannot be read, or with errno ENOENT
// when it holds no such section.
Section* loadSection(Store* store, const std::string& name) {
    if (loadStore(pfRegistryPath(), store) != 0)
        return nullptr;
    Section* s = findSection(store, name);
    if (s == nullptr)
        errno = ENOENT;
    return s;
}

bool validValueName(const char* name) {
    return name != nullptr && *name != '\0' && name[0] != '[' && name[0] != '#' && name[0] != ';' &&
           strpbrk(name, "=\n\r") == nullptr;
}

// Runs an edit of the store under the writers' lock and saves it when the
// edit returns 0.
template <typename Edit>
int editStore(Edit edit) {
    std::lock_guard<std::mutex> guard(gLock);
    std::string path = gPathOverride;
    if (path.empty()) {
        const char* env = getenv("ROQ_REGISTRY_FILE");
        path = (env && *env) ? env : "/etc/roq/registry";
    }
    Store store;
    if (loadStore(path, &store) != 0)
        return -1;
    if (edit(&store) != 0)
        return -1;
    return saveStore(path, store);
}
}  // namespace

std::string pfRegistryPath() {
    {
        std::lock_guard<std::mutex> guard(gLock);
        if (!gPathOverride.empty())
            return gPathOverride;
    }
    const char* env = getenv("ROQ_REGISTRY_FILE");
    return (env && *env) ? env : "/etc/roq/registry";
}

void pfRegistrySetPath(const char* path) {
    std::lock_guard<std::mutex> guard(gLock);
    gPathOverride = path ? path : "";
}

int pfRegOpenKey(int hive, const char* keyPath, int access, pfRegKey* key) {
    std::string name = sectionName(hive, keyPath);
    if (name.empty() || key == nullptr || (access != PF_KEY_QUERY && access != PF_KEY_READ_32)) {
        errno = EINVAL;
        return -1;
    }
    Store store;
    Section* s = loadSection(&store, name);
    if (s == nullptr)
        return -1;
    key->section = s->name;
    return 0;
}

void pfRegCloseKey(pfRegKey* key) {
    if (key)
        key->section.clear();
}

int pfRegQueryValue(const pfRegKey* key, const char* name, int* type, void* buf, size_t* size) {
    if (key == nullptr || name == nullptr || size == nullptr) {
        errno = EINVAL;
        return -1;
    }
    Store store;
    Section* s = loadSection(&store, key->section);
    if (s == nullptr)
        return -1;
    Entry* e = findValue(s, name);
    if (e == nullptr) {
        errno = ENOENT;
        return -1;
    }
    std::string bytes;
    if (e->value.type == PF_REG_DWORD) {
        uint32_t n = 0;
        parseDword(e->value.data, &n);
        bytes.assign(reinterpret_cast<const char*>(&n), sizeof n);
    } else {
        bytes = e->value.data;
        bytes += '\0';
        if (e->value.type == PF_REG_MULTI_SZ && bytes.size() == 1)
            bytes += '\0';
    }
    if (type)
        *type = e->value.type;
    size_t room = *size;
    *size = bytes.size();
    if (buf == nullptr || room < bytes.size()) {
        errno = ERANGE;
        return -1;
    }
    memcpy(buf, bytes.data(), bytes.size());
    return 0;
}

int pfRegEnumValues(const pfRegKey* key, std::vector<pfRegValue>* values) {
    if (key == nullptr || values == nullptr) {
        errno = EINVAL;
        return -1;
    }
    Store store;
    Section* s = loadSection(&store, key->section);
    if (s == nullptr)
        return -1;
    values->clear();
    for (const Entry& e : s->entries)
        if (e.raw.empty())
            values->push_back(e.value);
    return 0;
}

int pfRegSetValue(int hive, const char* keyPath, const char* name, int type,
                  const std::string& data) {
    std::string section = sectionName(hive, keyPath);
    if (section.empty() || !validValueName(name) || typeName(type) == nullptr) {
        errno = EINVAL;
        return -1;
    }
    pfRegValue v;
    v.name = name;
    v.type = type;
    if (type == PF_REG_DWORD) {
        uint32_t n;
        if (!parseDword(data, &n)) {
            errno = EINVAL;
            return -1;
        }
        v.data = std::to_string(n);
    } else if (type == PF_REG_SZ) {
        if (data.find_first_of(std::string("\n\r\0", 3)) != std::string::npos) {
            errno = EINVAL;
            return -1;
        }
        v.data = data;
    } else {
        if (data.find_first_of("\n\r") != std::string::npos) {
            errno = EINVAL;
            return -1;
        }
        v.data = data;
        while (!v.data.empty() && v.data.back() == '\0')
            v.data.pop_back();
        if (!v.data.empty())
            v.data += '\0';
    }
    return editStore([&](Store* store) {
        Section* s = findSection(store, section);
        if (s == nullptr) {
            store->sections.push_back(Section{section, {}});
            s = &store->sections.back();
        }
        Entry* e = findValue(s, name);
        if (e)
            e->value = v;
        else
            s->entries.push_back(Entry{v, ""});
        return 0;
    });
}

int pfRegDeleteValue(int hive, const char* keyPath, const char* name) {
    std::string section = sectionName(hive, keyPath);
    if (section.empty() || name == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return editStore([&](Store* store) {
        Section* s = findSection(store, section);
        Entry* e = s ? findValue(s, name) : nullptr;
        if (e == nullptr) {
            errno = ENOENT;
            return -1;
        }
        s->entries.erase(s->entries.begin() + (e - s->entries.data()));
        return 0;
    });
}
