// The roq daemon's entry point.
//
// Until the daemon's start-up exists this opens the log as the daemon will
// (directory from the parameter file's NQX_LOGDIR, else the temporary
// directory) and reports that it started.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/system.h"
#include "util/logger.h"

namespace {
// The value of one KEY=value line of the parameter file, or "".
std::string confValue(const std::string& dir, const char* key) {
    std::ifstream in(dir + "/nqx.conf");
    std::string line;
    const size_t keyLen = strlen(key);
    while (std::getline(in, line)) {
        if (line.compare(0, keyLen, key) == 0 && line.size() > keyLen && line[keyLen] == '=') {
            std::string v = line.substr(keyLen + 1);
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
                v = v.substr(1, v.size() - 2);
            return v;
        }
    }
    return "";
}
}  // namespace

int main(int argc, char** argv) {
    std::string confDir = "/etc/roq";
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-d") == 0 && i + 1 < argc)
            confDir = argv[++i];
    }
    pfStartOnce();
    std::string logDir = confValue(confDir, "NQX_LOGDIR");
    std::string mask = confValue(confDir, "NQX_LOG_MASK");
    nq_openlog(argv[0], logDir.c_str(), 0, mask.empty() ? nullptr : mask.c_str());
    nq_logmsg(LOG_NOTICE, "%s: started with %s", "main", cmdLineToString_(argc, argv));
    printf("roq: logging to %s\n", getLogPath_());
    return 0;
}
