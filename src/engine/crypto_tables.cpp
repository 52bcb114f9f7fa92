/*
 * Holds the constant tables of ciphers, algorithms, key-derivation functions and mode names, and
 * finds an entry by position: identifier n sits at index n - 1, so each table must stay in
 * identifier order with no gaps. Every getter goes through one of the three look-ups and turns an
 * out-of-range identifier into nullptr, 0, false or "(Unknown)", so callers may pass any int. An
 * algorithm's key and block sizes are worked out from its cipher list on each call, and the last
 * two functions translate engine identifiers into libgcrypt's.
 */
#include "engine/crypto_tables.h"

#include <gcrypt.h>

namespace tessera {
namespace {

// Indexed by CipherId - 1; the numbers are block size and key size in bytes.
constexpr CipherInfo kCiphers[kCipherCount] = {
    {CIPHER_AES, "AES", 16, 32},
    {CIPHER_SERPENT, "Serpent", 16, 32},
    {CIPHER_TWOFISH, "Twofish", 16, 32},
    {CIPHER_BLOWFISH, "Blowfish", 8, 56},
    {CIPHER_CAST5, "CAST5", 8, 16},
    {CIPHER_TRIPLE_DES, "Triple DES", 8, 24},
};

// Entries the initializer leaves out of ciphers and modes are zero, which ends each list; entry 4,
// for example, holds ciphers {Twofish, AES, 0}, so Twofish is applied first.
constexpr AlgorithmInfo kAlgorithms[kAlgorithmCount] = {
    {1, "AES", {CIPHER_AES}, {MODE_XTS, MODE_LRW, MODE_CBC}, true},
    {2, "Serpent", {CIPHER_SERPENT}, {MODE_XTS, MODE_LRW, MODE_CBC}, true},
    {3, "Twofish", {CIPHER_TWOFISH}, {MODE_XTS, MODE_LRW, MODE_CBC}, true},
    {4, "AES-Twofish", {CIPHER_TWOFISH, CIPHER_AES}, {MODE_XTS, MODE_LRW, MODE_OUTER_CBC}, true},
    {5, "AES-Twofish-Serpent", {CIPHER_SERPENT, CIPHER_TWOFISH, CIPHER_AES},
     {MODE_XTS, MODE_LRW, MODE_OUTER_CBC}, true},
    {6, "Serpent-AES", {CIPHER_AES, CIPHER_SERPENT}, {MODE_XTS, MODE_LRW, MODE_OUTER_CBC}, true},
    {7, "Serpent-Twofish-AES", {CIPHER_AES, CIPHER_TWOFISH, CIPHER_SERPENT},
     {MODE_XTS, MODE_LRW, MODE_OUTER_CBC}, true},
    {8, "Twofish-Serpent", {CIPHER_SERPENT, CIPHER_TWOFISH}, {MODE_XTS, MODE_LRW, MODE_OUTER_CBC},
     true},
    {9, "Blowfish", {CIPHER_BLOWFISH}, {MODE_LRW, MODE_CBC}, false},
    {10, "CAST5", {CIPHER_CAST5}, {MODE_LRW, MODE_CBC}, false},
    {11, "Triple DES", {CIPHER_TRIPLE_DES}, {MODE_LRW, MODE_CBC}, false},
    {12, "AES-Blowfish", {CIPHER_BLOWFISH, CIPHER_AES}, {MODE_INNER_CBC}, false},
    {13, "AES-Blowfish-Serpent", {CIPHER_SERPENT, CIPHER_BLOWFISH, CIPHER_AES}, {MODE_INNER_CBC},
     false},
};

// Fields in order: id, stored name, hash name, hash block size, digest size, iteration count,
// deprecated.
constexpr PrfInfo kPrfs[kPrfCount] = {
    {PRF_RIPEMD160, "HMAC-RIPEMD-160", "RIPEMD-160", 64, 20, 2000, false},
    {PRF_SHA512, "HMAC-SHA-512", "SHA-512", 128, 64, 1000, false},
    {PRF_WHIRLPOOL, "HMAC-Whirlpool", "Whirlpool", 64, 64, 1000, false},
    {PRF_SHA1, "HMAC-SHA-1", "SHA-1", 64, 20, 2000, true},
};

// Indexed by ModeId - 1; MODE_NONE has no entry.
constexpr const char* kModeNames[kModeCount] = {"XTS", "LRW", "CBC", "outer-CBC", "inner-CBC"};
constexpr const char* kUnknown = "(Unknown)";

}  // namespace

const CipherInfo* GetCipherInfo(int cipher) {
    // With six ciphers, 0, 7 and any negative value give nullptr.
    return cipher >= 1 && cipher <= kCipherCount ? &kCiphers[cipher - 1] : nullptr;
}
const AlgorithmInfo* GetAlgorithmInfo(int algorithm) {
    return algorithm >= 1 && algorithm <= kAlgorithmCount ? &kAlgorithms[algorithm - 1] : nullptr;
}
const PrfInfo* GetPrfInfo(int prf) { return prf >= 1 && prf <= kPrfCount ? &kPrfs[prf - 1] : nullptr; }

const char* GetCipherName(int cipher) {
    const CipherInfo* c = GetCipherInfo(cipher);
    return c ? c->name : kUnknown;
}
int GetCipherBlockSize(int cipher) {
    const CipherInfo* c = GetCipherInfo(cipher);
    return c ? c->blockSize : 0;
}
int GetCipherKeySize(int cipher) {
    const CipherInfo* c = GetCipherInfo(cipher);
    return c ? c->keySize : 0;
}

const char* GetAlgorithmName(int algorithm) {
    const AlgorithmInfo* a = GetAlgorithmInfo(algorithm);
    return a ? a->name : kUnknown;
}
int GetAlgorithmCipherCount(int algorithm) {
    const AlgorithmInfo* a = GetAlgorithmInfo(algorithm);
    int n = 0;
    while (a && n < kMaxCascade && a->ciphers[n] != 0) ++n;
    return n;
}
int GetAlgorithmCipher(int algorithm, int index) {
    const AlgorithmInfo* a = GetAlgorithmInfo(algorithm);
    return a && index >= 0 && index < kMaxCascade ? a->ciphers[index] : 0;
}
// Algorithm 13: Serpent 32 + Blowfish 56 + AES 32 = 120 bytes, the value of kMaxAlgorithmKeySize.
int GetAlgorithmKeySize(int algorithm) {
    int size = 0;
    for (int i = 0; i < GetAlgorithmCipherCount(algorithm); ++i)
        size += GetCipherKeySize(GetAlgorithmCipher(algorithm, i));
    return size;
}
// Algorithm 12 mixes Blowfish's 8-byte blocks with AES's 16-byte blocks and gives 16; an unknown
// algorithm gives 0.
int GetAlgorithmBlockSize(int algorithm) {
    int size = 0;
    for (int i = 0; i < GetAlgorithmCipherCount(algorithm); ++i) {
        int b = GetCipherBlockSize(GetAlgorithmCipher(algorithm, i));
        if (b > size) size = b;
    }
    return size;
}
bool IsAlgorithmModeSupported(int algorithm, int mode) {
    const AlgorithmInfo* a = GetAlgorithmInfo(algorithm);
    // MODE_NONE must be refused here, because the loop also visits the zero entries that end each
    // modes list and would match 0.
    if (!a || mode == MODE_NONE) return false;
    for (int m : a->modes)
        if (m == mode) return true;
    return false;
}
bool IsAlgorithmForNewVolumes(int algorithm) {
    const AlgorithmInfo* a = GetAlgorithmInfo(algorithm);
    return a && a->forNewVolumes;
}

const char* GetModeName(int mode) {
    return mode >= 1 && mode <= kModeCount ? kModeNames[mode - 1] : kUnknown;
}
// Depends on the ModeId numbering: LRW through inner-CBC are 2 to 5, so XTS, MODE_NONE and
// out-of-range values are not legacy.
bool IsLegacyMode(int mode) { return mode >= MODE_LRW && mode <= MODE_INNER_CBC; }

const char* GetPrfName(int prf) {
    const PrfInfo* p = GetPrfInfo(prf);
    return p ? p->name : kUnknown;
}
int GetPrfIterations(int prf, bool boot) {
    const PrfInfo* p = GetPrfInfo(prf);
    if (!p) return 0;
    // Only RIPEMD-160 has a boot value; it replaces the table's 2000, and every other function
    // keeps its table count.
    if (boot && prf == PRF_RIPEMD160) return 1000;
    return p->iterations;
}
// Hash identifiers share the PRF numbering, so the PRF table serves both.
const char* GetHashName(int hash) {
    const PrfInfo* p = GetPrfInfo(hash);
    return p ? p->hashName : kUnknown;
}
bool IsHashDeprecated(int hash) {
    const PrfInfo* p = GetPrfInfo(hash);
    return p && p->deprecated;
}

// AES and Serpent map to libgcrypt's 256-bit-key variants, in line with their 32-byte key sizes in
// kCiphers; any other identifier gives GCRY_CIPHER_NONE.
int GcryCipherAlgo(int cipher) {
    switch (cipher) {
        case CIPHER_AES: return GCRY_CIPHER_AES256;
        case CIPHER_SERPENT: return GCRY_CIPHER_SERPENT256;
        case CIPHER_TWOFISH: return GCRY_CIPHER_TWOFISH;
        case CIPHER_BLOWFISH: return GCRY_CIPHER_BLOWFISH;
        case CIPHER_CAST5: return GCRY_CIPHER_CAST5;
        case CIPHER_TRIPLE_DES: return GCRY_CIPHER_3DES;
    }
    return GCRY_CIPHER_NONE;
}
// Any identifier outside the four PRFs gives GCRY_MD_NONE.
int GcryHashAlgo(int hash) {
    switch (hash) {
        case PRF_RIPEMD160: return GCRY_MD_RMD160;
        case PRF_SHA512: return GCRY_MD_SHA512;
        case PRF_WHIRLPOOL: return GCRY_MD_WHIRLPOOL;
        case PRF_SHA1: return GCRY_MD_SHA1;
    }
    return GCRY_MD_NONE;
}

}  // namespace tessera
