// Windows-style device names resolved to the devices of the drive table:
//   "\\.\X:", "\\?\X:"                     the volume of drive X (opens its disk's device)
//   "\\.\PhysicalDrive<n>"                 disk n
//   "\Device\Harddisk<n>\Partition0"       disk n (the name the volume driver is given)
// Prefixes and letters are matched without regard to case. A volume name opens the whole
// disk: sector numbers and byte positions on the resulting descriptor are disk positions; a
// caller that needs the volume's own range takes it from DriveInfo.
#pragma once

#include <optional>
#include <string>

#include "platform/drive_table.h"
#include "platform/unique_fd.h"

namespace tessera {

struct ResolvedDevice {
    DiskInfo disk;
    bool isVolume = false;   // named by drive letter
    char letter = 0;         // the drive letter of the disk's volume
};

std::optional<ResolvedDevice> ResolveDevicePath(const std::string& windowsStylePath);

// Opens the device a name resolves to with open(2) flags (O_RDONLY, O_WRONLY or O_RDWR, plus
// O_EXCL for an exclusive open). Exclusive means O_EXCL on a block device (fails with EBUSY
// while a partition is mounted or another exclusive opener holds it) and a non-blocking
// flock(LOCK_EX) on an image file (fails with EBUSY while another exclusive descriptor is
// open). O_CLOEXEC is always added. On failure the result is invalid and errno says why
// (ENOENT for a name that resolves to no device).
UniqueFd OpenDevicePath(const std::string& windowsStylePath, int flags);

}  // namespace tessera
