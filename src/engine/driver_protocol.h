// What the program and the volume driver orvcryptd say to each other over the driver's socket:
// the control codes, the fixed-layout records (little-endian, byte-exact) and the framing of
// one request and its answer. Shared by the engine's driver client and the daemon.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/engine_types.h"

namespace tessera {

// ---- Control codes -------------------------------------------------------------------------

inline constexpr uint32_t IOCTL_VD_GET_VERSION = 0x222004;
inline constexpr uint32_t IOCTL_VD_GET_VERSION_OLD = 0x72018;  // fallback of older drivers
inline constexpr uint32_t IOCTL_VD_MOUNT = 0x22200C;
inline constexpr uint32_t IOCTL_VD_DISMOUNT = 0x222010;
inline constexpr uint32_t IOCTL_VD_DISMOUNT_ALL = 0x222014;
inline constexpr uint32_t IOCTL_VD_LIST_MOUNTED = 0x222018;
inline constexpr uint32_t IOCTL_VD_HANDLE_COUNT = 0x222020;
inline constexpr uint32_t IOCTL_VD_UNLOAD_BLOCKED = 0x222024;
inline constexpr uint32_t IOCTL_VD_ANY_MOUNTED = 0x222028;
inline constexpr uint32_t IOCTL_VD_ANY_MOUNTED_OLD = 0x72004;  // answers with a whole VdMountList
inline constexpr uint32_t IOCTL_VD_PARTITION_INFO = 0x222038;
inline constexpr uint32_t IOCTL_VD_RESOLVE_LINK = 0x222044;

// Codes of our own (same numbering scheme, function numbers 0x840 and up).
// DRIVE_INFO: in/out VdDriveInfo: where a mounted drive can be browsed.
inline constexpr uint32_t IOCTL_VD_DRIVE_INFO = 0x222100;
// OPEN_DISK: in/out VdOpenDiskRequest; on success the answer carries the opened descriptor
// of a USB disk of the daemon's drive table (SCM_RIGHTS).
inline constexpr uint32_t IOCTL_VD_OPEN_DISK = 0x222104;
// STOP: 0/4; the daemon answers and exits unless a volume is mounted (then status EBUSY).
inline constexpr uint32_t IOCTL_VD_STOP = 0x222108;

inline constexpr uint32_t kVolumeDriverVersion = 0x063A;

// ---- Records -------------------------------------------------------------------------------

inline constexpr int kVdMaxPath = 260;  // UTF-16 characters, zero-terminated
inline constexpr int kVdDriveCount = 26;

struct VdMountRequest {
    int32_t result;  // out: 0, an engine result (3 no header opens) or a kVdErr code
    uint32_t unused1[3];
    char16_t volumePath[kVdMaxPath];
    PasswordRecord password;
    int32_t cachePassword;
    int32_t driveNumber;
    int32_t bytesPerSector;
    int32_t readOnly;
    int32_t removable;
    int32_t exclusiveAccess;
    int32_t useMountManager;
    int32_t keepTimestamps;
    int32_t wholeDiskPartition;
    int32_t wholeDiskNumber;
    int32_t reserved1;
    int32_t protectHidden;
    PasswordRecord hiddenPassword;
    uint32_t reserved2[2];
    uint32_t volumeOffsetLow;
    uint32_t volumeOffsetHigh;
};
static_assert(sizeof(VdMountRequest) == 744);
static_assert(offsetof(VdMountRequest, volumePath) == 16);
static_assert(offsetof(VdMountRequest, password) == 536);
static_assert(offsetof(VdMountRequest, driveNumber) == 612);
static_assert(offsetof(VdMountRequest, protectHidden) == 652);
static_assert(offsetof(VdMountRequest, hiddenPassword) == 656);
static_assert(offsetof(VdMountRequest, volumeOffsetLow) == 736);

struct VdDismountRequest {
    int32_t driveNumber;  // 0 for dismount-all
    int32_t force;
    uint32_t unused;
    int32_t result;  // out: 0, 6 files open, else the driver's code
};
static_assert(sizeof(VdDismountRequest) == 16);

// Per-drive data in the list's trailing 416 bytes (16 per drive), ours to define.
struct VdDriveExtra {
    uint32_t volumeSizeLow;  // bytes served (low 32 bits, then high 32 bits)
    uint32_t volumeSizeHigh;
    uint32_t flags;          // kVdDrive* bits
    uint32_t reserved;
};
static_assert(sizeof(VdDriveExtra) == 16);
inline constexpr uint32_t kVdDriveReadOnly = 1;
inline constexpr uint32_t kVdDriveFileSystemMounted = 2;  // the file system is mounted at the root
inline constexpr uint32_t kVdDriveRemovable = 4;

struct VdMountList {
    uint32_t mountedDrives;  // bit n: drive n
    char16_t volumePaths[kVdDriveCount][kVdMaxPath];
    VdDriveExtra extra[kVdDriveCount];
};
static_assert(sizeof(VdMountList) == 13940);
static_assert(offsetof(VdMountList, extra) == 13940 - 416);

struct VdPartitionInfoRequest {
    char16_t devicePath[kVdMaxPath];
    // PARTITION_INFORMATION: starting offset, partition length, hidden sectors, number,
    // type, boot indicator, recognized, rewrite (32 bytes).
    uint64_t startingOffset;
    uint64_t partitionLength;
    uint32_t hiddenSectors;
    uint32_t partitionNumber;
    uint8_t partitionType;
    uint8_t bootIndicator;
    uint8_t recognizedPartition;
    uint8_t rewritePartition;
    uint32_t padding;
    uint8_t unused[8];
};
static_assert(sizeof(VdPartitionInfoRequest) == 560);
static_assert(offsetof(VdPartitionInfoRequest, partitionLength) == 528);
static_assert(offsetof(VdPartitionInfoRequest, unused) == 552);

// Resolves a link name ("\DosDevices\X:", "\??\X:") to what it points at.
struct VdLinkRequest {
    char16_t linkName[kVdMaxPath];
    char16_t target[kVdMaxPath];
};
static_assert(sizeof(VdLinkRequest) == 1040);

struct VdDriveInfo {
    int32_t driveNumber;  // in
    uint32_t flags;       // out: kVdDrive* bits
    uint64_t volumeSize;  // out
    char rootPath[4096];    // out, UTF-8: the drive's root folder
    char volumeFile[4096];  // out, UTF-8: the decrypted volume as one file
};
static_assert(sizeof(VdDriveInfo) == 8208);

struct VdOpenDiskRequest {
    int32_t diskNumber;  // in: index of the disk in the daemon's drive table
    int32_t writable;    // in
    int32_t result;      // out: 0, or an errno value
    int32_t reserved;
};
static_assert(sizeof(VdOpenDiskRequest) == 16);

// The driver's own mount results (besides 0 and the engine's header results).
inline constexpr int32_t kVdErrHostOpen = 100;      // host device or file cannot be opened
inline constexpr int32_t kVdErrDriveInUse = 101;    // the drive number is served already
inline constexpr int32_t kVdErrAlreadyMounted = 102;  // this host and offset are served already
inline constexpr int32_t kVdErrBadGeometry = 103;   // the header's data area lies outside the host
inline constexpr int32_t kVdErrServeFailed = 104;   // the volume could not be served (FUSE)
inline constexpr int32_t kVdErrBadDrive = 105;      // drive number out of range
inline constexpr int32_t kVdErrBusy = VE_FILES_IN_USE;

// ---- Framing -------------------------------------------------------------------------------
// Request: VdFrameHeader {magic kVdRequestMagic, code, input length, output length wanted},
// then the input bytes. Answer: VdFrameHeader {magic kVdAnswerMagic, status, output length, 0},
// then the output bytes. Status 0 is success; otherwise an errno value: EINVAL for a record of
// the wrong size, ENOSYS for an unknown code, EBUSY for a host already in use. A request larger
// than kVdMaxFrame is answered with E2BIG and the connection is closed.

struct VdFrameHeader {
    uint32_t magic;
    uint32_t codeOrStatus;
    uint32_t length;
    uint32_t extra;
};
static_assert(sizeof(VdFrameHeader) == 16);
inline constexpr uint32_t kVdRequestMagic = 0x5144564F;  // "OVDQ"
inline constexpr uint32_t kVdAnswerMagic = 0x4144564F;   // "OVDA"
inline constexpr uint32_t kVdMaxFrame = 65536;

// ---- Helpers -------------------------------------------------------------------------------

inline uint64_t VolumeOffsetOf(const VdMountRequest& r) {
    return (static_cast<uint64_t>(r.volumeOffsetHigh) << 32) | r.volumeOffsetLow;
}

// UTF-8 <-> zero-terminated UTF-16 path of kVdMaxPath characters. Returns false when the
// text does not fit (or is not valid UTF-8); the output is then zeroed.
bool Utf8ToPath16(const std::string& text, char16_t (&out)[kVdMaxPath]);
std::string Path16ToUtf8(const char16_t* path, size_t maxChars = kVdMaxPath);

// Where the daemon listens: $TESSERA_DRIVER_SOCKET when set; as root
// /run/orvcryptd/orvcryptd.sock; otherwise $XDG_RUNTIME_DIR/orvcryptd/orvcryptd.sock
// (or /tmp/orvcryptd-<uid>/orvcryptd.sock without a runtime dir).
std::string DriverSocketPath();
// The daemon's runtime folder: the folder of its socket. Drives are served under
// <folder>/drives/<letter> (the file system) and <folder>/volumes/<letter> (the volume file).
std::string DriverRuntimeDir(const std::string& socketPath);

}  // namespace tessera
