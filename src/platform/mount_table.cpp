/*
 * Maps a disk to the block devices that carry its data, and reads the system's mount table, both
 * from kernel text interfaces. ParseMountInfo turns mountinfo lines into entries of device, mount
 * point and source. DevicesOfDisk collects device numbers that callers can match against
 * MountEntry::device: the disk node, its sysfs partitions, and loop devices whose backing file
 * resolves to the disk's path.
 */
#include "platform/mount_table.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tessera {
namespace {

// Returns the file's contents with trailing newlines and blanks cut off, or an empty string when
// it cannot be opened, so a missing sysfs attribute reads as empty.
std::string ReadFileText(const std::string& path) {
    std::ifstream in(path);
    if (!in) return {};
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// mountinfo escapes blanks, tabs, newlines and backslashes as \ooo.
std::string Unescape(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // Decodes only a backslash followed by three more characters whose first is 0 to 3: "\040"
        // gives 0*64 + 4*8 + 0 = 32, a blank. Anything else is copied as is.
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' &&
            field[i + 1] <= '3') {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                     (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// Reads "major:minor" text such as "8:1" into a dev_t; text without both numbers gives no value.
std::optional<dev_t> ParseDevText(const std::string& text) {
    unsigned major = 0, minor = 0;
    if (std::sscanf(text.c_str(), "%u:%u", &major, &minor) != 2) return std::nullopt;
    return makedev(major, minor);
}

// Resolves links and relative parts so that two spellings of one file compare equal; when
// resolution fails, the path comes back unchanged.
std::string Canonical(const std::string& path) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved)) return resolved;
    return path;
}

std::vector<std::string> ListDir(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return names;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    ::closedir(dir);
    return names;
}

// The block device's sysfs folder and its partitions as (start byte, device number).
std::vector<std::pair<uint64_t, dev_t>> PartitionsOf(dev_t device) {
    std::vector<std::pair<uint64_t, dev_t>> parts;
    std::string base = "/sys/dev/block/" + std::to_string(major(device)) + ":" +
                       std::to_string(minor(device));
    for (const std::string& name : ListDir(base)) {
        std::string dir = base + "/" + name;
        // Only subfolders with a partition attribute are partitions; the disk's other sysfs
        // entries are passed over.
        if (ReadFileText(dir + "/partition").empty()) continue;
        auto dev = ParseDevText(ReadFileText(dir + "/dev"));
        if (!dev) continue;
        uint64_t start = std::strtoull(ReadFileText(dir + "/start").c_str(), nullptr, 10);
        // sysfs gives the start in 512-byte sectors, so a start of 2048 becomes byte 1048576.
        parts.emplace_back(start * 512, *dev);
    }
    return parts;
}

}  // namespace

std::vector<MountEntry> ParseMountInfo(const std::string& text) {
    std::vector<MountEntry> mounts;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string id, parent, devText, root, mountPoint;
        // Lines with fewer than five fields, or with an unreadable device number, are dropped.
        if (!(fields >> id >> parent >> devText >> root >> mountPoint)) continue;
        auto dev = ParseDevText(devText);
        if (!dev) continue;
        std::string word, source;
        // Optional fields run up to a lone "-"; the filesystem type and the mount source follow
        // it, and both stay empty when no separator is found.
        while (fields >> word && word != "-") {
        }
        std::string fsType;
        fields >> fsType >> source;
        mounts.push_back({*dev, Unescape(mountPoint), Unescape(source)});
    }
    return mounts;
}

std::vector<MountEntry> ReadMountTable() {
    std::ifstream in("/proc/self/mountinfo");
    if (!in) return {};
    std::stringstream ss;
    ss << in.rdbuf();
    return ParseMountInfo(ss.str());
}

std::vector<dev_t> DevicesOfDisk(const DiskInfo& disk, std::optional<uint64_t> volumeOffset) {
    std::vector<dev_t> devices;
    if (disk.isBlockDevice) {
        // With no offset, every device counts; offset 0 also selects the disk node itself.
        if (!volumeOffset || *volumeOffset == 0) devices.push_back(disk.rdev);
        for (auto [start, dev] : PartitionsOf(disk.rdev)) {
            if (!volumeOffset || *volumeOffset == start) devices.push_back(dev);
        }
    }
    // Loop devices over the disk (how an image, or a partition of a disk the kernel does not
    // parse, gets mounted).
    std::string canonical = Canonical(disk.devicePath);
    // This scan is the only source of devices for an image file, which has no node or partitions
    // of its own.
    for (const std::string& name : ListDir("/sys/block")) {
        if (name.rfind("loop", 0) != 0) continue;
        std::string dir = "/sys/block/" + name;
        std::string backing = ReadFileText(dir + "/loop/backing_file");
        if (backing.empty()) continue;
        // The kernel appends " (deleted)" when the file went away.
        if (Canonical(backing) != canonical) continue;
        uint64_t offset = std::strtoull(ReadFileText(dir + "/loop/offset").c_str(), nullptr, 10);
        auto dev = ParseDevText(ReadFileText(dir + "/dev"));
        if (!dev) continue;
        // A loop device whose offset matches the volume is taken; without an offset, its own
        // partitions are added as well.
        if (!volumeOffset || *volumeOffset == offset) devices.push_back(*dev);
        if (!volumeOffset) {
            for (auto [start, part] : PartitionsOf(*dev)) devices.push_back(part);
        }
    }
    return devices;
}

}  // namespace tessera
