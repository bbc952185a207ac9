// The digest text against the standard's test vectors, including the
// lengths around the block boundary where the padding needs an extra block.
#include "cred/sha1digest.h"

#include <gtest/gtest.h>

#include <string>

TEST(ShaDigest, KnownDigests) {
    struct Case {
        std::string text;
        const char* digest;
    } cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
        {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(shaDigest(c.text.data(), static_cast<int>(c.text.size())), c.digest)
            << c.text.size();
}

TEST(ShaDigest, NullOrNegativeIsEmptyAndBufferIsShared) {
    const char* first = shaDigest(nullptr, 5);
    EXPECT_STREQ(first, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_STREQ(shaDigest("abc", -1), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    shaDigest("abc", 3);
    EXPECT_STREQ(first, "a9993e364706816aba3e25717850c26c9cd0d89d");
}
