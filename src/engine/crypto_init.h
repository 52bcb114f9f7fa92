// One-time set-up of libgcrypt for the whole process.
#pragma once

namespace tessera {

// Checks the library version and reserves the locked (secure) memory that every key
// context, cipher handle and pool buffer lives in. Idempotent and thread-safe; every
// program and test main calls it first, and the engine calls it again lazily.
void InitCrypto();

// Size of the locked memory reserved once at start-up.
inline constexpr unsigned kSecureMemorySize = 2u * 1024 * 1024;
// Free stretch kept at the start of that memory for short-lived small blocks.
inline constexpr unsigned kSecureScratchSize = 4096;

}  // namespace tessera
