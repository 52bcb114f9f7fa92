/*
 * Builds and opens the 512-byte volume header and writes the encrypted filler after each header
 * copy. CreateHeader lays out the salt, geometry and key data, seals the 448-byte part under a key
 * derived from the password and salt, then rekeys the context with the master key. ReadHeader goes
 * the other way: it tries every key-derivation function, mode and algorithm until the magic and
 * both CRCs match. Password, derived key and key data stay in SecureBuffers, and the header's
 * multi-byte fields are stored big-endian. FillReservedAreas swaps throw-away keys into a keyed
 * context for the fillers and restores the context's own keys afterwards.
 */
#include "engine/volume_header.h"

#include <gcrypt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/crypto.h"
#include "engine/crypto_init.h"
#include "engine/crypto_tables.h"
#include "engine/random_pool.h"
#include "log/log.h"
#include "platform/block_device.h"

namespace tessera {
namespace {

// Key material scratch space in locked memory, wiped when it goes out of scope.
class SecureBuffer {
public:
    // gcry_calloc_secure returns zeroed memory or nullptr, so callers must test the buffer with
    // operator bool before use. Bytes that are never filled stay zero.
    explicit SecureBuffer(size_t size)
        : data_(static_cast<uint8_t*>(gcry_calloc_secure(1, size))), size_(size) {}
    // Wipes before freeing so no key material is left in the released secure pool.
    ~SecureBuffer() {
        if (data_) {
            WipeMemory(data_, size_);
            gcry_free(data_);
        }
    }
    // Not copyable: two copies would wipe and free the same block twice.
    SecureBuffer(const SecureBuffer&) = delete;
    SecureBuffer& operator=(const SecureBuffer&) = delete;
    uint8_t* get() const { return data_; }
    explicit operator bool() const { return data_ != nullptr; }

private:
    uint8_t* data_;
    size_t size_;
};

// The header's 448-byte encrypted part, addressed by header offsets.
constexpr int Field(int headerOffset) { return headerOffset - kHeaderEncryptedOffset; }

// Most significant byte first: StoreBe16(p, 0x1234) leaves p[0] = 0x12 and p[1] = 0x34.
void StoreBe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void StoreBe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void StoreBe64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}
// The Load functions mirror the Store functions, so a value written by StoreBe32 reads back
// unchanged with LoadBe32.
uint16_t LoadBe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t LoadBe32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint64_t LoadBe64(const uint8_t* p) { return uint64_t(LoadBe32(p)) << 32 | LoadBe32(p + 4); }

// Clamps the usable length: a null record or a negative length gives 0, and anything above
// kMaxPassword is cut to kMaxPassword. This keeps the copy into the kMaxPassword-sized work buffer
// in bounds.
int PasswordLength(const PasswordRecord* password) {
    if (!password || password->length < 0) return 0;
    return password->length > kMaxPassword ? kMaxPassword : password->length;
}

bool WriteAll(int fd, const uint8_t* data, size_t len, uint64_t offset) {
    // Through the device layer, like every other write of the volume (retries, fault seam).
    return DeviceWrite(fd, data, len, offset);
}

}  // namespace

// XTS takes the caller's value and uses kRequiredProgramVersionXts when that value is 0. CBC
// depends on whether a hidden volume is present. The remaining modes get fixed values.
uint16_t RequiredVersionForMode(int mode, bool hidden, uint16_t requested) {
    switch (mode) {
        case MODE_XTS: return requested ? requested : kRequiredProgramVersionXts;
        case MODE_LRW: return 0x0410;
        case MODE_CBC: return hidden ? 0x0300 : 0x0100;
        default: return 0x0300;  // outer-CBC, inner-CBC
    }
}

