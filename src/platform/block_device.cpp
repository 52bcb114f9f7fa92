/*
 * Carries out raw I/O, size and geometry queries, flush, unmount and partition-table rereads on
 * descriptors of block devices or regular image files. Reads and writes go through TransferAll,
 * which consults the optional fault-injection hook before each pread or pwrite step. The hook is
 * kept in a mutex-guarded global and is copied out before it runs, so the lock is not held while
 * the hook executes. Unmounting matches the mount table against the device numbers that
 * DevicesOfDisk gives for a disk.
 */
#include "platform/block_device.h"

#include <errno.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "platform/mount_table.h"

namespace tessera {
namespace {

// Guards only g_hook; it is never held while a hook runs.
std::mutex g_hookLock;
DeviceIoHook g_hook;

template <typename Buffer, typename Transfer>
bool TransferAll(DeviceIoOp op, int fd, Buffer* buffer, size_t length, uint64_t offset,
                 Transfer transfer) {
    size_t done = 0;
    while (done < length) {
        size_t step = length - done;
        if (int err = RunDeviceIoHook(op, fd, offset + done, step)) {
            errno = err;
            return false;
        }
        // A hook that sets the step to 0 or to more than what remains is ignored. Example: with
        // 4096 bytes left, a hook that sets 512 gives one 512-byte step, and the loop runs again
        // for the other 3584.
        if (step == 0 || step > length - done) step = length - done;
        ssize_t n = transfer(fd, buffer + done, step, static_cast<off_t>(offset + done));
        if (n < 0) {
            // On EINTR the loop retries, and the hook runs again for the same offset.
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {  // the device ended before the transfer did
            errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

DeviceIoHook SetDeviceIoHook(DeviceIoHook hook) {
    std::lock_guard<std::mutex> guard(g_hookLock);
    // The swap leaves the previous hook in the parameter, which is then returned.
    std::swap(hook, g_hook);
    return hook;
}

int RunDeviceIoHook(DeviceIoOp op, int fd, uint64_t offset, size_t& length) {
    DeviceIoHook hook;
    {
        std::lock_guard<std::mutex> guard(g_hookLock);
        if (!g_hook) return 0;
        hook = g_hook;
    }
    // Calls a copy of the hook after the lock is released.
    return hook(op, fd, offset, length);
}

bool DeviceRead(int fd, void* buffer, size_t length, uint64_t offset) {
    return TransferAll(DeviceIoOp::Read, fd, static_cast<uint8_t*>(buffer), length, offset,
                       [](int f, uint8_t* p, size_t n, off_t o) { return ::pread(f, p, n, o); });
}

bool DeviceWrite(int fd, const void* buffer, size_t length, uint64_t offset) {
    return TransferAll(DeviceIoOp::Write, fd, static_cast<const uint8_t*>(buffer), length, offset,
                       [](int f, const uint8_t* p, size_t n, off_t o) {
                           return ::pwrite(f, p, n, o);
                       });
}

bool GetDeviceLength(int fd, uint64_t& length) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    if (S_ISBLK(st.st_mode)) {
        uint64_t size = 0;
        if (::ioctl(fd, BLKGETSIZE64, &size) != 0) return false;
        length = size;
        return true;
    }
    if (S_ISREG(st.st_mode)) {
        length = static_cast<uint64_t>(st.st_size);
        return true;
    }
    errno = ENOTTY;
    return false;
}

bool GetDeviceGeometry(int fd, DeviceGeometry& geometry) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    // Regular image files keep 512-byte sectors; only block devices ask the kernel.
    uint32_t sectorSize = 512;
    if (S_ISBLK(st.st_mode)) {
        int size = 0;
        if (::ioctl(fd, BLKSSZGET, &size) != 0) return false;
        if (size <= 0) {
            errno = EIO;
            return false;
        }
        sectorSize = static_cast<uint32_t>(size);
    } else if (!S_ISREG(st.st_mode)) {
        errno = ENOTTY;
        return false;
    }
    uint64_t length = 0;
    if (!GetDeviceLength(fd, length)) return false;
    geometry.bytesPerSector = sectorSize;
    geometry.tracksPerCylinder = 255;
    geometry.sectorsPerTrack = 63;
    // Truncating division; example: a 1 GiB image at 512 bytes per sector gives 1073741824 /
    // 8225280 = 130 cylinders.
    geometry.cylinders = length / (uint64_t(255) * 63 * sectorSize);
    return true;
}

bool FlushDevice(int fd) { return ::fsync(fd) == 0; }

namespace {

// Every matching mount is tried even after one fails; the result is false if any of them stays
// mounted.
bool UnmountDisk(const DiskInfo& disk, bool force) {
    std::vector<dev_t> devices = DevicesOfDisk(disk, std::nullopt);
    std::vector<MountEntry> mounts = ReadMountTable();
    bool ok = true;
    // Later mounts may sit on top of earlier ones: unmount in reverse order.
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
        if (std::find(devices.begin(), devices.end(), it->device) == devices.end()) continue;
        if (::umount2(it->mountPoint.c_str(), 0) == 0) continue;
        // Only EBUSY leads to a lazy detach, and only for a forced dismount; any other failure
        // counts as still mounted.
        if (force && errno == EBUSY && ::umount2(it->mountPoint.c_str(), MNT_DETACH) == 0) {
            continue;
        }
        ok = false;
    }
    return ok;
}

}  // namespace

bool DismountDisk(const DiskInfo& disk) { return UnmountDisk(disk, true); }

bool UnmountDiskIfIdle(const DiskInfo& disk) { return UnmountDisk(disk, false); }

bool RereadPartitionTable(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    // A regular file has no partition table to reread, so it reports success without doing
    // anything.
    if (!S_ISBLK(st.st_mode)) return true;
    return ::ioctl(fd, BLKRRPART) == 0;
}

}  // namespace tessera
