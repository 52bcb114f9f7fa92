/*
 * Turns a served volume file into a browsable file system. LoopDevice attaches a free loop device
 * to the file, DetectFileSystem picks FAT or NTFS from the boot sector, and MountFileSystem mounts
 * the loop device with a kernel driver or with ntfs-3g. The unmount function and the mount-table
 * queries are used when tearing it down, and they read ReadMountTable afresh on each call.
 */
#include "driver/loop_mount.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "log/log.h"
#include "platform/mount_table.h"

namespace tessera {
namespace {

std::vector<std::string> AllMountPoints() {
    std::vector<std::string> out;
    for (const auto& m : ReadMountTable()) out.push_back(m.mountPoint);
    return out;
}

// Runs a program without a shell and waits; its exit status or -1.
int RunProgram(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // Standard input, output and error of the child go to /dev/null, so the program's own
        // messages never reach the daemon's terminal.
        const int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
        }
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    // waitpid is restarted when a signal interrupts it; any other error gives -1.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // A child killed by a signal gives -1, so only a normal exit with status 0 counts as success
    // for callers.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

bool LoopDevice::Attach(const std::string& file, bool readOnly) {
    // The loop-control device hands out the number of a free loop device on request.
    UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (!control) return false;
    // The backing file is opened once and reused on every attempt. After LOOP_CONFIGURE the kernel
    // keeps its own reference, so this descriptor can close when the function returns.
    UniqueFd backing(::open(file.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC));
    if (!backing) return false;
    // Another process may take the free device between asking and attaching: try again.
    for (int attempt = 0; attempt < 10; ++attempt) {
        const int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
        if (number < 0) return false;
        const std::string path = "/dev/loop" + std::to_string(number);
        UniqueFd dev(::open(path.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC));
        if (!dev) return false;
        loop_config config{};
        config.fd = static_cast<uint32_t>(backing.get());
        // LOOP_CONFIGURE attaches the file and sets the flags in one call. Autoclear lets the
        // device release itself after its last user closes it.
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR | (readOnly ? LO_FLAGS_READ_ONLY : 0);
        // The name is cut at LO_NAME_SIZE - 1 bytes, and the zeroed config keeps it terminated.
        std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), file.c_str(),
                     LO_NAME_SIZE - 1);
        if (::ioctl(dev.get(), LOOP_CONFIGURE, &config) == 0) {
            fd_ = std::move(dev);
            path_ = path;
            return true;
        }
        // Only EBUSY, meaning another process took the device first, leads to another attempt;
        // after 10 of them the function reports EBUSY.
        if (errno != EBUSY) return false;
    }
    errno = EBUSY;
    return false;
}

void LoopDevice::Detach() {
    if (!fd_) return;
    // With autoclear the device goes once the last user closes it; clear it now if idle.
    ::ioctl(fd_.get(), LOOP_CLR_FD, 0);
    fd_.reset();
    path_.clear();
}

VolumeFileSystem DetectFileSystem(const uint8_t* s) {
    // The NTFS check looks only at the OEM name at byte offset 3 and does not need the boot
    // signature.
    if (std::memcmp(s + 3, "NTFS    ", 8) == 0) return VolumeFileSystem::Ntfs;
    const bool bootSignature = s[510] == 0x55 && s[511] == 0xAA;
    // FAT12 and FAT16 name their type at byte offset 54 and FAT32 at 82; either one counts only
    // when bytes 510 and 511 hold 0x55 0xAA.
    if (bootSignature &&
        (std::memcmp(s + 54, "FAT", 3) == 0 || std::memcmp(s + 82, "FAT32", 5) == 0))
        return VolumeFileSystem::Fat;
    return VolumeFileSystem::Unknown;
}

const char* FileSystemName(VolumeFileSystem fs) {
    switch (fs) {
        case VolumeFileSystem::Fat: return "FAT";
        case VolumeFileSystem::Ntfs: return "NTFS";
        case VolumeFileSystem::Unknown: break;
    }
    return "unknown";
}

bool MountFileSystem(const std::string& device, VolumeFileSystem fs, const std::string& target,
                     bool readOnly, uid_t uid, gid_t gid, std::string* why) {
    const std::string owner = "uid=" + std::to_string(uid) + ",gid=" + std::to_string(gid);
    // Every mount is nosuid and nodev, and it is read-only when asked.
    const unsigned long flags = MS_NOSUID | MS_NODEV | (readOnly ? MS_RDONLY : 0);
    auto kernelMount = [&](const char* type, const std::string& data) {
        if (::mount(device.c_str(), target.c_str(), type, flags, data.c_str()) == 0) return true;
        *why += std::string(type) + ": " + std::strerror(errno) + "; ";
        return false;
    };
    switch (fs) {
        case VolumeFileSystem::Fat:
            return kernelMount("vfat", owner + ",umask=077,utf8");
        case VolumeFileSystem::Ntfs: {
            // The kernel ntfs3 driver is tried first. ntfs-3g is the fallback and gets the owner,
            // umask and read-only choice as its own options.
            if (kernelMount("ntfs3", owner + ",umask=077")) return true;
            std::vector<std::string> args = {"ntfs-3g", "-o",
                                             owner + ",umask=077" + (readOnly ? ",ro" : ""),
                                             device, target};
            const int status = RunProgram(args);
            if (status == 0) return true;
            *why += "ntfs-3g: exit status " + std::to_string(status) + "; ";
            return false;
        }
        case VolumeFileSystem::Unknown:
            *why += "no FAT or NTFS boot sector; ";
            return false;
    }
    return false;
}

int UnmountFileSystem(const std::string& target, bool force) {
    // A forced unmount is a lazy detach that succeeds even while files are open. On failure the
    // errno value is returned, not -1.
    if (::umount2(target.c_str(), force ? MNT_DETACH : 0) == 0) return 0;
    return errno;
}

bool IsMountPoint(const std::string& path) {
    const auto points = AllMountPoints();
    return std::find(points.begin(), points.end(), path) != points.end();
}

std::vector<std::string> MountPointsUnder(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& p : AllMountPoints())
        if (p == folder || p.rfind(folder + "/", 0) == 0) out.push_back(p);
    // Longest paths come first, so a nested mount is listed before the mount that contains it, and
    // unmounting in this order does not fail with EBUSY.
    std::sort(out.begin(), out.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace tessera
