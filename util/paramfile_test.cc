// The parameter file reader: the line grammar, one file into the tables,
// the sudoers rules, the search for the files and the master's copy.
#include "util/paramfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/logcapture.h"
#include "tests/support/testutil.h"
#include "util/errors.h"
#include "util/params.h"

namespace {

using testutil::TempDir;
using testutil::writeFile;

TEST(ParseParamLine, Grammar) {
    struct {
        std::string line;
        int rc;
        int code;
        const char* name;
        const char* value;
    } cases[] = {
        {"NQX_LOGDIR=/var/log/nqx", 0, 0, "NQX_LOGDIR", "/var/log/nqx"},
        {"NQX_SERVER_HOSTS=\"hosta  hostb\"", 0, 0, "NQX_SERVER_HOSTS", "hosta hostb"},
        {"NQX_AUTH=", 0, 0, "NQX_AUTH", ""},
        {"  NQX_AUTH=x", 0, 0, "NQX_AUTH", "x"},
        {"NQX_AUTH=x  ", 0, 0, "NQX_AUTH", "x"},
        {"NQX_A=b=c", 0, 0, "NQX_A", "b=c"},
        {"NQX_AUTH = x", -1, NQE_CONF_SYNTAX, nullptr, nullptr},
        {"NQX_AUTH= x", -1, NQE_CONF_SYNTAX, nullptr, nullptr},
        {"NQX_AUTH=\tx", -1, NQE_CONF_SYNTAX, nullptr, nullptr},
        {"NQX_AUTH=a b", -1, NQE_CONF_SYNTAX, nullptr, nullptr},
        {"NQX_AUTH=\"a b", -1, NQE_CONF_SYNTAX, nullptr, nullptr},
        {"NQX_AUTH=\"a\"b", -1, NQE_CONF_SYNTAX, nullptr, nullptr},
        {"NQX_TMPDIR /b", -1, NQE_CONF_SYNTAX, nullptr, nullptr},
        {"NQX_A=" + std::string(4088, 'v'), 0, 0, "NQX_A", nullptr},
        {"NQX_A=" + std::string(4089, 'v'), -1, NQE_BAD_ENV, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        char* name = nullptr;
        char* value = nullptr;
        nqerrno = 0;
        ASSERT_EQ(c.rc, parseParamLine_(c.line.c_str(), &name, &value)) << c.line.substr(0, 40);
        if (c.rc != 0) {
            EXPECT_EQ(c.code, nqerrno) << c.line.substr(0, 40);
            continue;
        }
        EXPECT_STREQ(c.name, name);
        if (c.value) {
            EXPECT_STREQ(c.value, value);
        }
    }
}

// A table of a few rows for the reader tests.
struct SmallTable {
    configParam rows[5] = {{"NQX_CONFDIR", nullptr},
                           {"NQX_TMPDIR", nullptr},
                           {"NQX_AUTH", nullptr},
                           {"NQX_CONFDIR", nullptr},
                           {nullptr, nullptr}};
    ~SmallTable() {
        for (configParam& r : rows)
            free(r.value);
    }
};

struct CallerTable {
    configParam rows[4] = {
        {"ROQ_ONLY", nullptr}, {"NQX_AUTH", nullptr}, {"ZEB_X", nullptr}, {nullptr, nullptr}};
    ~CallerTable() {
        for (configParam& r : rows)
            free(r.value);
    }
};

TEST(ReadFileConfEnv, BadLinesSkippedFirstCodeKeptGoodLinesApplied) {
    TempDir dir;
    std::string path = dir.file("nqx.conf");
    writeFile(path,
              "NQX_CONFDIR=/a\n"
              "# a comment line\n"
              "\n"
              "nqx_auth=lower\n"
              "NQX_TMPDIR /b\n"
              "NQX_AUTH=x # trailing comment\n"
              "NQX_LONG=" +
                  std::string(4095, 'l') +
                  "\n"
                  "ROQ_ONLY=\"two  words\"\n"
                  "UNKNOWN_KEY=1\n"
                  "NQX_TMPDIR=/first\n"
                  "NQX_TMPDIR=/last\n");
    SmallTable lib;
    CallerTable caller;
    nqerrno = 0;
    EXPECT_EQ(-1, readfileconfenv(lib.rows, caller.rows, path.c_str(), nullptr));
    EXPECT_EQ(NQE_CONF_SYNTAX, nqerrno);
    EXPECT_STREQ("/a", lib.rows[0].value);
    EXPECT_STREQ("/a", lib.rows[3].value);  // every row of the key
    EXPECT_STREQ("/last", lib.rows[1].value);
    EXPECT_STREQ("x", lib.rows[2].value);
    EXPECT_STREQ("x", caller.rows[1].value);  // the key in both tables
    EXPECT_STREQ("two words", caller.rows[0].value);
    // The key given twice is named with both lines, once.
    (void)readfileconfenv(lib.rows, caller.rows, path.c_str(), nullptr);
    int said = 0;
    for (const std::string& text : paramFileRepeatedKeys_())
        said += text == "readfileconfenv: NQX_TMPDIR is given twice in " + path +
                            ": line 10 (NQX_TMPDIR=/first) and line 11 (NQX_TMPDIR=/last); the "
                            "later one counts: remove the line that does not";
    EXPECT_EQ(said, 1);
    resetConfPaths_();
    EXPECT_TRUE(paramFileRepeatedKeys_().empty());
}

// Relative paths of the settings are taken from one directory: the
// working directory, or the start directory a daemon kept for itself and
// its children; every other value stays as it is.
TEST(RelativeSettings, TakenFromTheStartDirectoryOnce) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    const std::string mine = std::to_string(getpid()) + ":/started/here";
    const std::string other = std::to_string(getpid() + getppid() + 1) + ":/started/elsewhere";
    const struct {
        const char* kept;  // ROQ_START_DIR
        std::string base;
    } cases[] = {
        {nullptr, cwd},
        {mine.c_str(), "/started/here"},
        // Another process's (not this one, not its parent) counts for nothing.
        {other.c_str(), cwd},
        {"garbage", cwd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kept ? c.kept : "unset");
        testutil::EnvVar kept("ROQ_START_DIR", c.kept);
        resetConfEnv_();
        EXPECT_EQ(relativeSettingsBase_(), c.base);
        char* values[] = {strdup("sample/conf"), strdup("./run"), strdup("/abs/dir"),
                          strdup("36000"), strdup("keys")};
        configParam table[] = {{"NQX_CONFDIR", values[0]},        {"NQX_RUNDIR", values[1]},
                               {"NQX_LOGDIR", values[2]},         {"NQX_ROQ_PORT", values[3]},
                               {"NQX_PASSWD_KEYFILE", values[4]}, {nullptr, nullptr}};
        resolveRelativeSettings_(table);
        EXPECT_EQ(std::string(table[0].value), c.base + "/sample/conf");
        EXPECT_EQ(std::string(table[1].value), c.base + "/run");
        EXPECT_STREQ(table[2].value, "/abs/dir");
        EXPECT_STREQ(table[3].value, "36000");
        EXPECT_EQ(std::string(table[4].value), c.base + "/keys");
        const relativeSetting* r = findRelativeSetting_("NQX_CONFDIR", nullptr);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->given, "sample/conf");
        EXPECT_EQ(findRelativeSetting_(nullptr, table[1].value)->name, "NQX_RUNDIR");
        EXPECT_EQ(findRelativeSetting_("NQX_LOGDIR", nullptr), nullptr);
        const std::string note = relativeSettingNote_("NQX_CONFDIR", nullptr);
        EXPECT_NE(note.find("NQX_CONFDIR=sample/conf (in "), std::string::npos) << note;
        EXPECT_NE(note.find(" is a relative path, taken from the directory the program was "
                            "started in, " +
                            c.base + ": write it as an absolute path"),
                  std::string::npos)
            << note;
        EXPECT_EQ(relativeSettingNote_("NQX_LOGDIR", nullptr), "");
        for (configParam* row = table; row->name != nullptr; row++)
            free(row->value);
    }
    resetConfEnv_();
}

