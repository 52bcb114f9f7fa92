// The engine's tables: ciphers, encryption algorithms (cascades), modes, key-derivation
// functions and hashes. Identifiers are stored in no header; they only order the trials.
#pragma once

#include <cstdint>

namespace tessera {

enum CipherId : int {
    CIPHER_NONE = 0,
    CIPHER_AES = 1,
    CIPHER_SERPENT = 2,
    CIPHER_TWOFISH = 3,
    CIPHER_BLOWFISH = 4,
    CIPHER_CAST5 = 5,
    CIPHER_TRIPLE_DES = 6,
};
inline constexpr int kCipherCount = 6;

enum ModeId : int {
    MODE_NONE = 0,
    MODE_XTS = 1,
    MODE_LRW = 2,
    MODE_CBC = 3,
    MODE_OUTER_CBC = 4,
    MODE_INNER_CBC = 5,
};
inline constexpr int kModeCount = 5;

enum PrfId : int {
    PRF_RIPEMD160 = 1,
    PRF_SHA512 = 2,
    PRF_WHIRLPOOL = 3,
    PRF_SHA1 = 4,
};
inline constexpr int kPrfCount = 4;

inline constexpr int kAlgorithmCount = 13;
inline constexpr int kMaxCascade = 3;          // ciphers in one algorithm
inline constexpr int kMaxBlockSize = 16;
inline constexpr int kMaxAlgorithmKeySize = 120;  // "AES-Blowfish-Serpent": 32 + 56 + 32
inline constexpr int kLegacySecondarySize = 32;   // LRW tweak key, or CBC IV and whitening seed
inline constexpr int kDataUnitSize = 512;

struct CipherInfo {
    int id;
    const char* name;  // as stored
    int blockSize;
    int keySize;
};

struct AlgorithmInfo {
    int id;
    const char* name;            // display name: ciphers from the last applied to the first
    int ciphers[kMaxCascade];    // application order when encrypting; 0 ends the list
    int modes[kModeCount];       // allowed modes; 0 ends the list
    bool forNewVolumes;
};

struct PrfInfo {
    int id;
    const char* name;      // as stored, e.g. "HMAC-RIPEMD-160"
    const char* hashName;  // e.g. "RIPEMD-160"
    int hashBlockSize;
    int digestSize;
    int iterations;
    bool deprecated;       // SHA-1
};

// Table look-ups; nullptr (or 0, or "(Unknown)") for an identifier outside the tables.
const CipherInfo* GetCipherInfo(int cipher);
const AlgorithmInfo* GetAlgorithmInfo(int algorithm);
const PrfInfo* GetPrfInfo(int prf);

const char* GetCipherName(int cipher);
int GetCipherBlockSize(int cipher);
int GetCipherKeySize(int cipher);

const char* GetAlgorithmName(int algorithm);
int GetAlgorithmCipherCount(int algorithm);
int GetAlgorithmCipher(int algorithm, int index);  // index in application order
int GetAlgorithmKeySize(int algorithm);             // sum of the ciphers' key sizes
int GetAlgorithmBlockSize(int algorithm);           // the largest block size of its ciphers
bool IsAlgorithmModeSupported(int algorithm, int mode);
bool IsAlgorithmForNewVolumes(int algorithm);

const char* GetModeName(int mode);  // "XTS", "LRW", "CBC", "outer-CBC", "inner-CBC"
bool IsLegacyMode(int mode);        // modes 2 to 5

const char* GetPrfName(int prf);
// Iteration count of a key-derivation function; the boot variant gives 1000 for
// RIPEMD-160 (the engine always passes false).
int GetPrfIterations(int prf, bool boot = false);
const char* GetHashName(int hash);  // "(Unknown)" outside 1..4
bool IsHashDeprecated(int hash);

// libgcrypt identifiers behind the tables.
int GcryCipherAlgo(int cipher);
int GcryHashAlgo(int hash);

}  // namespace tessera
