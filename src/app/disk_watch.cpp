/*
 * Polls the drive table on a background thread every interval and calls the removal callback once,
 * then exits, when the drive disappears. Start fails without a thread if the drive is already
 * absent. Stop joins the thread, or detaches it when called from within the callback itself.
 */
#include "app/disk_watch.h"

#include <chrono>

#include "platform/drive_table.h"

namespace tessera {

bool DiskWatch::Start(char letter, RemovedCallback removed, int intervalMs) {
    // Stopping first ensures at most one watcher thread runs.
    Stop();
    if (!FindDrive(letter)) return false;
    stop_ = false;
    thread_ = std::thread([this, letter, removed = std::move(removed), intervalMs] {
        while (!stop_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
            if (stop_) return;
            if (!FindDrive(letter)) {
                if (removed) removed();
                return;
            }
        }
    });
    return true;
}

void DiskWatch::Stop() {
    stop_ = true;
    if (thread_.joinable()) {
        // A thread cannot join itself; a callback calling Stop would otherwise throw.
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
}

}  // namespace tessera
