// The configuration environment: the read of every source
// into the parameter tables, in the fixed order of precedence (nqx.conf,
// zeb.conf, registry, the master's file for unset rows, the environment).
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/system.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/paramfile.h"
#include "util/params.h"
#include "util/sizeunit.h"
#include "util/strutil.h"

namespace {

struct EnvState {
    int initialised = 0;
    int clusterIdFromZeb = 0;  // turns a missing-key 25 into 114
    int openErrno = 0;
    std::string failedPath;
    std::vector<relativeSetting> relative;  // rows made absolute
};

// A row whose value is a path: a directory, or a key or tab file.
bool isPathSetting(const char* name) {
    const size_t n = strlen(name);
    return (n > 3 && strcmp(name + n - 3, "DIR") == 0) || strcmp(name, "NQX_PASSWD_KEYFILE") == 0 ||
           strcmp(name, "NQX_DCE_KEYFILE") == 0 || strcmp(name, "NQX_KRB_SRVTAB_FILE") == 0;
}

EnvState gEnv;

const char* const kRegistryNames[] = {
    "NQX_SERVERDIR",
    "NQX_BINDIR",
    "NQX_LIBDIR",
    "NQX_GLOBAL_ADMIN_GROUP",
    "NQX_LOCAL_ADMIN_GROUP",
    "NQX_TMPDIR",
    "NQX_USE_QWM",
    "NQX_CONFDIR",
    "NQX_LOGDIR",
    "ZEB_SERVERDIR",
    "ZEB_BINDIR",
    "ZEB_LIBDIR",
    "ZEB_TMPDIR",
    "ZEB_LOGDIR",
};

bool anyValue(const configParam* table) {
    if (table == nullptr)
        return false;
    for (const configParam* row = table; row->name; row++)
        if (row->value)
            return true;
    return false;
}

bool isNo(const char* v) {
    return v && strcasecmp(v, "n") == 0;
}

// The first row of that name in the given tables, else in nqParams.
char** findSlot(configParam* lib, configParam* caller, const char* name) {
    for (configParam* t : {lib, caller, nqParams}) {
        if (t == nullptr)
            continue;
        for (configParam* row = t; row->name; row++)
            if (strcmp(row->name, name) == 0)
                return &row->value;
    }
    return nullptr;
}

const char* valueOf(configParam* lib, configParam* caller, const char* name) {
    char** s = findSlot(lib, caller, name);
    return s ? *s : nullptr;
}

// Every row of that name in both tables takes a copy.
void setBoth(configParam* lib, configParam* caller, const char* name, const char* value) {
    setParamInTable_(name, value, lib);
    setParamInTable_(name, value, caller);
}

// Reads the registry names from an open key into both tables.
void readRegistryNames(const pfRegKey& key, configParam* lib, configParam* caller,
                       const char* skipLogDir, const char* skipTmpDir) {
    bool libOk = lib != nullptr;
    bool callerOk = caller != nullptr;
    for (const char* name : kRegistryNames) {
        if ((skipLogDir && strcmp(name, skipLogDir) == 0) ||
            (skipTmpDir && strcmp(name, skipTmpDir) == 0))
            continue;
        char buf[512];
        size_t size = sizeof buf;
        int type = 0;
        if (pfRegQueryValue(&key, name, &type, buf, &size) != 0 || type != PF_REG_SZ || size <= 1)
            continue;
        buf[size - 1] = '\0';
        if (libOk && !setParamInTable_(name, buf, lib))
            libOk = false;
        if (callerOk && !setParamInTable_(name, buf, caller))
            callerOk = false;
    }
}

bool openFirst(const std::vector<std::pair<int, std::string>>& keys, pfRegKey* key) {
    for (const auto& k : keys)
        for (int access : {PF_KEY_QUERY, PF_KEY_READ_32})
            if (pfRegOpenKey(k.first, k.second.c_str(), access, key) == 0)
                return true;
    return false;
}

void registryStep(configParam* lib, configParam* caller) {
    if (zebEnabled) {
        const char* zebId = valueOf(lib, caller, "ZEB_CLUSTER_ID");
        const char* nqxId = valueOf(lib, caller, "NQX_CLUSTER_ID");
        if (zebId) {
            gEnv.clusterIdFromZeb = 1;
            std::string id = zebId;
            setBoth(lib, caller, "NQX_CLUSTER_ID", id.c_str());
        } else if (nqxId) {
            std::string id = nqxId;
            setBoth(lib, caller, "ZEB_CLUSTER_ID", id.c_str());
        }
        for (const char* kind : {"LOGDIR", "TMPDIR"}) {
            std::string zebKey = std::string("ZEB_") + kind + "_USE_WIN_REG";
            std::string nqxKey = std::string("NQX_") + kind + "_USE_WIN_REG";
            const char* nqxVal = valueOf(lib, caller, nqxKey.c_str());
            if (valueOf(lib, caller, zebKey.c_str()) == nullptr && nqxVal) {
                std::string v = nqxVal;
                setBoth(lib, caller, zebKey.c_str(), v.c_str());
            }
        }
        const char* id = valueOf(lib, caller, "ZEB_CLUSTER_ID");
        std::string suffix = id ? std::string("\\") + id : "";
        std::string fresh = "SOFTWARE\\Oruvan Tessaron\\ZEB" + suffix;
        std::string old = "SOFTWARE\\Tessaron Computing Corporation\\ZEB" + suffix;
        pfRegKey key;
        if (openFirst({{PF_HKEY_CURRENT_USER, fresh},
                       {PF_HKEY_LOCAL_MACHINE, fresh},
                       {PF_HKEY_CURRENT_USER, old},
                       {PF_HKEY_LOCAL_MACHINE, old}},
                      &key)) {
            readRegistryNames(
                key, lib, caller,
                isNo(valueOf(lib, caller, "ZEB_LOGDIR_USE_WIN_REG")) ? "ZEB_LOGDIR" : nullptr,
                isNo(valueOf(lib, caller, "ZEB_TMPDIR_USE_WIN_REG")) ? "ZEB_TMPDIR" : nullptr);
            pfRegCloseKey(&key);
        }
    } else {
        for (const char* base : {"CLUSTER_ID", "LOGDIR_USE_WIN_REG", "TMPDIR_USE_WIN_REG"}) {
            std::string nqxKey = std::string("NQX_") + base;
            std::string zebKey = std::string("ZEB_") + base;
            const char* nqxVal = valueOf(lib, caller, nqxKey.c_str());
            const char* zebVal = valueOf(lib, caller, zebKey.c_str());
            if (nqxVal) {
                std::string v = nqxVal;
                setBoth(lib, caller, zebKey.c_str(), v.c_str());
            } else if (zebVal) {
                std::string v = zebVal;
                setBoth(lib, caller, nqxKey.c_str(), v.c_str());
            }
        }
    }
    const char* id = valueOf(lib, caller, "ZEB_CLUSTER_ID");
    std::string suffix = id ? std::string("\\") + id : "";
    pfRegKey key;
    if (openFirst(
            {{PF_HKEY_LOCAL_MACHINE, "SOFTWARE\\Oruvan Tessaron\\NQX" + suffix},
             {PF_HKEY_LOCAL_MACHINE, "SOFTWARE\\Tessaron Computing Corporation\\NQX" + suffix}},
            &key)) {
        gEnv.clusterIdFromZeb = 0;
        readRegistryNames(
            key, lib, caller,
            isNo(valueOf(lib, caller, "NQX_LOGDIR_USE_WIN_REG")) ? "NQX_LOGDIR" : nullptr,
            isNo(valueOf(lib, caller, "NQX_TMPDIR_USE_WIN_REG")) ? "NQX_TMPDIR" : nullptr);
        pfRegCloseKey(&key);
    }
}

// Mirrors a pair of nqParams rows, the ZEB_ key winning in zeb mode.
void mirrorByMode(int zebRow, int nqxRow) {
    if (zebEnabled)
        mirrorParam_(&nqParams[nqxRow].value, &nqParams[zebRow].value);
    else
        mirrorParam_(&nqParams[zebRow].value, &nqParams[nqxRow].value);
}

int remoteStep(configParam* lib, configParam* caller) {
    mirrorByMode(NQP_ZEB_GET_CONF, NQP_NQX_GET_CONF);
    const char* getConf = nqParamValue(NQP_NQX_GET_CONF);
    if (getConf == nullptr)
        return 0;
    if (strcasecmp(getConf, "ROQ") != 0 || !isGetConfAllowed_() ||
        nqParamValue(NQP_NQX_SERVER_HOSTS) == nullptr)
        return 0;
    mirrorByMode(NQP_ZEB_DEBUG_ROQ, NQP_NQX_DEBUG_ROQ);
    mirrorByMode(NQP_ZEB_TIME_ROQ, NQP_NQX_TIME_ROQ);
    mirrorByMode(NQP_ZEB_ROQ_DEBUG, NQP_NQX_ROQ_DEBUG);
    getLogClass_(nqParamValue(NQP_ZEB_DEBUG_ROQ), nqParamValue(NQP_ZEB_TIME_ROQ));

    // A log, so that the remote read can be traced; one the program
    // opened already (the daemon's own file, which its start line names)
    // is left as it is: every later read of the parameters comes here too.
    if (getLogState_() != LOG_STATE_NONE)
        return readroqconfenv(lib, caller);
    bool zebDaemon = isZebDaemonMode_();
    int logRow = zebDaemon ? NQP_ZEB_LOGDIR : NQP_NQX_LOGDIR;
    const char* mask = nqParamValue(zebDaemon ? NQP_ZEB_LOG_MASK : NQP_NQX_LOG_MASK);
    const char* envDir = getenv(zebDaemon ? "ZEB_LOGDIR" : "NQX_LOGDIR");
    if (envDir) {
        std::string dir = envDir;
        setNqParam_(nqParams[logRow].name, dir.c_str());
        const char* debug = nqParamValue(NQP_ZEB_ROQ_DEBUG);
        nq_openlog("roq", dir.c_str(), debug && strcmp(debug, "2") == 0, mask);
    } else {
        nq_openlog("roq", nqParamValue(logRow), 1, mask);
    }
    return readroqconfenv(lib, caller);
}

}  // namespace