int CreateHeader(bool boot, uint8_t* header, int algorithm, int mode,
                 const PasswordRecord* password, int prf, const uint8_t* masterKeyData,
                 KeyContextPtr* out, uint64_t volumeSize, uint64_t hiddenVolumeSize,
                 uint64_t encryptedAreaStart, uint64_t encryptedAreaLength,
                 uint16_t requiredProgramVersion, uint32_t headerFlags, bool wipePass) {
    KeyContextPtr ctx = AllocKeyContext();
    if (!ctx) return VE_NO_MEMORY;
    // The header is zeroed before any check, so it is already zero when a check below returns
    // early.
    std::memset(header, 0, kHeaderSize);
    if (GetAlgorithmKeySize(algorithm) == 0) return VE_CIPHER_FAILED;
    if (!IsAlgorithmModeSupported(algorithm, mode)) return VE_MODE_FAILED;
    if (!GetPrfInfo(prf)) return VE_BAD_PARAMETER;

    SecureBuffer keyArea(kMasterKeyDataSize), work(kMaxPassword), salt(kSaltSize),
        derived(kDerivedKeySize);
    if (!keyArea || !work || !salt || !derived) return VE_NO_MEMORY;

    const int keySize = GetAlgorithmKeySize(algorithm);
    // Given key data is copied whole. New keys fill only the first 2 * keySize bytes from the
    // pool, and the rest of the 256-byte area stays zero from the calloc.
    if (masterKeyData) {
        std::memcpy(keyArea.get(), masterKeyData, kMasterKeyDataSize);
    } else if (IsLegacyMode(mode)) {
        return VE_BAD_FORMAT;
    } else if (!PoolGetBytes(keyArea.get(), 2 * keySize, true)) {
        return VE_WEAK_KEY;
    }

    const int passwordLength = PasswordLength(password);
    if (passwordLength) std::memcpy(work.get(), password->text, passwordLength);
    const int iterations = GetPrfIterations(prf, boot);

    // The salt is always fresh, even when the master key data is reused, so a rewritten header
    // gets a new derived key.
    if (!PoolGetBytes(salt.get(), kSaltSize, !wipePass)) return VE_WEAK_KEY;
    DeriveKey(prf, work.get(), passwordLength, salt.get(), iterations, derived.get());

    // A non-zero hidden size marks a hidden volume. That is what selects the CBC variant in
    // RequiredVersionForMode and sets hiddenVolume in the context.
    const uint16_t required = RequiredVersionForMode(mode, hiddenVolumeSize != 0, requiredProgramVersion);
    std::memcpy(header, salt.get(), kSaltSize);
    StoreBe32(header + kOffsetMagic, kHeaderMagic);
    StoreBe16(header + kOffsetVersion, kHeaderVersion);
    StoreBe16(header + kOffsetRequiredVersion, required);
    StoreBe32(header + kOffsetKeyAreaCrc, Crc32(keyArea.get(), kMasterKeyDataSize));
    StoreBe64(header + kOffsetHiddenSize, hiddenVolumeSize);
    StoreBe64(header + kOffsetVolumeSize, volumeSize);
    StoreBe64(header + kOffsetAreaStart, encryptedAreaStart);
    StoreBe64(header + kOffsetAreaLength, encryptedAreaLength);
    StoreBe32(header + kOffsetFlags, headerFlags);
    // The header CRC covers bytes 64 to 251 (188 bytes), so every field up to the flags must be
    // stored before it. The key area at 256 is outside it and has its own CRC.
    StoreBe32(header + kOffsetHeaderCrc,
              Crc32(header + kHeaderEncryptedOffset, kOffsetHeaderCrc - kHeaderEncryptedOffset));
    std::memcpy(header + kOffsetKeyArea, keyArea.get(), kMasterKeyDataSize);

    KeyContext& c = *ctx;
    c.headerVersion = kHeaderVersion;
    c.requiredProgramVersion = required;
    c.legacy = required < kLegacyVersionLimit;
    c.hiddenVolume = hiddenVolumeSize != 0;
    c.hiddenVolumeSize = hiddenVolumeSize;
    c.volumeSize = volumeSize;
    c.encryptedAreaStart = encryptedAreaStart;
    c.encryptedAreaLength = encryptedAreaLength;
    c.headerFlags = headerFlags;
    c.prf = prf;
    c.iterations = iterations;
    std::memcpy(c.salt, salt.get(), kSaltSize);
    std::memcpy(c.masterKeyData, keyArea.get(), kMasterKeyDataSize);

    // The context is keyed first with the password-derived key to encrypt the header. It is
    // rekeyed below with the master key for the data area.
    int rc = SetContextKeys(c, algorithm, mode, derived.get());
    if (rc != VE_OK) {
        WipeMemory(header, kHeaderSize);  // it holds the key area in the clear
        return rc == VE_MODE_FAILED ? VE_NO_MEMORY : rc;
    }
    // Encrypts the 448 bytes from offset 64 in place. The salt in the first 64 bytes stays in the
    // clear, because ReadHeader needs it to derive the key.
    EncryptArea(header + kHeaderEncryptedOffset, kHeaderEncryptedSize, c);

    rc = SetContextKeys(c, algorithm, mode, c.masterKeyData);
    // Only cipher or mode failures abort at this point, and both wipe the now-encrypted header.
    if (rc == VE_CIPHER_FAILED || rc == VE_MODE_FAILED) {
        WipeMemory(header, kHeaderSize);
        return rc == VE_MODE_FAILED ? VE_NO_MEMORY : rc;
    }
    if (out) *out = std::move(ctx);
    return VE_OK;
}

