// A running volume driver for one test: a scratch folder with a disk image listed as a USB disk,
// the daemon started the way the program starts it, and volumes assembled with the engine.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/crypto.h"
#include "engine/crypto_init.h"
#include "engine/crypto_tables.h"
#include "engine/fat_writer.h"
#include "engine/mount.h"
#include "engine/random_pool.h"
#include "engine/volume_driver_client.h"
#include "engine/volume_header.h"
#include "platform/report.h"
#include "platform/unique_fd.h"

namespace tessera::test {

inline PasswordRecord MakePassword(const std::string& text) {
    PasswordRecord pw{};
    pw.length = static_cast<int32_t>(text.size());
    std::memcpy(pw.text, text.data(), text.size());
    return pw;
}

// Messages the engine shows, in order.
class RecordingReporter final : public Reporter {
public:
    void ReportText(ReportKind, const std::string& text) override {
        std::lock_guard lock(mutex_);
        texts_.push_back(text);
    }
    void ReportTextId(ReportKind, const std::string& key, int) override { ReportText({}, key); }
    std::vector<std::string> texts() {
        std::lock_guard lock(mutex_);
        return texts_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        texts_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> texts_;
};

// A protected volume laid out as volume creation lays it out: header at base, data area at
// base + 131072, data units encrypted by absolute sector.
struct TestVolume {
    std::string host;
    uint64_t base = 0;
    uint64_t dataOffset = 0;
    uint64_t dataSize = 0;
    KeyContextPtr key;
};

inline TestVolume MakeVolume(const std::string& host, uint64_t hostSize, uint64_t base,
                             const PasswordRecord& pw, bool withFat) {
    TestVolume v;
    v.host = host;
    v.base = base;
    v.dataOffset = base + kHeaderGroupSize;
    v.dataSize = DataAreaSize(false, hostSize - base);
    UniqueFd fd(::open(host.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_TRUE(fd.valid());
    EXPECT_EQ(::ftruncate(fd.get(), static_cast<off_t>(hostSize)), 0);
    uint8_t header[kHeaderSize];
    EXPECT_EQ(CreateHeader(false, header, 1, MODE_XTS, &pw, PRF_RIPEMD160, nullptr, &v.key,
                           v.dataSize, 0, v.dataOffset, v.dataSize, 0, 0, false),
              VE_OK);
    EXPECT_EQ(::pwrite(fd.get(), header, sizeof(header), static_cast<off_t>(base)),
              static_cast<ssize_t>(sizeof(header)));
    if (withFat) {
        FatParameters params{};
        std::memcpy(params.volumeLabel, "NO NAME    ", 11);
        params.sectorCount = static_cast<uint32_t>(v.dataSize / 512);
        ComputeFatParameters(params);
        EXPECT_EQ(WriteFatFileSystem(v.dataOffset / 512, params, fd.get(), v.key.get(), true), 0);
    }
    return v;
}

// Ends a daemon still listening at `socketPath` (a test that failed half-way); it dismounts
// what it serves as it stops.
inline void StopDaemonAt(const std::string& socketPath) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return;
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) return;
    fd.reset();
    ::kill(cred.pid, SIGTERM);
    for (int i = 0; i < 300 && ::kill(cred.pid, 0) == 0; ++i) ::usleep(10000);
}

class DriverTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        InitCrypto();
        ASSERT_EQ(PoolStart(), 0);
    }

    void SetUp() override {
        const char* base = std::getenv("TESSERA_TEST_TMP");
        std::filesystem::path root = base && *base ? base : "/tmp";
        std::filesystem::create_directories(root);
        std::string pattern = (root / "drv-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        image_ = dir_ + "/disk.img";
        socket_ = dir_ + "/run/orvcryptd.sock";
        ::setenv("TESSERA_DRIVER_SOCKET", socket_.c_str(), 1);
        ::setenv("TESSERA_DRIVER_PROGRAM", TESSERA_BINARY_DIR "/src/driver/orvcryptd", 1);
        ::setenv("TESSERA_DISKS", (image_ + ",serial=0123456789AB").c_str(), 1);
        ::setenv("TESSERA_LOG_DIR", dir_.c_str(), 1);
        old_ = SetReporter(&reporter_);
    }

    void TearDown() override {
        if (IsVolumeDriverAttached()) {
            DismountEverything(true, false, 2, 100);
            StopVolumeDriver();
        }
        ReleaseVolumeDriver();
        StopDaemonAt(socket_);
        SetReporter(old_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    void Attach() { ASSERT_EQ(AttachVolumeDriver(), 0); }

    std::string dir_;
    std::string image_;
    std::string socket_;
    RecordingReporter reporter_;
    Reporter* old_ = nullptr;
};

inline std::string ReadAt(const std::string& path, uint64_t offset, size_t size) {
    std::string out(size, '\0');
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd || ::pread(fd.get(), out.data(), size, static_cast<off_t>(offset)) !=
                   static_cast<ssize_t>(size))
        return {};
    return out;
}

inline bool WriteAt(const std::string& path, uint64_t offset, const std::string& data) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    return fd && ::pwrite(fd.get(), data.data(), data.size(), static_cast<off_t>(offset)) ==
                     static_cast<ssize_t>(data.size());
}

}  // namespace tessera::test