std::string relativeSettingsBase_() {
    if (const char* kept = getenv("ROQ_START_DIR")) {
        char* end = nullptr;
        const long pid = strtol(kept, &end, 10);
        if (end != kept && *end == ':' && end[1] == '/' &&
            (pid == static_cast<long>(getpid()) || pid == static_cast<long>(getppid())))
            return end + 1;
    }
    char cwd[4096];
    return getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
}

void keepStartDirectory_() {
    const std::string base = relativeSettingsBase_();
    if (base.empty())
        return;
    const std::string value = std::to_string(static_cast<long>(getpid())) + ":" + base;
    (void)setenv("ROQ_START_DIR", value.c_str(), 1);
}

void resolveRelativeSettings_(configParam* table) {
    if (table == nullptr)
        return;
    std::string base;
    for (configParam* row = table; row->name != nullptr; row++) {
        const char* v = row->value;
        if (v == nullptr || *v == '\0' || *v == '/' || !isPathSetting(row->name))
            continue;
        if (base.empty())
            base = relativeSettingsBase_();
        if (base.empty())
            return;
        std::string given = v;
        std::string rest = given;
        while (rest.compare(0, 2, "./") == 0)
            rest.erase(0, 2);
        std::string resolved = rest.empty() || rest == "." ? base
                               : base == "/"               ? "/" + rest
                                                           : base + "/" + rest;
        char* copy = strdup(resolved.c_str());
        if (copy == nullptr)
            continue;
        free(row->value);
        row->value = copy;
        bool known = false;
        for (relativeSetting& r : gEnv.relative)
            if (r.name == row->name) {
                r = relativeSetting{row->name, given, base, resolved};
                known = true;
            }
        if (!known)
            gEnv.relative.push_back(relativeSetting{row->name, given, base, resolved});
    }
}

