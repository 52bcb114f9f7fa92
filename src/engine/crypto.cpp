/*
 * Wraps libgcrypt to encrypt and decrypt volume areas and numbered data units under a cascade of
 * block ciphers in XTS, LRW, CBC, inner-CBC or outer-CBC mode, and provides CRC-32, PBKDF2 and
 * HMAC. SetContextKeys splits the key data, keys one ECB handle per cascade position through
 * InitCipherKeys, then builds the per-mode state in InitModeKeys; only after that can
 * EncryptUnits, DecryptUnits, EncryptArea or DecryptArea use the context. Cipher handles are
 * cached per position and cipher in the KeyContext and rekeyed only when their key bytes change.
 * Most entry points that handle key material hold a StackScrub, which clears the stack below them
 * and the vector registers when they return. Misuse by the calling code ends the process through
 * ProgrammingError instead of returning an error.
 */
#include "engine/crypto.h"

#include <gcrypt.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/crypto_init.h"
#include "engine/engine_types.h"
#include "log/log.h"

namespace tessera {
namespace {

// The cipher library's vector code leaves key material in the vector registers and in stack
// frames below ours. Registers are saved to the stack later on (the dynamic linker saves the
// whole register file when it binds a function on first use), and a thread's stack outlives the
// thread in the C library's cache of stacks. So after each call into the library the vector
// registers and the stretch of stack below the caller are cleared.
void ClearVectorRegisters() {
#if defined(__x86_64__)
    // Each feature is probed once per process, on first use.
    static const bool avx = __builtin_cpu_supports("avx");
    static const bool avx512 = __builtin_cpu_supports("avx512f");
    if (avx512) {
        // The C library's string functions use zmm16..zmm31, which vzeroall leaves alone
        // (this code itself is built without them, so the compiler keeps nothing there).
        asm volatile(
            "vpxord %%zmm16, %%zmm16, %%zmm16\n vpxord %%zmm17, %%zmm17, %%zmm17\n"
            "vpxord %%zmm18, %%zmm18, %%zmm18\n vpxord %%zmm19, %%zmm19, %%zmm19\n"
            "vpxord %%zmm20, %%zmm20, %%zmm20\n vpxord %%zmm21, %%zmm21, %%zmm21\n"
            "vpxord %%zmm22, %%zmm22, %%zmm22\n vpxord %%zmm23, %%zmm23, %%zmm23\n"
            "vpxord %%zmm24, %%zmm24, %%zmm24\n vpxord %%zmm25, %%zmm25, %%zmm25\n"
            "vpxord %%zmm26, %%zmm26, %%zmm26\n vpxord %%zmm27, %%zmm27, %%zmm27\n"
            "vpxord %%zmm28, %%zmm28, %%zmm28\n vpxord %%zmm29, %%zmm29, %%zmm29\n"
            "vpxord %%zmm30, %%zmm30, %%zmm30\n vpxord %%zmm31, %%zmm31, %%zmm31\n" ::: "memory");
    }
    // In 64-bit mode vzeroall clears ymm0..ymm15 whole; without AVX only the SSE registers exist,
    // so they are zeroed one by one.
    if (avx) {
        asm volatile("vzeroall" ::: "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7",
                     "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "memory");
    } else {
        asm volatile(
            "pxor %%xmm0, %%xmm0\n pxor %%xmm1, %%xmm1\n pxor %%xmm2, %%xmm2\n pxor %%xmm3, %%xmm3\n"
            "pxor %%xmm4, %%xmm4\n pxor %%xmm5, %%xmm5\n pxor %%xmm6, %%xmm6\n pxor %%xmm7, %%xmm7\n"
            "pxor %%xmm8, %%xmm8\n pxor %%xmm9, %%xmm9\n pxor %%xmm10, %%xmm10\n pxor %%xmm11, %%xmm11\n"
            "pxor %%xmm12, %%xmm12\n pxor %%xmm13, %%xmm13\n pxor %%xmm14, %%xmm14\n pxor %%xmm15, %%xmm15\n"
            ::: "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",
            "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "memory");
    }
#endif
}

// noinline keeps the 16 KiB array in a frame of its own below the caller, where the library's
// frames were. The empty asm takes the array as an input and clobbers memory, so the array and its
// zeroing stay in place.
[[gnu::noinline]] void ScrubStackBelow() {
    uint8_t area[16384];
    explicit_bzero(area, sizeof area);
    asm volatile("" : : "r"(area) : "memory");
}

// The destructor runs on every normal return from the scope that holds it; ProgrammingError aborts
// and skips it.
struct StackScrub {
    ~StackScrub() { ClearCryptoTraces(); }
};

// A mistake of the calling code, never of the data: stop rather than write plaintext or
// garbage to a disk.
[[noreturn]] void ProgrammingError(const char* what) {
    LOG_MSG(LOG_ERROR, "engine programming error: %s", what);
    std::fprintf(stderr, "engine programming error: %s\n", what);
    std::abort();
}

// Built at compile time. Each entry shifts its byte right through eight rounds, least significant
// bit first, and the static_assert checks two entries against fixed values.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();
static_assert(kCrcTable[1] == 0x77073096 && kCrcTable[2] == 0xEE0E612C);

// Little-endian store: the value's low byte goes to p[0].
void StoreLe64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void XorBlock(uint8_t* dst, const uint8_t* src, int n) {
    for (int i = 0; i < n; ++i) dst[i] ^= src[i];
}

// Multiplication by x in GF(2^128) (x^128 + x^7 + x^2 + x + 1) or GF(2^64)
// (x^64 + x^4 + x^3 + x + 1), the value read as a big-endian number.
void MulXBigEndian(uint8_t* v, int size) {
    // Shifts the whole big-endian value left by one bit; if the top bit fell out, the reduction
    // constant for the 16- or 8-byte field is XORed into the last byte.
    uint8_t carry = v[0] >> 7;
    for (int i = 0; i < size - 1; ++i) v[i] = static_cast<uint8_t>((v[i] << 1) | (v[i + 1] >> 7));
    v[size - 1] = static_cast<uint8_t>(v[size - 1] << 1);
    if (carry) v[size - 1] ^= size == 16 ? 0x87 : 0x1B;
}

// LRW tweak K2 (x) j from the table of K2 * x^k.
void LrwTweak(const KeyContext& ctx, uint64_t j, uint8_t* t) {
    // The set bits of j pick table rows, so that for example j = 5 gives lrwTable[0] ^
    // lrwTable[2], which is K2 * (1 + x^2). The 64 rows cover every 64-bit j.
    std::memset(t, 0, kMaxBlockSize);
    for (int k = 0; j != 0; ++k, j >>= 1)
        if (j & 1) XorBlock(t, ctx.lrwTable[k], ctx.lrwBlockSize);
}

// ECB over whole blocks on the primary handle of cascade position `index`.
void CipherBlocks(KeyContext& ctx, int index, uint8_t* data, size_t len, bool encrypt) {
    gcry_cipher_hd_t h = ctx.primary[index];
    if (!h) ProgrammingError("cipher used before its key was set");
    gcry_error_t err = encrypt ? gcry_cipher_encrypt(h, data, len, nullptr, 0)
                               : gcry_cipher_decrypt(h, data, len, nullptr, 0);
    if (err) ProgrammingError("block cipher failed");
}

int CipherCount(const KeyContext& ctx) {
    int n = GetAlgorithmCipherCount(ctx.algorithm);
    if (n == 0) ProgrammingError("key context without an algorithm");
    return n;
}

// XTS over whole blocks of `len` bytes (at most one data unit) with the given unit number,
// every cipher in application order (or reversed).
void XtsUnit(KeyContext& ctx, int count, uint8_t* data, size_t len, uint64_t unit, bool encrypt) {
    // The IV is the unit number, little-endian, in its first 8 bytes, with zeros after. It is set
    // again before each cipher because each cipher begins the unit afresh; encryption runs
    // positions 0..count-1 and decryption runs them in reverse.
    uint8_t iv[16] = {};
    StoreLe64(iv, unit);
    for (int k = 0; k < count; ++k) {
        int i = encrypt ? k : count - 1 - k;
        gcry_cipher_hd_t h = ctx.xts[i];
        if (!h) ProgrammingError("XTS used before its keys were set");
        gcry_cipher_setiv(h, iv, sizeof iv);
        gcry_error_t err = encrypt ? gcry_cipher_encrypt(h, data, len, nullptr, 0)
                                   : gcry_cipher_decrypt(h, data, len, nullptr, 0);
        if (err) ProgrammingError("XTS failed");
    }
}

// LRW over `len` bytes whose first block has the number `firstBlock`.
void LrwRun(KeyContext& ctx, int count, uint8_t* data, size_t len, uint64_t firstBlock,
            bool encrypt) {
    // Each cipher makes a full pass over the blocks, with XOR-encrypt-XOR on every block using the
    // tweak of its own block number.
    const int bs = ctx.lrwBlockSize;
    if (bs == 0) ProgrammingError("LRW used before its table was built");
    uint8_t t[kMaxBlockSize];
    for (int k = 0; k < count; ++k) {
        int i = encrypt ? k : count - 1 - k;
        uint64_t j = firstBlock;
        for (size_t off = 0; off < len; off += bs, ++j) {
            LrwTweak(ctx, j, t);
            XorBlock(data + off, t, bs);
            CipherBlocks(ctx, i, data + off, bs, encrypt);
            XorBlock(data + off, t, bs);
        }
    }
    WipeMemory(t, sizeof t);
}

// One CBC chain with whitening. The block transform is cipher `first`..`last` (one cipher,
// or the whole cascade for outer-CBC). `unit` varies the IV and whitening per data unit
// (0 for a header area).
void CbcChain(KeyContext& ctx, int first, int last, int bs, uint8_t* data, size_t len,
              uint64_t unit, bool encrypt) {
    // IV is the first bs bytes of secondaryMaterial and the whitening value is bytes 8..15; the
    // unit number is XORed into the first 8 bytes of each. Encryption keeps the pre-whitening
    // ciphertext as the next IV, and decryption removes the whitening before it keeps the same
    // value.
    uint8_t iv[kMaxBlockSize], next[kMaxBlockSize], w[8], u[8];
    std::memcpy(iv, ctx.secondaryMaterial, bs);
    std::memcpy(w, ctx.secondaryMaterial + 8, 8);
    StoreLe64(u, unit);
    XorBlock(iv, u, 8);
    XorBlock(w, u, 8);
    for (size_t off = 0; off < len; off += bs) {
        uint8_t* b = data + off;
        if (encrypt) {
            XorBlock(b, iv, bs);
            for (int i = first; i <= last; ++i) CipherBlocks(ctx, i, b, bs, true);
            std::memcpy(iv, b, bs);
            for (int h = 0; h < bs; h += 8) XorBlock(b + h, w, 8);
        } else {
            for (int h = 0; h < bs; h += 8) XorBlock(b + h, w, 8);
            std::memcpy(next, b, bs);
            for (int i = last; i >= first; --i) CipherBlocks(ctx, i, b, bs, false);
            XorBlock(b, iv, bs);
            std::memcpy(iv, next, bs);
        }
    }
    WipeMemory(iv, sizeof iv);
    WipeMemory(next, sizeof next);
    WipeMemory(w, sizeof w);
}

void CbcRun(KeyContext& ctx, int count, uint8_t* data, size_t len, uint64_t unit, bool encrypt) {
    // Outer-CBC chains each block through the whole cascade at the algorithm's block size. The
    // other CBC modes run one chain per cipher, each at that cipher's own block size, in reverse
    // order when decrypting.
    if (ctx.mode == MODE_OUTER_CBC) {
        CbcChain(ctx, 0, count - 1, GetAlgorithmBlockSize(ctx.algorithm), data, len, unit, encrypt);
        return;
    }
    for (int k = 0; k < count; ++k) {  // CBC and inner-CBC: a chain per cipher
        int i = encrypt ? k : count - 1 - k;
        int bs = GetCipherBlockSize(GetAlgorithmCipher(ctx.algorithm, i));
        CbcChain(ctx, i, i, bs, data, len, unit, encrypt);
    }
}

// A block size of 0 means an unknown algorithm and aborts, just as a length that is not a multiple
// does.
void CheckLength(const KeyContext& ctx, size_t len) {
    int bs = GetAlgorithmBlockSize(ctx.algorithm);
    if (bs == 0 || len % bs != 0) ProgrammingError("length is not a whole number of blocks");
}

// Area numbers its units from 0 and lets the last one be shorter than kDataUnitSize; LRW blocks
// start at 1 and CBC uses unit 0.
void Area(uint8_t* buf, size_t len, KeyContext& ctx, bool encrypt) {
    const StackScrub scrub;
    int count = CipherCount(ctx);
    CheckLength(ctx, len);
    switch (ctx.mode) {
        case MODE_XTS:
            for (size_t off = 0, unit = 0; off < len; off += kDataUnitSize, ++unit) {
                size_t n = len - off < kDataUnitSize ? len - off : kDataUnitSize;
                XtsUnit(ctx, count, buf + off, n, unit, encrypt);
            }
            return;
        case MODE_LRW: LrwRun(ctx, count, buf, len, 1, encrypt); return;
        case MODE_CBC:
        case MODE_OUTER_CBC:
        case MODE_INNER_CBC: CbcRun(ctx, count, buf, len, 0, encrypt); return;
    }
    ProgrammingError("key context without a mode");
}

// Unlike Area, Units checks no length: the buffer must hold unitCount full units of kDataUnitSize
// bytes.
void Units(uint8_t* buf, uint64_t firstUnit, uint64_t unitCount, KeyContext& ctx, bool encrypt) {
    const StackScrub scrub;
    int count = CipherCount(ctx);
    switch (ctx.mode) {
        case MODE_XTS:
            for (uint64_t u = 0; u < unitCount; ++u)
                XtsUnit(ctx, count, buf + u * kDataUnitSize, kDataUnitSize, firstUnit + u, encrypt);
            return;
        case MODE_LRW: {
            // Blocks are numbered across units so that unit 0 is the same as an area.
            uint64_t perUnit = kDataUnitSize / ctx.lrwBlockSize;
            for (uint64_t u = 0; u < unitCount; ++u)
                LrwRun(ctx, count, buf + u * kDataUnitSize, kDataUnitSize,
                       (firstUnit + u) * perUnit + 1, encrypt);
            return;
        }
        case MODE_CBC:
        case MODE_OUTER_CBC:
        case MODE_INNER_CBC:
            for (uint64_t u = 0; u < unitCount; ++u)
                CbcRun(ctx, count, buf + u * kDataUnitSize, kDataUnitSize, firstUnit + u, encrypt);
            return;
    }
    ProgrammingError("key context without a mode");
}

// Handles live in secure memory; null if libgcrypt cannot open the cipher in this mode.
gcry_cipher_hd_t OpenCipher(int cipher, int mode) {
    gcry_cipher_hd_t h = nullptr;
    if (gcry_cipher_open(&h, GcryCipherAlgo(cipher), mode, GCRY_CIPHER_SECURE) != 0) return nullptr;
    if (cipher == CIPHER_TRIPLE_DES) {
        // DES weak sub-keys are valid keys of the standard; our own weak-key rule applies.
        gcry_cipher_ctl(h, GCRYCTL_SET_ALLOW_WEAK_KEY, nullptr, 1);
    }
    return h;
}

// A weak-key report from libgcrypt counts as success, so the only weak-key judgement is the
// Triple-DES check in InitCipherKeys.
bool SetKey(gcry_cipher_hd_t h, const uint8_t* key, size_t len) {
    gcry_error_t err = gcry_cipher_setkey(h, key, len);
    return err == 0 || gcry_err_code(err) == GPG_ERR_WEAK_KEY;
}

// The low bit of each byte is a DES parity bit and is masked out of the comparison.
bool EqualIgnoringParity(const uint8_t* a, const uint8_t* b) {
    for (int i = 0; i < 8; ++i)
        if ((a[i] & 0xFE) != (b[i] & 0xFE)) return false;
    return true;
}

}  // namespace

void ClearCryptoTraces() {
    ScrubStackBelow();
    ClearVectorRegisters();
}

void WipeMemory(void* data, size_t len) {
    // An empty vector's data() may be null, which explicit_bzero must not be given.
    if (data && len) explicit_bzero(data, len);
}

// Without the initial and final inversion, so a long input can be fed in pieces by passing each
// result back as `crc`; Crc32 adds the standard inversions.
uint32_t PlainCrc32(const void* data, size_t len, uint32_t crc) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < len; ++i) crc = kCrcTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

uint32_t Crc32(const void* data, size_t len) { return ~PlainCrc32(data, len, 0xFFFFFFFFu); }

// A non-null dummy pointer stands in for an empty password, with its length still 0. Fails for an
// unknown PRF, zero iterations or no output.
bool Pbkdf2(int prf, const uint8_t* password, size_t passwordLength, const uint8_t* salt,
            size_t saltLength, unsigned iterations, uint8_t* out, size_t outLength) {
    InitCrypto();
    int md = GcryHashAlgo(prf);
    if (md == GCRY_MD_NONE || iterations == 0 || outLength == 0) return false;
    static const uint8_t kEmpty[1] = {0};
    gcry_error_t err = gcry_kdf_derive(passwordLength ? password : kEmpty, passwordLength,
                                       GCRY_KDF_PBKDF2, md, salt, saltLength, iterations,
                                       outLength, out);
    return err == 0;
}

// Output and salt have the fixed sizes kDerivedKeySize and kSaltSize; any failure aborts instead
// of returning.
void DeriveKey(int prf, const uint8_t* password, int passwordLength, const uint8_t* salt,
               int iterations, uint8_t* out) {
    const StackScrub scrub;
    if (passwordLength < 0 || passwordLength > kMaxPassword || iterations <= 0)
        ProgrammingError("key derivation with an invalid password length or iteration count");
    if (!Pbkdf2(prf, password, static_cast<size_t>(passwordLength), salt, kSaltSize,
                static_cast<unsigned>(iterations), out, kDerivedKeySize))
        ProgrammingError("key derivation failed");
}

// `out` receives the whole digest of the chosen hash and must be that long. The handle is closed
// on every path after it opens.
bool Hmac(int prf, const uint8_t* key, size_t keyLength, const uint8_t* data, size_t length,
          uint8_t* out) {
    InitCrypto();
    int md = GcryHashAlgo(prf);
    if (md == GCRY_MD_NONE) return false;
    gcry_md_hd_t h = nullptr;
    if (gcry_md_open(&h, md, GCRY_MD_FLAG_HMAC | GCRY_MD_FLAG_SECURE) != 0) return false;
    static const uint8_t kEmpty[1] = {0};
    bool ok = gcry_md_setkey(h, keyLength ? key : kEmpty, keyLength) == 0;
    if (ok) {
        gcry_md_write(h, data, length);
        const unsigned char* digest = gcry_md_read(h, md);
        ok = digest != nullptr;
        if (ok) std::memcpy(out, digest, gcry_md_get_algo_dlen(md));
    }
    gcry_md_close(h);
    return ok;
}

namespace {

// The handle of `cipher` at cascade position `slot` holding `key`: opened on first use,
// re-keyed only when its key changes.
gcry_cipher_hd_t CachedHandle(gcry_cipher_hd_t (&cache)[kMaxCascade][kCipherCount + 1],
                              uint8_t* cachedKey, int slot, int cipher, int mode,
                              const uint8_t* key, size_t keyLength) {
    // The key is compared only when the handle already exists, over keyLength bytes of the
    // per-slot, per-cipher cached copy.
    gcry_cipher_hd_t& h = cache[slot][cipher];
    if (!h) {
        h = OpenCipher(cipher, mode);
        if (!h) return nullptr;
    } else if (std::memcmp(cachedKey, key, keyLength) == 0) {
        return h;
    }
    if (!SetKey(h, key, keyLength)) {
        gcry_cipher_close(h);  // never leave an unkeyed handle to be matched later
        h = nullptr;
        WipeMemory(cachedKey, keyLength);
        return nullptr;
    }
    std::memcpy(cachedKey, key, keyLength);
    return h;
}

}  // namespace

// The cascade's keys lie one after another in `key`: cipher i takes the bytes after those of
// ciphers 0..i-1. Every handle pointer is cleared first, so a failure part-way leaves nothing from
// an earlier algorithm that CipherBlocks could use.
int InitCipherKeys(int algorithm, const uint8_t* key, KeyContext& ctx) {
    const StackScrub scrub;
    InitCrypto();
    const int count = GetAlgorithmCipherCount(algorithm);
    if (count == 0) return VE_CIPHER_FAILED;
    const int keySize = GetAlgorithmKeySize(algorithm);
    ctx.algorithm = algorithm;
    WipeMemory(ctx.primaryKey, sizeof ctx.primaryKey);
    std::memcpy(ctx.primaryKey, key, keySize);
    for (int i = 0; i < kMaxCascade; ++i) ctx.primary[i] = ctx.xts[i] = nullptr;

    int result = VE_OK;
    int offset = 0;
    for (int i = 0; i < count; ++i) {
        const int cipher = GetAlgorithmCipher(algorithm, i);
        const int size = GetCipherKeySize(cipher);
        ctx.primary[i] = CachedHandle(ctx.primaryCache, ctx.primaryCacheKey[i][cipher], i, cipher,
                                      GCRY_CIPHER_MODE_ECB, key + offset, size);
        if (!ctx.primary[i]) return VE_CIPHER_FAILED;
        // A Triple-DES key with any two of its three 8-byte parts equal (ignoring parity) is
        // reported as VE_WEAK_KEY, but the handles are still set and the loop goes on.
        if (cipher == CIPHER_TRIPLE_DES) {
            const uint8_t* k = key + offset;
            if (EqualIgnoringParity(k, k + 8) || EqualIgnoringParity(k + 8, k + 16) ||
                EqualIgnoringParity(k, k + 16))
                result = VE_WEAK_KEY;
        }
        offset += size;
    }
    return result;
}

// XTS requires 16-byte blocks for every cipher and keys each one with its primary key followed by
// its secondary bytes at the same offset, wiping the joined copy after use. LRW builds rows K2 *
// x^k for k < 64 from secondaryMaterial. Outer-CBC only checks that the block sizes match.
bool InitModeKeys(KeyContext& ctx) {
    const StackScrub scrub;
    InitCrypto();
    const int count = GetAlgorithmCipherCount(ctx.algorithm);
    if (count == 0) return false;
    switch (ctx.mode) {
        case MODE_XTS: {
            int offset = 0;
            for (int i = 0; i < count; ++i) {
                const int cipher = GetAlgorithmCipher(ctx.algorithm, i);
                if (GetCipherBlockSize(cipher) != 16) return false;
                const int size = GetCipherKeySize(cipher);
                std::memcpy(ctx.xtsScratch, ctx.primaryKey + offset, size);
                std::memcpy(ctx.xtsScratch + size, ctx.secondaryMaterial + offset, size);
                ctx.xts[i] = CachedHandle(ctx.xtsCache, ctx.xtsCacheKey[i][cipher], i, cipher,
                                          GCRY_CIPHER_MODE_XTS, ctx.xtsScratch, 2 * size);
                WipeMemory(ctx.xtsScratch, sizeof ctx.xtsScratch);
                if (!ctx.xts[i]) return false;
                offset += size;
            }
            return true;
        }
        case MODE_LRW: {
            const int bs = GetAlgorithmBlockSize(ctx.algorithm);
            for (int i = 0; i < count; ++i)
                if (GetCipherBlockSize(GetAlgorithmCipher(ctx.algorithm, i)) != bs) return false;
            ctx.lrwBlockSize = bs;
            std::memcpy(ctx.lrwTable[0], ctx.secondaryMaterial, bs);
            for (int k = 1; k < 64; ++k) {
                std::memcpy(ctx.lrwTable[k], ctx.lrwTable[k - 1], bs);
                MulXBigEndian(ctx.lrwTable[k], bs);
            }
            return true;
        }
        case MODE_CBC:
        case MODE_INNER_CBC: return true;
        case MODE_OUTER_CBC: {
            // One chain over the whole cascade needs one block size.
            const int bs = GetAlgorithmBlockSize(ctx.algorithm);
            for (int i = 0; i < count; ++i)
                if (GetCipherBlockSize(GetAlgorithmCipher(ctx.algorithm, i)) != bs) return false;
            return true;
        }
    }
    return false;
}

// For XTS, keyData holds every primary key (keySize bytes) followed by the secondary keys; for the
// other modes it holds kLegacySecondarySize secondary bytes followed by the primary keys.
// VE_WEAK_KEY comes back as the result once the mode keys are built.
int SetContextKeys(KeyContext& ctx, int algorithm, int mode, const uint8_t* keyData) {
    const int keySize = GetAlgorithmKeySize(algorithm);
    if (keySize == 0) return VE_CIPHER_FAILED;
    // mode is stored first because InitModeKeys reads it from the context.
    ctx.mode = mode;
    WipeMemory(ctx.secondaryMaterial, sizeof ctx.secondaryMaterial);
    int rc;
    if (mode == MODE_XTS) {
        std::memcpy(ctx.secondaryMaterial, keyData + keySize, keySize);
        rc = InitCipherKeys(algorithm, keyData, ctx);
    } else {
        std::memcpy(ctx.secondaryMaterial, keyData, kLegacySecondarySize);
        rc = InitCipherKeys(algorithm, keyData + kLegacySecondarySize, ctx);
    }
    if (rc == VE_CIPHER_FAILED) return rc;
    if (!InitModeKeys(ctx)) return VE_MODE_FAILED;
    return rc;
}

void EncryptArea(uint8_t* buf, size_t len, KeyContext& ctx) { Area(buf, len, ctx, true); }
void DecryptArea(uint8_t* buf, size_t len, KeyContext& ctx) { Area(buf, len, ctx, false); }

void EncryptUnits(uint8_t* buf, uint64_t firstUnit, uint64_t unitCount, KeyContext& ctx) {
    Units(buf, firstUnit, unitCount, ctx, true);
}
void DecryptUnits(uint8_t* buf, uint64_t firstUnit, uint64_t unitCount, KeyContext& ctx) {
    Units(buf, firstUnit, unitCount, ctx, false);
}

}  // namespace tessera
