// The engine's cryptographic operations: key derivation, cipher and mode keys, area and
// data-unit encryption, CRC-32.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/key_context.h"

namespace tessera {

// PBKDF2 (HMAC over the function's hash) of the password with a 64-byte salt, writing
// kDerivedKeySize (192) bytes.
void DeriveKey(int prf, const uint8_t* password, int passwordLength, const uint8_t* salt,
               int iterations, uint8_t* out);

// PBKDF2 with any salt and output length; false when the library refuses the input.
bool Pbkdf2(int prf, const uint8_t* password, size_t passwordLength, const uint8_t* salt,
            size_t saltLength, unsigned iterations, uint8_t* out, size_t outLength);

// HMAC over the function's hash (the building block of the derivation); false on failure.
// `out` receives the digest size of the function's hash.
bool Hmac(int prf, const uint8_t* key, size_t keyLength, const uint8_t* data, size_t length,
          uint8_t* out);

// Expands each cipher's key of the algorithm from consecutive bytes of `key` into the
// context's primary schedules and sets ctx.algorithm. Result VE_OK, VE_CIPHER_FAILED (id 0
// or a key the cipher rejects) or VE_WEAK_KEY (Triple DES with two equal parts, parity
// bits ignored; the schedules are usable all the same).
int InitCipherKeys(int algorithm, const uint8_t* key, KeyContext& ctx);

// Prepares the mode named by ctx.mode from ctx.secondaryMaterial: XTS keys the per-cipher
// XTS handles (primary plus secondary keys), LRW builds its multiplication table for the
// algorithm's block size, the CBC modes need nothing. False on failure.
bool InitModeKeys(KeyContext& ctx);

// Sets ctx.mode and keys the context from a key buffer (derived key or master key data):
// XTS takes the primary keys from bytes 0..K-1 and the secondary material from K..2K-1;
// legacy modes take the secondary material from bytes 0..31 and the primary keys from 32.
// Result: InitCipherKeys's result, or VE_MODE_FAILED when InitModeKeys fails.
int SetContextKeys(KeyContext& ctx, int algorithm, int mode, const uint8_t* keyData);

// A buffer that is not a unit-aligned volume region (a header's 448 bytes, a filler): XTS
// numbers its 512-byte pieces as data units 0, 1, ...; LRW counts blocks from 1; the CBC
// modes chain from the IV in the secondary material. `len` is a multiple of the block size.
void EncryptArea(uint8_t* buf, size_t len, KeyContext& ctx);
void DecryptArea(uint8_t* buf, size_t len, KeyContext& ctx);

// Whole 512-byte data units; `firstUnit` is the absolute sector number on the host device.
// The hot path of volume creation and of the volume driver. A context must not be used by
// two threads at once; each thread takes its own CloneKeyContext.
void EncryptUnits(uint8_t* buf, uint64_t firstUnit, uint64_t unitCount, KeyContext& ctx);
void DecryptUnits(uint8_t* buf, uint64_t firstUnit, uint64_t unitCount, KeyContext& ctx);

// CRC-32 (IEEE 802.3, reflected, initial 0xFFFFFFFF, final inversion).
uint32_t Crc32(const void* data, size_t len);
// The same table update from `crc` with no inversion (the random pool's "plain" CRC:
// start with 0).
uint32_t PlainCrc32(const void* data, size_t len, uint32_t crc = 0);

// Clears the vector registers and the stack below the caller, where the cipher library's
// code leaves copies of keys. The engine calls it after each of its own operations; call it
// after handling key material in some other way (copying a key context, say).
void ClearCryptoTraces();

// Overwrites memory in a way the compiler keeps.
void WipeMemory(void* data, size_t len);

}  // namespace tessera
