/*
 * Builds the table of disks and drive letters from an optional TESSERA_DISKS list and from the
 * non-virtual block disks udev reports. EnumerateDisks puts the listed entries first, drops udev
 * disks whose device number a listed block device already has, and numbers the result by position.
 * Letters come from those numbers, starting at C and skipping S. Every lookup enumerates again, so
 * numbers and letters follow the current order rather than being stored. A drive's volume range is
 * the first MBR partition when sector 0 holds a plausible table, and the whole disk otherwise.
 */
#include "platform/drive_table.h"

#include <fcntl.h>
#include <libudev.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/block_device.h"
#include "platform/mount_table.h"
#include "platform/unique_fd.h"

namespace tessera {
namespace {

// A string of blanks only gives an empty string.
std::string Trim(std::string s) {
    const char* blanks = " \t\r\n";
    size_t first = s.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    size_t last = s.find_last_not_of(blanks);
    return s.substr(first, last - first + 1);
}

// A null device or a missing attribute gives an empty string.
std::string SysAttr(udev_device* dev, const char* name) {
    const char* value = dev ? udev_device_get_sysattr_value(dev, name) : nullptr;
    return value ? Trim(value) : std::string();
}

// Block devices keep their device number and regular files keep their st_dev and st_ino, which
// DiskOfFd later matches; a missing path or any other file type marks the disk absent.
void FillFileIdentity(DiskInfo& disk) {
    struct stat st {};
    if (::stat(disk.devicePath.c_str(), &st) != 0) {
        disk.present = false;
        return;
    }
    if (S_ISBLK(st.st_mode)) {
        disk.isBlockDevice = true;
        disk.rdev = st.st_rdev;
    } else if (S_ISREG(st.st_mode)) {
        disk.fileDev = st.st_dev;
        disk.fileIno = st.st_ino;
    } else {
        disk.present = false;
    }
}

// One deleter serves all three udev handle types through overloads.
struct UdevDeleter {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
};

std::vector<DiskInfo> SystemDisks() {
    std::vector<DiskInfo> disks;
    std::unique_ptr<udev, UdevDeleter> ctx(udev_new());
    if (!ctx) return disks;
    std::unique_ptr<udev_enumerate, UdevDeleter> en(udev_enumerate_new(ctx.get()));
    if (!en) return disks;
    udev_enumerate_add_match_subsystem(en.get(), "block");
    udev_enumerate_add_match_property(en.get(), "DEVTYPE", "disk");
    // A failed scan gives an empty list; disks listed in TESSERA_DISKS are still used by the
    // caller.
    if (udev_enumerate_scan_devices(en.get()) < 0) return disks;
    for (udev_list_entry* e = udev_enumerate_get_list_entry(en.get()); e;
         e = udev_list_entry_get_next(e)) {
        const char* syspath = udev_list_entry_get_name(e);
        // Syspaths under /devices/virtual/ are skipped, so only disks under a physical device path
        // are listed.
        if (!syspath || std::strstr(syspath, "/devices/virtual/")) continue;
        std::unique_ptr<udev_device, UdevDeleter> dev(
            udev_device_new_from_syspath(ctx.get(), syspath));
        if (!dev) continue;
        const char* node = udev_device_get_devnode(dev.get());
        if (!node) continue;
        DiskInfo disk;
        disk.devicePath = node;
        disk.isBlockDevice = true;
        disk.rdev = udev_device_get_devnum(dev.get());
        disk.sysPath = syspath;
        disk.removable = SysAttr(dev.get(), "removable") == "1";
        disk.vendor = SysAttr(dev.get(), "device/vendor");
        disk.model = SysAttr(dev.get(), "device/model");
        // Not unref'd: a parent belongs to its child.
        udev_device* usb =
            udev_device_get_parent_with_subsystem_devtype(dev.get(), "usb", "usb_device");
        if (usb) {
            disk.busType = kBusTypeUsb;
            disk.serial = SysAttr(usb, "serial");
            disk.vendorId = SysAttr(usb, "idVendor");
            disk.productId = SysAttr(usb, "idProduct");
            disk.revision = SysAttr(usb, "bcdDevice");
        }
        disks.push_back(std::move(disk));
    }
    // Sorting by device path keeps disk numbers the same from one enumeration to the next while
    // the set of disks does not change.
    std::sort(disks.begin(), disks.end(), [](const DiskInfo& a, const DiskInfo& b) {
        return a.devicePath < b.devicePath;
    });
    return disks;
}

// The first MBR partition as a byte range; nullopt when sector 0 holds no partition table.
std::optional<std::pair<uint64_t, uint64_t>> FirstPartition(const DiskInfo& disk) {
    UniqueFd fd(::open(disk.devicePath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    uint8_t mbr[512];
    if (::pread(fd.get(), mbr, sizeof mbr, 0) != static_cast<ssize_t>(sizeof mbr)) {
        return std::nullopt;
    }
    // A sector without the 55 AA signature at bytes 510 and 511 is treated as holding no partition
    // table.
    if (mbr[510] != 0x55 || mbr[511] != 0xAA) return std::nullopt;
    // A FAT boot sector also ends in 55 AA; its code bytes rarely make four valid entries.
    for (int i = 0; i < 4; ++i) {
        // Each boot flag must be 0x00 or 0x80; any other value means the sector is not taken as an
        // MBR.
        uint8_t boot = mbr[446 + 16 * i];
        if (boot != 0x00 && boot != 0x80) return std::nullopt;
    }
    DeviceGeometry geometry;
    uint32_t sectorSize = 512;
    // Falls back to 512 bytes per sector when the geometry query fails or reports 0.
    if (GetDeviceGeometry(fd.get(), geometry) && geometry.bytesPerSector) {
        sectorSize = geometry.bytesPerSector;
    }
    for (int i = 0; i < 4; ++i) {
        const uint8_t* entry = mbr + 446 + 16 * i;
        // LBA and count are little-endian; example: LBA 2048 with 512-byte sectors gives offset
        // 1048576.
        uint32_t lba = entry[8] | entry[9] << 8 | entry[10] << 16 | uint32_t(entry[11]) << 24;
        uint32_t count =
            entry[12] | entry[13] << 8 | entry[14] << 16 | uint32_t(entry[15]) << 24;
        // Entries with type 0, zero length or start LBA 0 are skipped.
        if (entry[4] == 0 || count == 0 || lba == 0) continue;
        if (entry[4] == 0xEE) return std::nullopt;  // GPT protective entry
        return std::make_pair(uint64_t(lba) * sectorSize, uint64_t(count) * sectorSize);
    }
    return std::nullopt;
}

uint64_t DiskLength(const DiskInfo& disk) {
    UniqueFd fd(::open(disk.devicePath.c_str(), O_RDONLY | O_CLOEXEC));
    uint64_t length = 0;
    // The length stays 0 when the open or the size query fails.
    if (fd) GetDeviceLength(fd.get(), length);
    return length;
}

}  // namespace

// Items are separated by ';' and fields by ','; the first field is the path, and later fields may
// be "fixed" or "serial=" followed by the serial. Example: "/tmp/a.img,fixed;/dev/sdb,serial=X1"
// gives two entries. Items with an empty path are dropped, and the serial is taken without
// trimming.
std::vector<SimulatedDiskEntry> ParseSimulatedDisks(const std::string& value) {
    std::vector<SimulatedDiskEntry> entries;
    size_t pos = 0;
    // The <= bound lets a final item with no trailing ';' be read; the break at the end of the
    // value stops the loop.
    while (pos <= value.size()) {
        size_t end = value.find(';', pos);
        if (end == std::string::npos) end = value.size();
        std::string item = value.substr(pos, end - pos);
        pos = end + 1;
        SimulatedDiskEntry entry;
        size_t field = 0;
        bool first = true;
        while (field <= item.size()) {
            size_t comma = item.find(',', field);
            if (comma == std::string::npos) comma = item.size();
            std::string part = item.substr(field, comma - field);
            field = comma + 1;
            if (first) {
                entry.path = Trim(part);
                first = false;
            } else if (Trim(part) == "fixed") {
                entry.fixed = true;
            } else if (part.rfind("serial=", 0) == 0) {
                entry.serial = part.substr(7);
            }
            if (comma == item.size()) break;
        }
        if (!entry.path.empty()) entries.push_back(std::move(entry));
        if (end == value.size()) break;
    }
    return entries;
}

std::vector<DiskInfo> EnumerateDisks() {
    std::vector<DiskInfo> disks;
    if (const char* env = std::getenv("TESSERA_DISKS")) {
        for (const SimulatedDiskEntry& entry : ParseSimulatedDisks(env)) {
            DiskInfo disk;
            disk.devicePath = entry.path;
            disk.simulated = true;
            // Listed disks always report a USB bus and are removable unless marked fixed.
            disk.removable = !entry.fixed;
            disk.busType = kBusTypeUsb;
            disk.serial = entry.serial;
            FillFileIdentity(disk);
            disks.push_back(std::move(disk));
        }
    }
    for (DiskInfo& disk : SystemDisks()) {
        bool listed = std::any_of(disks.begin(), disks.end(), [&](const DiskInfo& d) {
            // Only listed entries that are block devices can hide a udev disk, matched by device
            // number.
            return d.isBlockDevice && d.rdev == disk.rdev;
        });
        if (!listed) disks.push_back(std::move(disk));
    }
    // Numbers are assigned after the merge, so a listed disk always comes before the system disks.
    for (size_t i = 0; i < disks.size(); ++i) disks[i].number = static_cast<int>(i);
    return disks;
}

// Example: 0 gives C and 15 gives R; 16 would be S and moves to T; 22 gives Z; 23 and above give
// 0, so at most 23 disks get letters.
char LetterOfDiskNumber(int number) {
    if (number < 0) return 0;
    int letter = 'C' + number;
    if (letter >= 'S') ++letter;
    return letter <= 'Z' ? static_cast<char>(letter) : 0;
}

int DiskNumberOfLetter(char letter) {
    int upper = (letter >= 'a' && letter <= 'z') ? letter - 'a' + 'A' : letter;
    if (upper < 'C' || upper > 'Z' || upper == 'S') return -1;
    // Inverse of LetterOfDiskNumber; example: T gives 'T' - 'C' - 1 = 16.
    return upper < 'S' ? upper - 'C' : upper - 'C' - 1;
}

std::optional<DiskInfo> FindDisk(int number) {
    if (number < 0) return std::nullopt;
    // Each lookup enumerates again, including a udev scan.
    std::vector<DiskInfo> disks = EnumerateDisks();
    if (static_cast<size_t>(number) >= disks.size()) return std::nullopt;
    return disks[number];
}

static DriveInfo DriveOfDisk(const DiskInfo& disk) {
    DriveInfo drive;
    drive.letter = LetterOfDiskNumber(disk.number);
    drive.diskNumber = disk.number;
    drive.driveType = disk.removable ? DRIVE_REMOVABLE : DRIVE_FIXED;
    // Only a found partition changes the offset and clears wholeDisk; otherwise the volume is the
    // whole disk's length.
    if (auto part = FirstPartition(disk)) {
        drive.volumeOffset = part->first;
        drive.volumeLength = part->second;
        drive.wholeDisk = false;
    } else {
        drive.volumeLength = DiskLength(disk);
    }
    return drive;
}

std::vector<DriveInfo> EnumerateDrives() {
    std::vector<DriveInfo> drives;
    for (const DiskInfo& disk : EnumerateDisks()) {
        // Absent disks and disks past Z are left out.
        if (!disk.present || !LetterOfDiskNumber(disk.number)) continue;
        drives.push_back(DriveOfDisk(disk));
    }
    return drives;
}

std::optional<DriveInfo> FindDrive(char letter) {
    auto disk = FindDisk(DiskNumberOfLetter(letter));
    if (!disk || !disk->present) return std::nullopt;
    return DriveOfDisk(*disk);
}

std::optional<DiskInfo> DiskOfFd(int fd) {
    struct stat st {};
    // A block device matches by device number and an image file by st_dev and st_ino.
    if (::fstat(fd, &st) != 0) return std::nullopt;
    for (DiskInfo& disk : EnumerateDisks()) {
        if (!disk.present) continue;
        if (S_ISBLK(st.st_mode) && disk.isBlockDevice && disk.rdev == st.st_rdev) return disk;
        if (S_ISREG(st.st_mode) && !disk.isBlockDevice && disk.fileDev == st.st_dev &&
            disk.fileIno == st.st_ino) {
            return disk;
        }
    }
    return std::nullopt;
}

uint32_t LogicalDriveMask() {
    uint32_t mask = 0;
    for (const DiskInfo& disk : EnumerateDisks()) {
        char letter = LetterOfDiskNumber(disk.number);
        // Bit 0 stands for A; example: C sets bit 2.
        if (disk.present && letter) mask |= 1u << (letter - 'A');
    }
    return mask;
}

int DriveTypeOf(char letter) {
    auto disk = FindDisk(DiskNumberOfLetter(letter));
    if (!disk || !disk->present) return DRIVE_NO_ROOT_DIR;
    return disk->removable ? DRIVE_REMOVABLE : DRIVE_FIXED;
}

std::string DosDeviceName(char letter) {
    auto drive = FindDrive(letter);
    if (!drive) return {};
    // Partition1 names a drive whose first partition was found, and Partition0 names one that
    // covers the whole disk.
    return "\\Device\\Harddisk" + std::to_string(drive->diskNumber) + "\\Partition" +
           (drive->wholeDisk ? "0" : "1");
}

std::string DriveRootPath(char letter) {
    auto drive = FindDrive(letter);
    if (!drive) return {};
    auto disk = FindDisk(drive->diskNumber);
    if (!disk) return {};
    // Returns the mount point of the first mount table entry among the volume's devices, or an
    // empty string when none is mounted.
    std::vector<dev_t> devices = DevicesOfDisk(*disk, drive->volumeOffset);
    for (const MountEntry& mount : ReadMountTable()) {
        if (std::find(devices.begin(), devices.end(), mount.device) != devices.end()) {
            return mount.mountPoint;
        }
    }
    return {};
}

}  // namespace tessera
