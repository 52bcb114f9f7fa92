// Mounting and dismounting protected volumes through the volume driver, drive letters and the
// engine's messages. The engine keeps no state about mounts besides what the driver lists.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "engine/driver_protocol.h"
#include "engine/engine_types.h"

namespace tessera {

// Filled by the callers (zero first).
struct VolumeMountOptions {
    int32_t readOnly;
    int32_t removable;       // announce the volume as removable media
    int32_t protectHidden;   // never set by the program
    int32_t keepTimestamps;
    int32_t wholeDiskPartition;  // the path names a partition through its disk; never set by the program
    PasswordRecord hiddenPassword;
    int32_t reserved[2];
};

// Drive-change events of BroadcastDriveChange.
inline constexpr uint32_t DBT_DEVICEARRIVAL = 0x8000;
inline constexpr uint32_t DBT_DEVICEREMOVEPENDING = 0x8003;
inline constexpr uint32_t DBT_DEVICEREMOVECOMPLETE = 0x8004;

// Mounts `volumePath` (a device name such as "\Device\Harddisk0\Partition0", or a file) with the
// volume header at `volumeOffset` as drive `driveNumber`. 1 mounted, 0 not; *driverResult takes
// the driver's result (3: no header opens with this password). Zeroes options->hiddenPassword.
int MountProtectedVolume(int driveNumber, VolumeMountOptions* options,
                         const PasswordRecord* password, const std::string& volumePath,
                         uint64_t volumeOffset, int* driverResult);

// 1 mounted exclusively, 2 mounted shared, 0 refused by the driver or no password,
// -1 failure before or during the request.
int SendMountRequest(int driveNumber, const std::string& volumePath,
                     const PasswordRecord* password, bool cachePassword, bool sharedAccess,
                     const VolumeMountOptions* options, bool quiet, uint64_t volumeOffset,
                     int* driverResult);

// 1 dismounted or nothing mounted there, 0 failure (*driverResult: 6 files still open).
int DismountDrive(int driveNumber, bool force, int* driverResult = nullptr);

// 1 or 0. Retries dismount-all while files are open, `retries` times in all, `delayMs` apart.
int DismountEverything(bool force, bool interact, int retries, int delayMs);

// Whether the driver lists this host path as mounted.
bool IsVolumeMounted(const std::string& volumePath);

// Opens the drive's root folder with the desktop's file manager (xdg-open).
void OpenDriveWindow(int driveNumber);

// Tells the program's own windows (the listener, below) that drives came or went.
// An empty mask means the one drive.
void BroadcastDriveChange(uint32_t event, int driveNumber, uint32_t driveMask);
using DriveChangeListener = std::function<void(uint32_t event, uint32_t driveMask)>;
void SetDriveChangeListener(DriveChangeListener listener);

// Drive letters: a drive is in use when the drive table or the volume driver has it.
// FirstFreeDrive searches from D: upward, LastFreeDrive from Z: down to D:; -1 when none.
bool IsDriveFree(int driveNumber);
int FirstFreeDrive();
int LastFreeDrive();

// Where a mounted drive can be browsed: the mount point of its file system when the daemon could
// mount it, otherwise the folder holding the decrypted volume file. Empty when not mounted.
std::string MountedDriveRoot(int driveNumber);
// The full record of a mounted drive (root folder, volume file, size, flags).
bool GetDriveInfo(int driveNumber, VdDriveInfo* info);

// The engine's message boxes: the message key itself is the text.
void EngineError(const char* key);
void EngineWarning(const char* key);
void EngineInformation(const char* key);
// The system's text for an error number (nothing for 0); "ERR_ACCESS_DENIED" for a refusal
// while not root.
void ShowSystemError(int error);

}  // namespace tessera
