// The cluster's cipher-key file (the one NQX_PASSWD_KEYFILE names) as
// readAesConf reads it; keys that were taken must encipher and decipher a
// password back to itself with both ciphers.
#include <cstdlib>
#include <cstring>
#include <string>

#include "cred/aesconf.h"
#include "fuzz/fuzzsupport.h"
#include "util/params.h"

namespace {

// encrypt then decrypt gives the password back.
void roundTrip(char* (*encrypt)(const char*), char* (*decrypt)(const char*)) {
    static const char password[] = "Secret of 19 chars!";
    char* text = encrypt(password);
    if (text == nullptr)
        abort();
    char* plain = decrypt(text);
    if (plain == nullptr || strcmp(plain, password) != 0)
        abort();
    free(plain);
    free(text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string& dir = fuzz::privateDir();
    fuzz::writeFile("nqx.conf", "NQX_ENABLE_ZEB=n\nNQX_CONFDIR=" + dir + "\nNQX_SERVERDIR=" + dir +
                                    "\nNQX_EXEC_PASSWORD_CIPHER=aes128\nNQX_PASSWD_KEYFILE=" + dir +
                                    "/nqx.keys\n");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::writeFile("nqx.keys", std::string(reinterpret_cast<const char*>(data), size));
    if (readAesConf(fuzz::privateDir().c_str()) == 0) {
        if (!isAesCipher())
            abort();
        roundTrip(encryptPasswordAes, decryptPasswordAes);
        roundTrip(encryptPassword, decryptPassword);
    }
    resetPasswordCipher_();
    resetConfEnv_();
    return 0;
}
