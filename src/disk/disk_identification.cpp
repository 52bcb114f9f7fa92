/*
 * Finds the USB-bus disk among drive letters from C onward and maps its letter to a disk number,
 * device paths, size, instance ID and serial number. GetUSBDiskLetter scans the drives and reads
 * each volume's storage descriptor through QueryStorageDeviceDescriptor, keeping the USB ones.
 * When there are several, it asks the user through ChooseDisk and caches the chosen letter and its
 * fixed flag. GetDiskNumber caches a number per letter and feeds the path builders and
 * GetDiskTotalSize. The letter, the flag and the number cache share g_usbDiskLock; g_scanLock
 * serialises scans against ResetUsbDiskState.
 */
#include "disk/disk_identification.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "disk/disk_ui.h"
#include "log/log.h"
#include "platform/block_device.h"
#include "platform/byte_order.h"
#include "platform/device_namespace.h"
#include "platform/drive_table.h"
#include "platform/mount_table.h"

namespace tessera {
namespace {

// g_UsbDiskLetter, g_UsbDiskIsFixed and the disk-number cache, under one lock.
std::mutex g_usbDiskLock;
// Zero means no disk has been found yet; once it is set, GetUSBDiskLetter returns it without
// scanning.
char g_UsbDiskLetter = 0;
// Set to 1 when a USB candidate's drive type is fixed; ForDisk skips its partition-table reread
// while this is non-zero.
int g_UsbDiskIsFixed = 0;
// Maps a letter to its disk number. Only successful lookups are stored, so a letter that failed is
// looked up again on the next call.
std::map<char, int> g_diskNumberCache;

// One scan at a time; recursive so that a chooser running a nested loop cannot deadlock.
std::recursive_mutex g_scanLock;

// Joins prefix, letter and colon: the prefix "\\.\" with 'E' gives "\\.\E:".
std::string VolumePath(const char* prefix, char letter) {
    return std::string(prefix) + letter + ":";
}

// A serial qualifies only when it is non-empty and every byte is printable ASCII other than space,
// ',' and '\'; "AA12 34" fails on its space.
bool SerialUsableInId(const std::string& serial) {
    if (serial.empty()) return false;
    return std::all_of(serial.begin(), serial.end(), [](char c) {
        unsigned char u = static_cast<unsigned char>(c);
        return u > 0x20 && u < 0x7F && c != ',' && c != '\\';
    });
}

// Empty text takes the fallback, then every byte ≤ 0x20 or ≥ 0x7F and every ',', '\' and '&'
// becomes '_', so "San Disk" gives "San_Disk". Replacing '&' keeps the '&'-separated fields of the
// built ID unambiguous.
std::string IdText(std::string text, const char* fallback) {
    if (text.empty()) text = fallback;
    for (char& c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F || c == ',' || c == '\\' || c == '&') c = '_';
    }
    return text;
}

// 32-bit FNV-1a with its standard offset basis and prime, so the same device path always yields
// the same eight hex digits below.
uint32_t Fnv1a(const std::string& text) {
    uint32_t hash = 2166136261u;
    for (unsigned char c : text) hash = (hash ^ c) * 16777619u;
    return hash;
}

std::string BuildInstanceId(const DiskInfo& disk) {
    char madeUp[32];
    // The hashed device path gives an eight-digit hex component that stays the same for a device
    // across calls.
    std::snprintf(madeUp, sizeof madeUp, "%08X", Fnv1a(disk.devicePath));
    if (disk.busType == kBusTypeUsb) {
        std::string id = "USBSTOR\\DISK&VEN_" + IdText(disk.vendor, "TESSERA") + "&PROD_" +
                         IdText(disk.model, "USB_DISK") + "&REV_" +
                         IdText(disk.revision, "1.00") + "\\";
        // The system makes an ID up for a device without a usable serial number.
        return id + (SerialUsableInId(disk.serial) ? disk.serial : std::string("7&") + madeUp) +
               "&0";
    }
    // Non-USB disks get a SCSI-style ID whose last component always contains '&', so
    // SerialFromInstanceId returns empty for them.
    return "SCSI\\DISK&VEN_" + IdText(disk.vendor, "") + "&PROD_" + IdText(disk.model, "DISK") +
           "\\4&" + madeUp + "&0&000000";
}

}  // namespace

char UsbDiskLetter() {
    std::lock_guard<std::mutex> guard(g_usbDiskLock);
    return g_UsbDiskLetter;
}

int UsbDiskIsFixed() {
    std::lock_guard<std::mutex> guard(g_usbDiskLock);
    return g_UsbDiskIsFixed;
}

