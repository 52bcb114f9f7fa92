/*
 * Allocates, clones and frees KeyContext records in libgcrypt's locked memory. A clone starts as a
 * byte copy, drops the copied handle pointers and cache keys, then rebuilds its own handles
 * through InitCipherKeys and InitModeKeys. Freeing closes every cached handle before wiping the
 * record.
 */
#include "engine/key_context.h"

#include <gcrypt.h>

#include <cstring>

#include "engine/crypto.h"
#include "engine/crypto_init.h"

namespace tessera {
namespace {

// Handles are closed only through the two cache arrays; primary and xts are just nulled here.
void CloseHandles(KeyContext& ctx) {
    for (int i = 0; i < kMaxCascade; ++i) {
        for (int c = 0; c <= kCipherCount; ++c) {
            if (ctx.primaryCache[i][c]) gcry_cipher_close(ctx.primaryCache[i][c]);
            if (ctx.xtsCache[i][c]) gcry_cipher_close(ctx.xtsCache[i][c]);
            ctx.primaryCache[i][c] = ctx.xtsCache[i][c] = nullptr;
        }
        ctx.primary[i] = ctx.xts[i] = nullptr;
    }
}

}  // namespace

void FreeKeyContext(KeyContext* ctx) {
    if (!ctx) return;
    CloseHandles(*ctx);
    // Wiping after closing the handles keeps keys, master key data and the decoded header out of
    // freed memory.
    WipeMemory(ctx, sizeof(*ctx));
    gcry_free(ctx);
}

KeyContextPtr AllocKeyContext() {
    // Sets up libgcrypt before the gcry_calloc_secure call.
    InitCrypto();
    return KeyContextPtr(static_cast<KeyContext*>(gcry_calloc_secure(1, sizeof(KeyContext))));
}

KeyContextPtr CloneKeyContext(const KeyContext& ctx) {
    KeyContextPtr copy = AllocKeyContext();
    if (!copy) return copy;
    std::memcpy(copy.get(), &ctx, sizeof(KeyContext));
    for (int i = 0; i < kMaxCascade; ++i) {  // the copy opens its own handles
        copy->primary[i] = copy->xts[i] = nullptr;
        for (int c = 0; c <= kCipherCount; ++c) copy->primaryCache[i][c] = copy->xtsCache[i][c] = nullptr;
    }
    // Cleared so no cache slot of the copy claims to hold a key.
    WipeMemory(copy->primaryCacheKey, sizeof copy->primaryCacheKey);
    WipeMemory(copy->xtsCacheKey, sizeof copy->xtsCacheKey);
    if (ctx.algorithm == 0) return copy;  // never keyed
    int rc = InitCipherKeys(ctx.algorithm, ctx.primaryKey, *copy);
    // A result of 18 from InitCipherKeys is accepted here like 0.
    if (rc != 0 && rc != 18) return KeyContextPtr();
    if (ctx.mode != 0 && !InitModeKeys(*copy)) return KeyContextPtr();
    ClearCryptoTraces();  // the copy went through the vector registers
    return copy;
}

}  // namespace tessera
