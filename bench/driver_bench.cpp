// Sequential write and read of 256 MiB through a volume served by orvcryptd (FUSE, XTS per
// sector) against the same through the raw host file, in one run. ratio_write and ratio_read
// (served / raw throughput) compare passes bound by the storage; cached_ratio_* compare the
// same with everything in the page cache.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/crypto_init.h"
#include "engine/crypto_tables.h"
#include "engine/mount.h"
#include "engine/random_pool.h"
#include "engine/volume_driver_client.h"
#include "engine/volume_header.h"
#include "platform/unique_fd.h"

namespace tessera {
namespace {

constexpr uint64_t kTotal = 256ull << 20;
constexpr size_t kChunk = 1 << 20;
constexpr uint64_t kBase = 1 << 20;

// Drops the host image's cached pages, so the next read comes from the storage.
void DropCache(const std::string& image) {
    UniqueFd fd(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd) {
        ::fdatasync(fd.get());
        ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
    }
}

// MiB/s of one sequential pass over `path` from `offset`; 0 on failure. With `durable`, a write
// pass ends when the data is on the storage and a read pass starts from a cold cache.
double Pass(const std::string& path, const std::string& image, uint64_t offset, bool write,
            bool durable, char* buf) {
    if (durable && !write) DropCache(image);
    UniqueFd fd(::open(path.c_str(), (write ? O_WRONLY : O_RDONLY) | O_CLOEXEC));
    if (!fd) return 0;
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t done = 0; done < kTotal; done += kChunk) {
        const ssize_t n = write ? ::pwrite(fd.get(), buf, kChunk, static_cast<off_t>(offset + done))
                                : ::pread(fd.get(), buf, kChunk, static_cast<off_t>(offset + done));
        if (n != static_cast<ssize_t>(kChunk)) return 0;
    }
    if (durable && write && ::fsync(fd.get()) != 0) return 0;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (durable && write) DropCache(image);
    return static_cast<double>(kTotal) / (1 << 20) / seconds;
}

using AlignedBuffer = std::unique_ptr<char, decltype(&std::free)>;

// Page-aligned, as copy tools use: FUSE moves at most 256 pages per request, so a buffer that
// starts inside a page costs every 1 MiB transfer a second, tiny request.
AlignedBuffer PageAligned(size_t size) {
    return AlignedBuffer(static_cast<char*>(std::aligned_alloc(4096, size)), &std::free);
}

void Fill(char* buf, int seed) {
    for (size_t i = 0; i < kChunk; ++i) buf[i] = static_cast<char>(i * 131 + 7 + seed);
}

// Figures from a driver that hands back wrong data mean nothing: a sequential read stream
// that is overtaken by a write must see the new bytes.
bool ServedDataIsRight(const std::string& volume) {
    UniqueFd fd(::open(volume.c_str(), O_RDWR | O_CLOEXEC));
    AlignedBuffer put = PageAligned(kChunk), got = PageAligned(kChunk);
    if (!fd || !put || !got) return false;
    auto io = [&](bool write, char* buf, int chunk) {
        const off_t at = static_cast<off_t>(chunk) * kChunk;
        const ssize_t n = write ? ::pwrite(fd.get(), buf, kChunk, at) : ::pread(fd.get(), buf, kChunk, at);
        return n == static_cast<ssize_t>(kChunk);
    };
    constexpr int kChunks = 8;
    for (int c = 0; c < kChunks; ++c) {
        Fill(put.get(), c);
        if (!io(true, put.get(), c)) return false;
    }
    for (int c = 0; c < kChunks; ++c) {
        if (c == 4) {  // the stream has read past chunk 3: change what comes next
            Fill(put.get(), 100);
            if (!io(true, put.get(), c)) return false;
        } else {
            Fill(put.get(), c);
        }
        if (!io(false, got.get(), c) || std::memcmp(put.get(), got.get(), kChunk) != 0)
            return false;
    }
    return true;
}

void BM_ServedVolumeAgainstRawHost(benchmark::State& state) {
    InitCrypto();
    PoolStart();
    const std::string dir = std::string(TESSERA_BINARY_DIR) + "/bench-tmp";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string image = dir + "/disk.img";
    const uint64_t hostSize = kBase + kReservedSize + kTotal;
    ::setenv("TESSERA_DRIVER_SOCKET", (dir + "/run/orvcryptd.sock").c_str(), 1);
    ::setenv("TESSERA_DRIVER_PROGRAM", TESSERA_BINARY_DIR "/src/driver/orvcryptd", 1);
    ::setenv("TESSERA_DISKS", (image + ",serial=BENCH").c_str(), 1);
    ::setenv("TESSERA_LOG_DIR", dir.c_str(), 1);

    PasswordRecord pw{};
    pw.length = 5;
    std::memcpy(pw.text, "bench", 5);
    {
        UniqueFd fd(::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        uint8_t header[kHeaderSize];
        const uint64_t dataSize = DataAreaSize(false, hostSize - kBase);
        if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(hostSize)) != 0 ||
            CreateHeader(false, header, 1, MODE_XTS, &pw, PRF_RIPEMD160, nullptr, nullptr, dataSize,
                         0, kBase + kHeaderGroupSize, dataSize, 0, 0, false) != VE_OK ||
            ::pwrite(fd.get(), header, sizeof(header), kBase) != kHeaderSize) {
            state.SkipWithError("cannot make the volume");
            return;
        }
    }
    if (AttachVolumeDriver() != 0) {
        state.SkipWithError("cannot start orvcryptd");
        return;
    }
    VolumeMountOptions options{};
    int result = -1;
    if (MountProtectedVolume(kProtectedDriveNumber, &options, &pw, "\\Device\\Harddisk0\\Partition0",
                             kBase, &result) != 1) {
        state.SkipWithError("mount failed");
        ReleaseVolumeDriver();
        return;
    }
    VdDriveInfo info;
    GetDriveInfo(kProtectedDriveNumber, &info);
    const std::string volume = info.volumeFile;

