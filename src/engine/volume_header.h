// The 512-byte volume header: salt in the clear, then 448 bytes encrypted under a key
// derived from the password, holding the volume geometry and the master key data.
#pragma once

#include <cstdint>

#include "engine/engine_types.h"
#include "engine/key_context.h"

namespace tessera {

inline constexpr int kHeaderSize = 512;
inline constexpr int kHeaderEncryptedOffset = 64;
inline constexpr int kHeaderEncryptedSize = 448;
inline constexpr uint64_t kHeaderGroupSize = 131072;  // header and its filler
inline constexpr uint64_t kFillerSize = 130560;       // kHeaderGroupSize - kHeaderSize
inline constexpr uint64_t kReservedSize = 2 * kHeaderGroupSize;
inline constexpr uint64_t kHiddenHeaderOffset = 65536;
inline constexpr uint64_t kHiddenHeaderOffsetLegacy = 1536;  // before the end of the host
inline constexpr uint32_t kHeaderMagic = 0x54525548;         // "TRUH"
inline constexpr uint16_t kHeaderVersion = 4;
inline constexpr uint16_t kRequiredProgramVersion = 0x063A;  // newest this program reads
inline constexpr uint16_t kRequiredProgramVersionXts = 0x0600;  // XTS default
inline constexpr uint16_t kLegacyVersionLimit = 0x0600;      // below: a legacy header

// Offsets inside the header.
inline constexpr int kOffsetMagic = 64;
inline constexpr int kOffsetVersion = 68;
inline constexpr int kOffsetRequiredVersion = 70;
inline constexpr int kOffsetKeyAreaCrc = 72;
inline constexpr int kOffsetReserved1 = 76;
inline constexpr int kOffsetReserved2 = 84;
inline constexpr int kOffsetHiddenSize = 92;
inline constexpr int kOffsetVolumeSize = 100;
inline constexpr int kOffsetAreaStart = 108;
inline constexpr int kOffsetAreaLength = 116;
inline constexpr int kOffsetFlags = 124;
inline constexpr int kOffsetHeaderCrc = 252;
inline constexpr int kOffsetKeyArea = 256;

// Required program version written for a mode (XTS: the caller's value, 0x0600 for 0).
uint16_t RequiredVersionForMode(int mode, bool hidden, uint16_t requested);

// Makes a header in `header` (512 bytes). `masterKeyData` (256 bytes) or nullptr for new
// random keys (not allowed for legacy modes: VE_BAD_FORMAT). On success `*out` holds a
// context keyed with the master key, ready for the data area. `out` may be nullptr.
// The random pool must run (PoolStart). Results besides the header's own: VE_CIPHER_FAILED
// for an unknown algorithm, VE_MODE_FAILED for a mode the algorithm does not list,
// VE_BAD_PARAMETER for an unknown key-derivation function. On failure `header` is zeroed.
int CreateHeader(bool boot, uint8_t* header, int algorithm, int mode,
                 const PasswordRecord* password, int prf, const uint8_t* masterKeyData,
                 KeyContextPtr* out, uint64_t volumeSize, uint64_t hiddenVolumeSize,
                 uint64_t encryptedAreaStart, uint64_t encryptedAreaLength,
                 uint16_t requiredProgramVersion, uint32_t headerFlags, bool wipePass);

// Opens a header (512 bytes as read from the disk) with the password, trying every
// key-derivation function, mode and algorithm. VE_OK and a keyed context with the decoded
// fields, VE_BAD_PASSWORD, VE_NEWER_VERSION, VE_CIPHER_FAILED, VE_MODE_FAILED or VE_NO_MEMORY.
int ReadHeader(bool boot, const uint8_t* header, const PasswordRecord* password,
               KeyContextPtr* out);

// Writes the two filler regions after the primary header (base + 512) and after the backup
// header (base + 131072 + dataAreaSize + 512) with data encrypted under a throw-away key;
// `fd` is the host device, written with pwrite at absolute offsets. The context is keyed
// with its master key again afterwards. VE_OK, VE_BAD_PARAMETER (no random data),
// VE_SYSTEM_ERROR (write failed, errno kept), VE_CIPHER_FAILED, VE_MODE_FAILED.
int FillReservedAreas(int fd, KeyContext& ctx, uint64_t dataAreaSize, bool primaryOnly,
                      bool backupOnly, uint64_t base);

// Size of the data area of a protected area (or hidden volume) of `size` bytes.
uint64_t DataAreaSize(bool hidden, uint64_t size);

}  // namespace tessera
