// Fixtures for the disk tests: sparse disk images, loop devices over them, the simulated-disk
// environment, external tools, and a reporter that records what the user would have seen.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "disk/disk_identification.h"
#include "log/scratch_dir.h"
#include "platform/report.h"

namespace tessera::test {

// A sparse image of `size` bytes.
inline bool MakeImage(const std::string& path, uint64_t size) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    ::close(fd);
    return ok;
}

inline std::string ReadBytes(const std::string& path, uint64_t offset, size_t length) {
    std::string data(length, '\0');
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    ssize_t n = ::pread(fd, data.data(), length, static_cast<off_t>(offset));
    ::close(fd);
    if (n != static_cast<ssize_t>(length)) return {};
    return data;
}

inline bool WriteBytes(const std::string& path, uint64_t offset, const std::string& data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    bool ok = n == static_cast<ssize_t>(data.size()) && ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

struct CommandResult {
    int status = -1;
    std::string output;  // standard output and standard error
};

inline CommandResult RunCommand(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

inline std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    return quoted + "'";
}

// Sets TESSERA_DISKS for one test and forgets the chosen disk before and after.
class SimulatedDisks {
public:
    explicit SimulatedDisks(const std::string& value) {
        if (const char* old = std::getenv("TESSERA_DISKS")) {
            old_ = old;
            hadOld_ = true;
        }
        ::setenv("TESSERA_DISKS", value.c_str(), 1);
        ResetUsbDiskState();
    }
    ~SimulatedDisks() {
        if (hadOld_) ::setenv("TESSERA_DISKS", old_.c_str(), 1);
        else ::unsetenv("TESSERA_DISKS");
        ResetUsbDiskState();
    }

private:
    std::string old_;
    bool hadOld_ = false;
};

// A loop device over an image, detached at the end; empty path when losetup is unavailable.
class LoopDevice {
public:
    explicit LoopDevice(const std::string& image, const std::string& options = "") {
        CommandResult r = RunCommand("losetup -f --show " + options + " " + Quote(image));
        if (r.status == 0) {
            path_ = r.output.substr(0, r.output.find('\n'));
        }
    }
    ~LoopDevice() {
        if (!path_.empty()) RunCommand("losetup -d " + Quote(path_));
    }
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Records every message for the life of the object (installed as the process's reporter).
class RecordingReporter final : public Reporter {
public:
    struct Message {
        ReportKind kind;
        std::string text;
        std::string key;
        int number;
    };
    RecordingReporter() { previous_ = SetReporter(this); }
    ~RecordingReporter() override { SetReporter(previous_); }
    void ReportText(ReportKind kind, const std::string& text) override {
        std::lock_guard<std::mutex> guard(lock_);
        messages_.push_back({kind, text, {}, 0});
    }
    void ReportTextId(ReportKind kind, const std::string& key, int number) override {
        std::lock_guard<std::mutex> guard(lock_);
        messages_.push_back({kind, {}, key, number});
    }
    std::vector<Message> messages() {
        std::lock_guard<std::mutex> guard(lock_);
        return messages_;
    }

private:
    Reporter* previous_ = nullptr;
    std::mutex lock_;
    std::vector<Message> messages_;
};

}  // namespace tessera::test