    if (!ServedDataIsRight(volume)) {
        state.SkipWithError("the served volume gave back other data than was written");
        DismountDrive(kProtectedDriveNumber, true, &result);
        ReleaseVolumeDriver();
        return;
    }
    AlignedBuffer buffer = PageAligned(kChunk);
    char* buf = buffer.get();
    Fill(buf, 0);
    // [durable][write]: best of five passes each, so a stray hiccup does not decide a figure.
    double raw[2][2] = {}, vol[2][2] = {};
    for (auto _ : state) {
        for (int durable = 0; durable < 2; ++durable) {
            for (int round = 0; round < 5; ++round) {
                for (int write = 1; write >= 0; --write) {
                    raw[durable][write] = std::max(raw[durable][write],
                        Pass(image, image, kBase + kHeaderGroupSize, write, durable, buf));
                    vol[durable][write] = std::max(vol[durable][write],
                        Pass(volume, image, 0, write, durable, buf));
                }
            }
        }
    }
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
    // The figures: storage-bound passes (data written out, reads from a cold cache).
    state.counters["raw_write_MiBps"] = raw[1][1];
    state.counters["raw_read_MiBps"] = raw[1][0];
    state.counters["volume_write_MiBps"] = vol[1][1];
    state.counters["volume_read_MiBps"] = vol[1][0];
    state.counters["ratio_write"] = ratio(vol[1][1], raw[1][1]);
    state.counters["ratio_read"] = ratio(vol[1][0], raw[1][0]);
    // For comparison: everything in the page cache, where raw is a memory copy.
    state.counters["cached_ratio_write"] = ratio(vol[0][1], raw[0][1]);
    state.counters["cached_ratio_read"] = ratio(vol[0][0], raw[0][0]);

    DismountDrive(kProtectedDriveNumber, true, &result);
    ReleaseVolumeDriver();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ServedVolumeAgainstRawHost)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace tessera

BENCHMARK_MAIN();
