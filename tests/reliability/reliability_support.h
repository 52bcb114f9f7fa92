// Helpers of the reliability tests: a private log to read messages from, device faults injected
// at a chosen I/O step, and images compared outside the ranges an operation owns.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "creation_test_support.h"  // tests/engine: ScratchDir, ScopedEnv, ranges, headers
#include "engine/engine_types.h"
#include "log/log.h"
#include "platform/block_device.h"
#include "platform/report.h"

namespace tessera::test {

inline PasswordRecord PasswordOf(const std::string& text) {
    PasswordRecord r{};
    r.length = static_cast<int32_t>(text.size());
    std::memcpy(r.text, text.data(), text.size());
    return r;
}

// The process log moved to a file of this test program alone, so that what a failure wrote
// can be read back without the lines of programs running beside it.
class PrivateLog {
public:
    PrivateLog() {
        const char* base = std::getenv("TESSERA_TEST_TMP");
        std::filesystem::path dir = std::filesystem::path(base && *base ? base : "/tmp") / "reliability-log";
        std::filesystem::create_directories(dir);
        path_ = (dir / ("log-" + std::to_string(::getpid()) + ".log")).string();
        ::unlink(path_.c_str());
        if (LogContext* mine = LogOpen(path_.c_str(), kLogMaxSize)) {
            LogSetThreshold(mine, LOG_DEBUG);
            LogContext* old = g_pLog;
            g_pLog = mine;
            if (old) LogClose(old);
        }
    }
    ~PrivateLog() { ::unlink(path_.c_str()); }
    // Everything written since the last call.
    std::string Fresh() {
        std::string all;
        if (FILE* f = std::fopen(path_.c_str(), "rb")) {
            char buf[65536];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, n);
            std::fclose(f);
        }
        if (all.size() < seen_) seen_ = 0;  // rotated
        std::string fresh = all.substr(seen_);
        seen_ = all.size();
        return fresh;
    }

private:
    std::string path_;
    size_t seen_ = 0;
};

// Counts the messages the user would have been shown while it is installed.
class CountingReporter final : public Reporter {
public:
    CountingReporter() : previous_(SetReporter(this)) {}
    ~CountingReporter() override { SetReporter(previous_); }
    void ReportText(ReportKind kind, const std::string&) override { Count(kind); }
    void ReportTextId(ReportKind kind, const std::string&, int) override { Count(kind); }
    int TakeErrors() { return errors_.exchange(0); }

private:
    void Count(ReportKind kind) {
        if (kind == ReportKind::Error) ++errors_;
    }
    Reporter* previous_;
    std::atomic<int> errors_{0};
};

enum class Fault { Short, Eio, Enospc, Vanish };

inline const char* FaultName(Fault f) {
    switch (f) {
        case Fault::Short: return "short transfer";
        case Fault::Eio: return "EIO";
        case Fault::Enospc: return "ENOSPC";
        case Fault::Vanish: return "device vanishes";
    }
    return "?";
}

struct IoStep {
    DeviceIoOp op;
    uint64_t offset;
    size_t length;
};

// A device I/O hook that records every step and fails (or shortens) step number `at`. A
// vanished device also loses its image (renamed away, so that it is no longer found) and fails
// every later step with ENODEV; Restore() brings the image back for inspection.
class FaultPlan {
public:
    FaultPlan(std::string image, int at, Fault fault) : image_(std::move(image)), at_(at), fault_(fault) {}
    ~FaultPlan() { Restore(); }

    int operator()(DeviceIoOp op, int, uint64_t offset, size_t& length) {
        std::lock_guard<std::mutex> guard(lock_);
        const int index = static_cast<int>(steps_.size());
        steps_.push_back({op, offset, length});
        if (vanished_) return ENODEV;
        if (index != at_) return 0;
        hit_ = true;
        switch (fault_) {
            case Fault::Short:
                if (length > 1) length = length / 2 > 512 ? length / 2 : length - 1;
                return 0;
            case Fault::Eio: return EIO;
            case Fault::Enospc: return ENOSPC;
            case Fault::Vanish:
                vanished_ = true;
                ::rename(image_.c_str(), (image_ + ".gone").c_str());
                return ENODEV;
        }
        return 0;
    }
    void Restore() {
        std::lock_guard<std::mutex> guard(lock_);
        if (vanished_ && !restored_) {
            ::rename((image_ + ".gone").c_str(), image_.c_str());
            restored_ = true;
        }
    }
    bool hit() const { return hit_; }
    const std::vector<IoStep>& steps() const { return steps_; }

private:
    std::string image_;
    int at_;
    Fault fault_;
    std::mutex lock_;
    std::vector<IoStep> steps_;
    bool hit_ = false;
    bool vanished_ = false;
    bool restored_ = false;
};

// Installs a plan as the device hook for the scope (the plan outlives it).
class PlanHook {
public:
    explicit PlanHook(FaultPlan& plan)
        : old_(SetDeviceIoHook([&plan](DeviceIoOp op, int fd, uint64_t offset, size_t& length) {
              return plan(op, fd, offset, length);
          })) {}
    ~PlanHook() { SetDeviceIoHook(old_); }

private:
    DeviceIoHook old_;
};

struct ByteRange {
    uint64_t begin;
    uint64_t end;  // one past
};

// The image's bytes with the owned ranges left out (and its size at the end).
inline Bytes OutsideRanges(const std::string& path, std::vector<ByteRange> owned) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    std::sort(owned.begin(), owned.end(), [](const ByteRange& a, const ByteRange& b) { return a.begin < b.begin; });
    Bytes out;
    uint64_t at = 0;
    for (const ByteRange& r : owned) {
        if (r.begin > at) {
            Bytes part = ReadRange(path, at, static_cast<size_t>(std::min(r.begin, size) - at));
            out.insert(out.end(), part.begin(), part.end());
        }
        at = std::max(at, r.end);
    }
    if (size > at) {
        Bytes part = ReadRange(path, at, static_cast<size_t>(size - at));
        out.insert(out.end(), part.begin(), part.end());
    }
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(size >> (8 * i)));
    return out;
}

inline void CopyImage(const std::string& from, const std::string& to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace tessera::test
