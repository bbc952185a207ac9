// Tests only: what the crash-safe rewrite tests share: the entries of a
// directory (hidden temporary files included) and a call run in a child
// whose files may not grow past a limit.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace testutil {

// The names in dir but "." and "..", hidden ones included, sorted; empty
// when dir cannot be opened.
inline std::vector<std::string> dirEntries(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..")
                out.push_back(name);
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Runs fn in a child whose files may not grow past limit bytes (the signal
// of that limit ignored, so the write itself fails); the child's exit
// status is fn's result, -1 when it did not exit.
inline int withFileSizeLimit(rlim_t limit, const std::function<int()>& fn) {
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {limit, limit};
        setrlimit(RLIMIT_FSIZE, &rl);
        _exit(fn());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace testutil
