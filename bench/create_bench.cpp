// Volume creation speed and memory, against a baseline measured in the same run:
//  - FormatVolume of a 1 GiB FAT32 protected area (quick, as the program creates it) against
//    mkfs.fat making FAT32 with the same cluster size on a 1 GiB plain image (counter
//    "ratio_vs_mkfs", create time ÷ mkfs time), and the process's peak resident memory after
//    the create runs (counter "peak_rss_mib"); "header_ms" is the time of one header (its key
//    derivation), of which a creation makes two;
//  - a full format of a 256 MiB area, where every sector is encrypted and written: the writer
//    thread's overlap shows in its throughput.
// Images are sparse files in $TESSERA_BENCH_TMP (default: the system's temporary folder).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/crypto_init.h"
#include "engine/crypto_tables.h"
#include "engine/format_volume.h"
#include "engine/random_pool.h"
#include "engine/volume_header.h"
#include "platform/unique_fd.h"

namespace tessera {
namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kBase = 42 * kMiB + 64000 + 556544;  // where the program puts a protected area

using Clock = std::chrono::steady_clock;

class BenchDir {
public:
    BenchDir() {
        const char* env = std::getenv("TESSERA_BENCH_TMP");
        std::filesystem::path root = env && *env ? env : std::filesystem::temp_directory_path();
        std::string pattern = (root / "create-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        path_ = pattern;
    }
    ~BenchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string operator/(const char* name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A fresh sparse file of `size` bytes.
void FreshImage(const std::string& path, uint64_t size) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) std::abort();
}

bool RunQuiet(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

double PeakRssMiB() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

PasswordRecord BenchPassword() {
    PasswordRecord pw{};
    const char text[] = "e10adc3949ba59abbe56e057f20f883eBENCH0001";
    pw.length = sizeof(text) - 1;
    std::memcpy(pw.text, text, pw.length);
    return pw;
}

FormatRequest CreateRequest(uint64_t size, const PasswordRecord& pw, bool quick) {
    FormatRequest r;
    r.volumePath = "\\Device\\Harddisk0\\Partition0";
    r.size = size;
    r.fileSystem = kFileSystemFat;
    r.quickFormat = quick;
    r.password = &pw;
    r.volumeOffset = kBase;
    return r;
}

void BM_CreateFat32VsMkfs(benchmark::State& state) {
    const uint64_t area = 1024 * kMiB;
    BenchDir dir;
    const std::string disk = dir / "disk.img";
    const std::string plain = dir / "plain.img";
    ::setenv("TESSERA_DISKS", (disk + ",serial=BENCH0001").c_str(), 1);
    const PasswordRecord pw = BenchPassword();
    double createSeconds = 0, mkfsSeconds = 0;
    for (auto _ : state) {
        FreshImage(disk, kBase + area + kMiB);
        FormatRequest request = CreateRequest(area, pw, true);
        const auto t0 = Clock::now();
        if (FormatVolume(request) != 0) {
            state.SkipWithError("FormatVolume failed");
            break;
        }
        const auto t1 = Clock::now();
        createSeconds += std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());

        state.PauseTiming();
        FreshImage(plain, area);
        const auto m0 = Clock::now();
        if (!RunQuiet({"mkfs.fat", "-F", "32", "-s", "8", "-S", "512", "-n", "NO NAME", plain})) {
            state.SkipWithError("mkfs.fat failed");
            break;
        }
        mkfsSeconds += std::chrono::duration<double>(Clock::now() - m0).count();
        state.ResumeTiming();
    }
    if (mkfsSeconds > 0) state.counters["ratio_vs_mkfs"] = createSeconds / mkfsSeconds;
    state.counters["peak_rss_mib"] = PeakRssMiB();
    // A creation makes two headers, each with its own key derivation: most of its time.
    uint8_t header[kHeaderSize];
    const auto h0 = Clock::now();
    CreateHeader(false, header, 1, MODE_XTS, &pw, PRF_RIPEMD160, nullptr, nullptr, area, 0,
                 kBase + kHeaderGroupSize, area, 0, 0, false);
    state.counters["header_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - h0).count();
}
BENCHMARK(BM_CreateFat32VsMkfs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CreateFullFormat(benchmark::State& state) {
    const uint64_t area = 256 * kMiB;
    BenchDir dir;
    const std::string disk = dir / "disk.img";
    ::setenv("TESSERA_DISKS", (disk + ",serial=BENCH0001").c_str(), 1);
    const PasswordRecord pw = BenchPassword();
    for (auto _ : state) {
        state.PauseTiming();
        FreshImage(disk, kBase + area + kMiB);
        state.ResumeTiming();
        FormatRequest request = CreateRequest(area, pw, false);
        if (FormatVolume(request) != 0) {
            state.SkipWithError("FormatVolume failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * area));
    state.counters["peak_rss_mib"] = PeakRssMiB();
}
BENCHMARK(BM_CreateFullFormat)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace tessera

int main(int argc, char** argv) {
    tessera::InitCrypto();
    if (tessera::PoolStart() != 0) return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    tessera::PoolStop(true);
    return 0;
}
