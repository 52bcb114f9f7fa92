/*
 * Watches the disk behind one drive letter and emits diskRemoved once when the disk goes away.
 * Three sources lead to Check: udev block-device events after RegisterVolumeEvents, changes to a
 * watched image file or its folder, and a poll every second. Check looks the letter up in the
 * logical drive mask and in the drive table. On a miss it calls Stop, which clears the letter, so
 * later checks do nothing until Start is called again.
 */
#include "gui/device_watch.h"

#include <libudev.h>

#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QSocketNotifier>
#include <QTimer>

#include <cstring>

#include "log/log.h"
#include "platform/drive_table.h"

namespace tessera {

DeviceWatcher::DeviceWatcher(QObject* parent) : QObject(parent) {
    files_ = new QFileSystemWatcher(this);
    connect(files_, &QFileSystemWatcher::fileChanged, this, [this] { Check(true); });
    connect(files_, &QFileSystemWatcher::directoryChanged, this, [this] { Check(true); });
    poll_ = new QTimer(this);
    poll_->setInterval(1000);
    connect(poll_, &QTimer::timeout, this, [this] { Check(false); });
}

DeviceWatcher::~DeviceWatcher() {
    // The notifier watches the monitor's socket, so it is deleted before the monitor is released.
    delete notifier_;
    if (monitor_) udev_monitor_unref(monitor_);
    if (udev_) udev_unref(udev_);
}

bool DeviceWatcher::RegisterVolumeEvents() {
    // Registers at most once. After a failure everything is released, so a later call tries again
    // from scratch.
    if (monitor_) return true;
    udev_ = udev_new();
    if (udev_) monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
    // Only block-device events reach the socket.
    if (monitor_ && udev_monitor_filter_add_match_subsystem_devtype(monitor_, "block", nullptr) == 0 &&
        udev_monitor_enable_receiving(monitor_) == 0) {
        notifier_ = new QSocketNotifier(udev_monitor_get_fd(monitor_), QSocketNotifier::Read, this);
        connect(notifier_, &QSocketNotifier::activated, this, [this] { OnUdevEvent(); });
        LOG_MSG(LOG_INFO, "01010Regist Device Notification for Volume Success!");
        return true;
    }
    const int error = errno;
    LOG_MSG(LOG_ERROR, "01010Cant regist Device Notification for Volume, Error code:%d", error);
    if (monitor_) udev_monitor_unref(monitor_);
    if (udev_) udev_unref(udev_);
    monitor_ = nullptr;
    udev_ = nullptr;
    return false;
}

bool DeviceWatcher::Start(char letter) {
    // Clears any earlier watch first, so a failed Start leaves nothing watched.
    Stop();
    const auto drive = FindDrive(letter);
    if (!drive) return false;
    const auto disk = FindDisk(drive->diskNumber);
    if (!disk || !disk->present) return false;
    letter_ = letter;
    if (disk->simulated && !disk->isBlockDevice) {
        // An image: watch the file and its folder (a removal shows in the folder).
        imagePath_ = QString::fromStdString(disk->devicePath);
        files_->addPath(imagePath_);
        files_->addPath(QFileInfo(imagePath_).absolutePath());
    }
    poll_->start();
    return true;
}

void DeviceWatcher::Stop() {
    letter_ = 0;
    poll_->stop();
    if (!files_->files().isEmpty()) files_->removePaths(files_->files());
    if (!files_->directories().isEmpty()) files_->removePaths(files_->directories());
    imagePath_.clear();
}

void DeviceWatcher::OnUdevEvent() {
    // Every event is received, even when it is not a removal, so the socket does not stay readable
    // and fire again.
    udev_device* dev = udev_monitor_receive_device(monitor_);
    if (!dev) return;
    const char* action = udev_device_get_action(dev);
    const bool removed = action && std::strcmp(action, "remove") == 0;
    udev_device_unref(dev);
    if (removed) Check(true);
}

void DeviceWatcher::Check(bool event) {
    if (!letter_) return;
    // The scan of the drive letters: the disk is gone when its letter is no longer there.
    // Scans after a device event are logged; the quiet poll is not.
    const uint32_t mask = LogicalDriveMask();
    if (event)
        for (char c = 'C'; c <= 'Z'; ++c)
            if (mask & (1u << (c - 'A'))) LOG_MSG(LOG_INFO, "Driver :%c", c);
    // Bit 0 stands for 'A', so for letter 'E' the code tests bit 4. The drive table must also
    // still show a present disk.
    bool present = (mask & (1u << (letter_ - 'A'))) != 0;
    if (present) {
        const auto drive = FindDrive(letter_);
        const auto disk = drive ? FindDisk(drive->diskNumber) : std::nullopt;
        present = disk && disk->present;
    }
    if (present) {
        // A replaced image file drops out of the watcher; watch the new one.
        if (!imagePath_.isEmpty() && !files_->files().contains(imagePath_)) files_->addPath(imagePath_);
        return;
    }
    // Stop runs before the signal. It clears letter_, so a removal is reported only once.
    Stop();
    emit diskRemoved();
}

}  // namespace tessera
