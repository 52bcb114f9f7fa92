/*
 * Maps Windows-style device names onto disks of the drive table and opens them. ResolveDevicePath
 * parses one of three name forms into a disk number, looks that disk up in a fresh enumeration and
 * rejects disks that are absent. OpenDevicePath runs the open hook, resolves the name and opens
 * the disk's device path, turning an exclusive request into O_EXCL for a block device or a
 * non-blocking flock for an image file.
 */
#include "platform/device_namespace.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>

#include <cctype>

#include "platform/block_device.h"

namespace tessera {
namespace {

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i]))) {
            return false;
        }
    }
    return true;
}

// Decimal digits at `pos` up to `end`; -1 when there are none or they do not fit.
int ParseNumber(const std::string& text, size_t pos, size_t end) {
    // At most six digits are accepted, so the value stays small; example: "\\.\PhysicalDrive12" is
    // read from position 17 to the end and gives 12.
    if (pos >= end || end - pos > 6) return -1;
    int value = 0;
    for (size_t i = pos; i < end; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}  // namespace

std::optional<ResolvedDevice> ResolveDevicePath(const std::string& path) {
    int number = -1;
    bool isVolume = false;
    char letter = 0;
    // The name must be exactly six characters, with the letter at index 4 and the colon at index
    // 5.
    if ((StartsWithNoCase(path, "\\\\.\\") || StartsWithNoCase(path, "\\\\?\\")) &&
        path.size() == 6 && path[5] == ':' && std::isalpha(static_cast<unsigned char>(path[4]))) {
        letter = static_cast<char>(std::toupper(static_cast<unsigned char>(path[4])));
        number = DiskNumberOfLetter(letter);
        isVolume = true;
    } else if (StartsWithNoCase(path, "\\\\.\\PhysicalDrive")) {
        number = ParseNumber(path, 17, path.size());
    } else if (StartsWithNoCase(path, "\\Device\\Harddisk")) {
        const std::string tail = "\\Partition0";
        // Example: "\Device\Harddisk3\Partition0" takes its digits between position 16 and the
        // start of "\Partition0".
        if (path.size() > 16 + tail.size() &&
            StartsWithNoCase(path.substr(path.size() - tail.size()), tail)) {
            number = ParseNumber(path, 16, path.size() - tail.size());
        }
    }
    if (number < 0) return std::nullopt;
    auto disk = FindDisk(number);
    if (!disk || !disk->present) return std::nullopt;
    ResolvedDevice resolved;
    resolved.disk = std::move(*disk);
    resolved.isVolume = isVolume;
    // The letter comes from the disk number, so a PhysicalDrive name also gets one; it is 0 for
    // disks past the last letter.
    resolved.letter = LetterOfDiskNumber(number);
    return resolved;
}

UniqueFd OpenDevicePath(const std::string& windowsStylePath, int flags) {
    size_t none = 0;
    // The hook sees fd -1, offset 0 and length 0 before any name is resolved; a non-zero value
    // fails the open with that errno.
    if (int err = RunDeviceIoHook(DeviceIoOp::Open, -1, 0, none)) {
        errno = err;
        return UniqueFd();
    }
    auto resolved = ResolveDevicePath(windowsStylePath);
    if (!resolved) {
        errno = ENOENT;
        return UniqueFd();
    }
    const bool exclusive = (flags & O_EXCL) != 0;
    // O_CREAT and O_TRUNC are dropped so that opening a name never creates or truncates an image;
    // O_EXCL is added back only for block devices.
    int openFlags = (flags & ~(O_EXCL | O_CREAT | O_TRUNC)) | O_CLOEXEC;
    if (exclusive && resolved->disk.isBlockDevice) openFlags |= O_EXCL;
    UniqueFd fd(::open(resolved->disk.devicePath.c_str(), openFlags));
    if (!fd) return fd;
    if (exclusive && !resolved->disk.isBlockDevice) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            // EWOULDBLOCK is reported as EBUSY to match the block-device case; the value is saved
            // first because closing the descriptor may change errno.
            int err = errno == EWOULDBLOCK ? EBUSY : errno;
            fd.reset();
            errno = err;
        }
    }
    return fd;
}

}  // namespace tessera