// Takes the scan lock before the state lock, the same order GetUSBDiskLetter uses, so a reset can
// neither deadlock with a scan nor interleave with one.
void ResetUsbDiskState() {
    std::lock_guard<std::recursive_mutex> scan(g_scanLock);
    std::lock_guard<std::mutex> guard(g_usbDiskLock);
    g_UsbDiskLetter = 0;
    g_UsbDiskIsFixed = 0;
    g_diskNumberCache.clear();
}

// Fills a descriptor from DiskOfFd into a caller buffer whose Size field at offset 4 must be at
// least 36. The texts follow from offset 36 as NUL-terminated strings, and slot 12 + 4*i gets a
// text's offset only if that text fits.
int QueryStorageDeviceDescriptor(int fd, uint8_t* buffer) {
    const uint32_t size = LoadLe32(buffer + 4);
    if (size < 36) {
        errno = EINVAL;
        return 0;
    }
    auto disk = DiskOfFd(fd);
    if (!disk) {
        errno = ENODEV;
        return 0;
    }
    std::memset(buffer, 0, size);
    StoreLe32(buffer, 40);  // Version: the descriptor's own size
    buffer[8] = 0;          // direct-access device
    buffer[10] = disk->removable ? 1 : 0;
    StoreLe32(buffer + kStorageDescriptorBusTypeOffset, static_cast<uint32_t>(disk->busType));
    uint32_t used = 36;
    const std::string* texts[] = {&disk->vendor, &disk->model, &disk->revision, &disk->serial};
    for (int i = 0; i < 4; ++i) {
        const std::string& text = *texts[i];
        if (text.empty()) continue;
        // Example with Size 551: vendor "ABC" goes to 36 (slot 12 = 36) and model "XY" to 40, so
        // used ends at 43. A text that does not fit leaves its slot 0 but still adds to used.
        if (used + text.size() + 1 <= size) {
            StoreLe32(buffer + 12 + 4 * i, used);
            std::memcpy(buffer + used, text.c_str(), text.size() + 1);
        }
        used += static_cast<uint32_t>(text.size() + 1);
    }
    // The Size field now reports the bytes the full descriptor needs, which can exceed the buffer
    // length.
    StoreLe32(buffer + 4, used);
    return 1;
}

// The cache lock is released before the device is opened, so no I/O runs under g_usbDiskLock. Two
// callers racing on one letter each store the number they found.
int GetDiskNumber(char letter) {
    {
        std::lock_guard<std::mutex> guard(g_usbDiskLock);
        auto it = g_diskNumberCache.find(letter);
        if (it != g_diskNumberCache.end()) return it->second;
    }
    const std::string path = VolumePath("\\\\.\\", letter);
    // Identification only asks who the device is: it needs no access to its data (O_PATH), so
    // a user without rights on the disk still finds it; sector access checks the rights.
    UniqueFd fd = OpenDevicePath(path, O_PATH);
    if (!fd) {
        LOG_MSG(LOG_ERROR, "Create File %s error:%d", path.c_str(), errno);
        return -1;
    }
    int number = -1;
    // The disk under the open volume; failing that, the disk the name stands for.
    if (auto disk = DiskOfFd(fd.get())) {
        number = disk->number;
    } else {
        LOG_MSG(LOG_ERROR, "IOCtrole error:%d", errno);
        // When no disk is found behind the open volume, the path name itself is resolved instead.
        if (auto resolved = ResolveDevicePath(path)) {
            number = resolved->disk.number;
        } else {
            LOG_MSG(LOG_ERROR, "IOCTL_STORAGE_GET_DEVICE_NUMBER error:%d", ENODEV);
            fd.reset();
            LOG_EXIT("GetDiskNumber");
            return -1;
        }
    }
    // The descriptor is closed before the lock is taken to store the result.
    fd.reset();
    std::lock_guard<std::mutex> guard(g_usbDiskLock);
    g_diskNumberCache[letter] = number;
    return number;
}

// Disk 3 gives \\.\PhysicalDrive3; an unknown number gives an empty string.
std::string GetUSBDDiskPath(char letter) {
    int number = GetDiskNumber(letter);
    if (number < 0) {
        LOG_MSG(LOG_ERROR, "get disk number error");
        return {};
    }
    return "\\\\.\\PhysicalDrive" + std::to_string(number);
}

// Same lookup in the driver's namespace: disk 3 gives \Device\Harddisk3\Partition0.
std::string GetUSBDDiskPathForDriver(char letter) {
    int number = GetDiskNumber(letter);
    if (number < 0) {
        LOG_MSG(LOG_ERROR, "get disk number error");
        return {};
    }
    return "\\Device\\Harddisk" + std::to_string(number) + "\\Partition0";
}

