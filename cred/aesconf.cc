// The password text cipher over nettle's AES-128 and DES.  Only the text
// form, the pad byte, the chaining and the key handling are ours; the
// block transforms are the library's.
#include "cred/aesconf.h"

#include <fcntl.h>
#include <nettle/aes.h>
#include <nettle/des.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cred/sha1digest.h"
#include "msg/initenv.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/paramfile.h"
#include "util/params.h"

namespace {

const uint8_t kPad = 0x1C;
const char kAesBase = 0x31;
const char kDesBase = 0x21;

// Built-in defaults, the same in every process; a cluster that wants its
// own names a key file.
const uint8_t kDefaultAesKey[16] = {0x5e, 0x2a, 0x91, 0x0c, 0x7b, 0xd4, 0x38, 0xe6,
                                    0x13, 0xaf, 0x62, 0xc9, 0x4d, 0x85, 0xf0, 0x27};
const uint8_t kDefaultAesIv[16] = {0xa3, 0x1f, 0x6e, 0x58, 0xc2, 0x09, 0xb7, 0x44,
                                   0x9d, 0x30, 0xe1, 0x7a, 0x26, 0xfb, 0x85, 0x5c};
const uint8_t kDefaultDesKey[8] = {0x3b, 0xc4, 0x7d, 0x19, 0xa6, 0x52, 0xe8, 0x0f};

struct cipherState {
    bool aes = false;
    bool fromFile = false;  // keys of a key file, not the built-in ones
    uint8_t aesKey[16];
    uint8_t aesIv[16];
    uint8_t desKey[8];
    cipherState() { reset(); }
    void reset() {
        aes = false;
        fromFile = false;
        memcpy(aesKey, kDefaultAesKey, 16);
        memcpy(aesIv, kDefaultAesIv, 16);
        memcpy(desKey, kDefaultDesKey, 8);
    }
};
cipherState gCipher;

bool printable(const char* p) {
    for (; *p; p++) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c > 0x7F)
            return false;
    }
    return true;
}

void putByte(uint8_t b, char base, char* out) {
    out[0] = static_cast<char>(base + (b & 0x0F));
    out[1] = static_cast<char>(base + (b >> 4));
}

uint8_t getByte(const char* in, char base) {
    const auto lo = static_cast<uint8_t>(in[0] - base);
    const auto hi = static_cast<uint8_t>(in[1] - base);
    return static_cast<uint8_t>((lo & 0x0F) | (hi << 4));
}

// AES-128 CBC from iv over the padded password, in text form.
char* aesText(const uint8_t key[16], const uint8_t iv[16], const char* password) {
    const size_t n = strlen(password);
    const size_t blocks = (n + 15) / 16;
    char* text = static_cast<char*>(malloc(blocks * 32 + 1));
    if (text == nullptr)
        return nullptr;
    aes128_ctx ctx;
    aes128_set_encrypt_key(&ctx, key);
    uint8_t chain[16];
    memcpy(chain, iv, 16);
    for (size_t b = 0; b < blocks; b++) {
        uint8_t block[16];
        memset(block, kPad, 16);
        const size_t take = n - b * 16 < 16 ? n - b * 16 : 16;
        memcpy(block, password + b * 16, take);
        for (int i = 0; i < 16; i++)
            block[i] ^= chain[i];
        aes128_encrypt(&ctx, 16, chain, block);
        for (int i = 0; i < 16; i++)
            putByte(chain[i], kAesBase, text + b * 32 + 2 * i);
    }
    text[blocks * 32] = '\0';
    return text;
}

// Ends the plain text at the first pad byte.
char* endAtPad(char* plain, size_t length) {
    plain[length] = '\0';
    char* pad = static_cast<char*>(memchr(plain, kPad, length));
    if (pad != nullptr)
        *pad = '\0';
    return plain;
}

