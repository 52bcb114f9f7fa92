// The volume driver's requests: the table of mounted drives and the answer to every control
// code. One request at a time (the server calls it from one thread).
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/mounted_drive.h"
#include "driver/request_server.h"
#include "engine/driver_protocol.h"

namespace tessera {

class VolumeDriver {
public:
    explicit VolumeDriver(std::string runtimeDir);
    ~VolumeDriver();  // dismounts everything, forced

    // Unmounts what a crashed daemon left in the runtime folder (FUSE, loop file systems).
    void CleanStaleMounts();

    // The request handler (see RequestHandler).
    uint32_t Handle(const PeerInfo& peer, uint32_t code, const std::vector<uint8_t>& in,
                    uint32_t outWanted, std::vector<uint8_t>& out, UniqueFd& passFd);

    void SetHandleCounter(std::function<int()> counter) { handleCount_ = std::move(counter); }
    // Called once the daemon was asked to stop.
    void SetStopper(std::function<void()> stopper) { stop_ = std::move(stopper); }

    // 0, or 6 when some drive has open files (not forced).
    int DismountAll(bool force);
    uint32_t MountedMask() const;

private:
    int32_t Mount(const PeerInfo& peer, VdMountRequest& request);
    int32_t Dismount(int driveNumber, bool force);
    void FillList(VdMountList& list) const;
    uint32_t PartitionInfo(const PeerInfo& peer, VdPartitionInfoRequest& request);
    uint32_t ResolveLink(VdLinkRequest& request);
    uint32_t DriveInfo(VdDriveInfo& info);
    uint32_t OpenDisk(VdOpenDiskRequest& request, UniqueFd& passFd);

    std::string runtimeDir_;
    std::array<std::unique_ptr<MountedDrive>, kVdDriveCount> drives_;
    std::function<int()> handleCount_;
    std::function<void()> stop_;
};

}  // namespace tessera