// The scan lock is held for the whole scan, the chooser included; a cached letter returns at once
// without touching any drive.
char GetUSBDiskLetter() {
    std::lock_guard<std::recursive_mutex> scan(g_scanLock);
    {
        std::lock_guard<std::mutex> guard(g_usbDiskLock);
        if (g_UsbDiskLetter) return g_UsbDiskLetter;
    }
    const uint32_t mask = LogicalDriveMask();
    LOG_MSG(LOG_INFO, "driverset:%d", static_cast<int>(mask));
    std::vector<char> candidates;
    // Bit n of the mask stands for letter 'A'+n; starting at bit 2 skips A and B, so C is the
    // first letter tried.
    for (int bit = 2; bit < 32; ++bit) {
        if (!(mask & (1u << bit))) continue;
        const char letter = static_cast<char>('A' + bit);
        const std::string root = std::string(1, letter) + ":\\";
        const int type = DriveTypeOf(letter);
        LOG_MSG(LOG_INFO, "%s type is:%d", root.c_str(), type);
        // Only removable and fixed drives are opened; every other drive type is skipped.
        if (type != DRIVE_REMOVABLE && type != DRIVE_FIXED) continue;
        const std::string path = VolumePath("\\\\?\\", letter);
        UniqueFd fd = OpenDevicePath(path, O_PATH);
        if (!fd) continue;
        std::vector<uint8_t> descriptor(kStorageDescriptorBufferSize, 0);
        // Sets the Size field to the vector length (551), as QueryStorageDeviceDescriptor
        // requires.
        StoreLe32(descriptor.data() + 4, static_cast<uint32_t>(descriptor.size()));
        if (QueryStorageDeviceDescriptor(fd.get(), descriptor.data())) {
            const int bus =
                static_cast<int>(LoadLe32(descriptor.data() + kStorageDescriptorBusTypeOffset));
            if (bus == kBusTypeUsb) {
                {
                    std::lock_guard<std::mutex> guard(g_usbDiskLock);
                    // Each USB hit overwrites the cached letter. The flag is only raised here; it
                    // returns to 0 after the user's choice or a reset.
                    g_UsbDiskLetter = letter;
                    if (type == DRIVE_FIXED) g_UsbDiskIsFixed = 1;
                }
                candidates.push_back(letter);
                // Fills the number cache for this letter; the result is not checked here.
                GetDiskNumber(letter);
            } else {
                LOG_MSG(LOG_ERROR, "error:%s, type:%d", path.c_str(), bus);
            }
        } else {
            LOG_MSG(LOG_ERROR, "Get diskproperty error:%s", path.c_str());
        }
    }
    // A single candidate is returned without asking; its letter and flag are already cached from
    // the loop.
    if (candidates.empty()) return 0;
    if (candidates.size() == 1) return candidates.front();

    char chosen = 0;
    // The choice counts only when ChooseDisk succeeds and the letter is one of the candidates;
    // anything else takes the cancel path.
    if (ChooseDisk(candidates, chosen) &&
        std::find(candidates.begin(), candidates.end(), chosen) != candidates.end()) {
        // The flag is recomputed for the chosen letter alone, replacing what the scan set.
        const bool fixed = DriveTypeOf(chosen) == DRIVE_FIXED;
        std::lock_guard<std::mutex> guard(g_usbDiskLock);
        g_UsbDiskLetter = chosen;
        g_UsbDiskIsFixed = fixed ? 1 : 0;
        return chosen;
    }
    ShowFatalError("用户取消!");
    return 0;
}

// The path comes from the cached disk number; an unknown number gives an empty path, whose open
// fails.
bool GetDiskTotalSize(char letter, uint64_t& size, uint32_t* bytesPerSector) {
    const std::string path = GetUSBDDiskPath(letter);
    UniqueFd fd = OpenDevicePath(path, O_RDONLY);
    if (!fd) {
        LOG_MSG(LOG_ERROR, "Error: %d", errno);
        return false;
    }
    DeviceGeometry geometry;
    // Without geometry, a zeroed geometry with 512-byte sectors is used, so bytesPerSector is
    // still reported.
    if (!GetDeviceGeometry(fd.get(), geometry)) {
        geometry = DeviceGeometry();
        geometry.bytesPerSector = 512;
    }
    uint64_t length = 0;
    if (!GetDeviceLength(fd.get(), length)) {
        LOG_MSG(LOG_ERROR, "error get lengh");
        // Cylinders × tracks × sectors × bytes per sector, computed in 64 bits: 1024 × 255 × 63 ×
        // 512 = 8,422,686,720. With the zeroed fallback geometry the result is 0.
        length = uint64_t(geometry.tracksPerCylinder) * geometry.sectorsPerTrack *
                 geometry.bytesPerSector * geometry.cylinders;
    }
    size = length;
    if (bytesPerSector) *bytesPerSector = geometry.bytesPerSector;
    return true;
}

