/*
 * Keeps one process-wide pool of kRandomPoolSize bytes in secure memory and hands out bytes from
 * it. Every input goes through AddByte, which adds bytes at a wrapping write position and
 * re-hashes the pool whenever that position is a multiple of 16. A background thread started by
 * PoolStart adds a quick gather every 500 ms unless it is held, and keyboard and mouse events add
 * timing words. PoolGetBytes gathers, reads, inverts the pool, gathers again and XORs a second
 * read over the first. One mutex guards the pool's state and a second one serialises PoolStart and
 * PoolStop.
 */
#include "engine/random_pool.h"

#include <fcntl.h>
#include <gcrypt.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "engine/crypto.h"
#include "engine/crypto_init.h"
#include "engine/crypto_tables.h"
#include "log/log.h"
#include "platform/report.h"

namespace tessera {
namespace {

constexpr size_t kMixInterval = 16;           // mix whenever the write position is a multiple
constexpr auto kGatherInterval = std::chrono::milliseconds(500);
constexpr size_t kSystemRandomBytes = 640;
constexpr size_t kStatisticsLimit = 4096;     // bytes taken from one statistics file

// The process's one pool. The pool lock guards everything below it; the lifecycle lock
// orders PoolStart and PoolStop.
struct Pool {
    std::mutex lifecycle;
    std::mutex lock;
    std::condition_variable wake;
    std::thread gatherer;
    bool stopRequested = false;
    bool running = false;
    // While set, the gatherer thread still wakes every 500 ms but adds nothing.
    bool gathererHeld = false;

    uint8_t* bytes = nullptr;  // kRandomPoolSize bytes in locked memory
    // Both positions wrap at kRandomPoolSize independently, and readPos carries on from one
    // PoolGetBytes call to the next.
    size_t writePos = 0;
    size_t readPos = 0;
    int mixHash = GCRY_MD_RMD160;
    // Cleared only when the pool is freed, so the slow gather runs on the first request after each
    // allocation and afterwards only when forced.
    bool systemGatherDone = false;
    bool startupInfoAdded = false;

    // The last tick and the CRCs of the last two accepted mouse records; the key fields hold the
    // last tick and the last two scan codes accepted.
    uint32_t mouseLastTick = 0;
    uint32_t mouseCrc[2] = {};
    uint32_t keyLastTick = 0;
    uint32_t keyScan[2] = {};

