// The key set of one opened or newly made header: cipher schedules for the primary and
// secondary keys, the secondary material, the master key data and the decoded header.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/crypto_tables.h"

struct gcry_cipher_handle;

namespace tessera {

inline constexpr int kMasterKeyDataSize = 256;
inline constexpr int kSecondaryMaterialSize = 256;
inline constexpr int kSaltSize = 64;
inline constexpr int kDerivedKeySize = 192;

// Lives in libgcrypt's locked memory, zero-filled when allocated; wiped and freed on release.
// A context is used by one thread at a time: its cipher handles carry per-call state. Give
// each thread its own copy with CloneKeyContext.
struct KeyContext {
    int algorithm;
    int mode;

    // Primary key schedules, one per cipher in application order (block-wise handles).
    gcry_cipher_handle* primary[kMaxCascade];
    // XTS: one handle per cipher keyed with its primary and secondary keys.
    gcry_cipher_handle* xts[kMaxCascade];
    // Every handle opened so far, by position in the cascade and cipher, with the key it
    // holds: trying many algorithms on one context re-keys only what changed.
    gcry_cipher_handle* primaryCache[kMaxCascade][kCipherCount + 1];
    gcry_cipher_handle* xtsCache[kMaxCascade][kCipherCount + 1];
    uint8_t primaryCacheKey[kMaxCascade][kCipherCount + 1][56];
    uint8_t xtsCacheKey[kMaxCascade][kCipherCount + 1][64];
    uint8_t xtsScratch[64];

    // The primary keys as last given to InitCipherKeys (needed to build the XTS handles
    // and to clone the context).
    uint8_t primaryKey[kDerivedKeySize];
    // XTS: the secondary keys, same layout as the primary keys. Legacy modes: 32 bytes of
    // LRW tweak key, or CBC IV (first block) and whitening seed (bytes 8..15).
    uint8_t secondaryMaterial[kSecondaryMaterialSize];
    // LRW: K2 times x^i for i = 0..63, for the algorithm's block size (built by InitModeKeys).
    uint8_t lrwTable[64][kMaxBlockSize];
    int lrwBlockSize;

    uint8_t masterKeyData[kMasterKeyDataSize];
    uint8_t salt[kSaltSize];
    int prf;
    int iterations;

    // Decoded header fields.
    uint16_t headerVersion;
    uint16_t requiredProgramVersion;
    bool legacy;        // required program version below 0x0600
    bool hiddenVolume;  // hidden-volume size not 0
    uint64_t hiddenVolumeSize;
    uint64_t volumeSize;
    uint64_t encryptedAreaStart;
    uint64_t encryptedAreaLength;
    uint32_t headerFlags;
    uint64_t reserved1;  // header offset 76, kept, never used
    uint64_t reserved2;  // header offset 84, kept, never used
};

// Closes the cipher handles, wipes the context and returns it to locked memory.
void FreeKeyContext(KeyContext* ctx);

struct KeyContextDeleter {
    void operator()(KeyContext* ctx) const { FreeKeyContext(ctx); }
};
using KeyContextPtr = std::unique_ptr<KeyContext, KeyContextDeleter>;

// A zero-filled context in locked memory; empty when that memory is exhausted.
KeyContextPtr AllocKeyContext();

// An independent copy, keyed the same way (own cipher handles), for use on another thread;
// empty when memory is exhausted or the keys cannot be set up again.
KeyContextPtr CloneKeyContext(const KeyContext& ctx);

}  // namespace tessera
