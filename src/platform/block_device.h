// Raw I/O on an open disk device (block device or image file) and the control requests the
// disk layer needs: geometry, length, flush, dismount, partition-table reread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/drive_table.h"

namespace tessera {

// Reads or writes exactly length bytes at offset with pread/pwrite, retrying on EINTR and
// after short transfers. False with errno set on failure (EIO when the device ends first).
bool DeviceRead(int fd, void* buffer, size_t length, uint64_t offset);
bool DeviceWrite(int fd, const void* buffer, size_t length, uint64_t offset);

// Test seam for fault injection. The hook runs before every open of a device and before
// every pread/pwrite step; it may shorten the step (set length lower, not to 0) or fail it by
// returning an errno value (EIO, ENOSPC, ENODEV, ...). Return 0 to let the step proceed.
enum class DeviceIoOp { Open, Read, Write };
using DeviceIoHook = std::function<int(DeviceIoOp op, int fd, uint64_t offset, size_t& length)>;
// Installs the hook (an empty function removes it); returns the previous one.
DeviceIoHook SetDeviceIoHook(DeviceIoHook hook);
// Runs the hook for an operation (used by the open path); 0 when there is none.
int RunDeviceIoHook(DeviceIoOp op, int fd, uint64_t offset, size_t& length);

// Geometry as the disk geometry request reports it: a block device's logical sector size, an
// image's 512 bytes, and 255 heads with 63 sectors per track derived from the size.
struct DeviceGeometry {
    uint64_t cylinders = 0;
    uint32_t tracksPerCylinder = 0;
    uint32_t sectorsPerTrack = 0;
    uint32_t bytesPerSector = 0;
};
bool GetDeviceGeometry(int fd, DeviceGeometry& geometry);
// Size in bytes: BLKGETSIZE64 for block devices, the file size for images.
bool GetDeviceLength(int fd, uint64_t& length);
// Writes cached data of the device out (fsync).
bool FlushDevice(int fd);

// Unmounts every mounted file system on the disk: its partitions, the disk itself and loop
// devices whose backing file is the disk. A busy file system is detached lazily, as a forced
// dismount. True when nothing of the disk stays mounted.
bool DismountDisk(const DiskInfo& disk);
// Unmounts the disk's file systems only where nothing holds them open (the way a volume lock
// succeeds only on an idle volume). True when nothing of the disk stays mounted.
bool UnmountDiskIfIdle(const DiskInfo& disk);

// Asks the kernel to read the partition table again (BLKRRPART); nothing for image files.
// Issue it on a descriptor opened with O_EXCL when the disk is held exclusively.
bool RereadPartitionTable(int fd);

}  // namespace tessera
