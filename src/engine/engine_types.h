// Values shared by the engine, the volume driver and the application: engine results,
// the password record every engine operation takes, drive numbers.
#pragma once

#include <cstdint>

namespace tessera {

// Engine results: every engine operation returns one (0 is success).
enum VeResult : int {
    VE_OK = 0,
    VE_SYSTEM_ERROR = 1,
    VE_NO_MEMORY = 2,
    VE_BAD_PASSWORD = 3,
    VE_BAD_FORMAT = 4,
    VE_FILES_IN_USE = 6,
    VE_BAD_SIZE = 7,
    VE_SEEK_FAILED = 11,
    VE_DRIVER_MISMATCH = 15,
    VE_NEWER_VERSION = 16,
    VE_CIPHER_FAILED = 17,
    VE_WEAK_KEY = 18,
    VE_NO_FREE_LETTER = 22,
    VE_MOUNT_FAILED = 24,
    VE_MODE_FAILED = 27,
    VE_REPORTED = 28,
    VE_BAD_PARAMETER = 30,
    VE_FLAGGED_HEADER = 31,
};

// The form in which every engine operation takes a password: a length (0 to 64),
// the text bytes followed by zeros, and filler. Wipe it after use.
struct PasswordRecord {
    int32_t length;
    uint8_t text[65];
    uint8_t filler[3];
};
static_assert(sizeof(PasswordRecord) == 72);

inline constexpr int kMaxPassword = 64;

// Drive numbers: 0 is A: ... 25 is Z:; the protected area is S:.
inline constexpr int kProtectedDriveNumber = 18;

}  // namespace tessera
