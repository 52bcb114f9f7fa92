// One drive the daemon serves: the host, the key, the FUSE volume file and, where the kernel
// allows, the volume's file system mounted at the drive's folder.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "driver/fuse_volume.h"
#include "driver/loop_mount.h"
#include "driver/volume_io.h"
#include "engine/key_context.h"
#include "platform/unique_fd.h"

namespace tessera {

struct MountParams {
    int driveNumber = -1;
    std::string listedPath;  // as the mount list shows it ("\Device\..." or "\??\/path")
    UniqueFd host;
    dev_t hostDevice = 0;    // identity of the host (st_rdev, or st_dev/st_ino of a file)
    ino_t hostInode = 0;
    uint64_t volumeOffset = 0;
    KeyContextPtr key;
    uint64_t areaStart = 0;
    uint64_t areaLength = 0;
    bool readOnly = false;
    bool removable = false;
    uid_t uid = 0;  // the user who mounted: owner of the volume file and of the file system
    gid_t gid = 0;
    std::string runtimeDir;
};

class MountedDrive {
public:
    // Serves the volume; nullptr with *error (errno) when FUSE cannot be mounted.
    static std::unique_ptr<MountedDrive> Serve(MountParams params, int* error);
    ~MountedDrive();

    // 0 dismounted (everything torn down, key wiped); VE_FILES_IN_USE when files are open and
    // not forced (nothing changed).
    int Dismount(bool force);

    int driveNumber() const { return params_.driveNumber; }
    const std::string& listedPath() const { return params_.listedPath; }
    bool SameHost(dev_t device, ino_t inode, uint64_t offset) const {
        return device == params_.hostDevice && inode == params_.hostInode &&
               offset == params_.volumeOffset;
    }
    uint64_t size() const { return params_.areaLength; }
    uint32_t flags() const;
    // Where the user browses the drive: the mounted file system, else the volume file's folder.
    std::string rootPath() const;
    std::string volumeFile() const { return fuse_->filePath(); }

private:
    explicit MountedDrive(MountParams params);
    void MountFileSystemIfPossible();
    void TearDown();

    MountParams params_;
    std::unique_ptr<VolumeIo> io_;
    std::unique_ptr<FuseVolume> fuse_;
    LoopDevice loop_;
    std::string fuseFolder_;
    std::string driveFolder_;
    bool fileSystemMounted_ = false;
    bool finished_ = false;
};

// Folders of drive `driveNumber` under the daemon's runtime folder.
std::string DriveFolder(const std::string& runtimeDir, int driveNumber);
std::string VolumeFolder(const std::string& runtimeDir, int driveNumber);

}  // namespace tessera