TEST(ReadFileConfEnv, LongLineFirstGivesItsCode) {
    TempDir dir;
    std::string path = dir.file("nqx.conf");
    writeFile(path, "NQX_AUTH=" + std::string(4086, 'v') + "\nNQX_TMPDIR /b\nNQX_CONFDIR=/c\n");
    SmallTable lib;
    nqerrno = 0;
    EXPECT_EQ(-1, readfileconfenv(lib.rows, nullptr, path.c_str(), nullptr));
    EXPECT_EQ(NQE_BAD_ENV, nqerrno);
    EXPECT_STREQ("/c", lib.rows[0].value);
    EXPECT_EQ(nullptr, lib.rows[2].value);

    // A line just under the limit is a value like any other.
    writeFile(path, "NQX_AUTH=" + std::string(4085, 'v') + "\n");
    SmallTable lib2;
    EXPECT_EQ(0, readfileconfenv(lib2.rows, nullptr, path.c_str(), nullptr));
    EXPECT_EQ(4085u, strlen(lib2.rows[2].value));
}

TEST(ReadFileConfEnv, SkipPrefixAndContinuationLines) {
    TempDir dir;
    std::string path = dir.file("zeb.conf");
    writeFile(path, "NQX_CONFDIR=/x\nZEB_X=\"two \\\n  lines\"\nNQX_AUTH=\"a # b\"\n");
    SmallTable lib;
    CallerTable caller;
    EXPECT_EQ(0, readfileconfenv(lib.rows, caller.rows, path.c_str(), "NQX_"));
    EXPECT_EQ(nullptr, lib.rows[0].value);
    EXPECT_EQ(nullptr, caller.rows[1].value);
    EXPECT_STREQ("two lines", caller.rows[2].value);
}