    // A program that ends without PoolStop must not leave a joinable thread behind.
    ~Pool() {
        // Runs at static destruction. The thread is stopped the same way StopLocked does it, and
        // the bytes are wiped but not freed here.
        if (gatherer.joinable()) {
            {
                std::lock_guard<std::mutex> g(lock);
                stopRequested = true;
            }
            wake.notify_all();
            gatherer.join();
        }
        if (bytes) WipeMemory(bytes, kRandomPoolSize);
    }
};

Pool& ThePool() {
    static Pool pool;
    return pool;
}

// Aborts instead of returning, so no caller ever receives bytes from a pool that is not running.
[[noreturn]] void PoolMisuse(const char* what) {
    LOG_MSG(LOG_ERROR, "random pool misuse: %s", what);
    std::fprintf(stderr, "random pool misuse: %s\n", what);
    std::abort();
}

// --- everything below runs under the pool lock ---

void Mix(Pool& p) {
    // Example with RIPEMD-160: 20-byte digests give 32 chunks of 640. Each chunk is XORed with a
    // hash of the whole pool taken after the earlier chunks changed. A tail shorter than one
    // digest is left unXORed, and `digest` holds digests of up to 64 bytes.
    const unsigned digestSize = gcry_md_get_algo_dlen(p.mixHash);
    uint8_t digest[64];
    for (size_t chunk = 0; chunk + digestSize <= kRandomPoolSize; chunk += digestSize) {
        gcry_md_hash_buffer(p.mixHash, digest, p.bytes, kRandomPoolSize);
        for (unsigned i = 0; i < digestSize; ++i) p.bytes[chunk + i] ^= digest[i];
    }
    WipeMemory(digest, sizeof digest);
}

void AddByte(Pool& p, uint8_t b) {
    // Bytes are added modulo 256, not stored. Mixing happens before the position advances, so
    // adding 17 bytes from position 0 mixes twice, once at 0 and once at 16.
    p.bytes[p.writePos] = static_cast<uint8_t>(p.bytes[p.writePos] + b);
    if (p.writePos % kMixInterval == 0) Mix(p);
    p.writePos = (p.writePos + 1) % kRandomPoolSize;
}

void AddBytes(Pool& p, const void* data, size_t len) {
    const uint8_t* b = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < len; ++i) AddByte(p, b[i]);
}

void Add32(Pool& p, uint32_t v) {
    for (int i = 0; i < 4; ++i) AddByte(p, static_cast<uint8_t>(v >> (8 * i)));
}

void Add64(Pool& p, uint64_t v) {
    Add32(p, static_cast<uint32_t>(v));
    Add32(p, static_cast<uint32_t>(v >> 32));
}

void AddClock(Pool& p, clockid_t id) {
    timespec ts{};
    if (clock_gettime(id, &ts) == 0) {
        Add64(p, static_cast<uint64_t>(ts.tv_sec));
        Add64(p, static_cast<uint64_t>(ts.tv_nsec));
    }
}

void AddSystemRandom(Pool& p) {
    uint8_t buf[kSystemRandomBytes];
    size_t got = 0;
    // Interrupted calls are retried, and a partial result is kept while the loop asks for the
    // rest.
    while (got < sizeof buf) {
        ssize_t n = getrandom(buf + got, sizeof buf - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        got += static_cast<size_t>(n);
    }
    // Only a full 640 bytes is added, so a failure puts nothing from the system source in. The
    // buffer is wiped either way.
    if (got == sizeof buf) AddBytes(p, buf, sizeof buf);
    WipeMemory(buf, sizeof buf);
}

void AddFile(Pool& p, const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    uint8_t buf[kStatisticsLimit];
    ssize_t n;
    // One read of at most 4096 bytes: the rest of a longer file is ignored, and a missing file
    // adds nothing.
    do n = read(fd, buf, sizeof buf);
    while (n < 0 && errno == EINTR);
    close(fd);
    if (n > 0) AddBytes(p, buf, static_cast<size_t>(n));
}

// Cheap, fast-changing values of the process and the system.
void QuickGather(Pool& p) {
    // The write position is restored at the end, so a quick gather, folded in by its final Mix,
    // does not move where the next event bytes land.
    const size_t savedWritePos = p.writePos;
    int stackMark = 0;
    Add32(p, static_cast<uint32_t>(getpid()));
    Add32(p, static_cast<uint32_t>(gettid()));
    Add32(p, static_cast<uint32_t>(getppid()));
    Add32(p, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&stackMark)));
    Add64(p, static_cast<uint64_t>(pthread_self()));
    Add32(p, PoolTickCount());
    for (clockid_t id : {CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_MONOTONIC_RAW, CLOCK_BOOTTIME,
                         CLOCK_PROCESS_CPUTIME_ID, CLOCK_THREAD_CPUTIME_ID})
        AddClock(p, id);
    for (int who : {RUSAGE_THREAD, RUSAGE_SELF}) {
        rusage ru{};
        if (getrusage(who, &ru) == 0) {
            // CPU times become microseconds; for example, 2 s and 350000 µs give 2350000.
            Add64(p, static_cast<uint64_t>(ru.ru_utime.tv_sec * 1000000 + ru.ru_utime.tv_usec));
            Add64(p, static_cast<uint64_t>(ru.ru_stime.tv_sec * 1000000 + ru.ru_stime.tv_usec));
            Add64(p, static_cast<uint64_t>(ru.ru_maxrss));
            Add64(p, static_cast<uint64_t>(ru.ru_minflt));
            Add64(p, static_cast<uint64_t>(ru.ru_majflt));
            Add64(p, static_cast<uint64_t>(ru.ru_nvcsw));
            Add64(p, static_cast<uint64_t>(ru.ru_nivcsw));
        }
    }
    struct sysinfo si{};
    if (sysinfo(&si) == 0) {
        Add64(p, si.uptime);
        Add64(p, si.freeram);
        Add64(p, si.bufferram);
        Add64(p, si.freeswap);
        Add32(p, si.procs);
        for (unsigned long load : si.loads) Add64(p, load);
    }
    // AT_RANDOM points at 16 bytes the kernel gave the process at start. This flag is never reset,
    // so these bytes and the stat line are added once per process.
    if (!p.startupInfoAdded) {  // once per run: what the process started with
        if (const auto* atRandom = reinterpret_cast<const uint8_t*>(getauxval(AT_RANDOM)))
            AddBytes(p, atRandom, 16);
        AddFile(p, "/proc/self/stat");
        p.startupInfoAdded = true;
    }
    AddSystemRandom(p);
    Mix(p);
    p.writePos = savedWritePos;
}

// Slower statistics of the machine, and the system's random source.
void SystemGather(Pool& p) {
    AddFile(p, "/proc/net/dev");
    AddFile(p, "/proc/diskstats");
    AddFile(p, "/proc/stat");
    AddSystemRandom(p);
    Mix(p);
    p.systemGatherDone = true;
}

