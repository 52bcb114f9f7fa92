// The drive table: the disks this machine offers and the drive letters that name their volumes.
//
// Disks come from two sources, in this order:
//   1. simulated USB disks listed in the environment variable TESSERA_DISKS: entries separated
//      by ';', each "PATH[,serial=SERIAL][,fixed]" (an image file or a block device; removable
//      unless "fixed"; no serial number unless one is given);
//   2. the system's disks from sysfs (/sys/block through libudev), sorted by kernel name;
//      virtual devices (loop, ram, zram, device mapper, md) are left out, and so is any device
//      already listed in TESSERA_DISKS.
// The disk number is the position in that list, so the same environment and hardware give the
// same numbers in every process (the program and the volume driver agree on them).
// Each disk's first volume (its first MBR partition, or the whole disk without one) gets the
// letter 'C' + number, skipping 'S', which belongs to the protected area.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessera {

// Drive types as GetDriveType reports them.
enum DriveType : int {
    DRIVE_UNKNOWN = 0,
    DRIVE_NO_ROOT_DIR = 1,
    DRIVE_REMOVABLE = 2,
    DRIVE_FIXED = 3,
    DRIVE_REMOTE = 4,
    DRIVE_CDROM = 5,
    DRIVE_RAMDISK = 6,
};

// Storage bus types of the storage device descriptor (only these two are told apart).
inline constexpr int kBusTypeUnknown = 0;
inline constexpr int kBusTypeUsb = 7;

struct DiskInfo {
    int number = -1;            // disk number: "\\.\PhysicalDrive<n>", "\Device\Harddisk<n>\..."
    std::string devicePath;     // block device node or image file
    bool isBlockDevice = false;
    bool simulated = false;     // from TESSERA_DISKS
    bool present = true;        // a simulated disk whose file is gone keeps its number
    bool removable = true;
    int busType = kBusTypeUnknown;
    dev_t rdev = 0;             // block devices: device number; images: 0
    dev_t fileDev = 0;          // images: st_dev and st_ino of the file
    ino_t fileIno = 0;
    // USB identity, empty when unknown (a simulated disk has only its serial number).
    std::string serial;
    std::string vendorId;       // USB idVendor, 4 hex digits
    std::string productId;      // USB idProduct
    std::string revision;       // USB bcdDevice
    std::string vendor;         // SCSI vendor text (sysfs device/vendor), trimmed
    std::string model;          // SCSI model text (sysfs device/model), trimmed
    std::string sysPath;        // sysfs path of the block device; empty for images
};

struct DriveInfo {
    char letter = 0;
    int diskNumber = -1;
    int driveType = DRIVE_UNKNOWN;   // DRIVE_REMOVABLE or DRIVE_FIXED
    // The volume as a byte range of its disk: the first MBR partition, or the whole disk.
    uint64_t volumeOffset = 0;
    uint64_t volumeLength = 0;
    bool wholeDisk = true;           // no MBR partition: the volume is the whole disk
};

// Every disk, in disk-number order. Scanned anew on each call.
std::vector<DiskInfo> EnumerateDisks();
// Every drive of the table, in letter order (present disks only).
std::vector<DriveInfo> EnumerateDrives();

std::optional<DiskInfo> FindDisk(int number);
std::optional<DriveInfo> FindDrive(char letter);
// The disk an open descriptor refers to (by device number, or by file identity for images).
std::optional<DiskInfo> DiskOfFd(int fd);

// Letter of a disk number ('C' + n, skipping 'S'); 0 when the number has no letter.
char LetterOfDiskNumber(int number);
// Disk number of a letter; -1 for a letter outside the scheme.
int DiskNumberOfLetter(char letter);

// Bit mask of present drive letters (bit 0 is A:), as GetLogicalDrives.
uint32_t LogicalDriveMask();
// DRIVE_REMOVABLE / DRIVE_FIXED for table drives, DRIVE_NO_ROOT_DIR for any other letter.
int DriveTypeOf(char letter);
// DOS device name of a drive: "\Device\Harddisk<n>\Partition1" (Partition0 for a whole-disk
// volume); empty for a letter not in the table.
std::string DosDeviceName(char letter);
// Where the system has the drive's volume mounted (from /proc/self/mountinfo: its partition
// device, the disk itself for a whole-disk volume, or a loop device over the disk at the
// volume's offset); empty when it is not mounted.
std::string DriveRootPath(char letter);

// Parses one TESSERA_DISKS value (exposed for tests). Entries without a path are skipped.
struct SimulatedDiskEntry {
    std::string path;
    std::string serial;
    bool fixed = false;
};
std::vector<SimulatedDiskEntry> ParseSimulatedDisks(const std::string& value);

}  // namespace tessera
