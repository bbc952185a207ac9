// The password text cipher: the printable form in which stored passwords
// rest in "passwd.nqxuser" and travel in the password requests.  Each
// cipher byte becomes two characters, its low nibble plus a base first,
// then its high nibble plus the base; this is not hexadecimal.
//
//   AES-128 CBC: 16-byte blocks, base 0x31, 32 characters per block,
//                ceil(n / 16) blocks (none for the empty password).
//   DES ECB:     8-byte blocks, base 0x21, 16 characters per block,
//                n / 8 + 1 blocks (always at least one pad byte).
//
// The last block is filled up with the pad byte 0x1C; a decrypted text ends
// at the first 0x1C.  Plain passwords hold characters 0x20 to 0x7F only.
//
// The keys and the chaining vector are the cluster's: every daemon and
// every client must use the same ones.  They have built-in defaults and are
// replaced by the cipher-key file that the parameter NQX_PASSWD_KEYFILE
// names (lines AES_KEY=<32 hex>, AES_IV=<32 hex>, DES_KEY=<16 hex>; '#'
// starts a comment).  The file must be owned by root and not readable by
// others: only root and the administrators' group may read it, so a client
// that registers or shows a password (changePipePassword,
// getSessionPassword) must run as root or in that group.
//
// Thread-safety: the setting is made once (daemon start-up or the client
// initialiser) before other threads start; afterwards every operation keeps
// its key schedules per call and may run in any thread.  None of them logs
// or sets nqerrno, except readAesConf and initPasswordCipher.
#pragma once

#include <cstddef>
#include <cstdint>

/* The cluster's setting. */
// Reads NQX_ENABLE_ZEB, NQX_EXEC_PASSWORD_CIPHER, ZEB_EXEC_PASSWORD_CIPHER
// and NQX_PASSWD_KEYFILE from the parameter file of confDir: AES is
// selected when the cipher key in force ("aes128" in any case) asks for it,
// and the key file, when named, replaces the built-in keys.  0, or -1 when
// the parameter file or the key file cannot be read, the key file is open
// to others or malformed, or its DES key is weak (all logged).
int readAesConf(const char* confDir);
// The client form: the directory from the environment variable NQX_ENVDIR.
// -1 when it is unset or readAesConf fails, else 0.
int initPasswordCipher();
// 1 while the keys are the built-in ones (no key file was read).
int builtInCipherKeys();
// 1 when AES is selected, else 0 (DES).
int isAesCipher();
// Tests only: DES, the built-in keys.
void resetPasswordCipher_();

/* Texts: every result is a new NUL-terminated string the caller frees. */
// Null when the password holds a character outside 0x20..0x7F.
char* encryptPasswordAes(const char* password);
// Null when the text is empty, its length is not a multiple of 32, or
// memory runs out.
char* decryptPasswordAes(const char* text);
// As above with DES (text lengths a multiple of 16).
char* encryptPassword(const char* password);
char* decryptPassword(const char* text);
// The DES encryption without the character check.
char* encryptPasswordNoCheck(const char* password);
// The pair of the selected cipher.
char* encryptPassNQX(const char* password);
char* decryptPassNQX(const char* text);
// With AES selected the fixed-key pair (the phrase is ignored); otherwise
// AES-128 CBC from the fixed vector under a key made from the phrase: a
// short phrase repeats to 16 bytes, a long one gives key byte j the
// truncated mean of the characters at j, j + 16, j + 32, ...
char* encryptPasswordPhrase(const char* phrase, const char* password);
char* decryptPasswordPhrase(const char* phrase, const char* text);

/* AES-128 blocks. */
enum { AES_MODE_ECB = 0, AES_MODE_CBC = 1, AES_MODE_OFB = 2 };
struct aesContext {
    uint8_t encKey[176];  // expanded encryption schedule
    uint8_t decKey[176];  // expanded decryption schedule
    int rounds;           // 10
    uint8_t chain[16];    // the chaining value
    int mode;             // AES_MODE_*
};
// Stores mode and vector (null: zeros), then expands the key.  -1 for keys
// longer than 128 bits, else 0.
int aesInit(aesContext* ctx, const uint8_t* key, int keyBits, int mode, const uint8_t* iv);
// Expands the key only (mode ECB).  -1 for keys longer than 128 bits.
int aesInitKey(aesContext* ctx, const uint8_t* key, int keyBits);
// One 16-byte block in the context's mode; the chaining value advances.
void aesEncryptBlock(aesContext* ctx, const uint8_t in[16], uint8_t out[16]);
void aesDecryptBlock(aesContext* ctx, const uint8_t in[16], uint8_t out[16]);
// One block under a 16-byte key, no chaining.
void aesEncryptRaw(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]);
void aesDecryptRaw(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]);

/* Sealing with a random vector and block padding (n bytes of value n). */
// out receives the vector and the padded cipher text: 16 + (length / 16 +
// 1) * 16 bytes.  0, or -1 when outSize is too small.
int aesSealRandomIv(const uint8_t* data, size_t length, const uint8_t key[16], uint8_t* out,
                    size_t outSize);
// *out is a new buffer (caller frees) holding *outLength plain bytes.  0;
// -2 when the size is not a whole number of blocks of at least two or the
// padding is wrong; -1 when memory runs out.
int aesOpenRandomIv(const uint8_t* sealed, size_t size, uint8_t** out, size_t* outLength,
                    const uint8_t key[16]);
