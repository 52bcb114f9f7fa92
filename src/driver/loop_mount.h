// Putting the file system of a served volume where the user can browse it: a loop device over
// the volume file, then a kernel mount (vfat, ntfs3) or ntfs-3g.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace tessera {

class LoopDevice {
public:
    LoopDevice() = default;
    ~LoopDevice() { Detach(); }
    LoopDevice(LoopDevice&&) = default;
    LoopDevice& operator=(LoopDevice&&) = default;

    // Attaches a free loop device to `file`; it clears itself when its last user closes it.
    // False with errno set (EPERM without the rights).
    bool Attach(const std::string& file, bool readOnly);
    void Detach();
    bool attached() const { return fd_.valid(); }
    const std::string& path() const { return path_; }

private:
    UniqueFd fd_;
    std::string path_;
};

enum class VolumeFileSystem { Unknown, Fat, Ntfs };
// From the first sector of the volume.
VolumeFileSystem DetectFileSystem(const uint8_t* bootSector);
const char* FileSystemName(VolumeFileSystem fs);

// Mounts `device` at `target`, owned by uid/gid with no access for others. True when mounted;
// otherwise *why says what was tried and why it failed.
bool MountFileSystem(const std::string& device, VolumeFileSystem fs, const std::string& target,
                     bool readOnly, uid_t uid, gid_t gid, std::string* why);
// 0 unmounted; EBUSY files are open (nothing changed unless forced); else an errno value.
// `force` detaches lazily.
int UnmountFileSystem(const std::string& target, bool force);

// Whether something is mounted exactly at `path` (from /proc/self/mountinfo).
bool IsMountPoint(const std::string& path);
// Mount points at or below `folder`, deepest first.
std::vector<std::string> MountPointsUnder(const std::string& folder);

}  // namespace tessera