// A file saved as UTF-8 with a byte-order mark keeps its first line; the
// mark anywhere else is part of the text it stands in.
TEST(ReadFileConfEnv, ALeadingByteOrderMarkIsReadPast) {
    TempDir dir;
    std::string path = dir.file("nqx.conf");
    struct Case {
        const char* what;
        std::string text;
        const char* confDir;
        const char* tmpDir;
    } cases[] = {
        {"in front of the first line", "\xEF\xBB\xBFNQX_CONFDIR=/a\nNQX_TMPDIR=/t\n", "/a", "/t"},
        {"in front of the second line", "NQX_CONFDIR=/a\n\xEF\xBB\xBFNQX_TMPDIR=/t\n", "/a",
         nullptr},
        {"a file shorter than the mark", "A=", nullptr, nullptr},
        {"two bytes of a mark only", "\xEF\xBBNQX_CONFDIR=/a\n", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(path, c.text);
        SmallTable lib;
        EXPECT_EQ(0, readfileconfenv(lib.rows, nullptr, path.c_str(), nullptr));
        EXPECT_STREQ(c.confDir, lib.rows[0].value);
        EXPECT_STREQ(c.tmpDir, lib.rows[1].value);
    }
}

// Every setting the reader takes, as it takes it, for a judge of a file
// that is not applied; and a check that reads another text in the file's
// place, under the file's name.
TEST(ReadFileConfEnv, SettingsAsReadAndAStandIn) {
    TempDir dir;
    const std::string path = dir.file("nqx.conf"), text = dir.file("new");
    writeFile(path, "UNKNOWN_KEY=1\nNQX_TMPDIR /b\nZEB_X=\"a  b\"\nNQX_AUTH=x\nNQX_AUTH=y\n");
    std::vector<std::pair<std::string, std::string>> got;
    nqerrno = 0;
    EXPECT_EQ(-1, readParamFileSettings_(path.c_str(), "ZEB_", &got));
    EXPECT_EQ(NQE_CONF_SYNTAX, nqerrno);
    const std::vector<std::pair<std::string, std::string>> want = {
        {"UNKNOWN_KEY", "1"}, {"NQX_AUTH", "x"}, {"NQX_AUTH", "y"}};
    EXPECT_EQ(got, want);
    std::string badPath;
    EXPECT_EQ(getConfBadLine_(&badPath, nullptr), 0) << "no bad line is recorded";

    writeFile(text, "NQX_AUTH=new\n");
    ASSERT_EQ(setParamFileStandIn_((dir.path() + "/./nqx.conf").c_str(), text.c_str()), 0);
    SmallTable lib;
    EXPECT_EQ(0, readfileconfenv(lib.rows, nullptr, path.c_str(), nullptr));
    EXPECT_STREQ("new", lib.rows[2].value);
    EXPECT_EQ(0, readParamFileSettings_(text.c_str(), nullptr, &got));
    EXPECT_EQ(0, setParamFileStandIn_(nullptr, nullptr));
    EXPECT_EQ(-1, readParamFileSettings_(path.c_str(), nullptr, &got));
    EXPECT_EQ(-1, setParamFileStandIn_(dir.file("none").c_str(), text.c_str()));
    resetConfPaths_();
}

TEST(ReadFileConfEnv, OpenFailures) {
    TempDir dir;
    SmallTable lib;
    errno = 0;
    nqerrno = 0;
    EXPECT_EQ(-1, readfileconfenv(lib.rows, nullptr, dir.file("none.conf").c_str(), nullptr));
    EXPECT_EQ(NQE_NO_CONF_FILE, nqerrno);
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(-1, readfileconfenv(lib.rows, nullptr, dir.path().c_str(), nullptr));
    EXPECT_EQ(NQE_NO_CONF_FILE, nqerrno);
    EXPECT_EQ(-1, readfileconfenv(lib.rows, nullptr, nullptr, nullptr));
    ASSERT_EQ(0, mkfifo(dir.file("fifo.conf").c_str(), 0600));
    EXPECT_EQ(-1, readfileconfenv(lib.rows, nullptr, dir.file("fifo.conf").c_str(), nullptr));
    EXPECT_EQ(NQE_NO_CONF_FILE, nqerrno);

    // A path over the limit fails; it is never cut to name another file.
    std::string sub = dir.path();
    while (sub.size() < 240) {
        sub += "/dddddddddd";
        mkdir(sub.c_str(), 0700);
    }
    std::string path = sub + "/" + std::string(300 - sub.size(), 'f');
    writeFile(path.substr(0, PARAM_PATH_MAX), "NQX_AUTH=cut\n");
    nqerrno = 0;
    EXPECT_EQ(-1, readfileconfenv(lib.rows, nullptr, path.c_str(), nullptr));
    EXPECT_EQ(NQE_NO_CONF_FILE, nqerrno);
    EXPECT_EQ(nullptr, lib.rows[2].value);
}

configParam* sudoTable() {
    static configParam rows[3] = {
        {"NQX_STARTUP_USERS", nullptr}, {"ZEB_STARTUP_USERS", nullptr}, {nullptr, nullptr}};
    return rows;
}

TEST(ReadFileConfEnv, SudoersMustBeRootsAlone) {
    TempDir dir;
    chmod(dir.path().c_str(), 0755);
    std::string path = dir.file("nqx.sudoers");
    writeFile(path, "NQX_STARTUP_USERS=alice\nZEB_STARTUP_USERS=bob\n");
    struct {
        int mode;
        uid_t owner;
        int rc;
        int code;
    } cases[] = {
        {0600, 0, 0, 0},
        {0400, 0, 0, 0},
        {0640, 0, -1, NQE_SUDOERS_ROOT},
        {0604, 0, -1, NQE_SUDOERS_ROOT},
        {0600, 65534, -1, NQE_SUDOERS_ROOT},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(0, chown(path.c_str(), c.owner, 0));
        ASSERT_EQ(0, chmod(path.c_str(), c.mode));
        configParam* t = sudoTable();
        for (int i = 0; i < 2; i++) {
            free(t[i].value);
            t[i].value = nullptr;
        }
        nqerrno = 0;
        EXPECT_EQ(c.rc, readfileconfenv(t, nullptr, path.c_str(), "ZEB_")) << std::oct << c.mode;
        EXPECT_EQ(c.code, nqerrno) << std::oct << c.mode;
        EXPECT_STREQ(c.rc == 0 ? "alice" : nullptr, t[0].value);
        EXPECT_EQ(nullptr, t[1].value);  // ZEB_ names are skipped
    }
    // A missing sudoers file, and one the reader may not open, give 93.
    nqerrno = 0;
    EXPECT_EQ(-1, readfileconfenv(sudoTable(), nullptr, dir.file("x/nqx.sudoers").c_str(), "ZEB_"));
    EXPECT_EQ(NQE_SUDOERS_OPEN, nqerrno);
    ASSERT_EQ(0, chown(path.c_str(), 0, 0));
    ASSERT_EQ(0, chmod(path.c_str(), 0600));
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        int rc = readfileconfenv(sudoTable(), nullptr, path.c_str(), "ZEB_");
        _exit(rc == -1 && nqerrno == NQE_SUDOERS_OPEN ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(ConfPaths, NqxConfSearchedOnceAndKept) {
    TempDir envDir, given, root;
    testutil::EnvVar envdir("NQX_ENVDIR", envDir.path().c_str());
    testutil::EnvVar sysroot("SYSTEMROOT", root.path().c_str());
    writeFile(given.file("nqx.conf"), "");
    std::string path;
    ASSERT_EQ(0, getNqxConfPath_(given.path().c_str(), &path));
    EXPECT_EQ(given.file("nqx.conf"), path);
    // Found once, kept even when a better place appears later.
    writeFile(envDir.file("nqx.conf"), "");
    ASSERT_EQ(0, getNqxConfPath_(given.path().c_str(), &path));
    EXPECT_EQ(given.file("nqx.conf"), path);
    resetConfPaths_();
    ASSERT_EQ(0, getNqxConfPath_(given.path().c_str(), &path));
    EXPECT_EQ(envDir.file("nqx.conf"), path);
    resetConfPaths_();
    ASSERT_EQ(0, getNqxConfPath_(root.file("none").c_str(), &path));
    EXPECT_EQ(envDir.file("nqx.conf"), path);
    unlink(envDir.file("nqx.conf").c_str());
    resetConfPaths_();
    ASSERT_EQ(0, getNqxConfPath_(nullptr, &path));
    EXPECT_EQ(root.file("nqx.conf"), path);  // whether or not it exists
}

TEST(ConfPaths, ZebConfOrder) {
    TempDir a, b, c, d, root;
    testutil::EnvVar sysroot("SYSTEMROOT", root.path().c_str());
    testutil::EnvVar zebEnv("ZEB_ENVDIR", a.path().c_str());
    testutil::EnvVar zebConf("ZEB_CONFDIR", b.path().c_str());
    nqParams[NQP_NQX_ZEB_ENVDIR].value = strdup(c.path().c_str());
    struct {
        const TempDir* holder;
    } order[] = {{&a}, {&b}, {&c}, {&d}};
    for (const auto& o : order)
        writeFile(o.holder->file("zeb.conf"), "");
    std::string path;
    for (const auto& o : order) {
        resetConfPaths_();
        ASSERT_EQ(0, getZebConfPath_(d.path().c_str(), &path));
        EXPECT_EQ(o.holder->file("zeb.conf"), path);
        unlink(o.holder->file("zeb.conf").c_str());
    }
    resetConfPaths_();
    ASSERT_EQ(0, getZebConfPath_(d.path().c_str(), &path));
    EXPECT_EQ(root.file("zeb.conf"), path);
    resetParamTables_();
}

// The master, as the tests script it.
struct FakeMaster {
    static std::vector<int> calls;  // useTcp of each request
    static std::vector<int> sleeps;
    static int failures;  // requests that fail before one succeeds
    static std::string content;
    static std::string asked;
    static int fetch(const char* fileName, int useTcp, std::string* out) {
        calls.push_back(useTcp);
        asked = fileName;
        if (static_cast<int>(calls.size()) <= failures) {
            nqerrno = NQE_ROQ_DOWN;
            return -1;
        }
        *out = content;
        return 0;
    }
    static void nap(int seconds) { sleeps.push_back(seconds); }
    static void install() {
        calls.clear();
        sleeps.clear();
        failures = 0;
        content.clear();
        asked.clear();
        setRoqConfFetch_(fetch, nap);
    }
};
std::vector<int> FakeMaster::calls;
std::vector<int> FakeMaster::sleeps;
int FakeMaster::failures = 0;
std::string FakeMaster::content;
std::string FakeMaster::asked;

TEST(ReadRoqConfEnv, NeverAnsweringMasterTriesLimitPlusOneTimes) {
    FakeMaster::install();
    setParamValue_("NQX_MASTER_LIST", "hosta", nullptr);
    setParamValue_("NQX_GETCONF_MAX", "2", nullptr);
    setParamValue_("NQX_CALL_ROQ_WITH_TCP", "Y", nullptr);
    zebEnabled = 0;
    FakeMaster::failures = 100;
    nqerrno = 0;
    EXPECT_EQ(-1, readroqconfenv(nqParams, nullptr));
    EXPECT_EQ(NQE_SERVER_HOSTS_CONF, nqerrno);
    EXPECT_EQ((std::vector<int>{0, 0, 1}), FakeMaster::calls);
    EXPECT_EQ((std::vector<int>{10, 10}), FakeMaster::sleeps);
    EXPECT_EQ("nqx.conf", FakeMaster::asked);
}

// A host that waits for the master's file says once for what and from
// whom, and when it gives up names the hosts it asked and the setting.
TEST(ReadRoqConfEnv, AWaitSaysForWhatAndTheEndNamesTheCandidates) {
    for (const bool byServers : {false, true}) {
        SCOPED_TRACE(byServers ? "NQX_SERVER_HOSTS" : "NQX_MASTER_LIST");
        testutil::LogCapture log;
        FakeMaster::install();
        setParamValue_("NQX_MASTER_LIST", "hosta hostb", nullptr);
        setNqParam_("NQX_SERVER_HOSTS", byServers ? "hostc" : nullptr);
        setParamValue_("NQX_GETCONF_MAX", "2", nullptr);
        zebEnabled = 0;
        FakeMaster::failures = 100;
        EXPECT_EQ(-1, readroqconfenv(nqParams, nullptr));
        const std::string list =
            byServers ? "NQX_SERVER_HOSTS=\"hostc\"" : "NQX_MASTER_LIST=\"hosta hostb\"";
        EXPECT_EQ(1, log.count("NQX_GET_CONF=ROQ: waiting for the master's parameter file "
                               "nqx.conf from the hosts of " +
                               list))
            << testutil::readFile(log.path());
        EXPECT_TRUE(log.has("2 more tries, 10 seconds apart (NQX_GETCONF_MAX)"))
            << testutil::readFile(log.path());
        EXPECT_EQ(1, log.count("no host of " + list)) << testutil::readFile(log.path());
        EXPECT_TRUE(log.has("after 3 tries")) << testutil::readFile(log.path());
        setNqParam_("NQX_SERVER_HOSTS", nullptr);
    }
}

TEST(ReadRoqConfEnv, NoMasterListAndEmptyReply) {
    FakeMaster::install();
    zebEnabled = 0;
    setParamValue_("NQX_MASTER_LIST", "", nullptr);
    EXPECT_EQ(-1, readroqconfenv(nqParams, nullptr));
    EXPECT_EQ(NQE_SERVER_HOSTS_CONF, nqerrno);
    EXPECT_TRUE(FakeMaster::calls.empty());
    setParamValue_("NQX_SERVER_HOSTS", "hosta", nullptr);
    FakeMaster::content = "";
    EXPECT_EQ(-1, readroqconfenv(nqParams, nullptr));
    EXPECT_EQ(NQE_INTERNAL, nqerrno);
}

TEST(ReadRoqConfEnv, FillsOnlyUnsetRowsAndNeverProgramsOrSecurity) {
    FakeMaster::install();
    zebEnabled = 1;
    setParamValue_("ZEB_MASTER_LIST", "hosta", nullptr);
    setParamValue_("NQX_LOGDIR", "/local", nullptr);
    FakeMaster::failures = 1;
    FakeMaster::content =
        "NQX_LOGDIR=/master\n"
        "NQX_TMPDIR=/mtmp\n"
        "NQX_SECUREDIR=/evil\n"
        "NQX_EVENT_PROGRAM=/bin/evil\n"
        "NQX_RSH=/bin/evil\n"
        "ZEB_RSH=/bin/evil\n"
        "NQX_REMOTE_COPY_CMD=/bin/evil\n"
        "NQX_AUTH bad line\n"
        "NQX_AM_OPTIONS=amo\n";
    nqerrno = 0;
    EXPECT_EQ(-1, readroqconfenv(nqParams, nullptr));
    EXPECT_EQ(NQE_CONF_SYNTAX, nqerrno);
    EXPECT_EQ("zeb.conf", FakeMaster::asked);
    EXPECT_STREQ("/local", nqParamValue(NQP_NQX_LOGDIR));
    EXPECT_STREQ("/mtmp", nqParamValue(NQP_NQX_TMPDIR));
    EXPECT_STREQ("amo", nqParamValue(NQP_NQX_AM_OPTIONS));
    for (int row : {NQP_NQX_SECUREDIR, NQP_NQX_EVENT_PROGRAM, NQP_NQX_RSH, NQP_ZEB_RSH,
                    NQP_NQX_REMOTE_COPY_CMD})
        EXPECT_EQ(nullptr, nqParamValue(row)) << nqParams[row].name;
}

TEST(ReadRoqConfEnv, MasterLayerSettingMustMatch) {
    FakeMaster::install();
    zebEnabled = 1;
    setParamValue_("NQX_SERVER_HOSTS", "hosta", nullptr);
    FakeMaster::content = "NQX_ENABLE_ZEB=n\nNQX_AUTH=m\n";
    nqerrno = 0;
    EXPECT_EQ(-1, readroqconfenv(nqParams, nullptr));
    EXPECT_EQ(0, nqerrno);
    EXPECT_STREQ("m", nqParamValue(NQP_NQX_AUTH));  // the master's values stay applied
    EXPECT_EQ(0, getMasterZebEnabled_());
}

}  // namespace
