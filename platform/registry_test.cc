// The key store: reads, writes, enumeration and deletion on a real file.
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "tests/support/testutil.h"

namespace {

class RegistryTest : public ::testing::Test {
  protected:
    void SetUp() override { pfRegistrySetPath(dir.file("registry").c_str()); }
    void TearDown() override { pfRegistrySetPath(nullptr); }
    testutil::TempDir dir;
};

std::string queryText(const pfRegKey& key, const char* name) {
    char buf[512];
    size_t size = sizeof buf;
    int type = 0;
    if (pfRegQueryValue(&key, name, &type, buf, &size) != 0)
        return "<fail>";
    return std::string(buf, size - 1);
}

TEST_F(RegistryTest, MissingFileIsEmptyStore) {
    pfRegKey key;
    errno = 0;
    EXPECT_EQ(-1, pfRegOpenKey(PF_HKEY_LOCAL_MACHINE, "SOFTWARE\\X", PF_KEY_QUERY, &key));
    EXPECT_EQ(ENOENT, errno);
}

TEST_F(RegistryTest, ReadsHandWrittenFileBothViewsAndAnyCase) {
    testutil::writeFile(dir.file("registry"),
                        "# site keys\n"
                        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Oruvan Tessaron\\NQX]\n"
                        "NQX_LOGDIR=REG_SZ:/var/log/nqx\n"
                        "Empty=REG_SZ:\n"
                        "Count=REG_DWORD:0x10\n"
                        "List=REG_MULTI_SZ:a\\0b\\\\c\n"
                        "not a value line\n"
                        "[HKEY_CURRENT_USER\\SOFTWARE\\Oruvan Tessaron\\ZEB\\c1]\n"
                        "ZEB_LOGDIR=REG_SZ:/u\n");
    pfRegKey key;
    ASSERT_EQ(0, pfRegOpenKey(PF_HKEY_LOCAL_MACHINE, "software\\oruvan tessaron\\nqx",
                              PF_KEY_READ_32, &key));
    EXPECT_EQ("/var/log/nqx", queryText(key, "nqx_logdir"));
    EXPECT_EQ("", queryText(key, "Empty"));

    char buf[16];
    size_t size = sizeof buf;
    int type = 0;
    ASSERT_EQ(0, pfRegQueryValue(&key, "Count", &type, buf, &size));
    EXPECT_EQ(PF_REG_DWORD, type);
    ASSERT_EQ(4u, size);
    uint32_t n;
    memcpy(&n, buf, 4);
    EXPECT_EQ(16u, n);

    size = sizeof buf;
    ASSERT_EQ(0, pfRegQueryValue(&key, "List", &type, buf, &size));
    EXPECT_EQ(PF_REG_MULTI_SZ, type);
    EXPECT_EQ(std::string("a\0b\\c\0\0", 7), std::string(buf, size));

    // A buffer too small reports the size needed.
    size = 4;
    errno = 0;
    EXPECT_EQ(-1, pfRegQueryValue(&key, "NQX_LOGDIR", &type, buf, &size));
    EXPECT_EQ(ERANGE, errno);
    EXPECT_EQ(13u, size);

    errno = 0;
    size = sizeof buf;
    EXPECT_EQ(-1, pfRegQueryValue(&key, "Nope", &type, buf, &size));
    EXPECT_EQ(ENOENT, errno);

    std::vector<pfRegValue> values;
    ASSERT_EQ(0, pfRegEnumValues(&key, &values));
    ASSERT_EQ(4u, values.size());
    EXPECT_EQ("NQX_LOGDIR", values[0].name);
    EXPECT_EQ("16", values[2].data);

    // The other hive is a separate section.
    EXPECT_EQ(-1, pfRegOpenKey(PF_HKEY_LOCAL_MACHINE, "SOFTWARE\\Oruvan Tessaron\\ZEB\\c1",
                               PF_KEY_QUERY, &key));
    ASSERT_EQ(0, pfRegOpenKey(PF_HKEY_CURRENT_USER, "SOFTWARE\\Oruvan Tessaron\\ZEB\\c1",
                              PF_KEY_QUERY, &key));
    EXPECT_EQ("/u", queryText(key, "ZEB_LOGDIR"));
}