// "USBSTOR\DISK&VEN_A&PROD_B&REV_1.00\AA1234&0" gives "AA1234": the text before the last '&',
// after its last '\'. A made-up component such as "7&<hash>&0" still holds an '&' and gives empty.
std::string SerialFromInstanceId(const std::string& instanceId) {
    const size_t amp = instanceId.rfind('&');
    if (amp == std::string::npos) return {};
    std::string piece = instanceId.substr(0, amp);
    const size_t slash = piece.rfind('\\');
    if (slash != std::string::npos) piece = piece.substr(slash + 1);
    if (piece.find('&') != std::string::npos) return {};
    return piece;
}

// A removable drive counts unless its DOS name contains "\Floppy", and a fixed drive always
// counts; CD-ROM and every other type return 0.
uintptr_t GetDiskInstanceId(int diskNumber, int driveType, const std::string& dosDeviceName,
                            char* out, size_t outSize) {
    // The interface class by drive type: floppies and CD-ROMs are not in the drive table.
    bool diskClass = false;
    if (driveType == DRIVE_REMOVABLE) {
        diskClass = dosDeviceName.find("\\Floppy") == std::string::npos;
    } else if (driveType == DRIVE_FIXED) {
        diskClass = true;
    } else if (driveType != DRIVE_CDROM) {
        return 0;
    }
    if (!diskClass) return 0;
    // The first present disk with the number wins. Its ID is copied only when shorter than both
    // outSize and 1024, otherwise out is left as it was and the handle is still returned.
    for (const DiskInfo& disk : EnumerateDisks()) {
        if (!disk.present || disk.number != diskNumber) continue;
        const std::string id = BuildInstanceId(disk);
        if (out && outSize > 0 && id.size() < std::min<size_t>(outSize, 1024)) {
            std::memcpy(out, id.c_str(), id.size() + 1);
        }
        // Number plus one, so disk 0 still yields a non-zero handle.
        return static_cast<uintptr_t>(disk.number) + 1;
    }
    return 0;
}

// Chains volume → disk number → DOS device name → instance ID → serial; each failing step returns
// empty.
std::string GetUsbSerialNumber(char letter) {
    const std::string path = VolumePath("\\\\.\\", letter);
    UniqueFd fd = OpenDevicePath(path, O_PATH);
    if (!fd) return {};
    auto disk = DiskOfFd(fd.get());
    fd.reset();
    if (!disk) return {};
    const int type = DriveTypeOf(letter);
    const std::string dosName = DosDeviceName(letter);
    if (dosName.empty()) return {};
    char id[1024] = {};
    if (!GetDiskInstanceId(disk->number, type, dosName, id, sizeof id)) return {};
    return SerialFromInstanceId(id);
}

// An unknown program path (readlink or stat fails) counts as USB and returns 1; a file whose
// device matches no present disk returns 0.
int IsRunningFromUsbDisk() {
    char exe[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return 1;
    exe[n] = 0;
    struct stat st {};
    if (::stat(exe, &st) != 0) return 1;
    // The drive whose disk carries the program's file system; none means it is not on a disk
    // of the drive table (system disk under another name, network, memory): not a USB disk.
    for (const DiskInfo& disk : EnumerateDisks()) {
        if (!disk.present) continue;
        std::vector<dev_t> devices = DevicesOfDisk(disk, std::nullopt);
        // Compares the executable's st_dev with the device numbers DevicesOfDisk lists for this
        // disk.
        if (std::find(devices.begin(), devices.end(), st.st_dev) == devices.end()) continue;
        const char letter = LetterOfDiskNumber(disk.number);
        UniqueFd fd = OpenDevicePath(VolumePath("\\\\?\\", letter), O_PATH);
        if (!fd) return 1;
        std::vector<uint8_t> descriptor(kStorageDescriptorBufferSize, 0);
        StoreLe32(descriptor.data() + 4, static_cast<uint32_t>(descriptor.size()));
        if (!QueryStorageDeviceDescriptor(fd.get(), descriptor.data())) return 1;
        // The first matching disk decides: bus type 7 gives 1, and a failed open or query of its
        // volume also gives 1.
        return LoadLe32(descriptor.data() + kStorageDescriptorBusTypeOffset) == kBusTypeUsb ? 1
                                                                                           : 0;
    }
    return 0;
}

uint64_t GetCurrentAppFileSize() {
    struct stat st {};
    if (::stat("/proc/self/exe", &st) != 0) {
        LOG_MSG(LOG_ERROR, "Get attrib error:%d", errno);
        return 0;
    }
    // Keeps the low 32 bits, so a 5,368,709,120-byte file reports 1,073,741,824.
    return static_cast<uint64_t>(st.st_size) & 0xFFFFFFFFu;
}

}  // namespace tessera
