// SHA-1 digest text over nettle's SHA-1.
#include "cred/sha1digest.h"

#include <nettle/sha1.h>
#include <sys/random.h>

#include <cerrno>

#include <cstdio>

namespace {
char digestText[2 * SHA1_DIGEST_SIZE + 1];
}

char* shaDigest(const char* text, int length) {
    sha1_ctx ctx;
    sha1_init(&ctx);
    if (text != nullptr && length > 0)
        sha1_update(&ctx, static_cast<size_t>(length), reinterpret_cast<const uint8_t*>(text));
    uint8_t digest[SHA1_DIGEST_SIZE];
    sha1_digest(&ctx, sizeof digest, digest);
    for (int i = 0; i < SHA1_DIGEST_SIZE; i++)
        snprintf(digestText + 2 * i, 3, "%02x", digest[i]);
    return digestText;
}

int randomBytes(void* buffer, int count) {
    auto* out = static_cast<unsigned char*>(buffer);
    int done = 0;
    while (buffer != nullptr && done < count) {
        const ssize_t got = getrandom(out + done, static_cast<size_t>(count - done), 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        done += static_cast<int>(got);
    }
    return done;
}