char* aesPlain(const uint8_t key[16], const uint8_t iv[16], const char* text) {
    const size_t len = text != nullptr ? strlen(text) : 0;
    if (len == 0 || len % 32 != 0)
        return nullptr;
    const size_t n = len / 2;
    char* plain = static_cast<char*>(malloc(n + 1));
    if (plain == nullptr)
        return nullptr;
    aes128_ctx ctx;
    aes128_set_decrypt_key(&ctx, key);
    uint8_t chain[16];
    memcpy(chain, iv, 16);
    for (size_t b = 0; b < n / 16; b++) {
        uint8_t in[16], out[16];
        for (int i = 0; i < 16; i++)
            in[i] = getByte(text + b * 32 + 2 * i, kAesBase);
        aes128_decrypt(&ctx, 16, out, in);
        for (int i = 0; i < 16; i++)
            plain[b * 16 + i] = static_cast<char>(out[i] ^ chain[i]);
        memcpy(chain, in, 16);
    }
    return endAtPad(plain, n);
}

// The keys are checked when they are read, so a weak key never gets here.
void desSchedule(des_ctx* ctx) {
    des_set_key(ctx, gCipher.desKey);
}

char* desText(const char* password) {
    const size_t n = strlen(password);
    const size_t blocks = n / 8 + 1;
    char* text = static_cast<char*>(malloc(blocks * 16 + 1));
    if (text == nullptr)
        return nullptr;
    des_ctx ctx;
    desSchedule(&ctx);
    for (size_t b = 0; b < blocks; b++) {
        uint8_t block[8], out[8];
        memset(block, kPad, 8);
        const size_t take = n - b * 8 < 8 ? n - b * 8 : 8;
        memcpy(block, password + b * 8, take);
        des_encrypt(&ctx, 8, out, block);
        for (int i = 0; i < 8; i++)
            putByte(out[i], kDesBase, text + b * 16 + 2 * i);
    }
    text[blocks * 16] = '\0';
    return text;
}

// Key bytes from a phrase: repeated when short, averaged column-wise when
// longer than a key.
void phraseKey(const char* phrase, uint8_t key[16]) {
    const size_t n = phrase != nullptr ? strlen(phrase) : 0;
    if (n == 0) {
        memcpy(key, gCipher.aesKey, 16);
        return;
    }
    for (size_t j = 0; j < 16; j++) {
        if (n <= 16) {
            key[j] = static_cast<uint8_t>(phrase[j % n]);
            continue;
        }
        unsigned sum = 0, count = 0;
        for (size_t i = j; i < n; i += 16, count++)
            sum += static_cast<unsigned char>(phrase[i]);
        key[j] = static_cast<uint8_t>(sum / count);
    }
}

bool hexBytes(const std::string& hex, uint8_t* out, size_t n) {
    if (hex.size() != 2 * n)
        return false;
    for (size_t i = 0; i < n; i++) {
        const std::string pair = hex.substr(2 * i, 2);
        if (!isxdigit(static_cast<unsigned char>(pair[0])) ||
            !isxdigit(static_cast<unsigned char>(pair[1])))
            return false;
        out[i] = static_cast<uint8_t>(strtoul(pair.c_str(), nullptr, 16));
    }
    return true;
}

std::string trim(const std::string& s) {
    const size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos)
        return "";
    const size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

