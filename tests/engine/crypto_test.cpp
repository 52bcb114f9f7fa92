// Known answers and structure of the engine's cryptography: tables, CRC-32, XTS, cascades,
// legacy modes, key derivation, cipher keys.
#include <gcrypt.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/crypto.h"
#include "engine/crypto_tables.h"
#include "engine/engine_types.h"
#include "engine/key_context.h"
#include "engine_test_support.h"

namespace tessera {
namespace {

using test::FromHex;
using test::ReadVectorFile;
using test::ToHex;
using Bytes = std::vector<uint8_t>;

// Deterministic pseudo-random bytes from a seeded Mersenne Twister, so a failing case repeats with
// the same keys and data. Each byte is the low 8 bits of one draw.
Bytes RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

// Allocates a context and installs keys for an algorithm and mode from keyData, whose length must
// cover what SetContextKeys reads for that pair. A weak-key status counts as success because the
// keys are still installed, as CipherKeys.TripleDesWeakKeyRule shows.
KeyContextPtr Keyed(int algorithm, int mode, const Bytes& keyData) {
    KeyContextPtr ctx = AllocKeyContext();
    EXPECT_TRUE(ctx);
    int rc = SetContextKeys(*ctx, algorithm, mode, keyData.data());
    EXPECT_TRUE(rc == VE_OK || rc == VE_WEAK_KEY) << rc;
    return ctx;
}

// One block of one cipher straight from libgcrypt, for references built in the tests.
void RawBlock(int cipher, const uint8_t* key, uint8_t* block, bool encrypt) {
    gcry_cipher_hd_t h;
    // ECB on exactly one block means no chaining and no IV, so each reference supplies every tweak
    // and chain step itself. The block size comes from the engine's table, so ciphers with 8-byte
    // and 16-byte blocks both work.
    ASSERT_EQ(gcry_cipher_open(&h, GcryCipherAlgo(cipher), GCRY_CIPHER_MODE_ECB, 0), 0u);
    // Weak keys are allowed so that a random key that happens to be weak for a DES-family cipher
    // still gives a reference, not a setkey error.
    gcry_cipher_ctl(h, GCRYCTL_SET_ALLOW_WEAK_KEY, nullptr, 1);
    gcry_cipher_setkey(h, key, GetCipherKeySize(cipher));
    int bs = GetCipherBlockSize(cipher);
    if (encrypt)
        gcry_cipher_encrypt(h, block, bs, nullptr, 0);
    else
        gcry_cipher_decrypt(h, block, bs, nullptr, 0);
    gcry_cipher_close(h);
}

// XTS of one data unit written out from IEEE 1619 with block-cipher calls only.
void ReferenceXtsUnit(int cipher, const uint8_t* key1, const uint8_t* key2, uint64_t unit,
                      uint8_t* data) {
    // The tweak is the 64-bit unit number stored little-endian in a 16-byte block, with the upper
    // half zero. For unit 0x1234567890, t[0] is 0x90 and t[4] is 0x12. The tweak is then encrypted
    // under the second key.
    uint8_t t[16] = {};
    for (int i = 0; i < 8; ++i) t[i] = static_cast<uint8_t>(unit >> (8 * i));
    RawBlock(cipher, key2, t, true);
    // Each 16-byte block is XORed with the tweak, encrypted under the first key and XORed again.
    // This assumes a 16-byte cipher block and a unit size that is a multiple of 16.
    for (int off = 0; off < kDataUnitSize; off += 16) {
        for (int i = 0; i < 16; ++i) data[off + i] ^= t[i];
        RawBlock(cipher, key1, data + off, true);
        for (int i = 0; i < 16; ++i) data[off + i] ^= t[i];
        // Multiplies the tweak by x in GF(2^128) in little-endian byte order. Every byte shifts
        // left and takes the top bit of the byte below it; a bit carried out of byte 15 folds back
        // into byte 0 as 0x87.
        uint8_t carry = t[15] >> 7;
        for (int i = 15; i > 0; --i) t[i] = static_cast<uint8_t>(t[i] << 1 | t[i - 1] >> 7);
        t[0] = static_cast<uint8_t>(t[0] << 1);
        if (carry) t[0] ^= 0x87;
    }
}

TEST(CryptoTables, AlgorithmsModesAndFunctions) {
    // Counts the supported algorithm and mode pairs over the whole table, adding each support
    // result as 0 or 1.
    int pairs = 0;
    for (int mode = 1; mode <= kModeCount; ++mode)
        for (int a = 1; a <= kAlgorithmCount; ++a) pairs += IsAlgorithmModeSupported(a, mode);
    EXPECT_EQ(pairs, 32);  // the trials of one key-derivation function

    // Display names list the ciphers from the last applied to the first.
    for (int a = 1; a <= kAlgorithmCount; ++a) {
        std::string name;
        // Walks the cipher list from the highest index down, so the cipher at index 0, which
        // encryption applies first, ends up last in the joined name.
        for (int i = GetAlgorithmCipherCount(a) - 1; i >= 0; --i)
            name += std::string(name.empty() ? "" : "-") + GetCipherName(GetAlgorithmCipher(a, i));
        EXPECT_EQ(name, GetAlgorithmName(a)) << a;
        // Only algorithms 1 to 8 may be offered for new volumes.
        EXPECT_EQ(IsAlgorithmForNewVolumes(a), a <= 8) << a;
    }
    EXPECT_EQ(GetAlgorithmKeySize(1), 32);
    EXPECT_EQ(GetAlgorithmKeySize(5), 96);
    EXPECT_EQ(GetAlgorithmKeySize(13), 120);
    EXPECT_STREQ(GetModeName(4), "outer-CBC");

    // Each PRF id maps to an HMAC name, its hash name and the iteration count used when the second
    // argument is false. The true case is checked below for id 1 only.
    struct Prf { int id; const char* name; const char* hash; int iterations; };
    for (Prf p : {Prf{1, "HMAC-RIPEMD-160", "RIPEMD-160", 2000}, Prf{2, "HMAC-SHA-512", "SHA-512", 1000},
                  Prf{3, "HMAC-Whirlpool", "Whirlpool", 1000}, Prf{4, "HMAC-SHA-1", "SHA-1", 2000}}) {
        EXPECT_STREQ(GetPrfName(p.id), p.name);
        EXPECT_STREQ(GetHashName(p.id), p.hash);
        EXPECT_EQ(GetPrfIterations(p.id, false), p.iterations);
    }
    EXPECT_EQ(GetPrfIterations(1, true), 1000);
    EXPECT_TRUE(IsHashDeprecated(4));
    // Ids just outside 1 to 4, on either side, give the placeholder name rather than failing.
    EXPECT_STREQ(GetHashName(0), "(Unknown)");
    EXPECT_STREQ(GetHashName(5), "(Unknown)");
}

TEST(Crc32, CheckValueAndPlainForm) {
    // 0xCBF43926 is the standard CRC-32 check value of "123456789". An empty input gives 0 because
    // the initial and final inversions cancel.
    EXPECT_EQ(Crc32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(Crc32("", 0), 0u);
    // The plain form is the same table walk without the inversions.
    EXPECT_EQ(~PlainCrc32("123456789", 9, 0xFFFFFFFFu), 0xCBF43926u);
    EXPECT_EQ(PlainCrc32("\x01", 1), 0x77073096u);
}

TEST(Xts, Ieee1619Aes256Vector) {
    // Each record gives Key1, Key2, the unit number in hex, the plaintext and the ciphertext. The
    // two keys are joined because the engine takes the primary key and then the tweak key in one
    // buffer.
    for (const auto& v : ReadVectorFile("xts_aes256.vec")) {
        Bytes key = FromHex(v.at("Key1"));
        Bytes key2 = FromHex(v.at("Key2"));
        key.insert(key.end(), key2.begin(), key2.end());
        KeyContextPtr ctx = Keyed(1, MODE_XTS, key);
        Bytes data = FromHex(v.at("PTX"));
        const uint64_t unit = std::stoull(v.at("Unit"), nullptr, 16);
        // Encrypts one unit at the record's unit number; decrypting must then restore the
        // plaintext exactly.
        EncryptUnits(data.data(), unit, 1, *ctx);
        EXPECT_EQ(ToHex(data), v.at("CTX"));
        DecryptUnits(data.data(), unit, 1, *ctx);
        EXPECT_EQ(ToHex(data), v.at("PTX"));
    }
}

TEST(Xts, CascadesEqualEachCipherInTurn) {
    // A unit number wider than 32 bits exercises the upper tweak bytes.
    const uint64_t firstUnit = 0x1234567890ull;
    for (int a = 1; a <= 8; ++a) {
        SCOPED_TRACE(GetAlgorithmName(a));
        const int k = GetAlgorithmKeySize(a);
        // The key is twice the algorithm key size. The first half holds each cipher's primary key
        // in order, and the second half holds the matching tweak keys at the same offsets. For
        // algorithm 5 (96 bytes), cipher 0's tweak key starts at byte 96.
        Bytes key = RandomBytes(2 * k, a);
        KeyContextPtr ctx = Keyed(a, MODE_XTS, key);
        const Bytes plain = RandomBytes(4 * kDataUnitSize, 100 + a);

        Bytes expected = plain;
        for (int u = 0; u < 4; ++u) {
            int offset = 0;
            // Each cipher of the cascade runs a full XTS pass over the unit in index order, with
            // its keys taken at the running offset. The engine must therefore equal separate XTS
            // passes, one per cipher.
            for (int i = 0; i < GetAlgorithmCipherCount(a); ++i) {
                int c = GetAlgorithmCipher(a, i);
                ReferenceXtsUnit(c, key.data() + offset, key.data() + k + offset, firstUnit + u,
                                 expected.data() + u * kDataUnitSize);
                offset += GetCipherKeySize(c);
            }
        }
        Bytes data = plain;
        EncryptUnits(data.data(), firstUnit, 4, *ctx);
        EXPECT_EQ(data, expected);
        DecryptUnits(data.data(), firstUnit, 4, *ctx);
        EXPECT_EQ(data, plain);

        // A header area is the start of data unit 0.
        Bytes unit0(plain.begin(), plain.begin() + kDataUnitSize), area(plain.begin(), plain.begin() + 448);
        // EncryptArea on 448 bytes must equal the first 448 bytes of unit 0, so header encryption
        // is XTS with tweak 0 over a partial unit.
        EncryptUnits(unit0.data(), 0, 1, *ctx);
        EncryptArea(area.data(), area.size(), *ctx);
        EXPECT_TRUE(std::equal(area.begin(), area.end(), unit0.begin()));
    }
}

TEST(Xts, SameSectorAtDifferentUnitsDiffers) {
    // The 64 bytes are the AES key and its tweak key for algorithm 1.
    KeyContextPtr ctx = Keyed(1, MODE_XTS, RandomBytes(64, 7));
    Bytes a(kDataUnitSize, 0x5A), b = a;
    // Identical plaintext at adjacent unit numbers must give different ciphertext, which holds
    // only if the tweak depends on the unit number.
    EncryptUnits(a.data(), 100, 1, *ctx);
    EncryptUnits(b.data(), 101, 1, *ctx);
    EXPECT_NE(a, b);
}

TEST(Xts, ClonesServeThreadsAtOnce) {
    // Algorithm 7 with 192 key bytes. The expected output comes from the original context before
    // any clone exists.
    KeyContextPtr ctx = Keyed(7, MODE_XTS, RandomBytes(192, 9));
    const Bytes plain = RandomBytes(256 * kDataUnitSize, 10);
    Bytes expected = plain;
    EncryptUnits(expected.data(), 77, 256, *ctx);

    KeyContextPtr clones[2] = {CloneKeyContext(*ctx), CloneKeyContext(*ctx)};
    ASSERT_TRUE(clones[0] && clones[1]);
    // Dropping the source before the threads start shows that the clones do not depend on its key
    // state.
    ctx.reset();  // each copy owns its handles
    Bytes results[2] = {plain, plain};
    std::thread workers[2];
    for (int t = 0; t < 2; ++t)
        workers[t] = std::thread([&, t] {
            for (int round = 0; round < 20; ++round) {
                Bytes work = plain;
                EncryptUnits(work.data(), 77, 256, *clones[t]);
                if (round == 19) results[t] = work;
            }
        });
    for (auto& w : workers) w.join();
    EXPECT_EQ(results[0], expected);
    EXPECT_EQ(results[1], expected);
}

// LRW written out: T = K2 (x) j by shift-and-add, block numbers from 1, big-endian.
void ReferenceLrw(int cipher, const uint8_t* k2, const uint8_t* key, uint8_t* data, size_t len,
                  uint64_t firstBlock) {
    // The tweak is recomputed for every block from the block number j, which starts at firstBlock
    // and rises by one per block.
    const int bs = GetCipherBlockSize(cipher);
    uint64_t j = firstBlock;
    for (size_t off = 0; off < len; off += bs, ++j) {
        uint8_t t[16] = {};
        // Applies Horner's rule over the 64 bits of j, from the top: double t, then add K2 when
        // the bit is set, giving t = K2 times j. Bytes are big-endian with t[0] most significant.
        // A carry out of t[0] reduces with 0x87 for 16-byte blocks or 0x1B for 8-byte blocks. For
        // j = 1 only the last step adds K2, so t = K2.
        for (int bit = 63; bit >= 0; --bit) {
            uint8_t carry = t[0] >> 7;
            for (int i = 0; i < bs - 1; ++i) t[i] = static_cast<uint8_t>(t[i] << 1 | t[i + 1] >> 7);
            t[bs - 1] = static_cast<uint8_t>(t[bs - 1] << 1);
            if (carry) t[bs - 1] ^= bs == 16 ? 0x87 : 0x1B;
            if (j >> bit & 1)
                for (int i = 0; i < bs; ++i) t[i] ^= k2[i];
        }
        for (int i = 0; i < bs; ++i) data[off + i] ^= t[i];
        RawBlock(cipher, key, data + off, true);
        for (int i = 0; i < bs; ++i) data[off + i] ^= t[i];
    }
}

// CBC with whitening written out for one cipher.
void ReferenceCbc(int cipher, const uint8_t* secondary, const uint8_t* key, uint8_t* data, size_t len) {
    const int bs = GetCipherBlockSize(cipher);
    // The IV is the first block-size bytes of the secondary material.
    uint8_t iv[16];
    std::memcpy(iv, secondary, bs);
    for (size_t off = 0; off < len; off += bs) {
        for (int i = 0; i < bs; ++i) data[off + i] ^= iv[i];
        RawBlock(cipher, key, data + off, true);
        // The next IV is the ciphertext taken before whitening, so whitening never feeds the
        // chain.
        std::memcpy(iv, data + off, bs);
        // Whitening XORs secondary bytes 8 to 15 cyclically. Output bytes 0 and 8 both take
        // secondary[8], and byte 9 takes secondary[9].
        for (int i = 0; i < bs; ++i) data[off + i] ^= secondary[8 + i % 8];
    }
}

TEST(LegacyModes, SingleCiphersMatchWrittenOutModes) {
    // Only single-cipher algorithms appear here, so cipher 0 is the whole algorithm.
    for (int a : {1, 2, 3, 9, 10, 11}) {
        const int c = GetAlgorithmCipher(a, 0);
        SCOPED_TRACE(GetAlgorithmName(a));
        // In the derived-key buffer, bytes 0 to 31 are the secondary material (LRW's K2, or the
        // CBC IV and whitening). The cipher key follows from byte 32, as both references assume.
        Bytes key = RandomBytes(kDerivedKeySize, 20 + a);
        const Bytes plain = RandomBytes(448, 40 + a);

        KeyContextPtr lrw = Keyed(a, MODE_LRW, key);
        Bytes data = plain, expected = plain;
        // LRW blocks of the area are numbered from 1.
        ReferenceLrw(c, key.data(), key.data() + 32, expected.data(), expected.size(), 1);
        EncryptArea(data.data(), data.size(), *lrw);
        EXPECT_EQ(data, expected);

        KeyContextPtr cbc = Keyed(a, MODE_CBC, key);
        data = plain;
        expected = plain;
        ReferenceCbc(c, key.data(), key.data() + 32, expected.data(), expected.size());
        EncryptArea(data.data(), data.size(), *cbc);
        EXPECT_EQ(data, expected);
    }
}

TEST(LegacyModes, EveryPairRoundTripsAndUnitZeroIsTheArea) {
    // Covers every mode in the numeric range from LRW to inner CBC, and only the pairs the table
    // supports.
    for (int mode = MODE_LRW; mode <= MODE_INNER_CBC; ++mode) {
        for (int a = 1; a <= kAlgorithmCount; ++a) {
            if (!IsAlgorithmModeSupported(a, mode)) continue;
            SCOPED_TRACE(std::string(GetModeName(mode)) + " " + GetAlgorithmName(a));
            KeyContextPtr ctx = Keyed(a, mode, RandomBytes(kDerivedKeySize, mode * 100 + a));
            const Bytes plain = RandomBytes(2 * kDataUnitSize, a);
            Bytes area(plain.begin(), plain.begin() + kDataUnitSize);
            EncryptArea(area.data(), area.size(), *ctx);
            // The area must actually change; otherwise the equality checks below would pass
            // trivially.
            EXPECT_NE(area, Bytes(plain.begin(), plain.begin() + kDataUnitSize));
            Bytes units = plain;
            EncryptUnits(units.data(), 0, 2, *ctx);
            // Unit 0 encrypts like the area, while unit 1 must differ from it. Units after the
            // first are therefore not plain copies of the area's encryption.
            EXPECT_TRUE(std::equal(area.begin(), area.end(), units.begin()));
            EXPECT_FALSE(std::equal(area.begin(), area.end(), units.begin() + kDataUnitSize));
            DecryptUnits(units.data(), 0, 2, *ctx);
            EXPECT_EQ(units, plain);
            // Decrypting the area restores the first unit's plaintext.
            DecryptArea(area.data(), area.size(), *ctx);
            EXPECT_TRUE(std::equal(area.begin(), area.end(), plain.begin()));
        }
    }
}

TEST(LegacyModes, OuterAndInnerChainsDiffer) {
    // The same cascade as one chain or a chain per cipher gives different bytes.
    Bytes key = RandomBytes(kDerivedKeySize, 3);
    KeyContextPtr outer = Keyed(4, MODE_OUTER_CBC, key);
    // The inner-CBC context is built by hand with the layout Keyed relies on: 32 secondary bytes
    // first, then the cascade keys.
    KeyContextPtr perCipher = AllocKeyContext();
    perCipher->mode = MODE_INNER_CBC;  // not a listed pair; only to compare the chains
    std::memcpy(perCipher->secondaryMaterial, key.data(), 32);
    ASSERT_EQ(InitCipherKeys(4, key.data() + 32, *perCipher), VE_OK);
    // Both 448-byte areas start from identical plaintext, so any difference comes from the
    // chaining alone.
    Bytes a(448, 1), b(448, 1);
    EncryptArea(a.data(), a.size(), *outer);
    EncryptArea(b.data(), b.size(), *perCipher);
    EXPECT_NE(a, b);
}

TEST(CipherKeys, TripleDesWeakKeyRule) {
    // Three distinct single-DES keys in hex; joined, they form the 24-byte key of algorithm 11.
    const Bytes k1 = FromHex("0123456789abcdef"), k2 = FromHex("fedcba9876543210"),
                k3 = FromHex("89abcdef01234567");
    Bytes k1Parity = k1;
    // Flipping the low bit of each byte changes only the DES parity bits, so the schedule sees the
    // same key as K1.
    for (auto& b : k1Parity) b ^= 1;  // differs in parity bits only
    auto join = [](const Bytes& a, const Bytes& b, const Bytes& c) {
        Bytes r = a;
        r.insert(r.end(), b.begin(), b.end());
        r.insert(r.end(), c.begin(), c.end());
        return r;
    };
    struct Case { const char* name; Bytes key; int expected; };
    const Case cases[] = {
        {"three different keys", join(k1, k2, k3), VE_OK},
        {"K1 = K2", join(k1, k1, k3), VE_WEAK_KEY},
        {"K2 = K3", join(k1, k2, k2), VE_WEAK_KEY},
        {"K1 = K3", join(k1, k2, k1), VE_WEAK_KEY},
        {"K1, K2 differ in parity only", join(k1, k1Parity, k3), VE_WEAK_KEY},
        {"DES weak sub-key", join(FromHex("0101010101010101"), k2, k3), VE_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeyContextPtr ctx = AllocKeyContext();
        // The expected statuses show that only equal sub-keys, ignoring parity, count as weak; a
        // DES weak sub-key alone passes.
        EXPECT_EQ(InitCipherKeys(11, c.key.data(), *ctx), c.expected);
        // The mode is set by hand because InitCipherKeys takes no mode.
        ctx->mode = MODE_CBC;
        Bytes data(64, 0x33), copy = data;
        EncryptArea(data.data(), data.size(), *ctx);  // the schedule is usable after 18
        // Even after a weak-key status, the schedule must work: the data changes and then
        // round-trips.
        EXPECT_NE(data, copy);
        DecryptArea(data.data(), data.size(), *ctx);
        EXPECT_EQ(data, copy);
    }
    KeyContextPtr ctx = AllocKeyContext();
    // Algorithm numbers 0 and 14 are refused with VE_CIPHER_FAILED.
    EXPECT_EQ(InitCipherKeys(0, k1.data(), *ctx), VE_CIPHER_FAILED);
    EXPECT_EQ(InitCipherKeys(14, k1.data(), *ctx), VE_CIPHER_FAILED);
}

TEST(KeyDerivation, PublishedPbkdf2Vectors) {
    // Each record gives the PRF id, password P, salt S, iteration count C and derived key DK in
    // hex. The output length follows DK.
    for (const auto& v : ReadVectorFile("pbkdf2.vec")) {
        Bytes p = FromHex(v.at("P")), s = FromHex(v.at("S")), expected = FromHex(v.at("DK"));
        Bytes out(expected.size());
        ASSERT_TRUE(Pbkdf2(std::stoi(v.at("PRF")), p.data(), p.size(), s.data(), s.size(),
                           std::stoul(v.at("C")), out.data(), out.size()));
        EXPECT_EQ(ToHex(out), v.at("DK")) << "PRF " << v.at("PRF") << " C " << v.at("C");
    }
}

TEST(KeyDerivation, PublishedHmacVectors) {
    for (const auto& v : ReadVectorFile("hmac.vec")) {
        Bytes key = FromHex(v.at("Key")), data = FromHex(v.at("Data"));
        // 64 bytes holds the longest digest. The result is then cut to the length of the expected
        // MAC, so truncated vectors compare on their prefix.
        Bytes mac(64);
        ASSERT_TRUE(Hmac(std::stoi(v.at("PRF")), key.data(), key.size(), data.data(), data.size(), mac.data()));
        mac.resize(v.at("MAC").size() / 2);
        EXPECT_EQ(ToHex(mac), v.at("MAC"));
    }
}

// The 192-byte derivation is PBKDF2 over the (vector-checked) HMAC: blocks of
// U1 ^ ... ^ Uc with U1 = HMAC(P, S || INT(i)), cut to 192 bytes.
TEST(KeyDerivation, DeriveKeyIsPbkdf2OverHmac) {
    const Bytes salt = RandomBytes(kSaltSize, 5);
    const std::string passwords[] = {"", "pw", std::string(64, 'x')};
    for (int prf = 1; prf <= kPrfCount; ++prf) {
        // The digest is 20 bytes for RIPEMD-160 and SHA-1, and 64 for the other two PRFs.
        const int digest = prf == PRF_RIPEMD160 || prf == PRF_SHA1 ? 20 : 64;
        for (const std::string& pw : passwords) {
            SCOPED_TRACE(std::string(GetPrfName(prf)) + " password length " + std::to_string(pw.size()));
            // Three iterations are enough to show that each U feeds the next.
            const int c = 3;
            Bytes expected;
            for (uint32_t i = 1; expected.size() < kDerivedKeySize; ++i) {
                Bytes msg = salt;
                // The block index i is appended as four big-endian bytes, so the first message is
                // the salt followed by 00 00 00 01.
                for (int s = 24; s >= 0; s -= 8) msg.push_back(static_cast<uint8_t>(i >> s));
                Bytes u(64), block(digest, 0);
                for (int n = 0; n < c; ++n) {
                    ASSERT_TRUE(Hmac(prf, reinterpret_cast<const uint8_t*>(pw.data()), pw.size(),
                                     msg.data(), msg.size(), u.data()));
                    // The next HMAC input is only the digest-length prefix of u, since u is 64
                    // bytes for every PRF.
                    msg.assign(u.begin(), u.begin() + digest);
                    for (int k = 0; k < digest; ++k) block[k] ^= u[k];
                }
                expected.insert(expected.end(), block.begin(), block.end());
            }
            expected.resize(kDerivedKeySize);  // 10 blocks of 20 (the last cut to 12) or 3 of 64
            Bytes out(kDerivedKeySize);
            // DeriveKey gets the same salt and iteration count and must produce exactly the
            // truncated concatenation.
            DeriveKey(prf, reinterpret_cast<const uint8_t*>(pw.data()), static_cast<int>(pw.size()),
                      salt.data(), c, out.data());
            EXPECT_EQ(out, expected);
        }
    }
}

}  // namespace
}  // namespace tessera
