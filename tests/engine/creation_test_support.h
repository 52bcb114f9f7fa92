// Helpers of the volume creation and password change tests: a scratch disk image listed as
// the one USB disk, device I/O faults, header reads and decryption of the data area.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/crypto.h"
#include "engine/key_context.h"
#include "engine/volume_header.h"
#include "platform/block_device.h"
#include "platform/unique_fd.h"
#include "log/scratch_dir.h"

namespace tessera::test {

using Bytes = std::vector<uint8_t>;

inline const char* kDiskDevicePath = "\\Device\\Harddisk0\\Partition0";

// Sets an environment variable for the scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old, had_ = true;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (had_) ::setenv(name_, old_.c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::string old_;
    bool had_ = false;
};

// A device I/O fault hook for the scope.
class ScopedIoHook {
public:
    explicit ScopedIoHook(DeviceIoHook hook) : old_(SetDeviceIoHook(std::move(hook))) {}
    ~ScopedIoHook() { SetDeviceIoHook(old_); }

private:
    DeviceIoHook old_;
};

inline Bytes ReadRange(const std::string& path, uint64_t offset, size_t size) {
    Bytes out(size);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    size_t done = 0;
    while (fd && done < size) {
        ssize_t n = ::pread(fd.get(), out.data() + done, size - done,
                            static_cast<off_t>(offset + done));
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    out.resize(done);
    return out;
}

inline bool WriteRange(const std::string& path, uint64_t offset, const Bytes& data) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    return fd && ::pwrite(fd.get(), data.data(), data.size(), static_cast<off_t>(offset)) ==
                     static_cast<ssize_t>(data.size());
}

// A sparse image of `size` bytes whose bytes before `base` and from `end` on carry a pattern,
// so that a write outside [base, end) shows.
inline void MakePatternImage(const std::string& path, uint64_t size, uint64_t base, uint64_t end) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
    auto fill = [&](uint64_t from, uint64_t to) {
        Bytes chunk(1 << 20);
        for (uint64_t at = from; at < to; at += chunk.size()) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), to - at));
            for (size_t i = 0; i < n; ++i) chunk[i] = static_cast<uint8_t>((at + i) * 131 >> 3);
            ASSERT_EQ(::pwrite(fd.get(), chunk.data(), n, static_cast<off_t>(at)),
                      static_cast<ssize_t>(n));
        }
    };
    fill(0, base);
    fill(end, size);
}

// The bytes of the image outside [base, end).
inline Bytes OutsideArea(const std::string& path, uint64_t base, uint64_t end) {
    Bytes out = ReadRange(path, 0, static_cast<size_t>(base));
    struct stat st {};
    ::stat(path.c_str(), &st);
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size > end) {
        Bytes tail = ReadRange(path, end, static_cast<size_t>(size - end));
        out.insert(out.end(), tail.begin(), tail.end());
    }
    out.push_back(static_cast<uint8_t>(size));  // a grown or shrunk file shows too
    return out;
}

// Opens the header stored at `offset` with the password.
inline int OpenHeaderAt(const std::string& path, uint64_t offset, const PasswordRecord& pw,
                        KeyContextPtr* ctx) {
    Bytes header = ReadRange(path, offset, kHeaderSize);
    if (header.size() != kHeaderSize) return -1;
    return ReadHeader(false, header.data(), &pw, ctx);
}

// Decrypts the data area [dataOffset, dataOffset + size) into a plain image file, numbering
// data units by absolute sector of the host.
inline bool DecryptDataArea(const std::string& host, uint64_t dataOffset, uint64_t size,
                            KeyContext& ctx, const std::string& plainPath) {
    UniqueFd in(::open(host.c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd out(::open(plainPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!in || !out) return false;
    Bytes chunk(8 << 20);
    for (uint64_t done = 0; done < size;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - done));
        if (::pread(in.get(), chunk.data(), n, static_cast<off_t>(dataOffset + done)) !=
            static_cast<ssize_t>(n))
            return false;
        DecryptUnits(chunk.data(), (dataOffset + done) / 512, n / 512, ctx);
        if (::pwrite(out.get(), chunk.data(), n, static_cast<off_t>(done)) !=
            static_cast<ssize_t>(n))
            return false;
        done += n;
    }
    return true;
}

// Runs a tool with an argument vector; its exit status (-1 when it did not run), output in
// `output` (standard output and error together).
inline int RunTool(const std::vector<std::string>& args, std::string* output = nullptr) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        ::close(fds[0]);
        ::close(fds[1]);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) < 0) return -1;
    if (output) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tessera::test
