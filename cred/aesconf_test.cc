// The password text cipher: the standards' known answers through the
// cluster's key file, the text form's lengths, refusals, the cipher setting
// and the sealing with a random vector.
#include "cred/aesconf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cred/sha1digest.h"
#include "tests/support/testutil.h"
#include "util/params.h"

namespace {

struct freeText {
    char* p;
    ~freeText() { free(p); }
};

std::string take(char* p) {
    freeText f{p};
    return p != nullptr ? std::string(p) : std::string("(null)");
}

class Cipher : public ::testing::Test {
  protected:
    void SetUp() override {
        resetConfEnv_();
        resetPasswordCipher_();
    }
    void TearDown() override {
        resetConfEnv_();
        resetPasswordCipher_();
    }
    // nqx.conf with extra lines, and a key file of the given text and mode
    // when keys is not null.
    int configure(const std::string& extra, const char* keys = nullptr, mode_t mode = 0640) {
        std::string conf = "NQX_ENABLE_ZEB=n\nNQX_CONFDIR=" + dir_.path() +
                           "\nNQX_SERVERDIR=" + dir_.path() + "\n" + extra;
        if (keys != nullptr) {
            testutil::writeFile(dir_.file("keys"), keys);
            chmod(dir_.file("keys").c_str(), mode);
            conf += "NQX_PASSWD_KEYFILE=" + dir_.file("keys") + "\n";
        }
        testutil::writeFile(dir_.file("nqx.conf"), conf);
        resetConfEnv_();
        return readAesConf(dir_.path().c_str());
    }
    testutil::TempDir dir_;
};

const char kStandardKeys[] =
    "# the standards' test keys\n"
    "AES_KEY=000102030405060708090a0b0c0d0e0f\n"
    "AES_IV=00000000000000000000000000000000\n"
    "DES_KEY=133457799BBCDFF1\n";

TEST_F(Cipher, KnownAnswersOfTheStandards) {
    const uint8_t key[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const uint8_t plain[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                               0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    const uint8_t expect[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                                0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
    uint8_t out[16], back[16];
    aesEncryptRaw(key, plain, out);
    EXPECT_EQ(memcmp(out, expect, 16), 0);
    aesDecryptRaw(key, out, back);
    EXPECT_EQ(memcmp(back, plain, 16), 0);

    ASSERT_EQ(configure("NQX_EXEC_PASSWORD_CIPHER=des\n", kStandardKeys), 0);
    // DES: 0123456789ABCDEF under 133457799BBCDFF1 is 85E813540F0AB405,
    // written low nibble first from 0x21; the second block is all pad.
    const std::string des = take(encryptPasswordNoCheck("\x01\x23\x45\x67\x89\xab\xcd\xef"));
    ASSERT_EQ(des.size(), 32u);
    EXPECT_EQ(des.substr(0, 16), "&))/$\"%&0!+!%,&!");
    // AES-128 CBC from a zero vector over one whole block: no pad block.
    EXPECT_EQ(take(encryptPasswordAes("0123456789abcdef")), "936287<;@3=51@8>>4249:33<6<9494:");
    EXPECT_EQ(take(decryptPasswordAes("936287<;@3=51@8>>4249:33<6<9494:")), "0123456789abcdef");
}

TEST_F(Cipher, TextLengthsAndRoundTrips) {
    struct Case {
        size_t length;
        size_t aesText, desText;
    } cases[] = {{0, 0, 16},   {1, 32, 16},  {7, 32, 16}, {8, 32, 32},
                 {16, 32, 48}, {31, 64, 64}, {32, 64, 80}};
    for (const auto& c : cases) {
        std::string pw;
        for (size_t i = 0; i < c.length; i++)
            pw += static_cast<char>(0x20 + (i * 7) % 0x60);
        const std::string aes = take(encryptPasswordAes(pw.c_str()));
        const std::string des = take(encryptPassword(pw.c_str()));
        EXPECT_EQ(aes.size(), c.aesText) << c.length;
        EXPECT_EQ(des.size(), c.desText) << c.length;
        for (char ch : aes)
            EXPECT_TRUE(ch >= 0x31 && ch <= 0x40) << aes;
        for (char ch : des)
            EXPECT_TRUE(ch >= 0x21 && ch <= 0x30) << des;
        // The empty AES text is refused: nothing to decrypt.
        EXPECT_EQ(take(decryptPasswordAes(aes.c_str())), c.length == 0 ? "(null)" : pw);
        EXPECT_EQ(take(decryptPassword(des.c_str())), pw) << c.length;
    }
}

TEST_F(Cipher, RefusedTextsAndPasswords) {
    const std::string aes48(48, '1'), aes31(31, '1'), des24(24, '!'), des15(15, '!');
    for (const char* t : {"", aes48.c_str(), aes31.c_str()})
        EXPECT_EQ(decryptPasswordAes(t), nullptr) << strlen(t);
    for (const char* t : {"", des24.c_str(), des15.c_str()})
        EXPECT_EQ(decryptPassword(t), nullptr) << strlen(t);
    EXPECT_EQ(decryptPassword(nullptr), nullptr);
    for (const char* pw : {"tab\there", "high\x80", "nl\n", "\xff"}) {
        EXPECT_EQ(encryptPasswordAes(pw), nullptr) << pw;
        EXPECT_EQ(encryptPassword(pw), nullptr) << pw;
    }
    EXPECT_EQ(take(decryptPassword(take(encryptPasswordNoCheck("tab\there")).c_str())),
              "tab\there");
    // A text of the other cipher with a length both accept decrypts to
    // something else, without error.
    const std::string aes = take(encryptPasswordAes("secret"));
    EXPECT_NE(take(decryptPassword(aes.c_str())), "secret");
}

TEST_F(Cipher, SettingFromTheParameterFile) {
    struct Case {
        std::string lines;
        int aes;
    } cases[] = {
        {"NQX_EXEC_PASSWORD_CIPHER=AES128\n", 1},
        {"NQX_EXEC_PASSWORD_CIPHER=aes128\n", 1},
        {"NQX_EXEC_PASSWORD_CIPHER=des\n", 0},
        {"ZEB_EXEC_PASSWORD_CIPHER=aes128\n", 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        resetPasswordCipher_();
        ASSERT_EQ(configure(c.lines), 0) << c.lines;
        EXPECT_EQ(isAesCipher(), c.aes) << c.lines;
        const std::string text = take(encryptPassNQX("pw"));
        EXPECT_EQ(text.size(), c.aes ? 32u : 16u);
        EXPECT_EQ(take(decryptPassNQX(text.c_str())), "pw");
    }
    // Nothing switches AES off again.
    ASSERT_EQ(configure("NQX_EXEC_PASSWORD_CIPHER=aes128\n"), 0);
    ASSERT_EQ(configure("NQX_EXEC_PASSWORD_CIPHER=des\n"), 0);
    EXPECT_EQ(isAesCipher(), 1);
}

TEST_F(Cipher, KeyFileRefusals) {
    struct Case {
        const char* why;
        const char* keys;
        mode_t mode;
    } cases[] = {
        {"others may read it", kStandardKeys, 0644},
        {"the group may write it", kStandardKeys, 0660},
        {"weak DES key", "DES_KEY=0101010101010101\n", 0600},
        {"short key", "AES_KEY=0001\n", 0600},
        {"not hexadecimal", "AES_IV=zz0102030405060708090a0b0c0d0e0f\n", 0600},
        {"unknown key", "RSA_KEY=00\n", 0600},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(configure("NQX_EXEC_PASSWORD_CIPHER=aes128\n", c.keys, c.mode), -1) << c.why;
        // A refused file changes nothing.
        EXPECT_EQ(isAesCipher(), 0) << c.why;
    }
    testutil::writeFile(dir_.file("nqx.conf"),
                        "NQX_ENABLE_ZEB=n\nNQX_CONFDIR=" + dir_.path() + "\nNQX_SERVERDIR=" +
                            dir_.path() + "\nNQX_PASSWD_KEYFILE=" + dir_.file("none") + "\n");
    resetConfEnv_();
    EXPECT_EQ(readAesConf(dir_.path().c_str()), -1);
    EXPECT_EQ(readAesConf((dir_.path() + "/missing").c_str()), -1);

    // The cluster's own keys replace the built-in ones.
    const std::string before = take(encryptPassword("pw"));
    ASSERT_EQ(configure("", "DES_KEY=0123456789abcdef\n", 0600), 0);
    const std::string own = take(encryptPassword("pw"));
    EXPECT_NE(own, before);

    // A file saved with a byte-order mark gives the same keys.
    resetPasswordCipher_();
    ASSERT_EQ(configure("",
                        "\xEF\xBB\xBF"
                        "DES_KEY=0123456789abcdef\n",
                        0600),
              0);
    EXPECT_EQ(take(encryptPassword("pw")), own);
}

TEST_F(Cipher, ClientInitialiserNeedsTheEnvironment) {
    {
        testutil::EnvVar unset("NQX_ENVDIR", nullptr);
        EXPECT_EQ(initPasswordCipher(), -1);
    }
    testutil::writeFile(dir_.file("nqx.conf"), "NQX_ENABLE_ZEB=n\nNQX_CONFDIR=" + dir_.path() +
                                                   "\nNQX_SERVERDIR=" + dir_.path() +
                                                   "\nNQX_EXEC_PASSWORD_CIPHER=aes128\n");
    testutil::EnvVar env("NQX_ENVDIR", dir_.path().c_str());
    EXPECT_EQ(initPasswordCipher(), 0);
    EXPECT_EQ(isAesCipher(), 1);
}

TEST_F(Cipher, PhraseKeys) {
    const std::string shortText = take(encryptPasswordPhrase("abc", "secret"));
    const std::string longText =
        take(encryptPasswordPhrase(std::string(40, 'q').c_str(), "secret"));
    EXPECT_EQ(shortText.size(), 32u);
    EXPECT_NE(shortText, longText);
    EXPECT_NE(shortText, take(encryptPasswordAes("secret")));
    EXPECT_EQ(take(decryptPasswordPhrase("abc", shortText.c_str())), "secret");
    // "abc" repeats to the same key as "abcabc".
    EXPECT_EQ(take(decryptPasswordPhrase("abcabc", shortText.c_str())), "secret");
    EXPECT_NE(take(decryptPasswordPhrase("abd", shortText.c_str())), "secret");
    // With AES selected the phrase is ignored.
    ASSERT_EQ(configure("NQX_EXEC_PASSWORD_CIPHER=aes128\n"), 0);
    EXPECT_EQ(take(encryptPasswordPhrase("abc", "secret")), take(encryptPasswordAes("secret")));
}

TEST_F(Cipher, BlockModesChain) {
    const uint8_t key[16] = {7};
    const uint8_t iv[16] = {1, 2, 3};
    uint8_t plain[48], enc[48], dec[48];
    for (int i = 0; i < 48; i++)
        plain[i] = static_cast<uint8_t>(i * 5);
    for (int mode : {AES_MODE_ECB, AES_MODE_CBC, AES_MODE_OFB}) {
        aesContext e, d;
        ASSERT_EQ(aesInit(&e, key, 128, mode, iv), 0);
        ASSERT_EQ(aesInit(&d, key, 128, mode, iv), 0);
        EXPECT_EQ(e.rounds, 10);
        for (int b = 0; b < 3; b++)
            aesEncryptBlock(&e, plain + 16 * b, enc + 16 * b);
        for (int b = 0; b < 3; b++)
            aesDecryptBlock(&d, enc + 16 * b, dec + 16 * b);
        EXPECT_EQ(memcmp(dec, plain, 48), 0) << mode;
        uint8_t raw[16];
        aesEncryptRaw(key, plain, raw);
        EXPECT_EQ(memcmp(raw, enc, 16) == 0, mode == AES_MODE_ECB) << mode;
    }
    aesContext c;
    EXPECT_EQ(aesInitKey(&c, key, 192), -1);
    EXPECT_EQ(aesInitKey(&c, key, 128), 0);
}

TEST_F(Cipher, SealAndOpen) {
    const uint8_t key[16] = {9, 8, 7};
    for (size_t length : {0u, 1u, 15u, 16u, 17u, 40u}) {
        std::string data(length, 'd');
        const size_t size = 16 + (length / 16 + 1) * 16;
        std::string sealed(size, '\0');
        auto* out = reinterpret_cast<uint8_t*>(&sealed[0]);
        EXPECT_EQ(aesSealRandomIv(reinterpret_cast<const uint8_t*>(data.data()), length, key, out,
                                  size - 1),
                  -1);
        ASSERT_EQ(
            aesSealRandomIv(reinterpret_cast<const uint8_t*>(data.data()), length, key, out, size),
            0);
        uint8_t* plain = nullptr;
        size_t n = 99;
        ASSERT_EQ(aesOpenRandomIv(out, size, &plain, &n, key), 0) << length;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), n), data);
        free(plain);
        EXPECT_EQ(aesOpenRandomIv(out, size - 1, &plain, &n, key), -2);
        EXPECT_EQ(aesOpenRandomIv(out, 16, &plain, &n, key), -2);
    }
    // Blocks whose last byte is 0, 17, or 3 after a different byte.
    for (uint8_t last : {0, 17, 3}) {
        const uint8_t iv[16] = {4};
        uint8_t block[16];
        memset(block, 2, 16);
        block[15] = last;
        uint8_t sealed[32];
        memcpy(sealed, iv, 16);
        aesContext e;
        aesInit(&e, key, 128, AES_MODE_CBC, iv);
        aesEncryptBlock(&e, block, sealed + 16);
        uint8_t* plain = nullptr;
        size_t n = 0;
        EXPECT_EQ(aesOpenRandomIv(sealed, 32, &plain, &n, key), -2) << int(last);
    }
}

TEST(RandomBytes, CountsAndFreshness) {
    unsigned char a[32], b[32];
    EXPECT_EQ(randomBytes(a, 0), 0);
    EXPECT_EQ(randomBytes(a, 6), 6);
    EXPECT_EQ(randomBytes(a, 32), 32);
    EXPECT_EQ(randomBytes(b, 32), 32);
    EXPECT_NE(memcmp(a, b, 32), 0);
}

}  // namespace