int ReadHeader(bool boot, const uint8_t* header, const PasswordRecord* password,
               KeyContextPtr* out) {
    KeyContextPtr ctx = AllocKeyContext();
    if (!ctx) return VE_NO_MEMORY;
    SecureBuffer work(kMaxPassword), derived(kDerivedKeySize), plain(kHeaderEncryptedSize);
    if (!work || !derived || !plain) return VE_NO_MEMORY;

    const int passwordLength = PasswordLength(password);
    if (passwordLength) std::memcpy(work.get(), password->text, passwordLength);
    // The salt is the header's first 64 bytes, used exactly as read.
    const uint8_t* salt = header;
    uint8_t* p = plain.get();

    // Each key-derivation function runs once per trial, and its derived key is then tried against
    // every supported mode and algorithm pair. The first pair that passes every check wins.
    for (int prf = 1; prf <= kPrfCount; ++prf) {
        const int iterations = GetPrfIterations(prf, boot);
        DeriveKey(prf, work.get(), passwordLength, salt, iterations, derived.get());
        for (int mode = 1; mode <= kModeCount; ++mode) {
            for (int algorithm = 1; algorithm <= kAlgorithmCount; ++algorithm) {
                if (!IsAlgorithmModeSupported(algorithm, mode)) continue;
                int rc = SetContextKeys(*ctx, algorithm, mode, derived.get());
                if (rc == VE_CIPHER_FAILED || rc == VE_MODE_FAILED) return rc;

                std::memcpy(p, header + kHeaderEncryptedOffset, kHeaderEncryptedSize);
                DecryptArea(p, kHeaderEncryptedSize, *ctx);
                // A wrong key almost never yields the magic, so this test rejects most trials
                // before any CRC is computed.
                if (LoadBe32(p + Field(kOffsetMagic)) != kHeaderMagic) continue;
                const uint16_t version = LoadBe16(p + Field(kOffsetVersion));
                // A newer header version stops the search at once and is not treated as a wrong
                // password. The header CRC is checked only for the current version; older versions
                // skip it.
                if (version > kHeaderVersion) return VE_NEWER_VERSION;
                if (version == kHeaderVersion &&
                    LoadBe32(p + Field(kOffsetHeaderCrc)) !=
                        Crc32(p, kOffsetHeaderCrc - kHeaderEncryptedOffset))
                    continue;
                const uint8_t* keyArea = p + Field(kOffsetKeyArea);
                // The key-area CRC is checked for every version. Field(kOffsetKeyArea) is 256 - 64
                // = 192 bytes into the decrypted buffer.
                if (LoadBe32(p + Field(kOffsetKeyAreaCrc)) != Crc32(keyArea, kMasterKeyDataSize))
                    continue;
                const uint16_t required = LoadBe16(p + Field(kOffsetRequiredVersion));
                // Even with the right password, a header that demands a newer program than
                // kRequiredProgramVersion is refused.
                if (required > kRequiredProgramVersion) return VE_NEWER_VERSION;

                KeyContext& c = *ctx;
                c.headerVersion = version;
                c.requiredProgramVersion = required;
                c.legacy = required < kLegacyVersionLimit;
                c.reserved1 = LoadBe64(p + Field(kOffsetReserved1));
                c.reserved2 = LoadBe64(p + Field(kOffsetReserved2));
                c.hiddenVolumeSize = LoadBe64(p + Field(kOffsetHiddenSize));
                c.hiddenVolume = c.hiddenVolumeSize != 0;
                c.volumeSize = LoadBe64(p + Field(kOffsetVolumeSize));
                c.encryptedAreaStart = LoadBe64(p + Field(kOffsetAreaStart));
                c.encryptedAreaLength = LoadBe64(p + Field(kOffsetAreaLength));
                c.headerFlags = LoadBe32(p + Field(kOffsetFlags));
                std::memcpy(c.masterKeyData, keyArea, kMasterKeyDataSize);
                std::memcpy(c.salt, salt, kSaltSize);
                c.prf = prf;
                c.iterations = iterations;
                rc = SetContextKeys(c, algorithm, mode, c.masterKeyData);
                if (rc == VE_CIPHER_FAILED || rc == VE_MODE_FAILED) return rc;
                // Hand over a copy holding only the master key's handles, not every trial's.
                if (out) {
                    *out = CloneKeyContext(c);
                    if (!*out) return VE_NO_MEMORY;
                }
                return VE_OK;
            }
        }
    }
    // Reached only when no combination produced a valid header, which includes a wrong password.
    return VE_BAD_PASSWORD;
}

