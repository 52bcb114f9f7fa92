// Serves one decrypted volume through FUSE as a single file in a folder of its own.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>
#include <thread>

#include "driver/volume_io.h"

struct fuse;

namespace tessera {

class FuseVolume {
public:
    // The file belongs to `uid`/`gid` (the user who mounted), mode 0600 (0400 read-only).
    FuseVolume(VolumeIo& io, uid_t uid, gid_t gid);
    ~FuseVolume();
    FuseVolume(const FuseVolume&) = delete;
    FuseVolume& operator=(const FuseVolume&) = delete;

    // Mounts at `folder` and serves it on a thread of its own. `allowOther` lets users other
    // than the daemon's reach it (root daemons). False with errno set when the mount fails.
    bool Start(const std::string& folder, bool allowOther);
    // Unmounts and stops serving. Pending I/O of processes that still hold the file fails.
    void Stop();

    int openCount() const { return openCount_.load(); }
    const std::string& folder() const { return folder_; }
    std::string filePath() const { return folder_ + "/" + kFileName; }

    static constexpr const char* kFileName = "volume.img";

    // For the FUSE callbacks.
    VolumeIo& io() { return io_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    std::atomic<int>& openCounter() { return openCount_; }

private:
    VolumeIo& io_;
    uid_t uid_;
    gid_t gid_;
    std::string folder_;
    struct fuse* fuse_ = nullptr;
    dev_t connection_ = 0;  // st_dev of the mount, names its fusectl connection
    std::thread thread_;
    std::atomic<int> openCount_{0};
    std::atomic<bool> loopEnded_{false};
};

}  // namespace tessera
