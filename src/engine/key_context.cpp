#include "engine/key_context.h"

#include <gcrypt.h>

#include <cstring>

#include "engine/crypto.h"
#include "engine/crypto_init.h"

namespace tessera {
namespace {

void CloseHandles(KeyContext& ctx) {
    for (int i = 0; i < kMaxCascade; ++i) {
        if (ctx.primary[i]) gcry_cipher_close(ctx.primary[i]);
        if (ctx.xts[i]) gcry_cipher_close(ctx.xts[i]);
        ctx.primary[i] = nullptr;
        ctx.xts[i] = nullptr;
        ctx.primaryCipher[i] = 0;
        ctx.xtsCipher[i] = 0;
    }
}

}  // namespace

void FreeKeyContext(KeyContext* ctx) {
    if (!ctx) return;
    CloseHandles(*ctx);
    WipeMemory(ctx, sizeof(*ctx));
    gcry_free(ctx);
}

KeyContextPtr AllocKeyContext() {
    InitCrypto();
    return KeyContextPtr(static_cast<KeyContext*>(gcry_calloc_secure(1, sizeof(KeyContext))));
}

KeyContextPtr CloneKeyContext(const KeyContext& ctx) {
    KeyContextPtr copy = AllocKeyContext();
    if (!copy) return copy;
    std::memcpy(copy.get(), &ctx, sizeof(KeyContext));
    for (int i = 0; i < kMaxCascade; ++i) {
        copy->primary[i] = copy->xts[i] = nullptr;
        copy->primaryCipher[i] = copy->xtsCipher[i] = 0;
    }
    if (ctx.algorithm == 0) return copy;  // never keyed
    int rc = InitCipherKeys(ctx.algorithm, ctx.primaryKey, *copy);
    if (rc != 0 && rc != 18) return KeyContextPtr();
    if (ctx.mode != 0 && !InitModeKeys(*copy)) return KeyContextPtr();
    return copy;
}

}  // namespace tessera