int FillReservedAreas(int fd, KeyContext& ctx, uint64_t dataAreaSize, bool primaryOnly,
                      bool backupOnly, uint64_t base) {
    // These two flags exclude each other. Asking for both aborts the process instead of writing
    // nothing.
    if (primaryOnly && backupOnly) {
        LOG_MSG(LOG_ERROR, "FillReservedAreas: both primary-only and backup-only asked");
        std::abort();
    }
    const int keySize = GetAlgorithmKeySize(ctx.algorithm);
    SecureBuffer savedPrimary(kDerivedKeySize), savedSecondary(kSecondaryMaterialSize),
        throwKey(kDerivedKeySize), throwSecondary(kSecondaryMaterialSize);
    if (!savedPrimary || !savedSecondary || !throwKey || !throwSecondary) return VE_NO_MEMORY;
    if (keySize == 0) return VE_CIPHER_FAILED;
    // The volume's own primary key and secondary material are saved here so they can be restored
    // after the throw-away keys.
    std::memcpy(savedPrimary.get(), ctx.primaryKey, kDerivedKeySize);
    std::memcpy(savedSecondary.get(), ctx.secondaryMaterial, kSecondaryMaterialSize);

    std::vector<uint8_t> filler(kFillerSize);
    int result = VE_OK;
    int savedErrno = 0;
    // Example with base 0 and dataAreaSize 786432: the primary filler starts at 512, and the
    // backup filler at 131072 + 786432 + 512 = 918016.
    const uint64_t offsets[2] = {base + kHeaderSize,
                                 base + kHeaderGroupSize + dataAreaSize + kHeaderSize};
    for (int group = 0; group < 2 && result == VE_OK; ++group) {
        if ((group == 0 && backupOnly) || (group == 1 && primaryOnly)) continue;
        // Each group gets its own random key and secondary material, so the two fillers are not
        // encrypted alike.
        if (!PoolGetBytes(throwKey.get(), keySize, false) ||
            !PoolGetBytes(throwSecondary.get(), kSecondaryMaterialSize, false)) {
            result = VE_BAD_PARAMETER;
            break;
        }
        int rc = InitCipherKeys(ctx.algorithm, throwKey.get(), ctx);
        if (rc != VE_OK) {
            result = rc;
            break;
        }
        std::memcpy(ctx.secondaryMaterial, throwSecondary.get(), kSecondaryMaterialSize);
        if (!InitModeKeys(ctx)) {
            result = VE_MODE_FAILED;
            break;
        }
        // Zeros encrypted under a key that is then thrown away. On disk the filler is
        // indistinguishable from encrypted data that no one can read.
        std::memset(filler.data(), 0, filler.size());
        EncryptArea(filler.data(), filler.size(), ctx);
        // A failed write ends the loop through the result check, and its errno is kept for the
        // caller.
        if (!WriteAll(fd, filler.data(), filler.size(), offsets[group])) {
            savedErrno = errno;
            LOG_MSG(LOG_ERROR, "Write filler error:%d", savedErrno);
            result = VE_SYSTEM_ERROR;
        }
    }

    // Back to the volume's own keys whatever happened above.
    std::memcpy(ctx.secondaryMaterial, savedSecondary.get(), kSecondaryMaterialSize);
    // Runs on every path, including after a failure. A restore failure is reported only when
    // nothing earlier failed.
    int rc = InitCipherKeys(ctx.algorithm, savedPrimary.get(), ctx);
    if (rc == VE_CIPHER_FAILED && result == VE_OK) result = rc;
    if (!InitModeKeys(ctx) && result == VE_OK) result = VE_MODE_FAILED;
    if (savedErrno) errno = savedErrno;
    return result;
}

// Plain areas lose kReservedSize: 1048576 bytes gives 1048576 - 262144 = 786432. Hidden volumes of
// at least 2097152 bytes lose kHeaderGroupSize; smaller ones lose 4096. A size below the reserve
// gives 0 instead of wrapping around.
uint64_t DataAreaSize(bool hidden, uint64_t size) {
    uint64_t reserved = kReservedSize;
    if (hidden) reserved = size >= 2097152 ? kHeaderGroupSize : 4096;
    return size < reserved ? 0 : size - reserved;
}

}  // namespace tessera