// A file saved with a byte-order mark: its first section counts.
TEST_F(RegistryTest, AByteOrderMarkBeforeTheFirstSectionIsReadPast) {
    testutil::writeFile(dir.file("registry"),
                        "\xEF\xBB\xBF[HKEY_LOCAL_MACHINE\\SOFTWARE\\X]\nA=REG_SZ:first\n");
    pfRegKey key;
    ASSERT_EQ(0, pfRegOpenKey(PF_HKEY_LOCAL_MACHINE, "SOFTWARE\\X", PF_KEY_QUERY, &key));
    EXPECT_EQ("first", queryText(key, "A"));
}

TEST_F(RegistryTest, WritesReplaceDeleteAndKeepForeignLines) {
    testutil::writeFile(dir.file("registry"), "; kept\n[HKEY_LOCAL_MACHINE\\A]\nodd line\n");
    ASSERT_EQ(0, pfRegSetValue(PF_HKEY_LOCAL_MACHINE, "A", "v", PF_REG_SZ, "one"));
    ASSERT_EQ(0, pfRegSetValue(PF_HKEY_LOCAL_MACHINE, "A", "V", PF_REG_SZ, "two"));
    ASSERT_EQ(0, pfRegSetValue(PF_HKEY_LOCAL_MACHINE, "\\B\\C\\", "n", PF_REG_DWORD, "7"));
    ASSERT_EQ(0, pfRegSetValue(PF_HKEY_LOCAL_MACHINE, "B\\C", "m", PF_REG_MULTI_SZ,
                               std::string("x\0y\\z", 5)));
    pfRegKey key;
    ASSERT_EQ(0, pfRegOpenKey(PF_HKEY_LOCAL_MACHINE, "A", PF_KEY_QUERY, &key));
    EXPECT_EQ("two", queryText(key, "v"));
    std::string text = testutil::readFile(dir.file("registry"));
    EXPECT_NE(std::string::npos, text.find("; kept\n"));
    EXPECT_NE(std::string::npos, text.find("odd line\n"));
    EXPECT_NE(std::string::npos, text.find("[HKEY_LOCAL_MACHINE\\B\\C]\nn=REG_DWORD:7\n"));
    EXPECT_NE(std::string::npos, text.find("m=REG_MULTI_SZ:x\\0y\\\\z\n"));

    // Bad writes change nothing.
    EXPECT_EQ(-1, pfRegSetValue(PF_HKEY_LOCAL_MACHINE, "A", "v", PF_REG_SZ, "a\nb"));
    EXPECT_EQ(-1, pfRegSetValue(PF_HKEY_LOCAL_MACHINE, "A", "a=b", PF_REG_SZ, "x"));
    EXPECT_EQ(-1, pfRegSetValue(PF_HKEY_LOCAL_MACHINE, "A", "d", PF_REG_DWORD, "-1"));
    EXPECT_EQ(-1, pfRegSetValue(7, "A", "d", PF_REG_SZ, "x"));
    EXPECT_EQ(text, testutil::readFile(dir.file("registry")));

    ASSERT_EQ(0, pfRegDeleteValue(PF_HKEY_LOCAL_MACHINE, "A", "V"));
    EXPECT_EQ("<fail>", queryText(key, "v"));
    errno = 0;
    EXPECT_EQ(-1, pfRegDeleteValue(PF_HKEY_LOCAL_MACHINE, "A", "v"));
    EXPECT_EQ(ENOENT, errno);
    // No temporary file is left behind.
    EXPECT_FALSE(testutil::exists(dir.file("registry.tmp")));
}

TEST(RegistryPath, EnvironmentThenDefault) {
    {
        testutil::EnvVar env("ROQ_REGISTRY_FILE", "/x/reg");
        EXPECT_EQ("/x/reg", pfRegistryPath());
    }
    testutil::EnvVar env("ROQ_REGISTRY_FILE", nullptr);
    EXPECT_EQ("/etc/roq/registry", pfRegistryPath());
}

}  // namespace
