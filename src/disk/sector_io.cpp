/*
 * Reads and writes whole sectors of a USB disk, either on an already open descriptor or by drive
 * letter. The by-letter write opens the letter's volume, flushes it, tries to take it exclusively
 * and dismounts its file systems, then writes through a second descriptor on the disk path,
 * flushes, and closes the volume, which ends the lock. Both by-letter paths hold the process-wide
 * recursive disk-access mutex for their whole run, so callers that already took it through
 * LockDiskAccess can call them on the same thread.
 */
#include "disk/sector_io.h"

#include <errno.h>
#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "disk/disk_identification.h"
#include "log/log.h"
#include "platform/block_device.h"
#include "platform/device_namespace.h"
#include "platform/drive_table.h"

namespace tessera {
namespace {

// Recursive so that a thread holding it through LockDiskAccess can still call the by-letter
// functions, which take it again.
std::recursive_mutex g_diskAccessLock;

std::string VolumeName(char letter) { return std::string("\\\\.\\") + letter + ":"; }

// One attempt at the volume lock: the disk's idle file systems off, then the disk exclusive.
UniqueFd TryLock(const VolumeHandle& volume) {
    // The idle file systems are unmounted only when the volume's disk can be found. A busy one
    // fails this attempt with EBUSY, and LockVolume tries again after its pause.
    if (auto disk = DiskOfFd(volume.fd())) {
        if (!UnmountDiskIfIdle(*disk)) {
            errno = EBUSY;
            return UniqueFd();
        }
    }
    // The exclusive open is the lock itself: it holds for as long as the returned descriptor stays
    // open.
    return OpenDevicePath(VolumeName(volume.letter()), O_RDONLY | O_EXCL);
}

}  // namespace

std::unique_lock<std::recursive_mutex> LockDiskAccess() {
    return std::unique_lock<std::recursive_mutex>(g_diskAccessLock);
}

bool VolumeHandle::Close() {
    bool ok = lock_.reset();
    // The reset runs before `&& ok`, so the volume descriptor is closed even when releasing the
    // lock failed; the result is true only when both closes succeeded.
    ok = fd_.reset() && ok;
    return ok;
}

uint32_t DeviceSectorSize(int fd) {
    DeviceGeometry geometry;
    if (GetDeviceGeometry(fd, geometry) && geometry.bytesPerSector) return geometry.bytesPerSector;
    return 512;
}

VolumeHandle OpenVolume(char letter) {
    const int type = DriveTypeOf(letter);
    if (type != DRIVE_REMOVABLE && type != DRIVE_FIXED && type != DRIVE_CDROM) {
        std::printf("Cannot eject.  Drive type is incorrect.\n");
        errno = ENODEV;
        return VolumeHandle();
    }
    UniqueFd fd = OpenDevicePath(VolumeName(letter), type == DRIVE_CDROM ? O_RDONLY : O_RDWR);
    if (!fd) {
        LOG_MSG(LOG_ERROR, "CreateFile :%d", errno);
        return VolumeHandle();
    }
    return VolumeHandle(std::move(fd), letter);
}

int LockVolume(VolumeHandle& volume) {
    if (!FlushDevice(volume.fd())) LOG_MSG(LOG_ERROR, "Flush file error:%d ", errno);
    // The loop stops at the first success or after 20 failures, about 8 seconds at 400 ms each. A
    // lock that was never taken is not reported in the return value, so callers can only see it
    // through volume.locked().
    for (int attempt = 0; attempt < 20 && !volume.locked(); ++attempt) {
        UniqueFd lock = TryLock(volume);
        if (lock) {
            volume.setLock(std::move(lock));
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    return 1;
}

int DismountVolume(VolumeHandle& volume) {
    auto disk = DiskOfFd(volume.fd());
    if (!disk) {
        errno = ENODEV;
        return 0;
    }
    // Maps the dismount's success onto the 1/0 convention of this file, with ENODEV when the
    // volume's disk cannot be found.
    return DismountDisk(*disk) ? 1 : 0;
}

int ReadSectors(int fd, uint32_t firstSector, uint16_t count, std::span<uint8_t> out) {
    DeviceGeometry geometry;
    uint32_t sectorSize = 512;
    if (GetDeviceGeometry(fd, geometry) && geometry.bytesPerSector) {
        LOG_MSG(LOG_INFO, "BytesPerSector:%d", static_cast<int>(geometry.bytesPerSector));
        sectorSize = geometry.bytesPerSector;
    } else {
        LOG_MSG(LOG_ERROR, "Get Disk free space  error;%d", errno);
    }
    // For example, 8 sectors at 4096 bytes per sector make 32768 bytes, read from byte offset
    // firstSector × 4096.
    const size_t length = size_t(count) * sectorSize;
    bool ok = out.size() >= size_t(count) * 512;
    if (!ok) errno = EINVAL;
    std::vector<uint8_t> block;
    if (ok) {
        block.resize(length);
        // The offset is widened to 64 bits before multiplying, so that sector 16777216 at 512
        // bytes lands at 8 GiB instead of wrapping around 4 GiB.
        ok = DeviceRead(fd, block.data(), length, uint64_t(firstSector) * sectorSize);
    }
    if (!ok) {
        LOG_MSG(LOG_ERROR, "Read file error:%d", errno);
        LOG_EXIT("ReadSectors");
        return 0;
    }
    // At most out.size() bytes are copied, so a device sector larger than 512 bytes never writes
    // past the caller's buffer.
    std::memcpy(out.data(), block.data(), std::min(out.size(), length));
    LOG_EXIT("ReadSectors");
    return 1;
}

int WriteSectors(int fd, uint32_t firstSector, uint16_t count, std::span<const uint8_t> data) {
    // The volume lock a disk descriptor cannot take is not retried here: the by-letter write
    // holds the volume's lock for the whole write.
    DeviceGeometry geometry;
    uint32_t sectorSize = 512;
    if (GetDeviceGeometry(fd, geometry) && geometry.bytesPerSector) {
        LOG_MSG(LOG_INFO, "BytesPerSector:%d", static_cast<int>(geometry.bytesPerSector));
        sectorSize = geometry.bytesPerSector;
    } else {
        LOG_MSG(LOG_ERROR, "Get Disk free space error;%d", errno);
    }
    const size_t length = size_t(count) * sectorSize;
    // Unlike a read, a write needs the caller's data to hold the full count × sector size bytes,
    // because it sends exactly that many.
    bool ok = data.size() >= length;
    if (!ok) errno = EINVAL;
    if (ok) ok = DeviceWrite(fd, data.data(), length, uint64_t(firstSector) * sectorSize);
    if (!ok) {
        LOG_MSG(LOG_ERROR, "Write File error:%d", errno);
        return 0;
    }
    return 1;
}

int ReadSectors(char letter, uint32_t firstSector, uint16_t count, std::span<uint8_t> out) {
    LOG_ENTER("ReadSectors");
    // Letter 0 returns before the lock is taken and before anything is opened.
    if (letter == 0) return 0;
    auto guard = LockDiskAccess();
    const std::string path = GetUSBDDiskPath(letter);
    LOG_MSG(LOG_INFO, "Disk Path is:%s", path.c_str());
    // The read goes to the physical disk path read-only, with no volume lock and no dismount.
    UniqueFd fd = OpenDevicePath(path, O_RDONLY);
    if (!fd) {
        LOG_MSG(LOG_ERROR, "Error: %d", errno);
        return 0;
    }
    const int result = ReadSectors(fd.get(), firstSector, count, out);
    fd.reset();
    LOG_EXIT("ReadSectors");
    return result;
}

int WriteSectors(char letter, uint32_t firstSector, uint16_t count, std::span<const uint8_t> data) {
    if (letter == 0) return 0;
    auto guard = LockDiskAccess();
    const std::string path = GetUSBDDiskPath(letter);
    VolumeHandle volume = OpenVolume(letter);
    if (!volume) return 0;
    // A failed lock or dismount is only logged: the write still goes ahead on the disk path.
    if (!LockVolume(volume) || !DismountVolume(volume)) {
        LOG_MSG(LOG_ERROR, "Lock Volume Error:%d", errno);
    }
    // The write uses a separate descriptor on the disk path, while the volume handle stays open to
    // keep its exclusive hold until the end.
    UniqueFd fd = OpenDevicePath(path, O_RDWR);
    if (!fd) {
        LOG_MSG(LOG_ERROR, "Create file error:%s, %d", path.c_str(), errno);
        volume.Close();
        return 0;
    }
    int result = WriteSectors(fd.get(), firstSector, count, data);
    // The records written here must survive the disk being pulled right after.
    if (result && !FlushDevice(fd.get())) {
        LOG_MSG(LOG_ERROR, "Write File error:%d", errno);
        result = 0;
    }
    fd.reset();
    // A failing close of the volume turns an otherwise successful write into 0.
    return volume.Close() ? result : 0;
}

}  // namespace tessera