// Reads the cluster's keys from path into state; logs and fails on a file
// others may read, a bad line or a weak DES key, naming the file, the
// setting that names it and what to mend.
int readKeyFile(const char* path, cipherState* state) {
    static const char fname[] = "readAesConf";
    static const char setting[] = "NQX_PASSWD_KEYFILE";
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        nq_logmsg(LOG_ERR, "%s: cannot open the cipher-key file <%s> (%s): %m%s", fname, path,
                  setting, errno == ELOOP ? " (a symbolic link is not taken)" : "");
        return -1;
    }
    struct stat st;
    std::string wrong;
    char why[160];
    if (fstat(fd, &st) != 0) {
        wrong = strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        wrong = S_ISDIR(st.st_mode) ? "it is a directory" : "it is not a regular file";
    } else if (st.st_uid != 0 && st.st_uid != geteuid()) {
        snprintf(why, sizeof why, "it belongs to uid %ld, not to root",
                 static_cast<long>(st.st_uid));
        wrong = why;
    } else if ((st.st_mode & (S_IRWXO | S_IWGRP)) != 0) {
        snprintf(why, sizeof why,
                 "its mode is %04o: others may not use it and its group may not write it "
                 "(chmod 600)",
                 static_cast<unsigned>(st.st_mode & 07777));
        wrong = why;
    }
    if (!wrong.empty()) {
        nq_logmsg(LOG_ERR, "%s: the cipher-key file <%s> (%s) cannot be used: %s", fname, path,
                  setting, wrong.c_str());
        close(fd);
        return -1;
    }
    std::string content;
    char buf[4096];
    ssize_t got;
    while ((got = read(fd, buf, sizeof buf)) > 0 && content.size() < 65536)
        content.append(buf, static_cast<size_t>(got));
    close(fd);
    if (got < 0) {
        nq_logmsg(LOG_ERR, "%s: cannot read the cipher-key file <%s> (%s): %m", fname, path,
                  setting);
        return -1;
    }
    // A file saved by an editor as UTF-8 "with signature" begins with the
    // byte-order mark, which no key name includes.
    size_t start = content.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    int lineNo = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos)
            end = content.size();
        std::string line = content.substr(start, end - start);
        start = end + 1;
        lineNo++;
        const size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.resize(hash);
        line = trim(line);
        if (line.empty())
            continue;
        const size_t eq = line.find('=');
        const std::string key = eq == std::string::npos ? line : trim(line.substr(0, eq));
        const std::string value = eq == std::string::npos ? "" : trim(line.substr(eq + 1));
        size_t bytes = 0;
        uint8_t* into = nullptr;
        if (key == "AES_KEY") {
            bytes = 16;
            into = state->aesKey;
        } else if (key == "AES_IV") {
            bytes = 16;
            into = state->aesIv;
        } else if (key == "DES_KEY") {
            bytes = 8;
            into = state->desKey;
        }
        if (into == nullptr) {
            nq_logmsg(LOG_ERR,
                      "%s: bad line %d in the cipher-key file <%s>: <%s> is none of AES_KEY, "
                      "AES_IV and DES_KEY",
                      fname, lineNo, path, key.c_str());
            return -1;
        }
        if (!hexBytes(value, into, bytes)) {
            nq_logmsg(LOG_ERR,
                      "%s: bad line %d in the cipher-key file <%s>: %s must be %zu hexadecimal "
                      "digits",
                      fname, lineNo, path, key.c_str(), 2 * bytes);
            return -1;
        }
    }
    des_ctx ctx;
    if (des_set_key(&ctx, state->desKey) == 0) {
        nq_logmsg(LOG_ERR,
                  "%s: the DES key of the cipher-key file <%s> is weak: write another DES_KEY of "
                  "16 hexadecimal digits there (random ones, not a repeated pattern such as "
                  "0101010101010101)",
                  fname, path);
        return -1;
    }
    return 0;
}

enum { AC_ENABLE_ZEB, AC_NQX_CIPHER, AC_ZEB_CIPHER, AC_KEYFILE, AC_ROWS };

}  // namespace

int readAesConf(const char* confDir) {
    configParam table[AC_ROWS + 1] = {{"NQX_ENABLE_ZEB", nullptr},
                                      {"NQX_EXEC_PASSWORD_CIPHER", nullptr},
                                      {"ZEB_EXEC_PASSWORD_CIPHER", nullptr},
                                      {"NQX_PASSWD_KEYFILE", nullptr},
                                      {nullptr, nullptr}};
    struct freeRows {
        configParam* t;
        ~freeRows() {
            for (int i = 0; i < AC_ROWS; i++)
                free(t[i].value);
        }
    } release{table};
    if (initenv_(table, confDir) < 0) {
        // Which file and why: a bare failure leaves the operator guessing.
        const int err = nqerrno;
        const int sysErr = errno;
        std::string path;
        if (getNqxConfPath_(confDir, &path) != 0)
            path = std::string(confDir != nullptr ? confDir : "") + "/nqx.conf";
        nqerrno = err;
        errno = sysErr;
        nq_logmsg(LOG_ERR,
                  "readAesConf: the parameter file %s cannot be read for the cipher settings "
                  "(NQX_EXEC_PASSWORD_CIPHER, NQX_PASSWD_KEYFILE): %M",
                  path.c_str());
        nqerrno = err;
        return -1;
    }
    cipherState next = gCipher;
    const char* keyFile = table[AC_KEYFILE].value;
    if (keyFile != nullptr && *keyFile != '\0') {
        if (readKeyFile(keyFile, &next) != 0)
            return -1;
        next.fromFile = true;
    }
    const char* enable = table[AC_ENABLE_ZEB].value;
    const char* cipher = enable != nullptr && strcasecmp(enable, "y") == 0
                             ? table[AC_ZEB_CIPHER].value
                             : table[AC_NQX_CIPHER].value;
    if (cipher != nullptr && strcasecmp(cipher, "aes128") == 0)
        next.aes = true;
    gCipher = next;
    return 0;
}