const relativeSetting* findRelativeSetting_(const char* name, const char* resolved) {
    for (const relativeSetting& r : gEnv.relative)
        if (name != nullptr ? r.name == name : (resolved != nullptr && r.resolved == resolved))
            return &r;
    return nullptr;
}

std::string relativeSettingNote_(const char* name, const char* resolved) {
    const relativeSetting* r = findRelativeSetting_(name, resolved);
    if (r == nullptr)
        return "";
    std::string file;
    if (getNqxConfPath_(nullptr, &file) != 0 || file.empty())
        file = "nqx.conf";
    return "; " + r->name + "=" + r->given + " (in " + file +
           " or the environment) is a relative path, taken from the directory the program was "
           "started in, " +
           r->base + ": write it as an absolute path";
}

void resetConfEnv_() {
    resetParamTables_();
    resetConfPaths_();
    setRoqConfFetch_(nullptr, nullptr);
    gEnv = EnvState();
    resetSizeUnit_();
    setMbMode_(0);
    resetTmpDir_();
}

int getConfOpenErrno_() {
    return gEnv.openErrno;
}
const char* getConfFailedPath_() {
    return gEnv.failedPath.c_str();
}

int readConfEnv_(configParam* lib, configParam* caller, const char* dirOrPath) {
    int search = getConfSearchFlag_();
    setConfSearchFlag_(0);
    if (anyValue(lib) || anyValue(caller)) {
        if (nqerrno != NQE_NO_CALS)
            nqerrno = NQE_BAD_ARGS;
        return -1;
    }

    if (dirOrPath) {
        const char* slash = strrchr(dirOrPath, '/');
        const char* back = strrchr(dirOrPath, '\\');
        const char* sep = (back && (!slash || back > slash)) ? back : slash;
        if (sep && strcmp(sep + 1, "nqx.sudoers") == 0) {
            readfileconfenv(lib, caller, dirOrPath, "ZEB_");
            registryStep(lib, caller);
            return 0;
        }
    }

    std::string path;
    if (search || dirOrPath == nullptr) {
        if (getNqxConfPath_(dirOrPath, &path) != 0)
            return -1;
    } else {
        path = std::string(dirOrPath) + "/nqx.conf";
    }
    int rc = readfileconfenv(lib, caller, path.c_str(), nullptr);
    int code = nqerrno;
    if (rc != 0 && code == NQE_NO_CONF_FILE)
        gEnv.openErrno = errno;

    const char* enable = getConfProbeFlag_() ? (lib ? lib[0].value : nullptr)
                                             : valueOf(lib, caller, "NQX_ENABLE_ZEB");
    if (isNo(enable))
        zebEnabled = 0;

    // nqx.conf supplies no ZEB_ keys but those of the keep list.
    for (configParam* t : {lib, caller}) {
        if (t == nullptr)
            continue;
        for (configParam* row = t; row->name; row++)
            if (strncmp(row->name, "ZEB_", 4) == 0 && !isZebKeepParam_(row->name)) {
                free(row->value);
                row->value = nullptr;
            }
    }

    if (rc != 0) {
        bool zebDaemonWithoutNqx = zebEnabled && isZebDaemonMode_() && code == NQE_NO_CONF_FILE;
        if (!zebDaemonWithoutNqx) {
            if (code == NQE_NO_CONF_FILE)
                gEnv.failedPath = path;
            nqerrno = code;
            return -1;
        }
    }

    if (zebEnabled) {
        std::string zpath;
        if (!search && dirOrPath && isZebDaemonMode_()) {
            zpath = std::string(dirOrPath) + "/zeb.conf";
        } else if (getZebConfPath_(dirOrPath, &zpath) != 0) {
            return -1;
        }
        if (readfileconfenv(lib, caller, zpath.c_str(), "NQX_") != 0) {
            switch (nqerrno) {
                case NQE_NO_CONF_FILE:
                    nqerrno = NQE_NO_ZEB_CONF;
                    gEnv.failedPath = zpath;
                    break;
                case NQE_BAD_ENV:
                    nqerrno = NQE_ZEB_BAD_ENV;
                    break;
                case NQE_CONF_SYNTAX:
                    nqerrno = NQE_ZEB_CONF_SYNTAX;
                    break;
                default:
                    break;
            }
            return -1;
        }
        gEnv.openErrno = 0;
    }

    registryStep(lib, caller);
    // A probe only asks the local files; it never waits on the network.
    if (!getConfProbeFlag_() && remoteStep(lib, caller) != 0)
        return -1;
    return 0;
}

