// Process helpers.  The environment table exists so that a daemon that
// sets the same variables before every program it starts does not leak a
// text per start: putenv keeps the caller's text, so the old one can only
// be freed once the new one has replaced it.
#include "util/procutil.h"

#include <strings.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "util/errors.h"
#include "util/logger.h"
#include "util/params.h"
#include "util/testhooks.h"

namespace {

constexpr int kEnvTableSize = 1024;

struct EnvTable {
    char* texts[kEnvTableSize] = {};  // heap "name=value" texts handed to putenv
    int count = 0;
};

EnvTable& envTable() {
    static EnvTable table;
    return table;
}

bool onMainThread() {
    return syscall(SYS_gettid) == getpid();
}

}  // namespace

int setEnv_(const char* name, const char* value) {
    if (name == nullptr || *name == '\0')
        return 0;
    if (!onMainThread()) {
        nqerrno = NQE_BAD_ARGS;
        return -1;
    }
    if (value == nullptr)
        value = "";
    size_t nameLen = strlen(name);
    size_t len = nameLen + 1 + strlen(value) + 1;
    char* text = static_cast<char*>(malloc(len));
    if (text == nullptr) {
        nqerrno = NQE_NO_MEM;
        return -1;
    }
    snprintf(text, len, "%s=%s", name, value);

    EnvTable& t = envTable();
    int slot = -1;
    for (int i = 0; i < t.count; i++) {
        if (strncmp(t.texts[i], name, nameLen) == 0 && t.texts[i][nameLen] == '=') {
            slot = i;
            break;
        }
    }
    int rc = putenv(text);
    if (rc != 0) {
        free(text);
        return rc;
    }
    // The environment now points at the new text; the old one is unused.
    if (slot >= 0) {
        free(t.texts[slot]);
        t.texts[slot] = text;
    } else if (t.count < kEnvTableSize) {
        t.texts[t.count++] = text;
    }
    return 0;
}

int putEnvCopy_(const char* text) {
    const char* eq = text ? strchr(text, '=') : nullptr;
    if (eq == nullptr || eq == text) {
        nqerrno = NQE_BAD_ARGS;
        return -1;
    }
    std::string name(text, static_cast<size_t>(eq - text));
    return setEnv_(name.c_str(), eq + 1);
}

int envTableCount_() {
    return envTable().count;
}

const char* versionBannerText_() {
    static std::string text;
    bool tessaron = isTessaronCompatibility_() == 1;
    const char* product = tessaron ? "Tessaron NQX" : "Oruvan NQX";
    text = std::string(product) + " 3.4.0\n" + "  Load information and placement services\n" +
           "  Base library version 3.4.0\n" + "  roq daemon version 3.4.0\n" + "  Built " +
           __DATE__ + "\n" + "  Copyright the authors. All rights reserved.\n" +
           "  Use is subject to the terms of the licence agreement.\n" + "\n" +
           "  binary type: win2003-x64\n";
    return text.c_str();
}

void versionBanner_(int argc, char** argv) {
    if (argc < 1 || argv == nullptr || argv[0] == nullptr)
        return;
    const char* base = strrchr(argv[0], '/');
    setEnv_("NQX_INVOKE_CMD", base ? base + 1 : argv[0]);
    if (argc > 1 && argv[1] && strcmp(argv[1], "-V") == 0) {
        fputs(versionBannerText_(), stderr);
        exit(0);
    }
}

const char* exitStatusText_(int status) {
    static char text[128];
    int low = status & 0xff;
    int high = (status >> 8) & 0xff;
    if (low == 0)
        snprintf(text, sizeof text, "Exited with code %d", high);
    else if (high == 0)
        snprintf(text, sizeof text, "Terminated by signal %d", low & ~0x80);
    else if (low == 0x7f)
        snprintf(text, sizeof text, "Stopped by signal %d", high);
    else if (status & 0x80)
        snprintf(text, sizeof text, "Core dump");
    else
        snprintf(text, sizeof text, "Invalid status %d", status);
    return text;
}

const char* dirName_(const char* path) {
    static char dir[4096];
    if (path == nullptr)
        return nullptr;
    const char* slash = strrchr(path, '/');
    const char* back = strrchr(path, '\\');
    const char* sep = (back && (!slash || back > slash)) ? back : slash;
    if (sep == nullptr || sep == path)
        return nullptr;
    size_t n = static_cast<size_t>(sep - path);
    if (n >= sizeof dir)
        return nullptr;
    memcpy(dir, path, n);
    dir[n] = '\0';
    return dir;
}

const char* displayWithHost_(const char* display) {
    static char text[80];
    static const char kPrefix[] = "DISPLAY=";
    if (display == nullptr || strncmp(display, kPrefix, sizeof kPrefix - 1) != 0)
        return display;
    const char* value = display + sizeof kPrefix - 1;
    const char* rest = value;
    if (strncmp(rest, "unix:", 5) == 0)
        rest += 4;
    else if (strncmp(rest, "localhost:", 10) == 0)
        rest += 9;
    if (*rest != ':')
        return display;
    const char* host = logHostName_();
    if (host == nullptr)
        return display;
    int n = snprintf(text, sizeof text, "%s=%s%s", "DISPLAY", host, rest);
    if (n < 0 || static_cast<size_t>(n) >= sizeof text)
        return display;
    return text;
}

void convert8bitArgs_(int argc, char** argv) {
    const char* flag = getenv("NQX_CONVERT_8BIT_INPUT");
    if (flag == nullptr || (strcmp(flag, "y") != 0 && strcmp(flag, "Y") != 0))
        return;
    if (argv == nullptr)
        return;
    for (int i = 0; i < argc && argv[i]; i++) {
        char* out = argv[i];
        for (const char* in = argv[i]; *in;) {
            bool octal = in[0] == '\\' && in[1] == 'x' && (in[2] == '2' || in[2] == '3') &&
                         in[3] >= '0' && in[3] <= '7' && in[4] >= '0' && in[4] <= '7';
            if (octal) {
                *out++ = static_cast<char>((in[2] - '0') * 64 + (in[3] - '0') * 8 + (in[4] - '0'));
                in += 5;
            } else {
                *out++ = *in++;
            }
        }
        *out = '\0';
    }
}

int bindSock_(int sock, const struct sockaddr* addr, socklen_t len) {
    return bind(sock, addr, len);
}