void GathererLoop() {
    Pool& p = ThePool();
    std::unique_lock<std::mutex> guard(p.lock);
    // With a predicate, wait_for returns false only when 500 ms pass without a stop request, so
    // every timeout is a gather and a stop ends the loop. The lock is released while waiting and
    // held during a gather.
    while (!p.wake.wait_for(guard, kGatherInterval, [&] { return p.stopRequested; }))
        if (!p.gathererHeld) QuickGather(p);
}

void StoreLe32(uint8_t* b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Plain CRC over the 4-byte time difference followed by the 4-byte tick count.
uint32_t TimingCrc(uint32_t timeDiff, uint32_t tick) {
    uint8_t b[8];
    StoreLe32(b, timeDiff);
    StoreLe32(b + 4, tick);
    return PlainCrc32(b, sizeof b);
}

// Called with the lifecycle lock held. The pool lock is taken only to set the flag and is released
// before the join, because the gatherer needs it to leave its wait. Without freePool the bytes,
// positions and system-gather state stay for the next PoolStart.
void StopLocked(Pool& p, bool freePool) {
    if (p.gatherer.joinable()) {
        {
            std::lock_guard<std::mutex> g(p.lock);
            p.stopRequested = true;
        }
        p.wake.notify_all();
        p.gatherer.join();
    }
    std::lock_guard<std::mutex> g(p.lock);
    p.running = false;
    p.stopRequested = false;
    if (freePool) {
        p.systemGatherDone = false;
        if (p.bytes) {
            WipeMemory(p.bytes, kRandomPoolSize);
            gcry_free(p.bytes);
            p.bytes = nullptr;
        }
        p.writePos = p.readPos = 0;
    }
}

}  // namespace

uint32_t PoolTickCount() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Truncated to 32 bits, so the value wraps every 2^32 ms, about 49.7 days; the event entries
    // subtract ticks with unsigned wrap.
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000 +
                                 static_cast<uint64_t>(ts.tv_nsec) / 1000000);
}

int PoolStart() {
    InitCrypto();
    Pool& p = ThePool();
    std::lock_guard<std::mutex> life(p.lifecycle);
    // A second call while running returns 0 without touching the pool or starting another thread.
    if (p.running) return 0;
    {
        std::lock_guard<std::mutex> g(p.lock);
        // A pool kept by PoolStop(false) is reused with its positions; only a fresh allocation
        // starts at position 0.
        if (!p.bytes) {
            p.bytes = static_cast<uint8_t*>(gcry_calloc_secure(1, kRandomPoolSize));
            p.writePos = p.readPos = 0;
        }
        if (!p.bytes) {
            LOG_MSG(LOG_ERROR, "random pool: no locked memory");
            return 1;
        }
        p.stopRequested = false;
        p.running = true;
    }
    try {
        p.gatherer = std::thread(GathererLoop);
    } catch (const std::system_error&) {
        LOG_MSG(LOG_ERROR, "random pool: cannot start the gatherer thread");
        // A failed thread start also wipes and frees the pool, including one kept from an earlier
        // run.
        StopLocked(p, true);
        return 1;
    }
    return 0;
}

void PoolStop(bool freePool) {
    Pool& p = ThePool();
    std::lock_guard<std::mutex> life(p.lifecycle);
    StopLocked(p, freePool);
}

bool PoolIsRunning() {
    Pool& p = ThePool();
    std::lock_guard<std::mutex> g(p.lock);
    return p.running;
}

void PoolHoldGatherer(bool hold) {
    Pool& p = ThePool();
    std::lock_guard<std::mutex> g(p.lock);
    p.gathererHeld = hold;
}

void PoolSetMixHash(int prf) {
    // Deprecated functions fall back to RIPEMD-160. A function with no libgcrypt hash leaves the
    // mixing hash unchanged.
    int hash = IsHashDeprecated(prf) ? PRF_RIPEMD160 : prf;
    int md = GcryHashAlgo(hash);
    if (md == GCRY_MD_NONE) return;  // unknown function: keep the current hash
    Pool& p = ThePool();
    std::lock_guard<std::mutex> g(p.lock);
    p.mixHash = md;
}

