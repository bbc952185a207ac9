// Base64 and "\u" escapes.
#include "util/encoding.h"

#include <cstring>

const char base64Alphabet_[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

namespace {

int sixBits(char c) {
    const char* p = c != '\0' ? strchr(base64Alphabet_, c) : nullptr;
    return p != nullptr ? static_cast<int>(p - base64Alphabet_) : -1;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

int base64Encode_(const unsigned char* bytes, int length, char* out, int outSize) {
    if (out == nullptr || outSize < 1 || length < 0 || (bytes == nullptr && length > 0))
        return -1;
    int used = 0;
    for (int i = 0; i < length; i += 3) {
        if (outSize - used < 6)
            return -1;
        int n = length - i < 3 ? length - i : 3;
        unsigned b0 = bytes[i], b1 = n > 1 ? bytes[i + 1] : 0, b2 = n > 2 ? bytes[i + 2] : 0;
        out[used++] = base64Alphabet_[b0 >> 2];
        out[used++] = base64Alphabet_[((b0 & 3) << 4) | (b1 >> 4)];
        out[used++] = n > 1 ? base64Alphabet_[((b1 & 15) << 2) | (b2 >> 6)] : '=';
        out[used++] = n > 2 ? base64Alphabet_[b2 & 63] : '=';
    }
    out[used] = '\0';
    return used + 1;
}

int base64Decode_(const char* text, unsigned char* out, int outSize) {
    if (text == nullptr)
        return -1;
    int count = 0;
    int group[4];
    int have = 0;
    const char* p = text;
    for (; *p != '\0'; p++) {
        if (isBlank(*p))
            continue;
        if (*p == '=')
            break;
        int v = sixBits(*p);
        if (v < 0)
            return -1;
        group[have++] = v;
        if (have < 4)
            continue;
        if (out != nullptr && outSize - count < 3)
            return -1;
        if (out != nullptr) {
            out[count] = static_cast<unsigned char>((group[0] << 2) | (group[1] >> 4));
            out[count + 1] = static_cast<unsigned char>(((group[1] & 15) << 4) | (group[2] >> 2));
            out[count + 2] = static_cast<unsigned char>(((group[2] & 3) << 6) | group[3]);
        }
        count += 3;
        have = 0;
    }
    if (*p != '=')
        return have == 0 ? count : -1;  // a group cut short
    // Padding: after two characters "==", after three "=", then only blanks.
    if (have < 2)
        return -1;
    int need = 4 - have;
    for (; *p != '\0'; p++) {
        if (isBlank(*p))
            continue;
        if (*p != '=' || need == 0)
            return -1;
        need--;
    }
    if (need != 0)
        return -1;
    int extra = have - 1;
    if (out != nullptr) {
        if (outSize - count < extra)
            return -1;
        out[count] = static_cast<unsigned char>((group[0] << 2) | (group[1] >> 4));
        if (extra == 2)
            out[count + 1] = static_cast<unsigned char>(((group[1] & 15) << 4) | (group[2] >> 2));
    }
    return count + extra;
}

void decodeUnicodeEscapes_(char* text) {
    if (text == nullptr || strstr(text, "\\u") == nullptr)
        return;
    char* out = text;
    for (const char* in = text; *in != '\0';) {
        int d[4];
        bool escape = in[0] == '\\' && in[1] == 'u';
        for (int i = 0; escape && i < 4; i++)
            escape = (d[i] = hexDigit(in[2 + i])) >= 0;
        if (!escape) {
            *out++ = *in++;
            continue;
        }
        unsigned cp = static_cast<unsigned>((d[0] << 12) | (d[1] << 8) | (d[2] << 4) | d[3]);
        if (cp >= 1 && cp <= 127) {
            *out++ = static_cast<char>(cp);
        } else if (cp <= 2047) {
            *out++ = static_cast<char>(0xC0 | (cp >> 6));
            *out++ = static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            *out++ = static_cast<char>(0xE0 | (cp >> 12));
            *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *out++ = static_cast<char>(0x80 | (cp & 0x3F));
        }
        in += 6;
    }
    *out = '\0';
}