int isConfEnvFilled_() {
    return gEnv.initialised;
}

void setConfEnvFilled_() {
    gEnv.initialised = 1;
}

int isClusterIdFromZeb_() {
    return gEnv.clusterIdFromZeb;
}

int readRegConfenv_(configParam* lib, configParam* caller, const char* keyPath) {
    if (anyValue(lib) || anyValue(caller)) {
        nqerrno = NQE_BAD_ARGS;
        return -1;
    }
    pfRegKey key;
    std::vector<pfRegValue> values;
    if (keyPath == nullptr ||
        pfRegOpenKey(PF_HKEY_LOCAL_MACHINE, keyPath, PF_KEY_QUERY, &key) != 0 ||
        pfRegEnumValues(&key, &values) != 0) {
        nqerrno = NQE_REGISTRY_SYS;
        return -1;
    }
    int bad = 0;
    for (const pfRegValue& v : values) {
        if (v.type != PF_REG_SZ) {
            if (++bad > 10)
                break;
            continue;
        }
        if (!setParamInTable_(v.name.c_str(), v.data.c_str(), lib) ||
            !setParamInTable_(v.name.c_str(), v.data.c_str(), caller))
            return -1;
    }
    pfRegCloseKey(&key);
    if (bad) {
        nqerrno = NQE_REGISTRY_SYS;
        return -1;
    }
    return 0;
}

int readEnableZeb_(configParam* callerTable, const char* dir) {
    configParam probe[] = {{"NQX_ENABLE_ZEB", nullptr}, {nullptr, nullptr}};
    setConfProbeFlag_(1);
    int rc = readConfEnv_(probe, callerTable, dir);
    setConfProbeFlag_(0);
    free(probe[0].value);
    return rc;
}

int isTessaronCompatibility_() {
    configParam probe[] = {
        {"NQX_ENABLE_ZEB", nullptr}, {"NQX_TESSARON_COMPATIBILITY", nullptr}, {nullptr, nullptr}};
    const char* env = getenv("NQX_ENVDIR");
    std::string dir = (env && *env) ? env : getSystemRootDir();
    setConfProbeFlag_(1);
    readConfEnv_(probe, nullptr, dir.c_str());
    setConfProbeFlag_(0);
    int result = probe[1].value && strcasecmp(probe[1].value, "y") == 0;
    free(probe[0].value);
    free(probe[1].value);
    return result;
}