bool PoolGetBytes(uint8_t* buf, size_t len, bool forceSystemGather) {
    Pool& p = ThePool();
    {
        std::lock_guard<std::mutex> g(p.lock);
        if (!p.running || !p.bytes) PoolMisuse("bytes requested from a pool that does not run");
        // Example: 64 bytes with readPos 600 first take positions 600–639 and 0–23. The pool is
        // then inverted and gathered again, positions 24–87 are XORed over them, and readPos ends
        // at 88.
        if (len <= kRandomPoolSize) {
            if (!p.systemGatherDone || forceSystemGather) SystemGather(p);
            QuickGather(p);
            for (size_t i = 0; i < len; ++i) {
                buf[i] = p.bytes[p.readPos];
                p.readPos = (p.readPos + 1) % kRandomPoolSize;
            }
            for (size_t i = 0; i < kRandomPoolSize; ++i) p.bytes[i] = static_cast<uint8_t>(~p.bytes[i]);
            QuickGather(p);
            for (size_t i = 0; i < len; ++i) {
                buf[i] ^= p.bytes[p.readPos];
                p.readPos = (p.readPos + 1) % kRandomPoolSize;
            }
            return true;
        }
    }
    // Reached only for more than kRandomPoolSize bytes. The lock is already released and buf is
    // left untouched.
    LOG_MSG(LOG_ERROR, "random pool: %zu bytes asked, at most %zu", len, kRandomPoolSize);
    ReportText(ReportKind::Error, "ERR_NOT_ENOUGH_RANDOM_DATA");
    return false;
}

bool PoolPeekBytes(uint8_t* buf, size_t len) {
    if (len > kRandomPoolSize) {
        ReportText(ReportKind::Error, "ERR_NOT_ENOUGH_RANDOM_DATA");
        len = kRandomPoolSize;
    }
    Pool& p = ThePool();
    std::lock_guard<std::mutex> g(p.lock);
    // Needs only allocated bytes, not a running pool; nothing is mixed and no position moves.
    if (!p.bytes) return false;
    std::memcpy(buf, p.bytes, len);
    return true;
}

void MakeMouseEventRecord(int32_t x, int32_t y, uint32_t window, uint32_t hitTest,
                          uint32_t extraInfo, uint8_t record[20]) {
    StoreLe32(record, static_cast<uint32_t>(x));
    StoreLe32(record + 4, static_cast<uint32_t>(y));
    StoreLe32(record + 8, window);
    StoreLe32(record + 12, hitTest);
    StoreLe32(record + 16, extraInfo);
}

void PoolAddMouseEvent(const uint8_t record[20], uint32_t tickCount) {
    Pool& p = ThePool();
    std::lock_guard<std::mutex> g(p.lock);
    if (!p.running || !p.bytes) return;
    // The subtraction is unsigned, so it wraps instead of going negative. The tick is recorded
    // even for records dropped just below.
    const uint32_t timeDiff = p.mouseLastTick - tickCount;
    p.mouseLastTick = tickCount;
    const uint32_t crc = PlainCrc32(record, 20);
    // A record equal to one of the last two adds nothing (a mouse resting in place).
    if (crc == p.mouseCrc[0] || crc == p.mouseCrc[1]) return;
    p.mouseCrc[1] = p.mouseCrc[0];
    p.mouseCrc[0] = crc;
    // One 32-bit word per accepted event: the timing CRC plus the record's CRC, modulo 2^32.
    Add32(p, TimingCrc(timeDiff, tickCount) + crc);
}

uint32_t MakeKeyEventWord(uint32_t scanCode, bool released, bool altHeld, uint16_t repeatCount) {
    // Example: scan code 30, released, repeat 1 gives 0x001E0001 with bits 31 and 30 set, which is
    // 0xC01E0001. Only the low 8 bits of scanCode are kept.
    uint32_t word = repeatCount | ((scanCode & 0xFF) << 16);
    if (altHeld) word |= 1u << 29;
    if (released) word |= 1u << 31 | 1u << 30;  // released keys were down before
    return word;
}

void PoolAddKeyEvent(uint32_t keyEventWord, uint32_t tickCount) {
    const bool released = keyEventWord & (1u << 31);
    const bool altHeld = keyEventWord & (1u << 29);
    const uint32_t repeat = keyEventWord & 0xFFFF;
    const uint32_t scan = (keyEventWord >> 16) & 0xFF;
    Pool& p = ThePool();
    std::lock_guard<std::mutex> g(p.lock);
    if (!p.running || !p.bytes) return;
    // Every event updates the tick, including those filtered out on the next line.
    const uint32_t timeDiff = p.keyLastTick - tickCount;
    p.keyLastTick = tickCount;
    if (!released || repeat != 1 || altHeld) return;
    // Holding or hammering one key adds nothing after the second time.
    const bool repeated = scan == p.keyScan[0] && scan == p.keyScan[1];
    p.keyScan[1] = p.keyScan[0];
    p.keyScan[0] = scan;
    if (repeated) return;
    uint8_t word[4];
    StoreLe32(word, keyEventWord);
    Add32(p, TimingCrc(timeDiff, tickCount) + Crc32(word, sizeof word));
}

}  // namespace tessera
