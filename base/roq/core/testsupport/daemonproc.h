// Tests only: running the daemon binary as a child process: a port free
// for both TCP and UDP, the child's environment without the caller's
// parameter variables, and the spawn with its output sent to files.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace testutil {

// The daemon binary: under the build directory CTest names, else under the
// directory the test runs in.
inline std::string binary() {
    const char* dir = getenv("ROQ_TEST_BINARY_DIR");
    return std::string(dir ? dir : ".") + "/base/roq/roq";
}

// A port that both a TCP and a UDP socket can bind on the wildcard
// address, or fallback when none is found.
inline int freeTcpUdpPort(int fallback) {
    for (int attempt = 0; attempt < 50; attempt++) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        socklen_t len = sizeof a;
        bind(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a);
        getsockname(s, reinterpret_cast<struct sockaddr*>(&a), &len);
        close(s);
        int port = ntohs(a.sin_port);
        int u = socket(AF_INET, SOCK_DGRAM, 0);
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        int rc = bind(u, reinterpret_cast<struct sockaddr*>(&a), sizeof a);
        close(u);
        if (rc == 0)
            return port;
    }
    return fallback;
}

// This process's environment less the daemon's own variables (NQX_*,
// ZEB_*, NOTIFY_SOCKET), the keys of env and the names in dropped, then
// env's entries.
inline std::vector<std::string> childEnvironment(const std::map<std::string, std::string>& env,
                                                 const std::vector<std::string>& dropped = {}) {
    std::vector<std::string> text;
    for (char** e = environ; *e; e++) {
        std::string kv = *e;
        std::string key = kv.substr(0, kv.find('='));
        bool drop = env.count(key) != 0 || key == "NOTIFY_SOCKET" || key.rfind("NQX_", 0) == 0 ||
                    key.rfind("ZEB_", 0) == 0;
        for (const std::string& d : dropped)
            drop = drop || key == d;
        if (!drop)
            text.push_back(kv);
    }
    for (const auto& kv : env)
        text.push_back(kv.first + "=" + kv.second);
    return text;
}

// Starts args[0] with args and the environment, standard output and error
// opened with openFlags on the files out and err (they may be the same).
// posix_spawn's result; *pid is the child.
inline int spawnWithOutput(pid_t* pid, std::vector<std::string> args, std::vector<std::string> env,
                           const std::string& out, const std::string& err, int openFlags) {
    std::vector<char*> argv, envp;
    for (auto& s : args)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | openFlags, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | openFlags, 0644);
    int rc = posix_spawn(pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc;
}

}  // namespace testutil
