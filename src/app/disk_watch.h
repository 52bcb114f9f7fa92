// Watches the USB disk while the protected area is mounted and tells when it went away: the
// disk leaves the drive table (a USB stick pulled, a simulated disk's image removed) or its
// device node disappears. Polls on its own thread; the callback runs on that thread, so a UI
// must bring it to its own thread before acting (HandleDiskRemoval).
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace tessera {

class DiskWatch {
public:
    using RemovedCallback = std::function<void()>;

    DiskWatch() = default;
    ~DiskWatch() { Stop(); }
    DiskWatch(const DiskWatch&) = delete;
    DiskWatch& operator=(const DiskWatch&) = delete;

    // Starts watching the disk of a drive letter; false when the disk is not there now.
    bool Start(char letter, RemovedCallback removed, int intervalMs = 500);
    void Stop();
    bool watching() const { return thread_.joinable(); }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace tessera
