// Shared set-up of the fuzz targets: a quiet process (no log file, messages swallowed), a
// private scratch folder, and a small disk image listed as the one simulated USB disk.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "disk/disk_identification.h"
#include "engine/crypto_init.h"
#include "log/log.h"
#include "platform/report.h"

namespace tessera::fuzz {

// Stops the run with the broken promise named: libFuzzer keeps the input that did it.
inline void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "broken promise: %s\n", what);
        std::abort();
    }
}

// The first `size` bytes of an image file; a short read stops the run.
inline std::vector<uint8_t> ReadImageFile(const std::string& path, size_t size) {
    std::vector<uint8_t> bytes(size);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::pread(fd, bytes.data(), size, 0) != static_cast<ssize_t>(size)) std::abort();
    ::close(fd);
    return bytes;
}

// Swallows what the user would have been shown.
class SilentReporter final : public Reporter {
public:
    void ReportText(ReportKind, const std::string&) override {}
    void ReportTextId(ReportKind, const std::string&, int) override {}
};

// A folder of its own under $TESSERA_FUZZ_TMP (else /tmp), kept for the life of the process.
inline const std::string& ScratchFolder() {
    static const std::string folder = [] {
        const char* base = std::getenv("TESSERA_FUZZ_TMP");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/tessera-fuzz-XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        return pattern;
    }();
    return folder;
}

// Closes the process log (every LOG_MSG becomes a no-op) and installs the silent reporter.
inline void QuietProcess() {
    static SilentReporter reporter;
    if (g_pLog) {
        LogClose(g_pLog);
        g_pLog = nullptr;
    }
    SetReporter(&reporter);
    InitCrypto();
}

// Writes `size` bytes of `data` at `offset` of a file (created when missing).
inline void WriteAt(const std::string& path, uint64_t offset, const void* data, size_t size) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::pwrite(fd, data, size, static_cast<off_t>(offset)) != static_cast<ssize_t>(size)) {
        std::perror(path.c_str());
        std::abort();
    }
    ::close(fd);
}

// A zero image of `size` bytes listed as the simulated USB disk with `serial`; returns its path.
inline std::string ListImageAsUsbDisk(uint64_t size, const char* serial) {
    const std::string image = ScratchFolder() + "/usb.img";
    const int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) std::abort();
    ::close(fd);
    ::setenv("TESSERA_DISKS", (image + ",serial=" + serial).c_str(), 1);
    ResetUsbDiskState();
    return image;
}

// Resets the image to zeros of its size.
inline void ClearImage(const std::string& image, uint64_t size) {
    const int fd = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) std::abort();
    ::close(fd);
}

}  // namespace tessera::fuzz