int builtInCipherKeys() {
    return gCipher.fromFile ? 0 : 1;
}

int initPasswordCipher() {
    const char* dir = getenv("NQX_ENVDIR");
    if (dir == nullptr || readAesConf(dir) != 0)
        return -1;
    return 0;
}

int isAesCipher() {
    return gCipher.aes ? 1 : 0;
}

void resetPasswordCipher_() {
    gCipher.reset();
}

char* encryptPasswordAes(const char* password) {
    if (password == nullptr || !printable(password))
        return nullptr;
    return aesText(gCipher.aesKey, gCipher.aesIv, password);
}

char* decryptPasswordAes(const char* text) {
    return aesPlain(gCipher.aesKey, gCipher.aesIv, text);
}

char* encryptPassword(const char* password) {
    if (password == nullptr || !printable(password))
        return nullptr;
    return desText(password);
}

char* encryptPasswordNoCheck(const char* password) {
    return password != nullptr ? desText(password) : nullptr;
}

char* decryptPassword(const char* text) {
    const size_t len = text != nullptr ? strlen(text) : 0;
    if (len == 0 || len % 16 != 0)
        return nullptr;
    const size_t n = len / 2;
    char* plain = static_cast<char*>(malloc(n + 1));
    if (plain == nullptr)
        return nullptr;
    des_ctx ctx;
    desSchedule(&ctx);
    for (size_t b = 0; b < n / 8; b++) {
        uint8_t in[8];
        for (int i = 0; i < 8; i++)
            in[i] = getByte(text + b * 16 + 2 * i, kDesBase);
        des_decrypt(&ctx, 8, reinterpret_cast<uint8_t*>(plain + b * 8), in);
    }
    return endAtPad(plain, n);
}

char* encryptPassNQX(const char* password) {
    return isAesCipher() ? encryptPasswordAes(password) : encryptPassword(password);
}

char* decryptPassNQX(const char* text) {
    return isAesCipher() ? decryptPasswordAes(text) : decryptPassword(text);
}

char* encryptPasswordPhrase(const char* phrase, const char* password) {
    if (isAesCipher())
        return encryptPasswordAes(password);
    if (password == nullptr || !printable(password))
        return nullptr;
    uint8_t key[16];
    phraseKey(phrase, key);
    return aesText(key, gCipher.aesIv, password);
}

char* decryptPasswordPhrase(const char* phrase, const char* text) {
    if (isAesCipher())
        return decryptPasswordAes(text);
    uint8_t key[16];
    phraseKey(phrase, key);
    return aesPlain(key, gCipher.aesIv, text);
}

int aesInitKey(aesContext* ctx, const uint8_t* key, int keyBits) {
    return aesInit(ctx, key, keyBits, AES_MODE_ECB, nullptr);
}

int aesInit(aesContext* ctx, const uint8_t* key, int keyBits, int mode, const uint8_t* iv) {
    if (keyBits > 128)
        return -1;
    memset(ctx, 0, sizeof *ctx);
    ctx->mode = mode;
    ctx->rounds = keyBits / 32 + 6;
    if (iv != nullptr)
        memcpy(ctx->chain, iv, 16);
    uint8_t full[16] = {0};
    memcpy(full, key, static_cast<size_t>(keyBits / 8));
    static_assert(sizeof(aes128_ctx) <= sizeof ctx->encKey, "schedule space");
    aes128_ctx enc, dec;
    aes128_set_encrypt_key(&enc, full);
    aes128_invert_key(&dec, &enc);
    memcpy(ctx->encKey, &enc, sizeof enc);
    memcpy(ctx->decKey, &dec, sizeof dec);
    return 0;
}

