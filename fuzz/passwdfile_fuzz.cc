// The password file (passwd.nqxuser) as the daemon's table loads it and as
// the direct reader searches it, for a fixed name and for the name of the
// file's first record; every text found is deciphered with both ciphers.
#include <cstdlib>
#include <cstring>
#include <string>

#include "cred/aesconf.h"
#include "cred/passwdtab.h"
#include "fuzz/fuzzsupport.h"
#include "util/params.h"

namespace {

void decipher(char* text) {
    if (text == nullptr)
        return;
    free(decryptPasswordAes(text));
    free(decryptPassword(text));
    free(text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    free(nqParams[NQP_NQX_CONFDIR].value);
    nqParams[NQP_NQX_CONFDIR].value = strdup(fuzz::privateDir().c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string content(reinterpret_cast<const char*>(data), size);
    fuzz::writeFile("passwd.nqxuser", content);
    // The first record's name as a caller would type it.
    const std::string first(content.data(), size >= 64 ? strnlen(content.data(), 63) : 0);
    (void)loadPassword();
    for (const char* name : {"alice", first.c_str()}) {
        decipher(getPassFromTab(name));
        decipher(getNQXUserPass_(name));
        std::string plain;
        (void)storedPasswordOf(name, &plain);
    }
    resetPasswordTable_();
    return 0;
}
