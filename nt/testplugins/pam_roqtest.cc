// A PAM module for the tests: the password is right when it equals the
// "pass=" argument; the account check refuses users named by "expired="
// with PAM_NEW_AUTHTOK_REQD; "delay=" asks PAM for that many microseconds
// of delay after a failure, as real modules do.
#include <security/pam_ext.h>
#include <security/pam_modules.h>

#include <cstdlib>
#include <cstring>

namespace {
const char* argValue(int argc, const char** argv, const char* key) {
    size_t n = strlen(key);
    for (int i = 0; i < argc; i++)
        if (strncmp(argv[i], key, n) == 0)
            return argv[i] + n;
    return nullptr;
}
}  // namespace

extern "C" {

PAM_EXTERN int pam_sm_authenticate(pam_handle_t* pamh, int, int argc, const char** argv) {
    const char* expected = argValue(argc, argv, "pass=");
    if (const char* delay = argValue(argc, argv, "delay="))
        pam_fail_delay(pamh, static_cast<unsigned>(strtoul(delay, nullptr, 10)));
    const char* given = nullptr;
    if (pam_get_authtok(pamh, PAM_AUTHTOK, &given, nullptr) != PAM_SUCCESS || given == nullptr)
        return PAM_AUTH_ERR;
    return expected != nullptr && strcmp(given, expected) == 0 ? PAM_SUCCESS : PAM_AUTH_ERR;
}

PAM_EXTERN int pam_sm_setcred(pam_handle_t*, int, int, const char**) {
    return PAM_SUCCESS;
}

PAM_EXTERN int pam_sm_acct_mgmt(pam_handle_t* pamh, int, int argc, const char** argv) {
    const char* expired = argValue(argc, argv, "expired=");
    const char* user = nullptr;
    if (pam_get_user(pamh, &user, nullptr) != PAM_SUCCESS || user == nullptr)
        return PAM_USER_UNKNOWN;
    return expired != nullptr && strcmp(user, expired) == 0 ? PAM_NEW_AUTHTOK_REQD : PAM_SUCCESS;
}

}  // extern "C"