void aesEncryptBlock(aesContext* ctx, const uint8_t in[16], uint8_t out[16]) {
    aes128_ctx enc;
    memcpy(&enc, ctx->encKey, sizeof enc);
    uint8_t block[16];
    switch (ctx->mode) {
        case AES_MODE_CBC:
            for (int i = 0; i < 16; i++)
                block[i] = in[i] ^ ctx->chain[i];
            aes128_encrypt(&enc, 16, ctx->chain, block);
            memcpy(out, ctx->chain, 16);
            break;
        case AES_MODE_OFB:
            aes128_encrypt(&enc, 16, block, ctx->chain);
            memcpy(ctx->chain, block, 16);
            for (int i = 0; i < 16; i++)
                out[i] = in[i] ^ block[i];
            break;
        default:
            aes128_encrypt(&enc, 16, out, in);
    }
}

void aesDecryptBlock(aesContext* ctx, const uint8_t in[16], uint8_t out[16]) {
    if (ctx->mode == AES_MODE_OFB) {
        aesEncryptBlock(ctx, in, out);
        return;
    }
    aes128_ctx dec;
    memcpy(&dec, ctx->decKey, sizeof dec);
    uint8_t block[16], saved[16];
    memcpy(saved, in, 16);
    aes128_decrypt(&dec, 16, block, in);
    if (ctx->mode == AES_MODE_CBC) {
        for (int i = 0; i < 16; i++)
            out[i] = block[i] ^ ctx->chain[i];
        memcpy(ctx->chain, saved, 16);
    } else {
        memcpy(out, block, 16);
    }
}

void aesEncryptRaw(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]) {
    aes128_ctx ctx;
    aes128_set_encrypt_key(&ctx, key);
    aes128_encrypt(&ctx, 16, out, in);
}

void aesDecryptRaw(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]) {
    aes128_ctx ctx;
    aes128_set_decrypt_key(&ctx, key);
    aes128_decrypt(&ctx, 16, out, in);
}

int aesSealRandomIv(const uint8_t* data, size_t length, const uint8_t key[16], uint8_t* out,
                    size_t outSize) {
    const size_t padded = (length / 16 + 1) * 16;
    if (out == nullptr || outSize < 16 + padded || (data == nullptr && length > 0))
        return -1;
    uint8_t iv[16];
    if (randomBytes(iv, 16) != 16)
        return -1;
    memcpy(out, iv, 16);
    aesContext ctx;
    aesInit(&ctx, key, 128, AES_MODE_CBC, iv);
    const auto pad = static_cast<uint8_t>(padded - length);
    for (size_t off = 0; off < padded; off += 16) {
        uint8_t block[16];
        for (size_t i = 0; i < 16; i++)
            block[i] = off + i < length ? data[off + i] : pad;
        aesEncryptBlock(&ctx, block, out + 16 + off);
    }
    return 0;
}

int aesOpenRandomIv(const uint8_t* sealed, size_t size, uint8_t** out, size_t* outLength,
                    const uint8_t key[16]) {
    if (sealed == nullptr || size % 16 != 0 || size < 32)
        return -2;
    const size_t n = size - 16;
    auto* plain = static_cast<uint8_t*>(malloc(n));
    if (plain == nullptr)
        return -1;
    aesContext ctx;
    aesInit(&ctx, key, 128, AES_MODE_CBC, sealed);
    for (size_t off = 0; off < n; off += 16)
        aesDecryptBlock(&ctx, sealed + 16 + off, plain + off);
    const uint8_t pad = plain[n - 1];
    bool ok = pad >= 1 && pad <= 16;
    for (size_t i = 0; ok && i < pad; i++)
        ok = plain[n - 1 - i] == pad;
    if (!ok) {
        free(plain);
        return -2;
    }
    *out = plain;
    *outLength = n - pad;
    return 0;
}
