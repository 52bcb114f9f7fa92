// ReadHeader on hostile headers with a fixed password.
//
// An input of exactly 512 bytes is a header as read from a disk. Any other input is sealed
// first: byte 0 holds flags (bit 0 set the magic, bit 1 fix the header CRC, bit 2 fix the
// key-area CRC), byte 1 picks the mode and byte 2 the algorithm, and the rest is the plaintext
// of the 448 encrypted bytes, which the target encrypts under the key the fixed password and
// a fixed salt derive. So the fuzzer reaches the checks behind the magic and the CRCs.
// A sealed header with a good magic, version 4, both CRCs and a supported program version
// must open, and must give back the fields it holds; a newer version must give 16.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/crypto.h"
#include "engine/crypto_tables.h"
#include "engine/key_context.h"
#include "engine/volume_header.h"
#include "fuzz_support.h"

using namespace tessera;

namespace {

PasswordRecord g_password;
uint8_t g_salt[kSaltSize];
uint8_t g_derived[kDerivedKeySize];

void StoreBe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
uint16_t LoadBe16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t LoadBe32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint64_t LoadBe64(const uint8_t* p) { return uint64_t(LoadBe32(p)) << 32 | LoadBe32(p + 4); }

using fuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietProcess();
    std::memset(&g_password, 0, sizeof g_password);
    const char text[] = "0123456789abcdef0123456789abcdefFUZZSERIAL";
    g_password.length = sizeof text - 1;
    std::memcpy(g_password.text, text, sizeof text - 1);
    for (int i = 0; i < kSaltSize; ++i) g_salt[i] = uint8_t(i * 37 + 11);
    DeriveKey(PRF_RIPEMD160, g_password.text, g_password.length, g_salt,
              GetPrfIterations(PRF_RIPEMD160, false), g_derived);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t header[kHeaderSize] = {};
    bool sealed = false;
    bool mustOpen = false, mustBeNewer = false;
    uint8_t whole[kHeaderSize] = {};  // the plaintext, indexed by header offset
    uint8_t* plain = whole + kHeaderEncryptedOffset;
    if (size == kHeaderSize) {
        std::memcpy(header, data, kHeaderSize);
    } else {
        if (size < 3) return 0;
        const uint8_t flags = data[0];
        const int mode = 1 + data[1] % kModeCount;
        const int algorithm = 1 + data[2] % kAlgorithmCount;
        if (!IsAlgorithmModeSupported(algorithm, mode)) return 0;
        std::memcpy(plain, data + 3, std::min<size_t>(size - 3, kHeaderEncryptedSize));
        uint8_t* p = whole;
        if (flags & 1) StoreBe32(p + kOffsetMagic, kHeaderMagic);
        if (flags & 4) StoreBe32(p + kOffsetKeyAreaCrc, Crc32(p + kOffsetKeyArea, kMasterKeyDataSize));
        if (flags & 2) {
            StoreBe32(p + kOffsetHeaderCrc,
                      Crc32(p + kOffsetMagic, kOffsetHeaderCrc - kOffsetMagic));
        }
        KeyContextPtr seal = AllocKeyContext();
        if (!seal || SetContextKeys(*seal, algorithm, mode, g_derived) != VE_OK) return 0;
        std::memcpy(header, g_salt, kSaltSize);
        std::memcpy(header + kHeaderEncryptedOffset, plain, kHeaderEncryptedSize);
        EncryptArea(header + kHeaderEncryptedOffset, kHeaderEncryptedSize, *seal);
        sealed = true;

        const bool magic = LoadBe32(p + kOffsetMagic) == kHeaderMagic;
        const uint16_t version = LoadBe16(p + kOffsetVersion);
        const bool headerCrc = LoadBe32(p + kOffsetHeaderCrc) ==
                               Crc32(p + kOffsetMagic, kOffsetHeaderCrc - kOffsetMagic);
        const bool keyCrc = LoadBe32(p + kOffsetKeyAreaCrc) == Crc32(p + kOffsetKeyArea, kMasterKeyDataSize);
        const uint16_t required = LoadBe16(p + kOffsetRequiredVersion);
        mustBeNewer = magic && version > kHeaderVersion;
        mustOpen = magic && version == kHeaderVersion && headerCrc && keyCrc &&
                   required <= kRequiredProgramVersion;
    }

    KeyContextPtr ctx;
    const int result = ReadHeader(false, header, &g_password, &ctx);
    Check(result == VE_OK || result == VE_BAD_PASSWORD || result == VE_NEWER_VERSION ||
              result == VE_CIPHER_FAILED || result == VE_MODE_FAILED || result == VE_NO_MEMORY,
          "ReadHeader gave a result outside its list");
    Check((result == VE_OK) == static_cast<bool>(ctx), "a context exactly on success");
    if (sealed && mustBeNewer) Check(result == VE_NEWER_VERSION, "a newer header gives 16");
    if (sealed && mustOpen) {
        Check(result == VE_OK, "a sound header opens");
        const uint8_t* p = whole;
        Check(ctx->volumeSize == LoadBe64(p + kOffsetVolumeSize), "volume size kept");
        Check(ctx->encryptedAreaStart == LoadBe64(p + kOffsetAreaStart), "area start kept");
        Check(ctx->encryptedAreaLength == LoadBe64(p + kOffsetAreaLength), "area length kept");
        Check(ctx->headerFlags == LoadBe32(p + kOffsetFlags), "flags kept");
        Check(std::memcmp(ctx->masterKeyData, p + kOffsetKeyArea, kMasterKeyDataSize) == 0,
              "master key data kept");
        Check(ctx->prf == PRF_RIPEMD160, "opened by the first function");
    }
    if (ctx) {
        // What the callers do next with an opened header: size the data area and encrypt.
        (void)DataAreaSize(ctx->hiddenVolume, ctx->volumeSize);
        uint8_t unit[kDataUnitSize] = {};
        EncryptUnits(unit, ctx->encryptedAreaStart / kDataUnitSize, 1, *ctx);
        DecryptUnits(unit, ctx->encryptedAreaStart / kDataUnitSize, 1, *ctx);
        for (uint8_t b : unit) Check(b == 0, "a data unit decrypts to what was encrypted");
    }
    return 0;
}
