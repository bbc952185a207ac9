#include "bench/support/benchcluster.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "msg/header.h"
#include "msg/reqcode.h"

extern char** environ;

namespace bench {

std::string hostAddress(int i) {
    if (i < 2)
        return "127.0.0." + std::to_string(i + 1);
    return "10." + std::to_string(i / 62500 + 1) + "." + std::to_string(i / 250 % 250) + "." +
           std::to_string(i % 250 + 1);
}

namespace {

void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    if (!out) {
        fprintf(stderr, "bench: cannot write %s\n", path.c_str());
        abort();
    }
}

}  // namespace

void writeCluster(const std::string& dir, const std::string& logDir, int n, int port,
                  std::string (*address)(int), const std::string& params) {
    writeText(dir + "/nqx.conf",
              "NQX_ENABLE_ZEB=n\nNQX_CONFDIR=" + dir + "\nNQX_SERVERDIR=" + dir +
                  "\nNQX_LOGDIR=" + logDir + "\nNQB_SHAREDIR=" + logDir + "\nNQX_RUNDIR=" + logDir +
                  "\nNQX_LOG_MASK=LOG_WARNING\nNQX_ROQ_PORT=" + std::to_string(port) +
                  "\nNQX_MASTER_LIST=\"h0\"\n");
    // The host cache lives under the shared directory's cluster directory:
    // without it a check counts a warning.
    mkdir((logDir + "/b1").c_str(), 0755);
    std::ostringstream hosts, cluster;
    cluster << "Begin ClusterAdmins\nAdministrators = root\nEnd ClusterAdmins\n";
    if (!params.empty())
        cluster << "Begin Parameters\n" << params << "End Parameters\n";
    cluster << "Begin Host\nHOSTNAME model type server RESOURCES\n";
    for (int i = 0; i < n; i++) {
        hosts << address(i) << " h" << i << "\n";
        cluster << "h" << i << " X64 NTX64 1 (linux)\n";
    }
    cluster << "End Host\n";
    writeText(dir + "/hosts", hosts.str());
    writeText(dir + "/nqx.cluster.b1", cluster.str());
    writeText(dir + "/nqx.shared",
              "Begin HostType\nTYPENAME\nNTX64\nEnd HostType\n"
              "Begin HostModel\nMODELNAME CPUFACTOR ARCHITECTURE\n"
              "X64 60 (EM64T_2400_IntelRXeon)\nEnd HostModel\n"
              "Begin Resource\nRESOURCENAME TYPE INTERVAL INCREASING DESCRIPTION\n"
              "linux Boolean - - (Linux)\nEnd Resource\n"
              "Begin Cluster\nCLUSTERNAME SERVERS\nb1 (h0)\nEnd Cluster\n");
}

std::string daemonBinary() {
    const char* dir = getenv("ROQ_BENCH_BINARY_DIR");
    std::string path = std::string(dir ? dir : ".") + "/base/roq/roq";
    if (access(path.c_str(), X_OK) != 0) {
        fprintf(stderr, "bench: no daemon binary at %s (run through scripts/bench.sh)\n",
                path.c_str());
        return "";
    }
    return path;
}

pid_t spawnDaemon(const std::vector<std::string>& args, const std::vector<std::string>& env,
                  const std::string& outFile) {
    std::vector<std::string> envText;
    for (char** e = environ; *e; e++)
        envText.emplace_back(*e);
    envText.insert(envText.end(), env.begin(), env.end());
    std::vector<char*> argv, envp;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : envText)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

double processCpuSeconds(pid_t pid) {
    // Per-thread run time in nanoseconds, summed over the live threads.
    std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(taskDir.c_str());
    if (d == nullptr)
        return -1;
    double total = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream in(taskDir + "/" + e->d_name + "/schedstat");
        unsigned long long ns = 0;
        if (in >> ns)
            total += static_cast<double>(ns) / 1e9;
    }
    closedir(d);
    return total;
}

int freePort(int base) {
    for (int port = base; port < base + 2000; port++) {
        bool free = true;
        for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
            int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
            sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            free = free && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            close(fd);
        }
        if (free)
            return port;
    }
    return -1;
}

std::vector<char> pingRequest(int refCode) {
    return headerRequest(ROQ_PING, refCode);
}

std::vector<char> headerRequest(int opCode, int refCode) {
    std::vector<char> req(64);
    XDR x;
    xdrmem_create(&x, req.data(), static_cast<u_int>(req.size()), XDR_ENCODE);
    ZEBHeader h;
    initZEBHeader_(&h);
    h.opCode = static_cast<int16_t>(opCode);
    h.refCode = static_cast<uint16_t>(refCode);
    xdr_ZEBHeader(&x, &h);
    req.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    return req;
}

}  // namespace bench
