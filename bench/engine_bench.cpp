// Engine speed, each figure against a baseline measured in the same run (counter "ratio"):
//  - EncryptUnits (AES, XTS) against libgcrypt's XTS driven directly over the same buffer;
//  - ReadHeader with a wrong password against the four raw key derivations it must do;
//  - the Serpent-Twofish-AES cascade against its three ciphers run one by one.
#include <benchmark/benchmark.h>
#include <gcrypt.h>

#include <time.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "engine/crypto.h"
#include "engine/crypto_init.h"
#include "engine/crypto_tables.h"
#include "engine/random_pool.h"
#include "engine/volume_header.h"

namespace tessera {
namespace {

constexpr size_t kBufferSize = 10u << 20;
constexpr uint64_t kUnits = kBufferSize / kDataUnitSize;
constexpr uint64_t kFirstUnit = 85055;

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

KeyContextPtr XtsContext(int algorithm, const std::vector<uint8_t>& key) {
    KeyContextPtr ctx = AllocKeyContext();
    if (!ctx || SetContextKeys(*ctx, algorithm, MODE_XTS, key.data()) != 0) std::abort();
    return ctx;
}

// CPU time of this thread: the machine is shared, and the ratios compare work, not waiting.
template <class F>
double Seconds(F&& f) {
    timespec a{}, b{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    f();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    return double(b.tv_sec - a.tv_sec) + double(b.tv_nsec - a.tv_nsec) * 1e-9;
}

void BM_EncryptUnitsAesXts(benchmark::State& state) {
    const std::vector<uint8_t> key = RandomBytes(64, 1);
    KeyContextPtr ctx = XtsContext(1, key);
    gcry_cipher_hd_t raw;
    gcry_cipher_open(&raw, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_XTS, 0);
    gcry_cipher_setkey(raw, key.data(), key.size());
    std::vector<uint8_t> buf = RandomBytes(kBufferSize, 2);

    double ours = 0, library = 0;
    bool oursFirst = true;
    for (auto _ : state) {
        auto runOurs = [&] { ours += Seconds([&] { EncryptUnits(buf.data(), kFirstUnit, kUnits, *ctx); }); };
        auto runLibrary = [&] {
            library += Seconds([&] {
                uint8_t iv[16] = {};
                for (uint64_t u = 0; u < kUnits; ++u) {
                    uint64_t unit = kFirstUnit + u;
                    for (int i = 0; i < 8; ++i) iv[i] = static_cast<uint8_t>(unit >> (8 * i));
                    gcry_cipher_setiv(raw, iv, sizeof iv);
                    gcry_cipher_encrypt(raw, buf.data() + u * kDataUnitSize, kDataUnitSize, nullptr, 0);
                }
            });
        };
        if (oursFirst) { runOurs(); runLibrary(); } else { runLibrary(); runOurs(); }
        oursFirst = !oursFirst;
        benchmark::DoNotOptimize(buf.data());
    }
    gcry_cipher_close(raw);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBufferSize));
    state.counters["ours_MiB_s"] = state.iterations() * 10.0 / ours;
    state.counters["libgcrypt_MiB_s"] = state.iterations() * 10.0 / library;
    state.counters["ratio"] = library / ours;  // our throughput over the library's
}
BENCHMARK(BM_EncryptUnitsAesXts)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ReadHeaderWrongPassword(benchmark::State& state) {
    PoolStart();
    PasswordRecord right{}, wrong{};
    right.length = wrong.length = 40;
    std::memset(right.text, 'a', 40);
    std::memset(wrong.text, 'b', 40);
    uint8_t header[kHeaderSize];
    if (CreateHeader(false, header, 1, MODE_XTS, &right, PRF_RIPEMD160, nullptr, nullptr, 1 << 30, 0,
                     0x2A7FE00, 1 << 30, 0, 0, false) != 0)
        std::abort();

    // The baseline: libgcrypt's PBKDF2 called directly for the four functions, with the
    // password and the output in locked memory as key material must be (libgcrypt then keeps
    // its HMAC state locked too). The same derivations from ordinary memory are reported
    // beside it.
    auto* lockedPassword = static_cast<uint8_t*>(gcry_calloc_secure(1, kMaxPassword));
    auto* lockedOut = static_cast<uint8_t*>(gcry_calloc_secure(1, kDerivedKeySize));
    std::memcpy(lockedPassword, wrong.text, wrong.length);
    std::vector<uint8_t> plainOut(kDerivedKeySize);
    auto deriveAll = [&](const uint8_t* password, uint8_t* out) {
        for (int prf = 1; prf <= kPrfCount; ++prf)
            gcry_kdf_derive(password, wrong.length, GCRY_KDF_PBKDF2, GcryHashAlgo(prf), header,
                            kSaltSize, GetPrfIterations(prf), kDerivedKeySize, out);
    };
    double read = 0, derive = 0, deriveUnlocked = 0;
    for (auto _ : state) {
        read += Seconds([&] {
            if (ReadHeader(false, header, &wrong, nullptr) != VE_BAD_PASSWORD) std::abort();
        });
        derive += Seconds([&] { deriveAll(lockedPassword, lockedOut); });
        deriveUnlocked += Seconds([&] { deriveAll(wrong.text, plainOut.data()); });
    }
    gcry_free(lockedPassword);
    gcry_free(lockedOut);
    state.counters["read_ms"] = read * 1000 / state.iterations();
    state.counters["pbkdf2_sum_ms"] = derive * 1000 / state.iterations();
    state.counters["pbkdf2_sum_unlocked_ms"] = deriveUnlocked * 1000 / state.iterations();
    state.counters["ratio"] = read / derive;  // a failed read over the bare derivations
    state.counters["ratio_unlocked"] = read / deriveUnlocked;
}
BENCHMARK(BM_ReadHeaderWrongPassword)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_CascadeSerpentTwofishAes(benchmark::State& state) {
    KeyContextPtr cascade = XtsContext(7, RandomBytes(192, 3));
    KeyContextPtr singles[3] = {XtsContext(1, RandomBytes(64, 4)), XtsContext(3, RandomBytes(64, 5)),
                                XtsContext(2, RandomBytes(64, 6))};
    std::vector<uint8_t> buf = RandomBytes(kBufferSize, 7);
    double whole = 0, parts = 0;
    for (auto _ : state) {
        whole += Seconds([&] { EncryptUnits(buf.data(), kFirstUnit, kUnits, *cascade); });
        parts += Seconds([&] {
            for (auto& s : singles) EncryptUnits(buf.data(), kFirstUnit, kUnits, *s);
        });
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBufferSize));
    state.counters["cascade_MiB_s"] = state.iterations() * 10.0 / whole;
    state.counters["ratio"] = parts / whole;  // cascade throughput over its ciphers run one by one
}
BENCHMARK(BM_CascadeSerpentTwofishAes)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace tessera

int main(int argc, char** argv) {
    tessera::InitCrypto();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    tessera::PoolStop(true);
    return 0;
}
